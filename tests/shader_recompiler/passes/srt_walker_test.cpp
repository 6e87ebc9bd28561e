// The walker code arena and its fault patching, through real faults: the
// process routes SIGSEGV to the library's fault registry as the runner does.
// Patched walkers are compared with LLVM's assembly of the expected text; the
// arena's pages are read from /proc/self/maps.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <Zydis/Zydis.h>

#include "common/archive.h"
#include "common/decoder.h"
#include "core/signals.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "x86_asm.h"

namespace {

using namespace pass_testing;
namespace Opt = Shader::Optimization;

void OnSegv(int, siginfo_t* info, void* context) {
    if (Core::HandleGuestFault(context, reinterpret_cast<u64>(info->si_addr)) != 0) {
        return;
    }
    // Nobody took it: the fault repeats under the default action.
    signal(SIGSEGV, SIG_DFL);
}

void RouteFaultsToTheRegistry() {
    struct sigaction action {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

// Key 0, as the page manager: owns one page and lifts its protection.
std::atomic<u8*> g_owned_page{nullptr};
bool PageOwner(void*, void* fault_address) {
    u8* const page = g_owned_page.load();
    auto* const address = static_cast<u8*>(fault_address);
    if (page == nullptr || address < page || address >= page + 4096) {
        return false;
    }
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
    return true;
}

// A table pointer with its loads: `offsets` of the table at user data
// `reg`/`reg + 1`; when `nested_at` is set, also `nested_offsets` of the
// table whose address is at dwords nested_at, nested_at + 1 of that table.
struct WalkerShape {
    u32 reg = 0;
    std::vector<u32> offsets;
    std::optional<u32> nested_at;
    std::vector<u32> nested_offsets;
};

WalkerShape Table(u32 reg, std::vector<u32> offsets) {
    WalkerShape shape;
    shape.reg = reg;
    shape.offsets = std::move(offsets);
    return shape;
}

// With `unreadable` set, the user data points there while the pass runs the
// new walker once.
Shader::PersistentSrtInfo Generate(const WalkerShape& shape, const void* unreadable = nullptr) {
    Common::ObjectPool<Inst> inst_pool{64};
    Common::ObjectPool<Block> block_pool{4};
    Shader::Info info;
    std::array<u32, 16> user_data{};
    // Readable tables while the pass refreshes the flat buffer once.
    std::array<u32, 64> table{};
    std::array<u32, 64> nested{};
    const u64 root_address =
        reinterpret_cast<u64>(unreadable != nullptr ? unreadable : table.data());
    const u64 nested_address = reinterpret_cast<u64>(nested.data());
    user_data[shape.reg] = static_cast<u32>(root_address);
    user_data[shape.reg + 1] = static_cast<u32>(root_address >> 32);
    if (shape.nested_at) {
        table[*shape.nested_at] = static_cast<u32>(nested_address);
        table[*shape.nested_at + 1] = static_cast<u32>(nested_address >> 32);
    }
    info.user_data = user_data;
    Program program{info};
    Block* const block = block_pool.Create(inst_pool);
    program.blocks.push_back(block);
    program.post_order_blocks.push_back(block);
    IREmitter ir{*block};
    const Value root =
        ir.CompositeConstruct(ir.GetUserData(Sgpr(shape.reg)), ir.GetUserData(Sgpr(shape.reg + 1)));
    for (const u32 offset : shape.offsets) {
        (void)ir.ReadConst(root, Imm(offset));
    }
    if (shape.nested_at) {
        const Value pointer = ir.CompositeConstruct(ir.ReadConst(root, Imm(*shape.nested_at)),
                                                    ir.ReadConst(root, Imm(*shape.nested_at + 1)));
        for (const u32 offset : shape.nested_offsets) {
            (void)ir.ReadConst(pointer, Imm(offset));
        }
    }
    Opt::FlattenExtendedUserdataPass(program);
    return info.srt_info;
}

std::vector<u8> Bytes(const Shader::PersistentSrtInfo& srt) {
    const auto* code = reinterpret_cast<const u8*>(srt.walker_func);
    return {code, code + srt.walker_code_size};
}

// Runs a walker on user data whose registers 0/1 (and 2/3) hold `address`.
std::vector<u32> Walk(const Shader::PersistentSrtInfo& srt, u64 address) {
    std::array<u32, 16> user_data{};
    for (u32 reg : {0u, 2u}) {
        user_data[reg] = static_cast<u32>(address);
        user_data[reg + 1] = static_cast<u32>(address >> 32);
    }
    Shader::Info info;
    info.user_data = user_data;
    info.srt_info = srt;
    info.RefreshFlatBuf();
    return {info.flattened_ud_buf.begin() + 16, info.flattened_ud_buf.end()};
}

class SrtWalkerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RouteFaultsToTheRegistry();
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
            &PageOwner, 0);
    }
    // A page that reads fault until it is made readable.
    static u8* ProtectedPage() {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(page, MAP_FAILED);
        return static_cast<u8*>(page);
    }
};

