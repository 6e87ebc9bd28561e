// Audio output ports. A port converts each buffer the game hands over
// (volume, channel order, 8-to-2 downmix when the device is stereo) and
// queues it on an SDL3 audio stream of the default playback device, or drops
// it when SDL audio is off or failed. Every buffer is paced on the clock:
// the call returns at the buffer's due time, so a game feeding as fast as
// the calls return is held to 48000 frames a second, and the SDL queue's
// length nudges the due times against drift between timer and device.
//
// A port's mutex lives as long as the process: closing a port frees its
// slot but never destroys the mutex, so a thread waiting for it while the
// port closes wakes, sees that the port it looked up is gone and answers
// "not open" instead of locking a destroyed mutex.
#include "runner/audio.h"

#include <SDL3/SDL.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runner/file.h"
#include "runner/guest_copy.h"

namespace {

// Serves the game's AudioOut calls from a fixed table of port records. audio_open claims a slot
// and packs it into a handle; the calls that play, set volume or query a port turn the handle back
// into a locked record through lock_port. An output copies the guest's buffer in, converts it,
// writes the optional dump, waits for the due time and then queues the result. audio_table_lock
// guards which slots are open and the one-time SDL set-up; a call that holds both locks takes the
// table lock first. audio_open fails until audio_init has run.
constexpr size_t BUFFER_MAX = AUDIO_MAX_FRAMES * 8 * 4;  // 65536 bytes
// Starting value for a minimum, far above any real queue length, so the first measured queue
// replaces it. A port without a stream measures nothing and reports this value.
constexpr int32_t WINDOW_MIN_START = 0x40000000;
// One nanosecond short of five seconds: the test is "greater than", so a span of exactly 5 s
// closes the window.
constexpr uint64_t STATS_WINDOW_NS = 4999999999ull;
// 1/sqrt(2), about -3 dB, for channels folded into a stereo side.
constexpr float DOWNMIX = 0.70710677f;
// Output position of each source channel in the remapped 8-channel formats.
constexpr int REMAP[8] = {0, 1, 2, 3, 6, 7, 4, 5};

// What a format number fixes about the samples. audio_open indexes FORMATS with the low byte of
// its parameter, so row order is part of the interface.
struct format_row {
  int channels;
  bool is_float;
  bool standard;  // 8-channel order kept
};
constexpr format_row FORMATS[8] = {
    {1, false, false}, {2, false, false}, {8, false, false}, {1, true, false},
    {2, true, false},  {8, true, false},  {8, false, true},  {8, true, true},
};

// The slots a port type may occupy. The ranges do not overlap and together cover slots 0 to 24, so
// AUDIO_PORTS and this table have to change together.
struct type_row {
  int type;
  int first, last;  // slot range
};
constexpr type_row TYPES[] = {{0, 0, 7},   {1, 8, 8},     {2, 9, 12},   {3, 13, 16},
                              {4, 17, 20}, {126, 21, 22}, {127, 23, 24}};

struct port {
  std::mutex mutex;  // never destroyed (see the top of this file)
  uint64_t serial;   // changes at every open and close; under both locks
  bool in_use;
  int type, channels;
  bool is_float, standard, downmix;
  // Frames per buffer, fixed at open: a multiple of 256 up to 2048, which is what keeps input and
  // output within BUFFER_MAX.
  uint32_t length;
  int bytes;  // per sample
  // Gain per source channel, before any reordering; 32768 is full volume.
  int32_t volume[8];
  // Null when the port has no SDL stream and is only timed.
  SDL_AudioStream *stream;
  // Clock time in nanoseconds at which the next paced output may return; 0 until the first one.
  uint64_t next_due;
  // Nanoseconds added to next_due at each queued buffer, negative to speed the game up. It holds
  // until the next 32-call window is judged.
  int64_t drift;
  int32_t window_min;
  uint32_t window_calls;
  uint64_t last_output_us;
  FILE *dump;
  bool stats;
  uint64_t stats_start, stats_last, stats_max_gap;
  uint32_t stats_starved, stats_count;
  int32_t stats_min_queued;
  uint8_t input[BUFFER_MAX];
  uint8_t output[BUFFER_MAX];
};

std::mutex audio_table_lock;
bool audio_initialized;
// -1 until the first open decides, then 0 for the timer sink or 1 for SDL. The choice holds for
// the life of the process.
int sdl_ready = -1;
size_t ports_opened;
// Counted with the port mutex held, which must not wait for audio_table_lock.
std::atomic<size_t> buffers_out;
port ports[AUDIO_PORTS];
const uint8_t silence[BUFFER_MAX] = {};

uint64_t monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void monotonic_sleep_until(uint64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / 1000000000ull),
              static_cast<long>(deadline % 1000000000ull)};
  // The deadline is absolute, so a sleep cut short by a signal can be restarted with the same
  // value without growing longer. A deadline already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

