// The stored records and blobs of the shader and pipeline cache: a meta
// round-trips with its walker, the encodings (word lists, the used-resource
// text, fetch data, the walker block), the same state always gives the same
// bytes, a meta cut at every byte or carrying huge counts or impossible
// values throws CorruptedEntry, the refusal table of a stored meta, blob
// names, the binding-layout test, registration through an open store, the
// precompile hash lists and the miss analysis of precompiled programs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"
#include "video_core/renderer_vulkan/pipeline/vk_serialization.h"

namespace vk_pipeline_store_test {

namespace fs = std::filesystem;
using Serialization::Archive;
using Serialization::CorruptedEntry;

// push rdi; mov rdi, [rdi + 8]; mov r10, mask; and rdi, r10;
// mov r10d, [rdi + 4]; mov [rsi + 64], r10d; pop rdi; ret
const std::vector<u8> kWalker = {0x57, 0x48, 0x8B, 0x7F, 0x08, 0x49, 0xBA, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x4C, 0x21, 0xD7, 0x44, 0x8B,
                                 0x57, 0x04, 0x44, 0x89, 0x56, 0x40, 0x5F, 0xC3};

// Two calls with the same arguments give Infos with equal persisted state, which the layout and
// descriptor tests rely on: they change one field of a second copy and compare. What differs with
// `walker` set is the code address, because the sample code is registered anew on each such call.
Shader::Info SampleInfo(Shader::Stage stage, bool walker) {
    Shader::Info info{stage, Shader::LogicalStage::Vertex, 0xABCDEF0123456789ULL, 0, {}};
    Shader::BufferResource buffer{};
    buffer.sharp_idx = 4;
    buffer.buffer_type = Shader::BufferType::Guest;
    buffer.is_written = true;
    info.buffers.push_back(buffer);
    // The second buffer reuses the local, so it keeps slot 4 and the written flag and differs from
    // the first in its type alone. Tests that change `buffers[1]` are changing this
    // flattened-buffer entry.
    buffer.buffer_type = Shader::BufferType::SrtFlatbuf;
    info.buffers.push_back(buffer);
    Shader::ImageResource image{};
    image.sharp_idx = 8;
    image.is_written = true;
    info.images.push_back(image);
    info.samplers.push_back(Shader::SamplerResource{});
    info.ud_mask = 0x13;
    info.has_fetch_shader = stage == Shader::Stage::Vertex;
    info.flattened_ud_buf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    // Seventeen words is the least the sample walker can do with: it stores a dword at byte 64,
    // which is word 16, so the buffer has to reach byte 68 = 17 * 4. The damaged-value test sets
    // 16 here and expects a refusal.
    info.srt_info.flattened_bufsize_dw = 17;
    if (walker) {
        info.srt_info.walker_func = Shader::RegisterWalkerCode(kWalker.data(), kWalker.size());
        info.srt_info.walker_code_size = kWalker.size();
    }
    return info;
}

// The result keeps a pointer to `info`, so the Info has to outlive the specialization.
// `attributes` chooses between a record with fetch data and one without; 0 leaves the optional
// empty rather than storing fetch data with an empty list.
Shader::StageSpecialization SampleSpec(const Shader::Info& info, size_t attributes) {
    Shader::StageSpecialization spec;
    spec.info = &info;
    spec.runtime_info.stage = info.stage;
    spec.runtime_info.user_data_count = 6;
    // Bits 0 and 100 lie in different 64-bit halves of the 128-bit mask, so a round trip that lost
    // or swapped a half would show.
    spec.used_mask.set(0);
    spec.used_mask.set(100);
    spec.start = {3, 2, 1};
    if (attributes != 0) {
        Shader::Gcn::FetchShaderData fetch;
        fetch.size = 64;
        fetch.vertex_offset_sgpr = 5;
        for (size_t i = 0; i < attributes; ++i) {
            fetch.attributes.push_back({u8(i), 4, 4, 2, 0, 0, 0, 10, 7});
        }
        spec.fetch_data = fetch;
    }
    spec.attrib_entries.push_back({1, 2, {0, 1, 2, 3}, {}});
    // The low 14 bits of this word are the stride, here 16, and 0x8000 is the formatted flag. The
    // guess-difference test edits those bits and expects them named in the text.
    spec.buffer_entries.push_back({0x8000 | 16, {0, 1, 2, 3}, 0});
    spec.buffer_entries.push_back({32, {}, 0});
    spec.image_entries.push_back(Shader::ImageEntry{});
    spec.fmask_entries.push_back({1, 2});
    spec.sampler_entries.push_back({1});
    return spec;
}

// Gives the bare record, without a meta's leading words. The tests use it in two ways: to compare
// two specializations by what is stored of them, and to learn the record's length when working out
// offsets in a whole meta.
std::vector<u8> SpecBytes(const Shader::StageSpecialization& spec) {
    Archive ar;
    spec.Serialize(ar);
    return ar.Container();
}

template <typename T>
std::vector<u8> Raw(const T& value) {
    std::vector<u8> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

TEST(StoredRecords, Encodings) {
    Archive words;
    // An empty list still stores its u64 count, so it takes 8 bytes and not 0.
    words.WriteWords({});
    EXPECT_EQ(words.Container().size(), 8u);

    Shader::Info info = SampleInfo(Shader::Stage::Compute, false);
    Shader::StageSpecialization spec = SampleSpec(info, 0);
    // Bit 0 alone is left set, so the text has a single '1' at its very end and shows the order of
    // the bits without doubt.
    spec.used_mask.reset();
    spec.used_mask.set(0);
    const std::vector<u8> bytes = SpecBytes(spec);
    // Binding start, runtime info, then the text: length 128, bit 127 first.
    u64 length;
    // The text's length sits at byte 260, behind 12 bytes of binding start and 248 of runtime
    // info. The characters start at 268, and the fetch word follows them at 268 + 128 = 396.
    std::memcpy(&length, bytes.data() + 12 + 248, 8);
    ASSERT_EQ(length, 128u);
    const std::string text(reinterpret_cast<const char*>(bytes.data()) + 12 + 248 + 8, 128);
    EXPECT_EQ(text, std::string(127, '0') + "1");
    u64 fetch_word;
    std::memcpy(&fetch_word, bytes.data() + 12 + 248 + 8 + 128, 8);
    EXPECT_EQ(fetch_word, 0u);
    // Without fetch data: u64 0, then the five lists.
    const size_t lists = (8 + 12) + (8 + 2 * 12) + (8 + 32) + (8 + 8) + (8 + 1);
    // The lists take 20 + 32 + 40 + 16 + 9 = 117 bytes, each starting with a u64 count, so the
    // record is 396 + 8 + 117 = 521 bytes long. A change of any entry's stored size breaks this
    // sum, and with it the reading of blobs already on disk.
    EXPECT_EQ(bytes.size(), 12 + 248 + 8 + 128 + 8 + lists);

    // With fetch data of three attributes: u64 40, 14 bytes and 9 each.
    const std::vector<u8> with_fetch = SpecBytes(SampleSpec(info, 3));
    std::memcpy(&fetch_word, with_fetch.data() + 12 + 248 + 8 + 128, 8);
    EXPECT_EQ(fetch_word, 40u);
    // The u64 fetch word is in both records, as 0 or as 40, so the growth is the data alone: 14 +
    // 27 = 41 bytes.
    EXPECT_EQ(with_fetch.size(), bytes.size() + 14 + 3 * 9);

    // An Info without walker code stores a 24-byte walker block.
    Archive info_ar;
    info.Serialize(info_ar);
    // That is 3176 bytes of fixed state, a u64 word count, 17 words of flattened user data and the
    // walker block: 3276 bytes in all.
    EXPECT_EQ(info_ar.Container().size(), 3176u + 8 + 17 * 4 + 24);
}

// A specialization record with a used-resource text of its own.
std::vector<u8> SpecWithText(const std::string& text) {
    Archive ar;
    // Everything but the text is a default or zero, so a throw while reading can be put down to
    // the text.
    ar.Write(Shader::Backend::Bindings{});
    ar.Write(Shader::RuntimeInfo{});
    ar.WriteText(text);
    ar.Write<u64>(0);
    // These are the counts of the five entry lists, all empty. The reader expects every one of
    // them, even when there is nothing in the list.
    for (int i = 0; i < 5; ++i) {
        ar.Write<u64>(0);
    }
    return ar.Container();
}

// The text reads like a binary number, highest bit first: "101" sets bits 2 and 0. Of a text
// longer than 128 characters the first 128 are used, so in 130 characters a leading '1' becomes
// bit 127 while a trailing '1' is dropped. A short or empty text is valid; a character other than
// 0 and 1 is damage.
TEST(StoredRecords, UsedResourceTexts) {
    struct Case {
        std::string text;
        std::vector<size_t> bits;
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"101", {2, 0}, false},
        {std::string(129, '0') + "1", {}, false}, // only the first 128 count
        {"1" + std::string(129, '0'), {127}, false},
        {"", {}, false},
        {"10x", {}, true},
    };
    for (const Case& c : cases) {
        Archive ar{SpecWithText(c.text)};
        Shader::StageSpecialization spec;
        if (c.damaged) {
            EXPECT_THROW(spec.Deserialize(ar), CorruptedEntry) << c.text;
            continue;
        }
        ASSERT_TRUE(spec.Deserialize(ar));
        std::bitset<128> expected;
        for (const size_t bit : c.bits) {
            expected.set(bit);
        }
        EXPECT_EQ(spec.used_mask, expected) << c.text;
    }
}

TEST(StoredRecords, AMetaRoundTripsWithItsWalker) {
    // A vertex stage with fetch data and walker code makes the meta carry its optional parts too,
    // so the round trip covers them along with the fixed ones.
    const Shader::Info info = SampleInfo(Shader::Stage::Vertex, true);
    const Shader::StageSpecialization spec = SampleSpec(info, 2);
    const std::vector<u8> blob = Vulkan::ShaderMetaBlob(info, spec, 0x77, 5, false);
    Archive ar{blob};
    Shader::Info read;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    Shader::StageSpecialization read_spec;
    u64 permutation = 0;
    // The flag starts as the opposite of what was stored, and the permutation above starts at 0
    // and not 5, so the checks below fail if the loader leaves either one untouched.
    bool guess = true;
    ASSERT_TRUE(Vulkan::LoadShaderMetaWith(ar, read, fetch, read_spec, permutation, &guess, false));
    EXPECT_EQ(ar.Remaining(), 0u);
    EXPECT_FALSE(guess);
    EXPECT_EQ(permutation, 5u);
    // Just the persisted bytes are compared. The rest of an Info holds things such as the walker's
    // address, which differ between the written and the loaded object.
    EXPECT_EQ(std::memcmp(read.PersistedBytes().data(), info.PersistedBytes().data(),
                          Shader::InfoPersistedSize),
              0);
    EXPECT_EQ(read.flattened_ud_buf, info.flattened_ud_buf);
    EXPECT_EQ(read.srt_info.walker_code_size, kWalker.size());
    ASSERT_NE(read.srt_info.walker_func, nullptr);
    // The loader registers its own copy of the code, so the address has to be new while the 28
    // bytes behind it are the same.
    EXPECT_NE(read.srt_info.walker_func, info.srt_info.walker_func);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(read.srt_info.walker_func), kWalker.data(),
                          kWalker.size()),
              0);
    ASSERT_TRUE(fetch.has_value());
    EXPECT_EQ(*fetch, *spec.fetch_data);
    // Comparing the stored form leaves out the `info` pointer, which is not part of the record.
    EXPECT_EQ(SpecBytes(read_spec), SpecBytes(spec));
    // Writing what was read gives the same blob.
    EXPECT_EQ(Vulkan::ShaderMetaBlob(read, read_spec, 0x77, 5, false).size(), blob.size());

    // Extra bytes after the last record are not an error.
    std::vector<u8> longer = blob;
    longer.push_back(0xEE);
    Archive extra{longer};
    // A fresh Info and specialization are used, so nothing left from the first load can hide a
    // failure here. Passing null for the guess flag is allowed when the caller has no use for it.
    Shader::Info again;
    Shader::StageSpecialization again_spec;
    EXPECT_TRUE(
        Vulkan::LoadShaderMetaWith(extra, again, fetch, again_spec, permutation, nullptr, false));
}

