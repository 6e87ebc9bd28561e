// The texture cache's rules that need no device: collection thresholds from
// the device's figures, the bound of distinct sampler states and its
// census, and the texture-replacement manifest with its refusals of
// hostile lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <stb_image_write.h>
#include <xxhash.h>

#include "common/logging/log.h"
#include "guest_runtime.h"
#include "support/subprocess.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tex_replace.h"
#include "video_core/texture_cache/texture_cache.h"

namespace texture_cache_rules_test {

namespace {

// Feeds fixed figures to the texture cache's decision functions and compares the answers with
// values worked out by hand. The sampler tests go from limits to a counting census and then to the
// hash that tells two states apart. The manifest tests share a fixture that builds a picture
// folder on disk, writes a manifest into it and captures stderr, so that a load is judged by its
// result and by its log lines. The last test closes the loop by hashing guest bytes, naming the
// hash in a manifest and looking the image up again.
constexpr u64 kGiB = u64{1} << 30;
constexpr u64 kMiB = u64{1} << 20;

TEST(ImageThresholds, FromTheDeviceMemoryFigure) {
    struct Case {
        bool budget;
        u64 memory;
        VideoCore::ImageThresholds want;
    };
    // The expected values are integer sums that multiply before dividing, because the comparison
    // is exact to the byte. With 4 GiB, mid is 4 - 2.4 = 1.6 GiB and high is 4 - 0.8 = 3.2 GiB,
    // just above the floors of 1.5 and 3. With 2 GiB the same sums give 0.8 and 1.6, so the floors
    // win. Without a budget the floors apply even at 16 GiB.
    const Case cases[] = {
        // d = 8 GiB: 4, max(1.5, min(15, 11.2)), max(3, min(15.5, 14.4)).
        {true, 16 * kGiB, {4 * kGiB, 16 * kGiB - 8 * kGiB * 6 / 10, 16 * kGiB - 8 * kGiB / 5}},
        {true, 4 * kGiB, {0, 4 * kGiB - 4 * kGiB * 6 / 10, 4 * kGiB - 4 * kGiB / 5}},
        {true, 2 * kGiB, {0, 3 * kGiB / 2, 3 * kGiB}},
        {true, 1 * kGiB, {0, 3 * kGiB / 2, 3 * kGiB}},
        // Below 1 GiB the figures stay inside the device, in rising order.
        {true, 512 * kMiB, {0, 512 * kMiB - 512 * kMiB * 6 / 10, 512 * kMiB - 512 * kMiB / 5}},
        {true, 0, {0, 0, 0}},
        {false, 16 * kGiB, {0, 3 * kGiB / 2, 3 * kGiB}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::ComputeImageThresholds(c.budget, c.memory), c.want)
            << c.memory << " budget " << c.budget;
    }
    // 11.2 and 14.4 GiB, as figures.
    const auto big = VideoCore::ComputeImageThresholds(true, 16 * kGiB);
    // Integer division drops a fraction of a byte (0.2 for mid, 0.4 for high), which is less than
    // 4e-10 GiB, so a tolerance of 1e-9, about one byte, is enough.
    EXPECT_NEAR(static_cast<double>(big.mid) / kGiB, 11.2, 1e-9);
    EXPECT_NEAR(static_cast<double>(big.high) / kGiB, 14.4, 1e-9);
}

TEST(SamplerThresholds, FromTheAllocationLimit) {
    // The three steps are 3/4, 7/8 and 15/16 of the limit passed in: 3000, 3500 and 3750 of 4000.
    EXPECT_EQ(VideoCore::ComputeSamplerThresholds(vk::DriverId::eMesaLlvmpipe, 4000),
              (VideoCore::SamplerThresholds{3000, 3500, 3750}));
    // The same fractions, but of 1024 rather than of the 4000 passed in: 768, 896 and 960.
    EXPECT_EQ(VideoCore::ComputeSamplerThresholds(static_cast<vk::DriverId>(28), 4000),
              (VideoCore::SamplerThresholds{768, 896, 960}));
}

// Past 4,096 sampler states llvmpipe evicts from its own cache and can
// free a bound state twice: the bound keeps the cache's states under that
// with room for the renderer's own samplers; other drivers have none.
TEST(SamplerStates, BoundByDriver) {
    // 4032 leaves 64 of the 4,096 states for samplers made outside the cache.
    EXPECT_EQ(VideoCore::SamplerStateBoundOf(vk::DriverId::eMesaLlvmpipe), 4032u);
    for (const vk::DriverId driver :
         {vk::DriverId::eAmdProprietary, vk::DriverId::eMesaRadv, vk::DriverId::eNvidiaProprietary,
          vk::DriverId::eIntelOpenSourceMESA, vk::DriverId::eMesaTurnip}) {
        EXPECT_EQ(VideoCore::SamplerStateBoundOf(driver), 0u) << vk::to_string(driver);
    }
}

// A census of bound 3: new states up to the bound, any known one again
// after it, no new one past it; without a bound everything is admitted and
// nothing counted.
TEST(SamplerStates, CensusAdmitsKnownStatesPastTheBound) {
    struct Step {
        u64 state;
        bool admitted;
        u64 count;
    };
    // State 10 comes back at step 2 without raising the count. State 13 meets a full census at
    // step 4: it is refused and the count stays at 3, while 11 and 12 are still admitted after it.
    const std::vector<Step> steps = {{10, true, 1},  {11, true, 2}, {10, true, 2}, {12, true, 3},
                                     {13, false, 3}, {11, true, 3}, {12, true, 3}, {14, false, 3}};
    VideoCore::SamplerStateCensus census{3};
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(census.Admit(steps[i].state), steps[i].admitted) << "step " << i;
        EXPECT_EQ(census.Count(), steps[i].count) << "step " << i;
    }
    // A census built without an argument has no bound.
    VideoCore::SamplerStateCensus unbounded;
    for (u64 state = 0; state < 10000; ++state) {
        // An assertion that stops the test, so a broken census reports one failure rather than up
        // to 10,000.
        ASSERT_TRUE(unbounded.Admit(state));
    }
    EXPECT_EQ(unbounded.Count(), 0u);
}

// Every field the cache fills tells two states apart, the chain pointer
// does not, and a chained colour counts (even one of zeros).
TEST(SamplerStates, FingerprintCoversEveryFilledField) {
    vk::SamplerCreateInfo base{};
    // Not zero, so that the "max lod" row below, which sets 14, is a change from one real value to
    // another.
    base.maxLod = 15.0f;
    // A colour of zeros must still differ from no colour at all, which is what the null pointer
    // stands for in the calls below.
    const std::array<float, 4> black{};
    const u64 plain = VideoCore::SamplerStateFingerprint(base, nullptr);
    using Change = void (*)(vk::SamplerCreateInfo&);
    // Each row moves one field away from its value in the base state. The steps of 1/256 check
    // that small differences in bias and minimum level are not rounded away.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"mag filter", [](vk::SamplerCreateInfo& i) { i.magFilter = vk::Filter::eLinear; }},
        {"min filter", [](vk::SamplerCreateInfo& i) { i.minFilter = vk::Filter::eLinear; }},
        {"mip mode",
         [](vk::SamplerCreateInfo& i) { i.mipmapMode = vk::SamplerMipmapMode::eLinear; }},
        {"address u",
         [](vk::SamplerCreateInfo& i) { i.addressModeU = vk::SamplerAddressMode::eClampToEdge; }},
        {"address v",
         [](vk::SamplerCreateInfo& i) { i.addressModeV = vk::SamplerAddressMode::eClampToEdge; }},
        {"address w",
         [](vk::SamplerCreateInfo& i) { i.addressModeW = vk::SamplerAddressMode::eClampToEdge; }},
        {"lod bias", [](vk::SamplerCreateInfo& i) { i.mipLodBias = 1.0f / 256; }},
        {"anisotropy on", [](vk::SamplerCreateInfo& i) { i.anisotropyEnable = VK_TRUE; }},
        {"max anisotropy", [](vk::SamplerCreateInfo& i) { i.maxAnisotropy = 2.0f; }},
        {"compare on", [](vk::SamplerCreateInfo& i) { i.compareEnable = VK_TRUE; }},
        {"compare op", [](vk::SamplerCreateInfo& i) { i.compareOp = vk::CompareOp::eLess; }},
        {"min lod", [](vk::SamplerCreateInfo& i) { i.minLod = 1.0f / 256; }},
        {"max lod", [](vk::SamplerCreateInfo& i) { i.maxLod = 14.0f; }},
        {"border",
         [](vk::SamplerCreateInfo& i) { i.borderColor = vk::BorderColor::eFloatOpaqueWhite; }},
        {"unnormalized", [](vk::SamplerCreateInfo& i) { i.unnormalizedCoordinates = VK_TRUE; }},
    };
    // Each fingerprint must be new against all earlier ones, not just against the plain one. This
    // also catches two fields being mixed up, such as a linear mag filter hashing like a linear
    // min filter.
    std::set<u64> seen{plain};
    for (const auto& [name, change] : changes) {
        // A fresh copy for each row keeps the changes from adding up.
        vk::SamplerCreateInfo info = base;
        change(info);
        EXPECT_TRUE(seen.insert(VideoCore::SamplerStateFingerprint(info, nullptr)).second) << name;
    }
    vk::SamplerCreateInfo chained = base;
    // Any non-null address would do here. If the pointer were hashed, equal states would get
    // different fingerprints depending on where the chained structure happens to lie.
    chained.pNext = &base;
    EXPECT_EQ(VideoCore::SamplerStateFingerprint(chained, nullptr), plain);
    EXPECT_TRUE(seen.insert(VideoCore::SamplerStateFingerprint(base, &black)).second);
    const std::array<float, 4> red = {1, 0, 0, 1};
    EXPECT_TRUE(seen.insert(VideoCore::SamplerStateFingerprint(base, &red)).second);
}

