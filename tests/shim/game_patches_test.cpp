// The game patches on a fixture image holding the bytes they expect, the
// arena-discard stub run as game code runs it, the render-shape helpers and
// the draw-distance refresh.
#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shim/game_patches.h"
#include "shim/settings.h"
#include "shim/startup.h"
#include "shim/view_distance.h"
#include "video_core/buffer_cache/readback/arena_prefetch.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "tests/support/event_bound.h"

// The runner's backing copy, standing in: only the fixture images the tests
// register are guest memory; everything else reads as unmapped.
namespace {
// Guards the range list, because fixtures are registered on the test thread while another thread,
// such as the refresher started by AttachAndRefresher, may be running.
std::mutex patch_ranges_mutex;
// Each entry is a start address and a length, not a start and an end.
std::vector<std::pair<uint64_t, uint64_t>> patch_ranges;

// Tells whether the whole span lies inside one registered fixture. A span that starts in one entry
// and ends in another is refused, even if the two touch.
bool PatchFixtureCovers(uint64_t address, uint64_t length) {
  std::lock_guard lock{patch_ranges_mutex};
  for (const auto &[start, size] : patch_ranges) {
    // The order of the tests keeps the unsigned subtractions from wrapping: address - start needs
    // address >= start, and size - length needs length <= size. For a start of 0x1000, a size of
    // 0x100 and a length of 4, the last accepted address is 0x10FC. Adding address + length
    // instead could overflow.
    if (address >= start && length <= size && address - start <= size - length) {
      return true;
    }
  }
  return false;
}
}  // namespace

extern "C" bool runtime_memory_read_backing(uint64_t address, void *destination, uint64_t length) {
  // A refused read leaves the destination untouched and reports false, which is how a test shows
  // unmapped guest memory.
  if (!PatchFixtureCovers(address, length)) {
    return false;
  }
  std::memcpy(destination, reinterpret_cast<const void *>(address), length);
  return true;
}

extern "C" bool runtime_memory_write_backing(uint64_t address, const void *source,
                                             uint64_t length) {
  // A refused write changes nothing, so a patch aimed outside the fixtures cannot damage the
  // test's own memory.
  if (!PatchFixtureCovers(address, length)) {
    return false;
  }
  std::memcpy(reinterpret_cast<void *>(address), source, length);
  return true;
}

// Runs code with the registers of a record (RCX, RDX, R8-R11, RSI, RDI, the
// flags, YMM0-15) and stores them back after it returns.
extern "C" void GamePatchesTestRun(const void *code, uint64_t *registers);
// A hook observer that changes every register a callee may change.
extern "C" void GamePatchesTestClobber();
// The record holds eight general registers at bytes 0 to 63, the flags going in at 64 and coming
// out at 72, and the YMM registers from 128. R12 and R13 keep the record and the code pointer
// because a callee must preserve them. Flags are loaded last before the call and saved first after
// it, so nothing in between alters them. Six pushes leave the stack such that the called code
// starts on a 16-byte boundary, as in the middle of a function. The block ends by restoring AT&T
// syntax for the code that follows it.
asm(R"(
    .text
    .p2align 4
    .globl GamePatchesTestRun
    .type GamePatchesTestRun, @function
GamePatchesTestRun:
    .intel_syntax noprefix
    push rbx
    push rbp
    push r12
    push r13
    push r14
    push r15
    mov r12, rsi
    mov r13, rdi
    vmovdqu ymm0, [r12 + 128]
    vmovdqu ymm1, [r12 + 160]
    vmovdqu ymm2, [r12 + 192]
    vmovdqu ymm3, [r12 + 224]
    vmovdqu ymm4, [r12 + 256]
    vmovdqu ymm5, [r12 + 288]
    vmovdqu ymm6, [r12 + 320]
    vmovdqu ymm7, [r12 + 352]
    vmovdqu ymm8, [r12 + 384]
    vmovdqu ymm9, [r12 + 416]
    vmovdqu ymm10, [r12 + 448]
    vmovdqu ymm11, [r12 + 480]
    vmovdqu ymm12, [r12 + 512]
    vmovdqu ymm13, [r12 + 544]
    vmovdqu ymm14, [r12 + 576]
    vmovdqu ymm15, [r12 + 608]
    mov rcx, [r12]
    mov rdx, [r12 + 8]
    mov r8, [r12 + 16]
    mov r9, [r12 + 24]
    mov r10, [r12 + 32]
    mov r11, [r12 + 40]
    mov rsi, [r12 + 48]
    mov rdi, [r12 + 56]
    push qword ptr [r12 + 64]
    popfq
    call r13
    pushfq
    pop qword ptr [r12 + 72]
    mov [r12], rcx
    mov [r12 + 8], rdx
    mov [r12 + 16], r8
    mov [r12 + 24], r9
    mov [r12 + 32], r10
    mov [r12 + 40], r11
    mov [r12 + 48], rsi
    mov [r12 + 56], rdi
    vmovdqu [r12 + 128], ymm0
    vmovdqu [r12 + 160], ymm1
    vmovdqu [r12 + 192], ymm2
    vmovdqu [r12 + 224], ymm3
    vmovdqu [r12 + 256], ymm4
    vmovdqu [r12 + 288], ymm5
    vmovdqu [r12 + 320], ymm6
    vmovdqu [r12 + 352], ymm7
    vmovdqu [r12 + 384], ymm8
    vmovdqu [r12 + 416], ymm9
    vmovdqu [r12 + 448], ymm10
    vmovdqu [r12 + 480], ymm11
    vmovdqu [r12 + 512], ymm12
    vmovdqu [r12 + 544], ymm13
    vmovdqu [r12 + 576], ymm14
    vmovdqu [r12 + 608], ymm15
    vzeroupper
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbp
    pop rbx
    ret
    .size GamePatchesTestRun, . - GamePatchesTestRun

    .p2align 4
    .globl GamePatchesTestClobber
    .type GamePatchesTestClobber, @function
GamePatchesTestClobber:
    mov rcx, -1
    mov rdx, -1
    mov r8, -1
    mov r9, -1
    mov r10, -1
    mov r11, -1
    vpcmpeqd ymm0, ymm0, ymm0
    vpcmpeqd ymm1, ymm1, ymm1
    vpcmpeqd ymm2, ymm2, ymm2
    vpcmpeqd ymm3, ymm3, ymm3
    vpcmpeqd ymm4, ymm4, ymm4
    vpcmpeqd ymm5, ymm5, ymm5
    vpcmpeqd ymm6, ymm6, ymm6
    vpcmpeqd ymm7, ymm7, ymm7
    vpcmpeqd ymm8, ymm8, ymm8
    vpcmpeqd ymm9, ymm9, ymm9
    vpcmpeqd ymm10, ymm10, ymm10
    vpcmpeqd ymm11, ymm11, ymm11
    vpcmpeqd ymm12, ymm12, ymm12
    vpcmpeqd ymm13, ymm13, ymm13
    vpcmpeqd ymm14, ymm14, ymm14
    vpcmpeqd ymm15, ymm15, ymm15
    xor eax, eax
    ret
    .att_syntax prefix
    .size GamePatchesTestClobber, . - GamePatchesTestClobber
)");

namespace {

// The last bytes the fixture needs are four floats at 0xAADD60, so 0xAADD60 + 16 = 0xAADD70 is the
// smallest size that holds them.
constexpr uint64_t PatchFixtureSize = 0xAADD70;

// There is no bounds check; the offset plus the number of bytes must stay inside the image.
void PutBytes(std::vector<uint8_t> &image, uint64_t offset, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + offset);
}

// Copies through memcpy because many offsets, such as 0x1EFF4A, are not aligned for the value's
// type.
template <typename T>
void PutValue(std::vector<uint8_t> &image, uint64_t offset, T value) {
  std::memcpy(image.data() + offset, &value, sizeof value);
}

