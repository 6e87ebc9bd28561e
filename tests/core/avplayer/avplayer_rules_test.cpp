// The media player's rules: the source type of a path, the file streamer's
// seek and read, the entry points' refusals (an unknown handle is refused
// like a null one, and so is a pointer the game cannot pass), the player's
// routing of the game's callbacks and their guest-call mark, the NV12 copy,
// and the thread, queue and wake-event types.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/kernel/thread.h"
#include "core/libraries/videodec/video_utils.h"
#include "interface/runtime_api.h"

namespace {

using namespace Libraries::AvPlayer;
using Libraries::Kernel::Thread;
using namespace std::chrono_literals;

TEST(AvPlayerRules, SourceTypeOfAPath) {
  struct Case {
    const char *path;
    AvPlayerSourceType type;
  } cases[] = {
      {"", AvPlayerSourceType::Unknown},
      {"/app0/movies/intro.MP4", AvPlayerSourceType::FileMp4},
      {"/app0/intro.m4v", AvPlayerSourceType::FileMp4},
      {"/app0/intro.M3D", AvPlayerSourceType::FileMp4},
      {"/app0/intro.m4a", AvPlayerSourceType::FileMp4},
      {"/app0/intro.mov", AvPlayerSourceType::FileMp4},
      {"/app0/intro.m3u8", AvPlayerSourceType::Hls},
      {"/app0/intro.webm", AvPlayerSourceType::Unknown},
      {"/app0/intro.mp44", AvPlayerSourceType::Unknown},
      {"/app0/intro", AvPlayerSourceType::Unknown},
      {"/app0/intro.", AvPlayerSourceType::Unknown},
      {"/app0/dir.mp4/file", AvPlayerSourceType::FileMp4},
      {"http://host/file.mp4?x.m3u8", AvPlayerSourceType::FileMp4},
      {"http://host/file.m3u8#a.mp4", AvPlayerSourceType::Hls},
      {"?://x.mp4", AvPlayerSourceType::Unknown},
      {"file.mp4?x", AvPlayerSourceType::Unknown},  // no "://": the query stays
  };
  for (const Case &c : cases) {
    EXPECT_EQ(GetSourceType(c.path), c.type) << c.path;
  }
}

// A file of 100 bytes behind the game's file callbacks.
struct FakeFile {
  std::vector<u8> bytes = std::vector<u8>(100);
  s32 open_result = 3;
  s32 read_override = -1000;  // -1000: read the bytes
  int opens = 0, closes = 0;
  std::vector<std::pair<u64, u32>> reads;

  FakeFile() {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i);
  }
  AvPlayerFileReplacement Replacement() {
    return {this,
            [](void *o, const char *) {
              auto *f = static_cast<FakeFile *>(o);
              ++f->opens;
              return f->open_result;
            },
            [](void *o) {
              ++static_cast<FakeFile *>(o)->closes;
              return 0;
            },
            [](void *o, u8 *buffer, u64 position, u32 length) {
              auto *f = static_cast<FakeFile *>(o);
              f->reads.push_back({position, length});
              if (f->read_override != -1000) return f->read_override;
              std::memcpy(buffer, f->bytes.data() + position, length);
              return static_cast<s32>(length);
            },
            [](void *o) { return static_cast<u64>(static_cast<FakeFile *>(o)->bytes.size()); }};
  }
};