constexpr audio_clock REAL_CLOCK = {monotonic_now, monotonic_sleep_until};
audio_clock clock_in_use = REAL_CLOCK;

bool handle_valid(int32_t handle) {
  // Only the 0x20 tag in bits 24 to 29 and the slot in the low byte are checked; the type in
  // between is ignored. Slot 13 of type 3 has the handle 0x2003000d.
  const uint32_t h = static_cast<uint32_t>(handle);
  return ((h >> 24) & 0x3f) == 0x20 && (h & 0xff) < AUDIO_PORTS;
}

// The open port of a handle with its mutex held, or an error code.
int32_t lock_port(int32_t handle, std::unique_lock<std::mutex> &held, port *&out) {
  if (!handle_valid(handle)) return AUDIO_BAD_HANDLE;
  port &p = ports[static_cast<uint32_t>(handle) & 0xff];
  uint64_t serial;
  {
    // The table lock is held just long enough to read the serial. An output keeps its port mutex
    // while it sleeps, so waiting for that mutex with the table locked would stall lookups of the
    // other ports.
    std::lock_guard<std::mutex> lock(audio_table_lock);
    if (!p.in_use) return AUDIO_NOT_OPEN;
    serial = p.serial;
  }
  held = std::unique_lock<std::mutex>(p.mutex);
  // The port may have been closed, or closed and opened again, while this thread waited. in_use
  // alone would miss the second case; the serial has then moved on by two.
  if (!p.in_use || p.serial != serial) {
    held.unlock();
    return AUDIO_NOT_OPEN;
  }
  out = &p;
  return 0;
}

void open_stream(port &p, int slot) {
  SDL_AudioSpec device{};
  int frames = 0;
  // Folding to stereo here needs both an 8-channel port and a default device known to have two
  // channels. If the format query fails, all eight channels go to SDL.
  p.downmix = p.channels == 8 &&
              SDL_GetAudioDeviceFormat(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &device, &frames) &&
              device.channels == 2;
  const SDL_AudioSpec want{p.is_float ? SDL_AUDIO_F32 : SDL_AUDIO_S16, p.downmix ? 2 : p.channels,
                           AUDIO_RATE};
  p.stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &want, nullptr, nullptr);
  // SDL opens a device stream paused, so it must be resumed before anything is heard.
  if (p.stream != nullptr && !SDL_ResumeAudioStreamDevice(p.stream)) {
    SDL_DestroyAudioStream(p.stream);
    p.stream = nullptr;
  }
  if (p.stream == nullptr) {
    fprintf(stderr, "Runtime: SDL audio stream failed (%s); port %d uses the timer sink\n",
            SDL_GetError(), slot);
    // With no device there is nothing to fold for, so convert and the dump keep all eight
    // channels.
    p.downmix = false;
  }
}

