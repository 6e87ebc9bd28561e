// Draw-tag statistics (ORVANE_DRAW_TAG with ORVANE_NATIVE_TIMING): the
// executed draws grouped into runs of consecutive draws with the same draw
// tag (the tag the command processor carries in each draw record; 0 =
// untagged). A run is closed into one of three classes ("shadow",
// "textured", "untextured"), and every 2^20 notes the classes' runs, run
// lengths, costs by draw kind and changes inside runs are printed
// ("DrawTagNote"). The record belongs to one rasterizer and is used by the
// thread that executes its draws; it holds no Vulkan object.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class DrawTagStats {
public:
    static constexpr u64 kPrintEvery = u64{1} << 20;
    static constexpr u32 kKinds = 8;
    static constexpr u32 kBuckets = 8;
    static constexpr std::array<const char*, 3> kClassNames{"shadow", "textured", "untextured"};

    // Event bits of a draw tail read here.
    static constexpr u32 kEventTexMiss = 1u << 0;
    static constexpr u32 kEventUploaded = 1u << 2;
    static constexpr u32 kEventPrev = 1u << 6;

    struct Run {
        u32 tag{};
        u32 draws{};
        u64 cycles{};
        std::array<u32, kKinds> kind_draws{};
        std::array<u64, kKinds> kind_cycles{};
        u32 pipeline_changes{};
        u32 context_changes{};
        u32 static_key_changes{};
        u32 texmiss_draws{};
        u32 upload_draws{};
        const void* last_pipeline{};
    };
    struct Class {
        u64 runs{};
        u64 draws{};
        u64 cycles{};
        u64 pipeline_changes{};
        u64 context_changes{};
        u64 static_key_changes{};
        u64 texmiss_draws{};
        u64 upload_draws{};
        std::array<u64, kKinds> kind_draws{};
        std::array<u64, kKinds> kind_cycles{};
        std::array<u64, kBuckets> bucket_draws{};
    };

    // One executed draw of tag `tag` and kind `kind` (0-7) that took
    // `cycles`, with the context stamp and the draw tail's event bits. The
    // print's lines when one is due (built only when `build`).
    std::vector<std::string> Note(u32 tag, const void* pipeline, u32 kind, u64 cycles,
                                  u64 context_stamp, u32 event_bits, bool build);
    // Closes the open run into its class.
    void Flush();

    Run open{};
    std::array<Class, 3> classes{};
    u64 untagged_draws{};
    u64 untagged_cycles{};
    u64 notes{};
    u64 last_context{};
};

} // namespace Vulkan
