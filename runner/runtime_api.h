// The runner's exports that the graphics library binds to at load time.
// Both sides include this header; the runner defines, the library calls.
#pragma once

#include <cstdint>

extern "C" {

// Microseconds since the runner process started.
uint64_t runtime_process_time_us(void);

}  // extern "C"
