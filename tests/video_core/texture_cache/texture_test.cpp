// Images and the tile manager on lavapipe under Xvfb with the validation
// layer and synchronisation validation, through the texture probe; the
// detiled, read-back and retiled bytes are checked against the Python
// reference of the tiling address arithmetic. Any validation message fails
// a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace texture_test {
namespace {

using testing_support::ProcessResult;
using testing_support::RunProgram;
using vk_probe::Has;
using vk_probe::MessengerLines;

class TextureProbe : public vk_probe::ProbeTest {
protected:
public:
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_TEXTURE_PROBE}, std::move(args), env);
    }
};

// Probes too long for the default run.
class TextureProbeSlow : public TextureProbe {};

struct TilingCase {
    u32 tile_mode;
    u32 bits;
    u32 width, height, levels, layers;
    bool volume = false;
    // The tiled bytes this far into their source buffer, which ends where
    // they end; `plain`: a source without texel usage.
    u32 source_offset = 0;
    bool plain = false;
    // Every texel view fails to be made (as on a device out of memory).
    bool fail_view = false;
};

std::string Spec(const TilingCase& c) {
    return std::to_string(c.tile_mode) + "," + std::to_string(c.bits) + "," +
           std::to_string(c.width) + "," + std::to_string(c.height) + "," +
           std::to_string(c.levels) + "," + std::to_string(c.layers) + (c.volume ? ",v" : "") +
           (c.source_offset != 0 ? ",o" + std::to_string(c.source_offset) : "") +
           (c.plain ? ",plain" : "") + (c.fail_view ? ",viewfail" : "");
}

