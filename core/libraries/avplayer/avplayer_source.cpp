// The media source: opening and stream listing, the demuxer and decoder
// threads, frame delivery and the playback clock. See avplayer_source.h.
#include "core/libraries/avplayer/avplayer_source.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/guest_args.h"
#include "core/libraries/videodec/video_utils.h"
#include "core/memory.h"
#include "interface/runtime_api.h"

namespace Libraries::AvPlayer {

// Plays an MP4-family movie through FFmpeg and hands the decoded frames to the game. Init opens
// the container, FindStreams lists the usable streams, EnableStream picks them, and Start opens
// the codecs and runs three threads. The demuxer fills the packet queues, the decoders turn
// packets into frames in guest buffers, and GetVideoData and GetAudioData deliver these, recycling
// the buffer delivered before. Stop joins the threads, then empties the queues. state_mutex covers
// setup and teardown, delivery_mutex the handover of frames and clock_mutex the clock; where the
// last two nest, delivery_mutex comes first.
void ReleaseAVPacket::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}
void ReleaseAVFrame::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}
void ReleaseAVFormatContext::operator()(AVFormatContext* context) const {
    // A custom I/O context is left alone by this call, so the one lent by data_streamer stays with
    // the streamer.
    avformat_close_input(&context);
}
void ReleaseAVCodecContext::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}
void ReleaseSWRContext::operator()(SwrContext* context) const {
    swr_free(&context);
}
void ReleaseSWSContext::operator()(SwsContext* context) const {
    sws_freeContext(context);
}

namespace {

// Room for 1024 samples of 16 bits in up to 16 channels: 1024 * 2 * 16 = 32768.
constexpr u32 kAudioBufferSize = 32768;
constexpr u32 kMaxAudioSamples = 1024;
// Reading pauses while every enabled stream has this many packets waiting.
constexpr size_t kVideoPacketsAhead = 30;
constexpr size_t kAudioPacketsAhead = 8;
// Audio packets kept for a game that plays the video but never takes the
// audio (about ten seconds of AAC): beyond it the oldest is dropped, and
// reading goes on for the video.
constexpr size_t kMaxAudioPackets = 512;
// A picture that the audio the game has taken is this far past gives way
// when its decoder needs a buffer: a game that takes only the audio keeps
// the pictures, and so the video packets, within a few seconds of what it
// plays, and the movie still ends. A game that shows the pictures has taken
// them long before.
constexpr u64 kVideoBehindAudioMillis = 2000;
// How often a video decoder waiting for a buffer looks at the audio again.
constexpr auto kVideoBufferPoll = std::chrono::milliseconds{10};

// The state whose source runs the calling thread (its demuxer or a decoder).
thread_local AvPlayerStateCallback* t_source_owner = nullptr;

// The alignment must be a power of two. For 1080 and 16 this gives 1095 with the low four bits
// cleared, 1088; an aligned value stays as it is.
u32 AlignUp(u32 value, u32 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

std::string ErrorText(int error) {
    char text[64]{};
    av_strerror(error, text, sizeof(text));
    return text;
}

// Converts a stream's time units to milliseconds: 180000 in a base of 1/90000 gives 2000. Negative
// values and an unusable base give 0, so the result always fits the unsigned timestamps.
u64 RescaleToMillis(s64 value, AVRational base) {
    if (base.den <= 0) {
        return 0;
    }
    const s64 ms = av_rescale_q(value, base, AVRational{1, 1000});
    return ms < 1 ? 0 : static_cast<u64>(ms);
}

} // namespace

// Null on a thread that is not a source's demuxer or decoder; those three set it as they start,
// before they can call back into the state.
AvPlayerStateCallback* SourceThreadOwner() {
    return t_source_owner;
}

AvPlayerSourceType GetSourceType(std::string_view path) {
    if (path.empty()) {
        return AvPlayerSourceType::Unknown;
    }
    std::string_view name = path;
    if (path.size() >= 3 && path.find("://") != std::string_view::npos) {
        const size_t cut = path.find_first_of("?#");
        if (cut == 0) {
            return AvPlayerSourceType::Unknown;
        }
        if (cut != std::string_view::npos) {
            name = path.substr(0, cut);
        }
    }
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return AvPlayerSourceType::Unknown;
    }
    // The extension ends at the next slash, so "clip.mp4/part" still counts as .mp4.
    const size_t slash = name.find('/', dot);
    const std::string_view extension =
        name.substr(dot, slash == std::string_view::npos ? std::string_view::npos : slash - dot);
    // Only the path's side is lowered, so the candidates must be written in lower case. The cast
    // matters because tolower is undefined for negative char values.
    auto equals = [extension](std::string_view candidate) {
        return extension.size() == candidate.size() &&
               std::equal(
                   extension.begin(), extension.end(), candidate.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    for (const char* mp4 : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
        if (equals(mp4)) {
            return AvPlayerSourceType::FileMp4;
        }
    }
    return equals(".m3u8") ? AvPlayerSourceType::Hls : AvPlayerSourceType::Unknown;
}

// Keeps a pointer to the allocator table, not a copy, so the table must outlive the buffer.
// Failure shows as a null Data(), which callers must check.
GuestBuffer::GuestBuffer(const AvPlayerMemAllocator& memory_, u32 alignment, u32 size_,
                         bool texture_)
    : memory{&memory_}, size{size_}, texture{texture_} {
    AvPlayerAllocate allocate = texture ? memory->allocate_texture : memory->allocate;
    data = static_cast<u8*>(allocate(memory->object_ptr, alignment, size_));
    // The game's allocator may answer with anything: a buffer is kept only
    // when all of it can be written (it is cleared here); any other answer
    // goes back to the game's deallocator.
    if (data != nullptr && !Clear()) {
        LOG_ERROR(Lib_AvPlayer,
                  "The game's {} callback gave {:#x}, not {} writable bytes of guest memory",
                  texture ? "allocate-texture" : "allocate", reinterpret_cast<uintptr_t>(data),
                  size);
        Release();
    }
}

// Writes zeros through GuestWrite in pieces of 64 KiB, which tests every byte of the range as well
// as clearing it. A buffer of 100000 bytes takes two writes, of 65536 and 34464 bytes.
bool GuestBuffer::Clear() {
    static constexpr u64 kPiece = 64 * 1024;
    static const std::vector<u8> zeros(kPiece, 0);
    for (u64 done = 0; done < size; done += kPiece) {
        if (!GuestWrite(data + done, zeros.data(), std::min(kPiece, size - done))) {
            return false;
        }
    }
    return true;
}

// The source is left with null data, so its destructor gives nothing back and the memory has one
// owner.
GuestBuffer::GuestBuffer(GuestBuffer&& other) noexcept
    : memory{other.memory}, data{std::exchange(other.data, nullptr)}, size{other.size},
      texture{other.texture} {}

GuestBuffer& GuestBuffer::operator=(GuestBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        memory = other.memory;
        data = std::exchange(other.data, nullptr);
        size = other.size;
        texture = other.texture;
    }
    return *this;
}

GuestBuffer::~GuestBuffer() {
    Release();
}

// The pointer is cleared before the game's callback is entered, so a second Release does nothing.
// Memory goes back through the deallocator that matches the allocator it came from.
void GuestBuffer::Release() {
    if (data != nullptr) {
        AvPlayerDeallocate deallocate = texture ? memory->deallocate_texture : memory->deallocate;
        deallocate(memory->object_ptr, std::exchange(data, nullptr));
    }
}

AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& state_) : state{state_} {}

