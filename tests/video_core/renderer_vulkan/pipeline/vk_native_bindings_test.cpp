// The descriptor-heap bindings manager over a stand-in device (descriptor
// writes recorded, ticks set by the test) and heaps in host memory: null
// buffers, buffer reuse inside a block, a draw whose buffers overflow its
// block, persistent slots with reuse, retirement and recycling, the
// rollover, border colours, the index commit and the verify mode.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "video_core/renderer_vulkan/pipeline/vk_native_bindings.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings_device.h"

namespace vk_native_bindings_test {

namespace {

using Vulkan::NativeBindings;
using Vulkan::NativeImageViewState;
using Vulkan::NativeSamplerState;

// Small enough for the rollover test to run the images low with 72 views: two of the 200 slots are
// never handed out, so 198 - 72 = 126 stay free.
constexpr u32 kImageSlots = 200;
constexpr u32 kSamplerSlots = 300;

// A heap layout with fixed sizes, so that the tests can work out byte positions by hand. The
// resource heap holds the reserved range first, then the images, then the buffers, without gaps;
// the sampler heap holds samplers from offset 0.
Vulkan::NativeBindingsLayout SmallLayout() {
    Vulkan::NativeBindingsLayout layout{};
    layout.resource_reserved_range = 64;
    layout.image_offset = 64;
    layout.image_stride = 32;
    layout.image_descriptor_size = 32;
    layout.image_slots = kImageSlots;
    // The buffers start right behind the last image: 64 + 200 * 32 = 6464. Changing the image
    // stride or slot count moves this offset, which the tests use to find a buffer's bytes in the
    // heap.
    layout.buffer_offset = 64 + kImageSlots * 32;
    layout.buffer_stride = 16;
    layout.buffer_descriptor_size = 16;
    layout.buffer_slots = Vulkan::kNativeBufferSlots;
    layout.resource_heap_size = layout.buffer_offset + u64{Vulkan::kNativeBufferSlots} * 16;
    layout.sampler_offset = 0;
    layout.sampler_stride = 16;
    layout.sampler_descriptor_size = 16;
    layout.sampler_slots = kSamplerSlots;
    layout.sampler_heap_size = u64{kSamplerSlots} * 16;
    return layout;
}

// Takes the place of the GPU and the scheduler. Each call is counted or recorded, and time moves
// only when a test sets the ticks or the manager calls Flush, Wait or Finish. The manager keeps a
// reference to it, so it must outlive the manager.
struct StandIn final : Vulkan::NativeBindingsDevice {
    // The open tick 10 is one past the completed tick 9, so work recorded at the start counts as
    // pending until a test or Finish moves the completed tick on.
    u64 tick = 10;
    u64 done = 9; // ticks up to this one are complete
    u32 flushes = 0;
    u32 finishes = 0;
    std::vector<u64> waits;
    std::vector<u32> unregistered;
    u32 buffer_writes = 0;
    u32 image_writes = 0;
    u32 sampler_writes = 0;
    u32 null_writes = 0;