TEST_F(SrtWalkerTest, ArenaPagesAreNeverWritableAndExecutable) {
    const auto srt = Generate(Table(0, {1}));
    ASSERT_NE(srt.walker_func, nullptr);
    const u64 entry = reinterpret_cast<u64>(srt.walker_func);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int views = 0;
    bool entry_seen = false;
    bool writable_view = false;
    while (std::getline(maps, line)) {
        if (line.find("tovi-srt-walkers") == std::string::npos) {
            continue;
        }
        ++views;
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        const u64 start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const u64 end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        EXPECT_FALSE(perms[1] == 'w' && perms[2] == 'x') << line;
        if (entry >= start && entry < end) {
            entry_seen = true;
            EXPECT_EQ(perms, "r-xs") << line;
        }
        writable_view = writable_view || perms == "rw-s";
    }
    EXPECT_EQ(views, 2);
    EXPECT_TRUE(entry_seen);
    EXPECT_TRUE(writable_view);
}

// User data holding a null table pointer: the copies read near address zero,
// fault and become register clears; the flat words read zero from then on.
TEST_F(SrtWalkerTest, NullTablePointerLoadsArePatchedOnce) {
    const auto srt = Generate(Table(0, {0, 1, 40}));
    const u64 patched_before = Shader::SrtWalkerPatchCount();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Walk(srt, 0), (std::vector<u32>{0, 0, 0}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Shader::SrtWalkerPatchCount(), patched_before + 3);
    // The library's log line, written without its allocating path.
    EXPECT_THAT(log, ::testing::ContainsRegex(
                         "GPU \\[Render\\.Recompiler\\] <Warning> srt_walker_patch\\.cpp:[0-9]+ "
                         "SrtWalkerSignalHandler: Patched SRT walker at 0x"));
    EXPECT_THAT(log, ::testing::HasSubstr("fault address 0xa0"));
    // A 3-, a 4- and a 7-byte load: the clear, then NOPs to the old length.
    X86_ASSEMBLE_OR_SKIP(expected, R"(push rdi
mov rdi, qword ptr [rdi]
mov r10, 0xFFFFFFFFFFFF
and rdi, r10
xor r10d, r10d
mov dword ptr [rsi + 64], r10d
xor r10d, r10d
nop
mov dword ptr [rsi + 68], r10d
xor r10d, r10d
nop
nop
nop
nop
mov dword ptr [rsi + 72], r10d
pop rdi
ret)");
    EXPECT_EQ(Bytes(srt), expected.bytes);
    // Later runs take no faults, even with a readable table.
    std::array<u32, 64> table{};
    table.fill(5);
    EXPECT_EQ(Walk(srt, reinterpret_cast<u64>(table.data())), (std::vector<u32>{0, 0, 0}));
    EXPECT_EQ(Shader::SrtWalkerPatchCount(), patched_before + 3);
}

