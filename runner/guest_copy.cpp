// Guest buffer copies through process_vm_readv/process_vm_writev on the
// process itself: the kernel reports a range it cannot access instead of
// raising a fault in the runner.
#include "runner/guest_copy.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "interface/runtime_api.h"

namespace {

// Cleared when the kernel refuses the calls (no ptrace access to oneself):
// the copies then fall back to ordinary copies.
std::atomic<bool> vm_calls{true};

constexpr uint64_t PIECE = 4096;

bool vm_copy(void *local, void *remote, size_t length, bool to_remote) {
  while (length > 0) {
    const iovec here{local, length};
    const iovec there{remote, length};
    const ssize_t n = to_remote ? process_vm_writev(getpid(), &here, 1, &there, 1, 0)
                                : process_vm_readv(getpid(), &here, 1, &there, 1, 0);
    if (n <= 0) {
      if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        vm_calls.store(false, std::memory_order_relaxed);
        return false;
      }
      return false;
    }
    local = static_cast<char *>(local) + n;
    remote = static_cast<char *>(remote) + n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool copy(void *local, void *remote, size_t length, bool to_remote) {
  if (length == 0) return true;
  if (remote == nullptr || !guest_range_ok(remote, length)) return false;
  if (vm_calls.load(std::memory_order_relaxed) && vm_copy(local, remote, length, to_remote))
    return true;
  // Refused by the kernel: an ordinary copy is safe only where the
  // guest-memory table holds the range (its fault handler serves protected
  // pages), or when the kernel does not offer the calls at all.
  if (vm_calls.load(std::memory_order_relaxed) &&
      !runtime_memory_is_mapped(reinterpret_cast<uint64_t>(remote), length))
    return false;
  if (to_remote)
    memcpy(remote, local, length);
  else
    memcpy(local, remote, length);
  return true;
}

}  // namespace

bool guest_range_ok(const void *address, uint64_t length) {
  const uint64_t start = reinterpret_cast<uint64_t>(address);
  return length == 0 || start + (length - 1) >= start;
}

bool guest_copy_out(void *guest, const void *host, size_t length) {
  return copy(const_cast<void *>(host), guest, length, true);
}

bool guest_copy_in(void *host, const void *guest, size_t length) {
  return copy(host, const_cast<void *>(guest), length, false);
}

extern "C" bool runtime_guest_read(uint64_t address, void *destination, uint64_t length) {
  return guest_copy_in(destination, reinterpret_cast<const void *>(address), length);
}

extern "C" bool runtime_guest_write(uint64_t address, const void *source, uint64_t length) {
  return guest_copy_out(reinterpret_cast<void *>(address), source, length);
}

int guest_text_in(char *out, size_t size, const char *guest) {
  if (guest == nullptr || size == 0) return 14;
  size_t done = 0;
  while (done < size) {
    // Never read past the page holding the text's next byte unless the text
    // goes on there.
    const uint64_t at = reinterpret_cast<uint64_t>(guest) + done;
    size_t piece = static_cast<size_t>(PIECE - at % PIECE);
    if (piece > size - done) piece = size - done;
    if (!guest_copy_in(out + done, guest + done, piece)) return 14;
    const void *nul = memchr(out + done, '\0', piece);
    if (nul != nullptr) return 0;
    done += piece;
  }
  out[size - 1] = '\0';
  return 36;
}

bool guest_text_prefix(char *out, size_t limit, const char *guest) {
  out[0] = '\0';
  if (guest == nullptr) return false;
  size_t done = 0;
  while (done < limit) {
    const uint64_t at = reinterpret_cast<uint64_t>(guest) + done;
    size_t piece = static_cast<size_t>(PIECE - at % PIECE);
    if (piece > limit - done) piece = limit - done;
    if (!guest_copy_in(out + done, guest + done, piece)) return false;
    if (memchr(out + done, '\0', piece) != nullptr) return true;
    done += piece;
  }
  out[limit] = '\0';
  return true;
}
