// Random command buffers against the command processor. Each case runs in a
// child process, which must run to its end (status 0): a packet no engine
// runs is dropped with an error line, never a stop; anything else (the
// assertion path's status 23, a crash, or a memory error that
// AddressSanitizer reports in the ASan build) fails. Buffers are allocated exactly to size and
// guest memory is one window, so a read or write outside either is caught.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace test {
namespace liverpool_fuzz_test {
namespace {

using AmdGpu::PM4ItOpcode;

constexpr u32 kGraphics =
    AmdGpu::kHandlerGraphics | AmdGpu::kHandlerGraphicsWarn | AmdGpu::kHandlerGraphicsIgnored;
constexpr u32 kConstant = AmdGpu::kHandlerConstant;
constexpr u32 kCompute =
    AmdGpu::kHandlerCompute | AmdGpu::kHandlerComputeWarn | AmdGpu::kHandlerComputeIgnored;

class StreamMaker {
public:
    StreamMaker(u32 seed, GuestArena& guest) : random{seed}, guest{guest} {}

    // A stream mostly of packets whose opcodes the parser given by
    // `handlers` knows, with now and then a raw word or a filler.
    std::vector<u32> Stream(size_t max_dwords, u32 handlers, bool fillers) {
        std::vector<u32> words;
        const size_t target = Below(max_dwords) + 1;
        while (words.size() < target) {
            const size_t pick = Below(64);
            if (pick == 0) {
                words.push_back(Word());
            } else if (pick < 4 && fillers) {
                words.push_back(AmdGpu::kPM4Type2Header);
            } else {
                AppendPacket(words, handlers);
            }
        }
        return words;
    }

    // Fills guest memory with packets too, for indirect buffers to land on.
    void FillGuest() {
        const std::vector<u32> words = Stream(GuestArena::kSize / 8, kGraphics | kCompute, true);
        std::memcpy(guest.bytes.data(), words.data(), words.size() * 4);
    }

private:
    size_t Below(size_t n) {
        return std::uniform_int_distribution<size_t>{0, n - 1}(random);
    }

    // Body dwords: random, small, or halves of a guest address (so that
    // fences, waits and indirect buffers reach guest memory at times).
    u32 Word() {
        switch (Below(6)) {
        case 0:
            return static_cast<u32>(random());
        case 1:
            return static_cast<u32>(Below(16));
        case 2: {
            const u64 address = guest.Address(Below(GuestArena::kSize / 4) * 4);
            last_high = static_cast<u32>(address >> 32);
            return static_cast<u32>(address);
        }
        case 3:
            return last_high;
        case 4:
            return static_cast<u32>(Below(64)) << 29 | static_cast<u32>(Below(4)) << 24 | last_high;
        default:
            return static_cast<u32>(Below(0x400));
        }
    }

    void AppendPacket(std::vector<u32>& words, u32 handlers) {
        const auto& rows = AmdGpu::kPM4Opcodes;
        const AmdGpu::PM4OpcodeInfo* pick = &rows[Below(rows.size())];
        for (int tries = 0; tries < 16 && (pick->handlers & handlers) == 0; ++tries) {
            pick = &rows[Below(rows.size())];
        }
        const auto& row = *pick;
        // Mostly the opcode's own length, sometimes shorter, longer or a
        // count that runs past the buffer.
        u32 body = row.length - 1;
        switch (Below(8)) {
        case 0:
            body = static_cast<u32>(Below(row.length + 1));
            break;
        case 1:
            body += static_cast<u32>(Below(8));
            break;
        case 2:
            body = static_cast<u32>(Below(0x4000)) + 1;
            words.push_back(AmdGpu::PM4Type3Header(row.opcode, body));
            return; // the count says more than follows
        default:
            break;
        }
        if (body == 0) {
            body = 1;
        }
        words.push_back(AmdGpu::PM4Type3Header(row.opcode, body,
                                               Below(2) ? AmdGpu::PM4ShaderType::Compute
                                                        : AmdGpu::PM4ShaderType::Graphics));
        for (u32 i = 0; i < body; ++i) {
            words.push_back(Word());
        }
    }