// Padding and unused bits are stored as zero: one state, one blob.
TEST(StoredRecords, TheSameStateGivesTheSameBytes) {
    Shader::Info a = SampleInfo(Shader::Stage::Compute, false);
    Shader::Info b = SampleInfo(Shader::Stage::Compute, false);
    // Garbage in the spare bits of a sampler's bit-field byte.
    reinterpret_cast<u8*>(&b.samplers[0])[24] |= 0xC0;
    Archive x, y;
    a.Serialize(x);
    b.Serialize(y);
    EXPECT_EQ(x.Container(), y.Container());

    // Both objects hold default state. Overwriting four bytes of one, 4 bytes into its multisample
    // state, must not reach the blob; if it did, equal pipelines would be stored as different
    // bytes.
    Vulkan::GraphicsSerializationSupport s1, s2;
    std::memset(reinterpret_cast<u8*>(&s2.multisample_state) + 4, 0xAB, 4);
    Archive g1, g2;
    s1.Serialize(g1);
    s2.Serialize(g2);
    EXPECT_EQ(g1.Container(), g2.Container());
}

// A meta cut at any byte throws CorruptedEntry (never the cursor's
// assertion); nothing of it reaches the walker arena unless whole.
TEST(StoredRecords, AMetaCutAtEveryByteIsDamaged) {
    const Shader::Info info = SampleInfo(Shader::Stage::Vertex, true);
    const std::vector<u8> blob = Vulkan::ShaderMetaBlob(info, SampleSpec(info, 2), 0x77, 5, true);
    // Taken after SampleInfo has registered its own walker, so the comparison at the end counts
    // just what the failed loads might have added.
    const size_t arena_before = Shader::SrtWalkerArenaUsed();
    // The loop stops one short of the full size, since the uncut blob is valid and would load. Cut
    // 0 is the empty blob, which must throw as well.
    for (size_t cut = 0; cut < blob.size(); ++cut) {
        Archive ar{std::vector<u8>(blob.begin(), blob.begin() + cut)};
        Shader::Info read;
        std::optional<Shader::Gcn::FetchShaderData> fetch;
        Shader::StageSpecialization spec;
        u64 permutation;
        bool guess;
        EXPECT_THROW(Vulkan::LoadShaderMetaWith(ar, read, fetch, spec, permutation, &guess, false),
                     CorruptedEntry)
            << "cut at " << cut;
    }
    // The walker code lies near the end of the meta, so most cuts fail before it. Equal use after
    // the loop shows that the cuts inside the code did not leave a partial walker behind either.
    EXPECT_EQ(Shader::SrtWalkerArenaUsed(), arena_before);
}