// The threads must end before the contexts they use are freed. The container is closed here in the
// body, while data_streamer, through which it may read, still exists.
AvPlayerSource::~AvPlayerSource() {
    Stop();
    sws_context.reset();
    swr_context.reset();
    audio_codec_context.reset();
    video_codec_context.reset();
    format_context.reset();
}

namespace {

constexpr char kFormatWhitelist[] = "mov,mp4,m4a,3gp,3g2,mj2";

// The game's file callbacks reach one file: nothing else is opened.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**) {
    LOG_ERROR(Lib_AvPlayer, "Refused to open {} from inside the movie", url ? url : "");
    return AVERROR(EPERM);
}

} // namespace

// Opens the container either through the game's file callbacks or from a translated host path.
// Until avformat_open_input is called, each failure path has to free the context itself.
bool AvPlayerSource::Init(const AvPlayerInitData& init_data, std::string_view path) {
    memory_replacement = init_data.memory_replacement;
    const s32 count = init_data.num_output_video_framebuffers;
    // Below 3, including zero and negative counts, becomes 2; 3 to 16 is kept; anything larger
    // becomes 16.
    num_output_video_framebuffers = count < 3 ? 2 : static_cast<u32>(std::min(count, 16));

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    std::string url;
    if (init_data.file_replacement.open != nullptr) {
        LOG_INFO(Lib_AvPlayer, "Opening {} through the game-provided file replacement", path);
        // The container is closed first: it reads through this streamer.
        format_context.reset();
        data_streamer = std::make_unique<AvPlayerFileStreamer>(init_data.file_replacement);
        if (!data_streamer->Init(path)) {
            avformat_free_context(context);
            return false;
        }
        context->pb = data_streamer->GetIoContext();
        // Tells FFmpeg that the I/O context belongs to the caller, so that closing the container
        // does not close it.
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
        char host[1024];
        // A string_view need not end in a null character, which the C call below requires.
        const std::string guest{path};
        if (runtime_file_translate(guest.c_str(), host, sizeof(host)) != 0) {
            LOG_ERROR(Lib_AvPlayer, "Cannot translate guest path {}", path);
            avformat_free_context(context);
            return false;
        }
        url = host;
        // FFmpeg's own open would block on a named pipe there: only a
        // regular file is handed to it.
        const Common::FS::GuardedFile file = Common::FS::OpenForReading(url);
        if (!file.IsOpen()) {
            LOG_ERROR(Lib_AvPlayer, "Could not open {}: {}", path,
                      Common::FS::FileRefusalText(file));
            avformat_free_context(context);
            return false;
        }
        ::close(file.fd);
        LOG_INFO(Lib_AvPlayer, "Opening {} from host path {}", path, url);
    }
    // Only the MP4 family is read, and only from this one file: a playlist
    // or reference inside the movie must not make FFmpeg open other files
    // or URLs.
    context->format_whitelist = av_strdup(kFormatWhitelist);
    // Only with the game's callbacks is the open hook replaced: for a host path FFmpeg opens the
    // movie itself through the default hook, and refusing there would refuse the movie. FFmpeg
    // frees format_whitelist with the context, hence the duplicated string above.
    if (data_streamer) {
        context->io_open = &RefuseNestedOpen;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened =
        avformat_open_input(&context, url.empty() ? nullptr : url.c_str(), nullptr, &options);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed whether or not
    // the open succeeded.
    av_dict_free(&options);
    if (opened < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not open {}: {}", path, ErrorText(opened));
        return false; // FFmpeg freed the context
    }
    format_context.reset(context);
    return true;
}

// Lists only H.264, HEVC and AAC streams. The game's stream index is a position in this list, not
// the container's: if container stream 0 is of another kind and stream 1 is H.264, the game's
// index 0 means container stream 1.
bool AvPlayerSource::FindStreams() {
    if (!format_context) {
        return false;
    }
    streams.clear();
    if (avformat_find_stream_info(format_context.get(), nullptr) >= 0) {
        streams.reserve(format_context->nb_streams);
        for (u32 i = 0; i < format_context->nb_streams; ++i) {
            const AVCodecID codec = format_context->streams[i]->codecpar->codec_id;
            if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC ||
                codec == AV_CODEC_ID_AAC) {
                streams.push_back({i, CreateStreamInfo(i)});
            }
        }
    }
    // Kept for later use by the clock, which caps or reports the time with it, and by
    // Timeline::Place as the length of one pass.
    duration = DurationMillis();
    return !streams.empty();
}

// Prefers the stream's own duration: 900000 units of 1/90000 give 10000 ms. Without one it falls
// back to the container's, which FFmpeg counts in microseconds, and 0 means unknown.
u64 AvPlayerSource::StreamDurationMillis(u32 index) {
    const AVStream* stream = format_context->streams[index];
    if (stream->duration > 0 && stream->time_base.num > 0 && stream->time_base.den > 0) {
        const s64 ms = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
        if (ms > 0) {
            return static_cast<u64>(ms);
        }
    }
    if (format_context->duration > 0) {
        const s64 ms =
            av_rescale_q(format_context->duration, AVRational{1, 1000000}, AVRational{1, 1000});
        return ms > 0 ? static_cast<u64>(ms) : 0;
    }
    return 0;
}