// Volume, channel order and downmix of one buffer from p.input into
// p.output; the number of bytes to play.
size_t convert(port &p) {
  const int ch = p.channels;
  const bool remap = ch == 8 && !p.standard;
  float frame[8];
  uint8_t *out = p.output;
  for (uint32_t f = 0; f < p.length; ++f) {
    for (int j = 0; j < ch; ++j) {
      // Volume is looked up by source channel j, while the sample lands at its output position:
      // source channels 4 and 5 go to 6 and 7, and 6 and 7 go to 4 and 5.
      const int at = remap ? REMAP[j] : j;
      const float gain = static_cast<float>(p.volume[j]) / 32768.0f;
      const uint8_t *in = p.input + (static_cast<size_t>(f) * ch + j) * p.bytes;
      if (p.is_float) {
        float sample;
        memcpy(&sample, in, 4);
        frame[at] = gain * sample;
      } else {
        int16_t sample;
        memcpy(&sample, in, 2);
        // Truncated toward zero as the 16-bit result is.
        frame[at] = static_cast<float>(static_cast<int16_t>(gain * static_cast<float>(sample)));
      }
    }
    if (p.downmix) {
      float mix[2];
      const float scale = p.is_float ? 1.0f : 1.0f / 32768.0f;
      float c[8];
      for (int k = 0; k < 8; ++k) c[k] = frame[k] * scale;
      // Left takes channels 0, 2, 4 and 6, right takes 1, 2, 5 and 7, and channel 3 goes to
      // neither. The sums can pass full scale, so they are clamped before the 16-bit conversion.
      // With 16-bit samples of 16384 in channels 0 and 2 and the rest silent, left is 0.5 + 0.3536
      // = 0.8536, written as 27968.
      mix[0] = std::clamp(c[0] + (c[2] + c[4] + c[6]) * DOWNMIX, -1.0f, 1.0f);
      mix[1] = std::clamp(c[1] + (c[2] + c[5] + c[7]) * DOWNMIX, -1.0f, 1.0f);
      for (float v : mix) {
        if (p.is_float) {
          memcpy(out, &v, 4);
          out += 4;
        } else {
          const int16_t s = static_cast<int16_t>(v * 32767.0f);
          memcpy(out, &s, 2);
          out += 2;
        }
      }
      continue;
    }
    for (int k = 0; k < ch; ++k) {
      if (p.is_float) {
        memcpy(out, &frame[k], 4);
        out += 4;
      } else {
        const int16_t s = static_cast<int16_t>(frame[k]);
        memcpy(out, &s, 2);
        out += 2;
      }
    }
  }
  return static_cast<size_t>(out - p.output);
}

void gather_stats(port &p, int slot, uint64_t now) {
  // The first buffer only opens the window; the gap before it is not measured.
  if (p.stats_count == 0) {
    p.stats_start = now;
    p.stats_min_queued = WINDOW_MIN_START;
  } else {
    p.stats_max_gap = std::max(p.stats_max_gap, now - p.stats_last);
  }
  ++p.stats_count;
  p.stats_last = now;
  if (p.stream != nullptr) {
    const int queued = SDL_GetAudioStreamQueued(p.stream);
    p.stats_min_queued = std::min(p.stats_min_queued, queued);
    if (queued <= 0) ++p.stats_starved;
  }
  if (now - p.stats_start > STATS_WINDOW_NS) {
    printf(
        "Audio stats port %d: %u buffers/5s (expected %u), max gap %.2f ms, min queued %d "
        "bytes, starved %u\n",
        slot, p.stats_count, 240000u / p.length, static_cast<double>(p.stats_max_gap) / 1e6,
        p.stats_min_queued, p.stats_starved);
    p.stats_start = now;
    p.stats_max_gap = 0;
    p.stats_starved = 0;
    p.stats_count = 0;
    p.stats_min_queued = WINDOW_MIN_START;
  }
}

// Holds the call until the buffer's due time; a port more than eight
// buffers late starts again from now instead of catching up.
void pace(port &p, uint64_t now, uint64_t duration) {
  // A first buffer, or one that is too late, does not wait and sets the rhythm from now. Otherwise
  // the next due time builds on the previous one, not on the wake-up time, so late wake-ups do not
  // add up. With 256 frames a buffer lasts 5333333 ns: after a first call at 1000 ms, one at 1002
  // ms returns at about 1005.33 ms and the next is due at about 1010.67 ms.
  uint64_t base = now;
  if (p.next_due != 0 && now <= p.next_due + 8 * duration) {
    clock_in_use.sleep_until_ns(p.next_due);
    base = p.next_due;
  }
  p.next_due = base + duration;
}