// The counterpart of PutValue, with the same tolerance for unaligned offsets and the same need for
// the value to lie inside the image.
template <typename T>
T GetValue(const std::vector<uint8_t> &image, uint64_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

// Returns a copy, so the result can still be compared after the image has been patched or
// replaced.
std::vector<uint8_t> Bytes(const std::vector<uint8_t> &image, uint64_t offset, size_t length) {
  return {image.begin() + offset, image.begin() + offset + length};
}

// An image holding every byte the four steps expect, 0xCC elsewhere.
std::vector<uint8_t> PatchFixture(uint64_t size = PatchFixtureSize) {
  // The filler makes a window that is checked but not laid out below fail its comparison, where
  // zeros might pass by accident.
  std::vector<uint8_t> image(size, 0xCC);
  // These 48 bytes are the space the late read later fills with its own 45 bytes and three bytes
  // of padding.
  PutBytes(image, 0x3EE160,
           {0x55, 0x48, 0x89, 0xE5, 0x53, 0x50, 0x48, 0x8B, 0x5F, 0x58, 0xEB, 0x13,
            0x0F, 0x1F, 0x40, 0x00, 0x48, 0x89, 0xDF, 0xE8, 0x58, 0x5D, 0x00, 0x00,
            0x48, 0x8B, 0x9B, 0xB0, 0x00, 0x00, 0x00, 0x48, 0x85, 0xDB, 0x75, 0xEC,
            0x48, 0x83, 0xC4, 0x08, 0x5B, 0x5D, 0xC3, 0x90, 0x90, 0x90, 0x90, 0x90});
  // The late read compares from 0x29CC84 but places its jump five bytes further on, at 0x29CC89.
  PutBytes(image, 0x29CC84, {0xE8, 0x47, 0xEC, 0x17, 0x00, 0x48, 0x8D, 0x05, 0x40, 0xF0, 0xC7,
                             0x00, 0x48, 0x8D, 0x3D, 0x79, 0x1E, 0xAA, 0x07, 0x48, 0x8B, 0xB0,
                             0xA0, 0xDC, 0x01, 0x00, 0xE8, 0x2D, 0x1B, 0x15, 0x00});
  PutBytes(
      image, 0x29CD14,
      {0x48, 0x8D, 0x1D, 0xF5, 0x1D, 0xAA, 0x07, 0x48, 0x89, 0xDF, 0xE8, 0xCD, 0x11, 0x15, 0x00});
  PutBytes(image, 0x29CD53, {0x48, 0x89, 0xDF, 0xE8, 0x15, 0x17, 0x15, 0x00});
  PutBytes(image, 0x3F4036, {0xE8, 0xA5, 0x51, 0xD7, 0xFF});
  PutBytes(image, 0x197130, {0xBA, 0x01, 0x00, 0x00, 0x00, 0x40, 0x88, 0xF9, 0xB8, 0x00, 0x00, 0xFF,
                             0x7F, 0x48, 0xBE, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x48,
                             0xD3, 0xE2, 0x48, 0x0F, 0xA3, 0xFE, 0x72, 0x19, 0xF7, 0xC2, 0x00, 0x44,
                             0x88, 0x00, 0xB9, 0x00, 0x00, 0xFF, 0xFF, 0x48, 0xB8, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0xFF, 0xFF, 0x48, 0x0F, 0x45, 0xC1, 0xC3});
  // The four bytes at 0x19705E hold 1000, the value ORVANE_HOUSE_CHUNK replaces. The split switch
  // compares this window as well, as its refusal case shows.
  PutBytes(image, 0x197050,
           {0x83, 0xCF, 0x04, 0xB8, 0xC8, 0x00, 0x00, 0x00, 0x83, 0xFF, 0x17, 0x74, 0x05, 0xB8,
            0xE8, 0x03, 0x00, 0x00, 0xC3});
  // Widths and heights sit in separate lists, paired by position: 0x1EFF4A goes with 0x1EFF51, and
  // 0x1F0403 with 0x1F03FB, where the height comes first in the image. That pair takes the HUD
  // space, the other three the render size.
  for (const uint64_t offset : {0x1EFF4A, 0x1EFF57, 0x1F0403, 0x1F0D3E}) {
    PutValue<uint32_t>(image, offset, 1920);
  }
  for (const uint64_t offset : {0x1EFF51, 0x1EFF5E, 0x1F03FB, 0x1F0D4D}) {
    PutValue<uint32_t>(image, offset, 1080);
  }
  // The same constant, 0x320000 or 3276800, appears twice. It is the light list size that the
  // larger render shapes raise.
  PutBytes(image, 0x16BE04, {0x41, 0x69, 0xF7});
  PutValue<uint32_t>(image, 0x16BE07, 0x00320000);
  PutBytes(image, 0x16BE1D, {0x41, 0xB8});
  PutValue<uint32_t>(image, 0x16BE1F, 0x00320000);
  PutBytes(image, 0x581D10, {0xC5, 0xFA, 0x10, 0x1D, 0x98, 0x27, 0x56, 0x00});
  PutBytes(image, 0x581C84, {0x90, 0x90, 0x90, 0x90});
  // The 16 and 9 are replaced by the HUD width and height when the movie rectangle changes, and
  // the four floats after them by that rectangle's corners.
  PutValue<float>(image, 0xAADBE0, 16.0f);
  PutValue<float>(image, 0xAADBE4, 9.0f);
  for (int i = 0; i < 4; ++i) {
    PutValue<float>(image, 0xAADD60 + 4 * i, i < 2 ? -1.0f : 1.0f);
  }
  return image;
}

// Registers the fixture as guest memory for the test's lifetime.
class PatchImage {
 public:
  // The whole vector is registered, but the image size the patcher sees is the one passed in. A
  // smaller size therefore tests the patcher's own bounds check, since the memory behind it still
  // reads well. The vector must not be resized or reallocated while this object lives, because its
  // data address is what was registered.
  explicit PatchImage(std::vector<uint8_t> &image, uint64_t size) {
    std::lock_guard lock{patch_ranges_mutex};
    range = {reinterpret_cast<uint64_t>(image.data()), image.size()};
    patch_ranges.push_back(range);
    MemoryPatcher::g_eboot_address = range.first;
    MemoryPatcher::g_eboot_size = size;
  }
  // Runs before the image vector dies, since each guest is declared after its image. It clears the
  // globals outright and does not bring back the values of an enclosing guest.
  ~PatchImage() {
    std::lock_guard lock{patch_ranges_mutex};
    std::erase(patch_ranges, range);
    MemoryPatcher::g_eboot_address = 0;
    MemoryPatcher::g_eboot_size = 0;
  }

 private:
  std::pair<uint64_t, uint64_t> range;
};

// RunPatches clears these names before each run. A new switch has to be added here, or a value
// inherited from the shell would reach the tests.
const char *const PatchVariables[] = {"ORVANE_PARTICLE_LATE_READ",
                                      "ORVANE_PARTICLE_ARENA_DISCARD",
                                      "ORVANE_PARTICLE_LIGHT_ONE_SUBMIT",
                                      "ORVANE_HOUSE_SPLIT",
                                      "ORVANE_HOUSE_CHUNK",
                                      "TOVI_RENDER_HEIGHT",
                                      "TOVI_RENDER_SCALE",
                                      "TOVI_UPSCALE_FACTOR",
                                      "TOVI_ASPECT"};

struct PatchEnv {
  const char *name;
  const char *value;
};

struct PatchRun {
  std::string out, err;
};

// Runs the export's steps with the switches given (all others unset) and a
// window of w x h (0 x 0: no window).
PatchRun RunPatches(std::initializer_list<PatchEnv> env, int w = 0, int h = 0) {
  // The environment belongs to the process, so a switch left by a developer or another test would
  // change the outcome.
  for (const char *name : PatchVariables) {
    unsetenv(name);
  }
  for (const PatchEnv &e : env) {
    setenv(e.name, e.value, 1);
  }
  // Drops what the previous run left behind before the capture starts, so that the captured text
  // comes from Apply alone.
  ToviGamePatches::Reset();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The callback stands for the window query: returning false for a width of 0 means that there is
  // no window to take a shape from.
  ToviGamePatches::Apply([w, h](int &width, int &height) {
    width = w;
    height = h;
    return w > 0;
  });
  PatchRun run;
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  for (const PatchEnv &e : env) {
    unsetenv(e.name);
  }
  return run;
}

// Built once and then copied by each test, because the image is about 11 MB. It is returned by
// reference, so callers must patch a copy, never this one.
std::vector<uint8_t> &SharedFixture() {
  static std::vector<uint8_t> fixture = PatchFixture();
  return fixture;
}

class GamePatches : public ::testing::Test {
 protected:
  void SetUp() override { image = SharedFixture(); }
  // Brings the shape globals back to their defaults, so a later test does not start from the last
  // shape.
  void TearDown() override { ToviGamePatches::Reset(); }
  std::vector<uint8_t> image;
};

struct ShapeCase {
  const char *name;
  std::initializer_list<PatchEnv> env;
  int w, h;
  // The expected render size, compared with the resolution globals in each case and, if it is not
  // 1920x1080, with three pairs of constants in the image.
  uint32_t n, u;  // 1920x1080: nothing written or printed
  // The expected HUD space, left at 0 where the shape is the ordinary one and the row's image
  // checks are skipped.
  uint32_t t, o;
  // The share of the picture a movie fills on each axis; 0 where the movie draw stays as it was.
  float movie_x, movie_y;
  const char *out;  // the whole output
};

TEST_F(GamePatches, RenderShapeTable) {
  // Wide shapes keep the lines and widen: 1080 * 21 / 9 = 2520. Narrow ones keep the width and add
  // lines: 1920 / 1.6 = 1200. Heights are held to 360 through 2160 and both sides rounded to
  // multiples of 8, so 1440 / 1.5 = 960 lines give 1706.7, then 1704 columns. The HUD takes the
  // rounded shape: 1080 * 1704 / 960 = 1917. Movies keep 16:9, so 21:9 gives 1.778 / 2.333 = 0.762
  // across. Both printed light lists equal half the pixels rounded up to 65536: 4147200 becomes
  // 4194304.
  const ShapeCase cases[] = {
      {"no switches, 16:9 window", {}, 1920, 1080, 1920, 1080, 0, 0, 0, 0, ""},
      {"no switches, no window", {}, 0, 0, 1920, 1080, 0, 0, 0, 0, ""},
      {"1920x1200 window",
       {},
       1920,
       1200,
       1920,
       1200,
       1920,
       1200,
       1.0f,
       0.9f,
       "Render size: 1920x1200 (100% of 1080 lines), screen shape 1.600 (auto; window "
       "1920x1200), HUD space 1920x1200, 16:9 width kept, more picture above and below\n"},
      {"21:9",
       {{"TOVI_ASPECT", "21:9"}},
       0,
       0,
       2520,
       1080,
       2520,
       1080,
       0.762f,
       1.0f,
       "Render size: 2520x1080 (100% of 1080 lines), screen shape 2.333 (21:9; window 0x0), HUD "
       "space 2520x1080\n"},
      {"1.85 counts as 16:9", {{"TOVI_ASPECT", "1.85"}}, 0, 0, 1920, 1080, 0, 0, 0, 0, ""},
      {"16:0 counts as 16:9", {{"TOVI_ASPECT", "16:0"}}, 0, 0, 1920, 1080, 0, 0, 0, 0, ""},
      {"1.8:1 snaps to 16:9", {{"TOVI_ASPECT", "1.8:1"}}, 2560, 1080, 1920, 1080, 0, 0, 0, 0, ""},
      {"height 4000",
       {{"TOVI_RENDER_HEIGHT", "4000"}},
       0,
       0,
       3840,
       2160,
       1920,
       1080,
       0,
       0,
       "Render size: light list 4194304 entries for 3840x2160\n"
       "Render size: 3840x2160 (200% of 1080 lines)\n"},
      {"height 100",
       {{"TOVI_RENDER_HEIGHT", "100"}},
       0,
       0,
       640,
       360,
       1920,
       1080,
       0,
       0,
       "Render size: 640x360 (33% of 1080 lines)\n"},
      // 540 lines round to 544, a multiple of 8.
      {"scale 50%",
       {{"TOVI_RENDER_SCALE", "50"}},
       0,
       0,
       968,
       544,
       1922,
       1080,
       0,
       0,
       "Render size: 968x544 (50% of 1080 lines)\n"},
      {"upscale 1.5, 2560x1440",
       {{"TOVI_UPSCALE_FACTOR", "1.5"}},
       2560,
       1440,
       1704,
       960,
       1917,
       1080,
       0,
       0,
       "Render size: the window 2560x1440 / 1.5 (FSR 4 / DLSS quality)\n"
       "Render size: 1704x960 (89% of 1080 lines)\n"},
      {"upscale 1.5, 1920x1200",
       {{"TOVI_UPSCALE_FACTOR", "1.5"}},
       1920,
       1200,
       1280,
       800,
       1920,
       1200,
       1.0f,
       0.9f,
       "Render size: the window 1920x1200 / 1.5 (FSR 4 / DLSS quality)\n"
       "Render size: 1280x800 (67% of 1080 lines), screen shape 1.600 (auto; window 1920x1200), "
       "HUD space 1920x1200, 16:9 width kept, more picture above and below\n"},
      {"upscale below 1 ignored",
       {{"TOVI_UPSCALE_FACTOR", "0.5"}},
       0,
       0,
       1920,
       1080,
       0,
       0,
       0,
       0,
       ""},
      // 7680x2160 is over the budget; the first height below it is 1520.
      {"pixel budget at 32:9",
       {{"TOVI_ASPECT", "32:9"}, {"TOVI_RENDER_HEIGHT", "2160"}},
       0,
       0,
       5408,
       1520,
       3843,
       1080,
       0.4996f,
       1.0f,
       "Render size: light list 4128768 entries for 5408x1520\n"
       "Render size: 5408x1520 (141% of 1080 lines), screen shape 3.556 (32:9; window 0x0), HUD "
       "space 3843x1080\n"},
  };
  for (const ShapeCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row, made while no guest is registered, keeps one row's patches from
    // tripping the next row's byte checks.
    image = SharedFixture();
    const std::vector<uint8_t> before = image;
    PatchRun run;
    {
      // The inner scope withdraws the guest before the checks. The image vector and the shape
      // globals outlive it, so both can still be read below.
      PatchImage guest{image, image.size()};
      run = RunPatches(c.env, c.w, c.h);
    }
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Vulkan::Dlss::g_game_width.load(), c.n);
    EXPECT_EQ(Vulkan::Dlss::g_game_height.load(), c.u);
    // An ordinary size must not touch a single byte, and the shape must be exactly 16:9 even for
    // near values such as 1.85 or 1.8:1.
    if (c.n == 1920 && c.u == 1080) {
      EXPECT_TRUE(image == before) << "the image changed";
      EXPECT_EQ(ToviShape::g_aspect.load(), 16.0 / 9.0);
      continue;
    }
    EXPECT_EQ(GetValue<uint32_t>(image, 0x1EFF4A), c.n);
    EXPECT_EQ(GetValue<uint32_t>(image, 0x1EFF51), c.u);
    EXPECT_EQ(GetValue<uint32_t>(image, 0x1EFF57), c.n);
    EXPECT_EQ(GetValue<uint32_t>(image, 0x1EFF5E), c.u);
    EXPECT_EQ(GetValue<uint32_t>(image, 0x1F0403), c.t);
    EXPECT_EQ(GetValue<uint32_t>(image, 0x1F03FB), c.o);
    EXPECT_EQ(GetValue<uint32_t>(image, 0x1F0D3E), c.n);
    EXPECT_EQ(GetValue<uint32_t>(image, 0x1F0D4D), c.u);
    // The limit is 3840 * 2160 = 8294400 pixels. The 32:9 row reaches 5408 * 1520 = 8220160; the
    // next step, 5432 * 1528 = 8300096, would be over.
    EXPECT_LT(uint64_t{c.n} * c.u, 8294401u);
    EXPECT_NEAR(ToviShape::g_movie_x.load(), c.movie_x, 5e-4);
    EXPECT_NEAR(ToviShape::g_movie_y.load(), c.movie_y, 5e-4);
    // Rows with the movie share at 0 are plain 16:9 at another size, so there is no new movie
    // rectangle to look for.
    if (c.movie_x > 0) {
      EXPECT_EQ(GetValue<float>(image, 0xAADBE0), float(c.t));
      EXPECT_EQ(GetValue<float>(image, 0xAADBE4), float(c.o));
      // The first corner is the negative share and the last the positive one, so the rectangle
      // stays centred on 0.
      EXPECT_EQ(GetValue<float>(image, 0xAADD60), -ToviShape::g_movie_x.load());
      EXPECT_EQ(GetValue<float>(image, 0xAADD6C), ToviShape::g_movie_y.load());
    }
  }
}

