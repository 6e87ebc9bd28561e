// Reads a movie through the game's own file callbacks for FFmpeg: an I/O
// context whose read and seek callbacks call them.
#pragma once

#include <string_view>

#include "core/libraries/avplayer/avplayer_common.h"

struct AVIOContext;

namespace Libraries::AvPlayer {

class IDataStreamer {
public:
    virtual ~IDataStreamer() = default;
    virtual bool Init(std::string_view path) = 0;
    virtual void Reset() = 0;
    virtual AVIOContext* GetIoContext() = 0;
};

class AvPlayerFileStreamer final : public IDataStreamer {
public:
    explicit AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement);
    ~AvPlayerFileStreamer() override;

    bool Init(std::string_view path) override;
    void Reset() override;
    AVIOContext* GetIoContext() override {
        return avio_context;
    }

    // FFmpeg's callbacks; `opaque` is the streamer.
    static int ReadPacket(void* opaque, u8* buffer, int size);
    static s64 Seek(void* opaque, s64 offset, int whence);

    u64 Position() const {
        return position;
    }

private:
    AvPlayerFileReplacement file_replacement;
    s32 fd = -1;
    u64 position = 0;
    u64 file_size = 0;
    // Owns its buffer (FFmpeg may replace the one Init gave it); freed with
    // the context.
    AVIOContext* avio_context = nullptr;
};

} // namespace Libraries::AvPlayer
