// The shader seed against python3-xxhash on a gcc-built ELF, as it is and
// inside a signed-executable wrapper, and its fallbacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <xxhash.h>

#include "shim/shader_seed.h"
#include "support/subprocess.h"

namespace shim_shader_seed_test {
namespace {

namespace fs = std::filesystem;
using testing_support::RunProgram;

// A file that cannot be opened gives an empty vector rather than an error, so the size check in
// SetUp is what reports a missing fixture.
std::vector<uint8_t> ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the value out with memcpy because a field may lie at an unaligned offset. Nothing checks
// the range: the caller keeps offset + sizeof(T) within the vector.
template <typename T>
T At(const std::vector<uint8_t> &bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

template <typename T>
void Put(std::vector<uint8_t> &bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

class ShaderSeed : public testing::Test {
 protected:
  void SetUp() override {
    elf = ReadFile(TOVI_SEED_FIXTURE);
    // 64 bytes is a whole ELF64 header, which the tests then read at fixed offsets without further
    // checks.
    ASSERT_GT(elf.size(), 64u);
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("tovi_seed_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The reference seed of the bytes (python3-xxhash); empty when the module
  // is missing.
  std::string Reference(const std::vector<uint8_t> &bytes) {
    const fs::path file = dir / "reference.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script opens the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    auto run = RunProgram({TOVI_SYSTEM_PYTHON, TOVI_SEED_REFERENCE, file.string()});
    // Status 3 stands for the missing module and becomes the empty string on which callers skip.
    // Another non-zero status fails the test.
    if (run.status == 3) return "";
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  static std::string Hex(uint64_t value) {
    char text[32];
    // Sixteen zero-padded lower-case digits and a newline, to compare with the script's output as
    // it stands: 0x2a becomes 000000000000002a and a line end.
    snprintf(text, sizeof text, "%016llx\n", static_cast<unsigned long long>(value));
    return text;
  }

  // The ELF inside a wrapper with one segment entry per program header;
  // `flags_of` gives each entry's flags word.
  std::vector<uint8_t> Wrapped(uint64_t (*flags_of)(uint64_t index), int64_t size_delta = 0) {
    // ELF64 header fields: e_phnum at 56, e_phoff at 32, e_phentsize at 54.
    const uint16_t phnum = At<uint16_t>(elf, 56);
    const uint64_t phoff = At<uint64_t>(elf, 32);
    const uint16_t phentsize = At<uint16_t>(elf, 54);
    // A 32-byte header and then 32 bytes per entry: three program headers put the ELF at byte 128.
    const size_t header = 32 + 32 * size_t(phnum);
    std::vector<uint8_t> out(header, 0);
    const uint8_t magic[4] = {0x4F, 0x15, 0x3D, 0x1D};
    std::memcpy(out.data(), magic, 4);
    Put<uint16_t>(out, 24, phnum);
    for (uint64_t i = 0; i < phnum; ++i) {
      const size_t ph = phoff + i * phentsize;
      Put<uint64_t>(out, 32 + 32 * i, flags_of(i));
      // p_offset counts from the start of the ELF, which now begins after the wrapper's header, so
      // the entry adds the header's size. The next word is p_filesz, which size_delta can make
      // disagree.
      Put<uint64_t>(out, 32 + 32 * i + 8, header + At<uint64_t>(elf, ph + 8));
      Put<uint64_t>(out, 32 + 32 * i + 16, At<uint64_t>(elf, ph + 32) + size_delta);
    }
    out.insert(out.end(), elf.begin(), elf.end());
    return out;
  }

  std::vector<uint8_t> elf;
  fs::path dir;
};

TEST_F(ShaderSeed, PlainElfChainsItsExecutableSegments) {
  const std::string expected = Reference(elf);
  if (expected.empty()) GTEST_SKIP() << "python3-xxhash is not installed (scripts/setup.sh)";
  EXPECT_EQ(Hex(ToviStartup::ShaderSeed(elf)), expected);
  // Not the whole-file fallback.
  EXPECT_NE(ToviStartup::ShaderSeed(elf), XXH3_64bits_withSeed(elf.data(), elf.size(), 0));
}

TEST_F(ShaderSeed, WrappedElfHashesTheSameCode) {
  const std::string expected = Reference(elf);
  if (expected.empty()) GTEST_SKIP() << "python3-xxhash is not installed (scripts/setup.sh)";
  // Bit 11 is set and the program header's index starts at bit 20, so entry 2 has flags 0x200800.
  // The expected seed is that of the bare ELF: the wrapper's own bytes must not change it.
  const auto wrapped = Wrapped([](uint64_t i) { return 0x800 | i << 20; });
  EXPECT_EQ(Hex(ToviStartup::ShaderSeed(wrapped)), expected);
}

// Each case breaks one condition of a match and leaves the others right, so a fallback can be
// traced to that condition. The result is checked against the script and against a direct hash of
// all bytes.
TEST_F(ShaderSeed, WrapperWithoutAMatchingEntryFallsBackToTheWholeFile) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"bit 11 clear", Wrapped([](uint64_t i) { return i << 20; })},
      {"other index", Wrapped([](uint64_t i) { return 0x800 | (i + 1) << 20; })},
      {"other size", Wrapped([](uint64_t i) { return 0x800 | i << 20; }, 1)},
  };
  for (const Case &c : cases) {
    const std::string expected = Reference(c.bytes);
    if (expected.empty()) GTEST_SKIP() << "python3-xxhash is not installed (scripts/setup.sh)";
    EXPECT_EQ(Hex(ToviStartup::ShaderSeed(c.bytes)), expected) << c.what;
    EXPECT_EQ(ToviStartup::ShaderSeed(c.bytes),
              XXH3_64bits_withSeed(c.bytes.data(), c.bytes.size(), 0))
        << c.what;
  }
}

TEST_F(ShaderSeed, DamagedAndMissingFiles) {
  // Cut in the middle of the executable segment.
  size_t cut = 0;
  for (uint16_t i = 0; i < At<uint16_t>(elf, 56); ++i) {
    const size_t ph = At<uint64_t>(elf, 32) + i * size_t(At<uint16_t>(elf, 54));
    // Type 1 is PT_LOAD and flag bit 0 is execute. For a segment at 0x1000 with 0x200 bytes in the
    // file the cut is 0x1100; with several such segments the last one counts.
    if (At<uint32_t>(elf, ph) == 1 && (At<uint32_t>(elf, ph + 4) & 1))
      cut = At<uint64_t>(elf, ph + 8) + At<uint64_t>(elf, ph + 32) / 2;
  }
  // Fails if no executable segment was found (cut still 0), and keeps the ELF header whole in the
  // truncated copy.
  ASSERT_GT(cut, 64u);
  std::vector<uint8_t> truncated(elf.begin(), elf.begin() + cut);
  EXPECT_EQ(ToviStartup::ShaderSeed(truncated),
            XXH3_64bits_withSeed(truncated.data(), truncated.size(), 0));
  std::vector<uint8_t> far_headers = elf;
  // The value is 2^64 - 9: adding a 56-byte program header wraps to 47, which a plain end-of-range
  // comparison would accept.
  Put<uint64_t>(far_headers, 32, ~uint64_t{0} - 8);  // e_phoff past the end (and wrapping)
  EXPECT_EQ(ToviStartup::ShaderSeed(far_headers),
            XXH3_64bits_withSeed(far_headers.data(), far_headers.size(), 0));
  // Carries the wrapper's magic but ends before the entry count at byte 24.
  std::vector<uint8_t> short_wrapper = {0x4F, 0x15, 0x3D, 0x1D, 0, 0};
  EXPECT_EQ(ToviStartup::ShaderSeed(short_wrapper),
            XXH3_64bits_withSeed(short_wrapper.data(), short_wrapper.size(), 0));
  EXPECT_EQ(ToviStartup::ShaderSeed({}), 0u);
  EXPECT_EQ(ToviStartup::ShaderSeedOfFile(dir / "absent" / "eboot.bin"), 0u);
  EXPECT_EQ(ToviStartup::ShaderSeedOfFile(TOVI_SEED_FIXTURE), ToviStartup::ShaderSeed(elf));
}

}  // namespace
}  // namespace shim_shader_seed_test
