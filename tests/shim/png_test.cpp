// ToviPng against fixtures that tests/shim/png_fixtures.py writes with zlib
// alone (the expected RGBA bytes come from the script): colour kinds, the
// size limits, bad input, and the encoder through the decoder.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shim/png.h"
#include "support/subprocess.h"

namespace {

class PngTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all tests share one set of generated files
  // and must not change them. The folder has to be set first, as the script receives it as its
  // argument.
  static void SetUpTestSuite() {
    folder = new std::string{testing_support::ScratchPath("png_fixtures")};
    const auto run = testing_support::RunProgram({TOVI_SYSTEM_PYTHON, TOVI_PNG_FIXTURES, *folder});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  static std::string Path(const std::string &name, const char *ext = ".png") {
    return *folder + "/" + name + ext;
  }

  // Stream buffer iterators keep whitespace bytes, which formatted reading would skip. A file that
  // cannot be opened gives an empty vector.
  static std::vector<u8> Read(const std::string &path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
  }

  static inline std::string *folder = nullptr;
};

TEST_F(PngTest, DecodesEveryColourKindPixelExact) {
  for (const char *name : {"rgb", "rgba", "palette", "rgba16", "grey_alpha"}) {
    SCOPED_TRACE(name);
    ToviPng::Image image;
    ASSERT_TRUE(ToviPng::LoadRgba(Path(name).c_str(), image));
    EXPECT_EQ(image.width, 7);
    EXPECT_EQ(image.height, 5);
    // Whatever the source's depth or channels, the result is 8-bit RGBA: 7 x 5 x 4 = 140 bytes.
    EXPECT_EQ(image.rgba, Read(Path(name, ".rgba")));
  }
}

TEST_F(PngTest, SizeLimits) {
  ToviPng::Image image;
  // The limit is inclusive: 4096 on each side still loads.
  ASSERT_TRUE(ToviPng::LoadRgba(Path("max").c_str(), image));
  EXPECT_EQ(image.width, 4096);
  EXPECT_EQ(image.height, 4096);
  ASSERT_EQ(image.rgba.size(), 4096u * 4096u * 4u);
  EXPECT_EQ(image.rgba[0], 77);
  // The last byte is the final pixel's alpha, the one before it its blue.
  EXPECT_EQ(image.rgba[image.rgba.size() - 1], 255);
  EXPECT_EQ(image.rgba[image.rgba.size() - 2], 77);

  // The image still holds the large picture here, so the zeros below show that a failed load
  // clears it.
  EXPECT_FALSE(ToviPng::LoadRgba(Path("too_wide").c_str(), image));
  EXPECT_EQ(image.width, 0);
  EXPECT_EQ(image.height, 0);
  EXPECT_TRUE(image.rgba.empty());
}

TEST_F(PngTest, BadInputFailsAndLeavesTheImageEmpty) {
  ToviPng::Image image;
  ASSERT_TRUE(ToviPng::LoadRgba(Path("rgb").c_str(), image));
  for (const std::string &path :
       {Path("empty"), Path("not_png"), Path("missing"), *folder /* a folder */}) {
    SCOPED_TRACE(path);
    // Set again before each attempt, as the previous failure already left 0 and a call that did
    // not touch the image would pass unnoticed.
    image.width = 3;
    EXPECT_FALSE(ToviPng::LoadRgba(path.c_str(), image));
    EXPECT_EQ(image.width, 0);
    EXPECT_TRUE(image.rgba.empty());
  }
  EXPECT_FALSE(ToviPng::LoadRgba(nullptr, image));
  const std::vector<u8> bytes = Read(Path("rgb"));
  EXPECT_FALSE(ToviPng::DecodeRgba(nullptr, 10, image));
  EXPECT_FALSE(ToviPng::DecodeRgba(bytes.data(), 0, image));
  // The buffer is far shorter than the size claimed, so the refusal has to come before the bytes
  // are read.
  EXPECT_FALSE(ToviPng::DecodeRgba(bytes.data(), ToviPng::MaxEncodedBytes + 1, image));
  // A file cut short.
  EXPECT_FALSE(ToviPng::DecodeRgba(bytes.data(), bytes.size() / 2, image));
  EXPECT_TRUE(image.rgba.empty());
}

TEST_F(PngTest, EncodeRoundTripsThroughDecode) {
  std::vector<u8> pixels(13 * 3 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) {
    // The 156 bytes are all different, because 29 is odd and the values repeat only after 256
    // steps. Alpha varies too, so a swapped channel or altered colour would show.
    pixels[i] = static_cast<u8>(i * 29 + 3);
  }
  const std::vector<u8> png = ToviPng::EncodeRgba(pixels.data(), 13, 3);
  ASSERT_FALSE(png.empty());
  ToviPng::Image image;
  ASSERT_TRUE(ToviPng::DecodeRgba(png.data(), png.size(), image));
  EXPECT_EQ(image.width, 13);
  EXPECT_EQ(image.height, 3);
  EXPECT_EQ(image.rgba, pixels);

  // The encoder reports refused input through an empty result.
  EXPECT_TRUE(ToviPng::EncodeRgba(pixels.data(), 0, 3).empty());
  EXPECT_TRUE(ToviPng::EncodeRgba(pixels.data(), 13, -1).empty());
  EXPECT_TRUE(ToviPng::EncodeRgba(nullptr, 13, 3).empty());
}

}  // namespace
