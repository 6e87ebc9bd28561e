// Random GCN programs whose blocks branch anywhere (most graphs irreducible),
// some blocks holding an EXEC-masked scope. Shared by the structuring tests
// and the structuring benchmark.
#pragma once

#include <algorithm>
#include <vector>

#include "common/types.h"

namespace gcn_test {

// A program of `count` blocks (at least 2), drawn from the generator `seed`
// (advanced): each block is a body, then a branch, a conditional branch to a
// random block or a plain fall-through; the last block ends the program.
// With a `reach`, every branch lands within that many blocks of its own, as
// in compiled code, where jumps stay near; without one (0) it lands anywhere.
inline std::vector<u32> RandomGraphProgram(u32 count, u32& seed, u32 reach = 0) {
    constexpr u32 kNop = 0xBF800000;         // s_nop 0
    constexpr u32 kEndPgm = 0xBF810000;      // s_endpgm
    constexpr u32 kSaveExec = 0xBE80246A;    // s_and_saveexec_b64 s[0:1], vcc
    constexpr u32 kVectorMove = 0x7E000280;  // v_mov_b32 v0, 0
    constexpr u32 kRestoreExec = 0xBEFE0400; // s_mov_b64 exec, s[0:1]
    constexpr u32 kTerminators[] = {0xBF820000, 0xBF840000, 0xBF850000, 0xBF880000,
                                    0xBF890000}; // branch, scc0, scc1, execz, execnz
    const auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    std::vector<std::vector<u32>> bodies(count);
    std::vector<u32> start(count + 1, 0);
    for (u32 i = 0; i < count; ++i) {
        bodies[i] = next() % 3 == 0 ? std::vector<u32>{kSaveExec, kVectorMove, kRestoreExec}
                                    : std::vector<u32>{kNop};
        start[i + 1] = start[i] + static_cast<u32>(bodies[i].size() + 1) * 4;
    }
    std::vector<u32> words;
    for (u32 i = 0; i < count; ++i) {
        words.insert(words.end(), bodies[i].begin(), bodies[i].end());
        if (i + 1 == count) {
            words.push_back(kEndPgm);
            continue;
        }
        u32 target = 0;
        if (reach == 0) {
            target = next() % count;
        } else {
            const u32 low = i > reach ? i - reach : 0;
            const u32 high = std::min(count - 1, i + reach);
            target = low + next() % (high - low + 1);
        }
        const s32 simm = (static_cast<s32>(start[target]) - static_cast<s32>(start[i + 1])) / 4;
        const u32 offset = static_cast<u32>(simm) & 0xFFFF;
        const u32 kind = next() % 6;
        words.push_back(kind < 5 ? kTerminators[kind] | offset : kNop);
    }
    return words;
}

} // namespace gcn_test
