// OpenCL C kernels compiled by clang-14 for gfx701 (Bonaire, the console's
// generation) through the same path as the hand-written programs: the
// kernel's instructions are assembled by llvm-mc-14, translated, emitted,
// validated and run on lavapipe against a CPU reference.
//
// The argument layout is the one clang gives a kernel of the "amdgcn--"
// target: the kernel argument block's address in s[0:1] (two user SGPRs),
// the workgroup id X after them, the thread id in v0, and the arguments
// after a 36-byte header (groups, global size and local size in X, Y, Z)
// at offsets aligned to their size. The harness writes that block in host
// memory and puts its address in the user data, so the kernel's scalar
// loads from it become the translator's table reads, which its walker
// copies into the flat user-data buffer, the console's own route for
// constants behind a user-data pointer.
//
// Buffers are reached as on the console, through buffer descriptors: a
// kernel takes `uint4` descriptor arguments and calls LLVM's raw buffer
// intrinsics by name. A `__global` pointer would compile to MUBUF ADDR64
// accesses, which the translator does not take.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compute_runner.h"
#include "gcn_compute.h"
#include "support/subprocess.h"

namespace {

using spirv_testing::GcnCompute;

using spirv_testing::Threads;

// Declarations every kernel starts with: the raw buffer intrinsics under
// names of their own, and the workgroup barrier.
constexpr const char* kClPrelude = R"(
uint raw_load(uint4 rsrc, uint voffset, uint soffset, uint aux)
    __asm("llvm.amdgcn.raw.buffer.load.i32");
void raw_store(uint value, uint4 rsrc, uint voffset, uint soffset, uint aux)
    __asm("llvm.amdgcn.raw.buffer.store.i32");
static inline uint local_id(void) { return __builtin_amdgcn_workitem_id_x(); }
static inline uint group_id(void) { return __builtin_amdgcn_workgroup_id_x(); }
static inline uint global_id(void) { return group_id() * 64 + local_id(); }
static inline void group_barrier(void) {
    __builtin_amdgcn_fence(__ATOMIC_RELEASE, "workgroup");
    __builtin_amdgcn_s_barrier();
    __builtin_amdgcn_fence(__ATOMIC_ACQUIRE, "workgroup");
}
)";

// What clang made of one kernel.
struct ClKernel {
    bool compiled{};
    std::string error;
    // The kernel's instructions and local labels, for llvm-mc.
    std::string body;
    // COMPUTE_PGM_RSRC2: user SGPR count and the workgroup id enables.
    u32 rsrc2{};
    [[nodiscard]] u32 UserSgprs() const {
        return (rsrc2 >> 1) & 0x1F;
    }
    [[nodiscard]] bool GroupIdX() const {
        return ((rsrc2 >> 7) & 1) != 0;
    }
};

// Compiles `source` (after the prelude) with clang-14 for gfx701, with
// `flags` after the usual ones, and takes the kernel `name` from the
// assembly.
ClKernel CompileKernel(const std::string& source, const std::string& name,
                       const std::vector<std::string>& flags = {}) {
    ClKernel kernel;
    const std::string clang = TOVI_CLANG;
    if (clang.empty() || !std::filesystem::exists(clang)) {
        kernel.error = "clang-14 is not installed";
        return kernel;
    }
    static int counter = 0;
    const std::string base = testing_support::ScratchPath(fmt::format("kernel{}", counter++));
    {
        std::ofstream file{base + ".cl"};
        file << kClPrelude << source;
    }
    std::vector<std::string> command{clang, "-target",           "amdgcn--", "-mcpu=gfx701",
                                     "-O2", "-ffp-contract=off", "-S",       "-x",
                                     "cl",  "-cl-std=CL1.2"};
    command.insert(command.end(), flags.begin(), flags.end());
    command.insert(command.end(), {base + ".cl", "-o", base + ".s"});
    const auto run = testing_support::RunProgram(command);
    std::ifstream file{base + ".s"};
    std::stringstream text;
    text << file.rdbuf();
    std::filesystem::remove(base + ".cl");
    std::filesystem::remove(base + ".s");
    kernel.compiled = run.status == 0;
    if (!kernel.compiled) {
        kernel.error = "clang-14: " + run.err;
        return kernel;
    }
    // The configuration registers, in (register, value) pairs.
    std::istringstream lines{text.str()};
    std::string line;
    bool in_config = false;
    bool in_kernel = false;
    std::vector<u32> config;
    const std::regex long_value{R"(^\s*\.long\s+(\d+))"};
    std::smatch m;
    while (std::getline(lines, line)) {
        if (line.find(".section") != std::string::npos) {
            in_config = line.find(".AMDGPU.config") != std::string::npos;
            continue;
        }
        if (line.find("\t.text") == 0) {
            in_config = false;
            continue;
        }
        if (in_config && std::regex_search(line, m, long_value)) {
            config.push_back(static_cast<u32>(std::stoul(m[1])));
            continue;
        }
        if (line == name + ":") {
            in_kernel = true;
            continue;
        }
        if (!in_kernel) {
            continue;
        }
        if (line.find(".Lfunc_end") == 0) {
            break;
        }
        const std::string code = line.substr(0, line.find(';'));
        const auto first = code.find_first_not_of(" \t");
        if (first == std::string::npos || (code[first] == '.' && code.back() != ':')) {
            continue; // blank, comment or directive
        }
        kernel.body += code + "\n";
    }
    for (size_t i = 0; i + 1 < config.size(); i += 2) {
        if (config[i] == 0xB84C) {
            kernel.rsrc2 = config[i + 1];
        }
    }
    if (kernel.body.empty()) {
        kernel.compiled = false;
        kernel.error = "no kernel " + name + " in clang's output:\n" + text.str();
    }
    return kernel;
}