// Fixture that owns the scratch folder and one stderr capture. SetUp starts the capture, and it
// must be ended exactly once: by TakeLog when a test wants the text, otherwise by TearDown.
class Manifest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manifest's folder stands one level inside the scratch folder,
        // so that the picture outside it is scratch too.
        const std::string scratch = testing_support::ScratchPath("tex_manifest");
        // Clears what an earlier run left behind; creating the link below would throw if it
        // already existed.
        std::filesystem::remove_all(scratch);
        dir = scratch + "/manifest";
        std::filesystem::create_directories(dir + "/pictures");
        Picture("pictures/a.png", 32, 16, 10);
        Picture("pictures/b.png", 4, 4, 20);
        Picture("wide.png", 300, 2, 30);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // anything reads it.
        std::ofstream{dir + "/not_a_picture.png"} << "plain text";
        Picture(std::filesystem::path(dir).parent_path().string() + "/outside.png", 2, 2, 0, true);
        // Through this link "up/outside.png" leaves the folder without any ".." in its name, so a
        // check of the text alone would not notice it.
        std::filesystem::create_directory_symlink(std::filesystem::path(dir).parent_path(),
                                                  dir + "/up");
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        if (!taken) {
            testing::internal::GetCapturedStderr();
        }
    }
    std::string TakeLog() {
        taken = true;
        return testing::internal::GetCapturedStderr();
    }
    // Writes an RGBA picture in which every byte of row r is first + r, so a single byte tells
    // which row it came from: a.png, 16 rows from 10, runs from 10 to 25.
    void Picture(const std::string& name, int width, int height, u8 first, bool absolute = false) {
        std::vector<u8> pixels(static_cast<std::size_t>(width) * height * 4);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<u8>(first + i / (static_cast<std::size_t>(width) * 4));
        }
        const std::string path = absolute ? name : dir + "/" + name;
        stbi_write_png(path.c_str(), width, height, 4, pixels.data(), width * 4);
    }
    // Replaces the manifest text of the fixture's folder and loads it; the stream has closed, and
    // so flushed, before the load starts.
    VideoCore::TexReplace::Manifest Load(const std::string& text) {
        std::ofstream{dir + "/replacements.txt"} << text;
        return VideoCore::TexReplace::LoadManifest(dir);
    }
    std::string dir;
    bool taken = false;
};

