/*
 * Turns environment variables and one emulator setting into the values the readback path runs
 * with. Each environment value is parsed inside a function-local static, so the first caller fixes
 * it and later changes to the environment have no effect. Unusable numbers fall back to a default
 * instead of stopping the program. The readbacks mode is the exception to the caching: it is asked
 * of the settings on each call unless its own switch is on.
 */
#include "video_core/buffer_cache/readback/readback_switches.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "core/memory.h"

namespace VideoCore {

namespace {

constexpr u64 DefaultReadFaultWindow = 64 << 10;
constexpr u64 MiB = u64{1} << 20;

bool FlagOf(const char* name) {
    return Common::Switch::Flag(Common::Switch::Env(name));
}

} // namespace

int ReadbacksMode() {
    static const bool cached = FlagOf("ORVANE_CACHE_READBACKS_MODE");
    if (cached) {
        // Initialised on the first call with caching on; a setting changed after that is no longer
        // noticed.
        static const int mode = EmulatorSettingsImpl::GetReadbacksMode();
        return mode;
    }
    return EmulatorSettingsImpl::GetReadbacksMode();
}

int LaneDeferUploadMode() {
    static const int mode = [] {
        const char* text = Common::Switch::Env("ORVANE_LANE_DEFER_UPLOAD");
        const int value = Common::Switch::BeginsWith(text, '2')   ? 2
                          : Common::Switch::BeginsWith(text, '3') ? 3
                                                                  : 0;
        // Done inside the initialiser, so the hook is installed once, by the first call of this
        // getter, and not before it.
        if (value == 3) {
            Core::g_backing_write_hook.store(&LaneDeferVerifyErase, std::memory_order_release);
        }
        return value;
    }();
    return mode;
}

u64 ReadFaultWindowSize() {
    static const u64 size = [] {
        const char* text = Common::Switch::Env("ORVANE_READ_FAULT_WIDEN_SIZE");
        if (text == nullptr) {
            return DefaultReadFaultWindow;
        }
        // The conversion would take leading blanks and a sign (a negated
        // huge number wraps round to an accepted width): the value must
        // begin with a digit.
        char* end = nullptr;
        // Base 0 also takes hexadecimal: "0x40000" is 262144 and accepted, while "64k" stops at
        // the k and is refused. An overflowing number becomes the largest value and matches none
        // of the three widths.
        const u64 value = std::strtoull(text, &end, 0);
        const bool whole = text[0] >= '0' && text[0] <= '9' && end != text && *end == '\0';
        if (whole && (value == 65536 || value == 262144 || value == 1048576)) {
            LOG_INFO(Render, "BufferCache: read-fault window overridden to {} bytes", value);
            return value;
        }
        LOG_WARNING(Render, "Invalid read-fault window override; retaining 64 KiB");
        return DefaultReadFaultWindow;
    }();
    return size;
}

u64 FaultStagingSize() {
    static const u64 size = [] {
        const s64 mib = Common::Switch::WholeNumber("ORVANE_FAULT_STAGING_MB", 2, 0, INT64_MAX);
        // Out-of-range sizes are not clamped to the nearest bound: 64 gives 64 MiB, but 65 gives 2
        // MiB.
        return static_cast<u64>(mib >= 2 && mib <= 64 ? mib : 2) * MiB;
    }();
    return size;
}

bool ReadProducerStatsEnabled() {
    static const bool on = FlagOf("ORVANE_READ_PRODUCER_STATS");
    return on;
}

bool ReadFaultRipEnabled() {
    static const bool on = FlagOf("ORVANE_READ_FAULT_RIP");
    return on;
}

bool DeferReadProtectEnabled() {
    static const bool on = FlagOf("ORVANE_DEFER_READ_PROTECT");
    return on;
}

bool ExposureStaleRead() {
    static const bool on = [] {
        const bool value =
            Common::Switch::BeginsWith(Common::Switch::Env("ORVANE_EXPOSURE_STALE_READ"), '1');
        if (value) {
            LOG_INFO(Render, "ORVANE_EXPOSURE_STALE_READ=1: exposure metering reads do not wait "
                             "for the GPU (r20)");
        }
        return value;
    }();
    return on;
}

} // namespace VideoCore