void queue_output(port &p, const uint8_t *bytes, size_t size, uint64_t duration) {
  const int32_t b = static_cast<int32_t>(size);
  int32_t q = SDL_GetAudioStreamQueued(p.stream);
  // With less than one buffer left, a buffer of silence goes in first as a cushion. The queue is
  // then counted as two buffers, which is not below the limit used further down, so a refill by
  // itself does not bring a negative drift.
  if (q < b) {
    SDL_PutAudioStreamData(p.stream, silence, b);
    q = 2 * b;
  }
  if (p.window_calls == 0) {
    p.window_min = q;
    p.window_calls = 1;
  } else {
    p.window_min = std::min(p.window_min, q);
    ++p.window_calls;
  }
  // The lowest queue over 32 calls decides, so one brief peak does not count. More than four
  // buffers delays each due time by 1/32 of a buffer and lets the queue drain; fewer than two
  // brings it forward by as much. For 256 frames that step is 166666 ns.
  if (p.window_calls >= 32) {
    const int64_t step = static_cast<int64_t>(duration / 32);
    p.drift = p.window_min > 4 * b ? step : p.window_min < 2 * b ? -step : 0;
    p.window_calls = 0;
  }
  p.next_due = static_cast<uint64_t>(static_cast<int64_t>(p.next_due) + p.drift);
  SDL_PutAudioStreamData(p.stream, bytes, b);
}

// Common path of single and grouped output. The port mutex stays held throughout, the wait
// included, so calls on the same port run one after another.
int32_t output_port(int32_t handle, const void *data, bool paced) {
  std::unique_lock<std::mutex> held;
  port *pp = nullptr;
  if (const int32_t r = lock_port(handle, held, pp); r != 0) return r;
  port &p = *pp;
  const int slot = static_cast<int>(static_cast<uint32_t>(handle) & 0xff);
  // A null buffer plays nothing and does not wait; it only updates the last output time.
  if (data == nullptr) {
    p.last_output_us = clock_in_use.now_ns() / 1000;
    return 0;
  }
  const size_t in_bytes = static_cast<size_t>(p.length) * p.channels * p.bytes;
  // The guest's data is copied before any timing state changes, so a bad pointer leaves the port's
  // rhythm as it was.
  if (!guest_copy_in(p.input, data, in_bytes)) return AUDIO_BAD_POINTER;
  const size_t size = convert(p);
  if (p.dump != nullptr) {
    fwrite(p.output, 1, size, p.dump);
    fflush(p.dump);
  }
  const uint64_t now = clock_in_use.now_ns();
  if (p.stats) gather_stats(p, slot, now);
  const uint64_t duration = static_cast<uint64_t>(p.length) * 1000000000ull / AUDIO_RATE;
  if (paced) pace(p, now, duration);
  if (p.stream != nullptr) queue_output(p, p.output, size, duration);
  buffers_out.fetch_add(1, std::memory_order_relaxed);
  p.last_output_us = clock_in_use.now_ns() / 1000;
  // Counts samples in the game's own channel layout, even when downmixed: 256 frames of 8 channels
  // return 2048.
  return static_cast<int32_t>(p.length * static_cast<uint32_t>(p.channels));
}

int32_t audio_init() {
  std::lock_guard<std::mutex> lock(audio_table_lock);
  if (audio_initialized) return AUDIO_INITIALIZED;
  audio_initialized = true;
  return 0;
}