// The kernel argument block: the 36-byte header, then each argument at an
// offset (from the end of the header) aligned to its size.
class KernelArgs {
public:
    KernelArgs(u32 groups, u32 group_size)
        : words{groups, 1, 1, groups * group_size, 1, 1, group_size, 1, 1} {}

    void Sharp(const std::array<u32, 4>& sharp) {
        Align(16);
        words.insert(words.end(), sharp.begin(), sharp.end());
    }
    void Word(u32 value) {
        words.push_back(value);
    }
    const u32* Data() const {
        return words.data();
    }

private:
    void Align(u32 bytes) {
        while (((words.size() - 9) * 4) % bytes != 0) {
            words.push_back(0);
        }
    }
    std::vector<u32> words;
};

class SpirvOpenCl : public ::testing::Test {
protected:
    void SetUp() override {
        gcn.profile = spirv_testing::DeviceProfile();
    }

    // A buffer argument: the buffer's descriptor in the argument block.
    u32 BufferArg(KernelArgs& args, std::vector<u32> words) {
        std::array<u32, 4> sharp{};
        const u32 buffer = gcn.AddIndirectBuffer(std::move(words), sharp);
        args.Sharp(sharp);
        return buffer;
    }

    // Runs the kernel with the argument block at s[0:1].
    GcnCompute::Outcome Run(const ClKernel& kernel, const KernelArgs& args, u32 groups) {
        gcn.num_user_sgprs = kernel.UserSgprs();
        gcn.SetUserPointer(0, args.Data());
        return gcn.Run(kernel.body, groups);
    }

    GcnCompute gcn;
};

#define COMPILE_OR_SKIP(kernel, source, name, ...)                                                 \
    const ClKernel kernel = CompileKernel(source, name __VA_OPT__(, ) __VA_ARGS__);                \
    if (!kernel.compiled && kernel.error == "clang-14 is not installed") {                         \
        GTEST_SKIP() << kernel.error;                                                              \
    }                                                                                              \
    ASSERT_TRUE(kernel.compiled) << kernel.error;                                                  \
    ASSERT_EQ(kernel.UserSgprs(), 2U) << kernel.body;                                              \
    ASSERT_TRUE(kernel.GroupIdX())

TEST_F(SpirvOpenCl, VectorAddWithAScalarArgument) {
    COMPILE_OR_SKIP(kernel, R"(
__kernel void add(uint4 a, uint4 b, uint4 c, uint bias) {
    uint i = global_id();
    raw_store(raw_load(a, i * 4, 0, 0) + raw_load(b, i * 4, 0, 0) + bias, c, i * 4, 0, 0);
}
)",
                    "add");
    const u32 groups = 3;
    std::vector<u32> a(Threads * groups);
    std::vector<u32> b(Threads * groups);
    for (u32 i = 0; i < a.size(); ++i) {
        a[i] = i * 0x9E3779B9U;
        b[i] = i * 7 + 3;
    }
    KernelArgs args{groups, Threads};
    BufferArg(args, a);
    BufferArg(args, b);
    const u32 out = BufferArg(args, std::vector<u32>(a.size(), 0xCDCDCDCDU));
    args.Word(1000);
    const auto outcome = Run(kernel, args, groups);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < a.size(); ++i) {
        EXPECT_EQ(gcn.Output(out)[i], a[i] + b[i] + 1000) << "thread " << i;
    }
}

