// Fetch subroutines: the parse of a subroutine assembled by LLVM, the
// per-thread cache, and the attribute loads the translator writes in place
// of the call, with the dump file under TOVI_DUMP_SHADERS.
#include <algorithm>
#include <array>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gcn_asm.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/fetch_shader_refused.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "support/refusal.h"

namespace {

using namespace Shader;
using namespace Shader::Gcn;

// Loads two V#s from the table at s[2:3], offsets the vertex index by s4 and
// reads a four-component attribute and a typed two-component one.
constexpr const char* kSubroutine = R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_load_dwordx4 s[12:15], s[2:3], 0x4
s_waitcnt lgkmcnt(0)
v_add_i32 v0, vcc, s4, v0
buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
tbuffer_load_format_xy v[8:9], v3, s[12:15], 0 format:[BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_FLOAT] idxen offset:20
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// dw3 of a V#: destination selects, number format, data format.
constexpr u32 SharpWord3(u32 x, u32 y, u32 z, u32 w, u32 num_format, u32 data_format) {
    return x | y << 3 | z << 6 | w << 9 | num_format << 12 | data_format << 15;
}

class FetchShaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto assembled = gcn_test::Assemble(kSubroutine);
        if (!assembled.available) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        ASSERT_TRUE(assembled.error.empty()) << assembled.error;
        code = assembled.Words();
        // V# 0: Format8_8_8_8 Unorm with selects W, Z, Y, X. V# 1: the typed
        // load replaces the format; selects X, Y, 0, 1.
        sharps = {0, 0, 0, SharpWord3(7, 6, 5, 4, 0, 10), 0, 0, 0, SharpWord3(4, 5, 0, 1, 0, 1)};
        const u64 code_address = reinterpret_cast<u64>(code.data());
        const u64 table_address = reinterpret_cast<u64>(sharps.data());
        user_data = {static_cast<u32>(code_address), static_cast<u32>(code_address >> 32),
                     static_cast<u32>(table_address), static_cast<u32>(table_address >> 32)};
        info.stage = Stage::Vertex;
        info.l_stage = LogicalStage::Vertex;
        info.user_data = user_data;
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = 0;
        runtime_info.stage = Stage::Vertex;
    }

    std::vector<u32> code;
    std::array<u32, 8> sharps{};
    std::vector<u32> user_data;
    Info info;
    RuntimeInfo runtime_info;
    Profile profile;
};

TEST_F(FetchShaderTest, ParsesTheAssembledSubroutine) {
    const std::optional<FetchShaderData> data = ParseFetchShader(info);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->size, code.size() * 4);
    EXPECT_EQ(data->vertex_offset_sgpr, 4);
    EXPECT_EQ(data->instance_offset_sgpr, -1);
    const std::vector<VertexAttribute> expected{
        // semantic, dest, count, table, offset, index, load offset, dfmt, nfmt
        {0, 4, 4, 2, 0, 0, 0, 0, 0},
        {1, 8, 2, 2, 4, 3, 20, 11, 7},
    };
    EXPECT_EQ(data->attributes, expected);
}

TEST_F(FetchShaderTest, NoSubroutineReadsNothing) {
    info.has_fetch_shader = false;
    info.user_data = {};
    EXPECT_FALSE(ParseFetchShader(info).has_value());
}

TEST_F(FetchShaderTest, ChangedCodeIsDecodedAgain) {
    const auto first = ParseFetchShader(info);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(ParseFetchShader(info), first);
    // Point the first load at v[12:15]: the cached entry no longer matches.
    code[4 + 1] = (code[4 + 1] & ~0xFF00u) | (12u << 8);
    const auto second = ParseFetchShader(info);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->attributes[0].dest_vgpr, 12);
}

TEST_F(FetchShaderTest, SyntheticDataWins) {
    FetchShaderData stored;
    stored.size = 4;
    stored.attributes.push_back({0, 1, 1, 104, 0, 0, 0, 0, 0});
    g_synthetic_fetch = &stored;
    const auto data = ParseFetchShader(info);
    g_synthetic_fetch = nullptr;
    EXPECT_EQ(data, stored);
}

