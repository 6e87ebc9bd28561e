// Fixed-width names used throughout the graphics library.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

using f32 = float;
using f64 = double;

// Guest virtual and physical addresses.
using VAddr = std::uintptr_t;
using PAddr = std::uintptr_t;

static_assert(sizeof(f32) == 4 && sizeof(f64) == 8);
