// Driver runs for native recording's member path through a split command
// processor: a command buffer of DRAW_INDEX_2 packets, each followed by the
// driver's tag NOP, and the record ring and payloads the driver wrote for
// them (one slot, installed while the object lives). Stand-in renderer
// halves give every draw one pipeline with a vertex and a pixel stage
// (published into the program tables) and front-derived vertex inputs; a payload holds the same
// flattened words, user data and inputs, so a member built from its entry equals the record the
// ordinary path builds for the same draw. Each draw's flattened words past the user data were
// read from a table of its own (host memory, which the test runtime maps), which its payload
// names as their sources.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "pm4_builder.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/native/native_rec_front.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace test {

struct NativeRunStandIns {
    static constexpr u32 kSlot = 12;
    static constexpr u32 kRingWord = kSlot << 28 | 0x21;
    static constexpr u32 kVsFlat = 24;
    static constexpr u32 kPsFlat = 16;
    static constexpr u32 kAttributes = 4;
    static constexpr u32 kLayoutBytes = 16 + 32 * kAttributes + 16;
    static constexpr u32 kTagNop = 0xC0021000;
    static constexpr u32 kTagKind = 0x4E415431; // "NAT1"
    static constexpr u64 kIndexBase = 0x10000;
    static constexpr u32 kVsProgram = 0x1000;
    static constexpr u32 kPsProgram = 0x2000;
    static constexpr u32 kTableWords = kVsFlat - 16;

    static inline int vertex = 1;
    static inline int pixel = 2;
    static inline int pipeline = 3;
    static inline std::array<u32, 16> vs_user{};
    static inline std::array<u32, 16> ps_user{};
    static inline std::array<u32, kVsFlat> vs_flat{};
    static inline std::array<u32, kPsFlat> ps_flat{};

    static void Fill() {
        for (u32 i = 0; i < 16; ++i) {
            vs_user[i] = 0x100 + i;
            ps_user[i] = 0x200 + i;
        }
        for (u32 j = 0; j < kVsFlat; ++j) {
            vs_flat[j] = 0x1000 + j;
        }
        for (u32 j = 0; j < kPsFlat; ++j) {
            ps_flat[j] = 0x2000 + j;
        }
    }

    static void PrepareDraw(const AmdGpu::Liverpool&, AmdGpu::CpSplit::SplitDraw& draw,
                            AmdGpu::CpSplit::FrontStages& front) {
        draw.pipeline = &pipeline;
        front.valid = true;
        front.published = true;
        front.stages[0] = {&pixel, ps_user, ps_flat, u64{kPsProgram} << 8};
        front.stages[AmdGpu::CpSplit::kVertexStage] = {&vertex, vs_user, vs_flat,
                                                       u64{kVsProgram} << 8};
    }

    // Attribute a's 32 bytes are 0x40 + a; one binding range of zeros.
    static u32 DeriveInputs(const AmdGpu::CpSplit::SplitDraw&, const AmdGpu::CpSplit::BoundStage&,
                            const AmdGpu::Regs&, AmdGpu::CpSplit::VertexInputsDerived& out) {
        out.attribute_count = kAttributes;
        out.range_count = 1;
        for (u32 a = 0; a < kAttributes; ++a) {
            std::memset(&out.attributes[a], static_cast<int>(0x40 + a), sizeof(out.attributes[a]));
        }
        std::memset(&out.ranges[0], 0, sizeof(out.ranges[0]));
        return out.PackedSize();
    }

    static bool NativeStages(const void* of, const void** v, const void** p) {
        if (of != &pipeline) {
            return false;
        }
        *v = &vertex;
        *p = &pixel;
        return true;
    }

    static bool PrepareMember(const AmdGpu::Liverpool&, AmdGpu::CpSplit::SplitDraw& draw) {
        draw.draw_class = 0;
        draw.skip = 0;
        return true;
    }

    // Installs the stand-ins (the executors are left to the caller).
    static void Install() {
        Fill();
        auto& hooks = AmdGpu::Liverpool::split_record_hooks;
        hooks = {};
        hooks.prepare_draw = &PrepareDraw;
        hooks.derive_vertex_inputs = &DeriveInputs;
        hooks.native_stages = &NativeStages;
        hooks.prepare_member = &PrepareMember;
    }
};

// `runs` driver runs of `length` draws each.
class NativeDrawRuns {
public:
    using S = NativeRunStandIns;

