// Copies between host buffers and guest buffers that the guest passed in.
// A guest pointer is a host address the guest chose; these copies never
// fault on it: a range the process cannot read or write makes them fail, and
// the caller answers with its family's error code. Guest memory that the
// graphics side keeps protected (mapped in the guest-memory table) is copied
// by an ordinary copy, so that its fault handler runs as for the game's own
// accesses.
#pragma once

#include <cstddef>
#include <cstdint>

// False when [address, address + length) wraps around the address space.
bool guest_range_ok(const void *address, uint64_t length);

// Host -> guest and guest -> host; false when the guest range is not
// wholly accessible (nothing is promised about a partial copy).
bool guest_copy_out(void *guest, const void *host, size_t length);
bool guest_copy_in(void *host, const void *guest, size_t length);

// Reads a NUL-terminated guest text into out (size bytes, NUL included).
// 0; 14 (bad address) for a null or unreadable text; 36 (name too long)
// when no NUL comes within size bytes.
int guest_text_in(char *out, size_t size, const char *guest);

// Reads at most `limit` bytes of a guest text, stopping at its NUL, into out
// (limit + 1 bytes, always NUL-terminated). False when unreadable.
bool guest_text_prefix(char *out, size_t limit, const char *guest);
