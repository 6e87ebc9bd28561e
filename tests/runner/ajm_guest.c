/* A guest that decodes audio through the Ajm imports as a game does: a
   context, an ATRAC9 instance configured by a control job, a batch of run
   jobs written with the job builders, the sideband records, a malformed
   batch, MP3 header parsing; and the video decoder's resource query. Every
   check prints "ok" or "FAILED". */
#include "guest.h"

/* One piece of a split input or output. The split job takes arrays of these, with the length in
   bytes rather than samples. */
typedef struct {
  uint64_t address, length;
} buffer_arg;

typedef struct {
  uint64_t frame_size;
  uint32_t channels, samples, bit_rate, sample_rate, delay, frames, total, tag;
} mp3_frame;

/* The fields add up to 40 bytes without padding, the value stored in size before the query. */
typedef struct {
  uint64_t size;
  uint8_t unused[8];
  uint32_t level;
  int32_t width, height, references;
  uint8_t rest[8];
} videodec_config;

/* Six 8-byte fields and two 4-byte ones make 56 bytes, which the caller stores in size before the
   query. */
typedef struct {
  uint64_t size, cpu, zero0, cpu_gpu, zero1, max_frame;
  uint32_t alignment, unused;
} videodec_resource;

int sceAjmInitialize(uint64_t reserved, uint32_t *context);
int sceAjmFinalize(uint32_t context);
int sceAjmModuleRegister(uint32_t context, uint32_t codec, uint64_t reserved);
int sceAjmInstanceCreate(uint32_t context, uint32_t codec, uint64_t flags, uint32_t *instance);
int sceAjmInstanceDestroy(uint32_t context, uint32_t instance);
uint32_t sceAjmInstanceCodecType(uint32_t instance);
/* The job builders return the position after what they wrote, and the next builder starts there.
   The last position minus the start of the batch is its length in bytes. */
void *sceAjmBatchJobControlBufferRa(void *at, uint32_t instance, uint64_t flags, const void *input,
                                    uint64_t input_length, void *sideband, uint64_t sideband_length,
                                    const void *return_address);
void *sceAjmBatchJobRunBufferRa(void *at, uint32_t instance, uint64_t flags, const void *input,
                                uint64_t input_length, void *output, uint64_t output_length,
                                void *sideband, uint64_t sideband_length,
                                const void *return_address);
void *sceAjmBatchJobRunSplitBufferRa(void *at, uint32_t instance, uint64_t flags,
                                     const buffer_arg *inputs, uint64_t input_count,
                                     const buffer_arg *outputs, uint64_t output_count,
                                     void *sideband, uint64_t sideband_length,
                                     const void *return_address);
void *sceAjmBatchJobInlineBuffer(void *at, const void *data, uint64_t length, const void **copy);
int sceAjmBatchStartBuffer(uint32_t context, const void *batch, uint32_t length, int priority,
                           void *error, uint32_t *id);
int sceAjmBatchWait(uint32_t context, uint32_t id, uint32_t timeout, void *error);
int sceAjmDecMp3ParseFrame(const uint8_t *stream, uint32_t length, int parse_tags, mp3_frame *out);
int sceVideodecQueryResourceInfo(const videodec_config *config, videodec_resource *resource);

static int failures;

/* Counts a failure and carries on, so one run reports every check; the count decides the exit
   status at the end. */
static void check(int ok, const char *what) {
  if (!ok) failures++;
  guest_print(ok ? "ok " : "FAILED ");
  guest_print(what);
  guest_print("\n");
}

/* Mono ATRAC9 at 192 kHz, one 9-byte frame of 256 samples per superframe;
   the frame is silent. */
static const uint8_t config[8] = {0xfe, 0xf0, 0x01, 0x00};
static const uint8_t silent_frame[9] = {0, 0, 0, 0, 4, 0, 0, 0, 0};

