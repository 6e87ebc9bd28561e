// Guest buffer copies: ordinary loads and stores in a few probe routines
// whose faults the runner's fault handler turns into a failed return, so a
// range the process cannot read or write makes the copy fail instead of
// raising a fault in the runner. Before that handler is installed (and in
// programs without it) copies go through process_vm_readv/process_vm_writev
// on the process itself, where the kernel reports an inaccessible range.
#include "runner/guest_copy.h"

#include <sys/ucontext.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "interface/runtime_api.h"
#include "runner/fault.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// The probe routines. Each is a leaf that touches the stack not at all, so a
// fault anywhere between guest_probe_begin and guest_probe_end may resume at
// guest_probe_fault, which returns false to the probe's caller. Loads of the
// small copies come before their stores; a longer copy is one rep movsb.
// All return true (1) when every access ran.
extern "C" {
bool guest_probe_copy(void *to, const void *from, size_t length);  // length > 0
// The first byte of every host page of the range (length > 0) written
// unchanged by an atomic or of zero, so that a store another thread makes
// to that byte meanwhile is never lost.
bool guest_probe_touch(void *guest, size_t length);
bool guest_probe_load8(const uint8_t *guest, uint8_t *value);
bool guest_probe_load32(const uint32_t *guest, uint32_t *value);
bool guest_probe_load64(const uint64_t *guest, uint64_t *value);
bool guest_probe_store32(uint32_t *guest, uint32_t value);
bool guest_probe_store64(uint64_t *guest, uint64_t value);
bool guest_probe_swap32(uint32_t *guest, uint32_t *expected, uint32_t desired, bool *done);
bool guest_probe_swap64(uint64_t *guest, uint64_t *expected, uint64_t desired, bool *done);
extern const char guest_probe_begin[], guest_probe_end[], guest_probe_fault[];
}

asm(R"(
        .text
        .p2align 4
        .globl guest_probe_begin, guest_probe_end, guest_probe_fault
        .globl guest_probe_copy, guest_probe_touch, guest_probe_load8, guest_probe_load32, guest_probe_load64
        .globl guest_probe_store32, guest_probe_store64, guest_probe_swap32, guest_probe_swap64
        .hidden guest_probe_begin, guest_probe_end, guest_probe_fault
        .hidden guest_probe_copy, guest_probe_touch, guest_probe_load8, guest_probe_load32, guest_probe_load64
        .hidden guest_probe_store32, guest_probe_store64, guest_probe_swap32, guest_probe_swap64
guest_probe_begin:
        .type guest_probe_copy, @function
guest_probe_copy:
        cmpq $16, %rdx
        ja 3f
        cmpq $8, %rdx
        jb 1f
        movq (%rsi), %rax
        movq -8(%rsi,%rdx), %rcx
        movq %rax, (%rdi)
        movq %rcx, -8(%rdi,%rdx)
        movl $1, %eax
        ret
1:      cmpq $4, %rdx
        jb 2f
        movl (%rsi), %eax
        movl -4(%rsi,%rdx), %ecx
        movl %eax, (%rdi)
        movl %ecx, -4(%rdi,%rdx)
        movl $1, %eax
        ret
2:      movq %rdx, %r8
        shrq $1, %r8
        movzbl (%rsi), %eax
        movzbl -1(%rsi,%rdx), %ecx
        movzbl (%rsi,%r8), %r9d
        movb %al, (%rdi)
        movb %cl, -1(%rdi,%rdx)
        movb %r9b, (%rdi,%r8)
        movl $1, %eax
        ret
3:      movq %rdx, %rcx
        rep movsb
        movl $1, %eax
        ret
        .size guest_probe_copy, .-guest_probe_copy
        .type guest_probe_touch, @function
guest_probe_touch:
        leaq -1(%rdi,%rsi), %rdx
1:      lock orb $0, (%rdi)
        orq $4095, %rdi
        incq %rdi
        cmpq %rdx, %rdi
        jbe 1b
        movl $1, %eax
        ret
        .size guest_probe_touch, .-guest_probe_touch
        .type guest_probe_load8, @function
guest_probe_load8:
        movzbl (%rdi), %eax
        movb %al, (%rsi)
        movl $1, %eax
        ret
        .size guest_probe_load8, .-guest_probe_load8
        .type guest_probe_load32, @function
guest_probe_load32:
        movl (%rdi), %eax
        movl %eax, (%rsi)
        movl $1, %eax
        ret
        .size guest_probe_load32, .-guest_probe_load32
        .type guest_probe_load64, @function
guest_probe_load64:
        movq (%rdi), %rax
        movq %rax, (%rsi)
        movl $1, %eax
        ret
        .size guest_probe_load64, .-guest_probe_load64
        .type guest_probe_store32, @function
guest_probe_store32:
        movl %esi, (%rdi)
        movl $1, %eax
        ret
        .size guest_probe_store32, .-guest_probe_store32
        .type guest_probe_store64, @function
guest_probe_store64:
        movq %rsi, (%rdi)
        movl $1, %eax
        ret
        .size guest_probe_store64, .-guest_probe_store64
        .type guest_probe_swap32, @function
guest_probe_swap32:
        movl (%rsi), %eax
        lock cmpxchgl %edx, (%rdi)
        movl %eax, (%rsi)
        sete (%rcx)
        movl $1, %eax
        ret
        .size guest_probe_swap32, .-guest_probe_swap32
        .type guest_probe_swap64, @function
guest_probe_swap64:
        movq (%rsi), %rax
        lock cmpxchgq %rdx, (%rdi)
        movq %rax, (%rsi)
        sete (%rcx)
        movl $1, %eax
        ret
        .size guest_probe_swap64, .-guest_probe_swap64
guest_probe_end:
guest_probe_fault:
        xorl %eax, %eax
        ret
)");

