// Reading the lean pre-parser's statistics windows out of a run's log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The two counts printed after every `label` of a log, as `format` (two
// %llu) reads them, each summed over the windows.
inline std::pair<uint64_t, uint64_t> SumOfPairs(const std::string& log, const std::string& label,
                                                const char* format) {
    std::pair<uint64_t, uint64_t> sum{};
    for (size_t at = log.find(label); at != std::string::npos; at = log.find(label, at + 1)) {
        unsigned long long first = 0;
        unsigned long long second = 0;
        if (std::sscanf(log.c_str() + at + label.size(), format, &first, &second) == 2) {
            sum.first += first;
            sum.second += second;
        }
    }
    return sum;
}

// The workers' comparisons the lean statistics windows report, summed over
// the windows: {jobs compared, jobs that differed}.
inline std::pair<uint64_t, uint64_t> LeanSpansCompared(const std::string& log) {
    return SumOfPairs(log, "worker spans compared ", "%llu BAD %llu");
}

// The draws the back replayed from the lean workers' stretches during its
// follows, by the lean windows' "back: published {}/s ({} draws/s)": the
// per-second rates summed over the windows (more than 0 when any was).
inline double LeanReplayedDrawRate(const std::string& log) {
    double sum = 0;
    const std::string label = "| back: published ";
    for (size_t at = log.find(label); at != std::string::npos; at = log.find(label, at + 1)) {
        double stretches = 0;
        double draws = 0;
        if (std::sscanf(log.c_str() + at + label.size(), "%lf/s (%lf draws/s)", &stretches,
                        &draws) == 2) {
            sum += draws;
        }
    }
    return sum;
}

// The chunks the two-level mode handed to its workers, summed over the
// statistics windows ("DCBs {} taken {}").
inline uint64_t LeanChunksTaken(const std::string& log) {
    return SumOfPairs(log, "| DCBs ", "%llu taken %llu").second;
}

// The A2 mode-2 check lines of the lean statistics windows, summed over the
// windows: for each kind (its label as printed before "{} BAD {}"), the
// words or checks counted and how many were bad.
struct LeanCheck {
    const char* label;
    uint64_t checked = 0;
    uint64_t bad = 0;
};
inline std::vector<LeanCheck> LeanChecks(const std::string& log) {
    std::vector<LeanCheck> checks = {
        {"A2=2 pre-delta words "}, {"render key "},  {"inherited-slot words "},
        {"user-data words "},      {"clip planes "}, {"formatted + fallback table bases "},
        {"delta words "}};
    for (LeanCheck& check : checks) {
        const std::string label = check.label;
        for (size_t at = log.find(label); at != std::string::npos; at = log.find(label, at + 1)) {
            // "delta words" inside "pre-delta words" is the other kind.
            if (label == "delta words " && at > 0 && log[at - 1] == '-') {
                continue;
            }
            unsigned long long checked = 0;
            unsigned long long bad = 0;
            if (std::sscanf(log.c_str() + at + label.size(), "%llu BAD %llu", &checked, &bad) ==
                2) {
                check.checked += checked;
                check.bad += bad;
            }
        }
    }
    return checks;
}

} // namespace testing_support