/* Room for 512 bytes of jobs. The element type gives the 8-byte alignment of the words in a batch. */
static uint64_t batch[64];
static uint8_t frames[9 * 4];
/* Four frames of 256 mono samples, 512 bytes per frame. */
static int16_t pcm[4 * 256];
static uint32_t sideband[8], split_sideband[8];

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  uint32_t context = 0, instance = 0, id = 0;
  check(sceAjmInitialize(0, &context) == 0 && context == 1, "initialize");
  check(sceAjmModuleRegister(context, 1, 0) == 0, "register ATRAC9");
  check(sceAjmInstanceCreate(context, 1, 1, &instance) == 0, "create ATRAC9 instance");
  check(sceAjmInstanceCodecType(instance) == 1, "codec of the instance");
  for (int i = 0; i < 4; i++) memcpy(frames + 9 * i, silent_frame, 9);
  /* A non-zero fill, so that the silence check below also proves that every sample was written. */
  memset(pcm, 0x55, sizeof pcm);

  /* Configure, then two run jobs: three frames at once, then the fourth
     from two split outputs. */
  uint32_t control_sideband[2] = {1, 1};
  uint8_t *at = sceAjmBatchJobInlineBuffer(batch, "note", 4, 0);
  at = sceAjmBatchJobControlBufferRa(at, instance, 1 << 14, config, 8, control_sideband, 8, 0);
  /* Takes 27 bytes, three frames of 9, and has room for exactly 3 * 512 bytes. Bit 12 is set here
     and not in the split job, and this sideband has 8 bytes more, which are words 6 and 7 checked
     below. */
  at = sceAjmBatchJobRunBufferRa(at, instance, (1ull << 47) | (1 << 12), frames, 27, pcm, 3 * 512,
                                 sideband, 32, 0);
  buffer_arg input = {(uint64_t)(frames + 27), 9};
  /* Splits the fourth frame unevenly: it starts at sample 3 * 256 = 768, the first 100 bytes hold
     50 samples, so the second part starts at 818, and 100 + 412 gives the 512 bytes of one frame. */
  buffer_arg outputs[2] = {{(uint64_t)(pcm + 768), 100}, {(uint64_t)(pcm + 818), 412}};
  at = sceAjmBatchJobRunSplitBufferRa(at, instance, 1ull << 47, &input, 1, outputs, 2,
                                      split_sideband, 24, 0);
  check(sceAjmBatchStartBuffer(context, batch, (uint32_t)(at - (uint8_t *)batch), 0, 0, &id) == 0,
        "start a batch");
  check(sceAjmBatchWait(context, id, 0, 0) == 0, "wait for it");
  /* The first wait uses up the id, so the same id is no longer known. */
  check(sceAjmBatchWait(context, id, 0, 0) == (int)0x80930004, "second wait refused");
  /* Both words were set to 1 beforehand, so zeroes here can only come from the control job. */
  check(control_sideband[0] == 0 && control_sideband[1] == 0, "configuration taken");
  /* Output full after three frames; the input also ends there. */
  check(sideband[0] == 0x18, "run result: output and input short");
  check(sideband[2] == 27 && sideband[3] == 3 * 512, "run: input used, output written");
  check(sideband[6] == 3 && sideband[7] == 0, "run: three frames");
  /* The written count is the total over both buffers, not that of the last one. */
  check(split_sideband[0] == 0 && split_sideband[3] == 512,
        "split run: one frame over two buffers");
  int silent = 1;
  for (int i = 0; i < 4 * 256; i++) silent &= pcm[i] == 0;
  check(silent, "silence decoded");

  /* A job without flags: the batch is malformed. */
  uint64_t bad[3] = {0x0000001000000040ull, 0x0000000000000011ull, 0};
  uint8_t error[32];
  /* The fill is non-zero so that the zero expected at byte 16 has to be written by the call. */
  memset(error, 0xaa, sizeof error);
  /* The 24 bytes are one 8-byte job header, whose upper half declares 16 bytes, and a body of
     exactly that size. The sizes are therefore consistent, and the missing flags remain as the
     reason for the refusal. */
  check(sceAjmBatchStartBuffer(context, bad, 24, 0, error, &id) == (int)0x80930011,
        "malformed batch refused");
  check(*(uint32_t *)error == 0x80930011 && *(uint32_t *)(error + 16) == 0,
        "error record names the job");

  mp3_frame frame;
  const uint8_t header[4] = {0xff, 0xfb, 0x92, 0x00};
  /* The frame size is 144 * 128000 / 44100 = 417 rounded down, plus one byte because 0x92 has the
     padding bit set. Four bytes are enough: asking for tags must not require the rest of the
     frame. */
  check(sceAjmDecMp3ParseFrame(header, 4, 1, &frame) == 0 && frame.frame_size == 418 &&
            frame.sample_rate == 44100 && frame.bit_rate == 128000,
        "MP3 header parsed");
  const uint8_t layer2[4] = {0xff, 0xfd, 0x90, 0x00};
  check(sceAjmDecMp3ParseFrame(layer2, 4, 1, &frame) == (int)0x80930005, "Layer II refused");

  /* The instance goes before the context that it was created in. */
  check(sceAjmInstanceDestroy(context, instance) == 0, "destroy instance");
  check(sceAjmFinalize(context) == 0, "finalize");

  videodec_config vc;
  memset(&vc, 0, sizeof vc);
  vc.size = 40;
  vc.width = 1920;
  vc.height = 1080;
  vc.references = 4;
  videodec_resource vr;
  memset(&vr, 0, sizeof vr);
  vr.size = 56;
  /* The expected size uses 1920 rounded up to 2048 and 1080 rounded up to 1088, times 3/2 for a
     luma plane and half as much chroma, plus 0x4000: 3342336 + 16384 = 3358720 bytes. */
  check(sceVideodecQueryResourceInfo(&vc, &vr) == 0 &&
            vr.max_frame == 2048ull * 1088 * 3 / 2 + 0x4000 && vr.alignment == 256,
        "video decoder resource query");

  guest_print(failures == 0 ? "ajm guest: all ok\n" : "ajm guest: failures\n");
  exit(failures == 0 ? 0 : 1);
}
