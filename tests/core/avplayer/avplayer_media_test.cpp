// Movies made at test time by the ffmpeg tool (H.264 through libx264, AAC)
// in a scratch folder, played through the media player with the game's
// file and memory callbacks, and compared frame by frame with FFmpeg's own
// decoding of the same file; then stopped and restarted while another
// thread fetches frames (also run under ThreadSanitizer, scripts/tsan.sh);
// a looping movie's pace, with and without sound, audio nobody takes, video
// nobody takes, a frame FFmpeg cannot allocate, and a close from the
// demuxer thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "support/subprocess.h"
#include "tests/support/event_bound.h"

// FFmpeg's frame allocation as the player reaches it, with a switch that
// makes it fail (the player's own calls, and FFmpeg's, come here first).
std::atomic<bool> g_refuse_frames{false};
extern "C" AVFrame *av_frame_alloc(void) {
  using Alloc = AVFrame *(*)(void);
  static const Alloc real = reinterpret_cast<Alloc>(dlsym(RTLD_NEXT, "av_frame_alloc"));
  return g_refuse_frames.load() ? nullptr : real();
}

namespace {

using namespace Libraries::AvPlayer;
using namespace std::chrono_literals;

struct Picture {
  u32 width, height;
  std::vector<u8> luma, chroma;  // packed rows of `width` bytes
  bool operator==(const Picture &) const = default;
};

// Makes `name` in the scratch folder with the ffmpeg tool; empty on failure.
std::string MakeClip(const std::string &folder, const std::string &name, const std::string &size,
                     bool audio, const std::string &seconds = "1.2") {
  const std::string path = folder + "/" + name;
  std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" + size +
                        ":rate=25:duration=" + seconds;
  if (audio) command += " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + seconds;
  command += " -c:v libx264 -pix_fmt yuv420p -g 12 -bf 2 -metadata:s:v:0 language=fra";
  if (audio) command += " -c:a aac -ac 2 -metadata:s:a:0 language=eng";
  command += " -shortest " + path;
  const int status = std::system(command.c_str());
  return status == 0 && std::filesystem::exists(path) ? path : std::string{};
}

// FFmpeg's own decoding of the file: every picture as NV12, every audio
// frame as interleaved 16-bit samples.
struct Reference {
  std::vector<Picture> pictures;
  std::vector<std::vector<u8>> audio;
};

Reference Decode(const std::string &path) {
  Reference out;
  AVFormatContext *format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(format, nullptr);
  // Playback starts with a seek of each stream to its start (which also
  // keeps the priming samples the plain first read would skip): the same
  // here.
  for (u32 i = 0; i < format->nb_streams; ++i) {
    avformat_seek_file(format, static_cast<int>(i), 0, 0, format->streams[i]->duration, 0);
  }
  AVCodecContext *codecs[8]{};
  for (u32 i = 0; i < format->nb_streams && i < 8; ++i) {
    const AVCodec *decoder = avcodec_find_decoder(format->streams[i]->codecpar->codec_id);
    codecs[i] = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codecs[i], format->streams[i]->codecpar);
    avcodec_open2(codecs[i], decoder, nullptr);
  }
  SwsContext *sws = nullptr;
  SwrContext *swr = nullptr;
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  auto drain = [&](AVCodecContext *codec) {
    while (avcodec_receive_frame(codec, frame) == 0) {
      if (codec->codec_type == AVMEDIA_TYPE_VIDEO) {
        AVFrame *nv12 = av_frame_alloc();
        nv12->width = frame->width;
        nv12->height = frame->height;
        nv12->format = AV_PIX_FMT_NV12;
        av_frame_get_buffer(nv12, 0);
        sws = sws_getCachedContext(sws, frame->width, frame->height,
                                   static_cast<AVPixelFormat>(frame->format), frame->width,
                                   frame->height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr,
                                   nullptr, nullptr);
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, nv12->data, nv12->linesize);
        Picture picture{static_cast<u32>(frame->width), static_cast<u32>(frame->height), {}, {}};
        for (int r = 0; r < frame->height; ++r) {
          const u8 *row = nv12->data[0] + r * nv12->linesize[0];
          picture.luma.insert(picture.luma.end(), row, row + frame->width);
        }
        for (int r = 0; r < frame->height / 2; ++r) {
          const u8 *row = nv12->data[1] + r * nv12->linesize[1];
          picture.chroma.insert(picture.chroma.end(), row, row + frame->width);
        }
        out.pictures.push_back(std::move(picture));
        av_frame_free(&nv12);
      } else {
        if (swr == nullptr) {
          swr_alloc_set_opts2(&swr, &frame->ch_layout, AV_SAMPLE_FMT_S16, frame->sample_rate,
                              &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                              frame->sample_rate, 0, nullptr);
          swr_init(swr);
        }
        AVFrame *s16 = av_frame_alloc();
        av_channel_layout_copy(&s16->ch_layout, &frame->ch_layout);
        s16->sample_rate = frame->sample_rate;
        s16->format = AV_SAMPLE_FMT_S16;
        swr_convert_frame(swr, s16, frame);
        const size_t bytes = static_cast<size_t>(s16->nb_samples) * s16->ch_layout.nb_channels * 2;
        out.audio.emplace_back(s16->data[0], s16->data[0] + bytes);
        av_frame_free(&s16);
      }
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    AVCodecContext *codec = codecs[packet->stream_index];
    if (avcodec_send_packet(codec, packet) >= 0) drain(codec);
    av_packet_unref(packet);
  }
  for (u32 i = 0; i < format->nb_streams && i < 8; ++i) {
    avcodec_send_packet(codecs[i], nullptr);
    drain(codecs[i]);
    avcodec_free_context(&codecs[i]);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  sws_freeContext(sws);
  swr_free(&swr);
  avformat_close_input(&format);
  return out;
}

// The game's side: a host file behind the file callbacks, memory from the
// host allocator, and the events it receives.
struct Game {
  // Opened and closed on the player's threads, watched by the test's.
  std::atomic<FILE *> file{nullptr};
  std::atomic<int> live_buffers{0};
  std::atomic<int> ready{0};
  std::atomic<int> opens{0};
  // File calls that found the file closed (a read or size after Close).
  std::atomic<int> closed_calls{0};
  // Runs at each read, on the thread reading (the demuxer once playing).
  std::function<void()> on_read;