// Integer division and remainder: LLVM's expansion through the float
// reciprocal and its corrections.
TEST_F(SpirvOpenCl, IntegerDivisionExpansion) {
    COMPILE_OR_SKIP(kernel, R"(
__kernel void divide(uint4 a, uint4 b, uint4 q, uint4 r) {
    uint i = global_id();
    uint x = raw_load(a, i * 4, 0, 0);
    uint y = raw_load(b, i * 4, 0, 0);
    raw_store(x / y, q, i * 4, 0, 0);
    raw_store((uint)((int)x % (int)y), r, i * 4, 0, 0);
}
)",
                    "divide");
    const u32 groups = 2;
    std::vector<u32> a(Threads * groups);
    std::vector<u32> b(Threads * groups);
    for (u32 i = 0; i < a.size(); ++i) {
        a[i] = i * 0x9E3779B9U + 12345;
        b[i] = i % 5 == 0 ? (i * 0x85EBCA6BU) >> (i % 31) | 1 : i + 1;
    }
    b[7] = 0xFFFFFFFFU;
    a[8] = 0xFFFFFFFFU;
    b[8] = 1;
    KernelArgs args{groups, Threads};
    BufferArg(args, a);
    BufferArg(args, b);
    const u32 q = BufferArg(args, std::vector<u32>(a.size(), 0xCDCDCDCDU));
    const u32 r = BufferArg(args, std::vector<u32>(a.size(), 0xCDCDCDCDU));
    const auto outcome = Run(kernel, args, groups);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < a.size(); ++i) {
        EXPECT_EQ(gcn.Output(q)[i], a[i] / b[i]) << a[i] << " / " << b[i];
        const s32 sx = static_cast<s32>(a[i]);
        const s32 sy = static_cast<s32>(b[i]);
        const u32 rem = sy == -1 ? 0 : static_cast<u32>(sx % sy);
        EXPECT_EQ(gcn.Output(r)[i], rem) << sx << " % " << sy;
    }
}

// A tree reduction in local memory with a barrier after every step.
TEST_F(SpirvOpenCl, LocalMemoryReduction) {
    COMPILE_OR_SKIP(kernel, R"(
__kernel void reduce(uint4 in, uint4 out) {
    __local uint part[64];
    uint l = local_id();
    part[l] = raw_load(in, global_id() * 4, 0, 0);
    group_barrier();
    for (uint s = 32; s > 0; s >>= 1) {
        if (l < s) {
            part[l] += part[l + s];
        }
        group_barrier();
    }
    if (l == 0) {
        raw_store(part[0], out, group_id() * 4, 0, 0);
    }
}
)",
                    "reduce");
    gcn.shared_memory_size = 256;
    const u32 groups = 4;
    std::vector<u32> in(Threads * groups);
    for (u32 i = 0; i < in.size(); ++i) {
        in[i] = (i * 0x9E3779B9U) >> 8;
    }
    KernelArgs args{groups, Threads};
    BufferArg(args, in);
    const u32 out = BufferArg(args, std::vector<u32>(groups, 0xCDCDCDCDU));
    const auto outcome = Run(kernel, args, groups);
    RUN_OR_SKIP(outcome);
    for (u32 g = 0; g < groups; ++g) {
        u32 sum = 0;
        for (u32 t = 0; t < Threads; ++t) {
            sum += in[g * Threads + t];
        }
        EXPECT_EQ(gcn.Output(out)[g], sum) << "group " << g;
    }
}

// Float arguments, a loop of a per-thread trip count and a divergent branch.
TEST_F(SpirvOpenCl, FloatLoopWithDivergentBranch) {
    COMPILE_OR_SKIP(kernel, R"(
__kernel void poly(uint4 in, uint4 out, float a, float b, uint n) {
    uint i = global_id();
    float x = __builtin_astype(raw_load(in, i * 4, 0, 0), float);
    float acc = 0.0f;
    for (uint k = 0; k < i % n; ++k) {
        acc = acc * x + a;
    }
    if (x < 0.0f) {
        acc = -acc * b;
    } else {
        acc = acc + b;
    }
    raw_store(__builtin_astype(acc, uint), out, i * 4, 0, 0);
}
)",
                    "poly");
    const u32 groups = 2;
    std::vector<u32> in(Threads * groups);
    for (u32 i = 0; i < in.size(); ++i) {
        in[i] = std::bit_cast<u32>((static_cast<f32>(i % 17) - 8.0f) * 0.375f);
    }
    const f32 a = 1.5f;
    const f32 b = -0.25f;
    const u32 n = 7;
    KernelArgs args{groups, Threads};
    BufferArg(args, in);
    const u32 out = BufferArg(args, std::vector<u32>(in.size(), 0xCDCDCDCDU));
    args.Word(std::bit_cast<u32>(a));
    args.Word(std::bit_cast<u32>(b));
    args.Word(n);
    const auto outcome = Run(kernel, args, groups);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < in.size(); ++i) {
        const f32 x = std::bit_cast<f32>(in[i]);
        f32 acc = 0.0f;
        for (u32 k = 0; k < i % n; ++k) {
            const f32 product = acc * x;
            acc = product + a;
        }
        if (x < 0.0f) {
            const f32 negated = -acc;
            acc = negated * b;
        } else {
            acc = acc + b;
        }
        EXPECT_EQ(gcn.Output(out)[i], std::bit_cast<u32>(acc)) << "thread " << i << " x " << x;
    }
}