TEST_F(SrtWalkerTest, PageOwnedByAnEarlierHandlerIsNotPatched) {
    u8* const page = ProtectedPage();
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
    reinterpret_cast<u32*>(page)[3] = 33;
    mprotect(page, 4096, PROT_NONE);
    g_owned_page = page;
    const auto srt = Generate(Table(0, {3}));
    const u64 patched_before = Shader::SrtWalkerPatchCount();
    EXPECT_EQ(Walk(srt, reinterpret_cast<u64>(page)), (std::vector<u32>{33}));
    EXPECT_EQ(Shader::SrtWalkerPatchCount(), patched_before);
    g_owned_page = nullptr;
    munmap(page, 4096);
}

TEST_F(SrtWalkerTest, ProtectedPageNobodyOwnsReadsZeroForGood) {
    u8* const page = ProtectedPage();
    const auto srt = Generate(Table(0, {2, 3}));
    const u64 patched_before = Shader::SrtWalkerPatchCount();
    EXPECT_EQ(Walk(srt, reinterpret_cast<u64>(page)), (std::vector<u32>{0, 0}));
    EXPECT_EQ(Shader::SrtWalkerPatchCount(), patched_before + 2);
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
    reinterpret_cast<u32*>(page)[2] = 9;
    EXPECT_EQ(Walk(srt, reinterpret_cast<u64>(page)), (std::vector<u32>{0, 0}));
    munmap(page, 4096);
}

// The parent table cannot be read: its copies and the nested pointer load
// are patched, the pointer reads zero and the nested copies then fault near
// address zero and are patched too.
TEST_F(SrtWalkerTest, UnreadableParentPatchesTheNestedPointerLoad) {
    u8* const page = ProtectedPage();
    WalkerShape shape = Table(2, {0});
    shape.nested_at = 6;
    shape.nested_offsets = {1};
    const auto srt = Generate(shape);
    const u64 patched_before = Shader::SrtWalkerPatchCount();
    EXPECT_EQ(Walk(srt, reinterpret_cast<u64>(page)), (std::vector<u32>{0, 0, 0, 0}));
    // Copies of dwords 0, 6 and 7, the pointer load, the nested copy.
    EXPECT_EQ(Shader::SrtWalkerPatchCount(), patched_before + 5);
    X86_ASSEMBLE_OR_SKIP(expected, R"(push rdi
mov rdi, qword ptr [rdi + 8]
mov r10, 0xFFFFFFFFFFFF
and rdi, r10
xor r10d, r10d
mov dword ptr [rsi + 64], r10d
xor r10d, r10d
nop
mov dword ptr [rsi + 68], r10d
xor r10d, r10d
nop
mov dword ptr [rsi + 72], r10d
push rdi
xor rdi, rdi
nop
mov r10, 0xFFFFFFFFFFFF
and rdi, r10
xor r10d, r10d
nop
mov dword ptr [rsi + 76], r10d
pop rdi
pop rdi
ret)");
    EXPECT_EQ(Bytes(srt), expected.bytes);
    munmap(page, 4096);
}

// The pass runs the new walker once: a table unreadable then is patched
// then, and every later refresh reads zero for its words.
TEST_F(SrtWalkerTest, TableUnreadableAtTranslationIsPatchedThen) {
    u8* const page = ProtectedPage();
    const u64 patched_before = Shader::SrtWalkerPatchCount();
    const auto srt = Generate(Table(0, {1, 2}), page);
    EXPECT_EQ(Shader::SrtWalkerPatchCount(), patched_before + 2);
    std::array<u32, 4> table{1, 2, 3, 4};
    EXPECT_EQ(Walk(srt, reinterpret_cast<u64>(table.data())), (std::vector<u32>{0, 0}));
    munmap(page, 4096);
}

