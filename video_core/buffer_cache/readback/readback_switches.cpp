#include "video_core/buffer_cache/readback/readback_switches.h"

#include <cstdlib>
#include <mutex>
#include <unordered_set>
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

struct VerifySet {
    std::mutex mutex;
    std::unordered_set<u64> pages;
};

VerifySet& Verify() {
    static VerifySet set;
    return set;
}

// The pages [first, end) that [address, address + size) overlaps; a range
// running past 2^64 ends at the last page instead of wrapping.
std::pair<u64, u64> PagesOf(u64 address, u64 size) {
    if (size == 0) {
        return {address >> 12, address >> 12};
    }
    const u64 last = size - 1 > ~u64{0} - address ? ~u64{0} : address + (size - 1);
    return {address >> 12, (last >> 12) + 1};
}

} // namespace

int ReadbacksMode() {
    static const bool cached = FlagOf("ORVANE_CACHE_READBACKS_MODE");
    if (cached) {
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
        if (value == 3) {
            Core::g_backing_write_hook.store(&LaneDeferVerifyErase, std::memory_order_release);
        }
        return value;
    }();
    return mode;
}

void LaneDeferVerifyInsert(u64 address, u64 size) {
    VerifySet& set = Verify();
    const auto [first, end] = PagesOf(address, size);
    std::scoped_lock lock{set.mutex};
    for (u64 page = first; page < end; ++page) {
        set.pages.insert(page);
    }
}

bool LaneDeferVerifyContains(u64 address) {
    VerifySet& set = Verify();
    std::scoped_lock lock{set.mutex};
    return set.pages.contains(address >> 12);
}

void LaneDeferVerifyErase(u64 address, u64 size) {
    VerifySet& set = Verify();
    std::scoped_lock lock{set.mutex};
    if (set.pages.empty()) {
        return;
    }
    const auto [first, end] = PagesOf(address, size);
    if (end - first > set.pages.size()) {
        std::erase_if(set.pages, [&](u64 page) { return page >= first && page < end; });
        return;
    }
    for (u64 page = first; page < end; ++page) {
        set.pages.erase(page);
    }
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