TEST_F(Manifest, LinesAndRefusals) {
    // The child process starts with the variable set, reads its own threshold and runs the checks
    // below; the parent only passes on its exit status and output.
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        // The summary is an info line, and the threshold is read once.
        const auto run =
            testing_support::RunTestWith("Manifest.LinesAndRefusals", {"TOVI_GPU_LOG=info"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return;
    }
    const auto manifest = Load("# keyboard glyphs\n"
                               "\n"
                               "   # only a comment\n"
                               "abc 256 256 0 0 pictures/a.png\n"
                               "0xABC 256 256 40 0 pictures/b.png noflip\n"
                               "abc 256 256 1 2\n"
                               "abc 256 256 0 0 wide.png\n"
                               "abc 256 256 0 0 ../outside.png\n"
                               "abc 256 256 0 0 up/outside.png\n"
                               "abc 256 256 0 0 /etc/passwd\n"
                               "abc 256 256 0 0 not_a_picture.png\n"
                               "abc 256 256 0 0 missing.png\n"
                               "abc 99999 256 0 0 pictures/a.png\n"
                               "abc 256 256 -1 0 pictures/a.png\n"
                               "xyz 256 256 0 0 pictures/a.png\n"
                               "abc 256 256 250 0 pictures/a.png\n");
    // Taken before the first assertion, so that a failing one can print the log.
    const std::string log = TakeLog();
    // Must stop the test on failure, since the first element is read next.
    ASSERT_EQ(manifest.textures.size(), 1u) << log;
    EXPECT_EQ(manifest.pictures, 2u);
    const auto& texture = manifest.textures[0];
    EXPECT_EQ(texture.key, 0xABCu);
    ASSERT_EQ(texture.pictures.size(), 2u);
    // Flipped: y = 256 - 16 - 0 and the rows reversed (row values 10..25).
    EXPECT_EQ(texture.pictures[0].y, 240u);
    EXPECT_EQ(texture.pictures[0].pixels[0], 10 + 15);
    // "noflip": as given.
    EXPECT_EQ(texture.pictures[1].x, 40u);
    EXPECT_EQ(texture.pictures[1].y, 0u);
    EXPECT_EQ(texture.pictures[1].pixels[0], 20);
    const char* expected[] = {
        "TexReplace: line 6 not understood",
        "TexReplace: line 7: wide.png is 300x2 at 0,0 - outside the 256x256 texture",
        "TexReplace: line 8: ../outside.png lies outside",
        "TexReplace: line 9: up/outside.png lies outside",
        "TexReplace: line 10: /etc/passwd lies outside",
        "TexReplace: line 11: cannot read not_a_picture.png as PNG",
        "TexReplace: line 12: cannot read missing.png as PNG",
        "TexReplace: line 13: a 99999x256 texture is larger than 16384x16384",
        "TexReplace: line 14 not understood",
        "TexReplace: line 15 not understood",
        "TexReplace: line 16: pictures/a.png is 32x16 at 250,0 - outside the 256x256 texture",
        "TexReplace: 2 pictures for 1 textures from",
    };
    // Looks for each text anywhere in the log, so prefixes and the order of the lines do not
    // matter.
    for (const char* line : expected) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(Manifest, MissingManifestReplacesNothing) {
    // The folder is never created, so the load has to return an empty manifest and say so in the
    // log.
    const auto manifest = VideoCore::TexReplace::LoadManifest(dir + "/nowhere");
    EXPECT_TRUE(manifest.textures.empty());
    EXPECT_NE(TakeLog().find("TexReplace: no manifest at"), std::string::npos);
}

TEST_F(Manifest, FindByGuestBytes) {
    test::BackedArena arena{4 * kMiB};
    VideoCore::ImageInfo info;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = info.height = 256;
    info.num_bits = 32;
    info.guest_address = arena.Address(kMiB);
    // 256 x 256 texels of 4 bytes are 262,144 bytes, which fit between the 1 MiB offset and the
    // end of the 4 MiB arena.
    info.guest_size = 256 * 256 * 4;
    for (u32 i = 0; i < info.guest_size; ++i) {
        *arena.At(kMiB + i) = static_cast<u8>(i * 7);
    }
    // Hashed here straight from guest memory, so the lookup matches only if it hashes the same
    // bytes with the same function.
    const u64 key = XXH3_64bits(arena.At(kMiB), info.guest_size);
    std::ostringstream text;
    // Only the key is written in hex; the stream goes back to decimal for what follows.
    text << std::hex << key << std::dec << " 256 256 0 0 pictures/a.png\n";
    const auto manifest = Load(text.str());
    EXPECT_NE(VideoCore::TexReplace::FindIn(manifest, info), nullptr);
    // Another size, two layers, or changed bytes never match.
    VideoCore::ImageInfo layered = info;
    // The copy keeps the guest address and so the same bytes; only the layer count can make the
    // lookup fail.
    layered.layers = 2;
    EXPECT_EQ(VideoCore::TexReplace::FindIn(manifest, layered), nullptr);
    VideoCore::ImageInfo other = info;
    other.width = 128;
    EXPECT_EQ(VideoCore::TexReplace::FindIn(manifest, other), nullptr);
    *arena.At(kMiB + 5) ^= 1;
    // One flipped bit in byte 5 changes the hash. This check comes last because it alters the
    // memory that the earlier lookups depend on.
    EXPECT_EQ(VideoCore::TexReplace::FindIn(manifest, info), nullptr);
}

} // namespace
} // namespace texture_cache_rules_test
