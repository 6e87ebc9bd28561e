/* The memory family with pointers the game may not use that way: every case
   answers a code, then a normal map still works. */
#include "hostile.h"

/* An entry takes 32 bytes without padding: three 64-bit fields, four single bytes and a 32-bit
   operation. The cases below rely on that size to place an entry across a page end and to overflow
   a count. */
typedef struct {
  uint64_t start, offset, length;
  uint8_t protection;
  int8_t memory_type;
  uint8_t unused[2];
  uint32_t operation;
} batch_entry;

int sceKernelAllocateDirectMemory(int64_t start, int64_t end, uint64_t length, uint64_t alignment,
                                  int type, int64_t *offset);
int sceKernelMapDirectMemory(void **address, uint64_t length, int protection, int flags,
                             int64_t offset, uint64_t alignment);
int sceKernelReleaseFlexibleMemory(void *address, uint64_t length);
int sceKernelQueryMemoryProtection(void *address, void **start, void **end, int *protection);
int sceKernelVirtualQuery(void *address, int flags, void *info, uint64_t size);
int sceKernelGetDirectMemoryType(int64_t offset, int *type, int64_t *start, int64_t *end);
int sceKernelBatchMap(batch_entry *entries, int count, int *processed);
int sceKernelMprotect(void *address, uint64_t length, int protection);
int sceKernelMunmap(void *address, uint64_t length);

