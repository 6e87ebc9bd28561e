/*
 * Lets FFmpeg read a media file through the game's own file callbacks. Init opens the file,
 * records its size and builds an AVIOContext that carries this object's address; FFmpeg then calls
 * ReadPacket and Seek with that address. Both work on the shared position, kept between 0 and
 * file_size, because the game's read callback takes absolute offsets. The object must therefore
 * stay at its address for as long as the context is used.
 */
#include "core/libraries/avplayer/avplayer_file_streamer.h"

#include <algorithm>
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Libraries::AvPlayer {

namespace {
constexpr int kBufferSize = 4096;
}

AvPlayerFileStreamer::AvPlayerFileStreamer(const AvPlayerFileReplacement& replacement)
    : file_replacement{replacement} {}

AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (avio_context != nullptr) {
        // The context's current buffer is the only one: FFmpeg frees the
        // first when it replaces it.
        av_freep(&avio_context->buffer);
        avio_context_free(&avio_context);
    }
    // The file is closed only if open succeeded.
    if (fd >= 0 && file_replacement.close != nullptr) {
        file_replacement.close(file_replacement.object_ptr);
    }
}

bool AvPlayerFileStreamer::Init(std::string_view path) {
    // A string_view need not end in a terminator, which the C callback requires.
    const std::string text{path};
    fd = file_replacement.open(file_replacement.object_ptr, text.c_str());
    if (fd < 0) {
        return false;
    }
    file_size = file_replacement.size(file_replacement.object_ptr);
    auto* buffer = static_cast<u8*>(av_malloc(kBufferSize));
    // On this and the next failure the file stays open; the destructor closes it.
    if (buffer == nullptr) {
        return false;
    }
    avio_context = avio_alloc_context(buffer, kBufferSize, 0, this, &ReadPacket, nullptr, &Seek);
    if (avio_context == nullptr) {
        // The context never took ownership of the buffer, so it is freed here.
        av_free(buffer);
        return false;
    }
    return true;
}

void AvPlayerFileStreamer::Reset() {
    position = 0;
}

int AvPlayerFileStreamer::ReadPacket(void* opaque, u8* buffer, int size) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    if (self->position >= self->file_size) {
        return AVERROR_EOF;
    }
    const u64 left = self->file_size - self->position;
    // With 10000 bytes in the file and position 8192, a request for 4096 is cut to 1808.
    const u32 length = static_cast<u32>(std::min<u64>(static_cast<u64>(std::max(size, 0)), left));
    const s32 read = self->file_replacement.read_offset(self->file_replacement.object_ptr, buffer,
                                                        self->position, length);
    // FFmpeg expects an explicit end-of-file code rather than a zero-length read.
    if (length != 0 && read == 0) {
        return AVERROR_EOF;
    }
    // A failed read is passed on as it is and never moves the position
    // (backwards or otherwise); nor does a claim of more than was asked.
    if (read < 0) {
        return read;
    }
    const u32 taken = std::min(static_cast<u32>(read), length);
    self->position += taken;
    return static_cast<int>(taken);
}

s64 AvPlayerFileStreamer::Seek(void* opaque, s64 offset, int whence) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    // A size query, which leaves the position alone.
    if ((whence & AVSEEK_SIZE) != 0) {
        return static_cast<s64>(self->file_size);
    }
    s64 target = 0;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = static_cast<s64>(self->position) + offset;
        break;
    case SEEK_END:
        target = static_cast<s64>(self->file_size) + offset;
        break;
    default:
        return -1;
    }
    // Out-of-range targets are clamped, not refused: in a 10000-byte file SEEK_END with +5 gives
    // 10000, and the next read reports end of file.
    target = std::clamp<s64>(target, 0, static_cast<s64>(self->file_size));
    self->position = static_cast<u64>(target);
    return target;
}

} // namespace Libraries::AvPlayer
