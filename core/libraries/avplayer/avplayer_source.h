// A movie file as the media player sees it: the container opened through
// FFmpeg (by the game's file callbacks or the guest path), its playable
// streams (H.264, HEVC, AAC), and, once started, the demuxer and the two
// decoder threads that fill frame buffers from the game's allocators.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/kernel/thread.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

namespace Libraries::AvPlayer {

// What the source reports to its owner (the player state).
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    virtual AvPlayerAvSyncMode GetSyncMode() = 0;
    virtual void OnWarning(u32 code) = 0;
    virtual void OnError() = 0;
    virtual void OnEOF() = 0;
};

// The source as the player state drives it.
class IMediaSource {
public:
    virtual ~IMediaSource() = default;
    virtual bool Init(const AvPlayerInitData& init_data, std::string_view path) = 0;
    virtual bool FindStreams() = 0;
    virtual s32 GetStreamCount() = 0;
    virtual bool GetStreamInfo(u32 index, AvPlayerStreamInfo& info) = 0;
    virtual bool EnableStream(u32 index) = 0;
    virtual void SetLooping(bool looping) = 0;
    virtual bool HasFrames(u32 num_frames) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual bool GetVideoData(AvPlayerFrameInfoEx& info) = 0;
    virtual bool GetAudioData(AvPlayerFrameInfo& info) = 0;
    virtual u64 CurrentTime() = 0;
    virtual bool IsActive() = 0;
};

// One frame buffer from the game's allocators; returned through the
// matching deallocator when destroyed. Move-only.
class GuestBuffer {
public:
    GuestBuffer(const AvPlayerMemAllocator& memory, u32 alignment, u32 size, bool texture);
    GuestBuffer(GuestBuffer&& other) noexcept;
    GuestBuffer& operator=(GuestBuffer&& other) noexcept;
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;
    ~GuestBuffer();

    u8* Data() const {
        return data;
    }
    u64 Size() const {
        return size;
    }

private:
    // Zeroes the buffer through the guest-copy path; false when the game
    // may not write all of it.
    bool Clear();
    void Release();

    const AvPlayerMemAllocator* memory;
    u8* data = nullptr;
    u64 size = 0;
    bool texture = false;
};

struct DecodedFrame {
    GuestBuffer buffer;
    AvPlayerFrameInfoEx info;
    // The timestamp counted on across the passes of a looping movie
    // (milliseconds since Start), which the audio and the pictures share.
    u64 position = 0;
};

struct ReleaseAVPacket {
    void operator()(AVPacket* packet) const;
};
struct ReleaseAVFrame {
    void operator()(AVFrame* frame) const;
};
struct ReleaseAVFormatContext {
    void operator()(AVFormatContext* context) const;
};
struct ReleaseAVCodecContext {
    void operator()(AVCodecContext* context) const;
};
struct ReleaseSWRContext {
    void operator()(SwrContext* context) const;
};
struct ReleaseSWSContext {
    void operator()(SwsContext* context) const;
};

using AVPacketPtr = std::unique_ptr<AVPacket, ReleaseAVPacket>;
using AVFramePtr = std::unique_ptr<AVFrame, ReleaseAVFrame>;

// The source type of a path or URI by its extension.
AvPlayerSourceType GetSourceType(std::string_view path);

// The state whose source's demuxer or decoder is the calling thread; null on
// any other thread.
AvPlayerStateCallback* SourceThreadOwner();

class AvPlayerSource final : public IMediaSource {
public:
    explicit AvPlayerSource(AvPlayerStateCallback& state);
    ~AvPlayerSource() override;

    bool Init(const AvPlayerInitData& init_data, std::string_view path) override;
    bool FindStreams() override;
    u64 DurationMillis();
    s32 GetStreamCount() override;
    bool GetStreamInfo(u32 index, AvPlayerStreamInfo& info) override;
    bool EnableStream(u32 index) override;
    void SetLooping(bool looping) override;
    bool HasFrames(u32 num_frames) override;
    bool Start() override;
    bool Stop() override;
    void Pause() override;
    void Resume() override;
    bool GetVideoData(AvPlayerFrameInfoEx& info) override;
    bool GetAudioData(AvPlayerFrameInfo& info) override;
    u64 CurrentTime() override;
    bool IsActive() override;
    bool HasRunningThreads();

    u32 VideoBufferCount() const {
        return num_output_video_framebuffers;
    }
    size_t QueuedAudioPackets() {
        return audio_packets.Size();
    }
    size_t QueuedVideoPackets() {
        return video_packets.Size();
    }
    size_t QueuedVideoFrames() {
        return video_frames.Size();
    }
    u64 DroppedVideoFrames() const {
        return dropped_video_frames.load();
    }

private:
    struct Stream {
        u64 index;
        AvPlayerStreamInfo info;
    };
    using Clock = std::chrono::system_clock;
    // A decoder's frames on one running timeline: a timestamp that goes back
    // (the movie started over) begins a new pass, one movie's length later.
    struct Timeline {
        u64 offset = 0;
        std::optional<u64> last;
        u64 Place(u64 timestamp, u64 pass_length);
    };

