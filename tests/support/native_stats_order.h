// The native path's statistics block: the name of each line (the text
// before its colon), in the order the block writes them. The block's own
// test checks every line against it; the guest tests check that what a run
// prints keeps that order.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

inline const std::vector<std::string>& NativeStatsOrder() {
    static const std::vector<std::string> order = {
        "NativePass",
        "NativePt compare",
        "NativeSeg compare",
        "NativeCompare",
        "NativeRun",
        "NativePrep",
        "NativeGpu verify",
        "NativeGpu ring",
        "NativeSegCont",
        "NativeSegDyn",
        "NativeSegCensus",
        "NativeWhyOther",
        "NativeOpenPhases (colour, successful, cycles)",
        "NativeDirect",
        "NativeBindless",
        "NativeColour claims (cumulative)",
        "A2 material memo (ORVANE_A2_MAT_MEMO)",
        "NativeRecTiming",
        "NativeOpenFail (vk_rasterizer line=count)",
        "NativeColour",
        "NativeTiming",
    };
    return order;
}

} // namespace testing_support
