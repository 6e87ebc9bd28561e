// The user-data need mask of a stage (AmdGpu::NativeRec::UserDataNeeds): the
// walker scan on code assembled by LLVM's assembler and on walkers the
// flattening pass generates, the resource and fetch-shader slots, and the
// per-thread memo.
#include <array>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/gcn_asm.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/user_data_needs.h"
#include "x86_asm.h"

namespace {

namespace NR = AmdGpu::NativeRec;

// All bits set: the answer for a walker the scan cannot follow. Each slot then counts as needed,
// so nothing the walker might read is left out.
constexpr u32 kUnreadable = 0xFFFFFFFF;

// A walker in Intel syntax with the mask expected from it. Bit n stands for user-data dword n, and
// a pointer load from byte d sets bits d / 4 and d / 4 + 1, so byte 8 gives 0b1100.
struct WalkerCase {
    const char* name;
    const char* text;
    u32 mask;
};

TEST(UserDataNeeds, WalkerScanOnAssembledCode) {
    // Only loads made while rdi still points at the user data count. The second case has roots at
    // bytes 0 and 56, slots 0-1 and 14-15, which gives 0xC003; its load from byte 60 goes through
    // a pointer already followed and adds nothing. The same offset at the root would need slot 16
    // and is unreadable.
    const std::vector<WalkerCase> cases = {
        {"one root at dword 2",
         "push rdi\nmov rdi, qword ptr [rdi + 8]\nmov r10, 0xFFFFFFFFFFFF\nand rdi, r10\n"
         "mov r10d, dword ptr [rdi]\nmov dword ptr [rsi + 64], r10d\npop rdi\nret",
         0b1100},
        {"two roots, one nested table",
         "push rdi\nmov rdi, qword ptr [rdi]\npush rdi\nmov rdi, qword ptr [rdi + 60]\n"
         "pop rdi\npop rdi\npush rdi\nmov rdi, qword ptr [rdi + 56]\npop rdi\nret",
         0xC003},
        {"a padding nop before the load", "push rdi\nnop\nmov rdi, qword ptr [rdi + 16]\nret",
         0b110000},
        {"no return: the end ends the scan", "push rdi\nmov rdi, qword ptr [rdi + 4]\npop rdi",
         0b110},
        {"empty walker", "ret", 0},
        {"offset past slot 14", "push rdi\nmov rdi, qword ptr [rdi + 60]\nret", kUnreadable},
        {"offset not a dword", "push rdi\nmov rdi, qword ptr [rdi + 6]\nret", kUnreadable},
        {"another destination", "push rdi\nmov rax, qword ptr [rdi + 8]\nret", kUnreadable},
        {"an index register", "push rdi\nmov rdi, qword ptr [rdi + rax*4]\nret", kUnreadable},
        {"another base", "push rdi\nmov rdi, qword ptr [rsi + 8]\nret", kUnreadable},
        {"a dword load", "push rdi\nmov edi, dword ptr [rdi + 8]\nret", kUnreadable},
        {"another instruction after the push", "push rdi\nxor eax, eax\nret", kUnreadable},
    };
    for (const WalkerCase& c : cases) {
        X86_ASSEMBLE_OR_SKIP(assembled, c.text);
        EXPECT_EQ(NR::WalkerNeeds(assembled.bytes.data(), assembled.bytes.size()), c.mask)
            << c.name;
    }
    // Bytes that do not decode (0x06 has no meaning in 64-bit code).
    const std::array<u8, 2> bad{0x06, 0xC3};
    EXPECT_EQ(NR::WalkerNeeds(bad.data(), bad.size()), kUnreadable);
}

// The returned Info still views user_data, so the caller's array must outlive it. The pools,
// profile and runtime info end with this call.
Shader::Info NeedsTranslateCompute(const std::vector<u32>& words, std::span<const u32> user_data) {
    Shader::Info info;
    info.stage = Shader::Stage::Compute;
    info.l_stage = Shader::LogicalStage::Compute;
    info.user_data = user_data;
    Shader::RuntimeInfo runtime_info;
    runtime_info.stage = Shader::Stage::Compute;
    runtime_info.allocated_vgpr_count = 16;
    runtime_info.user_data_count = 16;
    Shader::Profile profile;
    Shader::Pools pools;
    (void)Shader::TranslateProgram(words, pools, info, runtime_info, profile);
    return info;
}

// A program reading through the user-data pointer in s[6:7]: its generated
// walker names slots 6 and 7.
TEST(UserDataNeeds, WalkerTheFlatteningPassGenerates) {
    GCN_ASSEMBLE_OR_SKIP(assembled, R"(
s_load_dword s0, s[6:7], 0x4
s_load_dwordx4 s[8:11], s[6:7], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v1, s0
buffer_store_dword v1, v0, s[8:11], 0 offen
s_endpgm
)");
    // Dwords 0-3 are the V# loaded into s8-s11, and dword 4 is the value loaded into s0.
    std::array<u32, 8> table{0x2000, 0x40000, 64, 0x24000 | (4u << 15), 42};
    std::array<u32, 16> user_data{};
    const u64 address = reinterpret_cast<u64>(table.data());
    user_data[6] = static_cast<u32>(address);
    user_data[7] = static_cast<u32>(address >> 32);
    const Shader::Info info = NeedsTranslateCompute(assembled.Words(), user_data);
    ASSERT_NE(info.srt_info.walker_func, nullptr);
    // The memo does not notice a changed Info, so it is emptied before the query and again at the
    // end, which keeps answers from passing between tests on this thread.
    NR::ClearUserDataNeeds();
    const u32 needs = NR::UserDataNeeds(&info);
    // The upper half holds the slots whose pointer is followed, here 6 and 7, and the lower half
    // the slots needed at all, these two included. Outside them the lower half must be ud_mask
    // unchanged.
    EXPECT_EQ(needs >> 16, 0b11000000u);
    EXPECT_EQ(needs & 0b11000000u, 0b11000000u);
    EXPECT_EQ(needs & 0xFFFF & ~0b11000000u, info.ud_mask & 0xFFFF & ~0b11000000u);
    NR::ClearUserDataNeeds();
}

TEST(UserDataNeeds, ResourcesAndFetchSlots) {
    NR::ClearUserDataNeeds();
    EXPECT_EQ(NR::UserDataNeeds(nullptr), 0u);
    Shader::Info vs{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 1, 0, {}};
    vs.ud_mask = 0b1;
    Shader::BufferResource buffer{};
    buffer.sharp_idx = 2; // slots 2-5
    vs.buffers.push_back(buffer);
    Shader::BufferResource special{};
    // If this buffer were counted it would add slot 1, which the mask expected below does not
    // have.
    special.sharp_idx = 0;
    special.buffer_type = Shader::BufferType::SrtFlatbuf; // not from user data
    vs.buffers.push_back(special);
    Shader::ImageResource image{};
    image.sharp_idx = 12; // slots 12-15, never past 15
    vs.images.push_back(image);
    Shader::SamplerResource inline_sampler{};
    inline_sampler.sharp_idx = 8;
    inline_sampler.is_inline = 1; // skipped
    vs.samplers.push_back(inline_sampler);
    Shader::SamplerResource high{};
    high.sharp_idx = 40; // in extended user data: no slot
    vs.samplers.push_back(high);
    // Bit 0 comes from ud_mask, bits 2-5 from the buffer and bits 12-15 from the image. Bits 8-11
    // stay clear because the inline sampler is skipped.
    EXPECT_EQ(NR::UserDataNeeds(&vs), 0b1111000000111101u);
    // Memoised: a later change of the Info is not seen until cleared.
    vs.has_fetch_shader = true;
    vs.fetch_shader_sgpr_base = 6;
    EXPECT_EQ(NR::UserDataNeeds(&vs), 0b1111000000111101u);
    NR::ClearUserDataNeeds();
    // The fetch shader's pointer is in slots 6 and 7. It is followed, so both slots appear in the
    // lower and the upper half.
    const u32 fetch_slots = 0b11000000;
    EXPECT_EQ(NR::UserDataNeeds(&vs), (0b1111000000111101u | fetch_slots) | fetch_slots << 16);
    // With the fetch data: the offset registers and the attributes' tables.
    Shader::Gcn::FetchShaderData fetch;
    // An offset register adds its own slot, here 9, while -1 stands for none and adds nothing.
    fetch.vertex_offset_sgpr = 9;
    fetch.instance_offset_sgpr = -1;
    fetch.attributes.push_back({0, 4, 4, 104, 10, 0, 0, 0, 0}); // V# in user data 10-13
    fetch.attributes.push_back({1, 8, 4, 14, 0, 0, 0, 0, 0});   // table in 14-15
    fetch.attributes.push_back({2, 8, 4, 15, 0, 0, 0, 0, 0});   // 15 only: 16 is past
    const u32 c = fetch_slots | 1u << 9 | 0b1111u << 10 | 0b11u << 14;
    // The memo is not cleared before this call, so answers with and without fetch data have to be
    // kept apart.
    EXPECT_EQ(NR::UserDataNeeds(&vs, &fetch), (0b1111000000111101u | c) | c << 16);
    // A pixel stage ignores fetch data.
    Shader::Info ps{Shader::Stage::Fragment, Shader::LogicalStage::Fragment, 2, 0, {}};
    ps.ud_mask = 0b10;
    ps.has_fetch_shader = true;
    // The result is ud_mask alone, with nothing in the upper half, even though has_fetch_shader is
    // set.
    EXPECT_EQ(NR::UserDataNeeds(&ps, &fetch), 0b10u);
    NR::ClearUserDataNeeds();
}

} // namespace
