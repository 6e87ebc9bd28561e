/*
 * Both functions are weak, so a strong definition linked in replaces them; they share one static
 * label array, which the first exposes by address and the second's interrupt callback clears.
 */
#include "core/libraries/gnmdriver/video_out_port.h"

#include <array>
#include <atomic>

#include "core/platform.h"

namespace Libraries::VideoOut {

namespace {
std::array<u64, kBufferLabels> stand_in_labels{};
}

__attribute__((weak)) s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr) {
    if (handle != 1 || label_addr == nullptr) {
        return kErrorInvalidHandle;
    }
    *label_addr = reinterpret_cast<u64>(stand_in_labels.data());
    return 0;
}

__attribute__((weak)) s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer, u32, s64, void**) {
    if (handle != 1) {
        return kErrorInvalidHandle;
    }
    // The callback holds `buffer` by value because it runs after this call has returned.
    Platform::IrqC::Instance()->RegisterOnce(
        Platform::InterruptId::GfxFlip, [buffer](Platform::InterruptId) {
            // Buffer 16 or above still gets result 0, but its interrupt clears no label.
            if (buffer < kBufferLabels) {
                __atomic_store_n(&stand_in_labels[buffer], 0, __ATOMIC_RELEASE);
            }
        });
    return 0;
}

} // namespace Libraries::VideoOut
