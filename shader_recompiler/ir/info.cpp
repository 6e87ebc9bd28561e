/*
 * Supplies the parts of Info that deal with raw memory: guest reads through an exchangeable
 * reader, the flattened user-data buffer, the descriptors read out of it, and the persisted image.
 * A refresh must come first: it puts the user data at the front of the buffer and lets the walker
 * add its words, and the GetSharp methods then index the result. The persisted image is the head
 * of the object up to user_data, so loading it restores nothing behind that point except the
 * census word, which is computed again.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

#include "common/logging/log.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/resource.h"

namespace Shader {

// While this is set, a refresh on the same thread fills the buffer from it and neither reads the
// user data nor runs the walker.
[[gnu::tls_model("initial-exec")]] constinit thread_local const std::vector<u32>* g_synthetic_flat =
    nullptr;

std::atomic<u64> g_info_moves{0};

namespace {

// Below this no guest table lies (the null page and its neighbours); at and
// above the other no user-space address does.
constexpr u64 LowestGuestAddress = 0x10000;
constexpr u64 UserAddressEnd = u64{1} << 47;

bool DefaultGuestRead(u64 address, void* destination, u64 length) {
    // An empty read succeeds at whatever address, null included.
    if (length == 0) {
        return true;
    }
    // The length is compared with the room left below the end, not added to the address, where a
    // huge length could wrap round. The address test before it keeps the subtraction from going
    // below zero.
    if (address < LowestGuestAddress || address >= UserAddressEnd ||
        length > UserAddressEnd - address) {
        return false;
    }
    // The kernel reports a page it cannot read instead of raising a fault.
    const iovec here{destination, length};
    const iovec there{reinterpret_cast<void*>(address), length};
    const ssize_t copied = ::process_vm_readv(::getpid(), &here, 1, &there, 1, 0);
    // Only a full copy counts. A shorter one falls through to the final false, since errno is
    // consulted only for a negative result.
    if (copied == static_cast<ssize_t>(length)) {
        return true;
    }
    if (copied < 0 && (errno == EPERM || errno == ENOSYS)) {
        // No such calls here: the plausible range is copied as it is.
        std::memcpy(destination, reinterpret_cast<const void*>(address), length);
        return true;
    }
    return false;
}

// Starts with the default, so ReadGuest works before a reader has been installed.
std::atomic<GuestReader> g_guest_reader{&DefaultGuestRead};

} // namespace

void SetGuestReader(GuestReader reader) {
    // Null is replaced here, so ReadGuest can call the pointer without a test. The release store
    // pairs with the acquire load there: a thread that sees the new reader also sees what was
    // written before it was installed.
    g_guest_reader.store(reader != nullptr ? reader : &DefaultGuestRead, std::memory_order_release);
}

bool ReadGuest(u64 address, void* destination, u64 length) {
    return g_guest_reader.load(std::memory_order_acquire)(address, destination, length);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Each list takes its entries plus 8 bytes of count: 40 buffers of 32 bytes and the count end at
// 1288, and 64 images of 20 bytes with theirs end at 2576. Moving a field would make stored images
// load into the wrong places, so it fails the build instead.
static_assert(offsetof(Info, buffers) == 0);
static_assert(offsetof(Info, images) == 1288);
static_assert(offsetof(Info, samplers) == 2576);
static_assert(offsetof(Info, fmasks) == 3096);
static_assert(offsetof(Info, ud_mask) == 3136);
static_assert(offsetof(Info, fetch_shader_sgpr_base) == 3140);
static_assert(offsetof(Info, pgm_hash) == 3144);
static_assert(offsetof(Info, tess_consts_dword_offset) == 3152);
static_assert(offsetof(Info, tess_consts_ptr_base) == 3156);
static_assert(offsetof(Info, stage) == 3160);
static_assert(offsetof(Info, l_stage) == 3164);
static_assert(offsetof(Info, mrt_mask) == 3168);
static_assert(offsetof(Info, has_readconst) == 3171);
static_assert(offsetof(Info, user_data) == InfoPersistedSize);
#pragma GCC diagnostic pop

// Works in two steps: it finds the low qword of the constants' descriptor, either through a table
// pointer or directly in the user data, then copies the constants from the address in that qword.
void Info::ReadTessConstantBuffer(TessConstants& out) const {
    // The field's default of -1 stops here.
    ASSERT(tess_consts_dword_offset >= 0);
    u64 descriptor_lo;
    // The field's default, 104, selects the direct case, where the offset indexes the user data
    // itself. Another value is the index of the first of two words holding the table's address.
    if (tess_consts_ptr_base != 104) {
        const size_t base = static_cast<size_t>(tess_consts_ptr_base);
        ASSERT_MSG(tess_consts_ptr_base >= 0 && base + 1 < user_data.size(),
                   "Tessellation constants pointer in user data {} of {}", base, user_data.size());
        // The low word comes first and bits above 47 are dropped: 0x00001000 followed by
        // 0xABCD0012 gives 0x001200001000.
        const u64 table =
            (static_cast<u64>(user_data[base + 1]) << 32 | user_data[base]) & ((1ULL << 48) - 1);
        const u64 at = table + static_cast<u64>(tess_consts_dword_offset) * 4;
        const bool read = ReadGuest(at, &descriptor_lo, sizeof(descriptor_lo));
        ASSERT_MSG(read, "Tessellation constants descriptor at {:#x} cannot be read", at);
    } else {
        ASSERT_MSG(static_cast<size_t>(tess_consts_dword_offset) + 1 < user_data.size(),
                   "Tessellation constants descriptor at user data {} of {}",
                   tess_consts_dword_offset, user_data.size());
        // Copied bytewise because a qword that starts at an odd word is not aligned to 8 bytes.
        std::memcpy(&descriptor_lo, user_data.data() + tess_consts_dword_offset,
                    sizeof(descriptor_lo));
    }
    const u64 base_address = descriptor_lo & ((1ULL << 40) - 1);
    const bool read = ReadGuest(base_address, &out, sizeof(out));
    ASSERT_MSG(read, "Tessellation constants at {:#x} cannot be read", base_address);
}

void Info::RefreshFlatBuf() {
    // Resizing may move the buffer's storage, so answers kept from this Info must lapse.
    NoteInfoMoved();
    RefreshCopyFlatBuf();
}

void Info::RefreshCopyFlatBuf() {
    flattened_ud_buf.resize(srt_info.flattened_bufsize_dw);
    if (g_synthetic_flat != nullptr) {
        // resize keeps old words, so they are cleared before a shorter source is copied: with 24
        // words of buffer and 16 of source, words 16 to 23 end up zero.
        std::ranges::fill(flattened_ud_buf, 0U);
        const size_t count = std::min(flattened_ud_buf.size(), g_synthetic_flat->size());
        std::copy_n(g_synthetic_flat->begin(), count, flattened_ud_buf.begin());
        return;
    }
    ASSERT(user_data.size() <= 16);
    ASSERT(flattened_ud_buf.size() >= user_data.size());
    std::ranges::copy(user_data, flattened_ud_buf.begin());
    if (srt_info.walker_func != nullptr) {
        // The walker may read any of the 16 user-data words, a pointer as
        // the qword at its low word: a shorter view is read through a
        // zero-padded copy, with one word to spare after the last register.
        std::array<u32, 17> padded{};
        std::ranges::copy(user_data, padded.begin());
        srt_info.walker_func(padded.data(), flattened_ud_buf.data());
    }
}

AmdGpu::Buffer BufferResource::GetSharp(const Info& info) const {
    AmdGpu::Buffer buffer;
    if (inline_cbuf[2] != 0) {
        buffer.dw = inline_cbuf;
        // The placeholder is left as it is; adding the program base would turn it into an ordinary
        // address.
        if (buffer.BaseAddress() != AmdGpu::Buffer::kNullBaseAddress) {
            const u64 base = (buffer.BaseAddress() + info.pgm_base) & ((u64{1} << 40) - 1);
            buffer.dw[0] = static_cast<u32>(base);
            // Only the low byte of word 1 belongs to the address, so its other bits are kept. Base
            // 0x1234567800 puts 0x34567800 in word 0 and 0x12 in that byte.
            buffer.dw[1] = (buffer.dw[1] & ~0xFFu) | static_cast<u32>(base >> 32);
        }
    } else if (static_cast<size_t>(sharp_idx) + 4 <= info.flattened_ud_buf.size()) {
        std::copy_n(info.flattened_ud_buf.begin() + sharp_idx, 4, buffer.dw.begin());
    } else {
        return AmdGpu::Buffer::Null();
    }
    return buffer.ValidOrNull();
}

AmdGpu::Image ImageResource::GetSharp(const Info& info) const {
    const size_t words = is_r128 ? 4 : 8;
    // The index is widened before the addition, so one near the 32-bit limit cannot wrap round and
    // pass. At index 16, a full descriptor needs a buffer of at least 24 words.
    if (static_cast<size_t>(sharp_idx) + words > info.flattened_ud_buf.size()) {
        LOG_DEBUG(Render, "Encountered invalid image sharp");
        return is_depth ? AmdGpu::Image::NullDepth() : AmdGpu::Image::Null();
    }
    const u32* const first = info.flattened_ud_buf.data() + sharp_idx;
    const AmdGpu::Image image =
        is_r128 ? AmdGpu::Image::FromShortWords(std::span<const u32, 4>{first, 4})
                : AmdGpu::Image::FromWords(std::span<const u32, 8>{first, 8});
    if (!image.IsImage()) {
        LOG_DEBUG(Render, "Encountered invalid image sharp");
        return is_depth ? AmdGpu::Image::NullDepth() : AmdGpu::Image::Null();
    }
    if (is_depth && image.GetDataFormat() != AmdGpu::DataFormat::Format16 &&
        image.GetDataFormat() != AmdGpu::DataFormat::Format32) {
        LOG_DEBUG(Render, "Encountered non-depth image used with depth instruction!");
        return AmdGpu::Image::NullDepth();
    }
    return image;
}

u32 Info::CensusWordOf() const {
    u32 word = 0;
    for (const BufferResource& buffer : buffers) {
        // Written buffers of the other special types set no bit. A written guest buffer together
        // with a written image gives 1 | 2 = 3.
        if (buffer.buffer_type == BufferType::Guest && buffer.is_written) {
            word |= CensusWritesBuffer;
        } else if (buffer.buffer_type == BufferType::GdsBuffer) {
            word |= CensusWritesGds;
        }
    }
    for (const ImageResource& image : images) {
        if (image.is_written) {
            word |= CensusWritesImage;
        }
    }
    return word;
}

std::span<const u8> Info::PersistedBytes() const {
    // A view of this object, not a copy: it shows later changes and must not outlive the Info.
    return {reinterpret_cast<const u8*>(this), InfoPersistedSize};
}

bool Info::LoadPersistedBytes(std::span<const u8> bytes) {
    // Bytes beyond the image's size are accepted and ignored.
    if (bytes.size() < InfoPersistedSize) {
        return false;
    }
    // A stored list count above the list's room (a damaged or foreign
    // image) would make every walk of that list run past its entries.
    const auto stored_count = [&](const u64& count_field) {
        // The image has the same layout as the object, so the live field serves only to give the
        // offset; its own value is not read.
        const auto offset = static_cast<size_t>(reinterpret_cast<const u8*>(&count_field) -
                                                reinterpret_cast<const u8*>(this));
        u64 count;
        std::memcpy(&count, bytes.data() + offset, sizeof(count));
        return count;
    };
    if (stored_count(buffers.count) > buffers.capacity() ||
        stored_count(images.count) > images.capacity() ||
        stored_count(samplers.count) > samplers.capacity() ||
        stored_count(fmasks.count) > fmasks.capacity()) {
        return false;
    }
    // Enumerations are switched on everywhere: a value no translation makes
    // is a damaged image too.
    const auto stored_u32 = [&](const void* field) {
        const auto offset = static_cast<size_t>(reinterpret_cast<const u8*>(field) -
                                                reinterpret_cast<const u8*>(this));
        u32 value;
        std::memcpy(&value, bytes.data() + offset, sizeof(value));
        return value;
    };
    // The upper bounds here and for the buffer types below name the last enumerator, so a value
    // added after it must move the bound too.
    if (stored_u32(&stage) >= MaxStageTypes ||
        stored_u32(&l_stage) > static_cast<u32>(LogicalStage::Compute)) {
        return false;
    }
    // The loop may trust this count only because it was checked against the list's capacity above.
    const u64 buffer_count = stored_count(buffers.count);
    for (u64 i = 0; i < buffer_count; ++i) {
        if (stored_u32(&buffers.entries[i].buffer_type) >
            static_cast<u32>(BufferType::ClipPlanes)) {
            return false;
        }
    }
    // Done after every check, so a refused image leaves the object untouched. The copy ends before
    // user_data, so the span, vectors and maps behind it are not overwritten.
    std::memcpy(static_cast<void*>(this), bytes.data(), InfoPersistedSize);
    census_word = CensusWordOf();
    return true;
}

} // namespace Shader
