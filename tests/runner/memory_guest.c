/* A guest that calls the memory family through its imports, as a game does,
   and checks each answer itself; every check prints "ok" or "FAILED". */
#include "guest.h"

/* Runs one pass over the memory calls in _start: direct memory with protections and queries,
   flexible memory, a reserved range filled by a batch, anonymous mmap, and last the unmaps and
   releases. check prints a verdict for each step and counts failures in a static counter, which
   decides the closing line and the exit status. The steps build on each other: offset, direct,
   named and reserved are set early and used by later checks, so moving or dropping a step changes
   what the rest see. */
typedef struct {
  uint64_t start, offset, length;
  uint8_t protection;
  int8_t memory_type;
  /* Fills bytes 26 and 27, so that operation starts at byte 28 and an entry takes 32 bytes. */
  uint8_t unused[2];
  uint32_t operation;
} batch_entry;

/* The fields add up to 72 bytes without padding: 24 + 12 + 32 + 4. The caller passes this size
   with the query, and a later check passes 64 to see a wrong size refused. */
typedef struct {
  uint64_t start, end, offset;
  uint32_t protection, memory_type, flags;
  char name[32];
  uint32_t zero;
} query_info;

int64_t sceKernelGetDirectMemorySize(void);
int sceKernelAllocateDirectMemory(int64_t start, int64_t end, uint64_t length, uint64_t alignment,
                                  int type, int64_t *offset);
int sceKernelMapDirectMemory(void **address, uint64_t length, int protection, int flags,
                             int64_t offset, uint64_t alignment);
int sceKernelMapNamedDirectMemory(void **address, uint64_t length, int protection, int flags,
                                  int64_t offset, uint64_t alignment, const char *name);
int sceKernelReleaseDirectMemory(int64_t offset, uint64_t length);
int sceKernelMunmap(void *address, uint64_t length);
int munmap(void *address, uint64_t length);
int sceKernelMapFlexibleMemory(void **address, uint64_t length, int protection, int flags);
int sceKernelReleaseFlexibleMemory(void *address, uint64_t length);
int sceKernelReserveVirtualRange(void **address, uint64_t length, int flags, uint64_t alignment);
int sceKernelMprotect(void *address, uint64_t length, int protection);
int sceKernelQueryMemoryProtection(void *address, void **start, void **end, int *protection);
int sceKernelVirtualQuery(void *address, int flags, query_info *info, uint64_t size);
int sceKernelGetDirectMemoryType(int64_t offset, int *type, int64_t *start, int64_t *end);
int sceKernelBatchMap(batch_entry *entries, int count, int *processed);
void *mmap(void *address, uint64_t length, int protection, int flags, int fd, int64_t offset);
int msync(void *address, uint64_t length, int flags);

static int failures;

/* A failed check does not end the run, so the checks after it still report; they may then fail
   only because of the first. */
static void check(int ok, const char *what) {
  if (!ok) failures++;
  guest_print(ok ? "ok " : "FAILED ");
  guest_print(what);
  guest_print("\n");
}