// What the store keeps of that walker is the code as generated: read back
// (as at the next boot) it reads a table that is readable then, while the
// patched walker of this run still reads zeros.
TEST_F(SrtWalkerTest, TheStoredWalkerOfATableUnreadableAtTranslationReadsItAgain) {
    u8* const page = ProtectedPage();
    const auto srt = Generate(Table(0, {1, 2}), page);
    const std::vector<u8> made = Shader::WalkerCodeAsMade(srt);
    EXPECT_NE(made, Bytes(srt));
    bool patched = false;
    EXPECT_EQ(Shader::CheckWalkerCode(Bytes(srt), srt.flattened_bufsize_dw, &patched), "");
    EXPECT_TRUE(patched);
    EXPECT_EQ(Shader::CheckWalkerCode(made, srt.flattened_bufsize_dw, &patched), "");
    EXPECT_FALSE(patched);

    Serialization::Archive ar;
    srt.Serialize(ar);
    Serialization::Archive stored{ar.Container()};
    Shader::PersistentSrtInfo loaded;
    ASSERT_TRUE(loaded.Deserialize(stored));
    EXPECT_EQ(Bytes(loaded), made);
    std::array<u32, 4> table{1, 2, 3, 4};
    const u64 patched_before = Shader::SrtWalkerPatchCount();
    EXPECT_EQ(Walk(loaded, reinterpret_cast<u64>(table.data())), (std::vector<u32>{2, 3}));
    EXPECT_EQ(Walk(srt, reinterpret_cast<u64>(table.data())), (std::vector<u32>{0, 0}));
    EXPECT_EQ(Shader::SrtWalkerPatchCount(), patched_before);

    // The walker as it stands in the arena, stored by an earlier build, is
    // stale: no walker, the cursor past its code.
    Serialization::Archive old;
    Shader::PersistentSrtInfo block{};
    block.walker_code_size = srt.walker_code_size;
    block.flattened_bufsize_dw = srt.flattened_bufsize_dw;
    old.Write(block);
    old.WriteBytes(Bytes(srt).data(), srt.walker_code_size);
    old.Write<u32>(0x5EED);
    Serialization::Archive read{old.Container()};
    Shader::PersistentSrtInfo stale;
    EXPECT_FALSE(stale.Deserialize(read));
    EXPECT_EQ(stale.walker_func, nullptr);
    EXPECT_EQ(read.Read<u32>(), 0x5EEDu);
    munmap(page, 4096);
}

TEST_F(SrtWalkerTest, FullArenaStopsThroughTheAssertion) {
    const std::vector<u8> rets(Shader::SrtWalkerArenaSize + 1, 0xC3);
    EXPECT_EXIT(Shader::RegisterWalkerCode(rets.data(), rets.size()), ::testing::ExitedWithCode(23),
                "SRT walker arena is full");
    EXPECT_EXIT(
        {
            const size_t room = Shader::SrtWalkerArenaSize - Shader::SrtWalkerArenaUsed();
            Shader::RegisterWalkerCode(rets.data(), room - 8);
            (void)Generate(Table(0, {0, 1, 2, 3}));
        },
        ::testing::ExitedWithCode(23), "SRT walker arena is full");
}

// Stored walker code is taken only in the generator's forms: every walker
// the pass generates, before and after its loads are patched, passes the
// check and registers; anything else is refused without a stop.
TEST_F(SrtWalkerTest, GeneratedAndPatchedWalkersPassTheStoredCodeCheck) {
    WalkerShape nested = Table(2, {0, 3});
    nested.nested_at = 6;
    nested.nested_offsets = {1, 200};
    std::vector<WalkerShape> shapes = {Table(0, {0}), Table(0, {0, 1, 40}),
                                       Table(14, {5, 31, 32, 1000}), nested};
    std::vector<u32> many;
    for (u32 i = 0; i < 70; ++i) {
        many.push_back(i * 3);
    }
    shapes.push_back(Table(4, many)); // stores past disp8
    for (const WalkerShape& shape : shapes) {
        const auto srt = Generate(shape);
        const std::vector<u8> bytes = Bytes(srt);
        EXPECT_EQ(Shader::CheckWalkerCode(bytes, srt.flattened_bufsize_dw), "")
            << "register " << shape.reg;
        // One word short of the buffer: the last store no longer fits.
        EXPECT_NE(Shader::CheckWalkerCode(bytes, srt.flattened_bufsize_dw - 1), "");
        const Shader::PFN_SrtWalker copy =
            Shader::RegisterWalkerCode(std::span<const u8>{bytes}, srt.flattened_bufsize_dw);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(copy), bytes.data(), bytes.size()), 0);
        // Patched (every load faults on a null table): still accepted.
        (void)Walk(srt, 0);
        EXPECT_EQ(Shader::CheckWalkerCode(Bytes(srt), srt.flattened_bufsize_dw), "");
    }
}

