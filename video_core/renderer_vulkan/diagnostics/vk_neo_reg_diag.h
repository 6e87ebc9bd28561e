// The depth and sample-location register lines (ORVANE_NEO_REG_DIAG), per
// draw after resource binding: a "NeoSampleLocs" line whenever the sample
// locations of the first sample group change (200 lines per process at
// most), and a "NeoRegs" line for each new tuple of the depth registers of
// a draw with a depth target (60 tuples at most). The state is
// process-wide and guarded by a mutex: the split back and the MtbP1 worker
// instance may draw at once.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/types.h"

namespace Vulkan {

class NeoRegDiag {
public:
    static constexpr u32 kMaxSampleLines = 200;
    static constexpr size_t kMaxDepthTuples = 60;

    // The registers read, in the order of the lines.
    static constexpr u32 kPaScAaConfig = 0xA2F8;
    static constexpr std::array<u32, 4> kSampleLocs{0xA2FE, 0xA302, 0xA306, 0xA30A};
    static constexpr u32 kCbColor0Pitch = 0xA319;
    static constexpr u32 kCbColor0Slice = 0xA31A;
    static constexpr std::array<u32, 16> kDepthRegs{0xA000, 0xA003, 0xA010, 0xA011, 0xA012, 0xA014,
                                                    0xA016, 0xA017, 0xA201, 0xA203, 0xA292, 0xA293,
                                                    0xA2F8, 0xA2F9, 0xA31D, 0xA31C};

    // AA_CONFIG and the four sample-location registers, colour target 0's
    // pitch and slice registers, the steady clock in microseconds: the
    // line when the five values changed and fewer than 200 were printed.
    std::optional<std::string> SampleLocations(const std::array<u32, 5>& values, u32 pitch,
                                               u32 slice, u64 t_us);
    // The sixteen depth registers of kDepthRegs: the line for a new tuple of
    // a draw with a Z read base and a Z format, while fewer than 60 are kept.
    std::optional<std::string> DepthRegisters(const std::array<u32, 16>& regs);

private:
    std::mutex mutex;
    bool have_locations = false;
    std::array<u32, 5> last_locations{};
    u32 sample_lines = 0;
    std::set<std::array<u32, 16>> depth_tuples;
};

} // namespace Vulkan
