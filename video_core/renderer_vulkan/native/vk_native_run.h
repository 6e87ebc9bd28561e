// The GPU-visible formats of the GPU-direct draw path and the state of an
// open native run: the run block (member records, indexed indirect draw
// commands, the draw count word), the 704-byte member record and the
// 1024-byte native table the variant shaders read (their word numbers are
// those of shader_recompiler/backend/spirv/native_layout.h), the run record
// with its span cache, and the image key of a run's opener.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/native_layout.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

// Run block: offsets from the first member record.
namespace NativeRunBlock {
inline constexpr u32 kMaxDraws = 64;
inline constexpr u32 kRecordBytes = 704;
inline constexpr u32 kDraws = kMaxDraws * kRecordBytes;        // 0xb000
inline constexpr u32 kDrawBytes = 20;                          // VkDrawIndexedIndirectCommand
inline constexpr u32 kCount = kDraws + kMaxDraws * kDrawBytes; // 0xb500
inline constexpr u32 kReserved = kCount + 4;                   // 12 bytes, not written
inline constexpr u32 kBytes = kReserved + 12;                  // 0xb510
inline constexpr u32 kSegSlots = kBytes;                       // 256 bytes when segments are on
inline constexpr u32 kSegSlotBytes = 256;
inline constexpr u32 kTableBytes = 1024;
} // namespace NativeRunBlock

// One indexed indirect draw command as the run block holds it.
struct NativeDrawCommand {
    u32 index_count;
    u32 instance_count;
    u32 first_index;
    s32 vertex_offset;
    u32 first_instance;
};
static_assert(sizeof(NativeDrawCommand) == NativeRunBlock::kDrawBytes);

// The member record ("native_records"): all u32 words.
struct NativeMemberRecord {
    std::array<u32, 16> user_data;      // 0x000
    std::array<u32, 40> slot_offset;    // 0x040 (page-table mode: guest address bits 0-31)
    std::array<u32, 40> slot_range;     // 0x0e0
    std::array<u32, 16> vbuf_offset;    // 0x180
    std::array<u32, 16> vbuf_bound;     // 0x1c0
    std::array<u32, 32> bindless_words; // 0x200
    std::array<u32, 16> guest_high;     // 0x280: bits 32-39, slot s in byte s % 4 of word s / 4
                                        // (colour binding b: word 10 + b / 4)
};
static_assert(sizeof(NativeMemberRecord) == NativeRunBlock::kRecordBytes);
static_assert(offsetof(NativeMemberRecord, slot_offset) ==
              Shader::Native::Record::BufferGuestLow * 4);
static_assert(offsetof(NativeMemberRecord, slot_range) == Shader::Native::Record::BufferSize * 4);
static_assert(offsetof(NativeMemberRecord, vbuf_offset) ==
              Shader::Native::Record::AttributeGuestLow * 4);
static_assert(offsetof(NativeMemberRecord, vbuf_bound) ==
              Shader::Native::Record::AttributeSize * 4);
static_assert(offsetof(NativeMemberRecord, bindless_words) ==
              Shader::Native::Record::BindlessSlot * 4);
static_assert(offsetof(NativeMemberRecord, guest_high) ==
              Shader::Native::Record::BufferGuestHigh * 4);
static_assert(sizeof(NativeMemberRecord) == Shader::Native::Record::Bytes);

