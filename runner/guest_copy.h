// Copies between host buffers and guest buffers that the guest passed in.
// A guest pointer is a host address the guest chose; these copies never
// fault on it: a range the process cannot read or write makes them fail, and
// the caller answers with its family's error code. Guest memory that the
// graphics side keeps protected (mapped in the guest-memory table) is copied
// by an ordinary copy, so that its fault handler runs as for the game's own
// accesses; a page that stays closed to the copy (read-only memory for a
// copy out, no access at all) fails the copy and never faults the runner.
#pragma once

#include <cstddef>
#include <cstdint>

// False when [address, address + length) wraps around the address space.
bool guest_range_ok(const void *address, uint64_t length);

// Host -> guest and guest -> host; false when the guest range is not
// wholly accessible (nothing is promised about a partial copy).
bool guest_copy_out(void *guest, const void *host, size_t length);
bool guest_copy_in(void *host, const void *guest, size_t length);

// Whether the guest range can be read and written: a byte of every page of
// it (before the fault handler is installed: every byte) is read and written
// back unchanged. For out parameters that must be checked before a call
// changes anything; never for a word other threads change meanwhile (a
// change between the read and the write-back would be lost): such words go
// through the word calls below.
bool guest_writable(void *guest, size_t length);

// A guest value of type T read whole; false when unreadable.
template <typename T>
bool guest_read(T *out, const void *guest) {
  return guest_copy_in(out, guest, sizeof(T));
}

// A host value written whole to a guest out parameter; false when the
// guest may not write there.
template <typename T>
bool guest_write(void *guest, const T &value) {
  return guest_copy_out(guest, &value, sizeof(T));
}

// Reads a NUL-terminated guest text into out (size bytes, NUL included).
// 0; 14 (bad address) for a null or unreadable text; 36 (name too long)
// when no NUL comes within size bytes.
int guest_text_in(char *out, size_t size, const char *guest);

// Reads at most `limit` bytes of a guest text, stopping at its NUL, into out
// (limit + 1 bytes, always NUL-terminated). False when unreadable.
bool guest_text_prefix(char *out, size_t limit, const char *guest);

// In-place atomic access to an aligned 64-bit guest word, for objects whose
// state the game keeps in its memory (the slots of mutexes, condition
// variables and read-write locks). A word the process cannot read or write
// makes them fail instead of faulting; a misaligned one fails too.
bool guest_word_load(const uint64_t *guest, uint64_t *value);
bool guest_word_store(uint64_t *guest, uint64_t value);
// Compare-and-swap: true and *done when it ran (*done false when the word
// held another value, which is then in *expected).
bool guest_word_swap(uint64_t *guest, uint64_t *expected, uint64_t desired, bool *done);
// The same for an aligned 32-bit word (the control word of once).
bool guest_word32_load(const uint32_t *guest, uint32_t *value);
bool guest_word32_store(uint32_t *guest, uint32_t value);
bool guest_word32_swap(uint32_t *guest, uint32_t *expected, uint32_t desired, bool *done);

// Called by the fault handler's installation: from now on the copies and
// word accesses run as ordinary accesses whose faults the handler ends
// through guest_copy_resume.
void guest_copy_guard(void);

// For the fault handler (signal context, async-signal-safe): when the fault
// is one of the guest-copy accesses, points the context at its failed
// return and gives true.
bool guest_copy_resume(void *context);
