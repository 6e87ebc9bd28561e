// The address-binding history and its dump around a faulting address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_core/renderer_vulkan/device/vk_debug.h"

namespace {

using Vulkan::AddressBindingHistory;

// Builds the text shown when a line count is wrong; the assertion calls it just on failure.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(AddressBinding, BindUnbindAndRebindAtOneBase) {
    AddressBindingHistory history;
    // The arguments are: whether it is an unbind, base, size, flags, object type and handle. The
    // dump below prints them back.
    history.Report(false, 0x10000, 0x1000, 0, 9, 0xaa);
    history.Report(true, 0x10000, 0x1000, 0, 9, 0xaa);
    history.Report(false, 0x10000, 0x2000, 1, 10, 0xbb);
    // The second bind at the same base is the one live range. The totals for binds and unbinds
    // keep growing, so they can exceed what is still held.
    EXPECT_EQ(history.LiveCount(), 1u);
    EXPECT_EQ(history.UnbindCount(), 1u);
    EXPECT_EQ(history.Binds(), 2u);
    EXPECT_EQ(history.Unbinds(), 1u);
    EXPECT_EQ(history.Reports(), 3u);
    const auto lines = history.Dump(0x10800);
    ASSERT_EQ(lines.size(), 3u) << Joined(lines);
    EXPECT_EQ(lines[0],
              "AddrBind: fault 0x10800 | 1 live bindings, 2 binds and 1 unbinds since start");
    // End-to-fault is the fault minus the end of the range: 0x10800 - 0x12000 is -0x1800. A
    // negative value means the fault lies before the end.
    EXPECT_EQ(lines[1], "AddrBind: LIVE HOLDS [0x10000, 0x12000) size 0x2000 (8192 B) end-to-fault "
                        "-0x1800 | object type 10 handle 0xbb flags 0x1 seq 3 of 3");
    EXPECT_EQ(lines[2],
              "AddrBind: UNBOUND HELD [0x10000, 0x11000) size 0x1000 (4096 B) end-to-fault "
              "-0x800 | object type 9 handle 0xaa flags 0x0 seq 2 of 3");
}

TEST(AddressBinding, UnbindWithoutBindStillCounts) {
    AddressBindingHistory history;
    // An unbind may name a range that was never reported as bound. It must go into the history and
    // leave the live count at zero.
    history.Report(true, 0x5000, 0x100, 0, 0, 0);
    EXPECT_EQ(history.LiveCount(), 0u);
    EXPECT_EQ(history.UnbindCount(), 1u);
    EXPECT_EQ(history.Unbinds(), 1u);
}

TEST(AddressBinding, UnbindRingKeepsTheNewest) {
    AddressBindingHistory history;
    // One more than the ring holds, so exactly the oldest entry is pushed out.
    const u64 total = AddressBindingHistory::kUnbindCapacity + 1;
    for (u64 i = 0; i < total; ++i) {
        // The bases are 1 MiB apart, so a dump at one base does not pick up a neighbouring range.
        history.Report(true, 0x100000 + i * 0x100000, 0x1000, 0, 0, i);
    }
    EXPECT_EQ(history.UnbindCount(), AddressBindingHistory::kUnbindCapacity);
    // The first unbind is gone; the second is still there.
    EXPECT_EQ(history.Dump(0x100000).size(), 1u);
    // Two lines are the summary and the held range; one line means that nothing was found.
    EXPECT_EQ(history.Dump(0x200000).size(), 2u);
}

