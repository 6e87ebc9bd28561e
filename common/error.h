// The system's text for error numbers.
#pragma once

#include <string>

namespace Common {

// Text for `error_number` (strerror_r into a 255-byte buffer).
std::string NativeErrorToString(int error_number);

// Text for the calling thread's current errno.
std::string GetLastErrorMsg();

} // namespace Common
