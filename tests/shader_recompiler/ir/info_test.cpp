// Shader::Info: defaults, the persisted raw image and the two methods.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/ir/info.h"

namespace {

using namespace Shader;

// The round trip starts from a target that already differs from the defaults, so the checks show
// that loading overwrites old state instead of merely leaving a fresh object alone.
TEST(Info, DefaultsSurviveThePersistedImage) {
    const Info original;
    Info restored;
    restored.tess_consts_dword_offset = 5;
    // One stale list entry: the load has to bring the count back to zero, not append to what is
    // there.
    restored.buffers.push_back({});
    ASSERT_TRUE(restored.LoadPersistedBytes(original.PersistedBytes()));
    EXPECT_TRUE(restored.buffers.empty());
    EXPECT_TRUE(restored.images.empty());
    EXPECT_TRUE(restored.samplers.empty());
    EXPECT_TRUE(restored.fmasks.empty());
    EXPECT_EQ(restored.tess_consts_dword_offset, -1);
    EXPECT_EQ(restored.tess_consts_ptr_base, 104);
    EXPECT_EQ(restored.srt_info.flattened_bufsize_dw, 16u);
    // Too few bytes change nothing.
    std::array<u8, 100> short_image{};
    // 9 differs from both the default -1 and the value just loaded, so a partial write by the
    // refused load would show. 100 bytes is far below the 3176 a full image takes.
    restored.tess_consts_dword_offset = 9;
    EXPECT_FALSE(restored.LoadPersistedBytes(short_image));
    EXPECT_EQ(restored.tess_consts_dword_offset, 9);
}

// An image whose list count exceeds the list's room is refused whole.
TEST(Info, PersistedImageWithTooLargeCountIsRefused) {
    // Each list is tried with its exact capacity, which loads, and with a count beyond it, which
    // does not.
    struct CountCase {
        const char* list;
        // Byte position of the list's 64-bit count, which follows the list's slots. For buffers,
        // 40 slots of 32 bytes end at 1280; the images then start at 1288, and 64 slots of 20
        // bytes put their count at 2568.
        size_t offset;
        u64 count;
        bool accepted;
    };
    // The last row uses the largest u64, so a bounds check that added to the count would wrap
    // round to a small number and let it through.
    const CountCase cases[] = {
        {"buffers", 1280, 40, true},  {"buffers", 1280, 41, false},
        {"images", 2568, 64, true},   {"images", 2568, 65, false},
        {"samplers", 3088, 16, true}, {"samplers", 3088, 17, false},
        {"fmasks", 3128, 8, true},    {"fmasks", 3128, ~u64{0}, false},
    };
    const Info original;
    const std::span<const u8> image = original.PersistedBytes();
    for (const CountCase& c : cases) {
        // A fresh copy per case keeps one patched count from leaking into the next.
        std::vector<u8> bytes(image.begin(), image.end());
        std::memcpy(&bytes[c.offset], &c.count, sizeof(c.count));
        Info restored;
        restored.tess_consts_dword_offset = 9;
        EXPECT_EQ(restored.LoadPersistedBytes(bytes), c.accepted) << c.list << " " << c.count;
        if (!c.accepted) {
            // The offset is stored behind all four lists, and the lists before the bad one have
            // valid counts, so these checks together prove that the counts are validated before
            // anything is copied.
            EXPECT_EQ(restored.tess_consts_dword_offset, 9) << c.list;
            EXPECT_TRUE(restored.buffers.empty() && restored.images.empty() &&
                        restored.samplers.empty() && restored.fmasks.empty())
                << c.list;
        }
    }
}

// Pins the byte positions of the image. Images written earlier are read back by position, so
// moving or resizing a field breaks them even when a round trip within one build still passes.
TEST(Info, PersistedImageLayout) {
    Info info;
    BufferResource buffer{};
    buffer.sharp_idx = 0x11223344;
    buffer.buffer_type = BufferType::ClipPlanes;
    buffer.is_written = true;
    info.buffers.push_back(buffer);
    // Eight different bytes make the order visible: the low half, 0x05060708, comes first at 3144
    // because the image is little-endian.
    info.pgm_hash = 0x0102030405060708ULL;
    info.stage = Stage::Compute;
    info.has_readconst = true;
    const std::span<const u8> bytes = info.PersistedBytes();
    ASSERT_EQ(bytes.size(), 3176u);
    const auto read32 = [&](size_t offset) {
        u32 v;
        std::memcpy(&v, &bytes[offset], 4);
        return v;
    };
    EXPECT_EQ(read32(0), 0x11223344u);
    EXPECT_EQ(read32(24), 6u);   // buffer_type
    EXPECT_EQ(bytes[29], 1);     // is_written
    EXPECT_EQ(read32(1280), 1u); // buffer count
    EXPECT_EQ(read32(3144), 0x05060708u);
    EXPECT_EQ(read32(3152), 0xFFFFFFFFu); // tess_consts_dword_offset -1
    EXPECT_EQ(read32(3156), 104u);
    EXPECT_EQ(read32(3160), 6u);
    EXPECT_EQ(bytes[3171], 1);
}

// Both arrays are indexed by the attribute's numeric value, and each element is a mask with one
// bit per component. 0b1010 has bits 1 and 3 set, so component 3 is stored and component 0 is not;
// mask 4 is component 2.
TEST(Info, LoadsAndStoresIndexByAttributeValue) {
    Info info;
    info.loads[8] = 1;
    info.stores[32] = 0b1010;
    info.loads[96] = 4;
    EXPECT_TRUE(info.Loads(IR::Attribute::Depth));
    EXPECT_TRUE(info.StoresComponent(IR::Attribute::Param0, 3));
    EXPECT_FALSE(info.StoresComponent(IR::Attribute::Param0, 0));
    EXPECT_TRUE(info.LoadsComponent(IR::Attribute::PackedAncillary, 2));
}

TEST(Info, ReadTessConstantBufferFromUserData) {
    // Descriptor base addresses have 40 bits: keep the constants low.
    void* low = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    // MAP_32BIT keeps the page in the low 2 GiB, so its address fits the descriptor's base field.
    // An ordinary stack or heap address would lose its upper bits there.
    ASSERT_NE(low, MAP_FAILED);
    const std::array<u32, 9> constants{1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::memcpy(low, constants.data(), sizeof(constants));
    const u64 address = reinterpret_cast<u64>(low);
    std::array<u32, 16> user_data{};
    user_data[4] = static_cast<u32>(address);
    user_data[5] = static_cast<u32>(address >> 32) & 0xff; // 40-bit base
    ASSERT_EQ(address >> 40, 0u) << "test buffer above 40 bits";
    Info info;
    // This is a view, not a copy: the later writes to user_data[10] and [11] reach info without
    // assigning it again, and the array must outlive its use.
    info.user_data = user_data;
    info.tess_consts_dword_offset = 4;
    TessConstants out;
    info.ReadTessConstantBuffer(out);
    EXPECT_EQ(out.words, constants);

    // Through a pointer table in the user data.
    std::array<u32, 8> table{};
    // Only the two dwords holding the base are filled in, at the table position that the dword
    // offset 2 selects below.
    table[2] = user_data[4];
    table[3] = user_data[5];
    const u64 table_address = reinterpret_cast<u64>(table.data());
    // The table pointer is a full 64-bit address split over two dwords, so unlike the descriptor
    // base it may point at the stack.
    user_data[10] = static_cast<u32>(table_address);
    user_data[11] = static_cast<u32>(table_address >> 32);
    info.tess_consts_ptr_base = 10;
    // With a pointer base other than 104 the offset counts dwords from the table's start, not from
    // the start of the user data.
    info.tess_consts_dword_offset = 2;
    TessConstants via_table;
    info.ReadTessConstantBuffer(via_table);
    EXPECT_EQ(via_table.words, constants);

    info.tess_consts_dword_offset = -1;
    // EXPECT_EXIT runs the call in a child process, so the exit with code 23 leaves this test
    // running and info unchanged for the next case.
    EXPECT_EXIT(info.ReadTessConstantBuffer(out), testing::ExitedWithCode(23), "Assertion Failed!");
    // Places outside the user data are refused rather than read.
    info.tess_consts_dword_offset = 2;
    // The pointer takes two dwords, 15 and 16, and the second is past the 16 available.
    info.tess_consts_ptr_base = 15;
    EXPECT_EXIT(info.ReadTessConstantBuffer(out), testing::ExitedWithCode(23),
                "Tessellation constants pointer in user data 15 of 16");
    // Back to 104, so the offset indexes the user data directly; a descriptor starting at dword 15
    // runs over the end.
    info.tess_consts_ptr_base = 104;
    info.tess_consts_dword_offset = 15;
    EXPECT_EXIT(info.ReadTessConstantBuffer(out), testing::ExitedWithCode(23),
                "Tessellation constants descriptor at user data 15 of 16");
    ::munmap(low, 4096);
}

// Descriptors and tables the translation cannot read stop with a message
// naming the address instead of faulting on the compile thread.
TEST(Info, UnreadableTessConstantsStop) {
    // A page below 2^40 that is no longer mapped.
    void* gone = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    ::munmap(gone, 4096);
    const u64 unmapped = reinterpret_cast<u64>(gone);
    // A page that is mapped but refuses reads.
    void* locked = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(locked, MAP_FAILED);
    const u64 unreadable = reinterpret_cast<u64>(locked);
    struct Case {
        const char* name;
        s32 ptr_base; // 104: the V# lies in the user data
        u64 address;  // the V#'s base, or the table's address
        std::string message;
    };
    // The expected text must match the message's own form: lower-case digits with a 0x prefix.
    const auto hex = [](u64 v) { return fmt::format("{:#x}", v); };
    // The base at the 40-bit end lies 16 bytes below 2^40, so the 36 bytes of constants run across
    // it, and the message still names the start. In the table rows the offset 2 adds 8 bytes:
    // 0xFFFFFFFFFFF8 becomes 0x1000000000000.
    const Case cases[] = {
        {"V# base 0", 104, 0, "Tessellation constants at 0x0 cannot be read"},
        {"V# base in the null page", 104, 0x40, "Tessellation constants at 0x40 cannot be read"},
        {"V# base unmapped", 104, unmapped,
         "Tessellation constants at " + hex(unmapped) + " cannot be read"},
        {"V# base unreadable", 104, unreadable,
         "Tessellation constants at " + hex(unreadable) + " cannot be read"},
        {"V# base at the 40-bit end", 104, 0xFFFFFFFFF0,
         "Tessellation constants at 0xfffffffff0 cannot be read"},
        // The table's descriptor dword 2 is read at the pointer plus 8.
        {"table pointer 0", 10, 0, "Tessellation constants descriptor at 0x8 cannot be read"},
        {"table pointer unmapped", 10, unmapped,
         "Tessellation constants descriptor at " + hex(unmapped + 8) + " cannot be read"},
        {"table pointer past user space", 10, 0xFFFFFFFFFFF8,
         "Tessellation constants descriptor at 0x1000000000000 cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<u32, 16> user_data{};
        Info info;
        if (c.ptr_base == 104) {
            user_data[4] = static_cast<u32>(c.address);
            user_data[5] = static_cast<u32>(c.address >> 32);
            info.tess_consts_dword_offset = 4;
        } else {
            user_data[10] = static_cast<u32>(c.address);
            user_data[11] = static_cast<u32>(c.address >> 32);
            info.tess_consts_ptr_base = 10;
            info.tess_consts_dword_offset = 2;
        }
        info.user_data = user_data;
        TessConstants out;
        EXPECT_EXIT(info.ReadTessConstantBuffer(out), testing::ExitedWithCode(23), c.message);
    }
    ::munmap(locked, 4096);
}

// An installed reader serves every guest read of the translation.
TEST(Info, InstalledGuestReaderServesTheConstants) {
    // Static storage lets the captureless lambda record the address it was asked for.
    static u64 asked_at = 0;
    SetGuestReader([](u64 address, void* destination, u64 length) {
        asked_at = address;
        std::memset(destination, 0x11, length);
        return true;
    });
    std::array<u32, 16> user_data{};
    user_data[4] = 0x1234;
    Info info;
    info.user_data = user_data;
    info.tess_consts_dword_offset = 4;
    TessConstants out;
    info.ReadTessConstantBuffer(out);
    // The reader is global state, so it is put back before the default is checked and before other
    // tests run.
    SetGuestReader(nullptr);
    EXPECT_EQ(asked_at, 0x1234u);
    // Word 8 is the last of the nine, so its pattern shows that the whole structure was requested.
    EXPECT_EQ(out.words[8], 0x11111111u);
    // The default is back: the same address is refused.
    std::array<u8, 4> bytes{};
    EXPECT_FALSE(ReadGuest(0x1234, bytes.data(), bytes.size()));
    EXPECT_TRUE(ReadGuest(reinterpret_cast<u64>(user_data.data()), bytes.data(), bytes.size()));
}

TEST(Info, RefreshFlatBuf) {
    // One word more than the 16 used at first; the full array serves the refusal at the end.
    std::array<u32, 17> words{};
    for (u32 i = 0; i < words.size(); ++i) {
        words[i] = 100 + i;
    }
    Info info;
    info.user_data = std::span<const u32>{words.data(), 16};
    info.RefreshFlatBuf();
    ASSERT_EQ(info.flattened_ud_buf.size(), 16u);
    EXPECT_EQ(info.flattened_ud_buf[15], 115u);

    // The walker writes after the user data.
    info.srt_info.flattened_bufsize_dw = 18;
    // The walker gets the start of the flat buffer, not its tail, so it uses absolute indices and
    // must begin at 16 to keep the copied user data. Word 0 is 100, hence 200.
    info.srt_info.walker_func = [](const u32* user_data, u32* flat) {
        flat[16] = user_data[0] * 2;
        flat[17] = 7;
    };
    info.RefreshFlatBuf();
    ASSERT_EQ(info.flattened_ud_buf.size(), 18u);
    EXPECT_EQ(info.flattened_ud_buf[16], 200u);
    EXPECT_EQ(info.flattened_ud_buf[17], 7u);

    // A synthetic buffer of the precompiler wins, cut to the flattened size.
    info.srt_info = {};
    // Resetting srt_info has dropped the walker and returned the size to 16, so 20 words are cut
    // to 16.
    const std::vector<u32> synthetic(20, 9);
    g_synthetic_flat = &synthetic;
    info.RefreshFlatBuf();
    // The global points at a local vector and must be cleared before that vector goes away.
    g_synthetic_flat = nullptr;
    ASSERT_EQ(info.flattened_ud_buf.size(), 16u);
    EXPECT_EQ(info.flattened_ud_buf[0], 9u);

    // Seventeen words do not fit the 16-word buffer and stop on the assertion.
    info.user_data = words;
    EXPECT_EXIT(info.RefreshFlatBuf(), testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