// LLVM's atomic optimizer: one lane of each wave adds the count of the
// active lanes (s_bcnt1_i32_b64 of a copy of EXEC), each lane takes its
// place among them (v_mbcnt of that copy) above the value returned to the
// first lane (v_readfirstlane): every input above 2000 lands in a slot of
// its own, and the counter ends at their number.
TEST_F(SpirvOpenCl, AtomicOptimizerGivesEachLaneASlotOfItsOwn) {
    COMPILE_OR_SKIP(kernel, R"(
uint raw_atomic_add(uint value, uint4 rsrc, uint voffset, uint soffset, uint aux)
    __asm("llvm.amdgcn.raw.buffer.atomic.add.i32");
__kernel void compact(uint4 in, uint4 counter, uint4 out) {
    uint x = raw_load(in, global_id() * 4, 0, 0);
    if (x > 2000) {
        uint slot = raw_atomic_add(1, counter, 0, 0, 0);
        raw_store(x, out, slot * 4, 0, 0);
    }
}
)",
                    "compact", {"-mllvm", "-amdgpu-atomic-optimizations=true"});
    ASSERT_NE(kernel.body.find("v_mbcnt_hi_u32_b32"), std::string::npos) << kernel.body;
    ASSERT_NE(kernel.body.find("s_bcnt1_i32_b64"), std::string::npos) << kernel.body;
    const u32 groups = 3;
    std::vector<u32> in(Threads * groups);
    std::vector<u32> big;
    for (u32 i = 0; i < in.size(); ++i) {
        in[i] = (i * 0x9E3779B9U) >> 20;
        if (in[i] > 2000) {
            big.push_back(in[i]);
        }
    }
    KernelArgs args{groups, Threads};
    BufferArg(args, in);
    const u32 counter = BufferArg(args, {0});
    const u32 out = BufferArg(args, std::vector<u32>(in.size(), 0xCDCDCDCDU));
    const auto outcome = Run(kernel, args, groups);
    RUN_OR_SKIP(outcome);
    ASSERT_EQ(gcn.Output(counter)[0], big.size());
    std::vector<u32> got(gcn.Output(out).begin(), gcn.Output(out).begin() + big.size());
    std::sort(got.begin(), got.end());
    std::sort(big.begin(), big.end());
    EXPECT_EQ(got, big);
    for (size_t i = big.size(); i < in.size(); ++i) {
        EXPECT_EQ(gcn.Output(out)[i], 0xCDCDCDCDU) << "slot " << i;
    }
}