TEST(AvPlayerRules, StreamerSeek) {
  FakeFile file;
  AvPlayerFileStreamer streamer{file.Replacement()};
  ASSERT_TRUE(streamer.Init("/app0/a.mp4"));
  ASSERT_NE(streamer.GetIoContext(), nullptr);
  struct Case {
    s64 start, offset;
    int whence;
    s64 result, position;
  } cases[] = {
      {4, 0, AVSEEK_SIZE | SEEK_SET, 100, 4},
      {4, -10, SEEK_CUR, 0, 0},
      {4, 10, SEEK_END, 100, 100},
      {4, 3, 3, -1, 4},
      {4, 50, SEEK_SET, 50, 50},
      {4, 500, SEEK_SET, 100, 100},
      {4, -1, SEEK_SET, 0, 0},
      {50, -20, SEEK_END, 80, 80},
  };
  for (const Case &c : cases) {
    AvPlayerFileStreamer::Seek(&streamer, c.start, SEEK_SET);
    EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, c.offset, c.whence), c.result) << c.whence;
    EXPECT_EQ(streamer.Position(), static_cast<u64>(c.position)) << c.whence;
  }
}

TEST(AvPlayerRules, StreamerRead) {
  struct Case {
    const char *what;
    u64 start;
    int size;
    s32 callback;  // -1000: the bytes themselves
    int result;
    u64 position;
  } cases[] = {
      {"4096 asked, 100 left", 0, 4096, -1000, 100, 100},
      {"4096 asked, 10 left", 90, 4096, -1000, 10, 100},
      {"at the end", 100, 16, -1000, AVERROR_EOF, 100},
      {"nothing read", 20, 16, 0, AVERROR_EOF, 20},
      {"a failing read", 20, 16, -5, -5, 20},  // never moves the position back
      {"a large failure", 20, 16, -2000000, -2000000, 20},
      {"more than asked", 20, 16, 64, 16, 36},  // clamped to what was asked
  };
  for (const Case &c : cases) {
    FakeFile file;
    file.read_override = c.callback;
    AvPlayerFileStreamer streamer{file.Replacement()};
    ASSERT_TRUE(streamer.Init("/app0/a.mp4"));
    AvPlayerFileStreamer::Seek(&streamer, static_cast<s64>(c.start), SEEK_SET);
    std::vector<u8> buffer(4096);
    EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, buffer.data(), c.size), c.result)
        << c.what;
    EXPECT_EQ(streamer.Position(), c.position) << c.what;
  }
}

TEST(AvPlayerRules, StreamerClosesOnlyWhatItOpened) {
  FakeFile failing;
  failing.open_result = -1;
  {
    AvPlayerFileStreamer streamer{failing.Replacement()};
    EXPECT_FALSE(streamer.Init("/app0/a.mp4"));
    EXPECT_EQ(streamer.GetIoContext(), nullptr);
  }
  EXPECT_EQ(failing.closes, 0);
  FakeFile file;
  {
    AvPlayerFileStreamer streamer{file.Replacement()};
    ASSERT_TRUE(streamer.Init("/app0/a.mp4"));
    // FFmpeg reads through the context (and may replace its buffer).
    std::vector<u8> out(150);
    EXPECT_EQ(avio_read(streamer.GetIoContext(), out.data(), 150), 100);
    EXPECT_EQ(out[99], 99);
  }
  EXPECT_EQ(file.closes, 1);
}

// Counting allocators standing in for the game's.
struct GameMemory {
  std::atomic<int> allocations{0}, frees{0}, textures{0}, texture_frees{0};
  AvPlayerMemAllocator Allocators() {
    return {this,
            [](void *o, u32 alignment, u32 size) -> void * {
              ++static_cast<GameMemory *>(o)->allocations;
              return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
            },
            [](void *o, void *p) {
              ++static_cast<GameMemory *>(o)->frees;
              std::free(p);
            },
            [](void *o, u32 alignment, u32 size) -> void * {
              ++static_cast<GameMemory *>(o)->textures;
              return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
            },
            [](void *o, void *p) {
              ++static_cast<GameMemory *>(o)->texture_frees;
              std::free(p);
            }};
  }
};

