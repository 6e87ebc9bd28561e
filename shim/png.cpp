/*
 * Converts between PNG data and tightly packed RGBA pixels, four bytes each. LoadRgba reads a file
 * into memory and hands it to DecodeRgba, which checks the size and lets libavcodec decode and
 * libswscale convert the pixels. EncodeRgba goes the other way through stb_image_write. A failed
 * decode leaves a cleared image, and a failed encode returns an empty vector.
 */
#include "shim/png.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/io_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>

// stb_image_write's in-memory writer (Debian's libstb exports it; the header
// declares it only in its implementation part).
unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y,
                                     int n, int* out_len);
}

namespace ToviPng {

namespace {

// Everything one decode allocates, freed on every way out.
struct PngDecodeState {
    // All start as null, which the free functions accept, so an early return releases just what
    // was allocated.
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;

    ~PngDecodeState() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

bool PngDecodeInto(const void* data, size_t size, Image& image) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) {
        return false;
    }
    PngDecodeState state;
    state.context = avcodec_alloc_context3(codec);
    state.packet = av_packet_alloc();
    state.frame = av_frame_alloc();
    if (state.context == nullptr || state.packet == nullptr || state.frame == nullptr ||
        avcodec_open2(state.context, codec, nullptr) < 0) {
        return false;
    }
    // The packet gets its own buffer because the decoder may read past the end of its input, and
    // av_new_packet adds the padding for that. The cast to int relies on DecodeRgba having limited
    // the size.
    if (av_new_packet(state.packet, static_cast<int>(size)) < 0) {
        return false;
    }
    std::memcpy(state.packet->data, data, size);
    if (avcodec_send_packet(state.context, state.packet) < 0) {
        return false;
    }
    // A null packet tells the decoder that no more input follows, so it hands out the frame
    // instead of waiting.
    avcodec_send_packet(state.context, nullptr);
    if (avcodec_receive_frame(state.context, state.frame) < 0) {
        return false;
    }
    const int width = state.frame->width;
    const int height = state.frame->height;
    // Tested before the pixel buffer is sized from these numbers.
    if (width < 1 || width > MaxSide || height < 1 || height > MaxSide) {
        return false;
    }
    // Source and target have the same size, so just the pixel format changes and point sampling
    // loses nothing.
    state.scaler =
        sws_getContext(width, height, static_cast<AVPixelFormat>(state.frame->format), width,
                       height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
    if (state.scaler == nullptr) {
        return false;
    }
    image.width = width;
    image.height = height;
    // Widened before multiplying so the product is not computed in int: 640 by 480 needs 1228800
    // bytes.
    image.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    u8* planes[4] = {image.rgba.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {width * 4, 0, 0, 0};
    const int rows = sws_scale(state.scaler, state.frame->data, state.frame->linesize, 0, height,
                               planes, strides);
    // sws_scale returns the rows it wrote; fewer than the full height counts as failure.
    return rows == height;
}

} // namespace

bool DecodeRgba(const void* data, size_t size, Image& image) {
    image.Clear();
    if (data == nullptr || size < 1 || size > MaxEncodedBytes) {
        return false;
    }
    if (!PngDecodeInto(data, size, image)) {
        // The decode may fail after the image was given its size, so it is cleared again.
        image.Clear();
        return false;
    }
    return true;
}

bool LoadRgba(const char* path, Image& image) {
    image.Clear();
    if (path == nullptr) {
        return false;
    }
    std::FILE* file = Common::FS::OpenStreamForReading(path);
    if (file == nullptr) {
        return false;
    }
    std::vector<u8> bytes;
    std::vector<u8> chunk(65536);
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
        // Reading stops at the end or once the limit is passed. The oversized buffer is kept as it
        // is, so DecodeRgba refuses it rather than decoding a cut-off file.
        if (got == 0 || bytes.size() > MaxEncodedBytes) {
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    std::fclose(file);
    return DecodeRgba(bytes.data(), bytes.size(), image);
}

std::vector<u8> EncodeRgba(const void* rgba, int width, int height) {
    // The width limit, 134217728, keeps the stride of width * 4 within int.
    if (rgba == nullptr || width <= 0 || height <= 0 || width > (1 << 29) / 4) {
        return {};
    }
    int length = 0;
    unsigned char* png = stbi_write_png_to_mem(static_cast<const unsigned char*>(rgba), width * 4,
                                               width, height, 4, &length);
    if (png == nullptr) {
        return {};
    }
    std::vector<u8> out(png, png + (length > 0 ? length : 0));
    // The writer allocates its result with malloc, so it is copied and then released with free.
    std::free(png);
    return out;
}

} // namespace ToviPng