TEST_F(GamePatches, NarrowShapeWritesTheProjection) {
  PatchImage guest{image, image.size()};
  RunPatches({}, 1920, 1200);
  EXPECT_FLOAT_EQ(GetValue<float>(image, 0x581C84), 1.8f);  // 2 / ((16/9) / 1.6)
  // The displacement counts from the end of the instruction: 0x581D18 - 148 = 0x581C84, the four
  // padding bytes where the new factor was just read.
  EXPECT_EQ(GetValue<int32_t>(image, 0x581D14), -148);
  EXPECT_NEAR(ToviShape::g_aspect.load(), 1.6, 1e-12);
  // The answer follows the shape now in force: after this run 1920x1200 matches, and the 16:9 size
  // no longer does.
  EXPECT_TRUE(MemoryPatcher::IsRenderShaped(1920, 1200));
  EXPECT_FALSE(MemoryPatcher::IsRenderShaped(1920, 1080));
  float x = 0, y = 0;
  EXPECT_TRUE(MemoryPatcher::MovieFitRect(x, y));
  // The full width is used and the height shrinks to 1.6 / (16/9) = 0.9, which leaves bars above
  // and below the movie.
  EXPECT_EQ(x, 1.0f);
  EXPECT_FLOAT_EQ(y, 0.9f);
}