    vk::Result WriteBuffer(std::span<u8> out, u64 address, u64 range, bool storage) override {
        ++buffer_writes;
        // The flipped top bit of the range makes the storage and uniform forms of the same buffer
        // differ in their bytes. The address comes first, which lets a test read it back from the
        // first eight bytes of the descriptor.
        const u64 words[2] = {address, range ^ (storage ? 1ull << 63 : 0)};
        std::memcpy(out.data(), words, std::min<size_t>(out.size(), sizeof(words)));
        return vk::Result::eSuccess;
    }
    vk::Result WriteNull(std::span<u8> out, bool, bool) override {
        ++null_writes;
        // A filled pattern instead of zeros, because the heaps start zeroed and a null descriptor
        // must differ from a slot that was not written.
        std::memset(out.data(), 0xEE, out.size());
        return vk::Result::eSuccess;
    }
    vk::Result WriteImage(std::span<u8> out, const NativeImageViewState&, u32 layout,
                          bool) override {
        ++image_writes;
        // The layout is the one input that reaches the bytes, so two views in the same layout give
        // equal descriptors here. Tests tell views apart by slot index and write count.
        std::memcpy(out.data(), &layout, 4);
        return vk::Result::eSuccess;
    }
    vk::Result WriteSampler(std::span<u8>, const NativeSamplerState&) override {
        ++sampler_writes;
        return vk::Result::eSuccess;
    }
    u64 CurrentTick() override {
        return tick;
    }
    bool TickDone(u64 t) override {
        return t <= done;
    }
    // A submission opens a new tick but completes nothing: the completed tick stays where it was
    // until Wait, Finish or the test moves it.
    void Flush() override {
        ++flushes;
        ++tick;
    }
    void Wait(u64 t) override {
        waits.push_back(t);
        // The maximum keeps the completed tick from going backwards when an already finished tick
        // is waited for.
        done = std::max(done, t);
    }
    void Finish() override {
        ++finishes;
        // The tick that was open completes, and a new one opens after it: from tick 10 this leaves
        // 10 complete and 11 open. The order of the two lines matters, as the other way round
        // would mark the new tick complete as well.
        done = tick;
        ++tick;
    }
    void UnregisterBorderColor(u32 index) override {
        unregistered.push_back(index);
    }
    u64 BufferAddress(vk::Buffer buffer) override {
        // The address follows from the handle, so handle 3 lies at 0x300000. Rig::Buffer passes
        // the same n << 20, and the two must stay in step for the verify test to find matching
        // descriptors.
        return reinterpret_cast<u64>(static_cast<VkBuffer>(buffer)) << 20;
    }
    bool bound = false; // the scheduler's mark of the command buffer
    std::vector<std::pair<Vulkan::NativeHeapBind, Vulkan::NativeHeapBind>> binds;
    bool HeapsBound() override {
        return bound;
    }
    void BindHeaps(const Vulkan::NativeHeapBind& sampler,
                   const Vulkan::NativeHeapBind& resource) override {
        binds.emplace_back(sampler, resource);
        // Stays set until a test clears it, which is how a test begins a new command buffer.
        bound = true;
    }
    bool register_ok = true;
    std::vector<const void*> registered_chains;
    bool RegisterBorderColor(const vk::SamplerCustomBorderColorCreateInfoEXT& info,
                             u32& index) override {
        registered_chains.push_back(info.pNext);
        if (register_ok) {
            // The list has already grown by this call, so the first registration gets 41. A
            // refused registration leaves the caller's index untouched, and its chain pointer is
            // recorded all the same.
            index = 40 + static_cast<u32>(registered_chains.size());
        }
        return register_ok;
    }
    u32 idle_waits = 0;
    void WaitIdle() override {
        ++idle_waits;
    }
};

// Handles are plain numbers that nothing here dereferences; they serve as identities for the
// descriptor keys.
vk::Buffer BufferHandle(u64 n) {
    return vk::Buffer{reinterpret_cast<VkBuffer>(n)};
}

// One manager with its device and host memory. Members are destroyed in reverse order, so the
// manager must stay the last one: its teardown still calls the device's WaitIdle, and it works on
// the three vectors.
struct Rig {
    StandIn device;
    std::vector<u8> resource;
    std::vector<u8> sampler;
    std::vector<u8> index;
    std::unique_ptr<NativeBindings> bindings;

