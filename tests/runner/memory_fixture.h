// Helpers of the guest-memory tests: a private stretch of guest address space
// to lay areas out in, and direct-memory blocks that are released afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runner/memory.h"
#include "interface/runtime_api.h"

namespace memory_test {

constexpr uint64_t PAGE = MEMORY_PAGE;
constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t GIB = 1ull << 30;

// A reservation of `length` bytes somewhere in the guest windows; the test
// maps fixed areas inside it. Everything in it is unmapped at the end.
class Scratch {
 public:
  explicit Scratch(uint64_t length) : length_(length) {
    uint64_t at = 0;
    EXPECT_EQ(reserve_range(&at, length, 0, 0), 0);
    base_ = at;
  }
  ~Scratch() { direct_unmap(base_, length_); }
  uint64_t at(uint64_t offset) const { return base_ + offset; }
  uint8_t *host(uint64_t offset) const { return reinterpret_cast<uint8_t *>(base_ + offset); }

 private:
  uint64_t base_ = 0;
  uint64_t length_;
};

// Flexible memory mapped at a fixed address of a scratch stretch.
inline int32_t MapFlexibleAt(uint64_t address, uint64_t length, int32_t protection = 0x33) {
  uint64_t at = address;
  int32_t result = map_flexible(&at, length, protection, MEMORY_MAP_FIXED);
  if (result == 0) {
    EXPECT_EQ(at, address);
  }
  return result;
}

// Direct memory allocated inside [window, window + 1 GiB); released at the end.
class DirectBlock {
 public:
  DirectBlock(uint64_t window, uint64_t length, int32_t type = 0) : length_(length) {
    EXPECT_EQ(direct_allocate(static_cast<int64_t>(window), static_cast<int64_t>(window + GIB),
                              length, 0, type, &offset_),
              0);
  }
  ~DirectBlock() { direct_release(offset_, length_); }
  int64_t offset() const { return offset_; }

 private:
  int64_t offset_ = -1;
  uint64_t length_;
};

}  // namespace memory_test