// The native table ("native_table"), 1024 bytes.
struct NativeTable {
    u32 ring_base;                        // word 0
    u32 ring_mask;                        // word 1
    std::array<u32, 40> slot_base;        // words 2-41
    std::array<u32, 16> vbuf_base;        // words 42-57
    u32 ud_mask;                          // 0xe8
    std::array<u32, 2> fixed_slots;       // 0xec, 0xf0
    std::array<u32, 3> zero0;             // 0xf4-0xff
    std::array<u32, 16> fixed_ud;         // 0x100
    std::array<u32, 40> fixed_range;      // 0x140
    std::array<u32, 40> fixed_guest_low;  // 0x1e0
    std::array<u32, 10> fixed_guest_high; // 0x280
    u64 page_table;                       // 0x2a8
    std::array<u32, 4> zero1;             // 0x2b0-0x2bf
    std::array<u64, 16> ring_address;     // 0x2c0: the 16 GPU record rings
    u64 records_address;                  // 0x340
    u64 seg_slots_address;                // 0x348
    u64 fault_buffer;                     // 0x350
    u64 bindless_address;                 // 0x358
    std::array<u32, 40> zero2;            // 0x360-0x3ff
};
static_assert(sizeof(NativeTable) == NativeRunBlock::kTableBytes);
static_assert(offsetof(NativeTable, slot_base) == Shader::Native::Table::BufferWindowBase * 4);
static_assert(offsetof(NativeTable, vbuf_base) == Shader::Native::Table::AttributeWindowBase * 4);
static_assert(offsetof(NativeTable, ud_mask) == Shader::Native::Table::UserDataOverrideMask * 4);
static_assert(offsetof(NativeTable, fixed_slots) == Shader::Native::Table::BufferOverrideMask * 4);
static_assert(offsetof(NativeTable, fixed_ud) == Shader::Native::Table::UserDataOverride * 4);
static_assert(offsetof(NativeTable, fixed_range) == Shader::Native::Table::BufferSizeOverride * 4);
static_assert(offsetof(NativeTable, fixed_guest_low) ==
              Shader::Native::Table::GuestLowOverride * 4);
static_assert(offsetof(NativeTable, fixed_guest_high) ==
              Shader::Native::Table::GuestHighOverride * 4);
static_assert(offsetof(NativeTable, page_table) == Shader::Native::Table::PageTableAddress * 4);
static_assert(offsetof(NativeTable, ring_address) == Shader::Native::Table::RecordBlockAddress * 4);
static_assert(offsetof(NativeTable, records_address) ==
              (Shader::Native::Table::RecordBlockAddress + 2 * 16) * 4);
static_assert(offsetof(NativeTable, seg_slots_address) ==
              Shader::Native::Table::SegmentEntryAddress * 4);
static_assert(offsetof(NativeTable, fault_buffer) == Shader::Native::Table::FaultBufferAddress * 4);
static_assert(offsetof(NativeTable, bindless_address) ==
              Shader::Native::Table::SegmentSlotAddress * 4);
static_assert(Shader::Native::Table::NumWords * 4 <= sizeof(NativeTable));

// A guest range placed in one buffer: all zero when empty.
struct NativeSpan {
    u64 begin;
    u64 end;
    u64 base;   // guest address of the buffer's first byte
    u64 buffer; // the buffer's handle
};

// Where a joining draw's vertex streams and indices lie.
struct NativeJoinVi {
    u32 index_size;
    u64 index_buffer;
    u64 index_offset;
    u32 stream_count;
    std::array<u64, 16> stream_buffer;
    std::array<u64, 16> stream_offset;
    std::array<u32, 16> stream_stride;
    // Bytes of the buffer holding each stream (0 where the placement did
    // not say).
    std::array<u64, 16> stream_buffer_bytes;
};

// The open run (default-constructed by the run's opening).
struct NativeRun {
    bool open{};
    bool ring{};
    u32 ring_tag{};
    u32 ring_opener{};
    u32 ring_ud_mask{};
    u64 ring_ud_masks{};
    u64 ring_fixed_slots{};
    bool legacy{};
    const void* pipeline{};
    u64 recorded_at_open{};
    u64 tick_at_open{};
    u64 ctx_stamp{};
    u64 payload_key{};
    u64 tex_gen{};
    u64 tex_meta_gen{};
    u64 image_epoch{};
    std::array<u32, 8> draw_words{};
    u32 draw_word8{};
    u32 index_size{};
    u64 index_buffer{};
    u32 stream_count{};
    std::array<u64, 16> stream_buffer{};
    std::array<u64, 16> stream_offset{};
    std::array<u32, 16> stream_stride{};
    // Plain runs: bytes of each stream's buffer from the stream's offset on,
    // what the run binds of it.
    std::array<u64, 16> stream_reach{};
    bool rebased{};
    u32 base_vertex{};
    bool colour{};
    u64 vbuf{};
    u32 vbuf_mask{};
    // Colour runs in page-table mode: the guest address of byte 0 of `vbuf`
    // (the records' binding words hold guest addresses then).
    u64 vbuf_guest{};
    // Colour runs: the vertex bindings the variant fetches through the
    // opener's vertex input (`native_fetch_mask`): members read them from
    // the opener's streams.
    u32 fetch_mask{};
    u64 tex_sampler_gen{};
    u64 border_colour_base{};
    u32 image_key_count{};
    bool bindless{};
    u32 bindless_epoch{};
    std::array<u32, 32> bindless_words{};
    std::array<u64, 40> slot_buffer{};
    u64 slot_mask{};
    u64 block_offset{};
    u8* block{};
    NativeDrawCommand* draws{};
    u32* draw_count_word{};
    u32 draws_written{};
    u64 tick_at_map{};
    u32* seg_header{};
    bool seg_written{};
    // The span cache of the run's validation.
    bool span_valid{};
    u64 span_dirty_epoch{};
    u64 span_bc_gen{};
    std::array<NativeSpan, 40> slot_spans{};
    std::array<NativeSpan, 16> stream_spans{};
    NativeSpan index_span{};
};