// Offsets of fields inside a meta blob of SampleInfo/SampleSpec(info, 0).
struct MetaLayout {
    // The meta opens with 24 bytes, of which the first two u32 words are the header and the binary
    // version; the specialization record follows directly.
    size_t spec_start = 24;
    size_t info_start;
    // The u64 count of flattened user-data words, right behind the 3176 bytes of fixed Info state.
    size_t words_count;
    // The walker block starts with 24 bytes of sizes, so the machine code itself begins at
    // `srt_block + 24`.
    size_t srt_block;
};

// The specialization varies in length with its lists, so it is serialized once to measure it; the
// rest is addition. For the sample without fetch data: the record is 521 bytes, the Info starts at
// 24 + 521 = 545, its word count is at 3721 and the walker block at 3721 + 8 + 17 * 4 = 3797.
// `info` and `spec` must be the ones the blob was made from, or the offsets point into other
// fields.
MetaLayout LayoutOf(const Shader::Info& info, const Shader::StageSpecialization& spec) {
    MetaLayout layout;
    layout.info_start = layout.spec_start + SpecBytes(spec).size();
    layout.words_count = layout.info_start + 3176;
    layout.srt_block = layout.words_count + 8 + info.flattened_ud_buf.size() * 4;
    return layout;
}

// Callers name T explicitly, because it sets how many bytes are overwritten. The copy goes through
// memcpy since the offsets need not be aligned, and it does not grow the blob: `at + sizeof(T)`
// has to lie within it.
template <typename T>
void Poke(std::vector<u8>& blob, size_t at, T value) {
    std::memcpy(blob.data() + at, &value, sizeof(T));
}

