// Guest memory: direct and flexible memory over one shared backing file, the
// ordered table of guest areas, the console's memory calls, the backing
// access the graphics library uses, and the low map for the runner's own
// memory.
//
// Lock: one read-write lock over the table; `exclusive_depth` makes the write
// side re-entrant for its holder, whose reads then skip the read lock.
// `table_generation` is odd while the table changes, so readers may answer
// from their per-thread cache of 8 areas without the lock while it is even.
// GPU hook events are queued under the write lock and delivered after it is
// released, oldest first; the queue starts with 64 entries and grows, so a
// large batch, release or hook registration never overflows it. Any thread
// that flushes may deliver any thread's event, so a memory call returns only
// once every event queued before its flush has been delivered, by whichever
// thread (the GPU keys its kept lookups on what the hooks report). The lines a
// step under the write lock prints (maps, a failed flexible map) wait in the
// thread's own buffer until the lock is released, so no other thread's
// memory call waits for the terminal. The direct blocks in use are indexed
// in offset order (they never overlap): a lookup is a binary search.
#include "runner/memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <ctime>
#include <string>

#include "runner/families.h"
#include "runner/file.h"
#include "runner/guest_copy.h"
#include "interface/runtime_api.h"

// The calling thread's guest errno, from the thread family.
extern "C" int32_t *runtime_errno(void) __attribute__((weak));

extern "C" {
uint64_t runtime_disabled_optimizations = 0;
}

namespace {

constexpr uint64_t GIB = MEMORY_GIB;
constexpr uint64_t LOW_WINDOW_START = 8 * GIB;
constexpr uint64_t LOW_WINDOW_END = 32 * GIB;
constexpr uint64_t HIGH_WINDOW_START = 64 * GIB;
constexpr uint64_t HIGH_WINDOW_END = 1008 * GIB;
constexpr uint64_t LOW_MAP_START = 32 * GIB;
constexpr uint64_t LOW_MAP_END = 64 * GIB;
constexpr uint64_t DEFAULT_POOL_MB = 5056;
constexpr uint64_t MAX_POOL_MB = 16384;
constexpr size_t BLOCK_SLOTS = 4096;
constexpr size_t FLEXIBLE_PAGES = MEMORY_FLEXIBLE_SIZE / MEMORY_PAGE;
constexpr size_t CACHE_ENTRIES = 8;
constexpr size_t HOOK_QUEUE_START = 64;
constexpr uint64_t HOST_PAGE = 4096;

enum : uint32_t { EVENT_MAP = 0, EVENT_UNMAP = 1, EVENT_INVALIDATE = 2 };

struct area {
  uint64_t start;
  uint64_t end;
  uint32_t kind;
  uint32_t protection;
  uint32_t memory_type;
  uint64_t offset;
};

struct direct_block {
  uint64_t offset;
  uint64_t size;
  uint32_t memory_type;
  uint32_t in_use;
};

struct hook_event {
  uint32_t kind;
  uint64_t address;
  uint64_t length;
  uint64_t sequence;  // the order it was queued in
};

// An event a thread is delivering, on that thread's stack while its hook runs.
struct delivery {
  uint64_t sequence;
  delivery *next;
};

struct cache_entry {
  uint64_t generation;
  uint64_t start;
  uint64_t end;
  uint32_t kind;
  uint64_t offset;
};

struct region_cache {
  cache_entry entries[CACHE_ENTRIES];
  unsigned next;
};

// Table lock and generation.
pthread_rwlock_t memory_table_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
__attribute__((tls_model("initial-exec"))) thread_local int exclusive_depth;
std::atomic<uint64_t> table_generation{0};
__attribute__((tls_model("initial-exec"))) thread_local region_cache cache;

// Backing pool.
int pool_fd = -1;
uint8_t *backing_base = nullptr;

// Direct memory: the blocks by slot; the slots in use in offset order; the
// slots free for reuse (slots from `slots_touched` on were never used).
direct_block blocks[BLOCK_SLOTS];
uint16_t block_order[BLOCK_SLOTS];
size_t block_count;
uint16_t free_slots[BLOCK_SLOTS];
size_t free_slot_count;
size_t slots_touched;
static_assert(BLOCK_SLOTS <= 65536, "block slots are indexed by 16 bits");
size_t allocation_count;
size_t direct_map_count;
uint64_t live_bytes;

// Flexible memory.
uint64_t flexible_bitmap[FLEXIBLE_PAGES / 64];
size_t flexible_map_count;
uint64_t flexible_bytes;

// Area table.
area *vmas;
size_t vma_count;
size_t vma_capacity;

size_t protect_count;
std::atomic<size_t> query_count{0};

// GPU hooks and their queue (a ring that grows; it starts with 64 entries).
std::atomic<runtime_memory_hook> hooks[3];
pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
hook_event queue_start[HOOK_QUEUE_START];
hook_event *hook_queue = queue_start;
size_t queue_capacity = HOOK_QUEUE_START;
size_t queue_head;
size_t queue_count;
// Under `queue_lock`: the sequence number of the next event, the events whose
// hooks run now, and the threads waiting for one of those to return.
uint64_t queue_sequence;
delivery *deliveries;
size_t delivery_waiters;
pthread_cond_t delivered = PTHREAD_COND_INITIALIZER;
// Events queued and not yet delivered (their hooks have not returned).
std::atomic<size_t> undelivered{0};
// How many hooks this thread is inside: a flush from a hook does not wait.
__attribute__((tls_model("initial-exec"))) thread_local int delivering_depth;

std::atomic<bool> watcher_started{false};

uint64_t low_cursor = LOW_MAP_START;

// ---- small helpers ----

uint64_t memory_round_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

bool page_aligned(uint64_t value) { return value % MEMORY_PAGE == 0; }

bool power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

uint64_t pool_size() {
  static const uint64_t size = memory_pool_size_from_text(getenv("TOVI_DMEM_MB"));
  return size;
}

bool guest_low_allowed() {
  static const bool allowed = [] {
    const char *text = getenv("TOVI_GUEST_LOW");
    return text == nullptr || text[0] != '0';
  }();
  return allowed;
}

// Cached reads skip the table lock unless TOVI_LOCKFREE_READ=0.
bool lockfree_reads() {
  static const bool on = [] {
    const char *text = getenv("TOVI_LOCKFREE_READ");
    return text == nullptr || text[0] != '0';
  }();
  return on;
}

bool cached_lookups_disabled() {
  return (__atomic_load_n(&runtime_disabled_optimizations, __ATOMIC_RELAXED) & 1) != 0;
}

// Alignment argument of the console calls: 0 means one page.
bool valid_alignment(uint64_t *alignment) {
  if (*alignment == 0) *alignment = MEMORY_PAGE;
  return *alignment >= MEMORY_PAGE && *alignment <= pool_size() && power_of_two(*alignment);
}

int host_protection(uint32_t protection) {
  int host = PROT_NONE;
  if (protection & (MEMORY_CPU_WRITE | MEMORY_GPU_WRITE))
    host = PROT_READ | PROT_WRITE;
  else if (protection & (MEMORY_CPU_READ | MEMORY_GPU_READ))
    host = PROT_READ;
  if (protection & MEMORY_CPU_EXEC) host |= PROT_READ | PROT_EXEC;
  return host;
}

void set_guest_errno(int value) {
  if (runtime_errno != nullptr) *runtime_errno() = value;
}

// ---- lock ----

void write_lock() {
  if (exclusive_depth++ == 0) {
    pthread_rwlock_wrlock(&memory_table_lock);
    table_generation.fetch_add(1);
  }
}

// Lines printed under the write lock, per thread, and the stream of each.
struct deferred_lines {
  std::string out, err;
};
thread_local deferred_lines deferred;

// printf to stdout, or to stderr when `error`: at once when this thread
// holds no write lock, else once it is released.
__attribute__((format(printf, 2, 3))) void print_line(bool error, const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (exclusive_depth == 0) {
    fputs(line, error ? stderr : stdout);
    return;
  }
  (error ? deferred.err : deferred.out) += line;
}

void write_unlock() {
  if (--exclusive_depth == 0) {
    table_generation.fetch_add(1);
    pthread_rwlock_unlock(&memory_table_lock);
    if (!deferred.out.empty()) fputs(deferred.out.c_str(), stdout);
    if (!deferred.err.empty()) fputs(deferred.err.c_str(), stderr);
    deferred.out.clear();
    deferred.err.clear();
  }
}

// Takes the read lock unless this thread holds the write lock; returns
// whether it was taken.
bool read_lock() {
  if (exclusive_depth > 0) return false;
  pthread_rwlock_rdlock(&memory_table_lock);
  return true;
}

void read_unlock(bool taken) {
  if (taken) pthread_rwlock_unlock(&memory_table_lock);
}

// ---- region cache ----

// An entry valid at the even generation `generation` that holds the range.
// The most recently stored entry is checked first: reads cluster.
const cache_entry *cache_find(uint64_t generation, uint64_t address, uint64_t length) {
  for (unsigned i = 1; i <= CACHE_ENTRIES; ++i) {
    const cache_entry &entry = cache.entries[(cache.next + CACHE_ENTRIES - i) % CACHE_ENTRIES];
    if (entry.generation == generation && address >= entry.start && address < entry.end &&
        length <= entry.end - address)
      return &entry;
  }
  return nullptr;
}

// Caches an area found under the lock; nothing while the table is changing.
void cache_store(const area &found) {
  uint64_t generation = table_generation.load(std::memory_order_relaxed);
  if (generation & 1) return;
  cache_entry &entry = cache.entries[cache.next];
  cache.next = (cache.next + 1) % CACHE_ENTRIES;
  entry.generation = generation;
  entry.start = found.start;
  entry.end = found.end;
  entry.kind = found.kind;
  entry.offset = found.offset;
}

// The cached area holding the range at the current generation, or null.
const cache_entry *cache_current(uint64_t address, uint64_t length, uint64_t *generation) {
  *generation = table_generation.load(std::memory_order_acquire);
  if (*generation & 1) return nullptr;
  return cache_find(*generation, address, length);
}

// Whether the table is still at the generation a cached copy started at; the
// copy is ordered before this check.
bool generation_unchanged(uint64_t generation) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model fences; a read-modify-write orders the same.
  return table_generation.fetch_add(0, std::memory_order_acq_rel) == generation;
#else
  std::atomic_thread_fence(std::memory_order_acquire);
  return table_generation.load(std::memory_order_relaxed) == generation;
#endif
}

