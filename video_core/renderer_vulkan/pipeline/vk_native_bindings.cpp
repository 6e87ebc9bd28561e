/*
 * Hands out indices into the resource and sampler descriptor heaps and writes the descriptors
 * behind them. A draw or dispatch opens with BeginDraw, which makes room; BufferIndex, ImageIndex
 * and SamplerIndex then return indices, and CommitIndices or CommitDirect closes it by stamping
 * the ring blocks it used with the current tick. Buffer descriptors live in a ring whose blocks
 * are reused once their tick has passed. Image and sampler descriptors sit in longer-lived slots
 * remembered by the state objects, until release, eviction or a rollover to a new epoch. Released
 * slots come back through the one current manager and wait for their tick, or a rollover, before
 * reuse.
 */
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings.h"

#include <atomic>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"

namespace Vulkan {

namespace {

// The manager the state objects retire their slots to. They keep no pointer of their own, so a
// state that outlives the manager finds null here and skips the retirement.
std::atomic<NativeBindings*> g_native_bindings{nullptr};

} // namespace

// --- texture-cache states ---------------------------------------------------

NativeImageViewState::NativeImageViewState(NativeImageViewState&& other) noexcept
    : create_info{other.create_info}, usage_info{other.usage_info},
      min_lod_info{other.min_lod_info}, has_min_lod{other.has_min_lod}, retained{other.retained},
      count{other.count}, entries{other.entries} {
    // The slots now belong to the new object. With a count left here, the destructor of the source
    // would retire the same slots a second time and they could be handed out twice.
    other.count = 0;
    other.retained = false;
}

// Gives up the slots this object holds before taking over the other's. The self test matters:
// without it Release would drop the very entries that are about to be copied.
NativeImageViewState& NativeImageViewState::operator=(NativeImageViewState&& other) noexcept {
    if (this != &other) {
        Release();
        create_info = other.create_info;
        usage_info = other.usage_info;
        min_lod_info = other.min_lod_info;
        has_min_lod = other.has_min_lod;
        retained = other.retained;
        count = other.count;
        entries = other.entries;
        other.count = 0;
        other.retained = false;
    }
    return *this;
}

NativeImageViewState::~NativeImageViewState() {
    Release();
}

// Hands every remembered slot to the manager together with the epoch it was taken in, so that the
// manager can ignore slots from before a rollover. Setting the count to zero makes a second call
// harmless.
void NativeImageViewState::Release() {
    if (NativeBindings* const bindings = NativeBindings::Get()) {
        for (u32 i = 0; i < count; ++i) {
            bindings->RetireImageSlot(entries[i].slot, entries[i].epoch);
        }
    }
    count = 0;
}

// Takes over the slot and the border colour registration. Both ownership flags are cleared in the
// source so its destructor retires neither; clearing `retained` makes SamplerIndex assert if the
// emptied source is used again.
NativeSamplerState::NativeSamplerState(NativeSamplerState&& other) noexcept
    : create_info{other.create_info}, border_info{other.border_info}, has_border{other.has_border},
      border_registered{other.border_registered}, retained{other.retained},
      has_slot{other.has_slot},
      border_index{other.border_index}, slot{other.slot}, epoch{other.epoch} {
    other.has_slot = false;
    other.border_registered = false;
    other.retained = false;
}

NativeSamplerState& NativeSamplerState::operator=(NativeSamplerState&& other) noexcept {
    if (this != &other) {
        Release();
        create_info = other.create_info;
        border_info = other.border_info;
        has_border = other.has_border;
        border_registered = other.border_registered;
        retained = other.retained;
        has_slot = other.has_slot;
        border_index = other.border_index;
        slot = other.slot;
        epoch = other.epoch;
        other.has_slot = false;
        other.border_registered = false;
        other.retained = false;
    }
    return *this;
}

NativeSamplerState::~NativeSamplerState() {
    Release();
}

// The slot and the border colour are owned independently: a state may hold a registered border
// colour before it ever got a slot, so either flag alone is enough to call the manager.
void NativeSamplerState::Release() {
    if (NativeBindings* const bindings = NativeBindings::Get();
        bindings != nullptr && (has_slot || border_registered)) {
        bindings->RetireSamplerSlot(slot, epoch, has_slot, border_registered, border_index);
    }
    has_slot = false;
    border_registered = false;
}

// --- the manager --------------------------------------------------------------

NativeBindings::NativeBindings(const NativeBindingsLayout& layout_, NativeBindingsDevice& device_,
                               const NativeBindingsMemory& memory_, bool verify_)
    : layout{layout_}, device{device_}, memory{memory_}, verify{verify_},
      sampler_bind{memory_.sampler_address, layout_.sampler_heap_size,
                   layout_.sampler_reserved_range},
      resource_bind{memory_.resource_address, layout_.resource_heap_size,
                    layout_.resource_reserved_range} {
    // The mapped spans must cover the whole layout, since all later descriptor and index writes
    // are placed by offsets into them.
    ASSERT(memory.resource_heap.size() >= layout.resource_heap_size &&
           memory.sampler_heap.size() >= layout.sampler_heap_size &&
           memory.index_ring.size() >= kIndexRingBytes);
    keys.assign(kBufferPositions, BufferKey{});
    // ~0u marks a hash slot with no position yet. It needs no test of its own, because
    // BufferIndex's range check rejects it.
    positions.assign(kPositionTable, ~0u);
    // Image slots 0 and 1 hold the null descriptors written below, so the pool starts at 2.
    // Samplers have no null descriptor and start at 0.
    images.first = 2;
    images.capacity = layout.image_slots;
    images.Reset();
    samplers.first = 0;
    samplers.capacity = layout.sampler_slots;
    samplers.Reset();
    // The shadows record which Vulkan handle went into which slot. They have entries only with the
    // verifier on, so code that touches them must be guarded by `verify`.
    if (verify) {
        buffer_shadow.assign(kBufferPositions, BufferShadow{});
        image_shadow.assign(layout.image_slots, ImageShadow{});
        sampler_shadow.assign(layout.sampler_slots, vk::Sampler{});
        LOG_INFO(Render_Vulkan, "NativeBindings: verifier enabled");
    }
    const auto null_write = [&](vk::Result result) {
        if (result != vk::Result::eSuccess) {
            ASSERT_MSG(false, "Failed to write null descriptor: {}", ResultName(result));
        }
    };
    // The fixed null indices differ by kind: for buffers 0 is storage and 1 is uniform, for images
    // 0 is sampled and 1 is storage. BufferIndex and FindMismatch rely on exactly this assignment.
    null_write(device.WriteNull(ResourceAt(layout.buffer_offset, layout.buffer_descriptor_size),
                                false, true));
    null_write(device.WriteNull(
        ResourceAt(layout.buffer_offset + u64{layout.buffer_stride}, layout.buffer_descriptor_size),
        false, false));
    null_write(device.WriteNull(ResourceAt(layout.image_offset, layout.image_descriptor_size), true,
                                false));
    null_write(device.WriteNull(
        ResourceAt(layout.image_offset + u64{layout.image_stride}, layout.image_descriptor_size),
        true, true));
}

NativeBindings::~NativeBindings() {
    NativeBindings* self = this;
    // Clears the global only if it still points at this object, so destroying an old manager after
    // a newer one became current leaves the newer one in place.
    g_native_bindings.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    // The GPU may still be sampling with the retired border colours, whose ticks are not looked at
    // below, so the device has to be idle before they are unregistered.
    device.WaitIdle();
    for (const auto& [index, tick] : border_retired) {
        device.UnregisterBorderColor(index);
    }
}

NativeBindings* NativeBindings::Get() {
    return g_native_bindings.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in Get, so a thread that sees the pointer also
// sees the constructed manager.
void NativeBindings::MakeCurrent() {
    g_native_bindings.store(this, std::memory_order_release);
}

// Only the exact string "1" turns the verifier on; null, an empty string, "0" and "10" all leave
// it off.
bool NativeBindings::VerifyRequested(const char* value) {
    return value != nullptr && value[0] == '1' && value[1] == '\0';
}

void NativeBindings::Check(vk::Result result, const char* what) {
    if (result != vk::Result::eSuccess) {
        ASSERT_MSG(false, "Failed to write {} descriptor: {}", what, ResultName(result));
    }
}

// Bounds-checked window into the mapped resource heap. The offset is 64 bits wide, so adding the
// size to it does not wrap at 32 bits.
std::span<u8> NativeBindings::ResourceAt(u64 offset, u32 size) {
    ASSERT(offset + size <= memory.resource_heap.size());
    return memory.resource_heap.subspan(offset, size);
}

std::span<u8> NativeBindings::SamplerAt(u64 offset) {
    ASSERT(offset + layout.sampler_descriptor_size <= memory.sampler_heap.size());
    return memory.sampler_heap.subspan(offset, layout.sampler_descriptor_size);
}

// Makes sure n units fit in the current block, moving to the next block if not; the remainder of
// the old block stays unused. With blocks of 100 units and 90 used, a request for 16 gives 106 and
// moves on. n must not exceed the block size, because the fresh block is not checked again.
void NativeBindings::EnsureRingSpace(BlockRing& ring, u32 n) {
    if (ring.used + n <= ring.block_size) {
        return;
    }
    const u32 next = (ring.current + 1) % kBlocks;
    ++counters.ring_wraps;
    // A tick that belongs to the current batch cannot complete before that batch is submitted, so
    // the flush has to come before the wait below.
    if (ring.ticks[next] >= device.CurrentTick()) {
        // Stamped in the batch still being recorded.
        device.Flush();
        ++counters.flushes;
    }
    if (!device.TickDone(ring.ticks[next])) {
        device.Wait(ring.ticks[next]);
        ++counters.waits;
    }
    ring.current = next;
    ring.used = 0;
}

// Called from both commits. Until it has run, the blocks of a draw may still carry older ticks,
// and a wrap of the ring could take them for finished.
void NativeBindings::StampDrawBlocks(u64 tick) {
    // Every buffer block the draw wrote into (two when its descriptors did
    // not fit the rest of the first).
    for (u32 block = draw_first_buffer_block;; block = (block + 1) % kBlocks) {
        buffer_ring.ticks[block] = tick;
        // Tested after stamping, so a draw that stayed in one block stamps it once, and the walk
        // follows the ring round from the last block to block 0.
        if (block == buffer_ring.current) {
            break;
        }
    }
}

// Must run before the first index of a draw is requested. All steps that may recycle or reset
// persistent slots happen here, because a rollover in mid-draw would invalidate indices already
// handed out.
void NativeBindings::BeginDraw() {
    EnsureRingSpace(buffer_ring, kDrawBuffers);
    EnsureRingSpace(index_ring, kDrawIndexUnits);
    // Read only after the ring has had its chance to move, so that it names the block the draw's
    // first descriptor goes into.
    draw_first_buffer_block = buffer_ring.current;
    if (images.FreeCount() >= kMinFreeSlots && samplers.FreeCount() >= kMinFreeSlots) {
        // With enough free slots, recycling is just housekeeping: it runs when something is
        // pending and the draw count is a multiple of kRecycleEvery, which keeps the lock off most
        // draws.
        if (pending && (counters.draws + counters.dispatches) % kRecycleEvery == 0) {
            RecycleRetired();
        }
        return;
    }
    RecycleRetired();
    if (images.FreeCount() >= kMinFreeSlots && samplers.FreeCount() >= kMinFreeSlots) {
        return;
    }
    // Recycling did not free enough, as too many slots are held by living states or still in use
    // by the GPU. Starting a new epoch is the last resort, since it waits for the GPU.
    Rollover();
}

// Returns the heap index of a buffer descriptor, reusing one already written in the current block
// if address, range and kind are equal. Descriptors in earlier blocks are not reused, as those
// blocks may be overwritten once their tick has passed.
u32 NativeBindings::BufferIndex(vk::Buffer buffer, u64 buffer_address, u64 offset, u64 range,
                                bool storage) {
    if (!buffer) {
        return storage ? 0 : 1;
    }
    const u64 address = buffer_address + offset;
    const BufferKey key{address, range, storage ? 1u : 0u};
    // The table keeps one position per hash slot and a collision simply replaces it. That can cost
    // a repeated descriptor but never yields a wrong one, because the full key is compared below.
    // The mask requires kPositionTable to be a power of two.
    u64 h = key.storage ^ address ^ (range * 0x9E3779B97F4A7C15ull);
    h ^= h >> 29;
    const u32 slot = static_cast<u32>(((h * 0x76D1CE4E5B9ull) >> 32) & (kPositionTable - 1));
    const u32 base = buffer_ring.block_size * buffer_ring.current;
    const u32 p = positions[slot];
    // One unsigned comparison checks both ends of the block's used part. With base 200 and 10
    // used, position 205 gives 5 and passes, while 150 and ~0u wrap to huge values and fail before
    // keys[p] is read. The descriptor depends on the address alone, so two buffers resolving to
    // the same address may share it; the verifier also compares handle and offset, so here they
    // must match too.
    if (p - base < buffer_ring.used && keys[p] == key &&
        (!verify || (buffer_shadow[p].buffer == buffer && buffer_shadow[p].offset == offset))) {
        ++counters.buffers_reused;
        return p + kReservedBuffers;
    }
    if (buffer_ring.used == buffer_ring.block_size) {
        // The rest of the block is taken: the draw goes on in a fresh block
        // (the GPU may still read the next one's old contents until its
        // tick passes); the blocks it wrote are stamped at its commit.
        buffer_ring.ticks[buffer_ring.current] = device.CurrentTick();
        EnsureRingSpace(buffer_ring, 1);
        ++counters.block_moves;
        // The fresh block has nothing used, so the lookup misses and there is room: the call
        // recurses once and then writes.
        return BufferIndex(buffer, buffer_address, offset, range, storage);
    }
    const u32 position = base + buffer_ring.used++;
    const u64 at =
        u64{layout.buffer_offset} + u64{position + kReservedBuffers} * layout.buffer_stride;
    Check(
        device.WriteBuffer(ResourceAt(at, layout.buffer_descriptor_size), address, range, storage),
        "buffer");
    keys[position] = key;
    positions[slot] = position;
    if (verify) {
        buffer_shadow[position] = BufferShadow{buffer, offset};
    }
    ++counters.buffers_encoded;
    counters.descriptor_bytes += layout.buffer_descriptor_size;
    return position + kReservedBuffers;
}

// Prefers the slot freed last and takes a never-used one only when the free list is empty.
// BeginDraw keeps kMinFreeSlots available, so running out here means that one draw took more than
// that reserve.
u32 NativeBindings::AcquireSlot(SlotPool& pool) {
    if (!pool.free.empty()) {
        const u32 slot = pool.free.back();
        pool.free.pop_back();
        return slot;
    }
    ASSERT_MSG(pool.next_fresh < pool.capacity,
               "NativeBindings: persistent slots exhausted inside a draw");
    return pool.next_fresh++;
}

// Returns the slot holding this view's descriptor for the given layout and kind. A state remembers
// several such combinations, since the same view can be bound sampled and as storage. There is no
// branch for a null view; the null indices 0 and 1 are never given out here.
u32 NativeBindings::ImageIndex(NativeImageViewState& state, vk::ImageView view, u32 image_layout,
                               bool storage) {
    ASSERT_MSG(state.retained, "NativeBindings: image view has no retained create info");
    for (u32 i = 0; i < state.count;) {
        NativeImageViewState::Entry& entry = state.entries[i];
        if (entry.epoch != epoch) {
            // An entry from an older epoch is dropped without retiring its slot, which the
            // rollover already returned to the pool. The last entry moves into its place, so `i`
            // stays put and that entry is examined next.
            entry = state.entries[--state.count];
            continue;
        }
        if (entry.layout == image_layout && entry.storage == storage) {
            ++counters.images_reused;
            return entry.slot;
        }
        ++i;
    }
    NativeImageViewState::Entry* entry = nullptr;
    if (state.count == state.entries.size()) {
        // With the table full the first entry gives way. Its slot is retired rather than freed,
        // because commands already recorded may still read it; the new descriptor therefore goes
        // into a different slot.
        entry = &state.entries[0];
        RetireImageSlot(entry->slot, entry->epoch);
    } else {
        entry = &state.entries[state.count++];
    }
    const u32 slot = AcquireSlot(images);
    const u64 at = u64{layout.image_offset} + u64{slot} * layout.image_stride;
    Check(device.WriteImage(ResourceAt(at, layout.image_descriptor_size), state, image_layout,
                            storage),
          "image");
    *entry = NativeImageViewState::Entry{slot, epoch, image_layout, storage};
    if (verify) {
        image_shadow[slot] = ImageShadow{view, image_layout, storage};
    }
    ++counters.images_encoded;
    counters.descriptor_bytes += layout.image_descriptor_size;
    return slot;
}

// A sampler state holds a single slot. After a rollover the epoch no longer matches, and the
// sampler is written again into a new slot at its next use.
u32 NativeBindings::SamplerIndex(NativeSamplerState& state, vk::Sampler sampler) {
    ASSERT_MSG(state.retained, "NativeBindings: sampler has no retained create info");
    if (state.has_slot && state.epoch == epoch) {
        ++counters.samplers_reused;
        return state.slot;
    }
    const u32 slot = AcquireSlot(samplers);
    const u64 at = u64{layout.sampler_offset} + u64{slot} * layout.sampler_stride;
    Check(device.WriteSampler(SamplerAt(at), state), "sampler");
    state.slot = slot;
    state.epoch = epoch;
    state.has_slot = true;
    if (verify) {
        sampler_shadow[slot] = sampler;
    }
    ++counters.samplers_encoded;
    counters.descriptor_bytes += layout.sampler_descriptor_size;
    return slot;
}

// Draws and dispatches share one running total, which drives both the periodic report and the
// recycling interval in BeginDraw.
void NativeBindings::CountDraw(bool dispatch) {
    ++(dispatch ? counters.dispatches : counters.draws);
    if (counters.draws + counters.dispatches >= next_report) {
        ReportCounters();
    }
}

// Copies the draw's indices into the index ring and returns the GPU address where they start. This
// ends the draw: the blocks it used are stamped here.
u64 NativeBindings::CommitIndices(std::span<const u32> indices, bool dispatch) {
    ASSERT(indices.size() <= kMaxIndices);
    const u32 n = static_cast<u32>(indices.size());
    // Space is counted in units of 16 bytes, rounded up: 5 indices take 20 bytes, so (20 + 15) /
    // 16 gives 2 units. This keeps every returned offset a multiple of 16. No indices take no
    // units.
    const u32 units = (4 * n + 15) / 16;
    // Unlike the buffer ring, the index ring cannot change blocks within a draw, so the room
    // reserved in BeginDraw has to be enough.
    ASSERT_MSG(index_ring.used + units <= index_ring.block_size,
               "NativeBindings: index ring block overrun inside a draw");
    const u64 offset = 16 * (u64{index_ring.block_size} * index_ring.current + index_ring.used);
    if (n != 0) {
        std::memcpy(memory.index_ring.data() + offset, indices.data(), 4 * n);
    }
    index_ring.used += units;
    const u64 tick = device.CurrentTick();
    StampDrawBlocks(tick);
    index_ring.ticks[index_ring.current] = tick;
    ++counters.indirect_indices;
    counters.index_bytes += 4 * n;
    CountDraw(dispatch);
    return memory.index_address + offset;
}

// Ends a draw that put nothing into the index ring; the buffer blocks still need their stamp, the
// index block does not.
void NativeBindings::CommitDirect(bool dispatch) {
    StampDrawBlocks(device.CurrentTick());
    ++counters.direct_pushes;
    CountDraw(dispatch);
}

// Asks the device rather than keeping a flag here, so a binding lost elsewhere is noticed at the
// next call.
void NativeBindings::BindHeapsIfNeeded() {
    if (device.HeapsBound()) {
        return;
    }
    device.BindHeaps(sampler_bind, resource_bind);
    ++counters.heap_binds;
}

bool NativeBindings::RegisterBorderColor(const vk::SamplerCustomBorderColorCreateInfoEXT& info,
                                         u32& index) {
    vk::SamplerCustomBorderColorCreateInfoEXT copy = info;
    // The copy is cut from the caller's chain, so the device sees the border colour structure
    // alone.
    copy.pNext = nullptr;
    return device.RegisterBorderColor(copy, index);
}

// Queues the slot with the current tick, since the batch being recorded may still use it. The
// epoch is compared under the lock that Rollover holds while raising it. A slot from an older
// epoch is ignored: the reset already returned it, and queuing it again would give it two owners.
void NativeBindings::RetireImageSlot(u32 slot, u32 slot_epoch) {
    std::scoped_lock lock{mutex};
    if (slot_epoch != epoch) {
        return;
    }
    images.retired.emplace_back(slot, device.CurrentTick());
    pending = true;
}

// The slot counts only in its own epoch, but a border colour registration survives rollovers and
// is queued whatever the epoch.
void NativeBindings::RetireSamplerSlot(u32 slot, u32 slot_epoch, bool has_slot,
                                       bool border_registered, u32 border_index) {
    std::scoped_lock lock{mutex};
    const u64 tick = device.CurrentTick();
    if (has_slot && slot_epoch == epoch) {
        samplers.retired.emplace_back(slot, tick);
    }
    if (border_registered) {
        border_retired.emplace_back(border_index, tick);
    }
    pending = true;
}

// Moves slots whose tick has passed to the free lists. Entries are appended with the tick current
// at that time, so the oldest is in front and the scan can stop at the first one not yet done.
void NativeBindings::RecycleRetired() {
    std::scoped_lock lock{mutex};
    for (SlotPool* const pool : {&images, &samplers}) {
        while (!pool->retired.empty() && device.TickDone(pool->retired.front().second)) {
            pool->free.push_back(pool->retired.front().first);
            pool->retired.pop_front();
        }
    }
    while (!border_retired.empty() && device.TickDone(border_retired.front().second)) {
        device.UnregisterBorderColor(border_retired.front().first);
        border_retired.pop_front();
    }
    // Computed afresh from all three queues, so BeginDraw keeps coming back while something still
    // waits.
    pending = !images.retired.empty() || !samplers.retired.empty() || !border_retired.empty();
}

// Takes back all image and sampler slots at once, including those living states still remember;
// the new epoch makes such entries stale, and they are written again on next use.
void NativeBindings::Rollover() {
    // All GPU work must be complete before slots are reused and border colours unregistered
    // without looking at their ticks. The wait comes before the lock, so other threads can go on
    // retiring slots meanwhile.
    device.Finish();
    std::scoped_lock lock{mutex};
    ++epoch;
    images.Reset();
    samplers.Reset();
    for (const auto& [index, tick] : border_retired) {
        device.UnregisterBorderColor(index);
    }
    border_retired.clear();
    pending = false;
    ++counters.rollovers;
    LOG_WARNING(Render_Vulkan, "NativeBindings: persistent slot rollover, epoch {}", epoch);
}

// Compares the indices of a draw with the writes an ordinary descriptor set would get, and returns
// a description of the first difference, or an empty string if all agree. It depends on the
// shadows, so the verifier must be on.
std::string NativeBindings::FindMismatch(std::span<const vk::WriteDescriptorSet> writes,
                                         std::span<const u32> indices) {
    using Type = vk::DescriptorType;
    for (const vk::WriteDescriptorSet& write : writes) {
        for (u32 e = 0; e < write.descriptorCount; ++e) {
            // The elements of a write map to consecutive entries of `indices`: a write at binding
            // 4 with 3 elements is checked against entries 4, 5 and 6.
            const u32 entry = write.dstBinding + e;
            const auto fail = [&](const char* kind) {
                return fmt::format("{} mismatch at binding {} element {}", kind, entry, e);
            };
            if (entry >= indices.size()) {
                return fail("binding count");
            }
            const u32 index = indices[entry];
            const Type type = write.descriptorType;
            if (type == Type::eSampledImage || type == Type::eStorageImage) {
                const bool storage = type == Type::eStorageImage;
                const vk::DescriptorImageInfo& info = write.pImageInfo[e];
                if (!info.imageView) {
                    if (index != (storage ? 1u : 0u)) {
                        return fail("null image");
                    }
                } else if (index < 2 || index >= image_shadow.size()) {
                    return fail("image slot range");
                } else {
                    const ImageShadow& shadow = image_shadow[index];
                    if (shadow.view != info.imageView ||
                        shadow.layout != static_cast<u32>(info.imageLayout) ||
                        shadow.storage != storage) {
                        return fail("image payload");
                    }
                }
            } else if (type == Type::eUniformBuffer || type == Type::eStorageBuffer) {
                const bool storage = type == Type::eStorageBuffer;
                const vk::DescriptorBufferInfo& info = write.pBufferInfo[e];
                if (!info.buffer) {
                    if (index != (storage ? 0u : 1u)) {
                        return fail("null buffer");
                    }
                } else if (index < kReservedBuffers ||
                           index - kReservedBuffers >= kBufferPositions) {
                    return fail("buffer slot range");
                } else {
                    const u32 p = index - kReservedBuffers;
                    const BufferShadow& shadow = buffer_shadow[p];
                    const BufferKey& key = keys[p];
                    if (shadow.buffer != info.buffer || shadow.offset != info.offset ||
                        key.range != info.range || key.storage != (storage ? 1u : 0u) ||
                        key.address != device.BufferAddress(info.buffer) + info.offset) {
                        return fail("buffer payload");
                    }
                    // Encodes the descriptor once more into a scratch buffer and compares it with
                    // the heap, which also catches bytes overwritten after the shadow was
                    // recorded. Descriptors larger than the 256-byte scratch buffer are checked by
                    // shadow and key only.
                    if (layout.buffer_descriptor_size <= 256) {
                        std::array<u8, 256> scratch{};
                        const std::span<u8> bytes{scratch.data(), layout.buffer_descriptor_size};
                        device.WriteBuffer(bytes, key.address, key.range, storage);
                        const u64 at =
                            u64{layout.buffer_offset} + u64{index} * layout.buffer_stride;
                        if (std::memcmp(bytes.data(),
                                        ResourceAt(at, layout.buffer_descriptor_size).data(),
                                        bytes.size()) != 0) {
                            return fail("buffer heap bytes");
                        }
                    }
                }
            } else if (type == Type::eSampler) {
                if (index >= sampler_shadow.size() ||
                    sampler_shadow[index] != write.pImageInfo[e].sampler) {
                    return fail("sampler payload");
                }
            } else {
                return fail("descriptor type");
            }
            ++counters.verified;
        }
    }
    return {};
}

void NativeBindings::Verify(std::span<const vk::WriteDescriptorSet> writes,
                            std::span<const u32> indices) {
    if (!verify) {
        return;
    }
    const std::string mismatch = FindMismatch(writes, indices);
    if (!mismatch.empty()) {
        LOG_CRITICAL(Render_Vulkan, "NativeBindings verify: {}", mismatch);
        UNREACHABLE_MSG("NativeBindings verification failed");
    }
}

void NativeBindings::ReportCounters() {
    // Advanced before the log level is tested; otherwise, with info logging off, every draw past
    // the threshold would enter here again.
    next_report += kReportEvery;
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    const NativeBindingsCounters& c = counters;
    LOG_INFO(Render_Vulkan,
             "NativeBindings: native draws={} dispatches={} legacy=0 | buffers encoded={} "
             "reused={} | images encoded={} reused={} | samplers encoded={} reused={} | "
             "direct_push={} indirect_index={} | ring wraps={} flushes={} waits={} rollovers={} "
             "heap_binds={} | index_bytes={} descriptor_bytes={} verified={}",
             c.draws, c.dispatches, c.buffers_encoded, c.buffers_reused, c.images_encoded,
             c.images_reused, c.samplers_encoded, c.samplers_reused, c.direct_pushes,
             c.indirect_indices, c.ring_wraps, c.flushes, c.waits, c.rollovers, c.heap_binds,
             c.index_bytes, c.descriptor_bytes, c.verified);
}

} // namespace Vulkan
