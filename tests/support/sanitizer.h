// Whether the guest's fixed address ranges lie in AddressSanitizer's shadow
// memory, as they do in an ASan build: a test that places guest memory
// there itself (through the runner or at a fixed address) skips with the
// reason.
#pragma once

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kGuestRangesInShadow = true;
#else
inline constexpr bool kGuestRangesInShadow = false;
#endif

inline constexpr const char* kGuestRangesInShadowReason =
    "guest memory does not run under AddressSanitizer: the guest's fixed address ranges lie in "
    "the sanitizer's shadow memory";

} // namespace testing_support
