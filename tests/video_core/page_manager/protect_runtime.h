// The runner's exports as the page-manager tests need them: the protect
// calls are recorded (while recording is on), and those inside the test's
// arena are applied to it with mprotect, as the runner applies them to guest
// memory (within the game's own protection of a range, when one is set). Every other guest-memory
// export answers "not mapped".
#pragma once

#include <ostream>
#include <vector>

#include "common/types.h"
#include "video_core/page_manager/page_manager.h"

namespace test {

struct ProtectCall {
    u64 address;
    u64 length;
    bool read;
    bool write;

    bool operator==(const ProtectCall&) const = default;
};

inline void PrintTo(const ProtectCall& call, std::ostream* out) {
    *out << std::hex << "{0x" << call.address << " +0x" << call.length << " "
         << (call.read ? "r" : "-") << (call.write ? "w" : "-") << "}" << std::dec;
}

// Starts recording (dropping earlier calls) or stops it. Recording takes a
// mutex and allocates: keep it off while faults are handled.
void RecordProtects(bool on);
std::vector<ProtectCall> TakeProtects();

// Protect calls inside [base, base + size) change the host protection.
void SetArena(u64 base, u64 size);

// The game's own protection (PROT_* bits) of [base, base + size), applied
// now: protect calls there grant no more than it, as the runner's do.
// A size of 0 drops it.
void SetGameProtection(u64 base, u64 size, int protection);

// Zeroed read-write host memory at a free 4 MiB-aligned address below 512
// GiB (below 2 GiB under AddressSanitizer, whose shadow takes the rest;
// inside the guest address space, as the runner places guest memory),
// standing in for GPU-mapped guest memory: the arena of the protect calls
// while it lives. Stops the test program when no such address is free.
class GuestArena {
public:
    explicit GuestArena(u64 size);
    ~GuestArena();
    GuestArena(const GuestArena&) = delete;
    GuestArena& operator=(const GuestArena&) = delete;

    u8* At(u64 offset) const {
        return reinterpret_cast<u8*>(base + offset);
    }

    const u64 size;
    u64 base = 0;
};

// A rasterizer for page managers whose faults nobody takes: every range
// answers `mapped`, invalidations and reads are not taken.
class IdleRasterizer final : public VideoCore::GuestMemoryRasterizer {
public:
    explicit IdleRasterizer(bool mapped_ = false) : mapped{mapped_} {}
    bool IsMapped(u64, u64) override {
        return mapped;
    }
    bool InvalidateMemory(u64, u64, int) override {
        return false;
    }
    bool ReadMemory(u64, u64) override {
        return false;
    }
    bool mapped;
};

} // namespace test
