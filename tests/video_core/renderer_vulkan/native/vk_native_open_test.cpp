// A colour run's opening decisions without a device: the colour
// preconditions and the vertex streams, each refusal by its line, and the
// member-record words an accepted opener's streams leave.
#include <gtest/gtest.h>

#include <vector>

#include "video_core/renderer_vulkan/native/vk_native_join.h"
#include "video_core/renderer_vulkan/native/vk_native_open.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"

namespace {

using namespace Vulkan;

// The colour preconditions in their order: the memo's mode, the statistics,
// a pending write-back, the image key (5063); the feedback loop (5068); an
// image sampled while a target, or a storage image (5074).
TEST(NativeOpenColour, PreconditionsRefuseByTheirLines) {
    struct Case {
        const char* name;
        // Edits one case's facts or flags in place. The flags come as a separate vector because
        // they enter the facts only after this has run.
        void (*change)(NativeColourOpenFacts&, std::vector<u8>&);
        s32 line;
    };
    const Case cases[] = {
        {"accepted", [](NativeColourOpenFacts&, std::vector<u8>&) {}, 0},
        {"memo mode 0",
         [](NativeColourOpenFacts& f, std::vector<u8>&) { f.tex_bind_memo_mode = 0; },
         NativeOpenLine::kColourPrecondition},
        {"memo mode 2",
         [](NativeColourOpenFacts& f, std::vector<u8>&) { f.tex_bind_memo_mode = 2; },
         NativeOpenLine::kColourPrecondition},
        {"memo statistics",
         [](NativeColourOpenFacts& f, std::vector<u8>&) { f.bind_memo_stats = true; },
         NativeOpenLine::kColourPrecondition},
        {"stencil write-back",
         [](NativeColourOpenFacts& f, std::vector<u8>&) { f.stencil_writebacks = true; },
         NativeOpenLine::kColourPrecondition},
        {"no image key", [](NativeColourOpenFacts& f, std::vector<u8>&) { f.image_key = false; },
         NativeOpenLine::kColourPrecondition},
        {"no key and feedback",
         [](NativeColourOpenFacts& f, std::vector<u8>&) {
             // Two refusals hold at once here. Expecting the precondition's line pins the order:
             // the missing image key is reported before the feedback loop.
             f.image_key = false;
             f.attachment_feedback = true;
         },
         NativeOpenLine::kColourPrecondition},
        {"feedback loop",
         [](NativeColourOpenFacts& f, std::vector<u8>&) { f.attachment_feedback = true; },
         NativeOpenLine::kFeedback},
        {"sampled target",
         [](NativeColourOpenFacts&, std::vector<u8>& flags) {
             // Image 1 starts as Sampled alone; adding Target to the same image is what refuses,
             // since the baseline already has a target and sampled images side by side.
             flags[1] = BindFlag::Sampled | BindFlag::Target;
         },
         NativeOpenLine::kSampledTarget},
        {"storage image",
         [](NativeColourOpenFacts&, std::vector<u8>& flags) { flags[2] = BindFlag::Storage; },
         NativeOpenLine::kSampledTarget},
        {"replaced target",
         [](NativeColourOpenFacts&, std::vector<u8>& flags) {
             // Image 0 is a target in the baseline too, so this case shows that the added Replaced
             // bit alone does not refuse.
             flags[0] = BindFlag::Target | BindFlag::Replaced;
         },
         0},
    };
    for (const Case& c : cases) {
        // An accepted baseline, built anew for each case so that no change leaks into the next:
        // one target, two sampled images, memo mode 1 and an image key.
        std::vector<u8> flags = {BindFlag::Target, BindFlag::Sampled, BindFlag::Sampled};
        NativeColourOpenFacts facts;
        facts.tex_bind_memo_mode = 1;
        facts.image_key = true;
        c.change(facts, flags);
        facts.image_bind_flags = flags;
        EXPECT_EQ(NativeColourOpenLine(facts), c.line) << c.name;
    }
}

// The streams of a colour run: one buffer for all, bindings below 16, no
// per-instance stream; a stream without a buffer takes no binding.
TEST(NativeOpenColour, StreamsRefuseByTheirLinesAndFillTheBindingWords) {
    struct Case {
        const char* name;
        // Each entry gives binding, per-instance flag, buffer and offset, in that order.
        std::vector<NativeColourStream> streams;
        s32 line;
    };
    // Binding 16 is refused even without a buffer, while binding 5 without one passes, so the
    // range rule covers streams that bind nothing. The offset 0x100000000 is the first that 32
    // bits can't hold, and it shares its line with the second buffer.
    const Case cases[] = {
        {"one buffer", {{0, false, 0x10, 0x40}, {3, false, 0x10, 0x1000}, {5, false, 0, 0}}, 0},
        {"no stream", {}, 0},
        {"per instance", {{0, false, 0x10, 0}, {1, true, 0x10, 0}}, NativeOpenLine::kStreams},
        {"binding 16", {{16, false, 0x10, 0}}, NativeOpenLine::kStreams},
        {"binding 16 without a buffer", {{16, false, 0, 0}}, NativeOpenLine::kStreams},
        {"two buffers", {{0, false, 0x10, 0}, {1, false, 0x20, 0}}, NativeOpenLine::kStreamBuffers},
        {"offset past 32 bits", {{0, false, 0x10, 0x100000000ull}}, NativeOpenLine::kStreamBuffers},
    };
    for (const Case& c : cases) {
        // Both start zeroed, so a zero found below means that the call left the word alone.
        NativeRun run{};
        NativeMemberRecord record{};
        EXPECT_EQ(NativeColourStreams(c.streams, run, record), c.line) << c.name;
        if (c.line != 0) {
            continue;
        }
        // The mask is rebuilt from the streams that have a buffer: "one buffer" gives bits 0 and
        // 3, so 9, and binding 5 adds nothing.
        u32 mask = 0;
        for (const NativeColourStream& stream : c.streams) {
            if (stream.buffer == 0) {
                EXPECT_EQ(record.vbuf_bound[stream.binding], 0u) << c.name;
                continue;
            }
            mask |= 1u << stream.binding;
            EXPECT_EQ(run.vbuf, stream.buffer) << c.name;
            EXPECT_EQ(record.vbuf_offset[stream.binding], stream.offset) << c.name;
            EXPECT_EQ(record.vbuf_bound[stream.binding], 0xFFFFFFFFu) << c.name;
        }
        // Equality also catches a stray bit; with no stream the mask must be 0.
        EXPECT_EQ(run.vbuf_mask, mask) << c.name;
    }
}

} // namespace