TEST(AddressBinding, DumpAroundAFault) {
    AddressBindingHistory history;
    // Ten live ranges of 64 KiB, back to back, and one far above.
    for (u64 i = 0; i < 10; ++i) {
        history.Report(false, 0x0f000000 + i * 0x10000, 0x10000, 0, 9, i);
    }
    history.Report(false, 0x20000000, 0x1000, 0, 9, 99);
    const auto lines = history.Dump(0x0f090010);
    // Summary, the binding above, then 8 at or below (the holder first).
    ASSERT_EQ(lines.size(), 10u) << Joined(lines);
    // One binding above the fault is listed even when it is far away.
    EXPECT_NE(lines[1].find("live above [0x20000000, 0x20001000)"), std::string::npos);
    EXPECT_NE(lines[2].find("LIVE HOLDS [0xf090000, 0xf0a0000)"), std::string::npos);
    EXPECT_NE(lines[3].find("live below [0xf080000, 0xf090000)"), std::string::npos);
    EXPECT_NE(lines[3].find("end-to-fault +0x10 |"), std::string::npos);
    // Eight lines cover the ranges from 0xf090000 down to 0xf020000, so the two lowest of the ten
    // are cut off.
    EXPECT_NE(lines[9].find("live below [0xf020000, 0xf030000)"), std::string::npos);
}

TEST(AddressBinding, LiveBelowStopsFourMiBUnderTheFault) {
    AddressBindingHistory history;
    for (u64 i = 0; i < 10; ++i) {
        history.Report(false, 0x0f000000 + i * 0x100000, 0x100000, 0, 9, i);
    }
    // Holder 0xf900000, then those ending at most 4 MiB below the fault.
    const auto lines = history.Dump(0x0f950010);
    // Six lines are the summary, the holder and four ranges below. The last ends at 0xf600000,
    // 0x350010 under the fault; the next ends 0x450010 under it, past the limit of 0x400000.
    ASSERT_EQ(lines.size(), 6u) << Joined(lines);
    EXPECT_NE(lines[5].find("live below [0xf500000, 0xf600000)"), std::string::npos);
}

TEST(AddressBinding, TheFirstBelowIsAlwaysShown) {
    AddressBindingHistory history;
    history.Report(false, 0x1000000, 0x1000, 0, 0, 1); // ends far below the fault
    history.Report(false, 0x8000000, 0x1000, 0, 0, 2); // the first below is always shown
    const auto lines = history.Dump(0x9000000);
    // The range at 0x8000000 ends 0xfff000 below the fault, beyond 4 MiB, yet is listed as the
    // nearest one. The older range gets no such exception.
    ASSERT_EQ(lines.size(), 2u) << Joined(lines);
    EXPECT_NE(lines[1].find("live below [0x8000000, 0x8001000)"), std::string::npos);
}

TEST(AddressBinding, UnboundJustBelowAndTooFar) {
    AddressBindingHistory history;
    history.Report(true, 0x40000, 0x1000, 0, 0, 7);
    const auto near = history.Dump(0x41010);
    ASSERT_EQ(near.size(), 2u) << Joined(near);
    EXPECT_NE(near[1].find("unbound just below [0x40000, 0x41000)"), std::string::npos);
    EXPECT_NE(near[1].find("end-to-fault +0x10 |"), std::string::npos);
    EXPECT_EQ(history.Dump(0x41000 + 0x10000).size(), 1u); // 64 KiB past the end
    // With the check above this fixes the limit: 0xffff past the end is still listed, 0x10000 is
    // not.
    EXPECT_EQ(history.Dump(0x41000 + 0xffff).size(), 2u);
}

TEST(AddressBinding, SeverityToLevel) {
    using S = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    EXPECT_EQ(Vulkan::DebugSeverityLevel(S::eVerbose), 1);
    EXPECT_EQ(Vulkan::DebugSeverityLevel(S::eInfo), 1);
    EXPECT_EQ(Vulkan::DebugSeverityLevel(S::eWarning), 2);
    EXPECT_EQ(Vulkan::DebugSeverityLevel(S::eError), 4);
    // 0x2 is none of the four severity bits; an unknown value gets the same level as a warning.
    EXPECT_EQ(Vulkan::DebugSeverityLevel(static_cast<S>(0x2)), 2);
}

} // namespace