struct RefusalCase {
  const char *name;
  // The byte becomes 0xFF, which breaks one expected window and leaves the rest of the fixture as
  // it was.
  uint64_t offset;  // the byte changed in the fixture
  std::initializer_list<PatchEnv> env;
  int w, h;
  const char *out;
  const char *err;  // a part of the log
  // True where the refused step is optional and the resolution is still written; false where the
  // resolution must keep 1920.
  bool constants_written;
};

TEST_F(GamePatches, RefusalsLeaveTheirWindows) {
  // Each quoted window shows the damaged byte at its place. For the late read, 0x29CC8C is eight
  // bytes past 0x29CC84, so the ninth byte of the message is ff. A refused projection gives up the
  // whole shape, while a refused movie quad or light list only drops that part and lets the new
  // size through.
  const RefusalCase cases[] = {
      {"resolution constant",
       0x1F0403,
       {{"TOVI_ASPECT", "21:9"}},
       0,
       0,
       "Render size: unavailable (eboot+0x1f0403 holds 0x7ff, not 0x780)\n",
       "",
       false},
      {"projection",
       0x581C85,
       {},
       1920,
       1200,
       "Screen shape: 1.600 refused (the projection code differs in this eboot); 16:9\n",
       "",
       false},
      {"movie quad",
       0xAADD64,
       {{"TOVI_ASPECT", "21:9"}},
       0,
       0,
       "Screen shape: movies keep the 16:9 draw (constants differ in this eboot)\n"
       "Render size: 2520x1080 (100% of 1080 lines), screen shape 2.333 (21:9; window 0x0), HUD "
       "space 2520x1080\n",
       "",
       true},
      {"light list",
       0x16BE1E,
       {{"TOVI_RENDER_HEIGHT", "2160"}},
       0,
       0,
       "Render size: light list not enlarged (the code differs in this eboot.bin)\n"
       "Render size: 3840x2160 (200% of 1080 lines)\n",
       "",
       true},
      {"late read",
       0x29CC8C,
       {{"ORVANE_PARTICLE_LATE_READ", "1"}},
       0,
       0,
       "",
       "ORVANE_PARTICLE_LATE_READ: refused, eboot+0x29cc84 holds "
       "e847ec1700488d05ff",
       false},
      {"light submit",
       0x3F4038,
       {{"ORVANE_PARTICLE_LATE_READ", "1"}, {"ORVANE_PARTICLE_LIGHT_ONE_SUBMIT", "1"}},
       0,
       0,
       "",
       "ORVANE_PARTICLE_LIGHT_ONE_SUBMIT: refused, eboot+0x3f4036 holds e8 a5 ff d7 ff",
       false},
      {"house split",
       0x197060,
       {{"ORVANE_HOUSE_SPLIT", "1"}},
       0,
       0,
       "",
       "ORVANE_HOUSE_SPLIT: refused, eboot+0x197050 holds 83cf04b8c800000083ff177405b8e803ff00c3",
       false},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    image = SharedFixture();
    image[c.offset] = 0xFF;
    // 1920 is stored as 80 07 00 00, so changing its low byte to FF gives 0x7ff, the value the
    // message quotes.
    if (c.offset == 0x1F0403) {
      image[c.offset] = 0xFF;
      image[c.offset + 1] = 0x07;
    }
    // Taken after the damage, so the comparison sees only what the patcher wrote.
    const std::vector<uint8_t> before = image;
    PatchRun run;
    {
      PatchImage guest{image, image.size()};
      run = RunPatches(c.env, c.w, c.h);
    }
    EXPECT_EQ(run.out, c.out);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (!c.constants_written) {
      // This case also asks for the late read, which succeeds and writes elsewhere, so the image
      // as a whole cannot be compared.
      if (c.offset == 0x3F4038) {
        // The late read itself applied; its own windows changed.
        EXPECT_EQ(Bytes(image, 0x3F4036, 5), Bytes(before, 0x3F4036, 5));
      } else {
        EXPECT_TRUE(image == before) << "the image changed";
      }
      EXPECT_EQ(Vulkan::Dlss::g_game_width.load(), 1920u);
    } else {
      // Both windows hold in both cases: 2520x1080 needs no larger light list, and 3840x2160 is
      // still 16:9 and keeps the movie corners.
      EXPECT_EQ(Bytes(image, 0xAADD60, 16), Bytes(before, 0xAADD60, 16));
      EXPECT_EQ(Bytes(image, 0x16BE07, 4), Bytes(before, 0x16BE07, 4));
      EXPECT_NE(GetValue<uint32_t>(image, 0x1EFF4A), 1920u);
    }
  }
}

TEST_F(GamePatches, LightSubmitNeedsTheLateRead) {
  const std::vector<uint8_t> before = image;
  PatchImage guest{image, image.size()};
  const PatchRun run = RunPatches({{"ORVANE_PARTICLE_LIGHT_ONE_SUBMIT", "1"}});
  // All the bytes match here, so the refusal comes from the missing late read alone and not from a
  // byte check.
  EXPECT_NE(run.err.find("ORVANE_PARTICLE_LIGHT_ONE_SUBMIT: refused, needs "
                         "ORVANE_PARTICLE_LATE_READ applied (V1)"),
            std::string::npos);
  EXPECT_TRUE(image == before);
}

