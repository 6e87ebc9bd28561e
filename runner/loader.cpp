/*
 * Holds the state of the loaded image and the low-level helpers that place, protect, patch and
 * enter it. Memory comes from the runtime's low map first and from an ordinary mapping otherwise.
 * Failures in allocation or protection do not return: they end the process through fail.
 * enter_on_stack saves the host's registers, switches to the given stack and restores both if the
 * entry returns.
 */
#include "runner/loader.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/families.h"
#include "runner/lifecycle.h"

uint8_t *image;
uint64_t image_size;
size_t page_size = 4096;
uintptr_t exe_base;
uint64_t image_size_for_watchdog;
volatile int gpu_enabled;
volatile int entered_game;
uint64_t import_count;
char *names;
uint64_t module_count;
boot_module modules[LOADER_MAX_MODULES];

void fail(const char *message) {
  fprintf(stderr, "ERROR: %s\n", message);
  runtime_exit(1);
}

void *allocate(size_t length) {
  void *p = runtime_low_map(length, PROT_READ | PROT_WRITE);
  if (p != nullptr) return p;
  p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fail("mmap failed");
  return p;
}

void protect(void *address, size_t length, uint64_t elf_flags) {
  int prot = PROT_NONE;
  if (elf_flags & 1) prot |= PROT_EXEC;
  if (elf_flags & 2) prot |= PROT_WRITE;
  if (elf_flags & 4) prot |= PROT_READ;
  if (mprotect(address, length, prot) != 0) fail("mprotect failed");
}

bool mapped(const boot_segment *segments, uint64_t count, uint64_t offset, uint64_t length) {
  for (uint64_t i = 0; i < count; ++i) {
    const boot_segment &s = segments[i];
    // The order of the tests keeps the unsigned subtractions from wrapping. With a segment at
    // 0x1000 of size 0x2000, offset 0x2800 and length 0x800 fit exactly (0x1800 <= 0x1800), while
    // length 0x801 does not.
    if (s.size >= length && offset >= s.offset && offset - s.offset <= s.size - length) return true;
  }
  return false;
}

int install_jump(uint64_t offset, uint64_t length, const void *target) {
  uint8_t *at = image + offset;
  // The CPU counts the jump from the end of the 5-byte instruction, hence at + 5.
  const int64_t displacement =
      reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(at + 5);
  if (displacement < INT32_MIN || displacement > INT32_MAX) return 0;
  const int32_t rel = static_cast<int32_t>(displacement);
  at[0] = 0xE9;
  memcpy(at + 1, &rel, 4);
  // Five bytes are written whatever length says, so it must be at least 5.
  if (length > 5) memset(at + 5, 0x90, length - 5);
  return 1;
}

// enter_on_stack(entry=rdi, arguments=rsi, exit_callback=rdx, stack_top=rcx)
asm(R"(
  .text
  .globl enter_on_stack
  .type enter_on_stack, @function
enter_on_stack:
  push %rbp
  mov %rsp, %rbp
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  mov %rdi, %rax
  mov %rsi, %rdi
  mov %rdx, %rsi
  and $-16, %rcx
  mov %rcx, %rsp
  call *%rax
  lea -40(%rbp), %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  pop %rbp
  ret
  .size enter_on_stack, .-enter_on_stack
)");

void guest_exit(void) { printf("Runtime: process finalizer callback reached\n"); }