// Short if bodies: LLVM narrows and gives back EXEC inside one block (no
// skip branch), or, with the skip threshold at 0, branches over each body
// on an empty EXEC. Both forms give the CPU's results.
TEST_F(SpirvOpenCl, ShortIfsWithAndWithoutSkipBranches) {
    constexpr const char* source = R"(
__kernel void shortif(uint4 in, uint4 out) {
    uint i = global_id();
    uint x = raw_load(in, i * 4, 0, 0);
    uint r = x;
    if (x < 1000) { r = r * x + 7; r = r * r ^ x; r = r * 13 + (r >> 3); }
    if (x > 3000) {
        r = r * 5 + x;
        r = (r * r) ^ (x >> 1);
        if (x & 1) { r = r * 9 + 1; r = r * r + x; }
    }
    raw_store(r, out, i * 4, 0, 0);
}
)";
    const auto reference = [](u32 x) {
        u32 r = x;
        if (x < 1000) {
            r = r * x + 7;
            r = (r * r) ^ x;
            r = r * 13 + (r >> 3);
        }
        if (x > 3000) {
            r = r * 5 + x;
            r = (r * r) ^ (x >> 1);
            if (x & 1) {
                r = r * 9 + 1;
                r = r * r + x;
            }
        }
        return r;
    };
    const u32 groups = 2;
    std::vector<u32> in(Threads * groups);
    for (u32 i = 0; i < in.size(); ++i) {
        in[i] = (i * 0x9E3779B9U) >> 20;
    }
    size_t skips[2] = {};
    for (const bool keep_skips : {false, true}) {
        std::vector<std::string> flags;
        if (keep_skips) {
            flags = {"-mllvm", "-amdgpu-skip-threshold=0"};
        }
        COMPILE_OR_SKIP(kernel, source, "shortif", flags);
        for (size_t at = kernel.body.find("s_cbranch_execz"); at != std::string::npos;
             at = kernel.body.find("s_cbranch_execz", at + 1)) {
            ++skips[keep_skips];
        }
        gcn = GcnCompute{};
        gcn.profile = spirv_testing::DeviceProfile();
        KernelArgs args{groups, Threads};
        BufferArg(args, in);
        const u32 out = BufferArg(args, std::vector<u32>(in.size(), 0xCDCDCDCDU));
        const auto outcome = Run(kernel, args, groups);
        RUN_OR_SKIP(outcome);
        for (u32 i = 0; i < in.size(); ++i) {
            EXPECT_EQ(gcn.Output(out)[i], reference(in[i]))
                << "x " << in[i] << (keep_skips ? ", skip branches" : "");
        }
    }
    EXPECT_GT(skips[true], skips[false]);
}

// If/else chains: LLVM opens the else half with OR_SAVEEXEC and an XOR into
// EXEC, without a skip branch around short halves or with one (the skip
// threshold at 0); both give the CPU's results.
TEST_F(SpirvOpenCl, IfElseChainsWithAndWithoutSkipBranches) {
    constexpr const char* source = R"(
__kernel void ifelse(uint4 in, uint4 out) {
    uint i = global_id();
    uint x = raw_load(in, i * 4, 0, 0);
    uint r;
    if (x < 1000) { r = x * 3 + 1; } else { r = x ^ 0x5a5a; }
    if (x & 1) {
        r = r * 7 + x;
    } else if (x & 2) {
        r = (r >> 2) ^ x;
    } else {
        if (x > 2000) { r += 11; } else { r -= 5; }
    }
    raw_store(r, out, i * 4, 0, 0);
}
)";
    const auto reference = [](u32 x) {
        u32 r = x < 1000 ? x * 3 + 1 : x ^ 0x5a5a;
        if (x & 1) {
            r = r * 7 + x;
        } else if (x & 2) {
            r = (r >> 2) ^ x;
        } else {
            r = x > 2000 ? r + 11 : r - 5;
        }
        return r;
    };
    const u32 groups = 2;
    std::vector<u32> in(Threads * groups);
    for (u32 i = 0; i < in.size(); ++i) {
        in[i] = (i * 0x9E3779B9U) >> 20;
    }
    for (const bool keep_skips : {false, true}) {
        std::vector<std::string> flags;
        if (keep_skips) {
            flags = {"-mllvm", "-amdgpu-skip-threshold=0"};
        }
        COMPILE_OR_SKIP(kernel, source, "ifelse", flags);
        ASSERT_NE(kernel.body.find("s_or_saveexec_b64"), std::string::npos) << kernel.body;
        gcn = GcnCompute{};
        gcn.profile = spirv_testing::DeviceProfile();
        KernelArgs args{groups, Threads};
        BufferArg(args, in);
        const u32 out = BufferArg(args, std::vector<u32>(in.size(), 0xCDCDCDCDU));
        const auto outcome = Run(kernel, args, groups);
        RUN_OR_SKIP(outcome);
        for (u32 i = 0; i < in.size(); ++i) {
            EXPECT_EQ(gcn.Output(out)[i], reference(in[i]))
                << "x " << in[i] << (keep_skips ? ", skip branches" : "");
        }
    }
}