TEST(AvPlayerRules, EntryPointRefusals) {
  GameMemory memory;
  AvPlayerInitData init{};
  init.memory_replacement = memory.Allocators();
  // An address that is no player: refused like a null handle, never used.
  int not_a_player = 0;
  for (void *handle : {static_cast<void *>(nullptr), static_cast<void *>(&not_a_player)}) {
    AvPlayerFrameInfo frame{};
    AvPlayerStreamInfo stream{};
    AvPlayerPostInitData post{};
    EXPECT_EQ(sceAvPlayerAddSource(handle, "/app0/a.mp4"), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerClose(handle), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerCurrentTime(handle), 0xFFFFFFFF806A0001ull);
    EXPECT_EQ(sceAvPlayerDisableStream(handle, 0), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerEnableStream(handle, 0), kErrorInvalidParams);
    EXPECT_FALSE(sceAvPlayerGetAudioData(handle, &frame));
    EXPECT_EQ(sceAvPlayerGetStreamInfo(handle, 0, &stream), kErrorInvalidParams);
    EXPECT_FALSE(sceAvPlayerGetVideoData(handle, &frame));
    EXPECT_FALSE(sceAvPlayerIsActive(handle));
    EXPECT_EQ(sceAvPlayerJumpToTime(handle, 5), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerPause(handle), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerPostInit(handle, &post), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerResume(handle), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerSetAvSyncMode(handle, 1), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerSetLooping(handle, true), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerSetTrickSpeed(handle, 2), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerStart(handle), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerStop(handle), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerStreamCount(handle), kErrorInvalidParams);
  }
  EXPECT_EQ(sceAvPlayerInit(nullptr), nullptr);
  AvPlayerInitData missing = init;
  missing.memory_replacement.deallocate_texture = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sceAvPlayerInit(&missing), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "All allocators are required for AvPlayer Initialisation."),
            std::string::npos);
  AvPlayerInitDataEx ex{};
  void *handle = nullptr;
  EXPECT_EQ(sceAvPlayerInitEx(nullptr, &handle), kErrorInvalidParams);
  EXPECT_EQ(sceAvPlayerInitEx(&ex, nullptr), kErrorInvalidParams);
  EXPECT_EQ(sceAvPlayerInitEx(&ex, &handle), kErrorInvalidParams);  // no allocators
  ex.memory_replacement = memory.Allocators();
  ex.num_output_video_framebuffers = 5;
  ASSERT_EQ(sceAvPlayerInitEx(&ex, &handle), 0);
  ASSERT_NE(handle, nullptr);
  AvPlayerSourceDetails details{};
  details.uri = "/app0/a.mp4";
  details.uri_length = 11;
  EXPECT_EQ(sceAvPlayerAddSourceEx(handle, 1, &details), kErrorInvalidParams);
  EXPECT_EQ(sceAvPlayerAddSourceEx(handle, 0, nullptr), kErrorInvalidParams);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sceAvPlayerAddSource(handle, "/app0/intro.m3u8"), kErrorNotSupported);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("HTTP Live Streaming is not implemented"),
            std::string::npos);
  details.source_type = AvPlayerSourceType::Hls;
  EXPECT_EQ(sceAvPlayerAddSourceEx(handle, 0, &details), kErrorNotSupported);
  // No source yet: the queries fail through the state.
  EXPECT_EQ(sceAvPlayerStreamCount(handle), kErrorOperationFailed);
  EXPECT_EQ(sceAvPlayerSetLooping(handle, true), kErrorOperationFailed);
  EXPECT_EQ(sceAvPlayerChangeStream(), 0);
  EXPECT_EQ(sceAvPlayerClose(handle), 0);
  EXPECT_EQ(sceAvPlayerClose(handle), kErrorInvalidParams);  // closed handles are gone
  EXPECT_FALSE(sceAvPlayerIsActive(handle));
}

