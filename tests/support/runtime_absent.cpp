// The runner's exports that the graphics parts call, as a program without
// the runner sees them: nothing is mapped, no word can be read or written,
// the clock stands still. The programs of an ASan build link it as an
// archive (tests/CMakeLists.txt), taken only for a reference nothing else
// defines. Its definitions are weak: a test that defines some of these
// exports itself keeps its own.
//
// Those references sit in code no test runs. The other builds drop that
// code (the tests link with --gc-sections), but AddressSanitizer registers
// every global of a unit with a constructor, which keeps each global and
// the code its initialiser names, and the runner's exports that code calls,
// in the link. Programs with the runner's objects or with a test runtime of
// their own keep theirs.
#include <cstdint>

#include "interface/runtime_api.h"

extern "C" {

[[gnu::weak]] uint64_t runtime_read_tsc(void) {
    return 0;
}

// 0: no clock (callers that convert the counter check for it).
[[gnu::weak]] uint64_t runtime_tsc_frequency(void) {
    return 0;
}

[[gnu::weak]] bool runtime_memory_is_mapped(uint64_t, uint64_t) {
    return false;
}

[[gnu::weak]] bool runtime_memory_read_backing(uint64_t, void*, uint64_t) {
    return false;
}

[[gnu::weak]] bool runtime_memory_write_backing(uint64_t, const void*, uint64_t) {
    return false;
}

[[gnu::weak]] bool runtime_guest_word_load(uint64_t, uint32_t, uint64_t*) {
    return false;
}

[[gnu::weak]] bool runtime_guest_word_swap(uint64_t, uint64_t*, uint64_t, bool* done) {
    if (done != nullptr) {
        *done = false;
    }
    return false;
}

} // extern "C"