TEST_F(GamePatches, LateReadAndLightSubmitWriteTheirWindows) {
  PatchImage guest{image, image.size()};
  const PatchRun run =
      RunPatches({{"ORVANE_PARTICLE_LATE_READ", "1"}, {"ORVANE_PARTICLE_LIGHT_ONE_SUBMIT", "1"}});
  EXPECT_EQ(run.err, "");
  const std::vector<uint8_t> cave = Bytes(image, 0x3EE160, 45);
  // The jump opcode is at byte 40 and its four-byte displacement at 41 to 44. It counts from byte
  // 45, so 0x29CC9E - 0x3EE18D = -0x1514EF, whose low byte is 0x11.
  EXPECT_EQ(cave[40], 0xE9);
  EXPECT_EQ(cave[41], 0x11);
  // The cave's jump lands at +0x29CC9E.
  int32_t back = 0;
  std::memcpy(&back, &cave[41], 4);
  // 0x29CC9E is the first byte after the 21-byte window at 0x29CC89, so execution goes on behind
  // the replaced code.
  EXPECT_EQ(0x3EE160 + 45 + int64_t{back}, 0x29CC9E);
  EXPECT_EQ(Bytes(image, 0x3EE160 + 45, 3), (std::vector<uint8_t>{0x90, 0x90, 0x90}));
  const std::vector<uint8_t> jump = Bytes(image, 0x29CC89, 21);
  EXPECT_EQ(jump[0], 0xE9);
  std::memcpy(&back, &jump[1], 4);
  // The way in mirrors the way out: 0x3EE160 - 0x29CC8E = 0x1514D2 is the displacement stored
  // after the opcode.
  EXPECT_EQ(0x29CC89 + 5 + int64_t{back}, 0x3EE160);
  // The rest of the window is filled with one-byte no-ops, checked at its first and last byte.
  EXPECT_EQ(jump[5], 0x90);
  EXPECT_EQ(jump[20], 0x90);
  // A five-byte no-op takes the place of a five-byte call, so the code after it keeps its address.
  EXPECT_EQ(Bytes(image, 0x29CD1E, 5), (std::vector<uint8_t>{0x0F, 0x1F, 0x44, 0x00, 0x00}));
  EXPECT_EQ(Bytes(image, 0x3F4036, 5), (std::vector<uint8_t>{0x0F, 0x1F, 0x44, 0x00, 0x00}));
}

TEST_F(GamePatches, ArenaDiscardLayout) {
  PatchImage guest{image, image.size()};
  RunPatches({{"ORVANE_PARTICLE_LATE_READ", "1"}, {"ORVANE_PARTICLE_ARENA_DISCARD", "1"}});
  const std::vector<uint8_t> jump = Bytes(image, 0x29CC89, 21);
  // The first five bytes are the same jump to the cave as without the discard. The remaining 16
  // bytes, padding in the plain late read, now call the stub.
  const std::vector<uint8_t> head{0xE9, 0xD2, 0x14, 0x15, 0x00, 0x57, 0x56, 0x48, 0xB8};
  EXPECT_EQ(std::vector<uint8_t>(jump.begin(), jump.begin() + 9), head);
  uint64_t target = 0;
  std::memcpy(&target, &jump[9], 8);
  // The stub's address is stored in full, all 64 bits, so the call does not depend on how far the
  // image lies from the host code.
  EXPECT_EQ(target, reinterpret_cast<uint64_t>(ToviGamePatches::ArenaDiscardStub()));
  EXPECT_EQ(std::vector<uint8_t>(jump.begin() + 17, jump.end()),
            (std::vector<uint8_t>{0xFF, 0xD0, 0x5E, 0x5F}));
  // The cave returns right behind the jump.
  int32_t back = 0;
  std::memcpy(&back, &image[0x3EE160 + 41], 4);
  // Without the discard the cave returns behind the whole window, at 0x29CC9E. Here it returns to
  // 0x29CC89 + 5, so the stub call runs after the cave on every pass.
  EXPECT_EQ(0x3EE160 + 45 + int64_t{back}, 0x29CC8E);
}

// The patched window's call, run as the game runs it: every register a
// callee may change comes back as it was, although the hook's observer
// overwrites them all, and the hook counts one call.
TEST_F(GamePatches, ArenaDiscardStubKeepsTheCallersRegisters) {
  PatchImage guest{image, image.size()};
  RunPatches({{"ORVANE_PARTICLE_LATE_READ", "1"}, {"ORVANE_PARTICLE_ARENA_DISCARD", "1"}});
  // The image vector is ordinary data memory and cannot be executed, so the call sequence gets a
  // page of its own.
  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto *code = static_cast<uint8_t *>(page);
  // Skips the jump to the cave. The 16 bytes can run at another address because the stub's address
  // is stored in full.
  std::memcpy(code, &image[0x29CC89 + 5], 16);
  // A return instruction brings control back to GamePatchesTestRun, where the game's own code
  // would follow.
  code[16] = 0xC3;
  // Write permission is dropped once the code is in place, as some systems refuse pages that are
  // both writable and executable.
  ASSERT_EQ(mprotect(page, 4096, PROT_READ | PROT_EXEC), 0);

  ToviGamePatches::SetArenaDiscardObserver(&GamePatchesTestClobber);
  // The first 16 words are the general part of the record and the next 64 are the sixteen YMM
  // registers at four words each, so 16 * 8 = 128 matches the offset the assembly uses.
  alignas(32) uint64_t registers[16 + 64] = {};
  for (int i = 0; i < 8; ++i) {
    registers[i] = 0x1111111111111111ull * (i + 1);
  }
  registers[8] = 0x8D7;  // CF PF AF ZF SF OF and the fixed bit
  for (int i = 0; i < 64; ++i) {
    // Each 64-bit lane gets its own value, so a swapped register or a lost upper half shows up as
    // well as a cleared one.
    registers[16 + i] = 0xA5A5000000000000ull + i;
  }
  uint64_t expected[16 + 64];
  std::memcpy(expected, registers, sizeof registers);
  const uint64_t calls = VideoCore::ParticleArenaDiscardCalls();
  GamePatchesTestRun(code, registers);
  // The observer is taken out before the checks, so that later uses of the hook do not run it.
  ToviGamePatches::SetArenaDiscardObserver(nullptr);
  munmap(page, 4096);

  // The counter runs on for the whole process, so only the difference counts.
  EXPECT_EQ(VideoCore::ParticleArenaDiscardCalls(), calls + 1);
  const char *names[] = {"rcx", "rdx", "r8", "r9", "r10", "r11", "rsi", "rdi"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(registers[i], expected[i]) << names[i];
  }
  // The mask leaves out the fixed bit and any flag the test did not set, and checks the six flags
  // it did.
  EXPECT_EQ(registers[9] & 0x8D5, 0x8D5u) << "flags";
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(registers[16 + i], expected[16 + i]) << "ymm" << i / 4;
  }
}