// Words of an image key.
inline constexpr u32 kNativeImageKeyWords = 512;

// The image key of a draw: over the five graphics stages (null entries
// skipped), each image's 8-word descriptor, then each sampler's 4 words (a
// sampler in user data with its replace mask applied). False when the key
// would pass 512 words; `count` receives the words written.
bool NativeImageKey(const std::array<const Shader::Info*, 6>& stages,
                    std::array<u32, kNativeImageKeyWords>& key, u32& count);

// Places a joining draw's streams and indices from the run's span cache:
// `index_base` the 40-bit index base, `index_type` bits 0-1 of
// VGT_DMA_INDEX_TYPE, `index_count` VGT_NUM_INDICES. False on any miss.
bool NativeRunVi(const NativeRun& run, const AmdGpu::CpSplit::VertexInputsDerived& inputs,
                 u64 index_base, u32 index_type, u32 index_offset, u32 index_count,
                 NativeJoinVi& out);

// The opener's vertex streams of a plain run: over the streams with a
// buffer, a clear per-instance flag and a non-zero stride, when there is at
// least one and each one's offset / stride is the same quotient below 2^31,
// the run is `rebased`: `base_vertex` is the quotient and those streams'
// offsets keep only their remainders (the run binds its streams there and
// draws the opener from vertex `base_vertex` on). Otherwise nothing
// changes.
void NativeRebaseStreams(NativeRun& run, const AmdGpu::CpSplit::VertexInputsDerived& inputs);

// A plain member's streams against the run's: each stream's buffer and
// stride must be the run's; a stream with a buffer whose per-instance flag
// is set or whose stride is 0 must lie at the run's offset; every other
// stream with a buffer must lie a whole number of strides from the run's
// offset, the same number for all of them: the vertex shift (0 without such
// a stream), which the member's draw adds to its vertex offset. False when
// a stream does not fit.
bool NativeVertexShift(const NativeRun& run, const NativeJoinVi& vi,
                       const AmdGpu::CpSplit::VertexInputsDerived& inputs, s64& shift);

// Fills the page-table words of one member record from the 40 guest bases
// of the run's covered slots; in a colour run also its vertex binding words:
// the guest address of each bound binding's stream (from `vbuf_guest` and
// the binding's offset in `vbuf`), bits 32-39 in the bytes after the
// slots'.
void NativePtRecord(const NativeRun& run, NativeMemberRecord& record,
                    const std::array<u64, 40>& guest_bases);

// The page-table words of a run block's native table (a run whose members
// the back writes): per covered slot the low 32 bits of its guest base
// minus its offset in the opener's buffer (so that a member's guest address
// minus the word is its offset there), in a colour run per bound vertex
// binding the low 32 bits of `vbuf_guest` (the same subtraction gives the
// binding's offset in `vbuf`), and the device addresses of the page table
// and of the fault buffer.
void NativePtTable(const NativeRun& run, const std::array<u64, 40>& guest_bases,
                   const std::array<u32, 40>& offsets, u64 page_table, u64 fault_buffer,
                   NativeTable& table);

} // namespace Vulkan

namespace Vulkan::A2 {

// The two item hash words native recording stores in a draw's ring entry
// over the same dwords (hashed in pairs): what a colour variant's material
// is compared with.
std::array<u64, 2> RecordItemHash(std::span<const u32> dwords);

} // namespace Vulkan::A2
