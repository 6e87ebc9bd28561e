// The Ajm family's entry points as a game calls them (looked up in the
// family's name table), and a small ATRAC9 frame writer: blocks whose
// spectrum is silent or holds one coefficient, at high sample rates, where
// every coefficient is a plain signed field and no codebook is needed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runner/ajm.h"
#include "runner/families.h"

struct AjmBufferArg {
  uint64_t address;
  uint64_t length;
};

struct AjmBatchError {
  uint32_t code;
  uint32_t unused0;
  uint64_t address;
  uint32_t offset;
  uint32_t unused1;
  uint64_t zero;
};

struct AjmApi {
  int32_t (*initialize)(uint64_t, uint32_t *);
  int32_t (*finalize)(uint32_t);
  int32_t (*module_register)(uint32_t, uint32_t, uint64_t);
  int32_t (*module_unregister)(uint32_t, uint32_t);
  int32_t (*instance_create)(uint32_t, uint32_t, uint64_t, uint32_t *);
  int32_t (*instance_destroy)(uint32_t, uint32_t);
  uint32_t (*instance_codec)(uint32_t);
  void *(*job_control)(void *, uint32_t, uint64_t, const void *, uint64_t, void *, uint64_t,
                       const void *);
  void *(*job_run)(void *, uint32_t, uint64_t, const void *, uint64_t, void *, uint64_t, void *,
                   uint64_t, const void *);
  void *(*job_run_split)(void *, uint32_t, uint64_t, const AjmBufferArg *, uint64_t,
                         const AjmBufferArg *, uint64_t, void *, uint64_t, const void *);
  void *(*job_inline)(void *, const void *, uint64_t, const void **);
  int32_t (*batch_start)(uint32_t, const void *, uint32_t, int32_t, AjmBatchError *, uint32_t *);
  int32_t (*batch_wait)(uint32_t, uint32_t);
  int32_t (*batch_cancel)(uint32_t, uint32_t);
  int32_t (*error_dump)(void);
  int32_t (*memory_register)(uint32_t);
  int32_t (*mp3_parse_frame)(const uint8_t *, uint32_t, int32_t, mp3_frame_info *);
};

inline void *ajm_function(const char *name) {
  size_t count = 0;
  const runtime_function *table = ajm_table(&count);
  for (size_t i = 0; i < count; ++i)
    if (strcmp(table[i].name, name) == 0) return table[i].function;
  ADD_FAILURE() << name << " is not in the Ajm table";
  return nullptr;
}

inline AjmApi ajm_api() {
  AjmApi a;
#define AJM_BIND(field, name) a.field = reinterpret_cast<decltype(a.field)>(ajm_function(name))
  AJM_BIND(initialize, "sceAjmInitialize");
  AJM_BIND(finalize, "sceAjmFinalize");
  AJM_BIND(module_register, "sceAjmModuleRegister");
  AJM_BIND(module_unregister, "sceAjmModuleUnregister");
  AJM_BIND(instance_create, "sceAjmInstanceCreate");
  AJM_BIND(instance_destroy, "sceAjmInstanceDestroy");
  AJM_BIND(instance_codec, "sceAjmInstanceCodecType");
  AJM_BIND(job_control, "sceAjmBatchJobControlBufferRa");
  AJM_BIND(job_run, "sceAjmBatchJobRunBufferRa");
  AJM_BIND(job_run_split, "sceAjmBatchJobRunSplitBufferRa");
  AJM_BIND(job_inline, "sceAjmBatchJobInlineBuffer");
  AJM_BIND(batch_start, "sceAjmBatchStartBuffer");
  AJM_BIND(batch_wait, "sceAjmBatchWait");
  AJM_BIND(batch_cancel, "sceAjmBatchCancel");
  AJM_BIND(error_dump, "sceAjmBatchErrorDump");
  AJM_BIND(memory_register, "sceAjmMemoryRegister");
  AJM_BIND(mp3_parse_frame, "sceAjmDecMp3ParseFrame");
#undef AJM_BIND
  return a;
}

// Bits most significant first.
struct BitWriter {
  std::vector<uint8_t> bytes;
  size_t bit = 0;
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i, ++bit) {
      if (bit / 8 >= bytes.size()) bytes.push_back(0);
      if ((value >> i) & 1) bytes[bit / 8] |= 0x80 >> (bit % 8);
    }
  }
  void align() {
    while (bit % 8) put(0, 1);
  }
};

// One mono block at a high sample rate: one band (four units of two
// coefficients), no band extension, a flat gradient, fixed-length scale
// factors and 2-bit coefficients. tone = 0 is silence; otherwise
// coefficient `tone` is 1 at scale factor 20.
inline void at9_mono_block(BitWriter &w, bool first_in_superframe, int tone) {
  const int gradient = tone != 0 ? 19 : 0;
  w.put(first_in_superframe ? 0 : 1, 1);  // first in superframe when 0
  w.put(0, 1);                            // band parameters not reused
  w.put(0, 4);                            // band count 1
  w.put(0, 1);                            // no band extension
  w.put(0, 2);                            // gradient mode 0
  w.put(0, 6);                            // start unit
  w.put(0, 6);                            // end unit 1
  w.put(gradient, 5);                     // start value
  w.put(gradient, 5);                     // end value
  w.put(0, 4);                            // boundary
  w.put(0, 1);                            // no extension data
  w.put(1, 2);                            // scale factors: fixed length
  if (tone != 0) {
    w.put(3, 2);  // 5 bits each, no base
    for (int i = 0; i < 4; ++i) w.put(20, 5);
  } else {
    w.put(0, 2);  // 2 bits each
    w.put(0, 5);  // base
    w.put(0, 8);
  }
  for (int i = 0; i < 8; ++i) w.put(tone != 0 && i == tone ? 1 : 0, 2);
  w.align();
}

// A configuration word: sync, sample-rate index, channel configuration,
// frame bytes, superframe index.
inline std::vector<uint8_t> at9_config(int rate, int channels_index, int frame_bytes,
                                       int superframe_index) {
  const uint32_t word = 0xfeu << 24 | uint32_t(rate) << 20 | uint32_t(channels_index) << 17 |
                        uint32_t(frame_bytes - 1) << 5 | uint32_t(superframe_index) << 3;
  return {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
}

// Superframes of mono (channel configuration 0) or dual-mono (1) frames;
// every frame has the same length. tone applies to channel 0.
inline std::vector<uint8_t> at9_superframes(int channels_index, int frames, int count, int tone) {
  BitWriter w;
  for (int s = 0; s < count; ++s)
    for (int f = 0; f < frames; ++f)
      for (int b = 0; b < (channels_index == 1 ? 2 : 1); ++b)
        at9_mono_block(w, f == 0, b == 0 ? tone : 0);
  return w.bytes;
}

// Bytes of one frame built as above.
inline int at9_frame_bytes(int channels_index, int tone) {
  return static_cast<int>(at9_superframes(channels_index, 1, 1, tone).size());
}
