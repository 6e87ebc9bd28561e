// Reading the lean pre-parser's statistics windows out of a run's log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace testing_support {

// The workers' comparisons the lean statistics windows report, summed over
// the windows: {jobs compared, jobs that differed}.
inline std::pair<uint64_t, uint64_t> LeanSpansCompared(const std::string& log) {
    std::pair<uint64_t, uint64_t> sum{};
    const std::string label = "worker spans compared ";
    for (size_t at = log.find(label); at != std::string::npos; at = log.find(label, at + 1)) {
        unsigned long long compared = 0;
        unsigned long long bad = 0;
        if (std::sscanf(log.c_str() + at + label.size(), "%llu BAD %llu", &compared, &bad) == 2) {
            sum.first += compared;
            sum.second += bad;
        }
    }
    return sum;
}

} // namespace testing_support