AvPlayerStreamInfo AvPlayerSource::CreateStreamInfo(u32 index) {
    AvPlayerStreamInfo info{};
    const AVStream* stream = format_context->streams[index];
    const AVCodecParameters* parameters = stream->codecpar;
    const bool audio = parameters->codec_type == AVMEDIA_TYPE_AUDIO;
    info.type = static_cast<u32>(audio ? AvPlayerStreamType::Audio : AvPlayerStreamType::Video);
    info.duration = StreamDurationMillis(index);
    info.start_time = 0;
    char* language = audio ? info.details.audio.language_code : info.details.video.language_code;
    if (const AVDictionaryEntry* entry = av_dict_get(stream->metadata, "language", nullptr, 0)) {
        LOG_INFO(Lib_AvPlayer, "Stream {} language = {}", index, entry->value);
        // Copies at most three bytes and no terminator; the zeroed info supplies whatever follows.
        std::memcpy(language, entry->value, std::min<size_t>(std::strlen(entry->value), 3));
    } else {
        LOG_WARNING(Lib_AvPlayer, "Stream {} language is unknown", index);
    }
    if (audio) {
        LOG_INFO(Lib_AvPlayer, "Stream {} is an audio stream.", index);
        info.details.audio.channel_count = static_cast<u16>(parameters->ch_layout.nb_channels);
        info.details.audio.sample_rate = static_cast<u32>(parameters->sample_rate);
        info.details.audio.size = 0;
    } else {
        LOG_INFO(Lib_AvPlayer, "Stream {} is a video stream.", index);
        const u32 width = static_cast<u32>(parameters->width);
        const u32 height = static_cast<u32>(parameters->height);
        // The reported size is rounded up to whole blocks of 16, so 1920x1080 is given as
        // 1920x1088. The aspect ratio uses the real size, 1920 / 1080, and is 0 for a height of
        // zero.
        info.details.video.width = AlignUp(width, 16);
        info.details.video.height = AlignUp(height, 16);
        info.details.video.aspect_ratio =
            height == 0 ? 0.0f : static_cast<float>(width) / static_cast<float>(height);
    }
    return info;
}

// The longest enabled stream counts. While none is enabled, or none of them knows its length, the
// longest of all the container's streams is taken, including those that FindStreams does not list.
u64 AvPlayerSource::DurationMillis() {
    if (!format_context) {
        return 0;
    }
    u64 result = 0;
    for (const auto& index : {video_stream_index, audio_stream_index}) {
        if (index) {
            result = std::max(result, StreamDurationMillis(*index));
        }
    }
    if (result == 0) {
        for (u32 i = 0; i < format_context->nb_streams; ++i) {
            result = std::max(result, StreamDurationMillis(i));
        }
    }
    return result;
}

s32 AvPlayerSource::GetStreamCount() {
    LOG_INFO(Lib_AvPlayer, "Stream Count: {}", streams.size());
    return static_cast<s32>(streams.size());
}

bool AvPlayerSource::GetStreamInfo(u32 index, AvPlayerStreamInfo& info) {
    if (index >= streams.size()) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info.", index);
        return false;
    }
    info = streams[index].info;
    return true;
}

// Holds one choice for each kind, so enabling a second audio stream replaces the first. It only
// records the index; Start opens the codec.
bool AvPlayerSource::EnableStream(u32 index) {
    std::scoped_lock lock{state_mutex};
    if (!format_context || index >= streams.size()) {
        return false;
    }
    // The decoders are opened at Start: a stream enabled while the threads
    // run would be routed to a decoder that was never opened.
    if (HasRunningThreads()) {
        LOG_ERROR(Lib_AvPlayer, "Could not enable stream {} during playback", index);
        return false;
    }
    // Turns the game's list position into the container's index, which the demuxer later compares
    // with each packet's stream_index.
    const u32 container_index = static_cast<u32>(streams[index].index);
    const AVMediaType type = format_context->streams[container_index]->codecpar->codec_type;
    switch (type) {
    case AVMEDIA_TYPE_AUDIO:
        audio_stream_index = container_index;
        LOG_INFO(Lib_AvPlayer, "Audio stream {} enabled", container_index);
        break;
    case AVMEDIA_TYPE_VIDEO:
        video_stream_index = container_index;
        LOG_INFO(Lib_AvPlayer, "Video stream {} enabled", container_index);
        break;
    default:
        LOG_WARNING(Lib_AvPlayer, "Unknown stream type {} for stream {}",
                    av_get_media_type_string(type) ? av_get_media_type_string(type) : "unknown",
                    container_index);
        break;
    }
    return true;
}

void AvPlayerSource::SetLooping(bool looping) {
    is_looping.store(looping);
}

// Looks at packets waiting to be decoded, not at decoded pictures. At the end of the file it
// answers true whatever is queued, since waiting longer would bring no more.
bool AvPlayerSource::HasFrames(u32 num_frames) {
    return video_packets.Size() > num_frames || is_eof.load();
}

// Only the reading position moves; the decoders and their queues are untouched. The target 0 and
// the upper limit are in the stream's own time units, because a stream index is given.
void AvPlayerSource::SeekToStart() {
    for (const auto& index : {video_stream_index, audio_stream_index}) {
        if (index) {
            avformat_seek_file(format_context.get(), static_cast<int>(*index), 0, 0,
                               format_context->streams[*index]->duration, 0);
        }
    }
}

// Moves the container back to the beginning as well as opening the decoder. This is allowed only
// while no demuxer thread reads from the container, so Start calls it before launching the
// threads.
bool AvPlayerSource::OpenCodec(u32 stream_index, bool video) {
    const AVStream* stream = format_context->streams[stream_index];
    avformat_seek_file(format_context.get(), static_cast<int>(stream_index), 0, 0, stream->duration,
                       0);
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) {
        return false;
    }
    // Bound by reference, so the reset below frees a codec context left from an earlier start and
    // stores the new one in the member.
    auto& context = video ? video_codec_context : audio_codec_context;
    context.reset(avcodec_alloc_context3(decoder));
    if (!context) {
        return false;
    }
    if (avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not copy stream {} avcodec parameters to context.",
                  stream_index);
        return false;
    }
    if (avcodec_open2(context.get(), decoder, nullptr) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not open avcodec for {} stream {}.",
                  video ? "video" : "audio", stream_index);
        return false;
    }
    return true;
}

