// The media player's guest records (laid out as the game expects them), its
// enumerations and error codes, and the locked queue and wake event its
// threads hand work through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "common/types.h"

namespace Libraries::AvPlayer {

// The cast makes the codes negative, as the s32 entry points return them: 0x806A0001 is
// -2140536831. Callers can thus tell an error from a count or 0 by its sign.
inline constexpr s32 kErrorInvalidParams = static_cast<s32>(0x806A0001);
inline constexpr s32 kErrorOperationFailed = static_cast<s32>(0x806A0002);
inline constexpr s32 kErrorNotSupported = static_cast<s32>(0x806A0004);
inline constexpr u32 kWarningLooping = 0x806A00A1;

enum class AvPlayerSourceType : u32 {
    Unknown = 0,
    FileMp4 = 1,
    Hls = 8,
};

enum class AvPlayerStreamType : u32 {
    Video = 0,
    Audio = 1,
    TimedText = 2,
    Unknown = 3,
};

using AvPlayerAvSyncMode = u32;

using AvPlayerAllocate = void* (*)(void* object, u32 alignment, u32 size);
using AvPlayerDeallocate = void (*)(void* object, void* memory);
using AvPlayerOpenFile = s32 (*)(void* object, const char* path);
using AvPlayerCloseFile = s32 (*)(void* object);
using AvPlayerReadOffsetFile = s32 (*)(void* object, u8* buffer, u64 position, u32 length);
using AvPlayerSizeFile = u64 (*)(void* object);
using AvPlayerEventCallback = void (*)(void* object, s32 event_id, s32 source_id, void* event_data);

// Callbacks supplied by the game, with object_ptr meant as the first argument of each. Memory must
// go back through the deallocator that pairs with its allocator, as the texture pair is separate.
// The size is five 8-byte pointers.
struct AvPlayerMemAllocator {
    void* object_ptr;
    AvPlayerAllocate allocate;
    AvPlayerDeallocate deallocate;
    AvPlayerAllocate allocate_texture;
    AvPlayerDeallocate deallocate_texture;
};
static_assert(sizeof(AvPlayerMemAllocator) == 40);

// File access supplied by the game. open reports failure with a negative value, and read_offset
// takes an absolute position, so the reader has to track its own offset.
struct AvPlayerFileReplacement {
    void* object_ptr;
    AvPlayerOpenFile open;
    AvPlayerCloseFile close;
    AvPlayerReadOffsetFile read_offset;
    AvPlayerSizeFile size;
};
static_assert(sizeof(AvPlayerFileReplacement) == 40);

struct AvPlayerEventReplacement {
    void* object_ptr;
    AvPlayerEventCallback event_callback;
};

// The size adds up as 40 + 40 + 16 for the callback groups, 8 for debug_level, 4 + 1 + 3 up to the
// end of reserved, and 8 for the language pointer, 120 in all. Reordering or resizing a field
// breaks the match with the game's layout.
struct AvPlayerInitData {
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    u64 debug_level;
    s32 num_output_video_framebuffers;
    bool auto_start;
    u8 reserved[3];
    const char* default_language;
};
static_assert(sizeof(AvPlayerInitData) == 120);

struct AvPlayerInitDataEx {
    u64 this_size;
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    const char* default_language;
    // Padding that places the next field: the members before it end at 112, and 112 + 52 = 164,
    // the offset asserted below.
    u8 unread[52];
    s32 num_output_video_framebuffers;
    bool auto_start;
    u8 reserved[3];
};
static_assert(offsetof(AvPlayerInitDataEx, num_output_video_framebuffers) == 164);
static_assert(offsetof(AvPlayerInitDataEx, auto_start) == 168);

struct AvPlayerSourceDetails {
    const char* uri;
    u32 uri_length;
    // Keeps source_type at offset 80 (8 + 4 + 68).
    u8 unread[68];
    AvPlayerSourceType source_type;
};
static_assert(offsetof(AvPlayerSourceDetails, source_type) == 80);

struct AvPlayerPostInitData {
    u8 data[132];
};

struct AvPlayerStreamInfo {
    u32 type;
    u32 reserved;
    // The type field tells which member applies. The video and audio members both take 16 bytes,
    // so duration starts at offset 24 in either case.
    union {
        struct {
            u32 width;
            u32 height;
            float aspect_ratio;
            char language_code[4];
        } video;
        struct {
            u16 channel_count;
            u8 reserved[2];
            u32 sample_rate;
            u32 size;
            char language_code[4];
        } audio;
        struct {
            char language_code[4];
        } subtitle;
    } details;
    u64 duration;
    u64 start_time;
};
static_assert(sizeof(AvPlayerStreamInfo) == 40);

struct AvPlayerFrameInfo {
    u8* data;
    u64 reserved;
    u64 timestamp;
    // Carries no tag of its own: the call that filled the record, audio or video, decides which
    // member is valid.
    union {
        struct {
            u32 width;
            u32 height;
            float aspect_ratio;
            char language_code[4];
        } video;
        struct {
            u16 channel_count;
            u8 reserved[2];
            u32 sample_rate;
            u32 size;
            char language_code[4];
        } audio;
    } details;
};
static_assert(sizeof(AvPlayerFrameInfo) == 40);

#pragma pack(push, 4)
// Packing lowers the record's alignment to 4, so it may sit at an address that is not a multiple
// of 8. The offsets do not change, as the fields already fall on their natural boundaries: 24 + 12
// + 8 puts crop_left at 44, and four crop fields put pitch at 60.
struct AvPlayerFrameInfoEx {
    u8* data;
    u64 reserved;
    u64 timestamp;
    u32 width;
    u32 height;
    float aspect_ratio;
    u8 zero0[8];
    u32 crop_left;
    u32 crop_right;
    u32 crop_top;
    u32 crop_bottom;
    u32 pitch;
    u8 luma_bit_depth;
    u8 chroma_bit_depth;
    u8 zero1[38];
};
#pragma pack(pop)
static_assert(sizeof(AvPlayerFrameInfoEx) == 104);
static_assert(offsetof(AvPlayerFrameInfoEx, crop_left) == 44);
static_assert(offsetof(AvPlayerFrameInfoEx, pitch) == 60);

// A first-in first-out queue of owned elements under its own mutex.
template <typename T>
class LockedQueue {
public:
    void Push(T value) {
        std::scoped_lock lock{mutex};
        queue.push_back(std::move(value));
    }
    // Never blocks: an empty queue gives nullopt. The element is moved out under the lock and then
    // belongs to the caller, who also destroys it.
    std::optional<T> Pop() {
        std::scoped_lock lock{mutex};
        if (queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> value{std::move(queue.front())};
        queue.pop_front();
        return value;
    }
    // The count is a snapshot; another thread may change it as soon as the lock is released.
    size_t Size() {
        std::scoped_lock lock{mutex};
        return queue.size();
    }
    // Destroys every element outside the lock (an element's destructor may
    // call the game's deallocator).
    void Clear() {
        // Declared outside the inner block, so it is destroyed after the lock is released. The
        // swap leaves the queue empty at once for other threads.
        std::deque<T> taken;
        {
            std::scoped_lock lock{mutex};
            taken.swap(queue);
        }
    }
    // Runs `f` on the front element, if any (under the lock).
    template <typename F>
    bool PeekFront(F&& f) {
        std::scoped_lock lock{mutex};
        if (queue.empty()) {
            return false;
        }
        // The element stays queued. f must not call back into this queue, because the mutex is not
        // recursive, and must not keep the reference, because another thread may pop the element
        // afterwards.
        f(queue.front());
        return true;
    }
    // Runs `f` on the back element, if any (under the lock).
    template <typename F>
    bool PeekBack(F&& f) {
        std::scoped_lock lock{mutex};
        if (queue.empty()) {
            return false;
        }
        f(queue.back());
        return true;
    }

private:
    std::mutex mutex;
    std::deque<T> queue;
};

// A mutex and a condition variable that a stop request also wakes.
class WakeEvent {
public:
    // Taking the mutex closes the gap between a waiter's predicate test and its sleep, where a
    // notification would be lost. Change the state the predicate reads before calling this.
    void Notify() {
        std::scoped_lock lock{mutex};
        cv.notify_all();
    }
    // Returns the predicate's last value, so false means that a stop was requested with the
    // condition still unmet. The predicate runs with the mutex held and must not call Notify on
    // the same event.
    template <typename Predicate>
    bool Wait(std::stop_token stoken, Predicate&& predicate) {
        std::unique_lock lock{mutex};
        if (stoken.stop_requested()) {
            return predicate();
        }
        return cv.wait(lock, stoken, predicate);
    }
    // As `Wait`, ending also after `timeout`.
    template <typename Rep, typename Period, typename Predicate>
    bool WaitFor(std::stop_token stoken, std::chrono::duration<Rep, Period> timeout,
                 Predicate&& predicate) {
        std::unique_lock lock{mutex};
        if (stoken.stop_requested()) {
            return predicate();
        }
        return cv.wait_for(lock, stoken, timeout, predicate);
    }

private:
    std::mutex mutex;
    // The _any variant is needed because std::condition_variable has no waits that take a stop
    // token.
    std::condition_variable_any cv;
};

} // namespace Libraries::AvPlayer