TEST_F(SrtWalkerTest, StoredCodeOutsideTheGeneratorsFormsIsRefused) {
    struct Case {
        const char* what;
        const char* text;
    };
    const Case cases[] = {
        {"a call", "push rdi\ncall rax\npop rdi\nret"},
        {"a jump", "push rdi\njmp rax\npop rdi\nret"},
        {"a short jump back", "back: nop\njmp back\nret"},
        {"a system call", "syscall\nret"},
        {"a store outside the buffer", "mov dword ptr [rsi + 68], r10d\nret"},
        {"a store below the buffer", "mov dword ptr [rsi - 4], r10d\nret"},
        {"a store through rdi", "mov dword ptr [rdi + 4], r10d\nret"},
        {"a pop without its push", "pop rdi\nret"},
        {"a push left at the return", "push rdi\nret"},
        {"a pointer load past the user data",
         "push rdi\nmov rdi, qword ptr [rdi + 64]\npop rdi\nret"},
        {"a return before the end", "ret\nnop\nret"},
        {"no return", "nop\nnop"},
        {"a load through another register", "mov r10d, dword ptr [rsi + 4]\nret"},
        {"an indexed load", "mov r10d, dword ptr [rdi + 4*rcx]\nret"},
        {"a two-byte NOP", "xchg ax, ax\nret"},
    };
    const size_t used_before = Shader::SrtWalkerArenaUsed();
    for (const Case& c : cases) {
        const auto assembled = x86_test::AssembleX86(c.text);
        if (!assembled.available) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        ASSERT_TRUE(assembled.error.empty()) << c.what << assembled.error;
        EXPECT_NE(Shader::CheckWalkerCode(assembled.bytes, 17), "") << c.what;
        EXPECT_EQ(Shader::RegisterWalkerCode(std::span<const u8>{assembled.bytes}, 17), nullptr)
            << c.what;
    }
    // Code cut inside an instruction.
    const std::vector<u8> cut{0x57, 0x48, 0x8B, 0xBF, 0x10};
    EXPECT_NE(Shader::CheckWalkerCode(cut, 17), "");
    EXPECT_EQ(Shader::SrtWalkerArenaUsed(), used_before);
    // Accepted code that does not fit the arena: null, no stop.
    std::vector<u8> nops(Shader::SrtWalkerArenaSize + 1, 0x90);
    nops.back() = 0xC3;
    EXPECT_EQ(Shader::RegisterWalkerCode(std::span<const u8>{nops}, 16), nullptr);
}

TEST_F(SrtWalkerTest, FaultsOutsideWalkerCodeAreDeclined) {
    const auto srt = Generate(Table(0, {0}));
    const std::vector<u8> before = Bytes(srt);
    const u64 patched_before = Shader::SrtWalkerPatchCount();
    // The byte after the last one in use ends the walker region.
    const u8 ret = 0xC3;
    const u64 region_end = reinterpret_cast<u64>(Shader::RegisterWalkerCode(&ret, 1)) + 1;
    ucontext_t context{};
    int somewhere = 0;
    for (const u64 ip : {reinterpret_cast<u64>(&RouteFaultsToTheRegistry), u64{0}, region_end}) {
        context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(ip);
        EXPECT_FALSE(Shader::SrtWalkerSignalHandler(&context, &somewhere));
    }
    EXPECT_EQ(Shader::SrtWalkerPatchCount(), patched_before);
    EXPECT_EQ(Bytes(srt), before);
}