// Pages a game may not use the way a call would: read-only, then a
// read+write page and a page with nothing allowed after it.
struct HostilePages {
  static constexpr size_t kPage = 4096;
  u8 *base = static_cast<u8 *>(
      mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  u8 *ro = base, *rw = base + kPage, *none = base + 2 * kPage;
  HostilePages() {
    std::memset(base, 'a', 2 * kPage);
    mprotect(ro, kPage, PROT_READ);
    mprotect(none, kPage, PROT_NONE);
  }
  ~HostilePages() { munmap(base, 3 * kPage); }
  // `bytes` bytes that run from the read+write page into the closed one.
  template <typename T = u8>
  T *Edge(size_t bytes) const {
    return reinterpret_cast<T *>(none - bytes);
  }
};

// Every record, text and out record the game hands over goes through the
// guest copies: one it cannot pass that way (unmapped, read-only for an
// out record, running off its mapping, a text without its end) is refused
// like a null one, and the player still works afterwards.
TEST(AvPlayerRules, GuestPointersTheGameCannotPassAreRefused) {
  HostilePages pages;
  GameMemory memory;
  AvPlayerInitData init{};
  init.memory_replacement = memory.Allocators();
  AvPlayerInitDataEx ex{};
  ex.memory_replacement = memory.Allocators();
  void *player = sceAvPlayerInit(&init);
  ASSERT_NE(player, nullptr);

  // Records the entry point reads.
  auto *init_edge = pages.Edge<AvPlayerInitData>(sizeof(AvPlayerInitData) - 8);
  std::memcpy(init_edge, &init, sizeof(AvPlayerInitData) - 8);
  AvPlayerInitData bad_language = init;
  bad_language.default_language = reinterpret_cast<const char *>(pages.none);
  AvPlayerInitData short_language = init;
  short_language.default_language = pages.Edge<const char>(2);
  AvPlayerInitData readable_language = init;
  readable_language.default_language = reinterpret_cast<const char *>(pages.ro);
  const struct {
    const char *name;
    const AvPlayerInitData *record;
    bool accepted;
  } inits[] = {
      {"record unmapped", reinterpret_cast<AvPlayerInitData *>(pages.none), false},
      {"record running off the mapping", init_edge, false},
      {"default language unmapped", &bad_language, false},
      {"default language running off the mapping", &short_language, false},
      {"default language read-only", &readable_language, true},
  };
  for (const auto &c : inits) {
    SCOPED_TRACE(c.name);
    void *made = sceAvPlayerInit(c.record);
    EXPECT_EQ(made != nullptr, c.accepted);
    if (made != nullptr) {
      EXPECT_EQ(sceAvPlayerClose(made), 0);
    }
  }
  void *handle = nullptr;
  EXPECT_EQ(sceAvPlayerInitEx(reinterpret_cast<AvPlayerInitDataEx *>(pages.none), &handle),
            kErrorInvalidParams);
  EXPECT_EQ(sceAvPlayerInitEx(pages.Edge<AvPlayerInitDataEx>(100), &handle), kErrorInvalidParams);
  ex.default_language = reinterpret_cast<const char *>(pages.none);
  EXPECT_EQ(sceAvPlayerInitEx(&ex, &handle), kErrorInvalidParams);
  ex.default_language = nullptr;
  // The handle's out pointer: nothing written, and the player made for it is gone.
  for (void *out : {static_cast<void *>(pages.ro), static_cast<void *>(pages.none),
                    static_cast<void *>(pages.Edge(4))}) {
    EXPECT_EQ(sceAvPlayerInitEx(&ex, static_cast<void **>(out)), kErrorInvalidParams);
  }
  EXPECT_EQ(pages.ro[0], 'a');

  // Paths and URIs.
  std::memset(pages.Edge(16), 'p', 16);  // no end before the closed page
  EXPECT_EQ(sceAvPlayerAddSource(player, reinterpret_cast<char *>(pages.none)),
            kErrorInvalidParams);
  EXPECT_EQ(sceAvPlayerAddSource(player, pages.Edge<char>(16)), kErrorInvalidParams);
  std::string long_path(5000, 'x');
  EXPECT_EQ(sceAvPlayerAddSource(player, long_path.c_str()), kErrorInvalidParams);
  AvPlayerSourceDetails details{};
  details.uri = pages.Edge<char>(16);
  details.uri_length = 17;
  EXPECT_EQ(sceAvPlayerAddSourceEx(player, 0, &details), kErrorInvalidParams);
  details.uri_length = 0xFFFFFFFF;
  EXPECT_EQ(sceAvPlayerAddSourceEx(player, 0, &details), kErrorInvalidParams);
  EXPECT_EQ(
      sceAvPlayerAddSourceEx(player, 0, reinterpret_cast<AvPlayerSourceDetails *>(pages.none)),
      kErrorInvalidParams);
  EXPECT_EQ(sceAvPlayerPostInit(player, pages.Edge<AvPlayerPostInitData>(100)),
            kErrorInvalidParams);

  // Out records.
  for (u8 *out : {pages.ro, pages.none, pages.Edge(8)}) {
    EXPECT_EQ(sceAvPlayerGetStreamInfo(player, 0, reinterpret_cast<AvPlayerStreamInfo *>(out)),
              kErrorInvalidParams);
    EXPECT_FALSE(sceAvPlayerGetVideoData(player, reinterpret_cast<AvPlayerFrameInfo *>(out)));
    EXPECT_FALSE(sceAvPlayerGetVideoDataEx(player, reinterpret_cast<AvPlayerFrameInfoEx *>(out)));
    EXPECT_FALSE(sceAvPlayerGetAudioData(player, reinterpret_cast<AvPlayerFrameInfo *>(out)));
  }
  EXPECT_EQ(pages.ro[0], 'a');

  // The player still answers the normal calls.
  AvPlayerPostInitData post{};
  EXPECT_EQ(sceAvPlayerPostInit(player, &post), 0);
  AvPlayerStreamInfo stream{};
  EXPECT_EQ(sceAvPlayerGetStreamInfo(player, 0, &stream), kErrorOperationFailed);  // no source
  EXPECT_EQ(sceAvPlayerClose(player), 0);
}

// The game's callbacks run marked as the game's: a callback at a bad
// address is reported as the game's fault, naming the callback.
TEST(AvPlayerRules, TheGamesCallbacksRunUnderTheGuestCallMark) {
  static std::vector<std::string> seen;
  seen.clear();
  const auto mark = [] {
    const runtime_guest_call now = runtime_guest_call_swap({});
    runtime_guest_call_swap(now);
    seen.push_back(now.name != nullptr && now.callback ? now.name : "(none)");
  };
  static void (*record)() = nullptr;
  record = +mark;
  AvPlayerInitData init{};
  init.memory_replacement = {nullptr,
                             [](void *, u32, u32) -> void * {
                               record();
                               return nullptr;
                             },
                             [](void *, void *) { record(); },
                             [](void *, u32, u32) -> void * {
                               record();
                               return nullptr;
                             },
                             [](void *, void *) { record(); }};
  init.file_replacement = {nullptr,
                           [](void *, const char *) {
                             record();
                             return 3;
                           },
                           [](void *) {
                             record();
                             return 0;
                           },
                           [](void *, u8 *, u64, u32) {
                             record();
                             return 0;
                           },
                           [](void *) -> u64 {
                             record();
                             return 0;
                           }};
  AvPlayer *player = CreatePlayer(init);
  const AvPlayerInitData &stubbed = player->StubbedInitData();
  stubbed.memory_replacement.allocate(player, 16, 16);
  stubbed.memory_replacement.deallocate(player, nullptr);
  stubbed.memory_replacement.allocate_texture(player, 16, 16);
  stubbed.memory_replacement.deallocate_texture(player, nullptr);
  u8 byte;
  stubbed.file_replacement.open(player, "x");
  stubbed.file_replacement.read_offset(player, &byte, 0, 1);
  stubbed.file_replacement.size(player);
  stubbed.file_replacement.close(player);
  EXPECT_TRUE(DestroyPlayer(player));
  const std::vector<std::string> expected = {
      "media player allocate callback",         "media player deallocate callback",
      "media player allocate-texture callback", "media player deallocate-texture callback",
      "media player file open callback",        "media player file read callback",
      "media player file size callback",        "media player file close callback"};
  EXPECT_EQ(seen, expected);
  // Outside a callback there is no mark.
  mark();
  EXPECT_EQ(seen.back(), "(none)");
}

TEST(AvPlayerRules, StubbedInitDataRoutesTheGamesCallbacks) {
  GameMemory memory;
  FakeFile file;
  AvPlayerInitData init{};
  init.memory_replacement = memory.Allocators();
  init.file_replacement = file.Replacement();
  AvPlayer *player = CreatePlayer(init);
  const AvPlayerInitData &stubbed = player->StubbedInitData();
  EXPECT_EQ(stubbed.memory_replacement.object_ptr, player);
  EXPECT_EQ(stubbed.file_replacement.object_ptr, player);
  void *p = stubbed.memory_replacement.allocate_texture(player, 256, 100);
  stubbed.memory_replacement.deallocate_texture(player, p);
  EXPECT_EQ(memory.textures.load(), 1);
  EXPECT_EQ(memory.texture_frees.load(), 1);
  EXPECT_EQ(stubbed.file_replacement.open(player, "x"), 3);
  EXPECT_EQ(stubbed.file_replacement.size(player), 100u);
  EXPECT_EQ(file.opens, 1);
  EXPECT_TRUE(DestroyPlayer(player));

  init.file_replacement.size = nullptr;  // three of four: no replacement at all
  player = CreatePlayer(init);
  const AvPlayerFileReplacement none{};
  EXPECT_EQ(std::memcmp(&player->StubbedInitData().file_replacement, &none, sizeof(none)), 0);
  EXPECT_TRUE(DestroyPlayer(player));
}

// A player closed while a call still holds it lives until that call
// returns, but the game's file goes back before the close returns: it is
// closed once, and no file call reaches the game afterwards.
TEST(AvPlayerRules, AClosedPlayerCallsNoFileCallbackAfterTheClose) {
  GameMemory memory;
  FakeFile file;
  AvPlayerInitData init{};
  init.memory_replacement = memory.Allocators();
  init.file_replacement = file.Replacement();
  AvPlayer *player = CreatePlayer(init);
  const AvPlayerFileReplacement stub = player->StubbedInitData().file_replacement;
  ASSERT_EQ(stub.open(player, "x"), 3);
  std::shared_ptr<AvPlayer> held = FindPlayer(player);  // a call still inside
  EXPECT_TRUE(DestroyPlayer(player));
  EXPECT_EQ(file.closes, 1);
  u8 buffer[4]{};
  EXPECT_EQ(stub.read_offset(player, buffer, 0, 4), -1);
  EXPECT_EQ(stub.size(player), 0u);
  EXPECT_EQ(stub.open(player, "x"), -1);
  EXPECT_EQ(stub.close(player), 0);
  held.reset();  // the player goes now
  EXPECT_EQ(file.opens, 1);
  EXPECT_EQ(file.closes, 1);
  EXPECT_TRUE(file.reads.empty());
}

// An NV12 picture whose rows are padded (line size above the width) is
// copied row by row even when the width is already a multiple of 64.
TEST(AvPlayerRules, NV12CopyHonoursLineSizes) {
  struct Case {
    int width, height, luma_pad, chroma_pad;
  } cases[] = {{64, 20, 0, 0}, {64, 20, 32, 64}, {1000, 562, 24, 8}, {128, 1, 0, 0}};
  for (const Case &c : cases) {
    const u32 pitch = (c.width + 63) / 64 * 64;
    const u32 plane_height = (c.height + 15) / 16 * 16;
    std::vector<u8> luma(static_cast<size_t>(c.width + c.luma_pad) * c.height);
    std::vector<u8> chroma(static_cast<size_t>(c.width + c.chroma_pad) * (c.height / 2 + 1));
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<u8>(i * 7);
    for (size_t i = 0; i < chroma.size(); ++i) chroma[i] = static_cast<u8>(i * 13 + 1);
    AVFrame frame{};
    frame.width = c.width;
    frame.height = c.height;
    frame.data[0] = luma.data();
    frame.data[1] = chroma.data();
    frame.linesize[0] = c.width + c.luma_pad;
    frame.linesize[1] = c.width + c.chroma_pad;
    const u64 size = Libraries::Videodec::NV12BufferSize(c.width, c.height);
    EXPECT_EQ(size, static_cast<u64>(pitch) * plane_height * 3 / 2);
    std::vector<u8> out(size, 0xEE);
    ASSERT_TRUE(Libraries::Videodec::CopyNV12Data(out.data(), out.size(), frame));
    for (u32 r = 0; r < plane_height; ++r) {
      const u32 from = std::min<u32>(r, c.height - 1);
      ASSERT_EQ(
          std::memcmp(out.data() + r * pitch, luma.data() + from * frame.linesize[0], c.width), 0)
          << c.width << " luma row " << r;
    }
    const u8 *plane = out.data() + static_cast<size_t>(plane_height) * pitch;
    for (u32 r = 0; c.height >= 2 && r < plane_height / 2; ++r) {
      const u32 from = std::min<u32>(r, c.height / 2 - 1);
      ASSERT_EQ(std::memcmp(plane + r * pitch, chroma.data() + from * frame.linesize[1], c.width),
                0)
          << c.width << " chroma row " << r;
    }
    // A buffer one byte short is refused and left alone.
    std::vector<u8> small(size - 1, 0xEE);
    EXPECT_FALSE(Libraries::Videodec::CopyNV12Data(small.data(), small.size(), frame));
    EXPECT_EQ(small[0], 0xEE);
  }
}

// `bytes` placed just before a page that refuses access: reading or writing
// one byte past them faults.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t bytes) : size{bytes} {
    const size_t page = 4096;
    mapped = (bytes + page - 1) / page * page + page;
    base = static_cast<u8 *>(
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::mprotect(base + mapped - page, page, PROT_NONE);
  }
  ~GuardedBytes() { ::munmap(base, mapped); }
  u8 *data() const { return base + mapped - 4096 - size; }