// The call is replaced by the attribute loads; each attribute writes only
// the VGPRs of its load (the two-component typed load writes v8 and v9, its
// format taken from the instruction), after the V#'s swizzle.
TEST_F(FetchShaderTest, EmitFetchWritesTheLoadedComponents) {
    const auto call = gcn_test::Assemble("s_swappc_b64 s[0:1], s[0:1]");
    ASSERT_TRUE(call.ok()) << call.error;
    Common::ObjectPool<IR::Inst> inst_pool{256};
    Common::ObjectPool<IR::Block> block_pool{2};
    IR::Block* block = block_pool.Create(inst_pool);
    info.has_fetch_shader = false;
    Translator translator{info, runtime_info, profile};
    translator.Translate(block, 0, gcn_test::DecodeAll(call.Words()));
    EXPECT_TRUE(info.has_fetch_shader);
    EXPECT_EQ(info.fetch_shader_sgpr_base, 0u);
    const std::string text =
        std::regex_replace(IR::DumpBlock(*block), std::regex{"\\[[0-9a-f]{16}\\] "}, "");
    EXPECT_EQ(text, R"(Block
%1     = GetAttribute Param0, #0, #0 (uses: 1)
%2     = GetAttribute Param0, #1, #0 (uses: 1)
%3     = GetAttribute Param0, #2, #0 (uses: 1)
%4     = GetAttribute Param0, #3, #0 (uses: 1)
%5     = CompositeConstructF32x4 %1, %2, %3, %4 (uses: 1)
%6     = CompositeConstructF32x4 #0, #1, #0, #0 (uses: 1)
%7     = CompositeShuffleF32x4 %6, %5, #7, #6, #5, #4 (uses: 4)
%8     = CompositeExtractF32x4 %7, #0 (uses: 1)
%9     = BitCastU32F32 %8 (uses: 1)
         SetVectorRegister VGPR4, %9
%10    = CompositeExtractF32x4 %7, #1 (uses: 1)
%11    = BitCastU32F32 %10 (uses: 1)
         SetVectorRegister VGPR5, %11
%12    = CompositeExtractF32x4 %7, #2 (uses: 1)
%13    = BitCastU32F32 %12 (uses: 1)
         SetVectorRegister VGPR6, %13
%14    = CompositeExtractF32x4 %7, #3 (uses: 1)
%15    = BitCastU32F32 %14 (uses: 1)
         SetVectorRegister VGPR7, %15
%16    = GetAttribute Param1, #0, #0 (uses: 1)
%17    = GetAttribute Param1, #1, #0 (uses: 1)
%18    = GetAttribute Param1, #2, #0 (uses: 1)
%19    = GetAttribute Param1, #3, #0 (uses: 1)
%20    = CompositeConstructF32x4 %16, %17, %18, %19 (uses: 1)
%21    = CompositeConstructF32x4 #0, #1, #0, #0 (uses: 1)
%22    = CompositeShuffleF32x4 %21, %20, #4, #5, #0, #1 (uses: 2)
%23    = CompositeExtractF32x4 %22, #0 (uses: 1)
%24    = BitCastU32F32 %23 (uses: 1)
         SetVectorRegister VGPR8, %24
%25    = CompositeExtractF32x4 %22, #1 (uses: 1)
%26    = BitCastU32F32 %25 (uses: 1)
         SetVectorRegister VGPR9, %26
)") << text;
}

// Word 3 of a V# read from the table the user data point at goes through
// the guest reader: a null or unmapped table stops with a message instead
// of faulting inside the compiler.
TEST_F(FetchShaderTest, SharpTableOutsideGuestMemoryStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const VertexAttribute attribute{1, 8, 2, 2, 4, 3, 20, 0, 0};
    EXPECT_EQ(AttributeSharpWord3(info, attribute), sharps[7]);
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    ::munmap(page, 4096);
    const u64 unmapped = reinterpret_cast<u64>(page);
    struct Row {
        const char* name;
        u64 table;
    };
    for (const Row& row : {Row{"null", 0}, Row{"unmapped", unmapped}}) {
        SCOPED_TRACE(row.name);
        user_data[2] = static_cast<u32>(row.table);
        user_data[3] = static_cast<u32>(row.table >> 32);
        info.user_data = user_data;
        // The child maps afresh, so the unmapped address is its own.
        EXPECT_DEATH((void)AttributeSharpWord3(info, attribute),
                     row.table == 0 ? "V# word 3 at 0x1c cannot be read"
                                    : "V# word 3 at 0x[0-9a-f]+ cannot be read");
    }
}