    NativeDrawRuns(u32 runs, u32 length) : length_{length}, draws_{runs * length} {
        Pm4Stream stream;
        std::vector<size_t> at;
        for (u32 n = 0; n < draws_; ++n) {
            at.push_back(stream.DrawIndex2(3, S::kIndexBase));
            stream.Raw({S::kTagNop, S::kTagKind, S::kRingWord, n});
        }
        words_ = stream.Words();
        tables_.assign(u64{draws_} * S::kTableWords, 0);
        for (u32 n = 0; n < draws_; ++n) {
            std::copy_n(S::vs_flat.begin() + 16, S::kTableWords, &tables_[n * S::kTableWords]);
        }
        ring_ = static_cast<AmdGpu::NativeRec::RingEntry*>(AmdGpu::NativeRec::ReserveZeroed(
            u64{AmdGpu::NativeRec::kRingRecords} * sizeof(AmdGpu::NativeRec::RingEntry)));
        payload_ =
            static_cast<u8*>(AmdGpu::NativeRec::ReserveZeroed(AmdGpu::NativeRec::kPayloadBytes));
        AmdGpu::NativeRec::g_rings[S::kSlot].store(ring_);
        AmdGpu::NativeRec::g_payloads[S::kSlot].store(payload_);
        S::Fill();
        u64 claim = 0;
        for (u32 n = 0; n < draws_; ++n) {
            const u32 position = n % length_;
            AmdGpu::NativeRec::DrawRecord rec{};
            rec.stamp = n + 1;
            rec.position = position;
            rec.tag = S::kRingWord;
            rec.head = n - position;
            rec.run_length = position == 0 ? length_ : 0;
            rec.packet = reinterpret_cast<uintptr_t>(&words_[at[n]]);
            rec.index_addr = S::kIndexBase;
            rec.index_count = 3;
            rec.derived = 1;
            rec.pipeline = reinterpret_cast<u64>(&S::pipeline);
            rec.vs_ud_dwords = S::kVsFlat;
            rec.ps_ud_dwords = S::kPsFlat;
            rec.vs_program = S::kVsProgram;
            rec.ps_program = S::kPsProgram;
            std::memcpy(rec.user_data.data(), S::vs_user.data(), 64);
            std::memcpy(rec.user_data.data() + 16, S::ps_user.data(), 64);
            rec.layout_bytes = S::kLayoutBytes;
            rec.payload_offset = claim;
            offsets_.push_back(claim);
            const std::vector<u32> block = Block(Table(n));
            AmdGpu::NativeRec::StoreWords(payload_ + claim, block.data(), block.size() * 4);
            claim += block.size() * 4;
            AmdGpu::NativeRec::BeginRecord(ring_[n]);
            AmdGpu::NativeRec::PublishRecord(ring_[n], rec);
        }
        AmdGpu::NativeRec::g_payload_claim[S::kSlot].value.store(claim);
    }
    ~NativeDrawRuns() {
        AmdGpu::NativeRec::g_rings[S::kSlot].store(nullptr);
        AmdGpu::NativeRec::g_payloads[S::kSlot].store(nullptr);
    }
    NativeDrawRuns(const NativeDrawRuns&) = delete;
    NativeDrawRuns& operator=(const NativeDrawRuns&) = delete;

    const std::vector<u32>& Words() const {
        return words_;
    }
    u32 Draws() const {
        return draws_;
    }
    // Overwrites flattened word `word` (vertex words first) of draw `n`'s
    // payload, as a game rewriting its constants after the draw call would.
    void RewriteFlat(u32 n, u32 word, u32 value) {
        AmdGpu::NativeRec::StoreWords(payload_ + offsets_[n] + 4 * u64{word}, &value, 4);
    }
    // Draw `n`'s table, whose words the walker read into the vertex stage's
    // flattened words from 16 on.
    u32* Table(u32 n) {
        return &tables_[u64{n} * S::kTableWords];
    }
    // Draw `n`'s sources section.
    AmdGpu::NativeRec::SourcesHead* Sources(u32 n) {
        return reinterpret_cast<AmdGpu::NativeRec::SourcesHead*>(
            payload_ + offsets_[n] + 4 * u64{kInputs} + S::kLayoutBytes);
    }

private:
    static constexpr u32 kInputs = (S::kVsFlat + S::kPsFlat + 1) / 2 * 2;

    // The payload of a draw: the flattened words of both stages, padding to
    // 8 bytes, the vertex inputs as the front derives them, then the sources
    // section: one range, `table`.
    static std::vector<u32> Block(const u32* table) {
        namespace NR = AmdGpu::NativeRec;
        std::vector<u32> block(kInputs + S::kLayoutBytes / 4 + NR::SourcesBytes(1) / 4, 0);
        NR::SourceRecorder sources;
        for (u32 w = 0; w < S::kTableWords; ++w) {
            sources.Add(reinterpret_cast<uintptr_t>(table + w), table[w]);
        }
        std::memcpy(block.data() + kInputs + S::kLayoutBytes / 4, &sources.Head(),
                    sizeof(NR::SourcesHead));
        std::memcpy(block.data() + kInputs + S::kLayoutBytes / 4 + 4, sources.Ranges(),
                    sizeof(NR::SourceRange));
        std::memcpy(block.data(), S::vs_flat.data(), 4 * S::kVsFlat);
        std::memcpy(block.data() + S::kVsFlat, S::ps_flat.data(), 4 * S::kPsFlat);
        u32* inputs = block.data() + kInputs;
        inputs[0] = S::kAttributes;
        inputs[1] = 1; // one binding
        for (u32 a = 0; a < S::kAttributes; ++a) {
            std::memset(inputs + 4 + 8 * a, static_cast<int>(0x40 + a), 32);
        }
        return block;
    }

    u32 length_;
    u32 draws_;
    std::vector<u32> words_;
    std::vector<u32> tables_;
    std::vector<u64> offsets_;
    AmdGpu::NativeRec::RingEntry* ring_ = nullptr;
    u8* payload_ = nullptr;
};

} // namespace test