namespace {

// Set once the runner's fault handler is in place: the probes may run.
std::atomic<bool> probes_guarded{false};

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

// An ordinary copy with a resume point armed: a fault that the graphics
// library's handler does not take (a page the guest may not access that
// way) ends the copy with false instead of in the crash report.
bool guarded_copy(void *to, const void *from, size_t length) {
  jmp_buf resume;
  jmp_buf *const outer = runtime_fault_recover;
  if (setjmp(resume) != 0) {
    runtime_fault_recover = outer;
    return false;
  }
  runtime_fault_recover = &resume;
  memcpy(to, from, length);
  runtime_fault_recover = outer;
  return true;
}

bool copy(void *local, void *remote, size_t length, bool to_remote) {
  if (length == 0) return true;
  if (remote == nullptr || !guest_range_ok(remote, length)) return false;
  if (probes_guarded.load(std::memory_order_relaxed))
    return to_remote ? guest_probe_copy(remote, local, length)
                     : guest_probe_copy(local, remote, length);
  if (vm_calls.load(std::memory_order_relaxed) && vm_copy(local, remote, length, to_remote))
    return true;
  // Refused by the kernel: guest memory the graphics side keeps protected
  // is copied by an ordinary copy, whose fault its handler serves; so is
  // everything when the kernel does not offer the calls. A page that stays
  // closed (read-only to a copy out, no access) fails the copy.
  if (vm_calls.load(std::memory_order_relaxed) &&
      !runtime_memory_is_mapped(reinterpret_cast<uint64_t>(remote), length))
    return false;
  return to_remote ? guarded_copy(remote, local, length) : guarded_copy(local, remote, length);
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

bool guest_writable(void *guest, size_t length) {
  char bytes[256];
  if (guest == nullptr || !guest_range_ok(guest, length)) return false;
  if (length == 0) return true;
  if (probes_guarded.load(std::memory_order_relaxed)) return guest_probe_touch(guest, length);
  for (size_t done = 0; done < length;) {
    const size_t piece = length - done < sizeof bytes ? length - done : sizeof bytes;
    char *at = static_cast<char *>(guest) + done;
    if (!guest_copy_in(bytes, at, piece) || !guest_copy_out(at, bytes, piece)) return false;
    done += piece;
  }
  return true;
}

namespace {

// The word accesses run in the probes (atomic on x86-64: aligned loads and
// stores, lock cmpxchg), so they need the fault handler in place.
bool probe_load(const uint8_t *guest, uint8_t *value) { return guest_probe_load8(guest, value); }
bool probe_load(const uint32_t *guest, uint32_t *value) { return guest_probe_load32(guest, value); }
bool probe_load(const uint64_t *guest, uint64_t *value) { return guest_probe_load64(guest, value); }
bool probe_store(uint32_t *guest, uint32_t value) { return guest_probe_store32(guest, value); }
bool probe_store(uint64_t *guest, uint64_t value) { return guest_probe_store64(guest, value); }
bool probe_swap(uint32_t *guest, uint32_t *expected, uint32_t desired, bool *done) {
  return guest_probe_swap32(guest, expected, desired, done);
}
bool probe_swap(uint64_t *guest, uint64_t *expected, uint64_t desired, bool *done) {
  return guest_probe_swap64(guest, expected, desired, done);
}

// ThreadSanitizer does not see the probes' accesses, so the word accesses
// tell it the order they give (acquire on loads, release on stores, both on
// swaps), as the compiler's atomics would.
#if defined(__SANITIZE_THREAD__)
void word_acquired(const void *at) { __tsan_acquire(const_cast<void *>(at)); }
void word_released(const void *at) { __tsan_release(const_cast<void *>(at)); }
#else
void word_acquired(const void *) {}
void word_released(const void *) {}
#endif

template <typename Word>
bool aligned_word(const Word *guest) {
  return guest != nullptr && reinterpret_cast<uintptr_t>(guest) % alignof(Word) == 0;
}

template <typename Word>
bool word_load(const Word *guest, Word *value) {
  Word read = 0;
  if (!aligned_word(guest) || !probe_load(guest, &read)) return false;
  word_acquired(guest);
  *value = read;
  return true;
}

template <typename Word>
bool word_store(Word *guest, Word value) {
  if (!aligned_word(guest)) return false;
  word_released(guest);
  return probe_store(guest, value);
}

template <typename Word>
bool word_swap(Word *guest, Word *expected, Word desired, bool *done) {
  Word seen = *expected;
  bool swapped = false;
  if (!aligned_word(guest)) return false;
  word_released(guest);
  if (!probe_swap(guest, &seen, desired, &swapped)) return false;
  word_acquired(guest);
  *expected = seen;
  *done = swapped;
  return true;
}

}  // namespace

void guest_copy_guard(void) { probes_guarded.store(true, std::memory_order_relaxed); }

bool guest_copy_resume(void *context) {
  greg_t *g = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  const auto at = static_cast<uintptr_t>(g[REG_RIP]);
  if (at < reinterpret_cast<uintptr_t>(guest_probe_begin) ||
      at >= reinterpret_cast<uintptr_t>(guest_probe_end))
    return false;
  g[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(guest_probe_fault));
  return true;
}

bool guest_word_load(const uint64_t *guest, uint64_t *value) { return word_load(guest, value); }
bool guest_word_store(uint64_t *guest, uint64_t value) { return word_store(guest, value); }
bool guest_word_swap(uint64_t *guest, uint64_t *expected, uint64_t desired, bool *done) {
  return word_swap(guest, expected, desired, done);
}

bool guest_word32_load(const uint32_t *guest, uint32_t *value) { return word_load(guest, value); }
bool guest_word32_store(uint32_t *guest, uint32_t value) { return word_store(guest, value); }
bool guest_word32_swap(uint32_t *guest, uint32_t *expected, uint32_t desired, bool *done) {
  return word_swap(guest, expected, desired, done);
}

extern "C" bool runtime_guest_read(uint64_t address, void *destination, uint64_t length) {
  return guest_copy_in(destination, reinterpret_cast<const void *>(address), length);
}

extern "C" bool runtime_guest_write(uint64_t address, const void *source, uint64_t length) {
  return guest_copy_out(reinterpret_cast<void *>(address), source, length);
}

extern "C" bool runtime_guest_word_load(uint64_t address, uint32_t bytes, uint64_t *value) {
  bool read = false;
  switch (bytes) {
    case 1: {
      uint8_t word = 0;
      read = word_load(reinterpret_cast<const uint8_t *>(address), &word);
      *value = word;
      break;
    }
    case 4: {
      uint32_t word = 0;
      read = word_load(reinterpret_cast<const uint32_t *>(address), &word);
      *value = word;
      break;
    }
    case 8:
      read = word_load(reinterpret_cast<const uint64_t *>(address), value);
      break;
    default:
      break;
  }
  return read;
}

extern "C" bool runtime_guest_word_swap(uint64_t address, uint64_t *expected, uint64_t desired,
                                        bool *done) {
  return word_swap(reinterpret_cast<uint64_t *>(address), expected, desired, done);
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