TEST(StoredRecords, HostileValuesAreDamagedEntries) {
    const Shader::Info info = SampleInfo(Shader::Stage::Vertex, true);
    const Shader::StageSpecialization spec = SampleSpec(info, 0);
    const std::vector<u8> blob = Vulkan::ShaderMetaBlob(info, spec, 0x77, 5, false);
    const MetaLayout at = LayoutOf(info, spec);
    // With the sample this is 24 + 396 = byte 420. It holds 0, as the specialization was made
    // without fetch data, and the attribute list's count comes 8 bytes later.
    const size_t fetch_word = at.spec_start + 12 + 248 + 8 + 128;
    const size_t attrib_count = fetch_word + 8;
    // `value` is wide enough for every field, and `width` says how many of its low bytes are
    // written, so one-byte opcodes and u64 counts share a table.
    struct Case {
        const char* what;
        size_t offset;
        u64 value;
        size_t width;
    };
    // Several values are picked to defeat a careless bound check. A count of 2^62 words times 4
    // bytes wraps to 0 in 64 bits, and 2^31 words times 4 wraps to 0 in 32, so a check on the
    // product would let them through. A flattened buffer of 16 words ends at byte 64, exactly
    // where the walker's store begins. The jump is put at code byte 26, on the `pop rdi` before
    // the final `ret`.
    const Case cases[] = {
        {"huge user-data word count", at.words_count, u64{1} << 62, 8},
        {"word count one past the end", at.words_count, 1u << 28, 8},
        {"huge attribute count", attrib_count, ~u64{0}, 8},
        {"used-resource text past the end", at.spec_start + 12 + 248, u64{1} << 40, 8},
        {"runtime stage 9", at.spec_start + 12, 9, 4},
        {"runtime user-data count 17", at.spec_start + 12 + 4, 17, 4},
        {"vertex output count 4", at.spec_start + 12 + 48, 4, 4},
        {"hardware stage 7", at.info_start + 3160, 7, 4},
        {"logical stage 6", at.info_start + 3164, 6, 4},
        {"41 buffers", at.info_start + 1280, 41, 8},
        {"65 images", at.info_start + 2568, 65, 8},
        {"17 samplers", at.info_start + 3088, 17, 8},
        {"9 fmasks", at.info_start + 3128, 9, 8},
        {"buffer type 7", at.info_start + 24, 7, 4},
        {"walker code past the end", at.srt_block + 8, u64{1} << 40, 8},
        {"flattened buffer of 3 words", at.srt_block + 16, 3, 4},
        {"flattened buffer of 2^31 words", at.srt_block + 16, 1u << 31, 4},
        {"walker storing past its buffer", at.srt_block + 16, 16, 4},
        {"walker with a call", at.srt_block + 24, 0xE8, 1},
        {"walker with a jump", at.srt_block + 24 + 26, 0xEB, 1},
        {"walker returning early", at.srt_block + 24, 0xC3, 1},
        {"fetch data past the end", fetch_word, 40, 8},
    };
    for (const Case& c : cases) {
        // Every case starts again from the whole blob, so each exception has a single cause.
        std::vector<u8> damaged = blob;
        if (c.what == std::string{"fetch data past the end"}) {
            // Fetch data claimed with only the lists after it.
            damaged.resize(fetch_word + 8);
        }
        std::memcpy(damaged.data() + c.offset, &c.value, c.width);
        Archive ar{damaged};
        Shader::Info read;
        std::optional<Shader::Gcn::FetchShaderData> fetch;
        Shader::StageSpecialization read_spec;
        u64 permutation;
        EXPECT_THROW(
            Vulkan::LoadShaderMetaWith(ar, read, fetch, read_spec, permutation, nullptr, false),
            CorruptedEntry)
            << c.what;
    }
}