// ---- backing pool ----

bool pool_create_locked() {
  if (backing_base != nullptr) return true;
  uint64_t bytes = pool_size() + MEMORY_FLEXIBLE_SIZE;
  int fd = memfd_create("tovi-guest-memory", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return false;
  }
  void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (base == MAP_FAILED) {
    close(fd);
    return false;
  }
  pool_fd = fd;
  backing_base = static_cast<uint8_t *>(base);
  return true;
}

void pool_punch(uint64_t offset, uint64_t length) {
  if (pool_fd >= 0 && length != 0)
    fallocate(pool_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
              static_cast<off_t>(length));
}

// ---- hook queue ----

// Queues an event for the hooks (write lock held); nothing when its hook is
// not set. The ring grows instead of overflowing.
void queue_event(uint32_t kind, uint64_t address, uint64_t length) {
  if (hooks[kind].load(std::memory_order_relaxed) == nullptr) return;
  pthread_mutex_lock(&queue_lock);
  if (queue_count == queue_capacity) {
    size_t capacity = queue_capacity * 2;
    auto *grown = static_cast<hook_event *>(malloc(capacity * sizeof(hook_event)));
    if (grown == nullptr) {
      fprintf(stderr, "STOP: no memory for the GPU hook queue\n");
      _exit(21);
    }
    for (size_t i = 0; i < queue_count; i++)
      grown[i] = hook_queue[(queue_head + i) % queue_capacity];
    if (hook_queue != queue_start) free(hook_queue);
    hook_queue = grown;
    queue_capacity = capacity;
    queue_head = 0;
  }
  hook_queue[(queue_head + queue_count) % queue_capacity] = {kind, address, length,
                                                             queue_sequence++};
  queue_count++;
  undelivered.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&queue_lock);
}

// Calls a hook with this thread marked as delivering.
void call_hook(runtime_memory_hook hook, uint64_t address, uint64_t length) {
  delivering_depth++;
  hook(address, length);
  delivering_depth--;
}

// Whether an event queued before `bound` has not been delivered: its hook
// runs now or it is still queued (queue_lock held; the queue is in order).
bool undelivered_before(uint64_t bound) {
  for (const delivery *entry = deliveries; entry != nullptr; entry = entry->next) {
    if (entry->sequence < bound) return true;
  }
  return queue_count != 0 && hook_queue[queue_head].sequence < bound;
}

// Delivers the queued events, oldest first, each outside the table lock,
// then waits until the hooks for the events queued before this flush have
// returned. One thread at a time takes events off the queue, so that each
// hook returns before the next one starts (a batch's unmap and map of the
// same page keep their order); the others wait, and take over once it is
// done. A thread that holds the write lock leaves the events to its
// outermost operation. A flush from inside a hook delivers what it finds
// at once and does not wait: two threads each inside a hook for the other's
// event would wait for each other. The waiting thread holds no runner lock,
// so the hooks it waits for may call back into these calls.
void flush_hooks() {
  if (exclusive_depth > 0) return;
  // The count drops after a hook returns: none left means all were delivered.
  if (undelivered.load(std::memory_order_acquire) == 0) return;
  pthread_mutex_lock(&queue_lock);
  const uint64_t bound = queue_sequence;
  for (;;) {
    if (queue_count != 0 && (deliveries == nullptr || delivering_depth > 0)) {
      hook_event event = hook_queue[queue_head];
      queue_head = (queue_head + 1) % queue_capacity;
      queue_count--;
      delivery mine = {event.sequence, deliveries};
      deliveries = &mine;
      pthread_mutex_unlock(&queue_lock);
      runtime_memory_hook hook = hooks[event.kind].load(std::memory_order_acquire);
      if (hook != nullptr) call_hook(hook, event.address, event.length);
      pthread_mutex_lock(&queue_lock);
      delivery **link = &deliveries;
      while (*link != &mine) link = &(*link)->next;
      *link = mine.next;
      undelivered.fetch_sub(1, std::memory_order_release);
      if (delivery_waiters != 0) pthread_cond_broadcast(&delivered);
      continue;
    }
    if (delivering_depth > 0 || !undelivered_before(bound)) break;
    delivery_waiters++;
    pthread_cond_wait(&delivered, &queue_lock);
    delivery_waiters--;
  }
  pthread_mutex_unlock(&queue_lock);
}