// Several threads fault on the same loads at once: each load is patched by
// one of them, and every thread's flat words read zero.
TEST_F(SrtWalkerTest, ConcurrentFaultsOnOneLoadPatchItOnce) {
    constexpr int Threads = 8;
    constexpr int Walkers = 16;
    for (int w = 0; w < Walkers; ++w) {
        const auto srt = Generate(Table(0, {0, 1, 2, 3, 50}));
        const u64 patched_before = Shader::SrtWalkerPatchCount();
        std::latch start{Threads};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int round = 0; round < 4; ++round) {
                    if (Walk(srt, 0) != std::vector<u32>(5, 0)) {
                        ++wrong;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(Shader::SrtWalkerPatchCount(), patched_before + 5) << "walker " << w;
    }
}

// A forked child patches a copy of its own: the parent's walker is unchanged.
TEST_F(SrtWalkerTest, ForkedChildPatchesItsOwnCopy) {
    const auto srt = Generate(Table(0, {0, 7}));
    const std::vector<u8> before = Bytes(srt);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool zeros = Walk(srt, 0) == std::vector<u32>{0, 0};
        _exit(zeros && Bytes(srt) != before ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Bytes(srt), before);
    // New code after the fork still lands in the parent's arena.
    const auto later = Generate(Table(0, {1}));
    std::array<u32, 4> table{1, 2, 3, 4};
    EXPECT_EQ(Walk(later, reinterpret_cast<u64>(table.data())), (std::vector<u32>{2}));
}

// Registers a stored walker whose table pointer is null and runs it; 0 when
// its one load was patched.
int RunStoredWalker(const std::vector<u8>& bytes) {
    RouteFaultsToTheRegistry();
    Shader::PersistentSrtInfo srt;
    srt.walker_func = Shader::RegisterWalkerCode(bytes.data(), bytes.size());
    srt.walker_code_size = bytes.size();
    srt.flattened_bufsize_dw = 17;
    const bool ok = Walk(srt, 0) == std::vector<u32>{0} && Shader::SrtWalkerPatchCount() == 1;
    return ok ? 0 : 1;
}

// Generates and runs a walker whose table pointer is null, with the log
// threshold at error; 0 when its load was patched.
int PatchBelowTheThreshold() {
    ::setenv("TOVI_GPU_LOG", "error", 1);
    RouteFaultsToTheRegistry();
    const auto srt = Generate(Table(0, {4}));
    const bool ok = Walk(srt, 0) == std::vector<u32>{0};
    std::fputs("walked\n", stderr);
    return ok && Shader::SrtWalkerPatchCount() == 1 ? 0 : 1;
}

// A walker from the store, put into a fresh process before any walker was
// generated there, is covered by the fault handler too.
TEST_F(SrtWalkerTest, StoredWalkerIsCoveredBeforeAnyGeneratedOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    X86_ASSEMBLE_OR_SKIP(walker, R"(push rdi
mov rdi, qword ptr [rdi]
mov r10, 0xFFFFFFFFFFFF
and rdi, r10
mov r10d, dword ptr [rdi + 12]
mov dword ptr [rsi + 64], r10d
pop rdi
ret)");
    const std::vector<u8> bytes = walker.bytes;
    EXPECT_EXIT(std::exit(RunStoredWalker(bytes)), ::testing::ExitedWithCode(0),
                "Patched SRT walker");
}

TEST_F(SrtWalkerTest, PatchesAreSilentBelowTheWarningThreshold) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(PatchBelowTheThreshold()), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr("walked"),
                                 ::testing::Not(::testing::HasSubstr("Patched"))));
}

