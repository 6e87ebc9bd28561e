// The census word of a translated compute program: what it writes that
// another queue or the CPU can observe (a guest buffer by a store or an
// atomic, an image, the global data share), 0 for a program that only reads
// guest memory and writes its local data share. The word is not in the
// persisted image: restoring the image into another Info gives it again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gcn_compute.h"
#include "shader_recompiler/ir/info.h"

namespace census_word_test {

using spirv_testing::GcnCompute;
using spirv_testing::TestImage;

constexpr u32 kWritesBuffer = Shader::CensusWritesBuffer;
constexpr u32 kWritesImage = Shader::CensusWritesImage;
constexpr u32 kWritesGds = Shader::CensusWritesGds;

// Reads a word of the buffer in s[0:3] into v3 (v2 the byte offset).
constexpr const char* kCensusLoad = R"(
v_lshlrev_b32 v2, 2, v0
buffer_load_dword v3, v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
)";

TEST(CensusWord, NamesWhatTheProgramWritesForOthersToSee) {
    struct Case {
        const char* name;
        std::string body; // after kCensusLoad
        bool image;       // a storage image in s[8:15]
        u32 word;
    };
    const std::vector<Case> cases = {
        {"buffer store", "buffer_store_dword v3, v2, s[4:7], 0 offen\n", false, kWritesBuffer},
        {"buffer atomic", "buffer_atomic_add v3, v2, s[4:7], 0 offen\n", false, kWritesBuffer},
        {"image store",
         "v_mov_b32 v10, 0\nv_mov_b32 v11, 0\n"
         "image_store v3, v[10:11], s[8:15] dmask:0x1 unorm glc\n",
         true, kWritesImage},
        // The local data share is the group's own: nothing another queue
        // sees. The value read back from it is not stored anywhere.
        {"reads only, writes the local data share",
         "s_mov_b32 m0, -1\nds_write_b32 v2, v3\ns_waitcnt lgkmcnt(0)\n", false, 0},
        {"global data share write",
         "s_mov_b32 m0, -1\nv_mov_b32 v4, 0\nds_write_b32 v4, v3 gds\ns_waitcnt lgkmcnt(0)\n",
         false, kWritesGds},
        {"reads only", "", false, 0},
        {"typed buffer store", "buffer_store_format_x v3, v2, s[4:7], 0 offen\n", false,
         kWritesBuffer},
        {"image atomic only",
         "v_mov_b32 v10, 0\nv_mov_b32 v11, 0\n"
         "image_atomic_add v3, v[10:11], s[8:15] dmask:0x1 unorm glc\n",
         true, kWritesImage},
        {"global data share counter only", "s_mov_b32 m0, -1\nds_append v5 gds\n", false,
         kWritesGds},
        {"buffer store and image store",
         "buffer_store_dword v3, v2, s[4:7], 0 offen\nv_mov_b32 v10, 0\nv_mov_b32 v11, 0\n"
         "image_store v3, v[10:11], s[8:15] dmask:0x1 unorm glc\n",
         true, kWritesBuffer | kWritesImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GcnCompute gcn;
        gcn.AddBuffer(0, std::vector<u32>(64, 1));
        gcn.AddBuffer(4, std::vector<u32>(64));
        if (c.image) {
            gcn.AddImage(8, TestImage{AmdGpu::ImageType::Color2D, AmdGpu::DataFormat::Format32,
                                      AmdGpu::NumberFormat::Uint, 8, 8, 1, 1,
                                      std::vector<u8>(8 * 8 * 4)});
        }
        spirv_testing::TranslatedProgram translated;
        const auto outcome =
            gcn.TranslateOnly(std::string{kCensusLoad} + c.body + "s_endpgm\n", translated);
        if (!outcome.assembled) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        ASSERT_TRUE(outcome.error.empty()) << outcome.error;
        const Shader::Info& info = *translated.info;
        EXPECT_EQ(info.census_word, c.word);
        EXPECT_EQ(info.CensusWordOf(), c.word);
        // Restored from the persisted image, whatever the word held before.
        Shader::Info restored;
        restored.census_word = ~c.word;
        ASSERT_TRUE(restored.LoadPersistedBytes(info.PersistedBytes()));
        EXPECT_EQ(restored.census_word, c.word);
    }
}

} // namespace census_word_test