  AvPlayerInitData Init(bool with_file_callbacks) {
    AvPlayerInitData init{};
    init.memory_replacement = {this, &Allocate, &Free, &Allocate, &Free};
    if (with_file_callbacks) {
      init.file_replacement = {this, &Open, &Close, &Read, &Size};
    }
    init.event_replacement = {this, &Event};
    init.num_output_video_framebuffers = 4;
    return init;
  }
  static void *Allocate(void *o, u32 alignment, u32 size) {
    ++static_cast<Game *>(o)->live_buffers;
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  static void Free(void *o, void *p) {
    --static_cast<Game *>(o)->live_buffers;
    std::free(p);
  }
  static s32 Open(void *o, const char *path) {
    auto *game = static_cast<Game *>(o);
    ++game->opens;
    game->file = std::fopen(path + 5, "rb");  // "/host/..." names the host file
    return game->file != nullptr ? 1 : -1;
  }
  static s32 Close(void *o) {
    auto *game = static_cast<Game *>(o);
    FILE *file = game->file.exchange(nullptr);
    if (file != nullptr) std::fclose(file);
    return 0;
  }
  static s32 Read(void *o, u8 *buffer, u64 position, u32 length) {
    auto *game = static_cast<Game *>(o);
    if (game->on_read) game->on_read();
    FILE *file = game->file;
    if (file == nullptr) {
      ++game->closed_calls;
      return -1;
    }
    if (std::fseek(file, static_cast<long>(position), SEEK_SET) != 0) return -1;
    return static_cast<s32>(std::fread(buffer, 1, length, file));
  }
  static u64 Size(void *o) {
    auto *game = static_cast<Game *>(o);
    FILE *file = game->file;
    if (file == nullptr) {
      ++game->closed_calls;
      return 0;
    }
    std::fseek(file, 0, SEEK_END);
    return static_cast<u64>(std::ftell(file));
  }
  static void Event(void *o, s32 event, s32, void *) {
    if (event == 2) ++static_cast<Game *>(o)->ready;
  }
};

Picture FromBuffer(const AvPlayerFrameInfoEx &info, u32 width, u32 height) {
  Picture picture{width, height, {}, {}};
  const u8 *base = info.data;
  for (u32 r = 0; r < height; ++r) {
    picture.luma.insert(picture.luma.end(), base + r * info.pitch, base + r * info.pitch + width);
  }
  const u8 *chroma = base + static_cast<size_t>(info.height) * info.pitch;
  for (u32 r = 0; r < height / 2; ++r) {
    picture.chroma.insert(picture.chroma.end(), chroma + r * info.pitch,
                          chroma + r * info.pitch + width);
  }
  return picture;
}

class AvPlayerMedia : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") != 0) {
      GTEST_SKIP() << "the ffmpeg tool with libx264 is not installed";
    }
    folder = testing_support::ScratchPath("avplayer");
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
  // Waits for the streams, enables them and starts playback.
  void Begin(void *handle, Game &game, const std::string &clip, u32 streams, u32 sync = 1) {
    ASSERT_EQ(sceAvPlayerAddSource(handle, ("/host" + clip).c_str()), 0);
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
    while (game.ready == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(game.ready.load(), 1);
    ASSERT_EQ(sceAvPlayerStreamCount(handle), static_cast<s32>(streams));
    for (u32 i = 0; i < streams; ++i) ASSERT_EQ(sceAvPlayerEnableStream(handle, i), 0);
    ASSERT_EQ(sceAvPlayerSetAvSyncMode(handle, sync), 0);  // 1: frames as soon as decoded
    ASSERT_EQ(sceAvPlayerStart(handle), 0);
  }
  // Fetches until the player is no longer active; copies each picture out
  // (its buffer goes back to the decoder at the next fetch).
  struct Played {
    std::vector<Picture> pictures;
    std::vector<AvPlayerFrameInfoEx> infos;
    std::vector<std::vector<u8>> audio;
  };
  Played Drain(void *handle, u32 width, u32 height) {
    Played played;
    auto &[pictures, infos, audio] = played;
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
    while (sceAvPlayerIsActive(handle) && std::chrono::steady_clock::now() < deadline) {
      AvPlayerFrameInfoEx info{};
      bool any = false;
      if (sceAvPlayerGetVideoDataEx(handle, &info)) {
        pictures.push_back(FromBuffer(info, width, height));
        infos.push_back(info);
        any = true;
      }
      AvPlayerFrameInfo sound{};
      if (sceAvPlayerGetAudioData(handle, &sound)) {
        audio.emplace_back(sound.data, sound.data + sound.details.audio.size);
        any = true;
      }
      if (!any) std::this_thread::sleep_for(1ms);
    }
    return played;
  }
  // Every picture as FFmpeg's own decoding gives it, in order.
  static bool SamePictures(const Played &played, const Reference &reference) {
    EXPECT_EQ(played.pictures.size(), reference.pictures.size());
    for (size_t i = 0; i < played.pictures.size() && i < reference.pictures.size(); ++i) {
      if (!(played.pictures[i] == reference.pictures[i])) {
        ADD_FAILURE() << "picture " << i << " differs";
        return false;
      }
    }
    return played.pictures.size() == reference.pictures.size();
  }

  std::string folder;
};

TEST_F(AvPlayerMedia, FramesMatchFFmpegsOwnDecoding) {
  const std::string clip = MakeClip(folder, "clip.mp4", "200x120", true);
  ASSERT_FALSE(clip.empty());
  const Reference reference = Decode(clip);
  ASSERT_GE(reference.pictures.size(), 25u);
  ASSERT_FALSE(reference.audio.empty());

  Game game;
  AvPlayerInitData init = game.Init(true);
  void *handle = sceAvPlayerInit(&init);
  ASSERT_NE(handle, nullptr);
  Begin(handle, game, clip, 2);
  AvPlayerStreamInfo video{}, audio_info{};
  ASSERT_EQ(sceAvPlayerGetStreamInfo(handle, 0, &video), 0);
  ASSERT_EQ(sceAvPlayerGetStreamInfo(handle, 1, &audio_info), 0);
  EXPECT_EQ(video.type, 0u);
  EXPECT_EQ(video.details.video.width, 208u);  // rounded up to 16
  EXPECT_EQ(video.details.video.height, 128u);
  EXPECT_FLOAT_EQ(video.details.video.aspect_ratio, 200.0f / 120.0f);
  EXPECT_STREQ(video.details.video.language_code, "fra");
  EXPECT_EQ(audio_info.type, 1u);
  EXPECT_EQ(audio_info.details.audio.channel_count, 2u);
  EXPECT_EQ(audio_info.details.audio.sample_rate, 48000u);
  EXPECT_STREQ(audio_info.details.audio.language_code, "eng");
  EXPECT_GE(video.duration, 1100u);
  EXPECT_EQ(sceAvPlayerGetStreamInfo(handle, 2, &video), kErrorOperationFailed);

  const Played played = Drain(handle, 200, 120);
  const auto &[pictures, infos, audio] = played;
  ASSERT_TRUE(SamePictures(played, reference));
  for (size_t i = 0; i < infos.size(); ++i) {
    EXPECT_EQ(infos[i].pitch, 256u);
    EXPECT_EQ(infos[i].width, 208u);
    EXPECT_EQ(infos[i].height, 128u);
    EXPECT_EQ(infos[i].crop_right, 56u);
    EXPECT_EQ(infos[i].crop_bottom, 8u);
    EXPECT_EQ(infos[i].luma_bit_depth, 8u);
    if (i > 0) {
      EXPECT_GT(infos[i].timestamp, infos[i - 1].timestamp);
    }
  }
  // 25 frames a second.
  EXPECT_EQ(infos.back().timestamp, (reference.pictures.size() - 1) * 40);
  ASSERT_EQ(audio.size(), reference.audio.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    ASSERT_EQ(audio[i], reference.audio[i]) << "audio frame " << i;
  }
  EXPECT_EQ(audio[1].size(), 4096u);  // 1024 stereo samples
  EXPECT_EQ(sceAvPlayerCurrentTime(handle), video.duration);
  EXPECT_EQ(sceAvPlayerClose(handle), 0);
  EXPECT_EQ(game.live_buffers.load(), 0);  // every buffer went back to the game
  EXPECT_EQ(game.file.load(), nullptr);
}

// A width that is already a multiple of 64, read through the path
// translation instead of the game's file callbacks, video only.
TEST_F(AvPlayerMedia, PitchWideFramesThroughThePathTranslation) {
  const std::string clip = MakeClip(folder, "wide.mp4", "256x72", false);
  ASSERT_FALSE(clip.empty());
  const Reference reference = Decode(clip);
  Game game;
  AvPlayerInitData init = game.Init(false);
  void *handle = sceAvPlayerInit(&init);
  Begin(handle, game, clip, 1);
  const Played played = Drain(handle, 256, 72);
  ASSERT_TRUE(SamePictures(played, reference));
  EXPECT_EQ(played.infos[0].crop_right, 0u);
  EXPECT_EQ(played.infos[0].crop_bottom, 8u);
  EXPECT_TRUE(played.audio.empty());
  EXPECT_EQ(sceAvPlayerClose(handle), 0);
  EXPECT_EQ(game.live_buffers.load(), 0);
}

// Stop and Start again while another thread keeps fetching: each restart
// plays from the first picture with new buffers, and no buffer is returned
// while a fetch uses it.
TEST_F(AvPlayerMedia, StopAndRestartWhileFetching) {
  // Long enough to be still playing, in time, when the last restart comes.
  const std::string clip = MakeClip(folder, "restart.mp4", "128x64", true, "20");
  ASSERT_FALSE(clip.empty());
  const Reference reference = Decode(clip);
  Game game;
  AvPlayerInitData init = game.Init(true);
  void *handle = sceAvPlayerInit(&init);
  Begin(handle, game, clip, 2, 0);
  std::atomic<bool> done{false};
  std::atomic<u64> fetched{0};
  // Audio is taken as an audio port would play it (a frame of 1024 samples
  // every 21 ms), which paces the clock the pictures are held to.
  std::thread fetcher([&] {
    auto next_audio = std::chrono::steady_clock::now();
    while (!done) {
      AvPlayerFrameInfoEx info{};
      AvPlayerFrameInfo sound{};
      if (sceAvPlayerGetVideoDataEx(handle, &info)) ++fetched;
      if (std::chrono::steady_clock::now() >= next_audio &&
          sceAvPlayerGetAudioData(handle, &sound)) {
        ++fetched;
        next_audio += 21ms;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds{5 + 40 * round});
    EXPECT_EQ(sceAvPlayerStop(handle), 0) << round;
    EXPECT_EQ(sceAvPlayerStart(handle), 0) << round;
  }
  // However slowly the restarts decode, the fetcher takes something before
  // it stops.
  const auto fetched_by = std::chrono::steady_clock::now() + testing_support::kEventBound;
  while (fetched.load() == 0 && std::chrono::steady_clock::now() < fetched_by) {
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  fetcher.join();
  EXPECT_GT(fetched.load(), 0u);
  // Once nothing else fetches, a restart's first picture is the movie's
  // first (while the fetcher ran it could take that picture itself).
  EXPECT_EQ(sceAvPlayerStop(handle), 0);
  EXPECT_EQ(sceAvPlayerStart(handle), 0);
  AvPlayerFrameInfoEx info{};
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
  while (!sceAvPlayerGetVideoDataEx(handle, &info) && std::chrono::steady_clock::now() < deadline) {
    AvPlayerFrameInfo sound{};
    sceAvPlayerGetAudioData(handle, &sound);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(info.data, nullptr);
  EXPECT_TRUE(FromBuffer(info, 128, 64) == reference.pictures[0]);
  EXPECT_EQ(info.timestamp, 0u);
  EXPECT_EQ(sceAvPlayerClose(handle), 0);
  EXPECT_EQ(game.live_buffers.load(), 0);
}

// Pictures of two sizes in one movie (two raw H.264 streams joined, then
// put in MP4 as they are): the conversion to NV12 follows the size of each
// picture instead of the first one's.
TEST_F(AvPlayerMedia, PictureSizeChangesWithinTheMovie) {
  const std::string joined = folder + "/joined.h264", clip = folder + "/sizes.mp4";
  for (const char *size : {"200x120", "96x64"}) {
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=" + std::string{size} +
        ":rate=25:duration=0.4 -c:v libx264 -pix_fmt yuv420p -g 12 -bf 0 -f h264 - >> " + joined;
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -framerate 25 -f h264 -i " + joined +
                         " -c copy " + clip)
                            .c_str()),
            0);
  const Reference reference = Decode(clip);
  ASSERT_EQ(reference.pictures.size(), 20u);
  ASSERT_EQ(reference.pictures.front().width, 200u);
  ASSERT_EQ(reference.pictures.back().width, 96u);

  Game game;
  AvPlayerInitData init = game.Init(true);
  void *handle = sceAvPlayerInit(&init);
  Begin(handle, game, clip, 1);
  std::vector<Picture> pictures;
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
  while (sceAvPlayerIsActive(handle) && std::chrono::steady_clock::now() < deadline) {
    AvPlayerFrameInfoEx info{};
    if (!sceAvPlayerGetVideoDataEx(handle, &info)) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    pictures.push_back(
        FromBuffer(info, info.pitch - info.crop_right, info.height - info.crop_bottom));
  }
  ASSERT_EQ(pictures.size(), reference.pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_TRUE(pictures[i] == reference.pictures[i]) << "picture " << i;
  }
  EXPECT_EQ(sceAvPlayerClose(handle), 0);
  EXPECT_EQ(game.live_buffers.load(), 0);
}

// Playback state the game may get wrong: a stream enabled while playing
// (its decoder was never opened) is refused, and a pause refused after Stop
// does not hold the pictures of the next Start.
TEST_F(AvPlayerMedia, EnablingDuringPlaybackAndPauseAfterStopAreRefused) {
  const std::string clip = MakeClip(folder, "both.mp4", "128x64", true);
  ASSERT_FALSE(clip.empty());
  Game game;
  AvPlayerInitData init = game.Init(true);
  void *handle = sceAvPlayerInit(&init);
  ASSERT_EQ(sceAvPlayerAddSource(handle, ("/host" + clip).c_str()), 0);
  const auto ready_by = std::chrono::steady_clock::now() + testing_support::kEventBound;
  while (game.ready == 0 && std::chrono::steady_clock::now() < ready_by) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(sceAvPlayerEnableStream(handle, 0), 0);  // video only
  ASSERT_EQ(sceAvPlayerSetAvSyncMode(handle, 1), 0);
  ASSERT_EQ(sceAvPlayerStart(handle), 0);
  EXPECT_EQ(sceAvPlayerEnableStream(handle, 1), kErrorOperationFailed);
  std::this_thread::sleep_for(50ms);  // audio packets would reach the decoder by now

  EXPECT_EQ(sceAvPlayerStop(handle), 0);
  EXPECT_EQ(sceAvPlayerPause(handle), kErrorOperationFailed);
  ASSERT_EQ(sceAvPlayerStart(handle), 0);
  AvPlayerFrameInfoEx info{};
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
  while (!sceAvPlayerGetVideoDataEx(handle, &info) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(info.data, nullptr);
  EXPECT_EQ(info.timestamp, 0u);
  EXPECT_EQ(sceAvPlayerClose(handle), 0);
  EXPECT_EQ(game.live_buffers.load(), 0);
}

// A ".mp4" that holds a playlist naming another movie beside it: only the
// MP4 family is read, so the file is refused and nothing else is opened.
TEST_F(AvPlayerMedia, PlaylistInsideAMovieIsRefused) {
  const std::string other = MakeClip(folder, "other.mp4", "64x64", false, "0.4");
  ASSERT_FALSE(other.empty());
  const std::string playlist = folder + "/list.mp4";
  FILE *file = std::fopen(playlist.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fprintf(file,
               "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.4,\n%s\n"
               "#EXT-X-ENDLIST\n",
               other.c_str());
  std::fclose(file);
  for (const bool callbacks : {true, false}) {
    Game game;
    AvPlayerInitData init = game.Init(callbacks);
    void *handle = sceAvPlayerInit(&init);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(sceAvPlayerAddSource(handle, ("/host" + playlist).c_str()), 0) << callbacks;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(game.ready.load(), 0);
    EXPECT_EQ(game.opens.load(), callbacks ? 1 : 0);
    EXPECT_EQ(sceAvPlayerClose(handle), 0);
  }
}

// Waits until the player has listed the streams of `clip`; false on failure.
bool AddAndWait(void *handle, Game &game, const std::string &clip) {
  if (sceAvPlayerAddSource(handle, ("/host" + clip).c_str()) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
  while (game.ready == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return game.ready == 1;
}

// A looping video-only movie keeps its pace after each loop: the pictures
// of the second pass are held to their timestamps again (the wall clock has
// passed the movie's duration by then).
TEST_F(AvPlayerMedia, LoopedVideoOnlyMovieKeepsItsPace) {
  const std::string clip = MakeClip(folder, "loop.mp4", "64x64", false, "0.6");
  ASSERT_FALSE(clip.empty());
  Game game;
  AvPlayerInitData init = game.Init(true);
  void *handle = sceAvPlayerInit(&init);
  ASSERT_TRUE(AddAndWait(handle, game, clip));
  ASSERT_EQ(sceAvPlayerEnableStream(handle, 0), 0);
  ASSERT_EQ(sceAvPlayerSetAvSyncMode(handle, 0), 0);  // pictures held to the clock
  ASSERT_EQ(sceAvPlayerSetLooping(handle, true), 0);
  ASSERT_EQ(sceAvPlayerStart(handle), 0);
  // Per pass: the time before the call that gave its first picture, and the
  // time after the call that gave its last one.
  struct Pass {
    std::chrono::steady_clock::time_point first_asked, last_given;
    u64 last_timestamp = 0;
    u32 pictures = 0;
  };
  std::vector<Pass> passes;
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
  while (passes.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    const auto asked = std::chrono::steady_clock::now();
    AvPlayerFrameInfoEx info{};
    if (!sceAvPlayerGetVideoDataEx(handle, &info)) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const auto given = std::chrono::steady_clock::now();
    if (passes.empty() || info.timestamp < passes.back().last_timestamp) {
      passes.push_back({asked, given, info.timestamp, 0});
    }
    passes.back().last_given = given;
    passes.back().last_timestamp = info.timestamp;
    ++passes.back().pictures;
  }
  ASSERT_EQ(passes.size(), 3u);
  const Pass &second = passes[1];
  EXPECT_EQ(second.pictures, 15u);
  EXPECT_EQ(second.last_timestamp, 14u * 40);
  const auto span =
      std::chrono::duration_cast<std::chrono::milliseconds>(second.last_given - second.first_asked);
  EXPECT_GE(span.count(), static_cast<s64>(second.last_timestamp)) << "second pass";
  EXPECT_EQ(sceAvPlayerClose(handle), 0);
  EXPECT_EQ(game.live_buffers.load(), 0);
}

// A looping movie with sound keeps its pictures with the sound across the
// start of each pass: a picture is handed out once the sound has reached it,
// counted on across passes, and not when the last sound of the pass before
// is past its timestamp (which handed out the next pass's pictures at once,
// ahead of their sound). The audio is taken four times faster than it
// plays; every picture of the second pass is handed out, in order.
TEST_F(AvPlayerMedia, LoopedMovieKeepsItsPicturesWithTheSound) {
  const std::string clip = MakeClip(folder, "loop.mp4", "64x64", true, "1");
  ASSERT_FALSE(clip.empty());
  ASSERT_EQ(Decode(clip).pictures.size(), 25u);
  Game game;
  AvPlayerInitData init = game.Init(true);
  void *handle = sceAvPlayerInit(&init);
  ASSERT_TRUE(AddAndWait(handle, game, clip));
  ASSERT_EQ(sceAvPlayerEnableStream(handle, 0), 0);
  ASSERT_EQ(sceAvPlayerEnableStream(handle, 1), 0);
  ASSERT_EQ(sceAvPlayerSetAvSyncMode(handle, 0), 0);  // pictures held to the clock
  ASSERT_EQ(sceAvPlayerSetLooping(handle, true), 0);
  ASSERT_EQ(sceAvPlayerStart(handle), 0);
  // Timestamps counted on across passes (a timestamp that goes back starts
  // the next pass, a second later).
  struct Running {
    u64 passes = 0, last = 0, position = 0;
    void Add(u64 ts) {
      if (ts < last) ++passes;
      last = ts;
      position = passes * 1000 + ts;
    }
  } video, audio;
  using Steady = std::chrono::steady_clock;
  std::vector<u64> second_pass;  // timestamps of the second pass's pictures
  u64 early = 0;                 // how far a picture came before its sound
  const auto start = Steady::now();
  auto last_sound = start;  // taken before the frame: never later than the player's
  size_t heard = 0;
  while (video.passes < 2 && Steady::now() < start + 20s) {
    AvPlayerFrameInfoEx info{};
    while (sceAvPlayerGetVideoDataEx(handle, &info)) {
      video.Add(info.timestamp);
      if (video.passes == 1) second_pass.push_back(info.timestamp);
      // The sound's position now, as the player's clock runs on from the
      // last audio frame (in microseconds).
      const u64 since =
          heard == 0 ? 0
                     : static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            Steady::now() - last_sound)
                                            .count());
      const u64 sound = audio.position * 1000 + since;
      if (video.position * 1000 > sound) early = std::max(early, video.position * 1000 - sound);
    }
    // An audio frame (1024 samples, 21.3 ms) every 5.3 ms.
    const auto due = static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count() /
        5333);
    AvPlayerFrameInfo sound{};
    const auto asked = Steady::now();
    if (heard < due && sceAvPlayerGetAudioData(handle, &sound)) {
      audio.Add(sound.timestamp);
      last_sound = asked;
      ++heard;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(video.passes, 2u);
  ASSERT_EQ(second_pass.size(), 25u);
  for (size_t i = 0; i < second_pass.size(); ++i) {
    EXPECT_EQ(second_pass[i], i * 40) << "picture " << i;
  }
  EXPECT_EQ(early, 0u) << "a picture came before its sound (microseconds)";
  EXPECT_EQ(sceAvPlayerClose(handle), 0);
  EXPECT_EQ(game.live_buffers.load(), 0);
}

// The source as the player state sees it, for the queue checks: sync mode 1
// (pictures as soon as decoded) unless a test holds them to the clock.
struct QuietState : AvPlayerStateCallback {
  AvPlayerAvSyncMode GetSyncMode() override { return sync; }
  void OnWarning(u32) override {}
  void OnError() override { ++errors; }
  void OnEOF() override { ++ends; }
  AvPlayerAvSyncMode sync = 1;
  std::atomic<int> errors{0};
  std::atomic<int> ends{0};
};

// Audio the game never takes does not pile up: an audio-only movie pauses
// its reading like a video one, and with a video stream taken the audio
// queue stays bounded (its oldest packets give way).
TEST_F(AvPlayerMedia, AudioNotTakenStaysBounded) {
  const std::string clip = MakeClip(folder, "long.mp4", "64x64", true, "20");
  ASSERT_FALSE(clip.empty());
  const size_t expected_pictures = Decode(clip).pictures.size();
  ASSERT_GE(expected_pictures, 400u);
  for (const bool with_video : {false, true}) {
    SCOPED_TRACE(with_video ? "video and audio" : "audio only");
    Game game;
    AvPlayerInitData init = game.Init(false);
    QuietState state;
    AvPlayerSource source{state};
    ASSERT_TRUE(source.Init(init, "/host" + clip));
    ASSERT_TRUE(source.FindStreams());
    for (u32 i = 0; i < 2; ++i) {
      AvPlayerStreamInfo info{};
      ASSERT_TRUE(source.GetStreamInfo(i, info));
      if (info.type == 1 || with_video) {
        ASSERT_TRUE(source.EnableStream(i));
      }
    }
    ASSERT_TRUE(source.Start());
    size_t most = 0;
    if (with_video) {
      // Every picture of the movie is taken, no audio.
      size_t pictures = 0;
      const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
      while (pictures < expected_pictures && std::chrono::steady_clock::now() < deadline) {
        AvPlayerFrameInfoEx info{};
        if (source.GetVideoData(info)) {
          ++pictures;
        } else {
          std::this_thread::sleep_for(1ms);
        }
        most = std::max(most, source.QueuedAudioPackets());
      }
      EXPECT_EQ(pictures, expected_pictures);
      EXPECT_LE(most, 512u);
    } else {
      // Reading would reach the end of the file (about 940 packets) if it
      // did not pause; it waits at nine.
      const auto until = std::chrono::steady_clock::now() + 1500ms;
      while (!source.HasFrames(1u << 30) && std::chrono::steady_clock::now() < until) {
        most = std::max(most, source.QueuedAudioPackets());
        std::this_thread::sleep_for(1ms);
      }
      most = std::max(most, source.QueuedAudioPackets());
      EXPECT_LE(most, 9u);
    }
    EXPECT_EQ(state.errors.load(), 0);
    EXPECT_TRUE(source.Stop());
  }
}

// Video the game never takes does not pile up either. A game that takes
// only the audio hears all of it, in order, while the video packets stay
// within a few seconds of what it hears (the pictures that the audio has
// left two seconds behind give way), also past the start of a looping
// movie's next pass, and the movie still ends. A game that takes both, its audio up to
// a second ahead of its pictures, still gets every picture. Pictures are
// held to the clock; the audio is taken about ten times faster than it
// plays.
TEST_F(AvPlayerMedia, VideoNotTakenStaysBounded) {
  const std::string clip = MakeClip(folder, "long.mp4", "64x64", true, "12");
  ASSERT_FALSE(clip.empty());
  const Reference reference = Decode(clip);
  ASSERT_EQ(reference.pictures.size(), 300u);  // a packet each: what would pile up
  ASSERT_GE(reference.audio.size(), 560u);
  // Six seconds of pictures (the drop leaves about two and a half; the rest
  // is room for a busy machine).
  constexpr size_t kMostVideoPackets = 150;
  struct Case {
    const char *name;
    bool video_taken, looping;
  };
  for (const Case &c :
       {Case{"audio only, to the end", false, false}, Case{"audio only, looping", false, true},
        Case{"both, the audio ahead", true, false}}) {
    SCOPED_TRACE(c.name);
    Game game;
    AvPlayerInitData init = game.Init(false);
    QuietState state;
    state.sync = 0;
    auto source = std::make_unique<AvPlayerSource>(state);
    ASSERT_TRUE(source->Init(init, "/host" + clip));
    ASSERT_TRUE(source->FindStreams());
    ASSERT_TRUE(source->EnableStream(0));
    ASSERT_TRUE(source->EnableStream(1));
    source->SetLooping(c.looping);
    ASSERT_TRUE(source->Start());
    // A pass and a half of the looping movie.
    const size_t wanted = c.looping ? reference.audio.size() * 3 / 2 : SIZE_MAX;
    Played played;
    std::vector<u64> heard;  // audio timestamps
    size_t most_packets = 0, most_frames = 0;
    const auto start = std::chrono::steady_clock::now();
    while (source->IsActive() && played.audio.size() < wanted &&
           std::chrono::steady_clock::now() < start + 30s) {
      most_packets = std::max(most_packets, source->QueuedVideoPackets());
      most_frames = std::max(most_frames, source->QueuedVideoFrames());
      AvPlayerFrameInfoEx info{};
      while (c.video_taken && source->GetVideoData(info)) {
        played.pictures.push_back(FromBuffer(info, 64, 64));
        played.infos.push_back(info);
      }
      // An audio frame (1024 samples, 21.3 ms) every two milliseconds.
      const auto due = static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()) /
                       2;
      const auto ahead = [&] {
        return c.video_taken && !heard.empty() &&
               heard.back() >= (played.infos.empty() ? 0 : played.infos.back().timestamp) + 1000;
      };
      AvPlayerFrameInfo sound{};
      while (played.audio.size() < due && !ahead() && source->GetAudioData(sound)) {
        played.audio.emplace_back(sound.data, sound.data + sound.details.audio.size);
        heard.push_back(sound.timestamp);
      }
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_LE(most_packets, kMostVideoPackets);
    EXPECT_LE(most_frames, source->VideoBufferCount());
    ASSERT_GE(played.audio.size(), reference.audio.size());
    for (size_t i = 0; i < reference.audio.size(); ++i) {
      ASSERT_EQ(played.audio[i], reference.audio[i]) << "audio frame " << i;
    }
    if (c.looping) {
      // Each pass's timestamps rise; the movie started over once.
      size_t passes = 1;
      for (size_t i = 1; i < heard.size(); ++i) {
        if (heard[i] < heard[i - 1]) ++passes;
      }
      EXPECT_EQ(passes, 2u);
    } else {
      EXPECT_EQ(played.audio.size(), reference.audio.size());
      EXPECT_FALSE(source->IsActive());
      // The demuxer reports the end once it has released the decoders.
      const auto ended_by = std::chrono::steady_clock::now() + testing_support::kEventBound;
      while (state.ends == 0 && std::chrono::steady_clock::now() < ended_by) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(state.ends.load(), 1);
    }
    if (c.video_taken) {
      EXPECT_TRUE(SamePictures(played, reference));
      EXPECT_EQ(source->DroppedVideoFrames(), 0u);
    } else {
      EXPECT_GT(source->DroppedVideoFrames(), 0u);
    }
    EXPECT_EQ(state.errors.load(), 0);
    source.reset();
    EXPECT_EQ(game.live_buffers.load(), 0);
  }
}

// A frame FFmpeg cannot allocate ends the decoder with an error instead of
// a crash (a child process: a crash ends only the child).
TEST_F(AvPlayerMedia, FrameAllocationFailureEndsTheDecoder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string clip = MakeClip(folder, "alloc.mp4", "64x64", false);
  ASSERT_FALSE(clip.empty());
  const auto play = [&clip]() -> int {
    Game game;
    AvPlayerInitData init = game.Init(false);
    QuietState state;
    auto owned = std::make_unique<AvPlayerSource>(state);
    AvPlayerSource &source = *owned;
    if (!source.Init(init, "/host" + clip) || !source.FindStreams() || !source.EnableStream(0) ||
        !source.Start()) {
      return 2;
    }
    // Every packet is read; the decoder has filled its four buffers and
    // waits for one to come back.
    const auto read_by = std::chrono::steady_clock::now() + testing_support::kEventBound;
    while (!source.HasFrames(1u << 30) && std::chrono::steady_clock::now() < read_by) {
      std::this_thread::sleep_for(1ms);
    }
    if (!source.HasFrames(1u << 30)) return 3;
    g_refuse_frames = true;
    // The second picture taken gives the first one's buffer back: the
    // decoder's next frame cannot be allocated.
    int taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
    while (state.errors == 0 && std::chrono::steady_clock::now() < deadline) {
      AvPlayerFrameInfoEx info{};
      if (taken < 2 && source.GetVideoData(info)) {
        ++taken;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    g_refuse_frames = false;
    if (state.errors == 0) return 4;
    // The threads may all have ended by now (the demuxer at the end of the
    // file joins the failed decoder): the buffers go back with the source.
    owned.reset();
    return game.live_buffers == 0 ? 0 : 5;
  };
  EXPECT_EXIT(std::exit(play()), testing::ExitedWithCode(0), "");
}

// The game closes the player from its file callback, which runs on the
// player's demuxer thread once playing: the game's file is closed before
// that close returns and no file callback reaches the game after it; the
// player goes away after that thread has left it, its buffers go back to
// the game, and the handle is refused afterwards. A child process, with a
// time limit: a player that waited for itself would hang.
TEST_F(AvPlayerMedia, FileCallbackOnTheDemuxerMayCloseThePlayer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Large enough to be read in many pieces while playing.
  const std::string clip = MakeClip(folder, "close.mp4", "320x240", true, "4");
  ASSERT_FALSE(clip.empty());
  const auto play = [&clip]() -> int {
    ::alarm(60);
    Game game;
    std::atomic<bool> armed{false};
    std::atomic<int> closed{0};
    std::atomic<int> late_reads{0};
    bool file_closed_in_call = false;
    std::string thread_name;
    void *handle = nullptr;
    game.on_read = [&] {
      if (!armed) return;
      if (closed != 0) {
        ++late_reads;
        return;
      }
      char name[16]{};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      thread_name = name;
      const bool ok = sceAvPlayerClose(handle) == 0;
      file_closed_in_call = game.file == nullptr;
      closed = ok ? 1 : 2;
    };
    AvPlayerInitData init = game.Init(true);
    handle = sceAvPlayerInit(&init);
    if (!AddAndWait(handle, game, clip)) return 2;
    for (u32 i = 0; i < 2; ++i) {
      if (sceAvPlayerEnableStream(handle, i) != 0) return 3;
    }
    if (sceAvPlayerStart(handle) != 0) return 4;
    armed = true;  // reads from here on come from the demuxer
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
    while ((closed == 0 || game.file != nullptr || game.live_buffers != 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (closed != 1) return 5;
    if (thread_name != "orvane:AvDemuxe") return 6;
    if (!file_closed_in_call || game.live_buffers != 0) return 7;
    if (sceAvPlayerIsActive(handle) || sceAvPlayerClose(handle) != kErrorInvalidParams) return 8;
    // The one read that closed the player found its file closed; none came
    // after it.
    if (late_reads != 0 || game.closed_calls != 1) return 9;
    return 0;
  };
  EXPECT_EXIT(std::exit(play()), testing::ExitedWithCode(0), "");
}

}  // namespace
