// Handles of objects whose name the game keeps in its own memory (mutexes and
// condition variables): a 64-bit word {tag u8, generation u24, index u32}
// instead of a host address. A lookup checks the tag (the object kind), the
// index against the slots made so far and the generation against the slot's
// current one, so a garbage word, another kind's handle or a destroyed
// object's handle finds nothing and the caller answers its invalid-object
// code; a host address never comes from guest memory.
//
// Records live in chunks of 1024 slots that are never freed or moved, so a
// lookup needs no lock and a record stays valid memory even when another
// thread destroys its object at the same time. A destroyed slot goes on a
// free list and comes back with the next generation; a slot whose
// generation has reached its last value is retired instead, so that a
// generation never comes round again to name a new object with an old
// handle. Creation and destruction hold the table's mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

template <typename Record>
class handle_table {
 public:
  static constexpr uint32_t CHUNK_SLOTS = 1024;
  static constexpr uint32_t MAX_CHUNKS = 1024;

  explicit constexpr handle_table(uint8_t tag) : tag_(tag) {}

  // A free slot for a new object: its record (to be set up by the caller
  // before publishing the handle) and its handle; null when the table is full
  // or out of memory. The slot counts as live at once.
  Record *create(uint64_t *handle) {
    std::lock_guard lock(mutex_);
    uint32_t index = 0;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (used_ == CHUNK_SLOTS * MAX_CHUNKS) return nullptr;
      index = used_;
      if (index % CHUNK_SLOTS == 0) {
        slot *chunk = new (std::nothrow) slot[CHUNK_SLOTS];
        if (chunk == nullptr) return nullptr;
        chunks_[index / CHUNK_SLOTS].store(chunk, std::memory_order_release);
      }
      if (free_.capacity() <= used_) free_.reserve(2 * used_ + 64);  // destroy never allocates
      ++used_;
    }
    slot &s = at(index);
    const uint32_t generation =
        (s.generation.load(std::memory_order_relaxed) + 1) & GENERATION_MASK;
    s.generation.store(generation | LIVE, std::memory_order_release);
    *handle =
        (static_cast<uint64_t>(tag_) << 56) | (static_cast<uint64_t>(generation) << 32) | index;
    return &s.record;
  }

  // The record of a live handle of this table, else null.
  Record *find(uint64_t handle) const {
    if ((handle >> 56) != tag_) return nullptr;
    const uint32_t index = static_cast<uint32_t>(handle);
    if (index / CHUNK_SLOTS >= MAX_CHUNKS) return nullptr;
    slot *chunk = chunks_[index / CHUNK_SLOTS].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    slot &s = chunk[index % CHUNK_SLOTS];
    const uint32_t expected = static_cast<uint32_t>(handle >> 32) & GENERATION_MASK;
    if (s.generation.load(std::memory_order_acquire) != (expected | LIVE)) return nullptr;
    return &s.record;
  }

  // Whether `handle` still names `record`, a record this table's find gave
  // for that handle: one load of the slot's generation.
  bool names(const Record *record, uint64_t handle) const {
    const slot *s = reinterpret_cast<const slot *>(reinterpret_cast<const char *>(record) -
                                                   offsetof(slot, record));
    const uint32_t expected = static_cast<uint32_t>(handle >> 32) & GENERATION_MASK;
    return s->generation.load(std::memory_order_acquire) == (expected | LIVE);
  }

  // Ends a live handle: false when it is not live (already destroyed, or
  // never one of this table's). The record stays in place for the next use.
  bool destroy(uint64_t handle) {
    std::lock_guard lock(mutex_);
    if (find(handle) == nullptr) return false;
    slot &s = at(static_cast<uint32_t>(handle));
    const uint32_t generation = s.generation.load(std::memory_order_relaxed) & GENERATION_MASK;
    s.generation.store(generation, std::memory_order_release);
    if (generation != GENERATION_MASK) free_.push_back(static_cast<uint32_t>(handle));
    return true;
  }

  // Whether the word has this table's tag (live or not).
  bool tagged(uint64_t handle) const { return (handle >> 56) == tag_; }

 private:
  static constexpr uint32_t GENERATION_MASK = 0xFFFFFF;
  static constexpr uint32_t LIVE = 1u << 31;

  struct slot {
    std::atomic<uint32_t> generation{0};
    Record record;
  };

  slot &at(uint32_t index) const {
    return chunks_[index / CHUNK_SLOTS].load(std::memory_order_relaxed)[index % CHUNK_SLOTS];
  }

  const uint8_t tag_;
  std::mutex mutex_;
  uint32_t used_ = 0;
  std::vector<uint32_t> free_;
  std::atomic<slot *> chunks_[MAX_CHUNKS] = {};
};
