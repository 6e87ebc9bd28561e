// The image churn log (ORVANE_IMAGE_CHURN_LOG): guest addresses at which
// images are registered again and again. From the third registration at an
// address on, every registration and unregistration there logs one
// "ImageChurn" Warning line, 400 lines at most over the process.
#pragma once

#include <mutex>
#include <string_view>

#include <tsl/robin_map.h>

#include "common/types.h"

namespace VideoCore {

struct Image;

// Registration counts by guest address (entries are never removed) and the
// lines logged, under the counter's own mutex.
class ImageChurnCounter {
public:
    static constexpr u32 kFirstLoggedCount = 3;
    static constexpr u32 kMaxLines = 400;

    // Counts an event at `address` (an event whose name begins with 'R'
    // counts one more registration); the address's count when the event
    // gets a line, else 0.
    u32 Note(std::string_view event, u64 address);
    u32 Lines() const;

private:
    mutable std::mutex mutex;
    tsl::robin_map<u64, u32> counts;
    u32 lines = 0;
};

// The process's churn log: nothing unless ORVANE_IMAGE_CHURN_LOG begins
// with "1" (read once). Called with "Register" and "Unregister".
void LogImageChurn(std::string_view event, const Image& image);

} // namespace VideoCore