// Opens the codecs and fills the buffer pools before any thread runs, so the threads find both in
// place. EnableStream must have picked at least one stream.
bool AvPlayerSource::Start() {
    std::scoped_lock lock{state_mutex};
    if (!format_context || (!video_stream_index && !audio_stream_index)) {
        LOG_ERROR(Lib_AvPlayer, "Could not start playback. No streams.");
        return false;
    }
    if (video_stream_index) {
        if (!OpenCodec(*video_stream_index, true)) {
            return false;
        }
        // One NV12 picture: a full luma plane plus half as much chroma. For 1920x1080 that is 1920
        // * 1088 * 3 / 2 = 3133440 bytes. PrepareVideoFrame uses the same alignments, and the two
        // must agree.
        const u32 size = AlignUp(static_cast<u32>(video_codec_context->width), 64) *
                         AlignUp(static_cast<u32>(video_codec_context->height), 16) * 3 / 2;
        for (u32 i = 0; i < num_output_video_framebuffers; ++i) {
            GuestBuffer buffer{memory_replacement, 256, size, true};
            if (buffer.Data() == nullptr) {
                LOG_ERROR(Lib_AvPlayer, "Could not allocate frame buffer.");
                return false;
            }
            video_buffers.Push(std::move(buffer));
        }
    }
    if (audio_stream_index) {
        if (!OpenCodec(*audio_stream_index, false)) {
            return false;
        }
        // Audio gets twice as many buffers as video, so between 4 and 32.
        for (u32 i = 0; i < num_output_video_framebuffers * 2; ++i) {
            GuestBuffer buffer{memory_replacement, 16, kAudioBufferSize, false};
            if (buffer.Data() == nullptr) {
                LOG_ERROR(Lib_AvPlayer, "Could not allocate frame buffer.");
                return false;
            }
            audio_buffers.Push(std::move(buffer));
        }
    }
    demux_failed = false;
    // Both decoder threads are started even when only one stream is enabled, and each counts
    // itself out at its end. The count is set before they run, or an early decrement would be
    // overwritten.
    decoders_running = 2;
    video_timeline = {};
    audio_timeline = {};
    dropped_video_frames = 0;
    demuxer_thread.Run([this](std::stop_token stoken) { DemuxerThread(stoken); });
    video_decoder_thread.Run([this](std::stop_token stoken) { VideoDecoderThread(stoken); });
    audio_decoder_thread.Run([this](std::stop_token stoken) { AudioDecoderThread(stoken); });
    // The clock is set only after codecs, buffers and threads are ready, so the time spent
    // preparing them is not counted as playback.
    std::scoped_lock clock{clock_mutex};
    start_time = Clock::now();
    pause_time = {};
    pause_duration = {};
    is_paused = false;
    return true;
}

bool AvPlayerSource::HasRunningThreads() {
    return demuxer_thread.Joinable() || video_decoder_thread.Joinable() ||
           audio_decoder_thread.Joinable();
}

// Asks all three threads to stop, wakes those that wait, joins them, and only then takes apart
// what they share. It returns false when no thread is running, leaving queues and clock as they
// are.
bool AvPlayerSource::Stop() {
    std::scoped_lock lock{state_mutex};
    if (!HasRunningThreads()) {
        LOG_WARNING(Lib_AvPlayer, "Could not stop playback: already stopped.");
        return false;
    }
    video_decoder_thread.RequestStop();
    audio_decoder_thread.RequestStop();
    demuxer_thread.RequestStop();
    // Notified after the stop requests, so that a decoder waiting for packets or buffers wakes up
    // and finds the request already made.
    video_packets_cv.Notify();
    audio_packets_cv.Notify();
    video_buffers_cv.Notify();
    audio_buffers_cv.Notify();
    video_decoder_thread.Join();
    audio_decoder_thread.Join();
    demuxer_thread.Join();
    // Nothing reads through the streamer any more: reading starts over at
    // byte 0. The move goes through the I/O context, so that FFmpeg's
    // buffered position and the streamer's stay in step (resetting the
    // streamer alone would make the next start read from the wrong place).
    if (data_streamer && format_context && format_context->pb != nullptr) {
        avio_seek(format_context->pb, 0, SEEK_SET);
    }
    {
        // Keeps GetVideoData and GetAudioData out while the frames go. Dropping the current frames
        // gives their buffers back to the game's deallocator, so pointers delivered earlier are no
        // longer valid after Stop.
        std::scoped_lock delivery{delivery_mutex};
        current_audio_frame.reset();
        current_video_frame.reset();
        video_buffers.Clear();
        audio_buffers.Clear();
        audio_packets.Clear();
        video_packets.Clear();
        audio_frames.Clear();
        video_frames.Clear();
    }
    std::scoped_lock clock{clock_mutex};
    last_audio_ts.reset();
    last_audio_position.reset();
    last_video_ts.reset();
    audio_clock_start.reset();
    start_time.reset();
    pause_time = {};
    pause_duration = {};
    is_paused = false;
    is_eof = false;
    return true;
}

// While paused the clock reads pause_time instead of the present, which freezes it at this moment.
void AvPlayerSource::Pause() {
    std::scoped_lock clock{clock_mutex};
    pause_time = Clock::now();
    is_paused = true;
}

void AvPlayerSource::Resume() {
    std::scoped_lock clock{clock_mutex};
    // Shifts the clock by the length of the pause. Started at 0 s, paused at 4 s and resumed at 7
    // s, the movie stands at 10 - (0 + 3) = 7 s when 10 s have gone by.
    pause_duration += Clock::now() - pause_time;
    is_paused = false;
}

// The only reader of the container while playback runs. It sorts packets into the two queues until
// the file ends, reading fails or a stop is requested; at the end of a looping movie it goes back
// to the start and carries on.
void AvPlayerSource::DemuxerThread(std::stop_token stoken) {
    Common::SetCurrentThreadName("orvane:AvDemuxer");
    t_source_owner = &state;
    if (!video_stream_index && !audio_stream_index) {
        LOG_WARNING(Lib_AvPlayer, "Could not start DEMUXER thread. No streams enabled.");
        return;
    }
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread started");
    bool audio_overflow_reported = false;
    while (!stoken.stop_requested()) {
        // A stream that is not enabled never holds reading back; one alone
        // (an audio-only movie) does.
        const bool video_ahead = !video_stream_index || video_packets.Size() > kVideoPacketsAhead;
        // Both queues must be ahead before reading pauses, because packets of the two streams are
        // interleaved: stopping for a full video queue could starve the audio. The test is strict,
        // so the pause begins at 31 video and 9 audio packets.
        const bool audio_ahead = !audio_stream_index || audio_packets.Size() > kAudioPacketsAhead;
        if (video_ahead && audio_ahead) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
            continue;
        }
        AVPacketPtr packet{av_packet_alloc()};
        // A failed allocation is turned into a read error, so it ends the thread through the same
        // path as a broken file.
        const int result =
            packet ? av_read_frame(format_context.get(), packet.get()) : AVERROR(ENOMEM);
        if (result >= 0) {
            if (video_stream_index &&
                packet->stream_index == static_cast<int>(*video_stream_index)) {
                video_packets.Push(std::move(packet));
                video_packets_cv.Notify();
            } else if (audio_stream_index &&
                       packet->stream_index == static_cast<int>(*audio_stream_index)) {
                if (audio_packets.Size() >= kMaxAudioPackets) {
                    if (!audio_overflow_reported) {
                        LOG_WARNING(Lib_AvPlayer,
                                    "Audio is not taken: dropping the oldest audio packets");
                        audio_overflow_reported = true;
                    }
                    // One out for one in, so the audio queue stays at 512 packets while reading
                    // goes on for the video. What is lost is the oldest sound, not the newest.
                    audio_packets.Pop();
                }
                audio_packets.Push(std::move(packet));
                audio_packets_cv.Notify();
            }
            continue;
        }
        if (result == AVERROR_EOF && is_looping) {
            LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Looping the source...");
            state.OnWarning(kWarningLooping);
            // The decoders are not told of the end here: is_eof stays false and no flush is sent.
            // They simply see timestamps that start over, which Timeline::Place recognises as a
            // new pass.
            avio_seek(format_context->pb, 0, SEEK_SET);
            SeekToStart();
            continue;
        }
        if (result == AVERROR_EOF) {
            LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Exiting.");
            break;
        }
        LOG_ERROR(Lib_AvPlayer, "Could not read AV frame: error = {}", result);
        state.OnError();
        // The decoders drain what was read and end; nothing more will come.
        demux_failed = true;
        video_packets_cv.Notify();
        audio_packets_cv.Notify();
        return;
    }
    // Set after the last packet has been queued. A decoder that sees the flag and then finds its
    // queue empty can therefore conclude that nothing more will come.
    is_eof = true;
    video_packets_cv.Notify();
    audio_packets_cv.Notify();
    video_buffers_cv.Notify();
    audio_buffers_cv.Notify();
    // The decoders still have to work off their queues and drain their codecs, so they are joined
    // before the state hears of the end.
    video_decoder_thread.Join();
    audio_decoder_thread.Join();
    state.OnEOF();
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread exited normally");
    demuxer_thread.Join();
}