    AvPlayerStreamInfo CreateStreamInfo(u32 index);
    u64 StreamDurationMillis(u32 index);
    bool OpenCodec(u32 stream_index, bool video);
    void DemuxerThread(std::stop_token stoken);
    enum class ReceiveResult { More, End, Failed };
    // The decoder's loop: false when it ended on an error or the codec's
    // end of stream (then it does not release its own thread).
    bool DecoderLoop(std::stop_token stoken, bool video);
    ReceiveResult ReceiveFrames(std::stop_token stoken, bool video);
    // Waits until the decoder's pool has a buffer; false on a stop request.
    bool WaitForBuffer(std::stop_token stoken, bool video);
    // Gives the oldest waiting picture's buffer back to the pool when the
    // audio the game has taken is far past it.
    bool DropLateVideoFrame();
    // Whether the audio the game has taken is past `position` by the
    // margin after which a picture is given up.
    bool AudioLeftBehind(u64 position);
    // Milliseconds since the game took its last audio frame, paused time
    // left out (0 before the first); the clock mutex held.
    s64 AudioElapsedMillis() const;
    // The playback clock with audio, as a running position.
    u64 AudioClock();
    void VideoDecoderThread(std::stop_token stoken);
    void AudioDecoderThread(std::stop_token stoken);
    AVFramePtr ConvertVideoFrame(const AVFrame& frame);
    AVFramePtr ConvertAudioFrame(const AVFrame& frame);
    std::optional<DecodedFrame> PrepareVideoFrame(GuestBuffer buffer, const AVFrame& frame);
    std::optional<DecodedFrame> PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame);
    // Copies a frame into the game's buffer through the guest-copy path;
    // false (logged) when the buffer is no longer writable.
    bool WriteFrame(GuestBuffer& buffer, const void* bytes, u64 size);
    u64 FrameTimestamp(const AVFrame& frame, u32 stream_index);
    void SeekToStart();
    // Sets the clock back when a looping movie's next picture comes before
    // the one handed out last (video only).
    void RestartClockAfterLoop(u64 front_ts);

    AvPlayerStateCallback& state;
    std::vector<Stream> streams;
    u64 duration = 0;
    AvPlayerMemAllocator memory_replacement{};
    u32 num_output_video_framebuffers = 2;
    std::atomic<bool> is_looping{false};
    std::atomic<bool> is_paused{false};
    std::atomic<bool> is_eof{false};
    // The demuxer stopped on a read error: the decoders drain their queues
    // and end instead of waiting for packets that will never come.
    std::atomic<bool> demux_failed{false};
    // Decoder threads that have not finished their loop.
    std::atomic<int> decoders_running{0};
    // Each touched by its decoder only (reset by Start).
    Timeline video_timeline;
    Timeline audio_timeline;
    // Pictures given up because the game took only the audio (since Start).
    std::atomic<u64> dropped_video_frames{0};
    std::unique_ptr<IDataStreamer> data_streamer;

    LockedQueue<GuestBuffer> audio_buffers;
    LockedQueue<GuestBuffer> video_buffers;
    // The video decoder thread's picture, laid out before it is copied.
    std::vector<u8> video_staging;
    LockedQueue<AVPacketPtr> audio_packets;
    LockedQueue<AVPacketPtr> video_packets;
    LockedQueue<DecodedFrame> audio_frames;
    LockedQueue<DecodedFrame> video_frames;
    std::optional<DecodedFrame> current_video_frame;
    std::optional<DecodedFrame> current_audio_frame;
    std::optional<u32> video_stream_index;
    std::optional<u32> audio_stream_index;

    WakeEvent audio_packets_cv;
    WakeEvent audio_buffers_cv;
    WakeEvent video_packets_cv;
    WakeEvent video_buffers_cv;

    // Start and Stop.
    std::mutex state_mutex;
    // Frame delivery and the part of Stop that drops frames and buffers: a
    // buffer is never returned while a delivery uses it.
    std::mutex delivery_mutex;
    Kernel::Thread demuxer_thread;
    Kernel::Thread video_decoder_thread;
    Kernel::Thread audio_decoder_thread;

    std::unique_ptr<AVFormatContext, ReleaseAVFormatContext> format_context;
    std::unique_ptr<AVCodecContext, ReleaseAVCodecContext> video_codec_context;
    std::unique_ptr<AVCodecContext, ReleaseAVCodecContext> audio_codec_context;
    std::unique_ptr<SwrContext, ReleaseSWRContext> swr_context;
    std::unique_ptr<SwsContext, ReleaseSWSContext> sws_context;

    // The playback clock, read and written as a set.
    std::mutex clock_mutex;
    std::optional<u64> last_audio_ts;
    // The position of the audio frame handed out last (see DecodedFrame).
    std::optional<u64> last_audio_position;
    std::optional<u64> last_video_ts;
    std::optional<Clock::time_point> audio_clock_start;
    std::optional<Clock::time_point> start_time;
    Clock::time_point pause_time{};
    Clock::duration pause_duration{};
};

} // namespace Libraries::AvPlayer
