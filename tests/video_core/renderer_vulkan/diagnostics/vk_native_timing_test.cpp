// The native timing statistics fed with made-up draws: where each kind of
// draw is counted, the generic draw tails by reason and event, the
// transitions from native to generic draw tails, and the golden
// "NativeWhyOther" and "NativeTiming" lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_core/renderer_vulkan/diagnostics/vk_native_timing.h"

namespace vk_native_timing_test {

namespace {

using Vulkan::NativeTimingStats;

// Feeds hand-picked cycle counts to a fresh NativeTimingStats in each test, then compares its
// counters and formatted lines with exact text. The Note calls accumulate counts and cycles, and
// Lines and WhyOtherLine turn them into averages, so a change in wording, line order or rounding
// fails here. Call order matters only for the transition count, which depends on the tail noted
// before.
TEST(NativeTiming, NoLinesBeforeAJoinOrAGenericTail) {
    NativeTimingStats stats;
    EXPECT_TRUE(stats.Lines().empty());
    stats.NoteJoin(false, false, 100);
    stats.NoteNativePipeTail(100);
    stats.NoteOpenerTail(0, false, 100);
    EXPECT_TRUE(stats.Lines().empty());
    // With no generic tail noted, this line is still its bare heading, unlike Lines, which stays
    // empty.
    EXPECT_EQ(stats.WhyOtherLine(),
              "NativeWhyOther: generic DrawTail draws by reason (most cycles first):");
    stats.NoteJoin(true, false, 100);
    EXPECT_EQ(stats.Lines().size(), 6u);
}

TEST(NativeTiming, GenericTailsByClassReasonAndEvent) {
    NativeTimingStats stats;
    const char* off = "native pass off";
    struct Tail {
        const char* reason;
        bool repeat;
        bool textured;
        u32 events;
        u64 cycles;
        u32 kind;
    };
    // The expected kind is 4, plus 1 for a repeat, plus 2 for textured: a textured repeat gives 7.
    const Tail tails[] = {
        {off, false, false, 0, 100, 4},       {off, true, false, 0, 50, 5},
        {nullptr, false, true, 0x41, 300, 6}, {off, true, true, 4, 70, 7},
        {nullptr, false, true, 0x41, 500, 6},
    };
    for (const Tail& t : tails) {
        EXPECT_EQ(stats.NoteGenericTail(t.reason, t.repeat, t.textured, t.events, t.cycles),
                  t.kind);
    }
    EXPECT_EQ(stats.generic_tail.count, 5u);
    // The class index is the returned kind minus 4, so 2 is full textured.
    EXPECT_EQ(stats.tail_class[2].count, 2u);
    EXPECT_EQ(stats.full_textured_events[0x41].count, 2u);
    // Only full textured tails are bucketed by event.
    EXPECT_EQ(stats.full_textured_events[4].count, 0u);
    // A null reason prints as "unknown". Cycles are truncated averages: (300 + 500) / 2 = 400 and
    // (100 + 50 + 70) / 3 = 73.
    EXPECT_EQ(stats.WhyOtherLine(),
              "NativeWhyOther: generic DrawTail draws by reason (most cycles first): | unknown: "
              "n=2 cycles 400 | native pass off: n=3 cycles 73");
    const std::vector<std::string> lines = stats.Lines();
    // ASSERT stops the test here, since indexing a shorter vector below would be out of bounds.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "NativeTiming: other DrawTail by class, cycles per draw: full_untextured "
                        "100 (n=1) repeat_untextured 50 (n=1) full_textured 400 (n=2) "
                        "repeat_textured 70 (n=1)");
    EXPECT_EQ(lines[3],
              "NativeTiming: full textured DrawTail by event (cycles): | PREV texmiss : n=2 400");
}

TEST(NativeTiming, JoinsOpenersAndTheirLines) {
    NativeTimingStats stats;
    stats.NoteJoin(true, false, 200);
    stats.NoteJoin(true, true, 400);
    // A failed join counts under join_fail even with the colour flag set, and stays out of the
    // colour join_ok figure.
    stats.NoteJoin(false, true, 90);
    stats.join_phase = {300, 120, 60};
    stats.colour_join_phase = {100, 40, 20};
    stats.NoteNativePipeTail(1000);
    stats.NoteOpenerTail(0x03, false, 2000);
    stats.NoteOpenerTail(0x10, true, 3000);
    stats.NoteOpenerTail(0x10, true, 1000);
    const std::vector<std::string> lines = stats.Lines();
    ASSERT_EQ(lines.size(), 6u);
    // The first two phases divide by the three attempts (300 / 3, 120 / 3), but record divides by
    // the two successful joins (60 / 2 = 30). An empty counter prints 0.
    EXPECT_EQ(lines[0], "NativeTiming: cycles per draw: join_ok 300 (n=2) join_fail 90 (n=1) "
                        "tail_native_pipe 1000 (n=1) tail_other 0 (n=0) | join phases per "
                        "attempt: checks+ud+buffers 100 vertex+index 40 record 30");
    // The opener average spans both flag values: (2000 + 3000 + 1000) / 3 = 2000.
    EXPECT_EQ(lines[1], "NativeTiming: colour join_ok 400 (n=1) colour opener DrawTail 2000 (n=3) "
                        "| colour join phases per join: checks+ud+buffers 100 vertex+index 40 "
                        "record 20");
    EXPECT_EQ(lines[4], "NativeTiming: colour openers other by event (cycles): | texmiss "
                        "recorded : n=1 2000");
    // The true flag sends openers to this line instead of the previous one.
    EXPECT_EQ(lines[5], "NativeTiming: colour openers AFTER AN IMAGE-KEY CLOSE by event "
                        "(cycles): | clip : n=2 2000");
}

// A generic draw tail right after an opener's or a native pipeline's tail
// is a native-to-generic transition; one after another generic tail is not.
TEST(NativeTiming, NativeToGenericTransitions) {
    NativeTimingStats stats;
    // Nothing native precedes this tail, so it adds no transition.
    stats.NoteGenericTail(nullptr, false, false, 0, 1);
    stats.NoteOpenerTail(0, false, 1);
    stats.NoteGenericTail(nullptr, false, false, 0, 1);
    stats.NoteGenericTail(nullptr, false, false, 0, 1);
    stats.NoteNativePipeTail(1);
    // A join between the two tails does not cancel the pending transition.
    stats.NoteJoin(true, false, 1);
    stats.NoteGenericTail(nullptr, false, false, 0, 1);
    EXPECT_EQ(stats.native_to_generic, 2u);
}

} // namespace

} // namespace vk_native_timing_test