// The fault handler patches a load with two-byte stores, atomic only within
// a cache line: over a table of walkers of every length class, each walker
// starts on a line and no load starts at a line's last byte. The walkers
// still copy the right words.
TEST_F(SrtWalkerTest, NoPatchableLoadStartsAtTheLastByteOfALine) {
    std::array<u32, 64> table{};
    for (u32 i = 0; i < table.size(); ++i) {
        table[i] = 7 * i + 1;
    }
    int nops = 0;
    for (u32 shape = 0; shape < 48; ++shape) {
        // Short (disp8) and long (disp32) loads and stores in varied mixes.
        std::vector<u32> offsets;
        for (u32 i = 0; i <= shape % 13; ++i) {
            offsets.push_back((i * (shape + 3) * 5) % 64);
        }
        WalkerShape walker = Table(2 * (shape % 2), offsets);
        if (shape % 3 == 0) {
            walker.nested_at = 60;
            walker.nested_offsets = {shape % 40, 41, 50 + shape % 14};
        }
        const auto srt = Generate(walker);
        ASSERT_NE(srt.walker_func, nullptr);
        const u64 start = reinterpret_cast<u64>(srt.walker_func);
        EXPECT_EQ(start % 64, 0u) << "walker " << shape;
        const auto* code = reinterpret_cast<const u8*>(start);
        for (u64 at = 0; at < srt.walker_code_size;) {
            ZydisDecodedInstruction inst;
            ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
            ASSERT_TRUE(ZYAN_SUCCESS(Common::Decoder::Instance()->decodeInstruction(
                inst, operands, code + at, std::min<u64>(15, srt.walker_code_size - at))));
            const bool load = inst.mnemonic == ZYDIS_MNEMONIC_MOV &&
                              operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                              operands[1].type == ZYDIS_OPERAND_TYPE_MEMORY;
            if (load) {
                EXPECT_NE((start + at) % 64, 63u) << "walker " << shape << " offset " << at;
            }
            nops += inst.mnemonic == ZYDIS_MNEMONIC_NOP;
            at += inst.length;
        }
        if (!walker.nested_at) {
            std::vector<u32> sorted = offsets;
            std::ranges::sort(sorted);
            sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
            std::vector<u32> expected;
            for (const u32 offset : sorted) {
                expected.push_back(table[offset]);
            }
            EXPECT_EQ(Walk(srt, reinterpret_cast<u64>(table.data())), expected)
                << "walker " << shape;
        }
    }
    // The table reaches the case the padding is for.
    EXPECT_GT(nops, 0);
}

// The checked walk's guest: the test's own arrays, and a reader that refuses
// any byte outside those it lists.
struct CheckedRange {
    const void* begin;
    size_t bytes;
};
std::vector<CheckedRange> g_checked_readable;
u64 g_checked_reads = 0;

bool CheckedReader(u64 address, void* destination, u64 bytes) {
    ++g_checked_reads;
    for (const CheckedRange& range : g_checked_readable) {
        const u64 begin = reinterpret_cast<u64>(range.begin);
        if (address >= begin && bytes <= range.bytes && address - begin <= range.bytes - bytes) {
            std::memcpy(destination, reinterpret_cast<const void*>(address), bytes);
            return true;
        }
    }
    return false;
}

