/*
 * Turns raw register values into at most one diagnostic line per call and returns nothing when
 * there is no news. The two methods are independent apart from the mutex, which covers their
 * history of what was already printed.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_neo_reg_diag.h"

#include <fmt/format.h>

namespace Vulkan {

std::optional<std::string> NeoRegDiag::SampleLocations(const std::array<u32, 5>& values, u32 pitch,
                                                       u32 slice, u64 t_us) {
    const std::scoped_lock lock{mutex};
    // The flag makes the first call count as a change even if its five values are all zero, the
    // initial content of the history.
    if ((have_locations && values == last_locations) || sample_lines >= kMaxSampleLines) {
        return std::nullopt;
    }
    have_locations = true;
    last_locations = values;
    ++sample_lines;
    // Both fields hold the count minus one: pitch 239 gives 240 * 8 = 1920, and slice 32639 gives
    // 32640 * 64 / 1920 = 1088.
    const u32 width = ((pitch & 0x7FF) + 1) * 8;
    const u64 height = (u64{(slice & 0x3FFFFF) + 1} * 64) / width;
    return fmt::format("NeoSampleLocs: t={}us AA_CONFIG={:#x} X0Y0={:#010x} X1Y0={:#010x} "
                       "X0Y1={:#010x} X1Y1={:#010x} rt0={}x{}",
                       t_us, values[0], values[1], values[2], values[3], values[4], width, height);
}

std::optional<std::string> NeoRegDiag::DepthRegisters(const std::array<u32, 16>& r) {
    // DB_Z_READ_BASE (4) and the Z format (DB_Z_INFO bits 0-1, 2).
    if (r[4] == 0 || (r[2] & 3) == 0) {
        return std::nullopt;
    }
    const std::scoped_lock lock{mutex};
    // The size test comes first, so a full set takes no further tuple.
    if (depth_tuples.size() >= kMaxDepthTuples || !depth_tuples.insert(r).second) {
        return std::nullopt;
    }
    return fmt::format("NeoRegs: DB_RENDER_CONTROL={:#x} DB_RENDER_OVERRIDE={:#x} Z_INFO={:#x} "
                       "STENCIL_INFO={:#x} Z_READ_BASE={:#x} Z_WRITE_BASE={:#x} DEPTH_SIZE={:#x} "
                       "DEPTH_SLICE={:#x} DB_EQAA={:#x} DB_SHADER_CONTROL={:#x} "
                       "PA_SC_MODE_CNTL_0={:#x} MODE_CNTL_1={:#x} PA_SC_AA_CONFIG={:#x} "
                       "AA_MASK?={:#x} CB0_ATTRIB={:#x} CB0_INFO={:#x}",
                       r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11],
                       r[12], r[13], r[14], r[15]);
}

} // namespace Vulkan
