// What the device and scheduler tests read from a probe's output.
#pragma once

#include <sstream>
#include <string>

namespace vk_probe {

// Lines the debug messenger wrote (the validation layer's and the loader's
// warnings and errors at the Info threshold), and anything the validation
// layer printed on its own before the messenger existed. Left out: the
// layer's report that its own wait for a timeline semaphore's state ran out
// (a fixed time inside the layer, which a loaded machine's driver may pass;
// the layer itself calls it most likely a fault of its own), which says
// nothing about the program.
inline std::string MessengerLines(const std::string& err, const std::string& out = {}) {
    std::string found;
    for (const std::string* text : {&err, &out}) {
        std::istringstream lines{*text};
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("UNASSIGNED-VkSemaphore-state-timeout") != std::string::npos) {
                continue;
            }
            if (line.find("DebugUtilsCallback") != std::string::npos ||
                line.find("VUID-") != std::string::npos ||
                line.find("SYNC-") != std::string::npos) {
                found += line + "\n";
            }
        }
    }
    return found;
}

// The pipeline probe's asynchronous scenario writes this line before the
// lookups it leaves in flight when the cache goes.
inline constexpr const char* kAsyncTeardownMark = "async probe: keys left in flight from here";

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace vk_probe