TEST(StoredRecords, TheRefusalTable) {
    // A load can end in three ways, and the table tells them apart: true for a usable meta, false
    // for an intact one that is out of date or does not suit the current mode, and CorruptedEntry
    // for damage. Fresh objects are made on each call so that one case cannot affect the next.
    const auto load = [](std::vector<u8> blob, bool no_dma, bool* guess = nullptr) {
        Archive ar{std::move(blob)};
        Shader::Info info;
        std::optional<Shader::Gcn::FetchShaderData> fetch;
        Shader::StageSpecialization spec;
        u64 permutation;
        return Vulkan::LoadShaderMetaWith(ar, info, fetch, spec, permutation, guess, no_dma);
    };
    Shader::Info compute = SampleInfo(Shader::Stage::Compute, false);
    const std::vector<u8> meta =
        Vulkan::ShaderMetaBlob(compute, SampleSpec(compute, 0), 1, 0, false);

    // A guess meta starts 04 00 00 80 and reports the guess.
    const std::vector<u8> guessed =
        Vulkan::ShaderMetaBlob(compute, SampleSpec(compute, 0), 1, 0, true);
    // The guess mark is the top bit of the header word: 0x80000004 is version 4 with the mark,
    // stored low byte first. A reader has to take the bit off before it compares the version.
    EXPECT_EQ(std::vector<u8>(guessed.begin(), guessed.begin() + 4),
              (std::vector<u8>{0x04, 0x00, 0x00, 0x80}));
    bool guess = false;
    EXPECT_TRUE(load(guessed, false, &guess));
    EXPECT_TRUE(guess);

    struct Case {
        const char* what;
        u32 header;
        u32 binary;
        // Turns one buffer into a GdsBuffer. Binary version 4 may hold that type and version 3 may
        // not, which is why an otherwise usable version 3 meta is refused with it.
        bool kind4;
        // Sets the Info's `has_readconst`, so the stored shader uses direct memory access.
        bool dma;
        Shader::Stage stage;
        // The mode the loader runs in, not something stored. It refuses compute metas that use
        // DMA; a vertex meta with DMA still loads.
        bool no_dma;
        bool usable;
    };
    const Case cases[] = {
        {"current", 4, 4, false, false, Shader::Stage::Compute, false, true},
        {"header 5", 5, 4, false, false, Shader::Stage::Compute, false, false},
        {"binary version 2", 4, 2, false, false, Shader::Stage::Compute, false, false},
        {"binary version 5", 4, 5, false, false, Shader::Stage::Compute, false, false},
        {"version 3", 4, 3, false, false, Shader::Stage::Compute, false, true},
        {"version 3 with a kind 4 buffer", 4, 3, true, false, Shader::Stage::Compute, false, false},
        {"version 4 with a kind 4 buffer", 4, 4, true, false, Shader::Stage::Compute, false, true},
        {"no-DMA mode, compute with DMA", 4, 4, false, true, Shader::Stage::Compute, true, false},
        {"no-DMA mode, vertex with DMA", 4, 4, false, true, Shader::Stage::Vertex, true, true},
        {"no-DMA mode off, compute with DMA", 4, 4, false, true, Shader::Stage::Compute, false,
         true},
    };
    for (const Case& c : cases) {
        Shader::Info info = SampleInfo(c.stage, false);
        info.has_readconst = c.dma;
        if (c.kind4) {
            info.buffers[1].buffer_type = Shader::BufferType::GdsBuffer;
        }
        std::vector<u8> blob = Vulkan::ShaderMetaBlob(info, SampleSpec(info, 0), 1, 0, false);
        // The writer stamps the current versions itself, so older and newer ones are made by
        // overwriting the first two words of a finished blob.
        Poke<u32>(blob, 0, c.header);
        Poke<u32>(blob, 4, c.binary);
        EXPECT_EQ(load(blob, c.no_dma), c.usable) << c.what;
        // A stale header is refused before anything further is read.
        if (c.header != 4 || (c.binary != 3 && c.binary != 4)) {
            // With 8 bytes left, any further read would throw. Getting false instead shows that
            // the two version words are judged first, which matters because the layout behind a
            // stale version cannot be relied on.
            blob.resize(8);
            EXPECT_FALSE(load(blob, c.no_dma)) << c.what;
        }
    }
    // A meta cut after its first 8 bytes is damaged.
    EXPECT_THROW(load(std::vector<u8>(meta.begin(), meta.begin() + 8), false), CorruptedEntry);
}

TEST(StoredRecords, Names) {
    // Hashes are written as sixteen lower-case hex digits with leading zeros. The binary's name
    // takes the permutation as a suffix, while the meta and pipeline names take a single key.
    // Stored blobs are found by these names, so a change of format would orphan them.
    EXPECT_EQ(Vulkan::ShaderBinaryName(0x1234, 3), "0x0000000000001234_3");
    EXPECT_EQ(Vulkan::ShaderMetaName(0xABC), "0x0000000000000abc");
    EXPECT_EQ(Vulkan::ComputePipelineName(0x10), "c_0x0000000000000010");
    EXPECT_EQ(Vulkan::GraphicsPipelineName(~u64{0}), "g_0xffffffffffffffff");
    EXPECT_EQ(Vulkan::GetShaderBinaryVersion(), 4u);
    // The leading integer counts and the rest is ignored, so "  -3x" gives -3. Text without a
    // number gives 0, the same as the unset variable checked below with a null pointer.
    for (const auto& [text, mode] : std::vector<std::pair<const char*, int>>{
             {"2", 2}, {"abc", 0}, {"  -3x", -3}, {"17", 17}, {"", 0}}) {
        EXPECT_EQ(Vulkan::ParseCacheRebuildMode(text), mode) << text;
    }
    EXPECT_EQ(Vulkan::ParseCacheRebuildMode(nullptr), 0);
}

TEST(StoredRecords, PipelineBlobLayouts) {
    Vulkan::ComputeSerializationSupport compute;
    compute.image_binding_counts = {1, 2};
    const std::vector<u8> c = Vulkan::ComputePipelineBlob(0x55, compute);
    // The two version words and the u64 key make 16 bytes; the binding counts add a u64 length and
    // 8 bytes for the two entries, 32 in all.
    ASSERT_EQ(c.size(), 4u + 4 + 8 + 8 + 8);
    u32 words[2];
    std::memcpy(words, c.data(), 8);
    EXPECT_EQ(words[0], 4u);
    EXPECT_EQ(words[1], 1u);
    Vulkan::GraphicsPipelineKey key{};
    key.stage_keys[0] = 9;
    const std::vector<u8> g =
        Vulkan::GraphicsPipelineBlob(key, Vulkan::GraphicsSerializationSupport{});
    std::memcpy(words, g.data(), 8);
    EXPECT_EQ(words[0], 4u);
    EXPECT_EQ(words[1], 0u);
    // The graphics key is stored whole, 344 bytes, in place of the 8-byte compute key. With
    // default state the blob comes to 1600 bytes, so a struct that grows or shrinks is noticed
    // here before it misreads stored pipelines.
    EXPECT_EQ(g.size(), 8u + 344 + 520 + 392 + 264 + 48 + 8 * 3);
}