 private:
  size_t size, mapped;
  u8 *base;
};

// Odd sizes: the chroma plane is (w + 1) / 2 pairs wide and (h + 1) / 2
// rows high. Each plane of the picture and the buffer end at a page that
// faults, so a copy past them would stop the test; the last pair's V byte
// and the last chroma row arrive.
TEST(AvPlayerRules, NV12CopyOfOddSizes) {
  struct Case {
    u32 width, height;
  } cases[] = {{101, 75}, {63, 1}, {1, 3}, {127, 17}, {64, 33}, {65, 32}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const u32 pitch = (c.width + 63) / 64 * 64;
    const u32 plane_height = (c.height + 15) / 16 * 16;
    const u32 chroma_width = (c.width + 1) / 2 * 2;
    const u32 chroma_rows = (c.height + 1) / 2;
    GuardedBytes luma(static_cast<size_t>(c.width) * c.height);
    GuardedBytes chroma(static_cast<size_t>(chroma_width) * chroma_rows);
    for (size_t i = 0; i < static_cast<size_t>(c.width) * c.height; ++i) {
      luma.data()[i] = static_cast<u8>(i * 7 + 3);
    }
    for (size_t i = 0; i < static_cast<size_t>(chroma_width) * chroma_rows; ++i) {
      chroma.data()[i] = static_cast<u8>(i * 13 + 1);
    }
    AVFrame frame{};
    frame.width = static_cast<int>(c.width);
    frame.height = static_cast<int>(c.height);
    frame.format = AV_PIX_FMT_NV12;
    frame.data[0] = luma.data();
    frame.data[1] = chroma.data();
    frame.linesize[0] = static_cast<int>(c.width);
    frame.linesize[1] = static_cast<int>(chroma_width);
    const u64 size = Libraries::Videodec::NV12BufferSize(c.width, c.height);
    GuardedBytes out(size);
    std::memset(out.data(), 0xEE, size);
    ASSERT_TRUE(Libraries::Videodec::CopyNV12Data(out.data(), size, frame));
    for (u32 r = 0; r < plane_height; ++r) {
      const u32 from = std::min(r, c.height - 1);
      ASSERT_EQ(std::memcmp(out.data() + r * pitch, luma.data() + from * c.width, c.width), 0)
          << "luma row " << r;
    }
    const u8 *plane = out.data() + static_cast<size_t>(plane_height) * pitch;
    for (u32 r = 0; r < plane_height / 2; ++r) {
      const u32 from = std::min(r, chroma_rows - 1);
      ASSERT_EQ(std::memcmp(plane + r * pitch, chroma.data() + from * chroma_width, chroma_width),
                0)
          << "chroma row " << r;
    }
  }
}