// The first and third arguments are ignored. Arguments are checked before a slot is sought, in the
// order length, frequency, format, type, so the first bad one picks the error.
int32_t audio_open(int32_t, int32_t type, int32_t, uint32_t length, uint32_t frequency,
                   uint32_t parameter) {
  {
    std::lock_guard<std::mutex> lock(audio_table_lock);
    if (!audio_initialized) return AUDIO_NOT_INITIALIZED;
  }
  if (length == 0 || length > AUDIO_MAX_FRAMES || length % 256 != 0) return AUDIO_BAD_LENGTH;
  if (frequency != AUDIO_RATE) return AUDIO_BAD_FREQUENCY;
  const uint32_t format = parameter & 0xff;
  if (format > 7) return AUDIO_BAD_FORMAT;
  const type_row *row = nullptr;
  for (const type_row &t : TYPES)
    if (t.type == type) row = &t;
  if (row == nullptr) return AUDIO_BAD_TYPE;

  std::lock_guard<std::mutex> lock(audio_table_lock);
  int slot = -1;
  for (int s = row->first; s <= row->last && slot < 0; ++s)
    if (!ports[s].in_use) slot = s;
  if (slot < 0) return AUDIO_NO_PORT;
  port &p = ports[slot];
  // A thread whose lookup predates the last close may still hold this mutex briefly, so the fields
  // are reset only under it.
  std::lock_guard<std::mutex> port_lock(p.mutex);
  const format_row &f = FORMATS[format];
  p.type = type;
  p.channels = f.channels;
  p.is_float = f.is_float;
  p.standard = f.standard;
  p.downmix = false;
  p.length = length;
  p.bytes = f.is_float ? 4 : 2;
  for (int32_t &v : p.volume) v = 32768;
  p.stream = nullptr;
  p.next_due = 0;
  p.drift = 0;
  p.window_min = 0;
  p.window_calls = 0;
  p.last_output_us = 0;
  p.dump = nullptr;
  p.stats_start = p.stats_last = p.stats_max_gap = 0;
  p.stats_starved = p.stats_count = 0;
  p.stats_min_queued = WINDOW_MIN_START;

  if (sdl_ready < 0) {
    const char *mode = getenv("TOVI_AUDIO");
    sdl_ready = (mode != nullptr && strcmp(mode, "none") == 0) || !SDL_InitSubSystem(SDL_INIT_AUDIO)
                    ? 0
                    : 1;
    const char *driver = sdl_ready ? SDL_GetCurrentAudioDriver() : "timer (silent)";
    printf("Runtime: audio backend %s\n", driver != nullptr ? driver : "unknown");
  }
  // Runs before the dump is named, because it decides whether two channels or all of them are
  // written.
  if (sdl_ready == 1) open_stream(p, slot);

  p.stats = getenv("TOVI_AUDIO_STATS") != nullptr;
  if (const char *dump = getenv("TOVI_AUDIO_DUMP"); dump != nullptr) {
    char path[4096];
    const int written = p.downmix ? 2 : p.channels;
    // A path that does not fit is not opened. A missing dump is reported but does not fail the
    // open.
    if (snprintf(path, sizeof path, "%s.port%d.%dch.%s", dump, slot, written,
                 p.is_float ? "f32" : "s16") < static_cast<int>(sizeof path))
      p.dump = own_file_write(path);
    if (p.dump == nullptr) fprintf(stderr, "Runtime: audio dump %s cannot be written\n", path);
  }
  ++ports_opened;
  ++p.serial;
  p.in_use = true;
  printf("Runtime: audio port %d opened (type %d, %d ch, %s, %u frames%s)\n", slot, type,
         p.channels, p.is_float ? "float" : "s16", length,
         p.downmix ? ", downmixed to stereo" : "");
  return slot | type << 16 | 0x20000000;
}

int32_t audio_close(int32_t handle) {
  if (!handle_valid(handle)) return AUDIO_BAD_HANDLE;
  port &p = ports[static_cast<uint32_t>(handle) & 0xff];
  std::lock_guard<std::mutex> lock(audio_table_lock);
  if (!p.in_use) return AUDIO_NOT_OPEN;
  // Waits for an output in progress to finish, sleep included, before its stream and dump file go
  // away.
  std::lock_guard<std::mutex> port_lock(p.mutex);
  if (p.stream != nullptr) SDL_DestroyAudioStream(p.stream);
  p.stream = nullptr;
  if (p.dump != nullptr) fclose(p.dump);
  p.dump = nullptr;
  p.in_use = false;
  // Makes a thread that read the old serial fail its check even if the slot is soon opened again.
  ++p.serial;
  return 0;
}

int32_t audio_output(int32_t handle, const void *data) { return output_port(handle, data, true); }

int32_t audio_outputs(const audio_output_entry *entries, uint32_t count) {
  if (entries == nullptr) return AUDIO_BAD_POINTER;
  if (count < 1 || count > AUDIO_PORTS) return AUDIO_NO_PORT;
  audio_output_entry local[AUDIO_PORTS];
  // The entries are copied once, so the handles and pointers used below cannot change while the
  // first output sleeps.
  if (!guest_copy_in(local, entries, count * sizeof(audio_output_entry))) return AUDIO_BAD_POINTER;
  int32_t result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Only the first entry waits; the others are queued straight after it, so the group takes one
    // buffer's time rather than one per port. An error stops the loop, but entries before it have
    // already been played.
    result = output_port(static_cast<int32_t>(local[i].handle), local[i].data, i == 0);
    if (result < 0) return result;
  }
  return result;
}

