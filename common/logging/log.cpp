/*
 * Turns log calls that passed the threshold into single lines on standard error, and supplies the
 * threshold by matching the environment variable's text against the level names. Write does no
 * filtering of its own; the macros check the level first.
 */
#include "common/logging/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common::Log {

namespace {
// Serialises the lines of all threads.
std::mutex g_line_mutex;
} // namespace

const char* LevelName(Level level) {
    switch (level) {
    case Level::Trace:
        return "Trace";
    case Level::Debug:
        return "Debug";
    case Level::Info:
        return "Info";
    case Level::Warning:
        return "Warning";
    case Level::Error:
        return "Error";
    case Level::Critical:
        return "Critical";
    }
    // Reached only by a value outside the enum.
    return "Unknown";
}

int ParseThreshold(const char* text) {
    if (text == nullptr) {
        return static_cast<int>(Level::Warning);
    }
    static constexpr struct {
        const char* name;
        Level level;
    } names[] = {
        {"trace", Level::Trace},     {"debug", Level::Debug}, {"info", Level::Info},
        {"warning", Level::Warning}, {"error", Level::Error}, {"critical", Level::Critical},
    };
    // The match is case-sensitive and whole: "info" gives 2, while "Info" falls through to
    // Warning, 3.
    for (const auto& entry : names) {
        if (std::strcmp(text, entry.name) == 0) {
            return static_cast<int>(entry.level);
        }
    }
    return static_cast<int>(Level::Warning);
}

const char* ThresholdVariable() {
    return std::getenv("TOVI_GPU_LOG");
}

void Write(std::string_view log_class, Level level, const char* file, int line,
           const char* function, std::string message) {
    // "src/a/file.cpp" prints as "file.cpp"; a name without a slash is printed whole.
    const char* slash = std::strrchr(file, '/');
    const char* file_name = slash != nullptr ? slash + 1 : file;
    std::scoped_lock lock{g_line_mutex};
    // The class name is a view and need not end in a null, so its length is passed explicitly.
    std::fprintf(stderr, "GPU [%.*s] <%s> %s:%d %s: %s\n", static_cast<int>(log_class.size()),
                 log_class.data(), LevelName(level), file_name, line, function, message.c_str());
}

} // namespace Common::Log