// An early return, a loop left by a break (EXEC narrowed per lane until
// every lane has left, then given back), and ifs in a row with one nested,
// whose bodies load.
TEST_F(SpirvOpenCl, EarlyReturnBreakAndIfsInARow) {
    COMPILE_OR_SKIP(kernel, R"(
__kernel void flow(uint4 in, uint4 out, uint n) {
    uint i = global_id();
    uint x = raw_load(in, i * 4, 0, 0);
    if (x < 300) return;
    uint acc = 0;
    for (uint k = 0; k < n; ++k) {
        acc = acc * 3 + k;
        if (((acc ^ x) & 7) == 0) break;
    }
    uint r = acc;
    if (x < 1000) r += raw_load(in, (i ^ 1) * 4, 0, 0);
    if (x > 3000) r ^= raw_load(in, (i ^ 2) * 4, 0, 0);
    if ((x & 3) == 0) {
        r *= 5;
        if (x & 4) r += raw_load(in, (i ^ 3) * 4, 0, 0);
    }
    raw_store(r, out, i * 4, 0, 0);
}
)",
                    "flow");
    ASSERT_NE(kernel.body.find("s_andn2_b64 exec"), std::string::npos) << kernel.body;
    const u32 groups = 2;
    const u32 n = 11;
    std::vector<u32> in(Threads * groups);
    for (u32 i = 0; i < in.size(); ++i) {
        in[i] = (i * 0x9E3779B9U) >> 20;
    }
    KernelArgs args{groups, Threads};
    BufferArg(args, in);
    const u32 out = BufferArg(args, std::vector<u32>(in.size(), 0xCDCDCDCDU));
    args.Word(n);
    const auto outcome = Run(kernel, args, groups);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < in.size(); ++i) {
        const u32 x = in[i];
        if (x < 300) {
            EXPECT_EQ(gcn.Output(out)[i], 0xCDCDCDCDU) << "thread " << i;
            continue;
        }
        u32 acc = 0;
        for (u32 k = 0; k < n; ++k) {
            acc = acc * 3 + k;
            if (((acc ^ x) & 7) == 0) {
                break;
            }
        }
        u32 r = acc;
        if (x < 1000) {
            r += in[i ^ 1];
        }
        if (x > 3000) {
            r ^= in[i ^ 2];
        }
        if ((x & 3) == 0) {
            r *= 5;
            if (x & 4) {
                r += in[i ^ 3];
            }
        }
        EXPECT_EQ(gcn.Output(out)[i], r) << "thread " << i << " x " << x;
    }
}

// A group of one wave exchanging values through local memory: LLVM drops
// the barrier (the console runs the wave in lockstep), so on a device with
// narrower subgroups the profile's LDS barriers keep the reads after the
// writes.
TEST_F(SpirvOpenCl, OneWaveGroupExchangesThroughLocalMemory) {
    COMPILE_OR_SKIP(kernel, R"(
__kernel __attribute__((reqd_work_group_size(64, 1, 1)))
void exchange(uint4 in, uint4 out) {
    __local uint buf[64];
    uint l = local_id();
    buf[l] = raw_load(in, global_id() * 4, 0, 0) * 3;
    group_barrier();
    raw_store(buf[63 - l] + buf[(l + 1) & 63], out, global_id() * 4, 0, 0);
}
)",
                    "exchange");
    ASSERT_EQ(kernel.body.find("s_barrier"), std::string::npos) << kernel.body;
    gcn.shared_memory_size = 256;
    const u32 groups = 3;
    std::vector<u32> in(Threads * groups);
    for (u32 i = 0; i < in.size(); ++i) {
        in[i] = i * 0x9E3779B9U;
    }
    KernelArgs args{groups, Threads};
    BufferArg(args, in);
    const u32 out = BufferArg(args, std::vector<u32>(in.size(), 0xCDCDCDCDU));
    const auto outcome = Run(kernel, args, groups);
    RUN_OR_SKIP(outcome);
    for (u32 g = 0; g < groups; ++g) {
        for (u32 l = 0; l < Threads; ++l) {
            const u32 want = in[g * Threads + 63 - l] * 3 + in[g * Threads + ((l + 1) & 63)] * 3;
            EXPECT_EQ(gcn.Output(out)[g * Threads + l], want) << "group " << g << " thread " << l;
        }
    }
}

} // namespace