    explicit Rig(bool verify = false) {
        const Vulkan::NativeBindingsLayout layout = SmallLayout();
        // The vectors get their full size before the manager is made and must not be resized
        // afterwards, because it is given views into their storage along with made-up GPU
        // addresses.
        resource.assign(layout.resource_heap_size, 0);
        sampler.assign(layout.sampler_heap_size, 0);
        index.assign(NativeBindings::kIndexRingBytes, 0);
        bindings = std::make_unique<NativeBindings>(
            layout, device,
            Vulkan::NativeBindingsMemory{resource, 0x10000, sampler, 0x20000, index, 0x40000},
            verify);
        // States such as NativeImageViewState give back their slots through the current manager,
        // so it has to be set before a test releases one.
        bindings->MakeCurrent();
    }
    // A buffer of handle n bound whole (its address from the stand-in).
    u32 Buffer(u64 n, bool storage = true, u64 range = 256) {
        return bindings->BufferIndex(BufferHandle(n), n << 20, 0, range, storage);
    }
};

NativeImageViewState RetainedView() {
    NativeImageViewState state;
    state.retained = true;
    return state;
}

vk::ImageView ViewHandle(u64 n) {
    return vk::ImageView{reinterpret_cast<VkImageView>(n)};
}

TEST(NativeBindings, NullBuffersAndReuseInsideABlock) {
    Rig rig;
    // Construction alone writes four null descriptors, before any draw has begun.
    EXPECT_EQ(rig.device.null_writes, 4u);
    rig.bindings->BeginDraw();
    // A null buffer maps to a fixed index, 0 for the storage form and 1 for the uniform form, and
    // takes no entry of the block, hence no buffer write.
    EXPECT_EQ(rig.bindings->BufferIndex({}, 0, 0, 0, true), 0u);
    EXPECT_EQ(rig.bindings->BufferIndex({}, 0, 0, 0, false), 1u);
    EXPECT_EQ(rig.device.buffer_writes, 0u);
    const u32 first = rig.Buffer(1);
    // Indices below 8 are not given to real buffers. A real one gets 8 plus its position in the
    // ring, so the first entry of block 0 is index 8.
    EXPECT_EQ(first, 8u);
    EXPECT_EQ(rig.Buffer(1), first);
    EXPECT_EQ(rig.device.buffer_writes, 1u);
    // Another range or the uniform form is another descriptor.
    EXPECT_NE(rig.Buffer(1, true, 128), first);
    EXPECT_NE(rig.Buffer(1, false), first);
    // Of the four real requests, three wrote a descriptor (range 256, range 128, uniform) and the
    // repeated one was served from the block.
    EXPECT_EQ(rig.device.buffer_writes, 3u);
    EXPECT_EQ(rig.bindings->Counters().buffers_reused, 1u);
    // The descriptor sits at the buffer region's slot of its index.
    u64 address = 0;
    // Index 8 lies at 6464 + 8 * 16 = 6592 bytes into the resource heap; the fixed low indices
    // count towards the offset.
    std::memcpy(&address, rig.resource.data() + SmallLayout().buffer_offset + first * 16, 8);
    EXPECT_EQ(address, 1ull << 20);
}

TEST(NativeBindings, ABlockChangeWritesTheKeyAgain) {
    Rig rig;
    rig.bindings->BeginDraw();
    const u32 first = rig.Buffer(1);
    rig.bindings->CommitDirect(false);
    // Fill the rest of the block with draws of 64 distinct buffers.
    u64 next = 100;
    // BeginDraw is what changes the block here. The single entry of buffer 1 puts the fill off by
    // one, so the last BeginDraw finds 63 free entries, less than a draw of 64 needs, and moves
    // on. The check after it leaves the loop with the new block still empty.
    while (rig.bindings->BufferBlock() == 0) {
        rig.bindings->BeginDraw();
        if (rig.bindings->BufferBlock() != 0) {
            break;
        }
        for (u32 i = 0; i < 64; ++i) {
            rig.Buffer(next++);
        }
        rig.bindings->CommitDirect(false);
    }
    EXPECT_EQ(rig.bindings->Counters().ring_wraps, 1u);
    const u32 writes = rig.device.buffer_writes;
    const u32 again = rig.Buffer(1);
    // Reuse does not reach across blocks: the key is written again as the first entry of block 1,
    // because the old block may be overwritten once its draws are done.
    EXPECT_EQ(again, NativeBindings::kBufferBlock + 8);
    EXPECT_NE(again, first);
    EXPECT_EQ(rig.device.buffer_writes, writes + 1);
}

// A draw that needs more new buffer descriptors than its block still holds
// moves to a fresh block: nothing is written past the block, and both
// blocks carry the draw's tick.
TEST(NativeBindings, ABufferOverflowMovesToAFreshBlock) {
    Rig rig;
    // Earlier draws leave exactly 64 free entries in block 0.
    u64 next = 1000;
    for (u32 draw = 0; draw < (NativeBindings::kBufferBlock - 64) / 64; ++draw) {
        rig.bindings->BeginDraw();
        for (u32 i = 0; i < 64; ++i) {
            rig.Buffer(next++);
        }
        rig.bindings->CommitDirect(false);
    }
    // Exactly 64 free entries still count as enough, so the next BeginDraw must stay in block 0.
    // That leaves the overflow to happen in the middle of the draw.
    ASSERT_EQ(rig.bindings->BufferBlockUsed(), NativeBindings::kBufferBlock - 64);
    rig.device.tick = 20;
    rig.bindings->BeginDraw();
    ASSERT_EQ(rig.bindings->BufferBlock(), 0u);

    std::vector<u32> indices;
    for (u32 i = 0; i < 100; ++i) {
        indices.push_back(rig.Buffer(next++));
    }
    EXPECT_EQ(rig.bindings->Counters().block_moves, 1u);
    EXPECT_EQ(rig.bindings->BufferBlock(), 1u);
    for (u32 i = 0; i < 64; ++i) {
        // The subtraction is unsigned, so an index below 8 wraps to a huge number and fails this
        // check too.
        EXPECT_LT(indices[i] - 8, NativeBindings::kBufferBlock) << i;
    }
    for (u32 i = 64; i < 100; ++i) {
        // The first 64 buffers fill block 0 and the other 36 start at entry 0 of block 1: i = 64
        // gives entry 0, i = 99 gives entry 35.
        EXPECT_EQ(indices[i] - 8, NativeBindings::kBufferBlock + (i - 64)) << i;
    }
    const std::set<u32> distinct(indices.begin(), indices.end());
    EXPECT_EQ(distinct.size(), 100u);
    // The tick moves between BeginDraw and the commit. Both blocks must carry 21 and not 20, which
    // shows that the tick is taken at the commit, when the draw is recorded.
    rig.device.tick = 21;
    rig.bindings->CommitIndices(indices, false);
    EXPECT_EQ(rig.bindings->BufferBlockTick(0), 21u);
    EXPECT_EQ(rig.bindings->BufferBlockTick(1), 21u);
}

TEST(NativeBindings, TheMoveWaitsForTheFreshBlocksLastDraw) {
    Rig rig;
    u64 next = 1;
    // Go round the ring once so that every block carries a tick, then leave
    // 64 entries in the current block.
    for (u32 draw = 0; draw < NativeBindings::kBlocks * (NativeBindings::kBufferBlock / 64) - 1;
         ++draw) {
        rig.device.tick = 100 + draw;
        // Each earlier draw counts as complete, so going round the ring causes no waits of its
        // own. The last draw is left out of the loop, which keeps 64 entries free in the last
        // block.
        rig.device.done = rig.device.tick - 1;
        rig.bindings->BeginDraw();
        for (u32 i = 0; i < 64; ++i) {
            rig.Buffer(next++);
        }
        rig.bindings->CommitDirect(false);
    }
    ASSERT_EQ(rig.bindings->BufferBlock(), NativeBindings::kBlocks - 1);
    const u64 block0 = rig.bindings->BufferBlockTick(0);
    rig.device.tick = 5000;
    // One tick short of block 0's last draw, so that block is still in use when the ring comes
    // back to it.
    rig.device.done = block0 - 1;
    rig.bindings->BeginDraw();
    // Sampled after BeginDraw, so the one wait counted below comes from the 65th buffer, which no
    // longer fits.
    const size_t waits = rig.device.waits.size();
    for (u32 i = 0; i < 65; ++i) {
        rig.Buffer(next++);
    }
    ASSERT_EQ(rig.device.waits.size(), waits + 1);
    EXPECT_EQ(rig.device.waits.back(), block0);
    EXPECT_EQ(rig.bindings->BufferBlock(), 0u);
}

TEST(NativeBindings, ImageSlotsPersistPerLayoutAndEpoch) {
    Rig rig;
    NativeImageViewState view = RetainedView();
    rig.bindings->BeginDraw();
    const u32 slot = rig.bindings->ImageIndex(view, ViewHandle(1), 5, false);
    // The first persistent image slot is 2. Later requests take 3, 4 and 5, one for each new pair
    // of layout and last argument, while a repeated pair returns its slot without a write.
    EXPECT_EQ(slot, 2u);
    EXPECT_EQ(rig.bindings->ImageIndex(view, ViewHandle(1), 5, false), slot);
    EXPECT_EQ(rig.device.image_writes, 1u);
    EXPECT_EQ(rig.bindings->ImageIndex(view, ViewHandle(1), 1, true), 3u);
    rig.bindings->ImageIndex(view, ViewHandle(1), 2, false);
    rig.bindings->ImageIndex(view, ViewHandle(1), 3, false);
    ASSERT_EQ(view.count, 4u);
    // A fifth pair retires the first entry's slot and takes its place.
    rig.device.tick = 30;
    // The new pair gets slot 6 and not the retired slot 2, which work up to tick 30 may still
    // read. The view keeps its four entries, with the oldest replaced.
    EXPECT_EQ(rig.bindings->ImageIndex(view, ViewHandle(1), 4, false), 6u);
    EXPECT_EQ(view.count, 4u);
    EXPECT_EQ(view.entries[0].layout, 4u);

    // The retired slot comes back once the GPU passed tick 30, at the next
    // 1024th draw.
    for (u32 i = 0; i < 1024; ++i) {
        rig.bindings->CommitDirect(false);
    }
    rig.device.done = 30;
    rig.bindings->BeginDraw();
    NativeImageViewState other = RetainedView();
    // Slot 2 was retired at tick 30 and tick 30 is now complete, so it is handed out before the
    // untouched slot 7.
    EXPECT_EQ(rig.bindings->ImageIndex(other, ViewHandle(2), 5, false), slot);
}

TEST(NativeBindings, ARolloverRaisesTheEpochAndLogsOnce) {
    Rig rig;
    // 200 - 2 - 127 + 1 = 72 views leave 126 free slots, under the 128 at which BeginDraw rolls
    // over.
    std::vector<NativeImageViewState> views(kImageSlots - 2 - 127 + 1);
    rig.bindings->BeginDraw();
    for (size_t i = 0; i < views.size(); ++i) {
        views[i].retained = true;
        rig.bindings->ImageIndex(views[i], ViewHandle(i + 1), 5, false);
    }
    ASSERT_LT(rig.bindings->FreeImageSlots(), 128u);
    NativeSamplerState sampler;
    sampler.retained = true;
    rig.bindings->SamplerIndex(sampler, {});
    sampler.border_registered = true;
    sampler.border_index = 9;

    testing::internal::CaptureStderr();
    rig.bindings->BeginDraw();
    // The second BeginDraw finds 198 free slots again, so it must neither raise the epoch nor log
    // a second line.
    rig.bindings->BeginDraw();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.bindings->Epoch(), 2u);
    EXPECT_EQ(rig.bindings->Counters().rollovers, 1u);
    // A rollover gives back all slots at once without retiring them one by one, which is why the
    // GPU has to be finished first.
    EXPECT_EQ(rig.device.finishes, 1u);
    EXPECT_NE(log.find("NativeBindings: persistent slot rollover, epoch 2"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("rollover", log.find("rollover") + 1), std::string::npos) << log;
    EXPECT_EQ(rig.bindings->FreeImageSlots(), kImageSlots - 2);

    // An old view's entry is dropped when it is bound again: a fresh slot,
    // and its old slot is never retired.
    const u32 writes = rig.device.image_writes;
    EXPECT_EQ(rig.bindings->ImageIndex(views[5], ViewHandle(6), 5, false), 2u);
    EXPECT_EQ(rig.device.image_writes, writes + 1);
    EXPECT_EQ(views[5].count, 1u);
    views[7].Release();
    // One slot is in use in the new epoch, so 197 are free. Releasing an old view must not return
    // its slot number, since the new epoch may have given that number to another view.
    EXPECT_EQ(rig.bindings->FreeImageSlots(), kImageSlots - 3);

    // A sampler of the old epoch gets a new slot; its retirement queues its
    // border colour anyway.
    rig.bindings->SamplerIndex(sampler, {});
    EXPECT_EQ(sampler.epoch, 2u);
    // Set back by hand to make the sampler look like one from before the rollover. Its border
    // colour is registered with the device and not tied to the heap's epoch, so index 9 still has
    // to be unregistered.
    sampler.epoch = 1;
    sampler.Release();
    rig.device.done = rig.device.tick;
    for (u32 i = 0; i < 1024; ++i) {
        rig.bindings->CommitDirect(false);
    }
    rig.bindings->BeginDraw();
    EXPECT_EQ(rig.device.unregistered, (std::vector<u32>{9}));
}

TEST(NativeBindings, StatesWithoutCurrentBindingsForgetTheirSlots) {
    // No Rig exists in this test, so Release has no manager to give slots to; it must still clear
    // the state.
    NativeImageViewState view = RetainedView();
    view.count = 2;
    NativeSamplerState sampler;
    sampler.has_slot = true;
    sampler.border_registered = true;
    view.Release();
    sampler.Release();
    EXPECT_EQ(view.count, 0u);
    EXPECT_FALSE(sampler.has_slot || sampler.border_registered);
    // Moving hands the slots over and leaves the source empty.
    NativeImageViewState source = RetainedView();
    source.count = 1;
    NativeImageViewState target{std::move(source)};
    EXPECT_EQ(target.count, 1u);
    // If the source kept its count, both states would later release the same slots.
    EXPECT_EQ(source.count, 0u);
    EXPECT_FALSE(source.retained);
}

TEST(NativeBindings, CommitsOfIndices) {
    Rig rig;
    rig.bindings->BeginDraw();
    rig.device.tick = 44;
    const u64 empty = rig.bindings->CommitIndices({}, false);
    // A draw without indices still returns a valid address, the start of the ring, and still
    // stamps its buffer block and counts as a draw. It takes no space, so the next commit starts
    // at the same address.
    EXPECT_EQ(empty, 0x40000u);
    EXPECT_EQ(rig.bindings->BufferBlockTick(0), 44u);
    EXPECT_EQ(rig.bindings->Counters().draws, 1u);
    const std::vector<u32> five{1, 2, 3, 4, 5};
    rig.bindings->BeginDraw();
    const u64 address = rig.bindings->CommitIndices(five, true);
    EXPECT_EQ(address, 0x40000u);
    u32 copied[5]{};
    std::memcpy(copied, rig.index.data(), sizeof(copied));
    EXPECT_EQ(copied[4], 5u);
    rig.bindings->BeginDraw();
    // Five indices take 20 bytes, and the next commit starts at the following multiple of 32. The
    // byte counter leaves out this padding: 2 * 20 = 40.
    EXPECT_EQ(rig.bindings->CommitIndices(five, false), 0x40000u + 32);
    EXPECT_EQ(rig.bindings->Counters().dispatches, 1u);
    EXPECT_EQ(rig.bindings->Counters().index_bytes, 40u);
}

TEST(NativeBindings, StatisticsEvery200000) {
    Rig rig;
    for (u32 i = 0; i < 199999; ++i) {
        // Draws and dispatches alternate, and both count towards the next report. It stays at
        // 200000 after 199999 commits and moves on with the next one.
        rig.bindings->CommitDirect(i % 2 == 0);
    }
    EXPECT_EQ(rig.bindings->NextReport(), 200000u);
    rig.bindings->CommitDirect(false);
    EXPECT_EQ(rig.bindings->NextReport(), 400000u);
}

TEST(NativeBindings, VerifySwitch) {
    EXPECT_TRUE(NativeBindings::VerifyRequested("1"));
    // The value must be exactly one character: a longer string that begins with 1 does not turn
    // the mode on, nor does a null pointer.
    for (const char* value : {"11", "1 ", "0", "", "true"}) {
        EXPECT_FALSE(NativeBindings::VerifyRequested(value)) << value;
    }
    EXPECT_FALSE(NativeBindings::VerifyRequested(nullptr));
}

// Both heaps are bound once per command buffer, with their ranges and the
// reserved range at offset 0; a border colour is registered from a copy
// without its chain; teardown waits for the device first.
TEST(NativeBindings, HeapsBoundOncePerCommandBufferAndBorderColours) {
    {
        Rig rig;
        const Vulkan::NativeBindingsLayout layout = SmallLayout();
        for (int draw = 0; draw < 3; ++draw) {
            rig.bindings->BeginDraw();
            rig.bindings->BindHeapsIfNeeded();
            rig.bindings->CommitDirect(false);
        }
        ASSERT_EQ(rig.device.binds.size(), 1u);
        rig.device.bound = false; // a new command buffer
        rig.bindings->BindHeapsIfNeeded();
        ASSERT_EQ(rig.device.binds.size(), 2u);
        EXPECT_EQ(rig.bindings->Counters().heap_binds, 2u);
        const auto& [sampler, resource] = rig.device.binds[1];
        EXPECT_EQ(sampler.address, 0x20000u);
        EXPECT_EQ(sampler.size, layout.sampler_heap_size);
        EXPECT_EQ(sampler.reserved_size, layout.sampler_reserved_range);
        EXPECT_EQ(resource.address, 0x10000u);
        EXPECT_EQ(resource.size, layout.resource_heap_size);
        EXPECT_EQ(resource.reserved_size, layout.resource_reserved_range);

        vk::SamplerCustomBorderColorCreateInfoEXT inner{};
        vk::SamplerCustomBorderColorCreateInfoEXT colour{};
        // The chain points at a real structure, yet the device must see a null pNext on both
        // calls, the refused one included.
        colour.pNext = &inner;
        u32 index = 0;
        EXPECT_TRUE(rig.bindings->RegisterBorderColor(colour, index));
        EXPECT_EQ(index, 41u);
        rig.device.register_ok = false;
        index = 0;
        EXPECT_FALSE(rig.bindings->RegisterBorderColor(colour, index));
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(rig.device.registered_chains, (std::vector<const void*>{nullptr, nullptr}));
        // Checked before the reset so that the single wait counted afterwards is known to come
        // from the teardown.
        EXPECT_EQ(rig.device.idle_waits, 0u);
        rig.bindings.reset();
        EXPECT_EQ(rig.device.idle_waits, 1u);
        EXPECT_EQ(NativeBindings::Get(), nullptr);
    }
}

// The heap setup's warnings: a buffer that cannot be made, and heap
// addresses off their alignments (either heap alone is enough).
TEST(NativeBindings, HeapSetupWarnings) {
    EXPECT_EQ(Vulkan::NativeHeapAllocationFailure("sampler heap", 0x100000,
                                                  vk::Result::eErrorOutOfDeviceMemory),
              "NativeBindings: failed to allocate sampler heap (0x100000 bytes): "
              "ErrorOutOfDeviceMemory");
    struct Row {
        u64 resource, resource_alignment, sampler, sampler_alignment;
        bool misaligned;
    };
    // 0x10040 is 0x40 past a multiple of 0x10000, yet it is a multiple of 64, so the same address
    // fails one row and passes another. An alignment of 0 means no requirement.
    const Row rows[] = {
        {0x10000, 0x10000, 0x20000, 0x1000, false},
        {0x10040, 0x10000, 0x20000, 0x1000, true},
        {0x10000, 0x10000, 0x20040, 0x1000, true},
        {0x10040, 64, 0x20040, 64, false},
        {0x10040, 0, 0x20040, 0, false},
    };
    for (const Row& row : rows) {
        const std::string warning = Vulkan::NativeHeapAlignmentFailure(
            row.resource, row.resource_alignment, row.sampler, row.sampler_alignment);
        EXPECT_EQ(warning, row.misaligned
                               ? fmt::format("NativeBindings: heap addresses {:#x}/{:#x} "
                                             "are misaligned",
                                             row.resource, row.sampler)
                               : "")
            << row.resource << " " << row.sampler;
    }
}

TEST(NativeBindings, VerifyCatchesAPlantedMismatch) {
    Rig rig{true};
    NativeImageViewState view = RetainedView();
    NativeSamplerState sampler;
    sampler.retained = true;
    rig.bindings->BeginDraw();
    const vk::Sampler sampler_handle{reinterpret_cast<VkSampler>(u64{77})};
    // One index per write, in the order of the bindings below. The last is 0 because the fourth
    // binding holds a null image, for which no other index is accepted.
    std::vector<u32> indices{
        rig.Buffer(3),
        rig.bindings->ImageIndex(view, ViewHandle(5), 5, false),
        rig.bindings->SamplerIndex(sampler, sampler_handle),
        0,
    };
    const vk::DescriptorBufferInfo buffer{BufferHandle(3), 0, 256};
    // The layout must equal the one passed to ImageIndex above, since the slot belongs to the pair
    // and not to the view alone.
    const vk::DescriptorImageInfo image{{}, ViewHandle(5), static_cast<vk::ImageLayout>(5)};
    const vk::DescriptorImageInfo smp{sampler_handle, {}, vk::ImageLayout::eUndefined};
    const vk::DescriptorImageInfo null_image{};
    std::vector<vk::WriteDescriptorSet> writes{
        {{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer},
        {{}, 1, 0, 1, vk::DescriptorType::eSampledImage, &image},
        {{}, 2, 0, 1, vk::DescriptorType::eSampler, &smp},
        {{}, 3, 0, 1, vk::DescriptorType::eSampledImage, &null_image},
    };
    EXPECT_EQ(rig.bindings->FindMismatch(writes, indices), "");
    EXPECT_EQ(rig.bindings->Counters().verified, 4u);

    const auto expect = [&](std::vector<u32> planted, const std::string& message) {
        EXPECT_EQ(rig.bindings->FindMismatch(writes, planted), message);
    };
    auto planted = indices;
    // Index 0 is a null slot, wrong for a real image by its range alone. Index 3 below is in range
    // but does not hold this view, so it takes the payload comparison to catch it.
    planted[1] = 0;
    expect(planted, "image slot range mismatch at binding 1 element 0");
    planted = indices;
    planted[1] = 3;
    expect(planted, "image payload mismatch at binding 1 element 0");
    planted = indices;
    planted[0] = 1;
    expect(planted, "buffer slot range mismatch at binding 0 element 0");
    planted = indices;
    planted[3] = 1;
    expect(planted, "null image mismatch at binding 3 element 0");
    planted = indices;
    planted[2] = 5;
    expect(planted, "sampler payload mismatch at binding 2 element 0");
    // With three indices for four writes, the first write left without an index is the one
    // reported.
    planted = {indices[0], indices[1], indices[2]};
    expect(planted, "binding count mismatch at binding 3 element 0");
    // The heap's bytes changed under the index.
    rig.resource[SmallLayout().buffer_offset + indices[0] * 16] ^= 1;
    expect(indices, "buffer heap bytes mismatch at binding 0 element 0");
    rig.resource[SmallLayout().buffer_offset + indices[0] * 16] ^= 1;

    planted = indices;
    planted[1] = 3;
    // FindMismatch returns its message, while Verify ends the process on a mismatch. The death
    // test runs it in a child process, so this one goes on.
    EXPECT_DEATH(rig.bindings->Verify(writes, planted), "NativeBindings verification failed");
}

} // namespace

} // namespace vk_native_bindings_test