// A walker followed without running it: its words as the walker itself
// copies them when every table can be read; the first table word that
// cannot be read named, without a fault and without a patch; a flat buffer
// too short or code that is no walker's refused.
TEST_F(SrtWalkerTest, CheckedWalkReadsOnlyThroughItsReader) {
    WalkerShape shape = Table(2, {0, 5});
    shape.nested_at = 6;
    shape.nested_offsets = {1, 3};
    const auto srt = Generate(shape);
    const std::vector<u8> code = Bytes(srt);
    std::array<u32, 64> table{};
    std::array<u32, 64> nested{};
    for (u32 i = 0; i < 64; ++i) {
        table[i] = 100 + i;
        nested[i] = 200 + i;
    }
    const u64 table_address = reinterpret_cast<u64>(table.data());
    const u64 nested_address = reinterpret_cast<u64>(nested.data());
    table[6] = static_cast<u32>(nested_address);
    table[7] = static_cast<u32>(nested_address >> 32);
    const std::vector<u32> walked = Walk(srt, table_address);
    ASSERT_EQ(walked.size(), 6u);
    EXPECT_EQ(walked[0], 100u);
    EXPECT_EQ(walked[5], 203u);
    std::array<u32, 16> user_data{};
    user_data[2] = static_cast<u32>(table_address);
    user_data[3] = static_cast<u32>(table_address >> 32);
    struct Row {
        const char* name;
        std::vector<CheckedRange> readable;
        u32 flat_words;
        bool ok;
        bool unreadable;
        u64 address;
    };
    const Row rows[] = {
        {"every table readable", {{table.data(), 256}, {nested.data(), 256}}, 22, true, false, 0},
        {"the root table unreadable", {{nested.data(), 256}}, 22, false, true, table_address},
        {"the nested table unreadable", {{table.data(), 256}}, 22, false, true, nested_address + 4},
        {"the root table's last word unreadable",
         {{table.data(), 20}, {nested.data(), 256}},
         22,
         false,
         true,
         table_address + 20},
        {"a flat buffer too short",
         {{table.data(), 256}, {nested.data(), 256}},
         17,
         false,
         false,
         0},
    };
    const u64 patched_before = Shader::SrtWalkerPatchCount();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_checked_readable = row.readable;
        std::vector<u32> flat(row.flat_words, 0xdeadu);
        const Shader::SrtCheckedWalk walk =
            Shader::WalkSrtChecked(srt, user_data, flat, &CheckedReader);
        EXPECT_EQ(walk.ok, row.ok);
        EXPECT_EQ(walk.unreadable, row.unreadable);
        EXPECT_EQ(walk.address, row.address);
        if (row.ok) {
            EXPECT_EQ(std::vector<u32>(flat.begin() + 16, flat.end()), walked);
        }
    }
    EXPECT_EQ(Shader::SrtWalkerPatchCount(), patched_before);
    EXPECT_EQ(Bytes(srt), code);
    // Code that is no walker's: an undefined instruction, and a walker cut
    // before its return.
    const std::array<u8, 2> ud2{0x0F, 0x0B};
    Shader::PersistentSrtInfo foreign{};
    foreign.walker_func = reinterpret_cast<Shader::PFN_SrtWalker>(ud2.data());
    foreign.walker_code_size = ud2.size();
    std::vector<u32> flat(22, 0);
    EXPECT_FALSE(Shader::WalkSrtChecked(foreign, user_data, flat, &CheckedReader).ok);
    Shader::PersistentSrtInfo cut = srt;
    cut.walker_code_size -= 1;
    g_checked_readable = {{table.data(), 256}, {nested.data(), 256}};
    EXPECT_FALSE(Shader::WalkSrtChecked(cut, user_data, flat, &CheckedReader).ok);
    g_checked_readable.clear();
}

// A walker the fault handler patched is followed as patched: the cleared
// loads read zero and the reader is not asked for them.
TEST_F(SrtWalkerTest, CheckedWalkFollowsPatchedLoads) {
    const auto srt = Generate(Table(0, {0, 1, 40}));
    EXPECT_EQ(Walk(srt, 0), (std::vector<u32>{0, 0, 0}));
    std::array<u32, 64> table{};
    table.fill(5);
    g_checked_readable = {{table.data(), sizeof(table)}};
    std::array<u32, 16> user_data{};
    user_data[0] = static_cast<u32>(reinterpret_cast<u64>(table.data()));
    user_data[1] = static_cast<u32>(reinterpret_cast<u64>(table.data()) >> 32);
    std::vector<u32> flat(19, 7);
    const u64 reads_before = g_checked_reads;
    const Shader::SrtCheckedWalk walk =
        Shader::WalkSrtChecked(srt, user_data, flat, &CheckedReader);
    EXPECT_TRUE(walk.ok);
    EXPECT_EQ(std::vector<u32>(flat.begin() + 16, flat.end()), (std::vector<u32>{0, 0, 0}));
    EXPECT_EQ(g_checked_reads, reads_before);
    g_checked_readable.clear();
}

} // namespace