// Kernels written once for both sides: the body of `f_<name>(uint x)` is
// OpenCL C and C++ alike, so the CPU reference is the same text compiled by
// the host. The OpenCL side maps the builtins to clang's own (no library
// calls: the kernel must be one program) and the C++ side gives them the
// hardware's meaning.
namespace shapes {
using uint = u32;
using ulong = u64;
// clang-format off
#define CL_CASE(name, ...)                                                                         \
    {#name,                                                                                        \
     "static inline __attribute__((always_inline)) uint f_" #name "(uint x) {" #__VA_ARGS__ "}",   \
     [](uint x) -> uint { __VA_ARGS__ }}
// clang-format on
struct ClCase {
    const char* name;
    const char* source;
    uint (*reference)(uint);
};
// The C++ side's builtins, with OpenCL's meaning (clz of 0 is 32; the
// hardware's fract stays below 1.0).
inline uint popcount(uint v) {
    return std::popcount(v);
}
inline uint clz(uint v) {
    return std::countl_zero(v);
}
inline uint rotate(uint v, uint n) {
    return std::rotl(v, static_cast<int>(n & 31));
}
inline uint mul_hi(uint a, uint b) {
    return static_cast<uint>((static_cast<ulong>(a) * b) >> 32);
}
inline uint as_uint(float f) {
    return std::bit_cast<uint>(f);
}
inline float as_float(uint v) {
    return std::bit_cast<float>(v);
}
inline uint hadd(uint a, uint b) {
    return static_cast<uint>((static_cast<ulong>(a) + b) >> 1);
}
inline uint max(uint a, uint b) {
    return a > b ? a : b;
}
inline int min(int a, int b) {
    return a < b ? a : b;
}
inline float fract(float f, float* ip) {
    *ip = std::floor(f);
    return std::isnan(f) ? f : std::isinf(f) ? 0.0f : std::fmin(f - std::floor(f), 0x1.fffffep-1f);
}
// clang-format off
const ClCase kCases[] = {
    CL_CASE(bits,
        return popcount(x) * 1000 + clz(x) * 10 + rotate(x, 7u) + mul_hi(x, 0x9E3779B9u) +
               hadd(x, 0xFFFFFFF0u) + max(x, 3000u);),
    CL_CASE(signed_ops,
        int s = (int)x - 4000;
        return (uint)(s >> 3) + (uint)(s / 7) * 3 + (uint)(s % 5) + (uint)min(s, -5);),
    CL_CASE(subdword,
        unsigned char a = (unsigned char)(x * 7);
        unsigned short b = (unsigned short)(x >> 3) * 3;
        char c = (char)x;
        return a + b + (uint)(int)c;),
    CL_CASE(floats,
        float f = (float)x * 0.25f - 100.0f;
        float g = f * f + 3.0f;
        return as_uint(g) ^ (uint)(int)f ^ as_uint(floor(f * 0.5f));),
    CL_CASE(fracts,
        float f = (x & 1) ? -1e-10f : (float)x * 0.375f - 500.0f;
        if ((x & 6) == 6) f = as_float(0x7fc00000u);
        float ip;
        float fr = fract(f, &ip);
        return as_uint(fr) ^ (as_uint(ip) * 3);),
    CL_CASE(fcmp,
        float f = as_float(x * 0x01000193u);
        return (f < 1.0f ? 1u : 0u) | (f == f ? 2u : 0u) | (f >= -2.0f ? 4u : 0u) |
               (f != 0.5f ? 8u : 0u);),
    CL_CASE(cvt,
        float f = (float)(int)(x - 2000u) * 1.5f;
        return (uint)(int)f + (uint)(f > 0.0f ? f : 0.0f);),
    CL_CASE(nested3,
        uint r = 0;
        if (x & 1) {
            r = 1;
            if (x & 2) {
                r += 10;
                if (x & 4) r += 100; else r += 1000;
            } else {
                r += 5;
            }
        } else {
            r = 7;
            if (x & 8) r *= 3;
        }
        return r;),
    CL_CASE(loopbreak,
        uint r = 0;
        for (uint i = 0; i < (x & 15); ++i) {
            if (i == ((x >> 4) & 7)) break;
            if (i & 1) continue;
            r += i * x;
        }
        return r;),
    CL_CASE(switches,
        switch (x % 5) {
        case 0: return x * 3;
        case 1: return x + 7;
        case 2: { uint t = x; while (t > 10) t /= 3; return t; }
        default: return ~x;
        }),
    CL_CASE(early_return,
        for (uint i = 0; i < 8; ++i) {
            if (((x >> i) & 3) == 3) return i;
        }
        return 99;),
    CL_CASE(collatz,
        uint n = x % 100 + 1;
        uint s = 0;
        while (n != 1 && s < 200) {
            n = (n & 1) ? 3 * n + 1 : n / 2;
            ++s;
        }
        return s;),
    CL_CASE(mul64,
        ulong a = (ulong)x * 0x9E3779B97F4A7C15UL;
        return (uint)(a >> 32) ^ (uint)a;),
    CL_CASE(uniform64,
        ulong acc = 0;
        for (ulong i = 0; i < 5; ++i) acc += i * x;
        return (uint)acc ^ (uint)(acc >> 32);),
    CL_CASE(inner_break,
        uint r = 0;
        for (uint i = 0; i < 4; ++i) {
            for (uint j = 0; j < 6; ++j) {
                if (((x >> (i + j)) & 1) != 0) break;
                r += i * 10 + j;
            }
            if (r > 40) break;
        }
        return r;),
    CL_CASE(shift64,
        ulong v = ((ulong)x << 33) | x;
        v >>= (x & 31);
        v ^= v << 7;
        return (uint)(v >> 17);),
    CL_CASE(divmod64,
        ulong v = ((ulong)x << 20) + 12345;
        ulong d = (x & 0xff) + 3;
        return (uint)(v / d) + (uint)(v % d);),
    CL_CASE(ternary,
        uint a = x > 2000 ? x - 2000 : 2000 - x;
        uint b = (x & 3) == 0 ? a * 2 : a / 2;
        return x & 16 ? (a < b ? a : b) : (a > b ? a : b);),
    CL_CASE(while_continue,
        uint i = 0;
        uint r = 0;
        while (i < 20) {
            ++i;
            if ((x + i) % 3 == 0) continue;
            if ((x ^ i) % 7 == 0) break;
            r = r * 3 + i;
        }
        return r;),
};
// clang-format on
// The OpenCL side's builtins.
constexpr const char* kClBuiltins = R"(
#define popcount(v) __builtin_popcount(v)
#define clz(v) ((v) ? __builtin_clz(v) : 32u)
#define rotate(v, n) (((v) << ((n) & 31)) | ((v) >> ((32 - ((n) & 31)) & 31)))
#define mul_hi(a, b) ((uint)(((ulong)(a) * (b)) >> 32))
#define hadd(a, b) ((uint)(((ulong)(a) + (b)) >> 1))
#define max(a, b) ((a) > (b) ? (a) : (b))
#define min(a, b) ((a) < (b) ? (a) : (b))
#define floor(f) __builtin_floorf(f)
#define fract(f, ip) (*(ip) = __builtin_floorf(f), __builtin_amdgcn_fractf(f))
)";
} // namespace shapes