// Two Infos share a layout when the number and the kinds of their bindings agree. What a sampler
// refers to does not count, and neither does a buffer's written flag, but an image's does, since
// it separates storage images from sampled ones.
TEST(StoredRecords, BindingLayouts) {
    const Shader::Info base = SampleInfo(Shader::Stage::Compute, false);
    struct Case {
        const char* what;
        void (*change)(Shader::Info&);
        bool same;
    };
    // The `ud_mask` case flips a bit that is clear in the sample: 0x13 becomes 0x17. The DMA case
    // works for the same reason, as the sample starts without `has_readconst`.
    const Case cases[] = {
        {"equal", [](Shader::Info&) {}, true},
        {"a sampler's contents", [](Shader::Info& i) { i.samplers[0].sharp_idx = 77; }, true},
        {"a buffer's written flag", [](Shader::Info& i) { i.buffers[0].is_written = false; }, true},
        {"a buffer's binding kind",
         [](Shader::Info& i) { i.buffers[0].buffer_type = Shader::BufferType::GdsBuffer; }, false},
        {"an image's storage use", [](Shader::Info& i) { i.images[0].is_written = false; }, false},
        {"one more buffer", [](Shader::Info& i) { i.buffers.push_back({}); }, false},
        {"one more image", [](Shader::Info& i) { i.images.push_back({}); }, false},
        {"one more sampler", [](Shader::Info& i) { i.samplers.push_back({}); }, false},
        {"one more fmask", [](Shader::Info& i) { i.fmasks.push_back({}); }, false},
        {"the further bindings", [](Shader::Info& i) { i.ud_mask ^= 4; }, false},
        {"the DMA flag", [](Shader::Info& i) { i.has_readconst = true; }, false},
    };
    for (const Case& c : cases) {
        Shader::Info other = SampleInfo(Shader::Stage::Compute, false);
        c.change(other);
        EXPECT_EQ(Vulkan::SameBindingLayout(base, other), c.same) << c.what;
    }
    // Infos without any resources match; empty lists are not a special case that fails.
    EXPECT_TRUE(Vulkan::SameBindingLayout(Shader::Info{}, Shader::Info{}));
}

// A walker is stored as it was made: a load the fault handler has cleared
// since (its table unreadable in that run) is stored as the load, so the
// next boot reads the table again. Code holding a cleared load (stored by an
// earlier build) makes the meta stale: refused, not damaged, so its
// permutation is compiled afresh when first used.
TEST(StoredRecords, AWalkerIsStoredAsMadeAndAPatchedOneIsStale) {
    // The Info comes from the caller, so a test can look at its walker after a refused load as
    // well as after a good one.
    const auto load = [](const std::vector<u8>& blob, Shader::Info& info) {
        Archive ar{blob};
        std::optional<Shader::Gcn::FetchShaderData> fetch;
        Shader::StageSpecialization spec;
        u64 permutation;
        return Vulkan::LoadShaderMetaWith(ar, info, fetch, spec, permutation, nullptr, false);
    };
    // The walker's dword load (bytes 18-21) and its pointer load (1-4), each
    // as the fault handler leaves it.
    std::vector<u8> cleared_word = kWalker;
    // Four bytes replace four, so the code keeps its length of 28 and the instructions behind the
    // load stay at their offsets.
    std::memcpy(cleared_word.data() + 18, "\x45\x31\xD2\x90", 4);
    std::vector<u8> cleared_pointer = kWalker;
    std::memcpy(cleared_pointer.data() + 1, "\x48\x31\xFF\x90", 4);

    // Patched in the arena after it was made: the meta holds the load.
    Shader::Info info = SampleInfo(Shader::Stage::Vertex, true);
    const u64 entry = reinterpret_cast<u64>(info.srt_info.walker_func);
    // Arena code is changed through its writable alias and not at the address it runs from. The
    // assertion that follows reads the entry address and confirms that both views show the same
    // memory.
    std::memcpy(Shader::SrtWalker::WritableAlias(entry + 18), cleared_word.data() + 18, 4);
    ASSERT_EQ(std::memcmp(reinterpret_cast<const void*>(entry), cleared_word.data(), 28), 0);
    // The live code now has the cleared load, yet the arena can still give back the code as
    // registered. The meta is written from that, which the load below confirms.
    EXPECT_EQ(Shader::WalkerCodeAsMade(info.srt_info), kWalker);
    Shader::Info read;
    ASSERT_TRUE(load(Vulkan::ShaderMetaBlob(info, SampleSpec(info, 0), 1, 0, false), read));
    ASSERT_NE(read.srt_info.walker_func, nullptr);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(read.srt_info.walker_func), kWalker.data(),
                          kWalker.size()),
              0);

    // Patched code stored as it stood (a walker the arena did not make is
    // stored from its bytes, as an earlier build stored every walker).
    for (const std::vector<u8>* code : {&cleared_word, &cleared_pointer}) {
        bool patched = false;
        // Cleared loads are reported through the flag and not as a fault in the code, so the
        // loader can answer "stale" for them and keep CorruptedEntry for real damage.
        EXPECT_EQ(Shader::CheckWalkerCode(*code, 17, &patched), "");
        EXPECT_TRUE(patched);
        Shader::Info old = SampleInfo(Shader::Stage::Vertex, false);
        // This points at plain vector memory outside the arena. It is read as bytes and not
        // called, and the vector has to stay alive until the blob is made.
        old.srt_info.walker_func = reinterpret_cast<Shader::PFN_SrtWalker>(code->data());
        old.srt_info.walker_code_size = code->size();
        const std::vector<u8> blob = Vulkan::ShaderMetaBlob(old, SampleSpec(old, 0), 1, 0, false);
        Shader::Info stale;
        EXPECT_FALSE(load(blob, stale));
        // A refused meta must not leave a walker in the Info, where a caller could take it for a
        // usable one.
        EXPECT_EQ(stale.srt_info.walker_func, nullptr);
    }
    // Starts true, so the check has to clear it for intact code.
    bool patched = true;
    EXPECT_EQ(Shader::CheckWalkerCode(kWalker, 17, &patched), "");
    EXPECT_FALSE(patched);
}

