// The merge probe (ORVANE_MERGE_PROBE): how consecutive draws of one
// pipeline differ. Each draw's record (user data, flattened user data,
// buffer bases and shapes, image descriptors, vertex and index bases,
// index offset, counts and the render-state change count) is compared with
// the thread's previous draw when both used the same pipeline; the
// difference masks are counted per pipeline, and every 2^20 draws of a
// thread the sixteen most drawn pipelines are printed ("NoteMergeProbe").
// Each drawing thread has its own probe (Thread()); the render-state change
// count is process-wide and atomic.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Vulkan::MergeProbe {

constexpr u64 kWindow = u64{1} << 20;
constexpr size_t kTopPipelines = 16;
constexpr size_t kTopMasks = 5;
inline constexpr std::array<const char*, 11> kFieldNames{
    "ud", "flat", "bufbase", "bufshape", "img", "vbase", "ibase", "ioff", "count", "inst", "rt"};

// One stage's part of a draw's record.
struct StageRecord {
    std::vector<u32> ud;    // the first 16 user-data words at most
    std::vector<u32> flat;  // the flattened user data
    std::vector<u64> bases; // each buffer's base address
    std::vector<u64> shape; // each buffer's other descriptor bits (two words)
    std::vector<u32> img;   // the image descriptors' words
};

struct Record {
    const void* pipeline{};
    u64 fs_hash{};
    u64 vs_hash{};
    std::array<StageRecord, 5> stages; // stage 0 is the vertex stage
    std::vector<u64> vbase;
    u64 ibase{};
    u64 ioff{};
    u64 count{};
    u64 inst{};
    u64 rt{};
};

class Probe {
public:
    // Counts a render state (its bytes): a change from the thread's
    // previous one raises the process-wide change count, which it returns.
    u64 NoteRenderState(const void* state, size_t bytes);
    // Counts one draw; the lines every 2^20 draws (built only when `build`).
    std::vector<std::string> Note(const Record& record, bool build);

    // The last draw's difference mask (0 when it did not follow a draw of
    // its pipeline).
    u32 last_mask{};

    static inline std::atomic<u64> render_state_changes{0};

private:
    struct Entry {
        u64 n{};
        u64 repeats{};
        u32 ud_regs{};
        u64 buf_slots{};
        u64 fs_hash{};
        u64 vs_hash{};
        std::unordered_map<u32, u64> masks;
    };
    std::vector<u8> prev_state;
    Record prev{};
    bool has_prev = false;
    std::unordered_map<const void*, Entry> pipelines;
    u64 draws{};
};

Probe& Thread();

} // namespace Vulkan::MergeProbe
