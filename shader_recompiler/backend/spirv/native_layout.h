// Word layouts of the GPU-direct draw data as generated shaders read them:
// the native table, the native draw record, the segment entry, the
// device-address page table, the fault bitmap and the mismatch report buffer.
// The host side that writes them and the tests that fill them by hand use
// these names too; nothing here emits code.
#pragma once

#include "common/types.h"

namespace Shader::Native {

// Guest buffers, vertex attributes and user-data words a record describes.
inline constexpr u32 MaxBuffers = 40;
inline constexpr u32 MaxAttributes = 16;
inline constexpr u32 MaxUserData = 16;

// "native_table": u32 words written by the host once per draw batch.
namespace Table {
inline constexpr u32 RingBase = 0;              // added to the draw index
inline constexpr u32 RingMask = 1;              // ring index = (base + draw) & mask
inline constexpr u32 BufferWindowBase = 2;      // + t: guest address of byte 0 of buffer t's window
inline constexpr u32 AttributeWindowBase = 42;  // + a: the same for attribute a and "native_vbuf"
inline constexpr u32 UserDataOverrideMask = 58; // bit d: user data d from UserDataOverride + d
inline constexpr u32 BufferOverrideMask = 59;   // 59, 60: bit t % 32 of word 59 + t / 32
inline constexpr u32 UserDataOverride = 64;     // + d
inline constexpr u32 BufferSizeOverride = 80;   // + t: size in bytes
inline constexpr u32 GuestLowOverride = 120;    // + t: guest address bits 0..31
inline constexpr u32 GuestHighOverride = 160;   // + t / 4: bits 32..39 in byte t % 4
inline constexpr u32 PageTableAddress = 170;    // 170, 171: low, high
inline constexpr u32 RecordBlockAddress = 176;  // + 2k, + 2k + 1 for k = 0..16
inline constexpr u32 NumRecordBlocks = 17;
inline constexpr u32 SegmentEntryAddress = 210; // 210, 211
inline constexpr u32 FaultBufferAddress = 212;  // 212, 213
inline constexpr u32 SegmentSlotAddress = 214;  // 214, 215; 0: the record's own slot
inline constexpr u32 NumWords = 216;
} // namespace Table

// Native draw record: 176 u32 words per draw, in "native_records" at
// ring index x 176 or inside a record block.
namespace Record {
inline constexpr u32 UserData = 0;             // + d
inline constexpr u32 BufferGuestLow = 16;      // + t
inline constexpr u32 BufferSize = 56;          // + t, bytes
inline constexpr u32 AttributeGuestLow = 96;   // + a
inline constexpr u32 AttributeSize = 112;      // + a, readable bytes
inline constexpr u32 BindlessSlot = 128;       // 32 heap indices
inline constexpr u32 BufferGuestHigh = 160;    // + t / 4: bits 32..39 in byte t % 4
inline constexpr u32 AttributeGuestHigh = 170; // + a / 4
inline constexpr u32 NumWords = 176;
inline constexpr u32 Bytes = NumWords * 4;
} // namespace Record

// Segment entry: one u32 per draw index in the segment entry table.
namespace Segment {
inline constexpr u32 RecordIndexMask = 0xFFFF; // bits 0..15
inline constexpr u32 BlockShift = 24;          // bits 24..28
inline constexpr u32 BlockMask = 31;
inline constexpr u32 MaxBlock = 16;  // larger block numbers read block 16
inline constexpr u32 SlotShift = 29; // bits 29..31
inline constexpr u32 SlotBytes = 128;
inline constexpr u32 RecordSlotByteOffset = Record::BindlessSlot * 4;

[[nodiscard]] constexpr u32 MakeEntry(u32 record_index, u32 block, u32 slot) {
    return (record_index & RecordIndexMask) | ((block & BlockMask) << BlockShift) |
           (slot << SlotShift);
}
} // namespace Segment

// Device-address page table: one u64 per 16 KiB guest page, the device
// address of the page's first byte or 0. Fault bitmap: bit page % 32 of
// word page / 32.
inline constexpr u32 PageShift = 14;
inline constexpr u64 PageSize = 1ULL << PageShift;
inline constexpr u64 PageMask = PageSize - 1;
// Pages one translation marks in the fault bitmap at most.
inline constexpr u32 MaxFaultPages = 256;
// The fault bitmap covers 2^26 pages (2^40 bytes): 8 MiB of words. A summary
// of 64 words follows it: bit c % 32 of summary word c / 32 is set with every
// mark in chunk c, the 32,768 pages (1,024 bitmap words) from c x 32,768, so
// that the parser reads only the chunks that hold marks.
inline constexpr u64 FaultBitmapPages = 1ULL << 26;
inline constexpr u32 FaultChunkShift = 15;
inline constexpr u32 FaultChunkWords = 1U << (FaultChunkShift - 5);
inline constexpr u32 FaultSummaryWord = static_cast<u32>(FaultBitmapPages / 32);
inline constexpr u32 FaultSummaryWords = static_cast<u32>(FaultBitmapPages >> FaultChunkShift) / 32;
inline constexpr u64 FaultBufferBytes = (u64{FaultSummaryWord} + FaultSummaryWords) * 4;

// "native_pt_dbg": mismatch reports of the two comparison modes.
namespace Report {
inline constexpr u32 PageTableCounter = 0;
inline constexpr u32 SegmentCounter = 1;
inline constexpr u32 PageTableFirst = 16;
inline constexpr u32 SegmentFirst = 2048;
inline constexpr u32 SlotWords = 16;
inline constexpr u32 WrittenWords = 8;
inline constexpr u32 LastSlot = 64; // slots 0..63 the first reports, 64 every later one
// Words the host gives the buffer.
inline constexpr u32 WordsWithSegments = SegmentFirst + SlotWords * (LastSlot + 1);
inline constexpr u32 WordsWithoutSegments = PageTableFirst + SlotWords * (LastSlot + 1);
} // namespace Report

// Guest address bits 32..39 of entry `index` packed four to a word.
[[nodiscard]] constexpr u32 HighByteWord(u32 index) {
    return index / 4;
}
[[nodiscard]] constexpr u32 HighByteShift(u32 index) {
    return 8 * (index % 4);
}

} // namespace Shader::Native