TEST(AvPlayerRules, ThreadJoins) {
  Thread never;
  never.Join();  // returns at once
  EXPECT_FALSE(never.Joinable());

  // The body joins its own thread (a detach) and still finishes; a caller
  // from outside returns only once it has, whether its join began before
  // the detach or after it.
  for (const bool detach_first : {false, true}) {
    SCOPED_TRACE(detach_first ? "the body detaches first" : "the outer join waits first");
    Thread self;
    std::atomic<bool> joining{false}, released{false}, finished{false};
    self.Run([&](std::stop_token) {
      if (!detach_first) {
        while (!joining) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(10ms);  // the outer join is waiting by now
      }
      self.Join();
      released = true;
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    if (detach_first) {
      while (!released) std::this_thread::sleep_for(1ms);
    }
    joining = true;
    self.Join();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(released.load());
  }

  // A stop request still reaches a body that detached itself, so the
  // destructor's join ends.
  std::atomic<bool> stopped{false};
  {
    Thread waiting;
    std::atomic<bool> waiting_detached{false};
    waiting.Run([&](std::stop_token stoken) {
      waiting.Join();
      waiting_detached = true;
      while (!stoken.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
    while (!waiting_detached) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(stopped.load());

  // Several joins at once release the thread once.
  Thread shared;
  std::atomic<bool> go{false};
  shared.Run([&](std::stop_token stoken) {
    while (!go && !stoken.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  std::vector<std::thread> joiners;
  for (int i = 0; i < 4; ++i) joiners.emplace_back([&] { shared.Join(); });
  std::this_thread::sleep_for(10ms);
  go = true;
  for (auto &j : joiners) j.join();
  EXPECT_FALSE(shared.Joinable());
}

TEST(AvPlayerRules, WakeEventAndQueue) {
  WakeEvent event;
  std::stop_source stop;
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = event.Wait(stop.get_token(), [] { return false; }); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();  // no Notify needed
  waiter.join();
  EXPECT_FALSE(result.load());
  EXPECT_TRUE(event.Wait(stop.get_token(), [] { return true; }));

  GameMemory memory;
  const AvPlayerMemAllocator allocators = memory.Allocators();
  LockedQueue<GuestBuffer> queue;
  EXPECT_FALSE(queue.Pop().has_value());
  for (int i = 0; i < 3; ++i) queue.Push(GuestBuffer{allocators, 16, 64, i == 1});
  EXPECT_EQ(queue.Size(), 3u);
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(memory.frees.load(), 2);
  EXPECT_EQ(memory.texture_frees.load(), 1);
}

}  // namespace