static int same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  /* Strings are equal only if both end together: "dir" against "direct" stops with a zero facing
     an 'e'. */
  return *a == *b;
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  const uint64_t page = 16384;
  check(sceKernelGetDirectMemorySize() == 5056ll << 20, "direct memory size");

  int64_t offset = -1;
  check(sceKernelAllocateDirectMemory(0, 1ll << 30, 4 * page, 0, 3, &offset) == 0,
        "allocate direct memory");
  void *direct = 0;
  check(sceKernelMapDirectMemory(&direct, 4 * page, 0x33, 0, offset, 0) == 0 && direct != 0,
        "map direct memory");
  volatile uint32_t *words = (volatile uint32_t *)direct;
  words[0] = 0x1234;
  void *named = 0;
  /* Both views map the same offset, so the word written through the first must show up in the
     second. The volatile accesses keep the compiler from dropping the write or the read. */
  check(sceKernelMapNamedDirectMemory(&named, page, 0x33, 0, offset, 0, "alias") == 0 &&
            *(volatile uint32_t *)named == 0x1234,
        "second view of the same direct memory");

  check(sceKernelMprotect((char *)direct + page, page, 0x01) == 0, "mprotect");
  void *start = 0, *end = 0;
  int protection = 0;
  /* The query address lies 8 bytes inside the changed page, and the answer must be exactly that
     page: the protection change has split it from its neighbours. */
  check(sceKernelQueryMemoryProtection((char *)direct + page + 8, &start, &end, &protection) == 0 &&
            start == (char *)direct + page && end == (char *)direct + 2 * page && protection == 1,
        "query protection");
  query_info info;
  check(sceKernelVirtualQuery(direct, 0, &info, sizeof info) == 0 && info.flags == 18 &&
            same(info.name, "direct") && info.memory_type == 3 && info.offset == (uint64_t)offset,
        "virtual query");
  check(sceKernelVirtualQuery(direct, 0, &info, 64) == (int)0x80020016, "virtual query size");
  int type = -1;
  int64_t block_start = 0, block_end = 0;
  check(sceKernelGetDirectMemoryType(offset, &type, &block_start, &block_end) == 0 && type == 3 &&
            block_end - block_start == (int64_t)(4 * page),
        "direct memory type");

  void *flexible = 0;
  check(sceKernelMapFlexibleMemory(&flexible, 2 * page, 0x03, 0) == 0, "map flexible memory");
  ((volatile char *)flexible)[2 * page - 1] = 7;
  check(sceKernelReleaseFlexibleMemory(flexible, 2 * page) == 0, "release flexible memory");
  check(sceKernelMapFlexibleMemory(&flexible, page + 1, 0x03, 0) == (int)0x80020016,
        "flexible length must be whole pages");

  void *reserved = 0;
  check(sceKernelReserveVirtualRange(&reserved, 4 * page, 0, 0) == 0, "reserve a range");
  /* Operation 3 maps flexible memory and 0 maps the last page of the direct block. Operation 9 is
     refused, so processed ends at 2. The first two mappings stay, which the write to the first
     page after the call relies on. */
  batch_entry batch[3] = {
      {(uint64_t)reserved, 0, page, 0x03, -1, {0, 0}, 3},
      {(uint64_t)reserved + page, (uint64_t)offset + 3 * page, page, 0x33, -1, {0, 0}, 0},
      {(uint64_t)reserved + 2 * page, 0, page, 0x03, -1, {0, 0}, 9},
  };
  int processed = -1;
  check(sceKernelBatchMap(batch, 3, &processed) == (int)0x80020016 && processed == 2,
        "batch map stops at the bad entry");
  ((volatile char *)reserved)[5] = 1;

  /* Only 100 bytes are asked for, yet the sync and unmap below use a whole page, the unit a
     mapping takes up. */
  void *anonymous = mmap(0, 100, 3, 0x1002, -1, 0);
  check(anonymous != (void *)-1, "anonymous mmap");
  ((volatile char *)anonymous)[99] = 1;
  check(msync(anonymous, page, 0) == 0, "msync");
  check(munmap(anonymous, page) == 0, "munmap");
  check(mmap(0, page, 3, 0x0002, 3, 0) == (void *)-1, "file mmap is refused");

  /* The range still holds two pages that were only reserved; one unmap must take them along with
     the two mapped ones. */
  check(sceKernelMunmap(reserved, 4 * page) == 0, "unmap the batch");
  check(sceKernelMunmap(named, page) == 0 && sceKernelMunmap(direct, 4 * page) == 0,
        "unmap direct memory");
  check(sceKernelReleaseDirectMemory(offset, 4 * page) == 0, "release direct memory");
  /* The block is already gone, so the same call that just succeeded must now give an error. */
  check(sceKernelReleaseDirectMemory(offset, 4 * page) == (int)0x80020016, "release twice");
  guest_print(failures ? "memory guest: FAILED\n" : "memory guest: all ok\n");
  exit(failures ? 1 : 0);
}