// ---- area table (write lock held for every change) ----

// Index of the first area whose end is above the address.
size_t area_find(uint64_t address) {
  size_t low = 0, high = vma_count;
  while (low < high) {
    size_t middle = (low + high) / 2;
    if (vmas[middle].end > address)
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

// Caches the area at `index` (from area_find) when it holds the address.
void cache_if_inside(size_t index, uint64_t address) {
  if (index < vma_count && vmas[index].start <= address) cache_store(vmas[index]);
}

// Makes room for `extra` more areas; false when the table cannot grow.
bool area_room(size_t extra) {
  if (vma_count + extra <= vma_capacity) return true;
  size_t capacity = vma_capacity == 0 ? 256 : vma_capacity;
  while (capacity < vma_count + extra) capacity *= 2;
  auto *grown = static_cast<area *>(realloc(vmas, capacity * sizeof(area)));
  if (grown == nullptr) return false;
  vmas = grown;
  vma_capacity = capacity;
  return true;
}

void area_insert_at(size_t index, const area &entry) {
  memmove(&vmas[index + 1], &vmas[index], (vma_count - index) * sizeof(area));
  vmas[index] = entry;
  vma_count++;
}

void area_erase(size_t index, size_t count) {
  memmove(&vmas[index], &vmas[index + count], (vma_count - index - count) * sizeof(area));
  vma_count -= count;
}

// Splits the area that strictly contains the address (room for one needed).
void area_split(uint64_t address) {
  size_t index = area_find(address);
  if (index >= vma_count || vmas[index].start >= address) return;
  area tail = vmas[index];
  tail.start = address;
  tail.offset += address - vmas[index].start;
  vmas[index].end = address;
  area_insert_at(index + 1, tail);
}

// Returns a dropped flexible area's pages to the bitmap and the file.
void flexible_release_area(const area &entry) {
  uint64_t first = (entry.offset - pool_size()) / MEMORY_PAGE;
  uint64_t pages = (entry.end - entry.start) / MEMORY_PAGE;
  for (uint64_t page = first; page < first + pages && page < FLEXIBLE_PAGES; page++)
    flexible_bitmap[page / 64] &= ~(1ull << (page % 64));
  pool_punch(entry.offset, entry.end - entry.start);
  flexible_bytes -= entry.end - entry.start;
}

// Drops every area inside [start, end) after splitting at both ends (room
// for two needed); queues unmap events when asked.
void area_drop(uint64_t start, uint64_t end, bool queue_unmaps) {
  area_split(start);
  area_split(end);
  size_t first = area_find(start);
  size_t last = first;
  while (last < vma_count && vmas[last].start < end) {
    const area &entry = vmas[last];
    if (entry.kind == AREA_FLEXIBLE) flexible_release_area(entry);
    if (queue_unmaps && entry.kind != AREA_RESERVED)
      queue_event(EVENT_UNMAP, entry.start, entry.end - entry.start);
    last++;
  }
  area_erase(first, last - first);
}

// Length of the prefix of [address, address + length) that non-reserved
// areas cover without gaps.
uint64_t covered_prefix(uint64_t address, uint64_t length) {
  uint64_t position = address;
  uint64_t end = address + length < address ? UINT64_MAX : address + length;
  for (size_t index = area_find(address); position < end && index < vma_count; index++) {
    const area &entry = vmas[index];
    if (entry.start > position || entry.kind == AREA_RESERVED) break;
    position = entry.end;
  }
  return (position < end ? position : end) - address;
}

// Whether [start, end) holds memory the runner placed for itself: the part of
// it that the low map has handed out (the image, trap stubs, hook pages,
// thread stacks) and no guest area covers. Write lock held.
bool overlaps_runner_memory(uint64_t start, uint64_t end) {
  const uint64_t low = start > LOW_MAP_START ? start : LOW_MAP_START;
  const uint64_t high = end < low_cursor ? end : low_cursor;
  if (low >= high) return false;
  uint64_t position = low;
  for (size_t index = area_find(low); index < vma_count && vmas[index].start < high; index++) {
    if (vmas[index].start > position) return true;
    position = vmas[index].end;
    if (position >= high) return false;
  }
  return position < high;
}

// First fit of `length` bytes in [window_start, window_end) from the hint.
bool first_fit(uint64_t hint, uint64_t window_start, uint64_t window_end, uint64_t alignment,
               uint64_t length, uint64_t *found) {
  uint64_t candidate = memory_round_up(hint > window_start ? hint : window_start, alignment);
  for (;;) {
    if (candidate > window_end || window_end - candidate < length) return false;
    size_t index = area_find(candidate);
    if (index >= vma_count || candidate + length <= vmas[index].start) {
      *found = candidate;
      return true;
    }
    uint64_t next = memory_round_up(vmas[index].end, alignment);
    candidate = next > candidate ? next : candidate + alignment;
  }
}

// Places an area: chooses the address, maps it on the host and enters it in
// the table. Write lock held.
int32_t place(uint64_t *address, uint64_t length, uint32_t protection, int32_t flags,
              uint64_t alignment, uint32_t kind, uint32_t memory_type, uint64_t offset) {
  uint64_t at = *address;
  if (flags & MEMORY_MAP_FIXED) {
    if (at == 0 || !page_aligned(at) || at + length < at) return MEMORY_EINVAL;
    // A fixed map stays inside the guest's windows and replaces guest areas
    // only, never what the runner placed among them nor the runner's own
    // memory outside them (its code, data, heap and libraries).
    if (at < LOW_WINDOW_START || at >= HIGH_WINDOW_END || length > HIGH_WINDOW_END - at ||
        overlaps_runner_memory(at, at + length))
      return MEMORY_ENOMEM;
    if (flags & MEMORY_MAP_NO_OVERWRITE) {
      for (size_t index = area_find(at); index < vma_count && vmas[index].start < at + length;
           index++) {
        if (vmas[index].kind != AREA_RESERVED) return MEMORY_ENOMEM;
      }
    }
  } else {
    bool found = false;
    if (guest_low_allowed() && at < LOW_WINDOW_END)
      found = first_fit(at, LOW_WINDOW_START, LOW_WINDOW_END, alignment, length, &at);
    if (!found) found = first_fit(at, HIGH_WINDOW_START, HIGH_WINDOW_END, alignment, length, &at);
    if (!found) return MEMORY_ENOMEM;
  }
  if (!area_room(3)) return MEMORY_ENOMEM;

  void *host;
  if (kind == AREA_RESERVED) {
    host = mmap(reinterpret_cast<void *>(at), length, PROT_NONE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  } else {
    host = mmap(reinterpret_cast<void *>(at), length, host_protection(protection),
                MAP_SHARED | MAP_FIXED, pool_fd, static_cast<off_t>(offset));
  }
  if (host == MAP_FAILED) return MEMORY_ENOMEM;

  area_drop(at, at + length, false);
  area_insert_at(area_find(at), {at, at + length, kind, protection, memory_type, offset});
  if (kind == AREA_FLEXIBLE) flexible_bytes += length;
  if (kind != AREA_RESERVED) queue_event(EVENT_MAP, at, length);
  *address = at;
  return 0;
}

// ---- direct memory ----

// Position in the block order of the first block that ends after the offset.
size_t block_search(uint64_t offset) {
  size_t low = 0, high = block_count;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    const direct_block &block = blocks[block_order[middle]];
    if (block.offset + block.size <= offset)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

// The block in use that holds the pool offset, or null.
direct_block *block_holding(uint64_t offset) {
  size_t at = block_search(offset);
  if (at == block_count) return nullptr;
  direct_block &block = blocks[block_order[at]];
  return offset >= block.offset ? &block : nullptr;
}

bool block_slot_free() { return free_slot_count > 0 || slots_touched < BLOCK_SLOTS; }

// Enters a block in use that overlaps none; a slot must be free.
void block_add(uint64_t offset, uint64_t size, uint32_t memory_type) {
  uint16_t slot =
      free_slot_count > 0 ? free_slots[--free_slot_count] : static_cast<uint16_t>(slots_touched++);
  blocks[slot] = {offset, size, memory_type, 1};
  size_t at = block_search(offset);
  memmove(&block_order[at + 1], &block_order[at], (block_count - at) * sizeof block_order[0]);
  block_order[at] = slot;
  block_count++;
}

// Drops the block at a position of the block order.
void block_remove(size_t at) {
  uint16_t slot = block_order[at];
  blocks[slot].in_use = 0;
  free_slots[free_slot_count++] = slot;
  memmove(&block_order[at], &block_order[at + 1], (block_count - at - 1) * sizeof block_order[0]);
  block_count--;
}

// Whether blocks in use cover every byte of [offset, offset + length).
bool blocks_cover(uint64_t offset, uint64_t length) {
  uint64_t position = offset;
  while (position < offset + length) {
    direct_block *block = block_holding(position);
    if (block == nullptr) return false;
    position = block->offset + block->size;
  }
  return true;
}

int32_t direct_map_locked(uint64_t *address, uint64_t length, int32_t protection, int32_t flags,
                          int64_t offset, uint64_t alignment) {
  if (address == nullptr || offset < 0 || length == 0 || !page_aligned(length) ||
      !page_aligned(static_cast<uint64_t>(offset)) || !valid_alignment(&alignment) ||
      (static_cast<uint32_t>(protection) & ~MEMORY_PROT_VALID) != 0)
    return MEMORY_EINVAL;
  uint64_t start = static_cast<uint64_t>(offset);
  if (start + length < start || !blocks_cover(start, length)) return MEMORY_EINVAL;
  uint32_t memory_type = block_holding(start)->memory_type;
  int32_t result = place(address, length, static_cast<uint32_t>(protection), flags, alignment,
                         AREA_DIRECT, memory_type, start);
  if (result != 0) return result;
  direct_map_count++;
  print_line(false, "Runtime: mapped direct memory %p, size=%lu, prot=0x%x\n",
             reinterpret_cast<void *>(*address), static_cast<unsigned long>(length),
             static_cast<unsigned>(protection));
  return 0;
}

// ---- flexible memory ----

// First run of `pages` clear bits in the flexible bitmap.
bool flexible_find(uint64_t pages, uint64_t *first) {
  uint64_t run = 0;
  for (uint64_t page = 0; page < FLEXIBLE_PAGES; page++) {
    if (run == 0 && page % 64 == 0 && flexible_bitmap[page / 64] == ~0ull) {
      page += 63;
      continue;
    }
    if (flexible_bitmap[page / 64] & (1ull << (page % 64))) {
      run = 0;
      continue;
    }
    if (++run == pages) {
      *first = page + 1 - pages;
      return true;
    }
  }
  return false;
}

void flexible_mark(uint64_t first, uint64_t pages, bool used) {
  for (uint64_t page = first; page < first + pages; page++) {
    if (used)
      flexible_bitmap[page / 64] |= 1ull << (page % 64);
    else
      flexible_bitmap[page / 64] &= ~(1ull << (page % 64));
  }
}

void print_flexible_failure(uint64_t length, int32_t result) {
  print_line(true, "Runtime: flexible map of %lu bytes failed (0x%x), in use=%lu\n",
             static_cast<unsigned long>(length), static_cast<unsigned>(result),
             static_cast<unsigned long>(flexible_bytes));
}

int32_t map_flexible_locked(uint64_t *address, uint64_t length, int32_t protection, int32_t flags) {
  int32_t result = MEMORY_EINVAL;
  if (address != nullptr && length != 0 && page_aligned(length) &&
      (static_cast<uint32_t>(protection) & ~MEMORY_PROT_VALID) == 0) {
    result = MEMORY_ENOMEM;
    uint64_t pages = length / MEMORY_PAGE, first = 0;
    if (length <= MEMORY_FLEXIBLE_BUDGET - flexible_bytes && pool_create_locked() &&
        flexible_find(pages, &first)) {
      flexible_mark(first, pages, true);
      result = place(address, length, static_cast<uint32_t>(protection), flags, MEMORY_PAGE,
                     AREA_FLEXIBLE, 0, pool_size() + first * MEMORY_PAGE);
      if (result != 0) flexible_mark(first, pages, false);
    }
  }
  if (result != 0) {
    print_flexible_failure(length, result);
    return result;
  }
  flexible_map_count++;
  print_line(false, "Runtime: mapped flexible memory %p, size=%lu, prot=0x%x\n",
             reinterpret_cast<void *>(*address), static_cast<unsigned long>(length),
             static_cast<unsigned>(protection));
  return 0;
}

// ---- unmap and protect (write lock held) ----

int32_t unmap_locked(uint64_t address, uint64_t length, bool queue_unmaps) {
  if (!page_aligned(address) || length == 0) return MEMORY_EINVAL;
  uint64_t end = address + memory_round_up(length, MEMORY_PAGE);
  if (end <= address) return MEMORY_EINVAL;
  if (!area_room(2)) return MEMORY_ENOMEM;
  for (size_t index = area_find(address); index < vma_count && vmas[index].start < end; index++) {
    uint64_t from = vmas[index].start > address ? vmas[index].start : address;
    uint64_t to = vmas[index].end < end ? vmas[index].end : end;
    if (munmap(reinterpret_cast<void *>(from), to - from) != 0) {
      // Keep the table true to the host: drop only what is gone.
      area_drop(address, from, queue_unmaps);
      return MEMORY_EINVAL;
    }
  }
  area_drop(address, end, queue_unmaps);
  return 0;
}

int32_t mprotect_locked(uint64_t address, uint64_t length, int32_t protection,
                        int32_t memory_type) {
  if ((static_cast<uint32_t>(protection) & ~MEMORY_PROT_VALID) != 0) return MEMORY_EINVAL;
  uint64_t start = address & ~(MEMORY_PAGE - 1);
  if (address + length < address) return MEMORY_EINVAL;
  uint64_t end = memory_round_up(address + length, MEMORY_PAGE);
  if (end < start) return MEMORY_EINVAL;
  if (covered_prefix(start, end - start) != end - start) return MEMORY_EINVAL;
  if (end == start) return 0;
  if (mprotect(reinterpret_cast<void *>(start), end - start,
               host_protection(static_cast<uint32_t>(protection))) != 0)
    return MEMORY_EINVAL;
  if (!area_room(2)) return MEMORY_ENOMEM;
  area_split(start);
  area_split(end);
  for (size_t index = area_find(start); index < vma_count && vmas[index].start < end; index++) {
    vmas[index].protection = static_cast<uint32_t>(protection);
    if (memory_type >= 0) vmas[index].memory_type = static_cast<uint32_t>(memory_type);
  }
  queue_event(EVENT_INVALIDATE, start, end - start);
  protect_count++;
  return 0;
}

// ---- toggle watcher ----

void *toggle_watcher(void *argument) {
  const char *path = static_cast<const char *>(argument);
  pthread_setname_np(pthread_self(), "port:toggles");
  bool first = true;
  bool refused = false;
  unsigned long long previous = 0;
  for (;;) {
    unsigned long long mask = 0;
    // Read four times a second: a refused name is reported once.
    const Common::FS::GuardedFile toggles = Common::FS::OpenRegularForRead(path);
    const int fd = toggles.Refused() && refused ? -1 : own_file_kept(path, toggles, false);
    refused = toggles.Refused();
    if (FILE *file = fd >= 0 ? fdopen(fd, "r") : nullptr) {
      if (fscanf(file, "%llu", &mask) != 1) mask = 0;
      fclose(file);
    } else if (fd >= 0) {
      close(fd);
    }
    if (first || mask != previous) {
      first = false;
      previous = mask;
      __atomic_store_n(&runtime_disabled_optimizations, static_cast<uint64_t>(mask),
                       __ATOMIC_RELAXED);
      printf("Runtime: disabled optimizations mask=%llu\n", mask);
    }
    timespec pause = {0, 250 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return nullptr;
}

void start_toggle_watcher() {
  const char *path = getenv("TOVI_TOGGLE_FILE");
  if (path == nullptr || watcher_started.exchange(true)) return;
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&thread, &attributes, toggle_watcher, const_cast<char *>(path)) != 0)
    watcher_started.store(false);
  pthread_attr_destroy(&attributes);
}

// Copies between a guest range and the backing mapping under the read lock;
// false at the first byte outside a non-reserved area.
bool backing_walk(uint64_t address, uint8_t *host, uint64_t length, bool to_backing,
                  bool fill_cache) {
  bool taken = read_lock();
  bool whole = true;
  size_t index = area_find(address);
  if (fill_cache) cache_if_inside(index, address);
  while (length != 0) {
    if (index >= vma_count || vmas[index].start > address || vmas[index].kind == AREA_RESERVED) {
      whole = false;
      break;
    }
    const area &entry = vmas[index];
    uint64_t part = entry.end - address < length ? entry.end - address : length;
    uint8_t *backing = backing_base + entry.offset + (address - entry.start);
    if (to_backing)
      memcpy(backing, host, part);
    else
      memcpy(host, backing, part);
    address += part;
    host += part;
    length -= part;
    index++;
  }
  read_unlock(taken);
  return whole;
}

}  // namespace

namespace {

struct memory_nid {
  const char *import_name;
  void *function;
};

void *as_address(auto function) { return reinterpret_cast<void *>(function); }

// Bound by NID before the name table.
const memory_nid memory_nids[] = {
    {"pO96TwzOm5E#libkernel", as_address(direct_size)},
    {"rTXw65xmLIA#libkernel", as_address(direct_allocate)},
    {"L-Q3LEjIbgA#libkernel", as_address(direct_map)},
    {"MBuItvba6z8#libkernel", as_address(direct_release)},
    {"cQke9UuBQOk#libkernel", as_address(direct_unmap)},
};

const runtime_function memory_names[] = {
    {"sceKernelGetDirectMemorySize", as_address(direct_size)},
    {"sceKernelAllocateDirectMemory", as_address(direct_allocate)},
    {"sceKernelMapDirectMemory", as_address(direct_map)},
    {"sceKernelMapNamedDirectMemory", as_address(direct_map_named)},
    {"sceKernelReleaseDirectMemory", as_address(direct_release)},
    {"sceKernelMunmap", as_address(direct_unmap)},
    {"munmap", as_address(direct_unmap)},
    {"sceKernelReleaseFlexibleMemory", as_address(release_flexible)},
    {"sceKernelMapFlexibleMemory", as_address(map_flexible)},
    {"sceKernelMapNamedFlexibleMemory", as_address(map_flexible_named)},
    {"sceKernelReserveVirtualRange", as_address(reserve_range)},
    {"sceKernelMprotect", as_address(kernel_mprotect)},
    {"sceKernelQueryMemoryProtection", as_address(query_protection)},
    {"sceKernelVirtualQuery", as_address(virtual_query)},
    {"sceKernelGetDirectMemoryType", as_address(direct_memory_type)},
    {"sceKernelBatchMap", as_address(batch_map)},
    {"sceKernelBatchMap2", as_address(batch_map2)},
    {"mmap", as_address(posix_mmap)},
    {"msync", as_address(posix_msync)},
};

}  // namespace

uint64_t memory_pool_size_from_text(const char *text) {
  uint64_t megabytes = 0;
  bool valid = text != nullptr && text[0] != '\0';
  for (const char *c = text; valid && *c != '\0'; c++) {
    if (*c < '0' || *c > '9' || megabytes > MAX_POOL_MB)
      valid = false;
    else
      megabytes = megabytes * 10 + static_cast<uint64_t>(*c - '0');
  }
  if (!valid || megabytes < DEFAULT_POOL_MB || megabytes > MAX_POOL_MB) megabytes = DEFAULT_POOL_MB;
  return megabytes << 20;
}

// ---- console calls ----

// The guest's pointers (in/out addresses, out parameters, batch entries) are
// read and written through the guest-copy path; one the guest cannot access
// gives MEMORY_EFAULT. A null out pointer keeps the family's EINVAL.

namespace {

// Reads an in/out address and checks that it can be written back, before
// anything is mapped.
int32_t inout_address(uint64_t *guest, uint64_t *value) {
  if (guest == nullptr) return MEMORY_EINVAL;
  return guest_read(value, guest) && guest_writable(guest, sizeof *guest) ? 0 : MEMORY_EFAULT;
}

// Writes an optional out parameter; false when given and not writable.
template <typename T>
bool optional_out(T *guest, T value) {
  return guest == nullptr || guest_write(guest, value);
}

}  // namespace

int64_t direct_size(void) { return static_cast<int64_t>(pool_size()); }

int32_t direct_allocate(int64_t search_start, int64_t search_end, uint64_t length,
                        uint64_t alignment, int32_t memory_type, int64_t *out_offset) {
  if (search_start < 0 || search_end < 0 || out_offset == nullptr || length == 0 ||
      !page_aligned(length) || !valid_alignment(&alignment) || memory_type < 0 || memory_type > 10)
    return MEMORY_EINVAL;
  uint64_t start = static_cast<uint64_t>(search_start);
  uint64_t end = static_cast<uint64_t>(search_end);
  if (end > pool_size()) end = pool_size();
  if (start >= end || end - start < length) return MEMORY_EAGAIN;
  if (!guest_writable(out_offset, sizeof *out_offset)) return MEMORY_EFAULT;

  write_lock();
  if (!pool_create_locked()) {
    write_unlock();
    return MEMORY_ENOMEM;
  }
  uint64_t candidate = memory_round_up(start, alignment);
  bool fits = false;
  // The candidate moves past the first block that it overlaps until none
  // does: it is then in the lowest hole.
  while (block_slot_free() && candidate <= end && end - candidate >= length) {
    size_t at = block_search(candidate);
    if (at == block_count || blocks[block_order[at]].offset >= candidate + length) {
      fits = true;
      break;
    }
    const direct_block &block = blocks[block_order[at]];
    candidate = memory_round_up(block.offset + block.size, alignment);
  }
  if (fits) {
    block_add(candidate, length, static_cast<uint32_t>(memory_type));
    allocation_count++;
    live_bytes += length;
  }
  write_unlock();
  if (!fits) return MEMORY_EAGAIN;
  if (!guest_write(out_offset, static_cast<int64_t>(candidate))) return MEMORY_EFAULT;
  printf("Runtime: direct allocation offset=0x%lx, size=%lu bytes, type=%d\n",
         static_cast<unsigned long>(candidate), static_cast<unsigned long>(length), memory_type);
  return 0;
}

int32_t direct_map(uint64_t *address, uint64_t length, int32_t protection, int32_t flags,
                   int64_t offset, uint64_t alignment) {
  uint64_t at = 0;
  int32_t result = inout_address(address, &at);
  if (result != 0) return result;
  write_lock();
  result = direct_map_locked(&at, length, protection, flags, offset, alignment);
  write_unlock();
  flush_hooks();
  if (result == 0 && !guest_write(address, at)) result = MEMORY_EFAULT;
  return result;
}

int32_t direct_map_named(uint64_t *address, uint64_t length, int32_t protection, int32_t flags,
                         int64_t offset, uint64_t alignment, const char *name) {
  return direct_map(address, length, protection, flags, offset, alignment);
}

int32_t direct_release(int64_t offset, uint64_t length) {
  if (offset < 0 || !page_aligned(static_cast<uint64_t>(offset)) || !page_aligned(length))
    return MEMORY_EINVAL;
  if (length == 0) return 0;
  uint64_t start = static_cast<uint64_t>(offset);
  uint64_t end = start + length;
  if (end < start) return MEMORY_EINVAL;

  write_lock();
  int32_t result = 0;
  if (!blocks_cover(start, length)) result = MEMORY_EINVAL;
  // A block that the range splits in two needs a free slot for its tail.
  direct_block *holder = block_holding(start);
  if (result == 0 && holder != nullptr && holder->offset < start &&
      holder->offset + holder->size > end && !block_slot_free())
    result = MEMORY_EAGAIN;
  size_t direct_areas = 0;
  for (size_t index = 0; index < vma_count; index++)
    direct_areas += vmas[index].kind == AREA_DIRECT;
  if (result == 0 && !area_room(2 * direct_areas)) result = MEMORY_ENOMEM;

  if (result == 0) {
    // Unmap every direct area whose backing overlaps the range.
    for (size_t index = 0; index < vma_count;) {
      const area &entry = vmas[index];
      uint64_t backing_end = entry.offset + (entry.end - entry.start);
      if (entry.kind != AREA_DIRECT || entry.offset >= end || backing_end <= start) {
        index++;
        continue;
      }
      uint64_t from = entry.start + (entry.offset < start ? start - entry.offset : 0);
      uint64_t to = entry.start + ((backing_end < end ? backing_end : end) - entry.offset);
      munmap(reinterpret_cast<void *>(from), to - from);
      area_drop(from, to, true);
      index = area_find(to);
    }
    // Blocks are cut to the part before the range, dropped, and a block
    // that runs past the range keeps its tail.
    for (size_t at = block_search(start); at < block_count;) {
      direct_block &block = blocks[block_order[at]];
      if (block.offset >= end) break;
      uint64_t block_end = block.offset + block.size;
      uint32_t memory_type = block.memory_type;
      if (block.offset < start) {
        block.size = start - block.offset;
        at++;
      } else {
        block_remove(at);
      }
      if (block_end > end) {
        block_add(end, block_end - end, memory_type);
        break;
      }
    }
    live_bytes -= length;
    pool_punch(start, length);
  }
  write_unlock();
  flush_hooks();
  return result;
}

int32_t direct_unmap(uint64_t address, uint64_t length) {
  runtime_memory_hook unmap = hooks[EVENT_UNMAP].load(std::memory_order_acquire);
  if (unmap != nullptr && page_aligned(address) && length != 0)
    call_hook(unmap, address, memory_round_up(length, MEMORY_PAGE));
  write_lock();
  int32_t result = unmap_locked(address, length, false);
  write_unlock();
  return result;
}

int32_t release_flexible(uint64_t address, uint64_t length) {
  return direct_unmap(address, length);
}

int32_t map_flexible(uint64_t *address, uint64_t length, int32_t protection, int32_t flags) {
  uint64_t at = 0;
  // A null address is the locked step's invalid argument, with its line.
  int32_t result = address != nullptr ? inout_address(address, &at) : 0;
  if (result != 0) {
    print_flexible_failure(length, result);
    return result;
  }
  write_lock();
  result = map_flexible_locked(address != nullptr ? &at : nullptr, length, protection, flags);
  write_unlock();
  flush_hooks();
  if (result == 0 && !guest_write(address, at)) result = MEMORY_EFAULT;
  return result;
}

int32_t map_flexible_named(uint64_t *address, uint64_t length, int32_t protection, int32_t flags,
                           const char *name) {
  return map_flexible(address, length, protection, flags);
}

int32_t reserve_range(uint64_t *address, uint64_t length, int32_t flags, uint64_t alignment) {
  if (address == nullptr || length == 0 || !page_aligned(length) || !valid_alignment(&alignment))
    return MEMORY_EINVAL;
  uint64_t at = 0;
  int32_t result = inout_address(address, &at);
  if (result != 0) return result;
  write_lock();
  if (flags & MEMORY_MAP_FIXED) {
    size_t index = area_find(at);
    if (index < vma_count && vmas[index].start < at + length) result = MEMORY_ENOMEM;
  }
  if (result == 0) result = place(&at, length, 0, flags, alignment, AREA_RESERVED, 0, 0);
  write_unlock();
  if (result != 0) return result;
  if (!guest_write(address, at)) return MEMORY_EFAULT;
  printf("Runtime: reserved virtual range %p, size=%lu\n", reinterpret_cast<void *>(at),
         static_cast<unsigned long>(length));
  return 0;
}

int32_t kernel_mprotect(uint64_t address, uint64_t length, int32_t protection) {
  write_lock();
  int32_t result = mprotect_locked(address, length, protection, -1);
  write_unlock();
  flush_hooks();
  return result;
}

int32_t query_protection(uint64_t address, uint64_t *out_start, uint64_t *out_end,
                         int32_t *out_protection) {
  query_count.fetch_add(1, std::memory_order_relaxed);
  bool taken = read_lock();
  size_t index = area_find(address);
  if (index >= vma_count || vmas[index].start > address || vmas[index].kind == AREA_RESERVED) {
    read_unlock(taken);
    return MEMORY_EACCES;
  }
  uint32_t protection = vmas[index].protection;
  auto joins = [protection](const area &left, const area &right, const area &other) {
    return left.end == right.start && other.kind != AREA_RESERVED && other.protection == protection;
  };
  size_t low = index, high = index;
  while (low > 0 && joins(vmas[low - 1], vmas[low], vmas[low - 1])) low--;
  while (high + 1 < vma_count && joins(vmas[high], vmas[high + 1], vmas[high + 1])) high++;
  uint64_t start = vmas[low].start, end = vmas[high].end;
  read_unlock(taken);
  if (!optional_out(out_start, start) || !optional_out(out_end, end) ||
      !optional_out(out_protection, static_cast<int32_t>(protection)))
    return MEMORY_EFAULT;
  return 0;
}

int32_t virtual_query(uint64_t address, int32_t flags, memory_query_info *info,
                      uint64_t info_size) {
  if (info_size != sizeof(memory_query_info) || info == nullptr) return MEMORY_EINVAL;
  query_count.fetch_add(1, std::memory_order_relaxed);
  bool taken = read_lock();
  size_t index = area_find(address);
  bool found = index < vma_count && (vmas[index].start <= address || (flags & 1) != 0);
  area entry = found ? vmas[index] : area{};
  read_unlock(taken);
  if (!found) return MEMORY_EACCES;
  memory_query_info record = {};
  record.start = entry.start;
  record.end = entry.end;
  record.offset = entry.kind == AREA_DIRECT ? entry.offset : 0;
  record.protection = entry.protection;
  record.memory_type = entry.memory_type;
  const char *name = "reserved";
  if (entry.kind == AREA_DIRECT) {
    record.flags = 18;
    name = "direct";
  } else if (entry.kind == AREA_FLEXIBLE) {
    record.flags = 17;
    name = "flexible";
  }
  strncpy(record.name, name, sizeof(record.name) - 1);
  return guest_write(info, record) ? 0 : MEMORY_EFAULT;
}

int32_t direct_memory_type(int64_t offset, int32_t *out_type, int64_t *out_start,
                           int64_t *out_end) {
  bool taken = read_lock();
  direct_block *block = offset < 0 ? nullptr : block_holding(static_cast<uint64_t>(offset));
  direct_block found = block != nullptr ? *block : direct_block{};
  read_unlock(taken);
  if (block == nullptr) return MEMORY_EACCES;
  if (!optional_out(out_type, static_cast<int32_t>(found.memory_type)) ||
      !optional_out(out_start, static_cast<int64_t>(found.offset)) ||
      !optional_out(out_end, static_cast<int64_t>(found.offset + found.size)))
    return MEMORY_EFAULT;
  return 0;
}

int32_t batch_map2(memory_batch_entry *entries, int32_t count, int32_t *out_processed,
                   int32_t flags) {
  if (entries == nullptr || count < 0) return MEMORY_EINVAL;
  int32_t processed = 0, result = 0;
  write_lock();
  for (; processed < count; processed++) {
    auto *guest_entry = reinterpret_cast<memory_batch_entry *>(
        reinterpret_cast<uintptr_t>(entries) + static_cast<uint64_t>(processed) * sizeof *entries);
    memory_batch_entry entry;
    if (!guest_read(&entry, guest_entry)) {
      result = MEMORY_EFAULT;
      break;
    }
    const uint64_t requested = entry.start;
    switch (entry.operation) {
      case 0:
        result = direct_map_locked(&entry.start, entry.length, entry.protection, flags,
                                   static_cast<int64_t>(entry.offset), 0);
        break;
      case 1:
        result = unmap_locked(entry.start, entry.length, true);
        break;
      case 2:
        result = mprotect_locked(entry.start, entry.length, entry.protection, -1);
        break;
      case 3:
        result = map_flexible_locked(&entry.start, entry.length, entry.protection, flags);
        break;
      case 4:
        result = mprotect_locked(entry.start, entry.length, entry.protection, entry.memory_type);
        break;
      default:
        result = MEMORY_EINVAL;
        break;
    }
    if (result == 0 && entry.start != requested && !guest_write(&guest_entry->start, entry.start))
      result = MEMORY_EFAULT;
    if (result != 0) break;
  }
  write_unlock();
  flush_hooks();
  if (!optional_out(out_processed, processed) && result == 0) result = MEMORY_EFAULT;
  return result;
}

int32_t batch_map(memory_batch_entry *entries, int32_t count, int32_t *out_processed) {
  return batch_map2(entries, count, out_processed, MEMORY_MAP_FIXED);
}

uint64_t posix_mmap(uint64_t address, uint64_t length, int32_t protection, int32_t flags,
                    int32_t fd, int64_t offset) {
  if (!(flags & MEMORY_MAP_ANONYMOUS) || fd != -1 || offset != 0) {
    set_guest_errno(19);
    return UINT64_MAX;
  }
  uint64_t at = address;
  uint64_t rounded = length > UINT64_MAX - MEMORY_PAGE ? 0 : memory_round_up(length, MEMORY_PAGE);
  if (map_flexible(&at, rounded, protection, flags & MEMORY_MAP_FIXED) != 0) {
    set_guest_errno(12);
    return UINT64_MAX;
  }
  return at;
}

int32_t posix_msync(uint64_t address, uint64_t length, int32_t flags) { return 0; }

// ---- exports ----

namespace {

// The game image: [start, end), 0 before the loader names it.
std::atomic<uint64_t> image_start{0};
std::atomic<uint64_t> image_end{0};

bool inside_image(uint64_t address, uint64_t length) {
  const uint64_t start = image_start.load(std::memory_order_acquire);
  const uint64_t end = image_end.load(std::memory_order_acquire);
  return start != 0 && address >= start && address < end && length <= end - address;
}

}  // namespace

void memory_note_image(uint64_t start, uint64_t length) {
  image_end.store(start + length, std::memory_order_release);
  image_start.store(start, std::memory_order_release);
}

extern "C" {

bool runtime_memory_read_backing(uint64_t address, void *destination, uint64_t length) {
  if (length == 0) return true;
  if (inside_image(address, length)) {
    return guest_copy_in(destination, reinterpret_cast<const void *>(address), length);
  }
  bool lockfree = lockfree_reads() && !cached_lookups_disabled();
  if (lockfree) {
    uint64_t generation;
    const cache_entry *entry = cache_current(address, length, &generation);
    if (entry != nullptr && entry->kind != AREA_RESERVED) {
      memcpy(destination, backing_base + entry->offset + (address - entry->start), length);
      if (generation_unchanged(generation)) return true;
    }
  }
  return backing_walk(address, static_cast<uint8_t *>(destination), length, false, lockfree);
}

bool runtime_memory_write_backing(uint64_t address, const void *source, uint64_t length) {
  if (length == 0) return true;
  if (inside_image(address, length)) {
    return guest_copy_out(reinterpret_cast<void *>(address), source, length);
  }
  return backing_walk(address, static_cast<uint8_t *>(const_cast<void *>(source)), length, true,
                      false);
}

uint64_t runtime_memory_clamp(uint64_t address, uint64_t length) {
  uint64_t generation;
  if (!cached_lookups_disabled()) {
    const cache_entry *entry = cache_current(address, length, &generation);
    if (entry != nullptr && entry->kind != AREA_RESERVED) return length;
  }
  bool taken = read_lock();
  uint64_t covered = covered_prefix(address, length);
  cache_if_inside(area_find(address), address);
  read_unlock(taken);
  return covered;
}

bool runtime_memory_backing_alias(uint64_t address, uint64_t *alias, uint64_t *begin,
                                  uint64_t *end) {
  bool taken = read_lock();
  size_t index = area_find(address);
  bool found = index < vma_count && vmas[index].start <= address && address < vmas[index].end &&
               vmas[index].kind != AREA_RESERVED && backing_base != nullptr;
  uint64_t at = found ? reinterpret_cast<uint64_t>(backing_base) + vmas[index].offset +
                            (address - vmas[index].start)
                      : 0;
  read_unlock(taken);
  if (!found) return false;
  if (alias != nullptr) *alias = at;
  if (begin != nullptr) *begin = reinterpret_cast<uint64_t>(backing_base);
  if (end != nullptr)
    *end = reinterpret_cast<uint64_t>(backing_base) + pool_size() + MEMORY_FLEXIBLE_SIZE;
  return true;
}

bool runtime_memory_region(uint64_t address, uint64_t *start, uint64_t *end, bool *backed) {
  uint64_t generation;
  if (!cached_lookups_disabled()) {
    const cache_entry *entry = cache_current(address, 1, &generation);
    if (entry != nullptr) {
      if (start != nullptr) *start = entry->start;
      if (end != nullptr) *end = entry->end;
      if (backed != nullptr) *backed = entry->kind != AREA_RESERVED;
      return true;
    }
  }
  bool taken = read_lock();
  size_t index = area_find(address);
  if (index >= vma_count) {
    read_unlock(taken);
    return false;
  }
  area found = vmas[index];
  bool inside = found.start <= address;
  uint64_t gap_start = index > 0 ? vmas[index - 1].end : 0;
  if (inside) cache_store(found);
  read_unlock(taken);
  if (start != nullptr) *start = inside ? found.start : gap_start;
  if (end != nullptr) *end = inside ? found.end : found.start;
  if (backed != nullptr) *backed = inside && found.kind != AREA_RESERVED;
  return true;
}

bool runtime_memory_is_mapped(uint64_t address, uint64_t length) {
  if (length == 0) return true;
  uint64_t generation;
  if (!cached_lookups_disabled()) {
    const cache_entry *entry = cache_current(address, length, &generation);
    if (entry != nullptr && entry->kind != AREA_RESERVED) return true;
  }
  bool taken = read_lock();
  bool mapped = covered_prefix(address, length) == length;
  cache_if_inside(area_find(address), address);
  read_unlock(taken);
  return mapped;
}

// The GPU's page protections change host protections only: no event is queued,
// and none is delivered or waited for here. The GPU calls this while holding
// its own locks (the page manager's, a cache's), which an unmap or invalidate
// hook running in another thread may take; a wait here for that hook would
// never end.
void runtime_memory_gpu_protect(uint64_t address, uint64_t length, bool read, bool write) {
  if (length == 0) return;
  uint64_t end = address + length < address ? UINT64_MAX : address + length;
  int wanted = write ? PROT_READ | PROT_WRITE : read ? PROT_READ : PROT_NONE;
  bool taken = read_lock();
  for (size_t index = area_find(address); index < vma_count && vmas[index].start < end; index++) {
    const area &entry = vmas[index];
    if (entry.kind == AREA_RESERVED) continue;
    int own = host_protection(entry.protection);
    int host = (wanted & own) | (own & PROT_EXEC);
    uint64_t from = address & ~(HOST_PAGE - 1);
    uint64_t to = end > UINT64_MAX - HOST_PAGE ? end : memory_round_up(end, HOST_PAGE);
    if (from < entry.start) from = entry.start;
    if (to > entry.end) to = entry.end;
    mprotect(reinterpret_cast<void *>(from), to - from, host);
  }
  read_unlock(taken);
}

void runtime_memory_set_gpu_hooks(runtime_memory_hook map, runtime_memory_hook unmap,
                                  runtime_memory_hook invalidate) {
  start_toggle_watcher();
  write_lock();
  hooks[EVENT_MAP].store(map, std::memory_order_release);
  hooks[EVENT_UNMAP].store(unmap, std::memory_order_release);
  hooks[EVENT_INVALIDATE].store(invalidate, std::memory_order_release);
  if (map != nullptr) {
    for (size_t index = 0; index < vma_count; index++) {
      if (vmas[index].kind != AREA_RESERVED)
        queue_event(EVENT_MAP, vmas[index].start, vmas[index].end - vmas[index].start);
    }
  }
  write_unlock();
  flush_hooks();
}

int runtime_memory_create_pool(void) {
  write_lock();
  bool created = pool_create_locked();
  write_unlock();
  return created ? 0 : -1;
}

void runtime_memory_reserve(void) {}

void *runtime_low_map(size_t length, int host_protection) {
  if (length == 0 || length > LOW_MAP_END - LOW_MAP_START) return nullptr;
  uint64_t rounded = memory_round_up(length, MEMORY_PAGE);
  void *result = nullptr;
  write_lock();
  while (low_cursor + rounded <= LOW_MAP_END) {
    uint64_t at = low_cursor;
    low_cursor += rounded + MEMORY_PAGE;
    void *host = mmap(reinterpret_cast<void *>(at), rounded, host_protection,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (host == MAP_FAILED) continue;
    if (host != reinterpret_cast<void *>(at)) {  // kernels without NOREPLACE take a hint
      munmap(host, rounded);
      continue;
    }
    result = host;
    break;
  }
  write_unlock();
  return result;
}

void *runtime_memory_resolve(const char *name) {
  for (const memory_nid &entry : memory_nids) {
    if (strcmp(name, entry.import_name) == 0) return entry.function;
  }
  return runtime_lookup(memory_names, sizeof memory_names / sizeof memory_names[0], name);
}

size_t memory_delivery_waiters(void) {
  pthread_mutex_lock(&queue_lock);
  size_t waiters = delivery_waiters;
  pthread_mutex_unlock(&queue_lock);
  return waiters;
}

void runtime_memory_report(void) {
  bool taken = read_lock();
  printf("Runtime: direct memory allocations=%zu, maps=%zu, live=%lu, budget=%lu\n",
         allocation_count, direct_map_count, static_cast<unsigned long>(live_bytes),
         static_cast<unsigned long>(pool_size()));
  printf("Runtime: flexible maps=%zu, in use=%lu, protects=%zu, queries=%zu, regions=%zu\n",
         flexible_map_count, static_cast<unsigned long>(flexible_bytes), protect_count,
         query_count.load(std::memory_order_relaxed), vma_count);
  read_unlock(taken);
}

}  // extern "C"