// Detiling equals the reference, the uploaded image reads back as the
// reference's linear texels, and tiling after detiling gives the guest
// bytes back. All cases run in one probe; each has a tile manager of its
// own, whose second pass compiles nothing.
void RunTilingCases(TextureProbe& fixture, const std::string& group,
                    const std::vector<TilingCase>& cases, std::string* output = nullptr) {
    const std::string dir = testing_support::ScratchPath("tiling_" + group);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {"tiling", dir};
    std::vector<std::string> check = {TOVI_PYTHON, TOVI_TILING_REFERENCE, "check"};
    for (const TilingCase& c : cases) {
        std::string name = Spec(c);
        args.push_back(name);
        std::replace(name.begin(), name.end(), ',', '_');
        check.push_back(dir + "/" + name);
    }
    const ProcessResult run = fixture.Probe(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    if (output != nullptr) {
        *output = run.out;
    }
    std::size_t at = 0;
    for (const TilingCase& c : cases) {
        at = run.out.find("pass=0 compiled=1\npass=1 compiled=1\nafter tile compiled=2", at);
        ASSERT_NE(at, std::string::npos) << Spec(c) << "\n" << run.out;
        ++at;
    }
    const ProcessResult result = RunProgram(check);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::size_t oks = 0;
    for (std::size_t pos = 0; (pos = result.out.find("check ok", pos)) != std::string::npos;
         ++pos) {
        ++oks;
    }
    EXPECT_EQ(oks, cases.size()) << result.out;
}

// Tile modes 2, 5, 10, 13, 14, 15, 20 and 25 (2D depth, 1D depth, display,
// thin 1D, 2D and 3D, thick and extra-thick) with 8 to 128-bit elements,
// one and five levels; 100x36 is not a multiple of 64 elements.
TEST_F(TextureProbe, DetileMatchesTheReference) {
    std::vector<TilingCase> cases;
    for (const u32 mode : {2u, 5u, 10u, 13u, 14u, 15u, 20u, 25u}) {
        for (const u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            cases.push_back({mode, bits, 64, 64, 1, 1});
        }
        cases.push_back({mode, 32, 256, 128, 5, 1});
        cases.push_back({mode, 8, 128, 128, 5, 1});
        cases.push_back({mode, 16, 100, 36, 1, 1});
    }
    RunTilingCases(*this, "modes", cases);
}

// Odd sizes, a 1x1 image, levels past the chain, arrays and a volume.
TEST_F(TextureProbe, DetileEdgeSizes) {
    RunTilingCases(*this, "edges",
                   {
                       {13, 32, 65, 17, 1, 1},
                       {13, 8, 1, 1, 1, 1},
                       {14, 64, 4, 4, 5, 1},
                       {13, 32, 64, 64, 1, 6},
                       {14, 32, 64, 64, 1, 3},
                       {19, 32, 16, 16, 1, 1, true},
                       {14, 128, 200, 120, 5, 1},
                   });
}

// The tiled bytes at an offset into their source, the image ending where
// the source ends (the texel view reaches the buffer's last byte), with and
// without texel usage, every element size, levels down to the tail, arrays
// and a thick mode: the same bytes as the reference. Element sizes up to 64
// bits read through a texel view when the source has texel usage (the
// device reads their formats and both offsets are multiples of every
// alignment here); 128-bit ones and plain sources never do.
TEST_F(TextureProbe, DetileFromAnOffsetIntoItsSource) {
    std::vector<TilingCase> cases;
    for (const u32 offset : {256u, 4096u}) {
        for (const u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            cases.push_back({14, bits, 64, 48, 4, 1, false, offset});
        }
        cases.push_back({13, 32, 36, 20, 1, 3, false, offset});
        cases.push_back({19, 32, 16, 16, 1, 1, true, offset});
        cases.push_back({25, 8, 32, 32, 2, 1, false, offset});
        cases.push_back({14, 16, 1, 1, 1, 1, false, offset});
        cases.push_back({14, 32, 64, 48, 4, 1, false, offset, true});
    }
    std::string out;
    RunTilingCases(*this, "offsets", cases, &out);
    std::size_t at = 0;
    for (const TilingCase& c : cases) {
        at = out.find("texel=", at);
        ASSERT_NE(at, std::string::npos) << Spec(c) << "\n" << out;
        const bool texel = !c.plain && c.bits <= 64;
        EXPECT_EQ(out.substr(at, 7), texel ? "texel=1" : "texel=0") << Spec(c);
        ++at;
    }
}

// A texel view that cannot be made leaves the pass on its storage reads:
// the bytes are the reference's, each pass's failure is counted, and the
// plain pass is the only detiler compiled.
TEST_F(TextureProbe, DetileWhoseTexelViewCannotBeMadeReadsThroughItsStorageBinding) {
    std::vector<TilingCase> cases;
    for (const u32 bits : {8u, 16u, 32u, 64u}) {
        cases.push_back({14, bits, 64, 48, 4, 1, false, 256, false, true});
    }
    cases.push_back({13, 32, 36, 20, 1, 3, false, 0, false, true});
    cases.push_back({14, 32, 64, 48, 4, 1, false, 0, true, true});
    std::string out;
    RunTilingCases(*this, "viewfail", cases, &out);
    std::size_t at = 0;
    for (const TilingCase& c : cases) {
        at = out.find("texel view failures=", at);
        ASSERT_NE(at, std::string::npos) << Spec(c) << "\n" << out;
        EXPECT_EQ(out.substr(at, 22),
                  c.plain ? "texel view failures=0\n" : "texel view failures=2\n")
            << Spec(c);
        ++at;
    }
}

// Images of more elements than one row of workgroups may hold (65,535
// groups of 64 on lavapipe): every element is converted and tiling after
// detiling gives the guest bytes back. The Python reference is too slow for
// these sizes; the identity stands for it.
TEST_F(TextureProbe, DetileBeyondOneRowOfGroups) {
    const std::string dir = testing_support::ScratchPath("tiling_large");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const ProcessResult run = Probe({"tiling", dir, "13,8,4096,1088,1,1", "14,8,4096,1152,1,1"});
    std::filesystem::remove_all(dir);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    EXPECT_EQ(run.out.find("identity=0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("identity=1"), std::string::npos) << run.out;
}

// Runs the compare mode over `specs`; every spec's detiler matches the
// reference byte for byte, and its tiler too unless it is a record of its own.
void ExpectMatchesTheReferenceShader(TextureProbe& fixture, const std::vector<std::string>& specs) {
    std::vector<std::string> args = {"compare"};
    args.insert(args.end(), specs.begin(), specs.end());
    const ProcessResult run = fixture.Probe(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    for (const std::string& spec : specs) {
        const std::string tiler = spec.starts_with("r,") ? "skipped" : "match";
        const std::string line = "case " + spec + " bytes=";
        const std::size_t at = run.out.find(line);
        ASSERT_NE(at, std::string::npos) << spec << "\n" << run.out;
        const std::string rest = run.out.substr(at, run.out.find('\n', at) - at);
        EXPECT_NE(rest.find(" detiler=match tiler=" + tiler), std::string::npos) << rest;
    }
}

// The specs of the tiling shader's comparison with its reference for the
// element sizes `sizes_of(mode)` of every tiled tile mode (0-7 and 9-26):
// per pair one level padded to whole macro tiles, a chain down to 1x1 (the
// small levels of the macro-tiled modes take the 1D-tiled address) and
// three layers of two levels; the thick modes also as a volume of 9 slices.
// The shapes cost little beside a pair's passes, which the host compiles.
template <typename Sizes>
std::vector<std::string> TilingReferenceSpecs(Sizes sizes_of) {
    std::vector<std::string> specs;
    for (u32 mode = 0; mode <= 26; ++mode) {
        if (mode == 8) {
            continue; // linear aligned: no tiling pass
        }
        for (const u32 bits : sizes_of(mode)) {
            const std::string head = std::to_string(mode) + "," + std::to_string(bits) + ",";
            specs.push_back(head + "160,72,1,1");
            specs.push_back(head + "64,64,7,1");
            specs.push_back(head + "48,40,2,3");
            if (mode >= 19) {
                specs.push_back(head + "32,32,2,9,v");
            }
        }
    }
    return specs;
}

constexpr std::array<u32, 5> kTilingElementBits = {8, 16, 32, 64, 128};

// The tiling shader beside the per-element integer reference it replaced,
// for two element sizes of every tiled tile mode, taken in turn so that
// every element size with a pass meets a third of the modes or more.
TEST_F(TextureProbe, TilingShaderMatchesItsReference) {
    ExpectMatchesTheReferenceShader(*this, TilingReferenceSpecs([](u32 mode) {
        return std::array<u32, 2>{kTilingElementBits[mode % 5], kTilingElementBits[(mode + 2) % 5]};
    }));
}

// The same for every element size of every mode: the host compiles each
// pair's passes, which makes this the longest of the comparisons.
TEST_F(TextureProbeSlow, TilingShaderMatchesItsReferenceForEveryElementSize) {
    ExpectMatchesTheReferenceShader(*this,
                                    TilingReferenceSpecs([](u32) { return kTilingElementBits; }));
}

// The same comparison for samples (one level: several levels of several
// samples map elements onto one address, and the tiler's invocations race
// for it), block-compressed chains, bank swizzles, images of more than 2^24
// elements (the quotients of the largest element indices), and records of
// their own: pitches that are not whole micro tiles, a level of pitch 0 or
// of size 0, sizes that end inside a row, 16 levels and a tiled binding
// shorter than the linear one.
TEST_F(TextureProbe, TilingShaderMatchesItsReferenceOnEdges) {
    std::vector<std::string> specs;
    for (const u32 mode : {0u, 5u, 10u, 14u, 20u}) {
        for (const u32 samples : {2u, 4u, 8u}) {
            specs.push_back(std::to_string(mode) + ",32,64,64,1,1,s" + std::to_string(samples));
            specs.push_back(std::to_string(mode) + ",64,64,32,1,2,s" + std::to_string(samples));
        }
    }
    for (const u32 mode : {5u, 13u, 14u, 17u}) {
        for (const u32 bits : {64u, 128u}) {
            const std::string head = std::to_string(mode) + "," + std::to_string(bits) + ",";
            specs.push_back(head + "100,60,4,1,bc");
            specs.push_back(head + "256,256,9,1,bc");
        }
    }
    for (const u32 mode : {2u, 14u, 15u, 18u, 21u}) {
        for (const u32 swizzle : {3u, 9u, 13u}) {
            specs.push_back(std::to_string(mode) + ",32,128,128,1,2,w" + std::to_string(swizzle));
        }
    }
    specs.push_back("14,8,8192,4096,1,1");
    specs.push_back("21,16,512,512,1,32,v");
    specs.push_back("13,8,4096,1152,1,1");
    specs.push_back("r,14,32,4096,3840,5,32:16:2048:0,13:7:400:2048,0:5:64:2448");
    specs.push_back("r,13,8,70000,70000,0,1000:64:65536:0,7:3:21:65536,0:0:0:65557,"
                    "9:9:4000:65557");
    std::string sixteen = "r,20,64,32768,30000,7,64:16:16384:0,0:16:0:16384,16:8:4096:16384";
    for (u32 level = 3, offset = 20480; level < 16; ++level) {
        const u32 size = level == 3 ? 2048 : 512;
        sixteen += ",8:8:" + std::to_string(size) + ":" + std::to_string(offset);
        offset += size;
    }
    specs.push_back(sixteen);
    ExpectMatchesTheReferenceShader(*this, specs);
}

// An invocation of the library's pass converts up to 8 elements (up to 32
// bytes of the linear image) together when they share a level, a row and a
// micro tile's column, and one at a time otherwise: widths 1, 7 and 65 with
// their chains down to 1x1, for every element size that takes more than
// one element an invocation, in micro-, macro-, depth- (with a tile
// split), display-, partially resident and thick-tiled modes; and records
// of levels that start and end inside a chunk, a pitch that is no multiple
// of a chunk, a linear image that ends inside a chunk and a tiled binding
// that ends before the addresses of the last elements.
TEST_F(TextureProbe, TilingShaderMatchesItsReferenceAcrossChunkEdges) {
    std::vector<std::string> specs;
    for (const u32 mode : {2u, 5u, 10u, 13u, 14u, 17u, 20u}) {
        for (const u32 bits : {8u, 16u, 32u, 64u}) {
            const std::string head = std::to_string(mode) + "," + std::to_string(bits) + ",";
            specs.push_back(head + "1,1,1,1");
            specs.push_back(head + "7,5,3,1");
            specs.push_back(head + "65,33,7,2");
        }
    }
    struct Record {
        u32 mode, bits;
    };
    for (const Record r : {Record{13, 32}, Record{14, 8}, Record{2, 16}, Record{20, 64},
                           Record{10, 16}, Record{17, 32}}) {
        const u32 bytes = r.bits / 8;
        // Levels as pitch:height:bytes:offset. Level 0: 7 x 9 elements;
        // level 1 from element 63, pitch 65; the linear image ends 3
        // elements into a chunk of 4 or more.
        const u32 level0 = 63 * bytes;
        const u32 linear = 251 * bytes;
        specs.push_back("r," + std::to_string(r.mode) + "," + std::to_string(r.bits) + "," +
                        std::to_string(linear) + "," + std::to_string(linear * 3 / 4) + ",0," +
                        "7:9:" + std::to_string(level0) + ":0,65:3:" +
                        std::to_string(linear - level0) + ":" + std::to_string(level0));
        // One level of 64 x 8 elements; the linear image ends 3 elements
        // into row 4, where a chunk would start whole.
        specs.push_back("r," + std::to_string(r.mode) + "," + std::to_string(r.bits) + "," +
                        std::to_string(259 * bytes) + "," + std::to_string(512 * bytes) +
                        ",0,64:8:" + std::to_string(512 * bytes) + ":0");
        // Level 0 ends at element 61, inside a row and a chunk.
        specs.push_back("r," + std::to_string(r.mode) + "," + std::to_string(r.bits) + "," +
                        std::to_string(189 * bytes) + "," + std::to_string(16384 * bytes) +
                        ",0,64:1:" + std::to_string(61 * bytes) + ":0,64:2:" +
                        std::to_string(128 * bytes) + ":" + std::to_string(61 * bytes));
    }
    ExpectMatchesTheReferenceShader(*this, specs);
}

// The forms without the element-by-element path of a chunk that is not
// whole: the host allows them for images of levels of whole chunks, where
// they match the reference beside every other form; records whose chunks
// are not all whole, given those forms anyway, come out wrong in them, so
// the host's finding is what keeps them right.
TEST_F(TextureProbe, WholeChunkFormsOnlyWhereTheHostFindsThemWhole) {
    std::vector<std::string> allowed;
    for (const u32 mode : {2u, 10u, 13u, 14u, 20u}) {
        for (const u32 bits : {8u, 16u, 32u, 64u}) {
            allowed.push_back(std::to_string(mode) + "," + std::to_string(bits) + ",160,72,1,1");
        }
    }
    // Widths 7 and 1 and a level that ends inside a chunk, as records.
    const std::vector<std::string> forced = {
        "f,13,32,1004,753,0,7:9:252:0,65:3:752:252",
        "f,2,8,64,64,0,1:64:64:0",
        "f,20,64,1512,131072,0,64:1:488:0,64:2:1024:488",
    };
    std::vector<std::string> args = {"compare"};
    args.insert(args.end(), allowed.begin(), allowed.end());
    args.insert(args.end(), forced.begin(), forced.end());
    const ProcessResult run = Probe(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    for (const std::string& spec : allowed) {
        EXPECT_TRUE(Has(run.out, "case " + spec + " bytes=")) << spec << "\n" << run.out;
        const std::size_t at = run.out.find("case " + spec + " bytes=");
        const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        EXPECT_TRUE(Has(line, " whole=1 detiler=match tiler=match")) << line;
    }
    for (const std::string& spec : forced) {
        const std::size_t at = run.out.find("case " + spec + " bytes=");
        ASSERT_NE(at, std::string::npos) << spec << "\n" << run.out;
        const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        EXPECT_TRUE(Has(line, " whole=1 detiler=differ")) << line;
        EXPECT_TRUE(Has(line, "library whole")) << line;
    }
}

// The forms for a pass of one level: the host takes them for a record of
// one level (several layers, a volume, chunks cut by the level's end or a
// pitch that is no multiple of a chunk, samples, block compression, a bank
// swizzle, every element size), where they match the reference beside
// every other form; not for a chain or the record of the first two levels;
// records of several levels given those forms anyway come out wrong in
// them, so the host's finding is what keeps them right.
TEST_F(TextureProbe, OneLevelFormsOnlyForAPassOfOneLevel) {
    std::vector<std::string> one;
    for (const u32 mode : {2u, 5u, 10u, 13u, 14u, 17u, 20u, 25u}) {
        for (const u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            const std::string head = std::to_string(mode) + "," + std::to_string(bits) + ",";
            one.push_back(head + "160,72,1,3");
            one.push_back(head + "65,33,1,2");
        }
    }
    for (const char* spec : {"21,32,32,32,1,9,v", "14,64,256,256,1,1,bc", "10,32,64,64,1,1,s4",
                             "14,32,128,128,1,2,w11", "14,16,256,256,9,1,n1"}) {
        one.push_back(spec);
    }
    // A record of one level whose linear image ends 3 elements into a row.
    one.push_back("r,13,32,1036,2048,0,64:8:2048:0");
    const std::vector<std::string> several = {"2,32,64,64,7,1", "14,8,72,40,7,2,n2"};
    const std::vector<std::string> forced = {
        "o,13,32,1004,753,0,7:9:252:0,65:3:752:252",
        "o,20,64,1512,131072,0,64:1:488:0,64:2:1024:488",
    };
    std::vector<std::string> args = {"compare"};
    args.insert(args.end(), one.begin(), one.end());
    args.insert(args.end(), several.begin(), several.end());
    args.insert(args.end(), forced.begin(), forced.end());
    const ProcessResult run = Probe(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    const auto line_of = [&](const std::string& spec) {
        const std::size_t at = run.out.find("case " + spec + " bytes=");
        return at == std::string::npos ? std::string{}
                                       : run.out.substr(at, run.out.find('\n', at) - at);
    };
    for (const std::string& spec : one) {
        const std::string line = line_of(spec);
        const std::string tiler = spec.starts_with("r,") ? "skipped" : "match";
        EXPECT_TRUE(Has(line, " detiler=match tiler=" + tiler + " one=1")) << spec << ": " << line;
    }
    for (const std::string& spec : several) {
        const std::string line = line_of(spec);
        EXPECT_TRUE(Has(line, " detiler=match tiler=match one=0")) << spec << ": " << line;
    }
    for (const std::string& spec : forced) {
        const std::string line = line_of(spec);
        EXPECT_TRUE(Has(line, " detiler=differ")) << spec << ": " << line;
        EXPECT_TRUE(Has(line, " one level")) << spec << ": " << line;
        EXPECT_TRUE(Has(line, " one=1")) << spec << ": " << line;
    }
}

// The forms with level shifts: the host takes them for records whose every
// level has a pitch and a height of powers of two (a padded chain, layers,
// a volume, block compression down to 1x1 blocks, a record of one level,
// elements cut by the linear image's end, every element size), where they
// match the reference beside every other form; not for a pitch or a height
// of no power of two; records of such levels given those forms anyway come
// out wrong in them, so the host's finding is what keeps them right.
TEST_F(TextureProbe, LevelShiftFormsOnlyWhereEveryLevelIsAPowerOfTwo) {
    std::vector<std::string> shifts;
    for (const u32 mode : {2u, 5u, 10u, 13u, 14u, 17u, 20u, 25u}) {
        for (const u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            const std::string head = std::to_string(mode) + "," + std::to_string(bits) + ",";
            shifts.push_back(head + "64,64,7,3");
            shifts.push_back(head + "128,32,1,1");
        }
    }
    for (const char* spec : {"21,32,32,32,6,8,v", "14,64,256,256,9,1,bc", "10,32,64,64,1,1,s4",
                             "r,13,32,1036,2048,0,64:8:2048:0",
                             "r,14,8,6000,8192,0,64:64:4096:0,32:32:1024:4096,1:1:1:5120"}) {
        shifts.push_back(spec);
    }
    // The size rule pads most images' levels to powers of two: records of
    // a pitch of 96 and of a height of 96.
    const std::vector<std::string> plain = {"r,2,32,3072,3072,0,96:8:3072:0",
                                            "r,14,8,6144,8192,0,64:96:6144:0"};
    const std::vector<std::string> forced = {
        "p,13,32,1004,753,0,7:9:252:0,65:3:752:252",
        "p,2,16,4000,8192,0,48:40:3840:0",
    };
    std::vector<std::string> args = {"compare"};
    args.insert(args.end(), shifts.begin(), shifts.end());
    args.insert(args.end(), plain.begin(), plain.end());
    args.insert(args.end(), forced.begin(), forced.end());
    const ProcessResult run = Probe(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    const auto line_of = [&](const std::string& spec) {
        const std::size_t at = run.out.find("case " + spec + " bytes=");
        return at == std::string::npos ? std::string{}
                                       : run.out.substr(at, run.out.find('\n', at) - at);
    };
    for (const std::string& spec : shifts) {
        const std::string line = line_of(spec);
        const std::string tiler = spec.starts_with("r,") ? "skipped" : "match";
        EXPECT_TRUE(Has(line, " detiler=match tiler=" + tiler)) << spec << ": " << line;
        EXPECT_TRUE(Has(line, " shifts=1")) << spec << ": " << line;
    }
    for (const std::string& spec : plain) {
        const std::string line = line_of(spec);
        EXPECT_TRUE(Has(line, " detiler=match tiler=skipped")) << spec << ": " << line;
        EXPECT_TRUE(Has(line, " shifts=0")) << spec << ": " << line;
    }
    for (const std::string& spec : forced) {
        const std::string line = line_of(spec);
        EXPECT_TRUE(Has(line, " detiler=differ")) << spec << ": " << line;
        EXPECT_TRUE(Has(line, " shifts 0x")) << spec << ": " << line;
        EXPECT_TRUE(Has(line, " shifts=1")) << spec << ": " << line;
    }
}

// The forms of paired chunks (16 elements an invocation): the host takes
// them for images and records of levels of whole pairs of chunks of 8, 16
// and 32 bits, where they match the reference beside every other form
// (also for one level and with level shifts); not for a pitch of 24 or
// elements of 64 bits, which keep the form of whole chunks; a record of a
// pitch of 24 given them anyway comes out wrong in them, so the host's
// finding is what keeps them right.
TEST_F(TextureProbe, PairedChunkFormsOnlyWhereTheHostFindsThemPaired) {
    std::vector<std::string> paired;
    for (const u32 mode : {2u, 10u, 13u, 14u, 20u}) {
        for (const u32 bits : {8u, 16u, 32u}) {
            paired.push_back(std::to_string(mode) + "," + std::to_string(bits) + ",160,72,1,1");
            paired.push_back(std::to_string(mode) + "," + std::to_string(bits) + ",64,64,1,3");
        }
    }
    paired.push_back("r,14,8,5376,65536,0,64:64:4096:0,32:32:1024:4096,16:16:256:5120");
    const std::vector<std::string> unpaired = {"r,13,32,768,131072,0,24:8:768:0", "2,64,160,72,1,1",
                                               "14,64,64,64,1,3"};
    const std::vector<std::string> forced = {"q,13,32,768,131072,0,24:8:768:0",
                                             "q,2,16,384,65536,0,24:8:384:0"};
    std::vector<std::string> args = {"compare"};
    args.insert(args.end(), paired.begin(), paired.end());
    args.insert(args.end(), unpaired.begin(), unpaired.end());
    args.insert(args.end(), forced.begin(), forced.end());
    const ProcessResult run = Probe(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    const auto line_of = [&](const std::string& spec) {
        const std::size_t at = run.out.find("case " + spec + " bytes=");
        return at == std::string::npos ? std::string{}
                                       : run.out.substr(at, run.out.find('\n', at) - at);
    };
    for (const std::string& spec : paired) {
        const std::string line = line_of(spec);
        const std::string tiler = spec.starts_with("r,") ? "skipped" : "match";
        EXPECT_TRUE(Has(line, " whole=1 detiler=match tiler=" + tiler)) << spec << ": " << line;
        EXPECT_TRUE(Has(line, " paired=1")) << spec << ": " << line;
    }
    for (const std::string& spec : unpaired) {
        const std::string line = line_of(spec);
        const std::string tiler = spec.starts_with("r,") ? "skipped" : "match";
        EXPECT_TRUE(Has(line, " whole=1 detiler=match tiler=" + tiler)) << spec << ": " << line;
        EXPECT_TRUE(Has(line, " paired=0")) << spec << ": " << line;
    }
    for (const std::string& spec : forced) {
        const std::string line = line_of(spec);
        EXPECT_TRUE(Has(line, " whole=1 detiler=differ")) << spec << ": " << line;
        EXPECT_TRUE(Has(line, " paired 0x")) << spec << ": " << line;
        EXPECT_TRUE(Has(line, " paired=1")) << spec << ": " << line;
    }
}

// The forms of whole chunks at the shortest tiled binding the host still
// finds every chunk whole in (",e"): had the host's bound on a level's
// addresses been below the highest address the pass takes, the last
// chunks inside the binding would be left out there and differ from the
// reference. Micro-, macro-, depth-, display-, partially resident and
// thick-tiled modes with chains and layers, a volume, block compression, a
// bank swizzle and the record of the first levels only (a copy holding
// fewer levels); and tiled bindings shorter than the image (",t") in both
// directions.
TEST_F(TextureProbe, WholeChunkFormsAtTheShortestBindingTheHostAllows) {
    std::vector<std::string> tightest;
    for (const u32 mode : {2u, 5u, 7u, 10u, 13u, 14u, 17u, 20u, 25u}) {
        for (const u32 bits : {8u, 16u, 32u, 64u}) {
            tightest.push_back(std::to_string(mode) + "," + std::to_string(bits) + ",72,40,7,2,e");
        }
    }
    for (const char* spec :
         {"21,32,32,32,6,9,v,e", "14,64,256,256,9,1,bc,e", "14,32,128,128,4,2,w11,e",
          "10,8,512,256,10,1,n3,e", "25,16,64,64,7,4,v,n5,e"}) {
        tightest.push_back(spec);
    }
    const std::vector<std::string> shorter = {"2,32,160,72,8,1,t40000", "17,8,300,200,9,3,t65536",
                                              "13,16,256,64,1,1,t20000"};
    std::vector<std::string> args = {"compare"};
    args.insert(args.end(), tightest.begin(), tightest.end());
    args.insert(args.end(), shorter.begin(), shorter.end());
    const ProcessResult run = Probe(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    for (const std::string& spec : args) {
        if (spec == "compare") {
            continue;
        }
        const std::size_t at = run.out.find("case " + spec + " bytes=");
        ASSERT_NE(at, std::string::npos) << spec << "\n" << run.out;
        const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        EXPECT_TRUE(Has(line, " detiler=match tiler=match")) << line;
        if (spec.ends_with(",e")) {
            EXPECT_TRUE(Has(line, " whole=1 ")) << line;
        }
    }
}

// A seeded search over images the size rule lays out: every tiled mode,
// every element size, widths and heights of powers of two and of none
// (pitches of 1 among them), chains down to 1x1, layers, volumes of the
// thick modes, block compression, bank swizzles, the record of the first
// levels only (one level of a longer chain, or a tail level alone), the
// shortest tiled binding the host finds whole and tiled bindings shorter
// than the image. Every form the host takes for a record (one level, level
// shifts, whole chunks) matches the reference in both directions.
TEST_F(TextureProbe, EveryFormTheHostTakesMatchesTheReferenceOverASeededSearch) {
    u64 state = 0x9E3779B97F4A7C15ull;
    const auto next = [&](u32 bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<u32>((state >> 33) % bound);
    };
    const auto side = [&] {
        switch (next(4)) {
        case 0:
            return 1u << next(9);
        case 1:
            return 1 + next(7);
        default:
            return 1 + next(300);
        }
    };
    std::vector<u32> modes;
    for (u32 mode = 0; mode <= 26; ++mode) {
        if (mode != 8) {
            modes.push_back(mode);
        }
    }
    const u32 sizes[] = {8, 16, 32, 64, 128};
    std::vector<std::string> specs;
    while (specs.size() < 160) {
        const u32 mode = modes[next(static_cast<u32>(modes.size()))];
        const u32 bits = sizes[next(5)];
        const u32 width = side();
        const u32 height = side();
        const u32 chain = std::bit_width(std::max(width, height));
        const u32 levels = next(3) == 0 ? 1 : 1 + next(chain);
        const bool volume = mode >= 19 && next(3) == 0;
        const u32 layers = volume ? 1 + next(9) : next(2) == 0 ? 1 : 1 + next(4);
        std::string spec = std::to_string(mode) + "," + std::to_string(bits) + "," +
                           std::to_string(width) + "," + std::to_string(height) + "," +
                           std::to_string(levels) + "," + std::to_string(layers);
        if (volume) {
            spec += ",v";
        }
        if (bits >= 64 && next(4) == 0) {
            spec += ",bc";
        }
        if (next(5) == 0) {
            spec += ",w" + std::to_string(1 + next(15));
        }
        if (levels > 1 && next(4) == 0) {
            spec += ",n" + std::to_string(1 + next(levels - 1));
        }
        switch (next(4)) {
        case 0:
            spec += ",e";
            break;
        case 1:
            spec += ",t" + std::to_string(64 + next(width * height * bits / 8 + 64));
            break;
        default:
            break;
        }
        specs.push_back(spec);
    }
    std::vector<std::string> args = {"compare"};
    args.insert(args.end(), specs.begin(), specs.end());
    const ProcessResult run = Probe(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    for (const std::string& spec : specs) {
        const std::size_t at = run.out.find("case " + spec + " bytes=");
        ASSERT_NE(at, std::string::npos) << spec << "\n" << run.out;
        const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        EXPECT_TRUE(Has(line, " detiler=match tiler=match")) << line;
    }
}

// Chains of macro-tiled modes not padded to powers of two: the size rule
// lays a level past the first out 1D-tiled when its own pitch or height is
// below the macro tile's (a height of 127 in mode 16 with 16-bit elements,
// 63 in mode 3 with 128-bit ones) and pads it to whole micro tiles, where
// it reaches the macro tile's extent; the pass, which sees only the padded
// level, addresses it macro-tiled, so two elements of the linear image land
// on one tiled address (and past the level) and the tiler's invocations
// race for it. Every element must have an address of its own.
TEST_F(TextureProbe, TilerOfMacroTiledChainsOfOddWidthsMatchesItsReference) {
    ExpectMatchesTheReferenceShader(*this, {"16,16,563,254,5,1", "3,128,515,127,10,1"});
}

// Levels of macro-tiled modes at the switch to the 1D-tiled layout: pitch
// and height just below, at and above the macro tile's (128 x 64 for 32-bit
// display tiles, 128 x 128 for 16-bit thin ones), the levels below padded
// up to the macro tile's extent, against the shader reference (the tiler
// too) and the Python reference.
TEST_F(TextureProbe, LevelsAtTheSwitchTo1DTilingMatchTheReferences) {
    const std::vector<std::string> specs = {
        "10,32,254,256,2,1", "10,32,256,256,2,1", "10,32,258,256,2,1", "10,32,256,126,2,1",
        "10,32,256,128,2,1", "10,32,256,130,2,1", "10,32,254,126,2,3", "14,16,254,256,2,1",
        "14,16,256,254,2,1", "14,16,256,256,2,1", "14,16,258,258,2,1", "14,64,254,254,3,1",
    };
    ExpectMatchesTheReferenceShader(*this, specs);
    RunTilingCases(*this, "switch",
                   {
                       {10, 32, 254, 256, 2, 1},
                       {10, 32, 256, 126, 2, 1},
                       {10, 32, 256, 130, 2, 1},
                       {14, 16, 563, 254, 5, 1},
                       {14, 16, 258, 258, 2, 1},
                       {3, 128, 515, 127, 10, 1},
                   });
}

// A table of descriptions builds images and views; views are found again.
TEST_F(TextureProbe, ImagesAndViews) {
    const ProcessResult run = Probe({"images"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    const char* expected[] = {
        "image rgba8-levels uid=1 backing=1 format=R8G8B8A8Unorm type=9 layers=1 levels=5 "
        "samples=1 view=2D format=R8G8B8A8Unorm aspect={ Color } levels=2+3 layers=0+1 same=1",
        "image cube uid=2 backing=1 format=R8G8B8A8Srgb type=9 layers=6 levels=1 samples=1 "
        "view=2DArray format=R8G8B8A8Srgb aspect={ Color } levels=0+1 layers=0+6 same=1",
        "image volume uid=3 backing=1 format=R16G16B16A16Sfloat type=10 layers=1 levels=1 "
        "samples=1 view=3D",
        "image 1d uid=4 backing=1 format=R32Sfloat type=8 layers=1 levels=1 samples=1 view=1D",
        "image bc1 uid=5 backing=1 format=Bc1RgbaUnormBlock type=9",
        "image msaa4 uid=6 backing=1 format=R8G8B8A8Unorm type=9 layers=1 levels=1 samples=4 "
        "view=2D",
        // A multisampled array view is a 2D array of the multisampled image.
        "image msaa-array uid=7 backing=1 format=R8G8B8A8Unorm type=9 layers=4 levels=1 "
        "samples=4 view=2DArray format=R8G8B8A8Unorm aspect={ Color } levels=0+1 layers=0+4",
        "image depth uid=8 backing=1 format=D32Sfloat type=9 layers=1 levels=1 samples=1 "
        "view=2D format=D32Sfloat aspect={ Depth }",
        // A storage view of an sRGB image uses the Unorm format.
        "image srgb-storage uid=9 backing=1 format=R8G8B8A8Srgb type=9 layers=1 levels=1 "
        "samples=1 view=2D format=R8G8B8A8Unorm",
        // A descriptor's layer range beyond the image is kept inside it.
        "image array-beyond uid=10 backing=1",
        // An undefined format: no backing and no uid.
        "image invalid-format uid=0 backing=0 format=Undefined",
    };
    for (const char* line : expected) {
        EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
    }
}

// Upload then download is byte-identical and leaves the image clean.
TEST_F(TextureProbe, UploadThenDownloadIsIdentical) {
    const ProcessResult run = Probe({"roundtrip"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    std::size_t identical = 0;
    for (std::size_t pos = 0; (pos = run.out.find("identical=1 dirty=0", pos)) != std::string::npos;
         ++pos) {
        ++identical;
    }
    EXPECT_EQ(identical, 5u) << run.out;
}

// The barrier table: whole-image and subresource paths, read merging and
// the general-layout override.
TEST_F(TextureProbe, BarrierTable) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> common = {
        "read barriers=1 [Undefined->ShaderReadOnlyOptimal",
        "read-again barriers=0 runs=0",
        "write barriers=1 [ShaderReadOnlyOptimal->General",
        // A hazardous write always gets its barrier.
        "write-again barriers=1 [General->General",
        // One level splits the image into three runs...
        "level2 barriers=1 [General->ShaderReadOnlyOptimal L2+1 A0+4] runs=3",
        "level2-again barriers=0 runs=3",
        // ... and a whole-image transit to its state folds them back.
        "fold barriers=4 [General->ShaderReadOnlyOptimal L0+1 A0+4] "
        "[General->ShaderReadOnlyOptimal "
        "L1+1 A0+4] [General->ShaderReadOnlyOptimal L3+1 A0+4] [General->ShaderReadOnlyOptimal "
        "L4+1 "
        "A0+4] runs=0",
        "layer1 barriers=5",
        "whole-after-layer barriers=15",
        // Transfer read and write together wait at all graphics and compute.
        "->General L0+4294967295 A0+4294967295] runs=0 state=General/{ TransferRead | "
        "TransferWrite }/{ ComputeShader | AllGraphics }",
    };
    const Case cases[] = {
        {"merging off",
         {},
         {"read-after-upload-state barriers=1 [General->General L0+4294967295 A0+4294967295] "
          "runs=0 state=General/{ ShaderRead }/",
          "transfer-read barriers=1", "read-after-transfer barriers=1",
          "scheduler-dst through the scheduler runs=0 state=TransferDstOptimal/"}},
        {"merging on",
         {"ORVANE_SMART_IMAGE_BARRIERS=1"},
         {"read-after-upload-state barriers=0",
          "transfer-read barriers=1 [General->General L0+4294967295 A0+4294967295] runs=0 "
          "state=General/{ ShaderRead | TransferRead }/{ ComputeShader | AllTransfer | AllGraphics "
          "}",
          "read-after-transfer barriers=0"}},
        {"general layouts",
         {"ORVANE_GENERAL_LAYOUTS=1"},
         {"scheduler-dst through the scheduler runs=0 state=General/{ TransferWrite }",
          "layer1 barriers=5 [ShaderReadOnlyOptimal->TransferDstOptimal"}},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"barriers"}, c.env);
        ASSERT_EQ(run.status, 0) << c.name << "\n" << run.out << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << c.name;
        for (const std::string& line : common) {
            EXPECT_TRUE(Has(run.out, line)) << c.name << ": " << line << "\n" << run.out;
        }
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(Has(run.out, line)) << c.name << ": " << line << "\n" << run.out;
        }
        // An image found in the state a transition asks for gets no barrier
        // and keeps its tracked state; the others' transitions are made.
        // (The general-layout override is the scheduler path's, not that of
        // these steps on a borrowed command buffer.)
        if (!c.env.empty() && c.env[0] == "ORVANE_GENERAL_LAYOUTS=1") {
            continue;
        }
        std::istringstream lines{run.out};
        std::size_t in_state = 0;
        std::size_t checked = 0;
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("state-check ")) {
                continue;
            }
            ++checked;
            if (Has(line, " in_state=1 ")) {
                ++in_state;
                EXPECT_TRUE(Has(line, " barriers=0 version+0")) << c.name << ": " << line;
            }
        }
        EXPECT_EQ(checked, 15u) << c.name << "\n" << run.out;
        EXPECT_GE(in_state, 1u) << c.name << "\n" << run.out;
    }
}

// Images on an allocator whose heap is limited: created, destroyed twice,
// created again; beyond the heap the retry without the budget check is
// reported and the failure is refused with the image's size (Error lines,
// no image held, the process goes on, and the second request of the same
// description is refused at once without an allocation); with
// ORVANE_VRAM_OVER_BUDGET=0 there is no retry.
TEST_F(TextureProbe, ImageAllocationInsideAndBeyondTheHeap) {
    const ProcessResult fits = Probe({"budget", "64", "3800"});
    ASSERT_EQ(fits.status, 0) << fits.out << fits.err;
    EXPECT_TRUE(Has(fits.out, "created=1")) << fits.out;
    EXPECT_TRUE(Has(fits.out, "recreated=1 refused=0\n")) << fits.out;

    const ProcessResult retried = Probe({"budget", "32", "4096"});
    ASSERT_EQ(retried.status, 0) << retried.out << retried.err;
    EXPECT_TRUE(Has(retried.out, "created=0 retries=1\nrecreated=0 refused=1\n")) << retried.out;
    EXPECT_TRUE(Has(retried.err, "Video memory over budget: image of 64 MB 4096x4096x1 layers 1 "
                                 "mips 1 R8G8B8A8Unorm (size ~ at 4 bytes per texel) allocated "
                                 "without the budget check (still failed) - retry #1;"))
        << retried.err;
    EXPECT_TRUE(Has(retried.err, "Allocation failed: image of 67108864 bytes (64 MB)"))
        << retried.err;
    EXPECT_TRUE(Has(retried.err, "Failed allocating image 4096x4096 R8G8B8A8Unorm with error "
                                 "ErrorOutOfDeviceMemory (failure #1)"))
        << retried.err;
    EXPECT_FALSE(Has(retried.err, "<Critical>")) << retried.err;
    // The same description again is refused by the memo: no second
    // allocation, no second failure line.
    EXPECT_FALSE(Has(retried.err, "(failure #2)")) << retried.err;
    EXPECT_FALSE(Has(retried.err + retried.out, "Assertion Failed")) << retried.err;

    const ProcessResult strict = Probe({"budget", "32", "4096"}, {"ORVANE_VRAM_OVER_BUDGET=0"});
    ASSERT_EQ(strict.status, 0) << strict.out << strict.err;
    EXPECT_TRUE(Has(strict.out, "created=0 retries=0\nrecreated=0 refused=1\n")) << strict.out;
    EXPECT_FALSE(Has(strict.err, "Video memory over budget")) << strict.err;
    EXPECT_TRUE(Has(strict.err, "Failed allocating image 4096x4096 R8G8B8A8Unorm with error "
                                "ErrorOutOfDeviceMemory (failure #1)"))
        << strict.err;
}

// Eight threads asking for two slots compile each once and get the same
// pipeline; a sample count has a slot of its own; 96-bit and 4-bit elements
// are refused with one line per kind and pass through untouched.
TEST_F(TextureProbe, PipelineSlots) {
    const ProcessResult run = Probe({"slots"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    EXPECT_TRUE(Has(run.out, "threads compiled=2 same=1 distinct=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "samples own=1 compiled=3")) << run.out;
    EXPECT_TRUE(Has(run.out, "bits=96 pipeline=0 passthrough=1 compiled=3\n"
                             "bits=4 pipeline=0 passthrough=1 compiled=3\n"
                             "bits=96 pipeline=0 passthrough=1 compiled=3"))
        << run.out;
    std::size_t lines = 0;
    for (std::size_t pos = 0;
         (pos = run.err.find("no tiling pass for this size", pos)) != std::string::npos; ++pos) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << run.err;
}

} // namespace
} // namespace texture_test