    std::mt19937 random;
    GuestArena& guest;
    u32 last_high = 0;
};

// Runs one case; returns the child's exit status, or 128 + signal.
int RunCase(u32 seed) {
    const pid_t child = fork();
    if (child == 0) {
        GuestArena guest;
        SetGuestWindow(guest.Address(0), GuestArena::kSize);
        StreamMaker maker{seed, guest};
        maker.FillGuest();
        {
            // Everything the command processor reads outlives it.
            const std::vector<u32> dcb = maker.Stream(256, kGraphics, true);
            const std::vector<u32> ccb =
                seed % 3 == 0 ? maker.Stream(32, kConstant, false) : std::vector<u32>{};
            const std::vector<u32> acb = maker.Stream(256, kCompute, true);
            std::vector<u32> ring_read(1, 0);
            MapHostBuffer(dcb.data(), dcb.size() * 4);
            MapHostBuffer(ccb.data(), ccb.size() * 4);
            MapHostBuffer(acb.data(), acb.size() * 4);
            RecordingRasterizer raster;
            AmdGpu::Liverpool liverpool;
            liverpool.SetRasterizer(&raster);
            const u32 vqid = liverpool.MapComputeQueue(reinterpret_cast<uintptr_t>(acb.data()),
                                                       ring_read.data(), 256, seed % 7);
            liverpool.SubmitGfx(dcb, ccb);
            liverpool.SubmitAsc(vqid, acb);
            liverpool.SubmitDone();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{30};
            while (!liverpool.Idle() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds{200});
            }
            raster.CompleteGpuWork();
            // Tasks still waiting are destroyed with the command processor.
        }
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LiverpoolFuzz, RandomCommandBuffersRunToTheirEnd) {
    const char* env = std::getenv("TOVI_FUZZ_CASES");
    const u32 cases = env != nullptr ? static_cast<u32>(std::strtoul(env, nullptr, 10)) : 48;
    for (u32 seed = 1; seed <= cases; ++seed) {
        const int status = RunCase(seed);
        ASSERT_EQ(status, 0) << "seed " << seed;
    }
    std::printf("%u streams ran to their end\n", cases);
}

// The same streams with the command processor split and the front posting
// all it can: run-ahead, posted DMA, compute writes and fences with
// forwarding, the task guard, and read pointers through the backing.
TEST(LiverpoolFuzz, RandomCommandBuffersRunToTheirEndOnThePostingSplitFront) {
    for (const auto& [name, value] :
         {std::pair{"ORVANE_CP_SPLIT", "2"}, std::pair{"ORVANE_CP_SPLIT_POST_DMA", "1"},
          std::pair{"ORVANE_CP_SPLIT_POST_ASC", "1"},
          std::pair{"ORVANE_CP_SPLIT_POST_ASC_MASK", "0xC"},
          std::pair{"ORVANE_CP_SPLIT_POST_TASK_DONE", "1"},
          std::pair{"ORVANE_CP_SPLIT_TASK_GUARD", "3"},
          std::pair{"ORVANE_CP_SPLIT_POST_FENCE", "1"}, std::pair{"ORVANE_FENCE_FORWARD", "1"},
          std::pair{"ORVANE_CP_SPLIT_RPTR_BACKING", "1"}}) {
        setenv(name, value, 1);
    }
    if (AmdGpu::CpSplit::Mode() != 2 || AmdGpu::CpSplit::TaskGuard() != 3) {
        GTEST_SKIP() << "the split switches were read before this test (run it alone)";
    }
    const char* env = std::getenv("TOVI_FUZZ_CASES");
    const u32 cases = env != nullptr ? static_cast<u32>(std::strtoul(env, nullptr, 10)) : 48;
    for (u32 seed = 1; seed <= cases; ++seed) {
        const int status = RunCase(seed);
        ASSERT_EQ(status, 0) << "seed " << seed;
    }
    std::printf("%u streams ran to their end on the split front\n", cases);
}

// The same streams with every record verified while the graphics front
// posts all it can (WRITE_DATA, PFP_SYNC_ME, occlusion dumps, flips,
// fences, partial waits): no mirror or snapshot check stops.
TEST(LiverpoolFuzz, RandomCommandBuffersRunToTheirEndWithEveryRecordVerified) {
    for (const auto& [name, value] :
         {std::pair{"ORVANE_CP_SPLIT", "2"}, std::pair{"ORVANE_CP_SPLIT_VERIFY", "1"},
          std::pair{"ORVANE_CP_SPLIT_VERIFY_EVERY", "3"},
          std::pair{"ORVANE_CP_SPLIT_POST_DMA", "1"}, std::pair{"ORVANE_CP_SPLIT_POST_ASC", "1"},
          std::pair{"ORVANE_CP_SPLIT_POST_ASC_MASK", "0xF"},
          std::pair{"ORVANE_CP_SPLIT_POST_TASK_DONE", "1"},
          std::pair{"ORVANE_CP_SPLIT_TASK_GUARD", "3"},
          std::pair{"ORVANE_CP_SPLIT_POST_FENCE", "1"}, std::pair{"ORVANE_FENCE_FORWARD", "1"},
          std::pair{"ORVANE_CP_SPLIT_POST_WDATA", "1"},
          std::pair{"ORVANE_CP_SPLIT_POST_ORDER", "1"}, std::pair{"ORVANE_CP_SPLIT_POST_FLIP", "1"},
          std::pair{"ORVANE_WRM_PARTIAL", "1"}}) {
        setenv(name, value, 1);
    }
    if (AmdGpu::CpSplit::Mode() != 2 || !AmdGpu::CpSplit::Verify()) {
        GTEST_SKIP() << "the split switches were read before this test (run it alone)";
    }
    const char* env = std::getenv("TOVI_FUZZ_CASES");
    const u32 cases = env != nullptr ? static_cast<u32>(std::strtoul(env, nullptr, 10)) : 48;
    for (u32 seed = 1; seed <= cases; ++seed) {
        const int status = RunCase(seed);
        ASSERT_EQ(status, 0) << "seed " << seed;
    }
    std::printf("%u streams ran to their end with every record verified\n", cases);
}

} // namespace
} // namespace liverpool_fuzz_test
} // namespace test
