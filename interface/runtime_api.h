// The runner's exports that the graphics library binds to at load time.
// Both sides include this header; the runner defines, the library calls.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Microseconds since the runner process started.
uint64_t runtime_process_time_us(void);
// Nanoseconds since the runner process started.
uint64_t runtime_process_time_counter(void);
// The guest time-stamp counter and its rate in Hz (1 GHz unless
// TOVI_TSC=host).
uint64_t runtime_read_tsc(void);
uint64_t runtime_tsc_frequency(void);
// Console errno number for a host errno number.
int runtime_guest_errno(int host_errno);

// Gives the calling host thread a guest identity (record, TLS, GS base) and
// names it (null: "host"; at most 31 characters); returns the name's length.
int runtime_thread_attach_host(const char *name);
// The calling thread's guest errno.
int32_t *runtime_errno(void);

// Guest memory (runner/memory.cpp). Guest addresses are host addresses; the
// backing calls copy through the shared backing mapping, whatever the guest
// page protection. The game image, which the loader keeps in its own memory,
// is copied by the fault-safe guest copies instead: a page of it the process
// cannot read (or, for a write, write) fails the call. All are thread-safe.
typedef void (*runtime_memory_hook)(uint64_t address, uint64_t length);
bool runtime_memory_read_backing(uint64_t address, void *destination, uint64_t length);
bool runtime_memory_write_backing(uint64_t address, const void *source, uint64_t length);
// Length of the prefix of the range that mapped guest memory covers.
uint64_t runtime_memory_clamp(uint64_t address, uint64_t length);
// The area holding the address, or the gap before the next area.
bool runtime_memory_region(uint64_t address, uint64_t *start, uint64_t *end, bool *backed);
bool runtime_memory_is_mapped(uint64_t address, uint64_t length);
// The backing alias: the second host mapping of guest memory's backing store,
// never protected and never unmapped while the process lives. For an address
// in backed guest memory, *alias is where the alias holds its byte, and
// [*begin, *end) is the alias's extent; false elsewhere.
bool runtime_memory_backing_alias(uint64_t address, uint64_t *alias, uint64_t *begin,
                                  uint64_t *end);
// Copies a structure the guest passed by address (any guest address, its
// stack included) without faulting: false when the range is not readable.
bool runtime_guest_read(uint64_t address, void *destination, uint64_t length);
// Its twin for results the guest receives by address: false (nothing
// promised about a partial write) when the range is not writable.
bool runtime_guest_write(uint64_t address, const void *source, uint64_t length);
// One aligned guest word that other threads change (a label the command
// processor polls, its semaphores), accessed in place by one atomic
// instruction: a load of 1, 4 or 8 bytes, or a compare-and-swap of 8 bytes
// (*done false when the word held another value, which is then in
// *expected). They never fault: false when the word cannot be accessed that
// way at that moment, is misaligned or has another size.
bool runtime_guest_word_load(uint64_t address, uint32_t bytes, uint64_t *value);
bool runtime_guest_word_swap(uint64_t address, uint64_t *expected, uint64_t desired, bool *done);
// The game's code a call is in on the calling thread, for the crash report:
// one of its C library calls the runner serves (site: the return address into
// the game) or one of its callbacks a library calls (callback true, site: the
// callback's address). A fault there outside the game's own code is the
// game's fault, named with the function. Name null: none.
typedef struct runtime_guest_call {
  const char *name;
  uint64_t site;
  bool callback;
} runtime_guest_call;
// Sets the calling thread's mark and returns the one it replaces (to be put
// back when the call returns).
runtime_guest_call runtime_guest_call_swap(runtime_guest_call next);
void runtime_memory_gpu_protect(uint64_t address, uint64_t length, bool read, bool write);
// Map, unmap and invalidate callbacks; called outside the table lock, in order.
// A memory call returns once the callbacks for the events it caused (and for
// any queued before it) have returned, unless it is made from a callback.
void runtime_memory_set_gpu_hooks(runtime_memory_hook map, runtime_memory_hook unmap,
                                  runtime_memory_hook invalidate);
int runtime_memory_create_pool(void);
void runtime_memory_reserve(void);
// Optimisations switched off at run time (bit 0: cached guest-memory lookups,
// bit 17: the library's copy pool); read it with a relaxed atomic load.
extern uint64_t runtime_disabled_optimizations;

// Guest path -> host path through the runner's mounts (runner/file.cpp): 0,
// or a host errno number (2 no mount, 13 refused, 36 too long).
int runtime_file_translate(const char *guest_path, char *out, size_t size);

// Prints the runner's final report (runner/lifecycle.cpp): exit handlers,
// guards, one line per family, memory operations.
void runtime_report(void);
// Restarts the game (runner/fault.cpp): the process is replaced by
// TOVI_RESTART_COMMAND through /bin/sh, or by "bash run.sh"; does not return.
[[noreturn]] void runtime_restart(void);

// Pad (runner/pad.cpp): prints the first gamepad SDL sees ("Gamepad: ..."),
// 1 when there is one, else 0. Mouse aim (runner/pad_emulation.cpp): the
// 24-byte mailbox the game's camera hook drains (two f32 camera deltas as
// one 64-bit word, two f32 angles the hook writes, a u32 counter the hook
// raises), and the game's bytes for no-follow and the inverted axes.
int runtime_pad_describe(void);
void *runtime_mouse_aim_mailbox(void);
int runtime_mouse_aim_attach(uint8_t *no_follow, uint8_t *invert_x, uint8_t *invert_y);
// Raised to 1 by F10 (the runner never clears it): a thread snapshot is asked for.
extern uint32_t runtime_snapshot_request;

}  // extern "C"