// The subroutine itself is read through the guest reader too: a null,
// unmapped or misaligned subroutine address refuses the program with a
// message naming it, with the per-thread cache on and off. The unmapped
// subroutine was parsed (and, with the cache on, cached) before its page
// went away. Each row runs in a child of its own (the cache switch is read
// once per process), which prints the refusal.
TEST_F(FetchShaderTest, SubroutineOutsideGuestMemoryIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum class Where { Null, Unmapped, Misaligned };
    struct Row {
        const char* name;
        Where where;
        const char* cache;
    };
    for (const Row& row :
         {Row{"null", Where::Null, "1"}, Row{"null, no cache", Where::Null, "0"},
          Row{"unmapped", Where::Unmapped, "1"}, Row{"unmapped, no cache", Where::Unmapped, "0"},
          Row{"misaligned", Where::Misaligned, "1"}}) {
        SCOPED_TRACE(row.name);
        const auto point_at = [&](u64 address) {
            user_data[0] = static_cast<u32>(address);
            user_data[1] = static_cast<u32>(address >> 32);
            info.user_data = user_data;
        };
        // The cache switch is read once per process: the child sets it
        // before its first parse.
        const auto parse = [&] {
            ::setenv("ORVANE_FETCH_CACHE", row.cache, 1);
            (void)ParseFetchShader(info);
            if (row.where == Where::Null) {
                point_at(0);
            } else if (row.where == Where::Misaligned) {
                point_at(reinterpret_cast<u64>(code.data()) + 2);
            } else {
                void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (page == MAP_FAILED) {
                    std::exit(0); // no death: the expectation fails
                }
                std::copy(code.begin(), code.end(), static_cast<u32*>(page));
                point_at(reinterpret_cast<u64>(page));
                (void)ParseFetchShader(info);
                ::munmap(page, 4096);
            }
            const std::string refused =
                testing_support::RefusalOf([&] { (void)ParseFetchShader(info); });
            std::fputs(refused.c_str(), stderr);
            std::exit(refused.empty() ? 1 : 0);
        };
        EXPECT_EXIT(parse(), testing::ExitedWithCode(0),
                    row.where == Where::Null ? "Fetch subroutine at 0x0 cannot be read"
                                             : "Fetch subroutine at 0x[0-9a-f]+ cannot be read");
    }
}