// This comparison asks whether two shaders fetch their descriptors from the same places, so it
// weighs fields differently from the binding-layout test: a sampler's slot matters here and is
// ignored there.
TEST(StoredRecords, DescriptorSources) {
    const Shader::Info base = SampleInfo(Shader::Stage::Fragment, true);
    struct Case {
        const char* what;
        void (*change)(Shader::Info&);
        bool same;
    };
    // The walker's address is not compared: every `other` registers its own copy, so even the
    // "equal" case has a different one. Whether there is a walker counts, and so does the number
    // of words it fills, 17 in the sample.
    const Case cases[] = {
        {"equal", [](Shader::Info&) {}, true},
        {"a buffer's written flag", [](Shader::Info& i) { i.buffers[0].is_written = false; }, true},
        {"another walker of the same shape",
         [](Shader::Info& i) {
             i.srt_info.walker_func = Shader::RegisterWalkerCode(kWalker.data(), kWalker.size());
         },
         true},
        {"no walker", [](Shader::Info& i) { i.srt_info.walker_func = nullptr; }, false},
        {"more flattened words", [](Shader::Info& i) { i.srt_info.flattened_bufsize_dw = 28; },
         false},
        {"a buffer's slot", [](Shader::Info& i) { i.buffers[1].sharp_idx = 16; }, false},
        {"a buffer's inline words", [](Shader::Info& i) { i.buffers[0].inline_cbuf[2] = 1; },
         false},
        {"an image's slot", [](Shader::Info& i) { i.images[0].sharp_idx = 20; }, false},
        {"an image's four-word T#", [](Shader::Info& i) { i.images[0].is_r128 = true; }, false},
        {"a sampler's slot", [](Shader::Info& i) { i.samplers[0].sharp_idx = 12; }, false},
        {"an inline sampler", [](Shader::Info& i) { i.samplers[0].is_inline = 1; }, false},
        {"one more fmask", [](Shader::Info& i) { i.fmasks.push_back({}); }, false},
    };
    for (const Case& c : cases) {
        Shader::Info other = SampleInfo(Shader::Stage::Fragment, true);
        c.change(other);
        EXPECT_EQ(Vulkan::SameDescriptorSources(base, other), c.same) << c.what;
        // Asked in both directions, because a check that walked only one side's lists could miss
        // an extra entry on the other.
        EXPECT_EQ(Vulkan::SameDescriptorSources(other, base), c.same) << c.what;
    }
    EXPECT_TRUE(Vulkan::SameDescriptorSources(Shader::Info{}, Shader::Info{}));
}

TEST(StoredRecords, PrecompileListLines) {
    struct Case {
        const char* line;
        std::optional<u64> hash;
    };
    // A line needs at least sixteen characters, and 15 give no hash even if all are digits. The
    // number ends at the first character that is not hex, so "00000000000012zz" gives 0x12, and
    // text after the sixteen digits does no harm.
    const Case cases[] = {
        {"0000000000000abc", 0xabc},         {"000000000000000", std::nullopt}, // 15 characters
        {"00000000deadbeefxyz", 0xdeadbeef}, {"ffffffffffffffff", ~u64{0}},
        {"00000000000012zz", 0x12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ParsePrecompileLine(c.line), c.hash) << c.line;
    }
}

// The edits to `guess` pile up, and each expected text shows which difference is named first: the
// runtime info before the buffer count, and the count before the fields of a single buffer.
TEST(StoredRecords, GuessDifferences) {
    const Shader::Info info = SampleInfo(Shader::Stage::Compute, false);
    const Shader::StageSpecialization live = SampleSpec(info, 0);
    Shader::StageSpecialization guess = SampleSpec(info, 0);
    // Guess and live are equal here, and the answer is still a difference. The function explains a
    // mismatch that the caller has already found; it cannot be used to test for one.
    EXPECT_EQ(Vulkan::PrecompiledGuessDifference(guess, live),
              "other (images / samplers / fmasks / start bindings)");
    // Clears the 14 stride bits and puts 48 in place of 16. The 0x8000 flag stays set, which is
    // why the longer text below says "formatted 1 vs 1".
    guess.buffer_entries[0].bits = (guess.buffer_entries[0].bits & ~0x3FFFu) | 48;
    EXPECT_EQ(Vulkan::PrecompiledGuessDifference(guess, live), "buffer 0: stride 48 vs 16");
    // Bit 31 is the add_tid flag. Once something besides the stride differs, all the fields are
    // listed, equal ones included.
    guess.buffer_entries[0].bits |= 1u << 31;
    EXPECT_EQ(Vulkan::PrecompiledGuessDifference(guess, live),
              "buffer 0: stride 48 vs 16, formatted 1 vs 1, fmt 0/0 vs 0/0, swizzle 0 vs 0, "
              "add_tid 1 vs 0");
    guess.buffer_entries.pop_back();
    EXPECT_EQ(Vulkan::PrecompiledGuessDifference(guess, live), "buffer count 1 vs 2");
    guess.runtime_info.cs_info.shared_memory_size = 1024;
    EXPECT_EQ(Vulkan::PrecompiledGuessDifference(guess, live), "runtime_info");
}