/* A page of the runner's own memory: the host variable the game imports. */
static void *runner_page(void) {
  /* Clearing the low bits rounds down to the page start, which needs a page size that is a power
     of two. With a page of 0x4000, 0x12345678 would become 0x12344000. */
  return as_pointer((uint64_t)(uintptr_t)&__stack_chk_guard & ~(HOSTILE_PAGE - 1));
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  int64_t offset = 0;
  /* The out pointer is the one bad argument: the normal allocate case near the end makes the same
     request with a good one. */
  CASE("allocate out read-only",
       sceKernelAllocateDirectMemory(0, 1ll << 30, HOSTILE_PAGE, 0, 0, (int64_t *)m.ro));
  CASE("allocate out unmapped",
       sceKernelAllocateDirectMemory(0, 1ll << 30, HOSTILE_PAGE, 0, 0, (int64_t *)m.none));
  /* The address is read as a hint and written back as the result. A read-only page passes the read
     and fails the write, so both directions need checking before anything is mapped. */
  CASE("map flexible in/out read-only",
       sceKernelMapFlexibleMemory((void **)m.ro, HOSTILE_PAGE, 0x03, 0));
  CASE("map flexible in/out unmapped",
       sceKernelMapFlexibleMemory((void **)m.none, HOSTILE_PAGE, 0x03, 0));
  CASE("map flexible in/out garbage",
       sceKernelMapFlexibleMemory((void **)as_pointer(GARBAGE), HOSTILE_PAGE, 0x03, 0));
  CASE("map direct in/out unmapped",
       sceKernelMapDirectMemory((void **)m.none, HOSTILE_PAGE, 0x03, 0, 0, 0));
  CASE("reserve in/out read-only", sceKernelReserveVirtualRange((void **)m.ro, HOSTILE_PAGE, 0, 0));
  CASE("query protection start read-only",
       sceKernelQueryMemoryProtection(m.rw, (void **)m.ro, 0, 0));
  CASE("query protection protection unmapped",
       sceKernelQueryMemoryProtection(m.rw, 0, 0, (int *)m.none));
  /* The record is 72 bytes and m.edge has 8 before the unmapped page, so 64 would land outside. */
  CASE("virtual query record past the mapping", sceKernelVirtualQuery(m.rw, 0, m.edge, 72));
  CASE("virtual query record read-only", sceKernelVirtualQuery(m.rw, 0, m.ro, 72));
  CASE("virtual query short record", sceKernelVirtualQuery(m.rw, 0, m.rw, 64));
  CASE("batch entries unmapped", sceKernelBatchMap((batch_entry *)m.none, 1, 0));
  /* Start and offset are readable here; length and what follows it are not. */
  CASE("batch entries running off the mapping",
       sceKernelBatchMap((batch_entry *)(m.none - 16), 1, 0));
  int processed = -1;
  /* With a count of 0 no entry needs reading, which leaves the write of the processed count as the
     access to refuse. */
  CASE("batch processed out read-only", sceKernelBatchMap((batch_entry *)m.rw, 0, (int *)m.ro));
  CASE("direct memory type unallocated", sceKernelGetDirectMemoryType(0, (int *)m.ro, 0, 0));

  /* Lengths at the edges, ranges wrapping past 2^64, the runner's memory. */
  void *at = 0;
  CASE("map flexible length 0", sceKernelMapFlexibleMemory(&at, 0, 0x03, 0));
  /* As a signed number this length is negative. */
  CASE("map flexible length 2^63", sceKernelMapFlexibleMemory(&at, 1ull << 63, 0x03, 0));
  /* Rounding this up to whole pages wraps: 2^64-1 plus page-1 gives page-2, which masks down to 0,
     so a check made after the rounding sees an empty length. */
  CASE("map flexible length ~0", sceKernelMapFlexibleMemory(&at, ~0ull, 0x03, 0));
  CASE("map flexible length one byte past a page",
       sceKernelMapFlexibleMemory(&at, HOSTILE_PAGE + 1, 0x03, 0));
  /* The range ends at exactly 2^64, which is 0 in 64 bits, so its end compares below its start. */
  at = as_pointer(0ull - HOSTILE_PAGE);
  CASE("map fixed at the last page of the address space",
       sceKernelMapFlexibleMemory(&at, HOSTILE_PAGE, 0x03, 0x10));
  /* The address is set again because the call before may have written to it. Two pages from here
     would run on into address 0. */
  at = as_pointer(0ull - HOSTILE_PAGE);
  CASE("map fixed wrapping past 2^64",
       sceKernelMapFlexibleMemory(&at, 2 * HOSTILE_PAGE, 0x03, 0x10));
  at = runner_page();
  CASE("map fixed over the runner's memory",
       sceKernelMapFlexibleMemory(&at, HOSTILE_PAGE, 0x03, 0x10));
  CASE("mprotect the runner's memory", sceKernelMprotect(runner_page(), HOSTILE_PAGE, 0x01));
  CASE("munmap the runner's memory", sceKernelMunmap(runner_page(), HOSTILE_PAGE));
  /* Reads the guard after the three calls aimed at its page. An unmapped page would fault here,
     and a fresh zeroed page in its place would give 1. */
  CASE("runner's memory still there", __stack_chk_guard != 0 ? 0 : 1);
  CASE("mprotect length ~0", sceKernelMprotect(m.rw, ~0ull, 0x03));
  /* The length is chosen so that start plus length comes to one page after wrapping. For m.rw at
     0x10000 and a page of 0x4000 the end would be 0x4000, far below the start. */
  CASE("mprotect wrapping past 2^64",
       sceKernelMprotect(m.rw, 0ull - (uint64_t)(uintptr_t)m.rw + HOSTILE_PAGE, 0x03));
  /* The value passed is 0x43: the usual 0x03 with the extra bit 0x40, so that bit is what must be
     refused. */
  CASE("mprotect protection 0x40", sceKernelMprotect(m.rw, HOSTILE_PAGE, 0x43));
  CASE("munmap length ~0", sceKernelMunmap(m.rw, ~0ull));
  CASE("munmap wrapping past 2^64",
       sceKernelMunmap(m.rw, 0ull - (uint64_t)(uintptr_t)m.rw + HOSTILE_PAGE));
  CASE("munmap unaligned", sceKernelMunmap(m.rw + 1, HOSTILE_PAGE));
  CASE("reserve alignment 3", sceKernelReserveVirtualRange(&at, HOSTILE_PAGE, 0, 3));
  /* This is 2^64 minus one page, the largest page-aligned length, so an alignment check passes and
     the size itself has to be refused. */
  CASE("allocate length ~0",
       sceKernelAllocateDirectMemory(0, 1ll << 30, ~0ull & ~(HOSTILE_PAGE - 1), 0, 0, &offset));
  CASE("allocate end below start",
       sceKernelAllocateDirectMemory(1ll << 30, 0, HOSTILE_PAGE, 0, 0, &offset));
  /* 2^63 is a power of two and passes a test for that alone; rounding an offset up to it is what
     can overflow. */
  CASE("allocate alignment 2^63",
       sceKernelAllocateDirectMemory(0, 1ll << 30, HOSTILE_PAGE, 1ull << 63, 0, &offset));
  CASE("batch count -1", sceKernelBatchMap((batch_entry *)m.rw, -1, &processed));
  /* The entries would take 2^31-1 times 32 bytes, almost 64 GiB. In 32 bits the product wraps to
     0xffffffe0, so it needs 64-bit arithmetic. */
  CASE("batch count 2^31-1 over one page",
       sceKernelBatchMap((batch_entry *)m.rw, 0x7fffffff, &processed));
  /* Shows that the refused mprotect and munmap calls left this page alone: the comma writes first,
     then the byte is read back. Later cases also use m.rw as an out record. */
  CASE("rw page still writable", (m.rw[0] = 1, m.rw[0] == 1 ? 0 : 1));

  /* The family still serves the game. */
  void *address = 0;
  CASE("normal map flexible", sceKernelMapFlexibleMemory(&address, HOSTILE_PAGE, 0x03, 0));
  CASE("normal virtual query", sceKernelVirtualQuery(address, 0, m.rw, 72));
  /* Needs the address that the normal map stored, and must come after the query that looks at it. */
  CASE("normal release", sceKernelReleaseFlexibleMemory(address, HOSTILE_PAGE));
  CASE("normal allocate", sceKernelAllocateDirectMemory(0, 1ll << 30, HOSTILE_PAGE, 0, 0, &offset));
  /* Uses the offset the allocation just before has stored, so the two cases keep this order. */
  CASE("normal memory type", sceKernelGetDirectMemoryType(offset, (int *)m.rw, 0, 0));
  CASE("normal batch", sceKernelBatchMap((batch_entry *)m.rw, 0, &processed));
  guest_print("hostile memory: done\n");
  exit(0);
}