// Control flow (nested ifs, loops with break and continue, switches, early
// returns), 64-bit, sub-dword, signed and float arithmetic as clang shapes
// them, with and without skip branches; with TOVI_SLOW_TESTS=1 also at -O1
// and -O3.
TEST_F(SpirvOpenCl, KernelShapesMatchTheCpu) {
    std::vector<const char*> levels{"-O2"};
    if (const char* slow = std::getenv("TOVI_SLOW_TESTS"); slow != nullptr && slow[0] == '1') {
        levels.insert(levels.end(), {"-O1", "-O3"});
    }
    const u32 groups = 2;
    std::vector<u32> in(Threads * groups);
    for (u32 i = 0; i < in.size(); ++i) {
        in[i] = ((i * 0x9E3779B9U) >> 19) ^ i;
    }
    for (const shapes::ClCase& c : shapes::kCases) {
        const std::string source = std::string{shapes::kClBuiltins} + c.source +
                                   "\n__kernel void k(uint4 in, uint4 out) {\n"
                                   "    uint i = global_id();\n"
                                   "    raw_store(f_" +
                                   c.name + "(raw_load(in, i * 4, 0, 0)), out, i * 4, 0, 0);\n}\n";
        for (const char* level : levels) {
            for (const bool keep_skips : {false, true}) {
                SCOPED_TRACE(
                    fmt::format("{} {}{}", c.name, level, keep_skips ? " with skip branches" : ""));
                std::vector<std::string> flags{level};
                if (keep_skips) {
                    flags.insert(flags.end(), {"-mllvm", "-amdgpu-skip-threshold=0"});
                }
                COMPILE_OR_SKIP(kernel, source, "k", flags);
                gcn = GcnCompute{};
                gcn.profile = spirv_testing::DeviceProfile();
                KernelArgs args{groups, Threads};
                BufferArg(args, in);
                const u32 out = BufferArg(args, std::vector<u32>(in.size(), 0xCDCDCDCDU));
                const auto outcome = Run(kernel, args, groups);
                RUN_OR_SKIP(outcome);
                u32 wrong = 0;
                for (u32 i = 0; i < in.size(); ++i) {
                    if (gcn.Output(out)[i] != c.reference(in[i]) && wrong++ < 4) {
                        ADD_FAILURE() << "lane " << i << " x=" << in[i] << ": "
                                      << gcn.Output(out)[i] << ", CPU " << c.reference(in[i]);
                    }
                }
                EXPECT_EQ(wrong, 0u) << kernel.body;
            }
        }
    }
}