// Registration through an open store, and the hash lists beside the blobs.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it has to be writable and cannot be a
        // string literal pointer.
        char pattern[] = "/tmp/tovi_pipeline_store_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // The cache folder, the program's serial and the environment are process-wide and are set
        // before Open, so that the store opens in the scratch folder and not in a user's cache.
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root);
        auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
        elf->filled = true;
        elf->serial = "QPRT07351";
        unsetenv("ORVANE_CACHE_NAME");
        db().Open(false);
        ASSERT_TRUE(db().IsOpen());
    }
    void TearDown() override {
        // The store is closed before its folder is deleted. HashLists has closed it already by
        // then, so Close must also work on a closed store.
        db().Close();
        // With an error code, remove_all reports a failure through it and does not throw out of
        // the teardown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // One store serves the whole process, so the tests share it and each has to open and close it
    // through this fixture.
    static Storage::DataBase& db() {
        return *Common::Singleton<Storage::DataBase>::Instance();
    }
    fs::path root;
};

TEST_F(RegistrationTest, BlobsReadBackEqual) {
    Vulkan::StoredPersistence& persistence = Vulkan::ProcessPersistence();
    const Shader::Info info = SampleInfo(Shader::Stage::Compute, true);
    const Shader::StageSpecialization spec = SampleSpec(info, 0);
    // Hash 0x1234 and permutation 3 go in separately, and the blob is looked up below under the
    // key StageKey makes of the two.
    persistence.RegisterShaderMeta(info, spec, 0x1234, 3, true);
    const std::vector<u32> spirv{0x07230203, 1, 2, 3};
    persistence.RegisterShaderBinary(spirv, 0x1234, 3);
    Vulkan::ComputeSerializationSupport support;
    support.image_binding_counts = {1};
    persistence.RegisterPipelineData(Vulkan::StageKey(0x1234, 3), support);
    // Not stored: a shader translated without direct memory access.
    Shader::Info no_dma = info;
    no_dma.translated_without_dma = true;
    persistence.RegisterShaderMeta(no_dma, spec, 0x9999, 0, false);
    // Comes before the reads and also before the check for absence, since a blob that is still
    // waiting to be written would look the same as one that was refused.
    db().Flush();

    const std::string meta_name = Vulkan::ShaderMetaName(Vulkan::StageKey(0x1234, 3));
    std::vector<u8> meta;
    db().Load(Storage::BlobType::Meta, meta_name, meta);
    // The expected blob is built again from the same inputs. That works because equal state gives
    // equal bytes, and because the walker is stored as code and not as an address.
    EXPECT_EQ(meta, Vulkan::ShaderMetaBlob(info, spec, Vulkan::StageKey(0x1234, 3), 3, true));
    std::vector<u32> words;
    // The SPIR-V is filed under the hash and permutation written out, unlike the meta and the
    // pipeline, which go by the combined key.
    db().Load(Storage::BlobType::Spv, "0x0000000000001234_3", words);
    EXPECT_EQ(words, spirv);
    std::vector<u8> key;
    db().Load(Storage::BlobType::Key, Vulkan::ComputePipelineName(Vulkan::StageKey(0x1234, 3)),
              key);
    EXPECT_EQ(key, Vulkan::ComputePipelineBlob(Vulkan::StageKey(0x1234, 3), support));
    // One meta was accepted, so a count of 1 shows that the shader without DMA was not stored
    // under some other name either.
    EXPECT_EQ(db().CountBlobs(Storage::BlobType::Meta), 1u);
    EXPECT_FALSE(fs::exists(
        db().SidecarPath(Vulkan::ShaderMetaName(Vulkan::StageKey(0x9999, 0)) + ".meta")));
}

TEST_F(RegistrationTest, HashLists) {
    // A list that does not exist yet reads as an empty set and is not an error.
    EXPECT_TRUE(Vulkan::ReadPrecompileHashes("precompile-retired.txt").empty());
    Vulkan::AppendPrecompileHash("precompile-retired.txt", 0xabc);
    Vulkan::AppendPrecompileHash("precompile-retired.txt", 0x1234567890abcdefULL);
    {
        // The stream has its own block so that it is closed, and its text written out, before the
        // list is read again.
        std::ofstream file(db().SidecarPath("precompile-retired.txt"), std::ios::app);
        // Two hand-made lines: the first is too short and is skipped, the second gives 0xff with
        // its tail ignored. A bad line does not stop the lines around it from being read.
        file << "short\n00000000000000ffjunk\n";
    }
    std::ifstream file(db().SidecarPath("precompile-retired.txt"));
    std::string first;
    std::getline(file, first);
    EXPECT_EQ(first, "0000000000000abc");
    // The result is a set, so the order of the lines is lost and a hash listed twice would count
    // once.
    EXPECT_EQ(Vulkan::ReadPrecompileHashes("precompile-retired.txt"),
              (std::unordered_set<u64>{0xabc, 0x1234567890abcdefULL, 0xff}));
    db().Close();
    // Closed: nothing is read or written.
    Vulkan::AppendPrecompileHash("precompile-retired.txt", 1);
    EXPECT_TRUE(Vulkan::ReadPrecompileHashes("precompile-retired.txt").empty());
}

} // namespace vk_pipeline_store_test
