// The stage blocks of draw and dispatch records: written by the front (and
// the lean workers and native recording), read by the back, the A2 workers
// and the renderer's replays (layouts in split_records.h).
#include "video_core/amdgpu/channel/split_records.h"

#include <cstring>

#include "common/assert.h"

namespace AmdGpu {

namespace CpSplit {

// Blocks filled before a null return stay in `stages`, so a caller must not use the array after a
// failure. A `count` of 0 returns `blocks` itself.
const u8* ReadStages(const u8* blocks, u64 bytes, u32 count, BoundStages& stages) {
    const u8* at = blocks;
    u64 left = bytes;
    for (u32 i = 0; i < count; ++i) {
        if (left < sizeof(StageBlockHead)) {
            return nullptr;
        }
        StageBlockHead head;
        std::memcpy(&head, at, sizeof(head));
        ASSERT_MSG(head.stage < kStageSlots, "stage index {} in a record's stage block",
                   head.stage);
        // The counts widen to u64 here, so their sum cannot wrap before the check against `left`,
        // which covers the padding too. With 3 user and 2 flat words: 32 + 20 = 52, rounded up to
        // 56.
        const u64 block = StageBlockBytes(head.user_count, head.flat_count);
        if (block > left) {
            return nullptr;
        }
        const auto* words = reinterpret_cast<const u32*>(at + sizeof(StageBlockHead));
        BoundStage& stage = stages[head.stage];
        stage.info = reinterpret_cast<const void*>(head.info);
        stage.pgm_base = head.pgm_base;
        // Both spans point into the record rather than copying it, so the record's bytes must stay
        // in place and unchanged while `stages` is in use.
        stage.user_data = {words, head.user_count};
        stage.flat = {words + head.user_count, head.flat_count};
        at += block;
        left -= block;
    }
    return at;
}

// `out` must have room for `StageBlockBytes` of the two counts; nothing here checks it.
u64 WriteStageBlock(u8* out, u32 slot, const BoundStage& stage) {
    const StageBlockHead head{reinterpret_cast<uintptr_t>(stage.info),
                              stage.pgm_base,
                              slot,
                              static_cast<u32>(stage.user_data.size()),
                              static_cast<u32>(stage.flat.size()),
                              0};
    std::memcpy(out, &head, sizeof(head));
    u8* words = out + sizeof(head);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!stage.user_data.empty()) {
        std::memcpy(words, stage.user_data.data(), stage.user_data.size_bytes());
    }
    if (!stage.flat.empty()) {
        std::memcpy(words + stage.user_data.size_bytes(), stage.flat.data(),
                    stage.flat.size_bytes());
    }
    const u64 used = sizeof(head) + stage.user_data.size_bytes() + stage.flat.size_bytes();
    const u64 block = StageBlockBytes(stage.user_data.size(), stage.flat.size());
    // Clears the 4 bytes of padding that an odd word count leaves, so no stale buffer contents
    // stay in the record.
    std::memset(out + used, 0, block - used);
    return block;
}

} // namespace CpSplit

} // namespace AmdGpu
