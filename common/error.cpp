#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace Common {

namespace {
// strerror_r comes in two flavours; both end up as text here.
[[maybe_unused]] const char* PickMessage(int /*result*/, const char* buffer) {
    return buffer;
}
[[maybe_unused]] const char* PickMessage(const char* result, const char* /*buffer*/) {
    return result;
}
} // namespace

std::string NativeErrorToString(int error_number) {
    char buffer[255] = {};
    return std::string{PickMessage(strerror_r(error_number, buffer, sizeof(buffer)), buffer)};
}

std::string GetLastErrorMsg() {
    return NativeErrorToString(errno);
}

} // namespace Common
