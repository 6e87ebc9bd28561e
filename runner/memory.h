// Guest memory: the backing pool, the area table, the console's memory calls
// and the low map. The `runtime_memory_` exports are declared in
// runtime_api.h; this header adds the console functions (bound to guest
// imports, System V calling convention) and the family's resolver and report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/families.h"  // runtime_memory_resolve, _report, runtime_low_map

// Console error codes of the memory family.
enum : int32_t {
  MEMORY_EINVAL = static_cast<int32_t>(0x80020016),
  MEMORY_ENOMEM = static_cast<int32_t>(0x8002000C),
  MEMORY_EACCES = static_cast<int32_t>(0x8002000D),
  MEMORY_EAGAIN = static_cast<int32_t>(0x80020023),
  MEMORY_EFAULT = static_cast<int32_t>(0x8002000E),
};

// Guest protection bits.
enum : uint32_t {
  MEMORY_CPU_READ = 0x01,
  MEMORY_CPU_WRITE = 0x02,
  MEMORY_CPU_EXEC = 0x04,
  MEMORY_GPU_READ = 0x10,
  MEMORY_GPU_WRITE = 0x20,
  MEMORY_PROT_VALID = 0x37,
};

// Mapping flags.
enum : int32_t {
  MEMORY_MAP_FIXED = 0x10,
  MEMORY_MAP_NO_OVERWRITE = 0x80,
  MEMORY_MAP_ANONYMOUS = 0x1000,
};

constexpr uint64_t MEMORY_PAGE = 16 * 1024;
constexpr uint64_t MEMORY_GIB = 1ull << 30;
constexpr uint64_t MEMORY_FLEXIBLE_SIZE = MEMORY_GIB;
constexpr uint64_t MEMORY_FLEXIBLE_BUDGET = 0x1C000000;

// Area kinds of the table.
enum : uint32_t { AREA_RESERVED = 1, AREA_DIRECT = 2, AREA_FLEXIBLE = 3 };

// One entry of sceKernelBatchMap (32 bytes, in guest memory).
struct memory_batch_entry {
  uint64_t start;
  uint64_t offset;
  uint64_t length;
  uint8_t protection;
  int8_t memory_type;
  uint8_t unused[2];
  uint32_t operation;
};
static_assert(sizeof(memory_batch_entry) == 32);

// The record sceKernelVirtualQuery fills (72 bytes).
struct memory_query_info {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  uint32_t protection;
  uint32_t memory_type;
  uint32_t flags;
  char name[32];
  uint32_t zero;
};
static_assert(sizeof(memory_query_info) == 72);

// The game image the loader placed (start and length): the backing calls
// read and write it through the fault-safe guest copies.
void memory_note_image(uint64_t start, uint64_t length);

// The direct-memory pool size in bytes for a `TOVI_DMEM_MB` text (null when
// unset): 5056..16384 MiB, else 5056 MiB.
uint64_t memory_pool_size_from_text(const char *text);

// The threads waiting in a memory call for hooks that other threads run for
// the events queued before it (the tests watch for a waiter).
extern "C" size_t memory_delivery_waiters(void);

// Console memory calls; each returns 0 or a console error code.
int64_t direct_size(void);
int32_t direct_allocate(int64_t search_start, int64_t search_end, uint64_t length,
                        uint64_t alignment, int32_t memory_type, int64_t *out_offset);
int32_t direct_map(uint64_t *address, uint64_t length, int32_t protection, int32_t flags,
                   int64_t offset, uint64_t alignment);
int32_t direct_map_named(uint64_t *address, uint64_t length, int32_t protection, int32_t flags,
                         int64_t offset, uint64_t alignment, const char *name);
int32_t direct_release(int64_t offset, uint64_t length);
int32_t direct_unmap(uint64_t address, uint64_t length);
int32_t release_flexible(uint64_t address, uint64_t length);
int32_t map_flexible(uint64_t *address, uint64_t length, int32_t protection, int32_t flags);
int32_t map_flexible_named(uint64_t *address, uint64_t length, int32_t protection, int32_t flags,
                           const char *name);
int32_t reserve_range(uint64_t *address, uint64_t length, int32_t flags, uint64_t alignment);
int32_t kernel_mprotect(uint64_t address, uint64_t length, int32_t protection);
int32_t query_protection(uint64_t address, uint64_t *out_start, uint64_t *out_end,
                         int32_t *out_protection);
int32_t virtual_query(uint64_t address, int32_t flags, memory_query_info *info, uint64_t info_size);
int32_t direct_memory_type(int64_t offset, int32_t *out_type, int64_t *out_start, int64_t *out_end);
int32_t batch_map(memory_batch_entry *entries, int32_t count, int32_t *out_processed);
int32_t batch_map2(memory_batch_entry *entries, int32_t count, int32_t *out_processed,
                   int32_t flags);
// POSIX forms: the address or -1 with the guest errno set; msync is always 0.
uint64_t posix_mmap(uint64_t address, uint64_t length, int32_t protection, int32_t flags,
                    int32_t fd, int64_t offset);
int32_t posix_msync(uint64_t address, uint64_t length, int32_t flags);