int32_t audio_volume(int32_t handle, uint32_t mask, const int32_t *volumes) {
  std::unique_lock<std::mutex> held;
  port *p = nullptr;
  if (const int32_t r = lock_port(handle, held, p); r != 0) return r;
  if (volumes == nullptr) return AUDIO_BAD_POINTER;
  for (int i = 0; i < 8; ++i) {
    // Only entries named by mask bits 0 to 7 are read from the guest. A bad entry ends the call,
    // and channels set before it keep their new volume.
    if ((mask >> i & 1) == 0) continue;
    int32_t v;
    if (!guest_copy_in(&v, volumes + i, sizeof v)) return AUDIO_BAD_POINTER;
    if (v < 0 || v > 32768) return AUDIO_BAD_VOLUME;
    p->volume[i] = v;
  }
  return 0;
}

int32_t audio_state(int32_t handle, void *record) {
  std::unique_lock<std::mutex> held;
  port *p = nullptr;
  if (const int32_t r = lock_port(handle, held, p); r != 0) return r;
  if (record == nullptr) return AUDIO_BAD_POINTER;
  // The record is 32 bytes: output at 0, channel count at 2, volume at 4, and zeros elsewhere.
  uint8_t out[32] = {};
  uint16_t output = 1;
  uint8_t channel = static_cast<uint8_t>(std::min(p->channels, 2));
  int16_t volume = 0;
  if (p->type == 2 || p->type == 3) {
    output = 0x40;
    channel = 1;
  } else if (p->type == 4) {
    output = 4;
    channel = 1;
    volume = 127;
  }
  memcpy(out, &output, 2);
  out[2] = channel;
  memcpy(out + 4, &volume, 2);
  return guest_copy_out(record, out, sizeof out) ? 0 : AUDIO_BAD_POINTER;
}

int32_t audio_last_time(int32_t handle, uint64_t *out) {
  std::unique_lock<std::mutex> held;
  port *p = nullptr;
  if (const int32_t r = lock_port(handle, held, p); r != 0) return r;
  if (out == nullptr) return AUDIO_BAD_POINTER;
  return guest_copy_out(out, &p->last_output_us, sizeof *out) ? 0 : AUDIO_BAD_POINTER;
}

const runtime_function audio_functions[] = {
    {"sceAudioOutInit", runtime_host(audio_init)},
    {"sceAudioOutOpen", runtime_host(audio_open)},
    {"sceAudioOutClose", runtime_host(audio_close)},
    {"sceAudioOutOutput", runtime_host(audio_output)},
    {"sceAudioOutOutputs", runtime_host(audio_outputs)},
    {"sceAudioOutSetVolume", runtime_host(audio_volume)},
    {"sceAudioOutGetPortState", runtime_host(audio_state)},
    {"sceAudioOutGetLastOutputTime", runtime_host(audio_last_time)},
};

}  // namespace

bool audio_hold_device(int32_t handle, bool held) {
  std::unique_lock<std::mutex> lock;
  port *p = nullptr;
  if (lock_port(handle, lock, p) != 0 || p->stream == nullptr) return false;
  return held ? SDL_PauseAudioStreamDevice(p->stream) : SDL_ResumeAudioStreamDevice(p->stream);
}

// Replaces the clock without a lock, so it must not run while an output is in progress.
void audio_set_clock(const audio_clock *clock) { clock_in_use = clock ? *clock : REAL_CLOCK; }

extern "C" {

void *runtime_audio_resolve(const char *name) {
  return runtime_lookup(audio_functions, sizeof audio_functions / sizeof audio_functions[0], name);
}

void runtime_audio_report(void) {
  std::lock_guard<std::mutex> lock(audio_table_lock);
  printf("Runtime: audio ports opened=%zu, buffers output=%zu\n", ports_opened, buffers_out.load());
}

}  // extern "C"