TEST_F(GamePatches, HouseSplitModesAndChunk) {
  struct HouseCase {
    std::initializer_list<PatchEnv> env;
    uint64_t offset;
    std::vector<uint8_t> written;  // empty: the image is unchanged
  };
  // A chunk of 500 is 0x1F4, stored low byte first as F4 01 00 00. Mode 1 rewrites eight bytes
  // inside the function at 0x197130, mode 2 its opening bytes. A chunk of 0 and an unknown mode 3
  // write nothing.
  const HouseCase cases[] = {
      {{{"ORVANE_HOUSE_SPLIT", "1"}}, 0x19715D, {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{{"ORVANE_HOUSE_SPLIT", "2"}}, 0x197130, {0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xC3}},
      {{{"ORVANE_HOUSE_CHUNK", "500"}}, 0x19705E, {0xF4, 0x01, 0x00, 0x00}},
      {{{"ORVANE_HOUSE_CHUNK", "0"}}, 0, {}},
      {{{"ORVANE_HOUSE_SPLIT", "3"}}, 0, {}},
  };
  for (const HouseCase &c : cases) {
    image = SharedFixture();
    const std::vector<uint8_t> before = image;
    {
      PatchImage guest{image, image.size()};
      RunPatches(c.env);
    }
    if (c.written.empty()) {
      EXPECT_TRUE(image == before);
      continue;
    }
    EXPECT_EQ(Bytes(image, c.offset, c.written.size()), c.written);
    // The expected image is built from the untouched copy plus this one window, so a stray write
    // anywhere else fails the comparison.
    std::vector<uint8_t> expected = before;
    std::copy(c.written.begin(), c.written.end(), expected.begin() + c.offset);
    EXPECT_TRUE(image == expected) << "only the one window changes";
  }
}

TEST_F(GamePatches, NullBaseAndShortImageTouchNothing) {
  const std::initializer_list<PatchEnv> all{{"ORVANE_PARTICLE_LATE_READ", "1"},
                                            {"ORVANE_PARTICLE_LIGHT_ONE_SUBMIT", "1"},
                                            {"ORVANE_HOUSE_SPLIT", "2"},
                                            {"TOVI_ASPECT", "21:9"}};
  const std::vector<uint8_t> before = image;
  {
    PatchImage guest{image, image.size()};
    // Cleared after the guest has set it. The memory stays registered, so only the missing base
    // can stop the steps.
    MemoryPatcher::g_eboot_address = 0;
    const PatchRun run = RunPatches(all);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(image == before);
  // An image that ends before the windows: their bytes are never read past
  // its end, even where the memory behind it holds the expected bytes.
  {
    // The size ends before the windows quoted below, although the full vector stays registered.
    // The resolution check then sees 0 in place of 1920, and the byte windows report that they lie
    // outside.
    PatchImage guest{image, 0x190000};
    const PatchRun run = RunPatches(all);
    EXPECT_EQ(run.out, "Render size: unavailable (eboot+0x1eff4a holds 0, not 0x780)\n");
    EXPECT_NE(run.err.find("ORVANE_PARTICLE_LATE_READ: refused, eboot+0x3ee160 holds (outside the "
                           "image)"),
              std::string::npos);
    EXPECT_NE(run.err.find("ORVANE_HOUSE_SPLIT: refused, eboot+0x197130 holds (outside the image)"),
              std::string::npos);
  }
  EXPECT_TRUE(image == before);
  EXPECT_EQ(Vulkan::Dlss::g_game_width.load(), 1920u);
}

TEST(RenderShapeHelpers, FixedResults) {
  ToviGamePatches::Reset();
  EXPECT_TRUE(MemoryPatcher::IsRenderShaped(1920, 1080));
  EXPECT_FALSE(MemoryPatcher::IsRenderShaped(1920, 1200));
  // A height of 0 answers false, so callers may pass a size that is not known yet.
  EXPECT_FALSE(MemoryPatcher::IsRenderShaped(1920, 0));
  // The 5s show that both outputs are set to 0 when there is no movie rectangle, so they need no
  // setting beforehand.
  float x = 5, y = 5;
  EXPECT_FALSE(MemoryPatcher::MovieFitRect(x, y));
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.0f);
  MemoryPatcher::g_eboot_address = 0;
  EXPECT_EQ(MemoryPatcher::GameQualityLevel(), -1);
  // Unlike the movie rectangle, a purge that is not pending leaves the caller's value as it was.
  uint64_t purge = 77;
  EXPECT_FALSE(MemoryPatcher::TakeLivePurge(&purge));
  EXPECT_EQ(purge, 77u);
  EXPECT_FALSE(MemoryPatcher::LiveResizeAvailable());
  EXPECT_FALSE(MemoryPatcher::InLiveResizeWindow());
  // With no live resize on record the elapsed time is the largest value, so a comparison such as
  // "less than some delay" is false.
  EXPECT_EQ(MemoryPatcher::MsSinceLiveResize(), INT64_MAX);
}

TEST(RenderShapeHelpers, QualityLevelReadsTheImage) {
  std::vector<uint8_t> image(0xF39978 + 4, 0);
  PutValue<int32_t>(image, 0xF39978, 3);
  {
    PatchImage guest{image, image.size()};
    EXPECT_EQ(MemoryPatcher::GameQualityLevel(), 3);
  }
  {
    // The full vector is still registered, so -1 comes from the image size check and not from a
    // failed memory read.
    PatchImage guest{image, 0xF39978 + 3};  // the value crosses the image's end
    EXPECT_EQ(MemoryPatcher::GameQualityLevel(), -1);
  }
}

// ---- Draw distance ----

constexpr uint64_t ViewFixtureSize = 0xDFAA50;

std::vector<uint8_t> ViewFixture() {
  std::vector<uint8_t> image(ViewFixtureSize, 0);
  // The factors lie 20 bytes apart, so the 21st is at 0xDA08C0 + 400 = 0xDA0A50. The gaps between
  // them stay 0.
  const float factors[21] = {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.5f, 0.4f, 0.4f, 0.3f, 0.2f,
                             0.2f, 0.2f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
  for (int i = 0; i < 21; ++i) {
    PutValue<float>(image, 0xDA08C0 + 20 * i, factors[i]);
  }
  const float bands[6] = {400, 750, 1500, 3500, 6000, 15000};
  for (int i = 0; i < 6; ++i) {
    PutValue<float>(image, 0xDFAA34 + 4 * i, bands[i]);
  }
  PutValue<float>(image, 0xDF9E64, 10.0f);
  PutValue<float>(image, 0xDF9E68, 1.0e7f);
  // These bytes and the two floats below are what the performance mode expects to find before it
  // writes.
  PutBytes(image, 0x3ED6B0, {0x74, 0x0F});
  PutBytes(image, 0xFE9A2, {0x04});
  PutBytes(image, 0xFE9B2, {0x04});
  PutValue<float>(image, 0x40CA01, 1.0f);
  PutValue<float>(image, 0x40C83F, 1.0f);
  return image;
}

class DrawDistance : public ::testing::Test {
 protected:
  void SetUp() override { Defaults(); }
  void TearDown() override { Defaults(); }
  // These values match what ViewFixture holds, so a refresh with the defaults finds nothing to
  // change. The two sets have to be changed together.
  static void Defaults() {
    ToviSettings &s = ToviSettings::Get();
    s.lod_scale = 1.0f;
    s.region_lod = 1.0f;
    s.region_fade = 1.0f;
    s.near_clip = 10.0f;
    s.far_clip = 1.0e7f;
    const float bands[6] = {400, 750, 1500, 3500, 6000, 15000};
    for (int i = 0; i < 6; ++i) s.lod_bands[i] = bands[i];
  }
};

TEST_F(DrawDistance, SettingsAreClamped) {
  struct ClampCase {
    const char *name;
    std::function<void(ToviSettings &)> set;
    int mode;
    uint64_t offset;  // 0: the parameter blocks
    float expected;
  };
  const float nan = std::nanf("");
  // The scale is held to 0.25 through 4, so 10 gives 4.0 on the first factor of 1.0; low and
  // office lower this to 4 * 0.7 = 2.8 and 4 * 0.5 = 2.0. The 21st factor is 0.1 * 2 = 0.2 even in
  // office mode. A NaN clip distance falls back to its default, but the NaN third band becomes
  // 400, not its default of 1500.
  const ClampCase cases[] = {
      {"lod_scale 10", [](ToviSettings &s) { s.lod_scale = 10.0f; }, 0, 0xDA08C0, 4.0f},
      {"lod_scale 10, low", [](ToviSettings &s) { s.lod_scale = 10.0f; }, 1, 0xDA08C0, 2.8f},
      {"lod_scale 10, office", [](ToviSettings &s) { s.lod_scale = 10.0f; }, 2, 0xDA08C0, 2.0f},
      {"lod_scale 0.1", [](ToviSettings &s) { s.lod_scale = 0.1f; }, 0, 0xDA08C0, 0.25f},
      {"21st factor never capped", [](ToviSettings &s) { s.lod_scale = 2.0f; }, 2, 0xDA0A50, 0.2f},
      {"far_clip 50", [](ToviSettings &s) { s.far_clip = 50.0f; }, 0, 0xDF9E68, 1000.0f},
      {"near_clip 0", [](ToviSettings &s) { s.near_clip = 0.0f; }, 0, 0xDF9E64, 1.0f},
      {"near_clip NaN", [nan](ToviSettings &s) { s.near_clip = nan; }, 0, 0xDF9E64, 10.0f},
      {"band NaN", [nan](ToviSettings &s) { s.lod_bands[2] = nan; }, 0, 0xDFAA3C, 400.0f},
      {"band 2e6", [](ToviSettings &s) { s.lod_bands[5] = 2.0e6f; }, 0, 0xDFAA48, 1.0e6f},
  };
  for (const ClampCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes one setting, so the earlier row's value has to go first.
    Defaults();
    c.set(ToviSettings::Get());
    std::vector<uint8_t> image = ViewFixture();
    PatchImage guest{image, image.size()};
    ToviView::Refresh(reinterpret_cast<uint64_t>(image.data()), c.mode);
    EXPECT_FLOAT_EQ(GetValue<float>(image, c.offset), c.expected);
  }
  struct BlockCase {
    float region_lod, region_fade, weight, inverse;
  };
  // The weight is held to 0 through 1. The fade is held to at most 4 and stored as its inverse, so
  // 2 gives 0.5 and 10 gives 1 / 4 = 0.25. NaN counts as 1 in both.
  const BlockCase blocks[] = {
      {-1.0f, 2.0f, 0.0f, 0.5f}, {nan, nan, 1.0f, 1.0f}, {0.5f, 10.0f, 0.5f, 0.25f}};
  for (const BlockCase &b : blocks) {
    ToviSettings::Get().region_lod = b.region_lod;
    ToviSettings::Get().region_fade = b.region_fade;
    // A base of 0 still updates the parameter blocks, which live in the library and need no image.
    ToviView::Refresh(0, 0);
    EXPECT_EQ(tovi_view_region_params()[0], b.weight);
    EXPECT_EQ(tovi_view_region_params()[1], 1.0f);
    EXPECT_EQ(*tovi_view_fade_inverse(), b.inverse);
  }
}

TEST_F(DrawDistance, UnchangedValuesAreNotWritten) {
  std::vector<uint8_t> image = ViewFixture();
  PatchImage guest{image, image.size()};
  const uint64_t base = reinterpret_cast<uint64_t>(image.data());
  EXPECT_EQ(ToviView::Refresh(base, 0), 0u);
  PutValue<float>(image, 0xDA08C0 + 20 * 3, 9.0f);
  PutValue<float>(image, 0xDF9E68, std::nanf(""));
  // Two entries were disturbed and two writes are counted. The NaN in the far clip has to be
  // noticed as a difference like any other wrong value.
  EXPECT_EQ(ToviView::Refresh(base, 0), 2u);
  EXPECT_EQ(GetValue<float>(image, 0xDA08C0 + 20 * 3), 0.7f);
  EXPECT_EQ(ToviView::Refresh(base, 0), 0u);
}

TEST_F(DrawDistance, ModeTexts) {
  struct ModeCase {
    const char *tovi, *orvane;
    int mode;
  };
  // An empty TOVI_PERF_MODE falls through to ORVANE_PERF_MODE, but a set one wins, as "2" does
  // over "low". Names must match in full and in lower case, so "Low" and "lowest" give mode 0.
  const ModeCase cases[] = {{"", "office", 2},      {nullptr, "low", 1}, {"Low", nullptr, 0},
                            {"lowest", nullptr, 0}, {"2", "low", 2},     {"1", nullptr, 1},
                            {nullptr, nullptr, 0}};
  for (const ModeCase &c : cases) {
    // A null entry removes the variable, which is a different case from setting it to an empty
    // string.
    c.tovi ? setenv("TOVI_PERF_MODE", c.tovi, 1) : unsetenv("TOVI_PERF_MODE");
    c.orvane ? setenv("ORVANE_PERF_MODE", c.orvane, 1) : unsetenv("ORVANE_PERF_MODE");
    EXPECT_EQ(ToviView::ModeFromEnvironment(), c.mode)
        << (c.tovi ? c.tovi : "unset") << " / " << (c.orvane ? c.orvane : "unset");
  }
  unsetenv("TOVI_PERF_MODE");
  unsetenv("ORVANE_PERF_MODE");
}

TEST_F(DrawDistance, PerformanceModeTable) {
  std::vector<uint8_t> image = ViewFixture();
  PatchImage guest{image, image.size()};
  const uint64_t base = reinterpret_cast<uint64_t>(image.data());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ToviView::ApplyPerformanceMode(base, 2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Performance mode: office (LOD cap 0.5, one sun-shadow cascade less, particles at "
            "quarter resolution, 0 high-res texture blocks, half the pedestrians)\n");
  EXPECT_EQ(Bytes(image, 0x3ED6B0, 2), (std::vector<uint8_t>{0x90, 0x90}));
  EXPECT_EQ(GetValue<uint32_t>(image, 0x3ED6B8), 2u);
  EXPECT_EQ(image[0xFE9A2], 0);
  EXPECT_EQ(image[0xFE9B2], 0);
  EXPECT_EQ(GetValue<uint32_t>(image, 0xDA08C4), 0xFFFFFFFFu);
  // The two floats go from 1.0 to 0.5, which is the halving of pedestrians or particles only as
  // far as the printed line names them; the test checks the values alone.
  EXPECT_EQ(GetValue<float>(image, 0x40CA01), 0.5f);
  EXPECT_EQ(GetValue<float>(image, 0x40C83F), 0.5f);

  // Low mode on a changed image: nothing written.
  std::vector<uint8_t> other = ViewFixture();
  // One of the two bytes at 0xFE9A2 and 0xFE9B2 differs while the other windows still match, so an
  // unchanged image shows that the checks come before the first write.
  other[0xFE9B2] = 0x08;
  const std::vector<uint8_t> before = other;
  PatchImage second{other, other.size()};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ToviView::ApplyPerformanceMode(reinterpret_cast<uint64_t>(other.data()), 1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Performance mode: unavailable (high-res texture slots (cmp) differs in this "
            "eboot.bin)\n");
  EXPECT_TRUE(other == before);
}

// Attach applies the values and starts the refresher, which puts back a
// factor the game overwrites. The fixture stays alive with the refresher.
TEST_F(DrawDistance, AttachAndRefresher) {
  // Both are static because the refresher thread goes on using the image after the test returns.
  // The image is built first and so destroyed last, after the guest that points at it.
  static std::vector<uint8_t> image = ViewFixture();
  static PatchImage guest{image, image.size()};
  ToviSettings::Get().lod_scale = 2.0f;
  unsetenv("TOVI_PERF_MODE");
  unsetenv("ORVANE_PERF_MODE");
  testing::internal::CaptureStdout();
  tovi_view_attach(image.data());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Draw distance: LOD scale 2.00, bands 400/750/1500/3500/6000/15000, region LOD_ADJUST "
            "weight 1.00, FADE_DISTANCE x1.00, near 10.0, far 10000000, texture LOD bias +0.00\n");
  EXPECT_TRUE(ToviSettings::Get().view_attached.load());
  EXPECT_EQ(GetValue<float>(image, 0xDA08C0), 2.0f);
  // Keeps the bits the attach left, 0.9 * 2 = 1.8 as a float, so the check below can compare
  // exactly.
  uint32_t overwritten = 0;
  std::memcpy(&overwritten, &image[0xDA08C0 + 20], 4);
  const float changed = 5.0f;
  // The refresher may read or write this word at the same moment, so the store and the loads below
  // are atomic.
  __atomic_store(reinterpret_cast<uint32_t *>(&image[0xDA08C0 + 20]),
                 reinterpret_cast<const uint32_t *>(&changed), __ATOMIC_SEQ_CST);
  bool restored = false;
  // Polls every 10 ms and stops as soon as the factor is back; the bound only limits how long a
  // failing run waits.
  for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(10) && !restored;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint32_t word = 0;
    __atomic_load(reinterpret_cast<uint32_t *>(&image[0xDA08C0 + 20]), &word, __ATOMIC_SEQ_CST);
    restored = word == overwritten;
  }
  EXPECT_TRUE(restored) << "the refresher put the factor back";
  ToviSettings::Get().lod_scale = 1.0f;
}

// A synthetic image laid out as the game's: the arena base and the index of
// the discarded half at their offsets, the frame counter at its fixed guest
// address. Only what the runtime's checked read serves is read: an image,
// a base or a counter in unmapped memory gives up without a host fault.
class ArenaImage {
 public:
  ArenaImage() {
    // Leaves room for the eight-byte index, then rounds up to a multiple of 64 KiB: adding 0xFFFF
    // and clearing the low 16 bits turns 0x10001 into 0x20000.
    size = (VideoCore::kArenaIndexOffset + 8 + 0xFFFF) & ~uint64_t{0xFFFF};
    // Anonymous pages start as zeros and take up memory only once touched, so a large image with
    // two filled-in fields costs little.
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapped, MAP_FAILED);
    base = reinterpret_cast<uint64_t>(mapped);
  }
  ~ArenaImage() {
    // Safe to repeat after a test has withdrawn the image itself, since erasing an entry that is
    // not there does nothing.
    Unregister();
    munmap(reinterpret_cast<void *>(base), size);
  }
  // Writes straight to the host mapping, so the fields can be set whether or not the image is
  // registered.
  void Put(uint64_t arena, uint64_t index) {
    std::memcpy(reinterpret_cast<void *>(base + VideoCore::kArenaBaseOffset), &arena, 8);
    std::memcpy(reinterpret_cast<void *>(base + VideoCore::kArenaIndexOffset), &index, 8);
  }
  // Only makes the memory readable as guest memory. Unlike PatchImage it leaves the image globals
  // alone, so tests pass the base or set the global themselves.
  void Register() {
    std::lock_guard lock{patch_ranges_mutex};
    patch_ranges.emplace_back(base, size);
  }
  void Unregister() {
    std::lock_guard lock{patch_ranges_mutex};
    std::erase(patch_ranges, std::pair<uint64_t, uint64_t>{base, size});
  }
  uint64_t base = 0;
  uint64_t size = 0;
};

TEST(ArenaDiscardReading, ImageLaidOutAsTheGames) {
  ArenaImage image;
  image.Register();
  struct Case {
    const char *what;
    uint64_t arena;
    uint64_t index;
    bool valid;
    uint64_t half;
  };
  const uint64_t gib = uint64_t{1} << 30;
  // A base counts from 4 GiB up to, but not including, 64 GiB, and the index must be 0 or 1. Index
  // 1 adds 0x1E00000, which is 30 MiB, to the base to name the second half.
  const Case cases[] = {
      {"first half", 5 * gib, 0, true, 5 * gib},
      {"second half", 5 * gib, 1, true, 5 * gib + 0x1E00000},
      {"lowest base", 4 * gib, 1, true, 4 * gib + 0x1E00000},
      {"base at 2 GiB", 2 * gib, 0, false, 0},
      {"base just below 4 GiB", 4 * gib - 1, 0, false, 0},
      {"base at 64 GiB", 64 * gib, 0, false, 0},
      {"index 2", 5 * gib, 2, false, 0},
      {"index all ones", 5 * gib, ~uint64_t{0}, false, 0},
  };
  for (const Case &c : cases) {
    image.Put(c.arena, c.index);
    const VideoCore::ArenaDiscardReading reading = VideoCore::ReadArenaDiscard(image.base, false);
    EXPECT_EQ(reading.valid, c.valid) << c.what;
    // The addresses are compared only for a valid reading; the 0 in the other rows is a
    // placeholder.
    if (c.valid) {
      EXPECT_EQ(reading.base, c.arena) << c.what;
      EXPECT_EQ(reading.half, c.half) << c.what;
    }
    EXPECT_FALSE(reading.frame_counter) << c.what;
  }
  // No image, or one the runtime does not serve (unmapped), is not valid.
  EXPECT_FALSE(VideoCore::ReadArenaDiscard(0, false).valid);
  image.Put(5 * gib, 0);
  image.Unregister();
  // The fields are sound at this point, so the invalid result comes only from the image no longer
  // being registered.
  EXPECT_FALSE(VideoCore::ReadArenaDiscard(image.base, true).valid);
  // The arena itself may lie in memory the game does not have: the reading
  // only names it (its pages are reached through the buffer cache alone).
  image.Register();
  image.Put(63 * gib, 1);
  EXPECT_TRUE(VideoCore::ReadArenaDiscard(image.base, false).valid);
}

// With the frame scope the frame counter is read through the checked read:
// mapped, it gives the label; unmapped, the reading gives the label up
// instead of reading the address directly (which faulted in host code).
TEST(ArenaDiscardReading, FrameCounterOnlyThroughTheCheckedRead) {
  ArenaImage image;
  image.Register();
  image.Put(uint64_t{6} << 30, 1);
  const VideoCore::ArenaDiscardReading unmapped = VideoCore::ReadArenaDiscard(image.base, true);
  EXPECT_TRUE(unmapped.valid);
  // A missing counter does not spoil the reading: the half stays usable and only the label is left
  // empty.
  EXPECT_FALSE(unmapped.frame_counter);

  // The counter has a fixed guest address, so the page must land exactly there.
  // MAP_FIXED_NOREPLACE fails rather than replacing a mapping already in use.
  void *counter =
      mmap(reinterpret_cast<void *>(VideoCore::kArenaFrameCounter), 4096, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // Compares the address and not just MAP_FAILED, because a kernel that does not know the flag may
  // place the page elsewhere. Such a page is released before the skip.
  if (counter != reinterpret_cast<void *>(VideoCore::kArenaFrameCounter)) {
    if (counter != MAP_FAILED) munmap(counter, 4096);
    GTEST_SKIP() << "the frame counter's address is taken in this process";
  }
  const uint32_t frame = 0x1234;
  std::memcpy(counter, &frame, 4);
  {
    std::lock_guard lock{patch_ranges_mutex};
    patch_ranges.emplace_back(VideoCore::kArenaFrameCounter, 4096);
  }
  const VideoCore::ArenaDiscardReading mapped = VideoCore::ReadArenaDiscard(image.base, true);
  EXPECT_TRUE(mapped.valid);
  EXPECT_EQ(mapped.frame_counter.value_or(0), frame);
  EXPECT_FALSE(VideoCore::ReadArenaDiscard(image.base, false).frame_counter);
  {
    std::lock_guard lock{patch_ranges_mutex};
    // The range is withdrawn before the page is unmapped, so that a checked read cannot be sent to
    // an address that is gone.
    std::erase(patch_ranges, std::pair<uint64_t, uint64_t>{VideoCore::kArenaFrameCounter, 4096});
  }
  munmap(counter, 4096);
}

// A valid discard notes the half to read back and the pending prefetch;
// the hook without a buffer cache reads nothing and changes nothing.
TEST(ArenaDiscardReading, DiscardNotesTheHalfAndTheHookNeedsACache) {
  // The arena state is shared by the process, so the test clears it before and after.
  VideoCore::ResetArenaState();
  ArenaImage image;
  image.Register();
  image.Put(uint64_t{5} << 30, 1);
  // The hook takes no argument and finds the image through this global. With a valid image in
  // place, the 0 below can be put down to the missing buffer cache.
  MemoryPatcher::g_eboot_address = image.base;
  VideoCore::ParticleArenaDiscardHook();
  EXPECT_EQ(VideoCore::Arena().read_address.load(), 0u);
  MemoryPatcher::g_eboot_address = 0;

  VideoCore::NoteArenaDiscard(VideoCore::ReadArenaDiscard(image.base, false));
  // Index 1 selects the second half, so the noted address is 5 GiB + 0x1E00000 and not the arena
  // base.
  EXPECT_EQ(VideoCore::Arena().read_address.load(), (uint64_t{5} << 30) + 0x1E00000);
  EXPECT_EQ(VideoCore::Arena().prefetch_pending.load(), 1);
  EXPECT_EQ(VideoCore::Arena().first_logged.load(), 1);
  VideoCore::ResetArenaState();
}

}  // namespace
