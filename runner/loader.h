// The loaded game image and the helpers the loader uses throughout.
#pragma once

#include <cstddef>
#include <cstdint>

enum { LOADER_MAX_MODULES = 16, IMPORT_NAME_SIZE = 128, TRAP_STUB_SIZE = 32 };

struct boot_segment {
  uint64_t offset;
  uint64_t size;
  uint64_t flags;  // ELF: 1 execute, 2 write, 4 read
};

struct boot_module {
  uint64_t start;
  uint64_t size;
  uint64_t init;
  uint64_t tls_offset;
  uint64_t tls_memory_size;
  uint64_t tls_file_size;
  uint64_t tls_module_id;
};

// Process-wide state of the loaded image (read by the import trap, the
// crash report and the watchdog).
extern uint8_t *image;  // host address of guest offset 0
extern uint64_t image_size;
extern size_t page_size;
extern uintptr_t exe_base;  // load address of the runner itself
extern uint64_t image_size_for_watchdog;
extern volatile int gpu_enabled;   // the graphics library has been initialised
extern volatile int entered_game;  // set just before the jump into the game
extern uint64_t import_count;
extern char *names;  // import_count x IMPORT_NAME_SIZE bytes
extern uint64_t module_count;
extern boot_module modules[LOADER_MAX_MODULES];

// Prints "ERROR: <message>" on standard error and exits with status 1.
[[noreturn]] void fail(const char *message);

// Read-write memory from the runtime's low map, else anywhere ("mmap failed").
void *allocate(size_t length);

// Page protection from ELF segment flags (1 execute, 2 write, 4 read).
void protect(void *address, size_t length, uint64_t elf_flags);

// True when one segment covers [offset, offset + length).
bool mapped(const boot_segment *segments, uint64_t count, uint64_t offset, uint64_t length);

// Writes a 5-byte relative jump at the image offset to target and fills the
// rest of length with no-ops; 0 without writing when the target is too far.
int install_jump(uint64_t offset, uint64_t length, const void *target);

// Calls entry(arguments, exit_callback) with the stack pointer at stack_top
// (rounded down to 16 bytes); returns if the entry ever returns.
extern "C" void enter_on_stack(const void *entry, void *arguments, void (*exit_callback)(void),
                               void *stack_top);

// The exit callback handed to the game.
void guest_exit(void);