// Takes FFmpeg's best estimate first, then the presentation time, then the decoding time of the
// packet.
u64 AvPlayerSource::FrameTimestamp(const AVFrame& frame, u32 stream_index) {
    s64 ts = frame.best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) {
        ts = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.pkt_dts;
    }
    // AV_NOPTS_VALUE is itself negative, so a frame without any timestamp also ends up here and
    // gets 0.
    if (ts < 0) {
        return 0;
    }
    return RescaleToMillis(ts, format_context->streams[stream_index]->time_base);
}

// Makes an NV12 copy at the same size, so only the pixel layout changes. Timestamps, crop and
// aspect ratio are carried over by hand because PrepareVideoFrame reads them from the copy. An
// empty result means failure.
AVFramePtr AvPlayerSource::ConvertVideoFrame(const AVFrame& frame) {
    AVFramePtr nv12{av_frame_alloc()};
    if (!nv12) {
        LOG_ERROR(Lib_AvPlayer, "Could not convert to NV12: no frame");
        return {};
    }
    nv12->width = frame.width;
    nv12->height = frame.height;
    nv12->format = AV_PIX_FMT_NV12;
    nv12->sample_aspect_ratio = frame.sample_aspect_ratio;
    nv12->crop_left = frame.crop_left;
    nv12->crop_right = frame.crop_right;
    nv12->crop_top = frame.crop_top;
    nv12->crop_bottom = frame.crop_bottom;
    nv12->best_effort_timestamp = frame.best_effort_timestamp;
    nv12->pts = frame.pts;
    nv12->pkt_dts = frame.pkt_dts < 0 ? 0 : frame.pkt_dts;
    // Allocates the planes from the width, height and format, which must therefore be set before
    // this call.
    if (av_frame_get_buffer(nv12.get(), 0) < 0) {
        return {};
    }
    // The picture's size or format may change within the stream: the scaler
    // follows the frame at hand (a scaler made for a wider picture would
    // write past this one).
    const auto format = static_cast<AVPixelFormat>(frame.format);
    // sws_getCachedContext either returns the context it was given or frees it and makes another.
    // Ownership is released to it first and taken back from its result, or the old context would
    // be freed twice.
    SwsContext* scaler = sws_getCachedContext(sws_context.release(), frame.width, frame.height,
                                              format, frame.width, frame.height, AV_PIX_FMT_NV12,
                                              SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    sws_context.reset(scaler);
    if (!sws_context) {
        LOG_ERROR(Lib_AvPlayer, "Could not convert to NV12: no scaler");
        return {};
    }
    const int result = sws_scale(sws_context.get(), frame.data, frame.linesize, 0, frame.height,
                                 nv12->data, nv12->linesize);
    if (result < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not convert to NV12: {}", ErrorText(result));
        return {};
    }
    return nv12;
}

// Changes only the sample format, to interleaved 16-bit; layout and rate stay the same.
// Interleaving matters because PrepareAudioFrame copies everything from the first data plane.
AVFramePtr AvPlayerSource::ConvertAudioFrame(const AVFrame& frame) {
    AVFramePtr s16{av_frame_alloc()};
    if (!s16) {
        LOG_ERROR(Lib_AvPlayer, "Could not convert to S16: no frame");
        return {};
    }
    av_channel_layout_copy(&s16->ch_layout, &frame.ch_layout);
    s16->sample_rate = frame.sample_rate;
    s16->best_effort_timestamp = frame.best_effort_timestamp;
    s16->pts = frame.pts;
    s16->pkt_dts = frame.pkt_dts < 0 ? 0 : frame.pkt_dts;
    s16->format = AV_SAMPLE_FMT_S16;
    // Made from the first frame that needs converting and then reused. Should setup fail, swr_free
    // also accepts the null left by a failed allocation.
    if (!swr_context) {
        SwrContext* swr = nullptr;
        // This FFmpeg takes the layouts by non-const pointer; it only reads them.
        auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
        if (swr_alloc_set_opts2(&swr, layout, AV_SAMPLE_FMT_S16, frame.sample_rate, layout,
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            LOG_ERROR(Lib_AvPlayer, "Could not convert to S16: no resampler");
            return {};
        }
        swr_context.reset(swr);
    }
    // The output frame has no buffer yet; FFmpeg allocates it here from the layout, rate and
    // format set above.
    const int result = swr_convert_frame(swr_context.get(), s16.get(), &frame);
    if (result < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not convert to S16: {}", ErrorText(result));
        return {};
    }
    return s16;
}

bool AvPlayerSource::WriteFrame(GuestBuffer& buffer, const void* bytes, u64 size) {
    if (GuestWrite(buffer.Data(), bytes, size)) {
        return true;
    }
    // The game unmapped or protected its buffer after handing it over: the
    // frame is dropped, and the buffer goes back to the game.
    LOG_ERROR(Lib_AvPlayer,
              "Frame buffer at {:#x} of {} bytes is no longer writable guest memory; "
              "frame dropped and buffer returned",
              reinterpret_cast<uintptr_t>(buffer.Data()), buffer.Size());
    return false;
}

// Owns the buffer on entry. It moves into the returned frame, goes back to the pool when the
// picture does not fit, or, when writing fails, is destroyed on return and so handed to the game's
// deallocator.
std::optional<DecodedFrame> AvPlayerSource::PrepareVideoFrame(GuestBuffer buffer,
                                                              const AVFrame& frame) {
    // A picture larger than the buffers made at Start is not written. The
    // picture is laid out here, then copied into the game's buffer.
    video_staging.resize(buffer.Size());
    if (!Videodec::CopyNV12Data(video_staging.data(), buffer.Size(), frame)) {
        LOG_ERROR(Lib_AvPlayer, "Video frame {}x{} does not fit its {}-byte buffer", frame.width,
                  frame.height, buffer.Size());
        // No notification is needed: the one thread that waits for free video buffers is the
        // decoder thread running this code.
        video_buffers.Push(std::move(buffer));
        return std::nullopt;
    }
    const u32 width = static_cast<u32>(frame.width);
    const u32 height = static_cast<u32>(frame.height);
    // Rows are padded to 64 and the height to 16. A picture of 1366x720 has a pitch of 1408, a
    // plane height of 720 and a reported width of 1376.
    const u32 pitch = AlignUp(width, 64);
    const u32 plane_height = AlignUp(height, 16);
    if (!WriteFrame(buffer, video_staging.data(), Videodec::NV12BufferSize(width, height))) {
        return std::nullopt;
    }
    // Done after the write, over the whole padded picture and not just its visible part.
    Core::Memory()->InvalidateMemory(reinterpret_cast<u64>(buffer.Data()),
                                     static_cast<u64>(pitch) * plane_height * 3 / 2);
    AvPlayerFrameInfoEx info{};
    info.data = buffer.Data();
    info.timestamp = FrameTimestamp(frame, *video_stream_index);
    info.width = AlignUp(width, 16);
    info.height = plane_height;
    info.aspect_ratio =
        frame.sample_aspect_ratio.den != 0
            ? static_cast<float>(static_cast<double>(frame.sample_aspect_ratio.num) /
                                 frame.sample_aspect_ratio.den)
            : 0.0f;
    info.crop_left = static_cast<u32>(frame.crop_left);
    // The padding counts as crop on top of the frame's own, measured from the pitch and not from
    // info.width. A width of 1366 gives 1408 - 1366 = 42, and a height of 1080 gives 1088 - 1080 =
    // 8 at the bottom.
    info.crop_right = pitch - width + static_cast<u32>(frame.crop_right);
    info.crop_top = static_cast<u32>(frame.crop_top);
    info.crop_bottom = plane_height - height + static_cast<u32>(frame.crop_bottom);
    info.pitch = pitch;
    info.luma_bit_depth = 8;
    info.chroma_bit_depth = 8;
    return DecodedFrame{std::move(buffer), info};
}

// Expects interleaved 16-bit samples, so 1024 samples in two channels make 4096 bytes. The
// buffer's ownership follows the same three ways as in PrepareVideoFrame.
std::optional<DecodedFrame> AvPlayerSource::PrepareAudioFrame(GuestBuffer buffer,
                                                              const AVFrame& frame) {
    const u32 channels = static_cast<u32>(frame.ch_layout.nb_channels);
    const u64 bytes = static_cast<u64>(frame.nb_samples) * channels * 2;
    // More than a buffer holds is not written.
    if (frame.nb_samples > static_cast<int>(kMaxAudioSamples) || bytes > buffer.Size()) {
        LOG_ERROR(Lib_AvPlayer, "Audio frame of {} samples x {} channels does not fit its buffer",
                  frame.nb_samples, channels);
        audio_buffers.Push(std::move(buffer));
        return std::nullopt;
    }
    if (!WriteFrame(buffer, frame.data[0], bytes)) {
        return std::nullopt;
    }
    AvPlayerFrameInfoEx info{};
    info.data = buffer.Data();
    info.timestamp = FrameTimestamp(frame, *audio_stream_index);
    // The audio details are written by byte offset into the larger video struct: channel count at
    // 0, sample rate at 4, size in bytes at 8. GetAudioData copies the same 12 bytes from the same
    // offset, so the two must change together.
    auto* audio = reinterpret_cast<u8*>(&info) + 24;
    const u16 channel_count = static_cast<u16>(channels);
    const u32 rate = static_cast<u32>(frame.sample_rate);
    const u32 size = static_cast<u32>(bytes);
    std::memcpy(audio, &channel_count, 2);
    std::memcpy(audio + 4, &rate, 4);
    std::memcpy(audio + 8, &size, 4);
    return DecodedFrame{std::move(buffer), info};
}

void AvPlayerSource::VideoDecoderThread(std::stop_token stoken) {
    Common::SetCurrentThreadName("orvane:AvVideoDecoder");
    t_source_owner = &state;
    LOG_INFO(Lib_AvPlayer, "Video Decoder Thread started");
    const bool normal = DecoderLoop(stoken, true);
    // Counted down only after the loop has queued its last frame. IsActive relies on this: at
    // zero, no decoder can still add frames.
    --decoders_running;
    if (normal) {
        LOG_INFO(Lib_AvPlayer, "Video Decoder Thread exited normally");
        video_decoder_thread.Join();
    }
}

void AvPlayerSource::AudioDecoderThread(std::stop_token stoken) {
    Common::SetCurrentThreadName("orvane:AvAudioDecoder");
    t_source_owner = &state;
    LOG_INFO(Lib_AvPlayer, "Audio Decoder Thread started");
    const bool normal = DecoderLoop(stoken, false);
    --decoders_running;
    if (normal) {
        LOG_INFO(Lib_AvPlayer, "Audio Decoder Thread exited normally");
        audio_decoder_thread.Join();
    }
}

// Moves frames from the codec to the delivery queue until the codec wants more input (More), is
// fully drained (End) or something breaks (Failed). More is also the answer when a stop interrupts
// the wait for a buffer, so callers check the stop token themselves.
AvPlayerSource::ReceiveResult AvPlayerSource::ReceiveFrames(std::stop_token stoken, bool video) {
    AVCodecContext* codec = video ? video_codec_context.get() : audio_codec_context.get();
    auto& buffers = video ? video_buffers : audio_buffers;
    auto& frames = video ? video_frames : audio_frames;
    const char* kind = video ? "video" : "audio";
    while (true) {
        // A buffer is secured before the codec is asked, because a frame once received could not
        // be put back. This is also what slows decoding down to the pace of the game.
        if (buffers.Size() == 0 && !WaitForBuffer(stoken, video)) {
            return ReceiveResult::More;
        }
        AVFramePtr frame{av_frame_alloc()};
        if (!frame) {
            LOG_ERROR(Lib_AvPlayer, "Could not allocate a frame for the {} codec", kind);
            state.OnError();
            return ReceiveResult::Failed;
        }
        const int result = avcodec_receive_frame(codec, frame.get());
        if (result == AVERROR(EAGAIN)) {
            return ReceiveResult::More;
        }
        if (result == AVERROR_EOF) {
            LOG_INFO(Lib_AvPlayer, "EOF reached in {} decoder", kind);
            return ReceiveResult::End;
        }
        if (result < 0) {
            LOG_ERROR(Lib_AvPlayer, "Could not receive frame from the {} codec. Error = {}", kind,
                      ErrorText(result));
            state.OnError();
            return ReceiveResult::Failed;
        }
        auto buffer = buffers.Pop();
        if (!buffer) {
            return ReceiveResult::More;
        }
        std::optional<DecodedFrame> decoded;
        // Frames already in the output format skip the conversion; the others are converted first
        // and take their buffer afterwards.
        const bool native =
            video ? frame->format == AV_PIX_FMT_NV12 : frame->format == AV_SAMPLE_FMT_S16;
        if (native) {
            decoded = video ? PrepareVideoFrame(std::move(*buffer), *frame)
                            : PrepareAudioFrame(std::move(*buffer), *frame);
        } else if (AVFramePtr converted =
                       video ? ConvertVideoFrame(*frame) : ConvertAudioFrame(*frame)) {
            decoded = video ? PrepareVideoFrame(std::move(*buffer), *converted)
                            : PrepareAudioFrame(std::move(*buffer), *converted);
        } else {
            state.OnError();
            return ReceiveResult::Failed;
        }
        // An empty result here is a frame that did not fit or could not be written. It is skipped
        // and decoding goes on, unlike a failed conversion, which ends the decoder.
        if (decoded) {
            decoded->position =
                (video ? video_timeline : audio_timeline).Place(decoded->info.timestamp, duration);
            frames.Push(std::move(*decoded));
        }
    }
}

// Turns timestamps that restart with each loop into positions that keep growing. With a pass of
// 10000 ms and a last timestamp of 9960, a timestamp of 0 raises the offset by 10000 and is placed
// at 10000. If the length is unknown (0), the offset grows by 9961, so the new pass still lands
// after the old one.
u64 AvPlayerSource::Timeline::Place(u64 timestamp, u64 pass_length) {
    if (last && timestamp < *last) {
        offset += std::max(pass_length, *last + 1);
    }
    last = timestamp;
    return offset + timestamp;
}

// True means a free buffer is there. Audio, and video without audio, simply sleep until the game
// returns a buffer or a stop is requested.
bool AvPlayerSource::WaitForBuffer(std::stop_token stoken, bool video) {
    auto& buffers = video ? video_buffers : audio_buffers;
    auto& buffer_free = video ? video_buffers_cv : audio_buffers_cv;
    const auto has_buffer = [&buffers] { return buffers.Size() != 0; };
    if (!video || !audio_stream_index) {
        return buffer_free.Wait(stoken, has_buffer);
    }
    // Beside audio the game may take the audio alone: the pictures it leaves
    // give way as the audio passes them, instead of holding the decoder (and
    // piling up the video packets behind it) until the end of the movie.
    while (!stoken.stop_requested()) {
        // Polled because the audio clock moving on notifies nobody: a picture can become late
        // without any buffer being returned.
        if (has_buffer() || DropLateVideoFrame()) {
            return true;
        }
        if (buffer_free.WaitFor(stoken, kVideoBufferPoll, has_buffer)) {
            return true;
        }
    }
    return has_buffer();
}

// Frees the buffer of the oldest waiting picture if the audio has left it behind. delivery_mutex
// is held throughout, so GetVideoData cannot take that picture between the look and the Pop. One
// picture goes per call, which is enough for the decoder to continue.
bool AvPlayerSource::DropLateVideoFrame() {
    std::scoped_lock delivery{delivery_mutex};
    std::optional<u64> oldest;
    video_frames.PeekFront([&oldest](const DecodedFrame& frame) { oldest = frame.position; });
    if (!oldest || !AudioLeftBehind(*oldest)) {
        return false;
    }
    auto frame = video_frames.Pop();
    if (!frame) {
        return false;
    }
    if (dropped_video_frames++ == 0) {
        LOG_WARNING(Lib_AvPlayer, "Video is not taken: dropping the oldest video frames");
    }
    video_buffers.Push(std::move(frame->buffer));
    return true;
}

// Compares running positions, not timestamps, so it holds across loops. With the audio at 5000 ms,
// a picture at 2900 is behind (5000 > 4900) but one at 3000 is not. Before the first audio frame
// is taken, nothing counts as late.
bool AvPlayerSource::AudioLeftBehind(u64 position) {
    std::scoped_lock clock{clock_mutex};
    if (!last_audio_position) {
        return false;
    }
    u64 heard = *last_audio_position;
    // With no audio frame left to take (the audio has ended, or a stretch of
    // the movie holds none), the audio plays on from the last one. A game
    // that leaves audio frames waiting holds its clock.
    if (audio_frames.Size() == 0) {
        heard += static_cast<u64>(std::max<s64>(AudioElapsedMillis(), 0));
    }
    return heard > position + kVideoBehindAudioMillis;
}

// Feeds packets to one codec and collects its frames. True means an ordinary end, by stop or end
// of file; false means that an error or an unexpected end of the codec broke it off.
bool AvPlayerSource::DecoderLoop(std::stop_token stoken, bool video) {
    AVCodecContext* codec = video ? video_codec_context.get() : audio_codec_context.get();
    auto& packets = video ? video_packets : audio_packets;
    auto& packets_ready = video ? video_packets_cv : audio_packets_cv;
    const char* kind = video ? "video" : "audio";
    while (!stoken.stop_requested()) {
        // The flags are read before the queue size, in the reverse order of the demuxer, which
        // queues packets first and sets a flag last. Checked the other way round, a packet queued
        // in between could be missed.
        if ((is_eof || demux_failed) && packets.Size() == 0) {
            // The codec still holds the pictures it reorders: they are
            // drained at the end of the file instead of being lost.
            if (codec == nullptr || avcodec_send_packet(codec, nullptr) < 0) {
                return true;
            }
            return ReceiveFrames(stoken, video) != ReceiveResult::Failed;
        }
        if (packets.Size() == 0) {
            packets_ready.Wait(stoken,
                               [&] { return packets.Size() != 0 || is_eof || demux_failed; });
            continue;
        }
        auto packet = packets.Pop();
        if (!packet || codec == nullptr) {
            continue; // no decoder for this stream: the packet is dropped
        }
        int result = avcodec_send_packet(codec, packet->get());
        // A full codec takes no packet until its pictures are taken: the
        // same packet goes again afterwards instead of being lost.
        while (result == AVERROR(EAGAIN) && !stoken.stop_requested()) {
            if (ReceiveFrames(stoken, video) != ReceiveResult::More) {
                return false;
            }
            result = avcodec_send_packet(codec, packet->get());
        }
        if (result == AVERROR(EAGAIN)) {
            continue; // stopping
        }
        if (result < 0) {
            state.OnError();
            LOG_ERROR(Lib_AvPlayer, "Could not send packet to the {} codec. Error = {}", kind,
                      ErrorText(result));
            return false;
        }
        switch (ReceiveFrames(stoken, video)) {
        case ReceiveResult::More:
            break;
        case ReceiveResult::End:
        case ReceiveResult::Failed:
            return false;
        }
    }
    return true;
}

// Delivers the next picture if it is due. The game may use the picture until a later call delivers
// another; a call that returns false leaves it in place.
bool AvPlayerSource::GetVideoData(AvPlayerFrameInfoEx& info) {
    std::scoped_lock delivery{delivery_mutex};
    if (!IsActive() || is_paused || video_frames.Size() == 0) {
        return false;
    }
    // Only sync mode 0 paces the pictures. In other modes a waiting picture is handed out as soon
    // as it is asked for.
    if (state.GetSyncMode() == 0) {
        u64 front_ts = 0;
        u64 front_position = 0;
        video_frames.PeekFront([&](const DecodedFrame& f) {
            front_ts = f.info.timestamp;
            front_position = f.position;
        });
        RestartClockAfterLoop(front_ts);
        // With audio, picture and sound compare by their running positions:
        // the next pass of a looping movie waits for its own sound, and the
        // last pictures of a pass do not wait for the next pass's.
        if (audio_stream_index ? front_position > AudioClock() : front_ts > CurrentTime()) {
            return false;
        }
    }
    if (current_video_frame) {
        // The buffer of the previous picture returns to the pool only now, when its successor is
        // due. The decoder may be waiting for it, hence the notification.
        video_buffers.Push(std::move(current_video_frame->buffer));
        current_video_frame.reset();
        video_buffers_cv.Notify();
    }
    auto frame = video_frames.Pop();
    if (!frame) {
        return false;
    }
    info = frame->info;
    {
        std::scoped_lock clock{clock_mutex};
        // Remembered so that RestartClockAfterLoop can notice when the next picture's timestamp
        // jumps back.
        last_video_ts = info.timestamp;
    }
    current_video_frame = std::move(frame);
    return true;
}

// Called before the due check, or the first pictures of a new pass would be measured against a
// clock still standing at the end of the last one. A loop shows as a front timestamp below the
// last delivered one.
void AvPlayerSource::RestartClockAfterLoop(u64 front_ts) {
    // With audio the clock follows the audio timestamps, which start over
    // with the pictures.
    if (audio_stream_index) {
        return;
    }
    std::scoped_lock clock{clock_mutex};
    if (!start_time || !last_video_ts || front_ts >= *last_video_ts) {
        return;
    }
    // The movie started over: its pictures are paced from their first one
    // again (the wall clock stands at the end of the last pass).
    start_time = Clock::now() - std::chrono::milliseconds{front_ts};
    pause_duration = {};
}

// Delivers the next audio frame without any pacing: the game's own rate of taking audio drives the
// clock. The previous frame's buffer is recycled here, so its data is valid only until this point.
bool AvPlayerSource::GetAudioData(AvPlayerFrameInfo& info) {
    std::scoped_lock delivery{delivery_mutex};
    if (!IsActive() || is_paused || audio_frames.Size() == 0) {
        return false;
    }
    if (current_audio_frame) {
        audio_buffers.Push(std::move(current_audio_frame->buffer));
        current_audio_frame.reset();
        audio_buffers_cv.Notify();
    }
    auto frame = audio_frames.Pop();
    if (!frame) {
        return false;
    }
    {
        std::scoped_lock clock{clock_mutex};
        last_audio_ts = frame->info.timestamp;
        last_audio_position = frame->position;
        // Each delivered frame restarts the clock at its own time, so errors do not add up over
        // the movie. Pauses before this moment are dropped along with the old start.
        audio_clock_start = Clock::now();
        pause_duration = {};
    }
    // Clears bytes 8 to 39 of the game's struct, so that whatever the assignments and the 12-byte
    // copy below do not cover reads as zero and not as old content.
    std::memset(reinterpret_cast<u8*>(&info) + 8, 0, 32);
    info.data = frame->info.data;
    info.timestamp = frame->info.timestamp;
    std::memcpy(&info.details, reinterpret_cast<const u8*>(&frame->info) + 24, 12);
    current_audio_frame = std::move(frame);
    return true;
}

// Time since the last audio frame was taken, without pauses; 0 before the first one. The caller
// must hold clock_mutex, as this reads the clock fields without locking.
s64 AvPlayerSource::AudioElapsedMillis() const {
    if (!audio_clock_start) {
        return 0;
    }
    const Clock::time_point now = is_paused ? pause_time : Clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - *audio_clock_start -
                                                                pause_duration)
               .count() /
           1'000'000;
}

// Position of the sound now: the last frame's position plus the time since it was taken. A frame
// at 12000 taken 15 ms ago gives 12015. Unlike CurrentTime it does not fall back when the movie
// loops.
u64 AvPlayerSource::AudioClock() {
    std::scoped_lock clock{clock_mutex};
    const s64 ms = static_cast<s64>(last_audio_position.value_or(0)) + AudioElapsedMillis();
    return ms < 0 ? 0 : static_cast<u64>(ms);
}

// Gives 0 before Start and the full duration once nothing is left to play. With audio the time
// follows the timestamp of the last frame taken, so it starts over with each loop; without audio
// it is the wall clock less pauses.
u64 AvPlayerSource::CurrentTime() {
    // Must come before the lock: IsActive can take clock_mutex itself through AudioLeftBehind.
    const bool active = IsActive(); // reads the clock itself
    std::scoped_lock clock{clock_mutex};
    if (!start_time) {
        return 0;
    }
    if (!active) {
        return duration;
    }
    const Clock::time_point now = is_paused ? pause_time : Clock::now();
    if (audio_stream_index) {
        const s64 ms = static_cast<s64>(last_audio_ts.value_or(0)) + AudioElapsedMillis();
        return ms < 0 ? 0 : static_cast<u64>(ms);
    }
    const auto elapsed = now - (*start_time + pause_duration);
    const s64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms < 1) {
        return 0;
    }
    // The wall clock runs on past the last picture, so it is capped at the movie's length when
    // that is known.
    return duration != 0 ? std::min<u64>(static_cast<u64>(ms), duration) : static_cast<u64>(ms);
}

// Stays true until the file is read, both decoders have ended and the packets and audio frames are
// used up. After that only waiting pictures can keep the movie active.
bool AvPlayerSource::IsActive() {
    // A decoder still running may hold the last pictures of the file.
    if (!is_eof || decoders_running.load() != 0 || audio_packets.Size() != 0 ||
        video_packets.Size() != 0 || audio_frames.Size() != 0) {
        return true;
    }
    // The pictures a game that takes only the audio leaves behind end with
    // the audio: once it is past the last of them, nothing is left to play.
    std::optional<u64> newest;
    video_frames.PeekBack([&newest](const DecodedFrame& frame) { newest = frame.position; });
    // No picture left means finished. Without any audio taken, AudioLeftBehind is false, so the
    // movie stays active until the game has taken the last picture.
    return newest && !AudioLeftBehind(*newest);
}

} // namespace Libraries::AvPlayer