// Subroutines a game could hand over that no vertex program is built from:
// each is refused with a message naming what is wrong (the pipeline cache
// skips the draw), never a stop; 32 attributes are taken.
TEST_F(FetchShaderTest, SubroutinesBeyondWhatAProgramTakesAreRefused) {
    std::string many = "s_load_dwordx4 s[8:11], s[2:3], 0x0\n";
    for (u32 i = 0; i < 33; ++i) {
        many += "buffer_load_format_x v4, v0, s[8:11], 0 idxen\n";
    }
    const auto thirty_three = gcn_test::Assemble(many + "s_setpc_b64 s[0:1]\n");
    ASSERT_TRUE(thirty_three.ok()) << thirty_three.error;
    std::vector<u32> thirty_two = thirty_three.Words();
    thirty_two.erase(thirty_two.begin() + 1, thirty_two.begin() + 3); // one load less
    const auto offset_v1 = gcn_test::Assemble("v_add_i32 v1, vcc, s4, v1\ns_setpc_b64 s[0:1]");
    ASSERT_TRUE(offset_v1.ok()) << offset_v1.error;
    std::vector<u32> load_into_vcc = code;
    load_into_vcc[0] = (load_into_vcc[0] & ~(0x7Fu << 15)) | 106u << 15; // SDST: VCC_LO
    std::vector<u32> resource_past_file = code;
    resource_past_file[5] = (resource_past_file[5] & ~(0x1Fu << 16)) | 27u << 16; // SRSRC

    struct Row {
        const char* name;
        std::vector<u32> words;
        const char* refusal; // nullptr: parsed
    };
    const Row rows[] = {
        {"33 attributes", thirty_three.Words(), "Fetch subroutine loads more than 32 attributes"},
        {"32 attributes", thirty_two, nullptr},
        {"offset into v1", offset_v1.Words(), "Fetch subroutine adds an index offset to v1"},
        {"descriptor into vcc", load_into_vcc, "Fetch subroutine loads a descriptor into s106"},
        {"descriptor past the file", resource_past_file,
         "Fetch subroutine reads a buffer descriptor at s108"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const u64 address = reinterpret_cast<u64>(row.words.data());
        user_data[0] = static_cast<u32>(address);
        user_data[1] = static_cast<u32>(address >> 32);
        info.user_data = user_data;
        if (row.refusal == nullptr) {
            const auto data = ParseFetchShader(info);
            ASSERT_TRUE(data.has_value());
            EXPECT_EQ(data->attributes.size(), 32u);
            EXPECT_EQ(data->attributes.back().semantic, 31u);
            continue;
        }
        try {
            (void)ParseFetchShader(info);
            ADD_FAILURE() << "parsed";
        } catch (const FetchShaderRefused& refused) {
            EXPECT_EQ(std::string{refused.what()}, row.refusal);
        }
    }
}

// A subroutine that ends at the end of readable memory is read whole: the
// reader asks for no word past its S_SETPC_B64's page.
TEST_F(FetchShaderTest, SubroutineEndingAtTheLastReadablePageIsRead) {
    void* pages = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(::mprotect(static_cast<char*>(pages) + 4096, 4096, PROT_NONE), 0);
    u32* const end = reinterpret_cast<u32*>(static_cast<char*>(pages) + 4096);
    u32* const start = end - code.size();
    std::copy(code.begin(), code.end(), start);
    const u64 address = reinterpret_cast<u64>(start);
    EXPECT_EQ(ReadFetchShaderCode(address), code);
    user_data[0] = static_cast<u32>(address);
    user_data[1] = static_cast<u32>(address >> 32);
    info.user_data = user_data;
    const auto data = ParseFetchShader(info);
    ::munmap(pages, 8192);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->size, code.size() * 4);
    EXPECT_EQ(data->attributes.size(), 2U);
}

// A pointer into a large readable region without an S_SETPC_B64 (zero
// words decode as one-dword vector instructions) stops after a bounded read
// instead of reading on to the region's end.
TEST_F(FetchShaderTest, SubroutineWithoutItsReturnStopsAfterABoundedRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr size_t kBytes = size_t{64} << 20;
    void* region = ::mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    EXPECT_DEATH((void)ReadFetchShaderCode(reinterpret_cast<u64>(region)),
                 "has no S_SETPC_B64 in 65536 words");
    ::munmap(region, kBytes);
}

// The dump switch is read once per process (and earlier tests have read
// it), so the case runs in a freshly started child.
TEST_F(FetchShaderTest, DumpFileNamedAfterTheProgramHash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("tovi_fetch_dump_{}", ::getpid());
    std::filesystem::remove_all(dir);
    const auto call = gcn_test::Assemble("s_swappc_b64 s[0:1], s[0:1]");
    ASSERT_TRUE(call.ok()) << call.error;
    const auto dump = [&] {
        ::setenv("TOVI_DUMP_SHADERS", "1", 1);
        ::setenv("TOVI_GPU_USER_DIR", dir.c_str(), 1);
        info.pgm_hash = 0x1234;
        Common::ObjectPool<IR::Inst> inst_pool{256};
        Common::ObjectPool<IR::Block> block_pool{2};
        Translator translator{info, runtime_info, profile};
        translator.Translate(block_pool.Create(inst_pool), 0, gcn_test::DecodeAll(call.Words()));
        std::ifstream file{dir / "shader" / "dumps" / "vs_0x0000000000001234.fetch.bin",
                           std::ios::binary};
        const std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
        const bool same = bytes.size() == code.size() * 4 &&
                          std::memcmp(bytes.data(), code.data(), bytes.size()) == 0;
        std::exit(same ? 0 : 1);
    };
    EXPECT_EXIT(dump(), testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(dir);
}

} // namespace
