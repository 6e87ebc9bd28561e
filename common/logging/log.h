// The library's one logger: single lines on standard error, filtered by the
// process-wide threshold from TOVI_GPU_LOG.
//
//   LOG_INFO(Render_Vulkan, "created {} images", count);
//
// prints "GPU [Render.Vulkan] <Info> file.cpp:42 Function: created 3 images".
// Nothing is formatted when the level is below the threshold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace Common::Log {

// Values as the logging interface passes them (spdlog's numbering).
enum class Level : int {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
};

// "Trace", "Debug", ... as printed in a line.
const char* LevelName(Level level);

// Threshold for a TOVI_GPU_LOG value: "trace".."critical" exactly, anything
// else (or null) gives Warning.
int ParseThreshold(const char* text);

// TOVI_GPU_LOG's text, or null.
const char* ThresholdVariable();

// The process threshold, read once on first use (thread-safe); afterwards a
// plain load.
inline int Threshold() {
    static const int threshold = ParseThreshold(ThresholdVariable());
    return threshold;
}

// True when `level` is at or above the threshold.
inline bool ShouldLog(Level level) {
    return static_cast<int>(level) >= Threshold();
}

// Writes one line. `file` may be a full path; only its last component is
// printed. `function` is the site's short function name.
void Write(std::string_view log_class, Level level, const char* file, int line,
           const char* function, std::string message);

// Every log class of the library. A site names one by its token; '_' prints
// as '.' ("Render_Vulkan" -> "Render.Vulkan").
#define TOVI_LOG_CLASSES(X)                                                                        \
    X(Common)                                                                                      \
    X(Common_Filesystem)                                                                           \
    X(Core)                                                                                        \
    X(Debug)                                                                                       \
    X(Frontend)                                                                                    \
    X(Kernel)                                                                                      \
    X(Kernel_Event)                                                                                \
    X(Lib_AvPlayer)                                                                                \
    X(Lib_GnmDriver)                                                                               \
    X(Lib_SaveDataDialog)                                                                          \
    X(Lib_VideoOut)                                                                                \
    X(Loader)                                                                                      \
    X(Render)                                                                                      \
    X(Render_Recompiler)                                                                           \
    X(Render_Vulkan)

enum class Class : int {
#define TOVI_LOG_CLASS_ENUM(name) name,
    TOVI_LOG_CLASSES(TOVI_LOG_CLASS_ENUM)
#undef TOVI_LOG_CLASS_ENUM
};

namespace Detail {
// A class token's text with '_' turned into '.', held in a template
// parameter object so that views of it live for the whole program.
template <std::size_t N>
struct DottedName {
    char text[N]{};
    constexpr DottedName(const char (&name)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = name[i] == '_' ? '.' : name[i];
        }
    }
};

template <DottedName Name>
constexpr std::string_view Dotted() {
    return std::string_view{Name.text, sizeof(Name.text) - 1};
}
} // namespace Detail

// Printed name of a log class.
constexpr std::string_view ClassName(Class log_class) {
    switch (log_class) {
#define TOVI_LOG_CLASS_CASE(name)                                                                  \
    case Class::name:                                                                              \
        return Detail::Dotted<#name>();
        TOVI_LOG_CLASSES(TOVI_LOG_CLASS_CASE)
#undef TOVI_LOG_CLASS_CASE
    }
    return "Unknown";
}

} // namespace Common::Log

#define TOVI_LOG(log_class, level, ...)                                                            \
    do {                                                                                           \
        if (::Common::Log::ShouldLog(level)) {                                                     \
            ::Common::Log::Write(::Common::Log::ClassName(::Common::Log::Class::log_class), level, \
                                 __FILE__, __LINE__, __func__, fmt::format(__VA_ARGS__));          \
        }                                                                                          \
    } while (0)

#define LOG_TRACE(log_class, ...) TOVI_LOG(log_class, ::Common::Log::Level::Trace, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...) TOVI_LOG(log_class, ::Common::Log::Level::Debug, __VA_ARGS__)
#define LOG_INFO(log_class, ...) TOVI_LOG(log_class, ::Common::Log::Level::Info, __VA_ARGS__)
#define LOG_WARNING(log_class, ...) TOVI_LOG(log_class, ::Common::Log::Level::Warning, __VA_ARGS__)
#define LOG_ERROR(log_class, ...) TOVI_LOG(log_class, ::Common::Log::Level::Error, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...)                                                               \
    TOVI_LOG(log_class, ::Common::Log::Level::Critical, __VA_ARGS__)
