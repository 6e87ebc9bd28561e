/* The Ajm library with pointers the game may not use that way: out
   parameters, builder positions, batches, run-job inputs and MP3 frames that
   run off their mapping. Every case answers a code, then a context, an
   instance and a batch still work. */
#include "hostile.h"

/* Takes one MP3 instance of the Ajm library through refused and accepted calls and prints a result
   line for each case. A context is made first, the codec is registered in it and an instance is
   created, because the batch cases need all three. Run jobs are then built at the start of the
   writable page, started, and waited for by id, with their outcome read from a sideband in the
   same page. Instance and context are released last and then used again, to get the answers for
   stale ids. */
typedef struct {
  uint64_t address, length;
} buffer_arg;

/* The record is 40 bytes long: 8 for the frame size and eight 32-bit words after it. */
typedef struct {
  uint64_t frame_size;
  uint32_t channels, samples, bit_rate, sample_rate, delay, frames, total, tag;
} mp3_frame;

int sceAjmInitialize(uint64_t reserved, uint32_t *context);
int sceAjmFinalize(uint32_t context);
int sceAjmModuleRegister(uint32_t context, uint32_t codec, uint64_t reserved);
int sceAjmInstanceCreate(uint32_t context, uint32_t codec, uint64_t flags, uint32_t *instance);
int sceAjmInstanceDestroy(uint32_t context, uint32_t instance);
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

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  /* Without the three test pages no case would mean anything, so the program leaves with status 3
     and the test sees a nonzero exit. */
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  CASE("initialize out read-only", sceAjmInitialize(0, (uint32_t *)m.ro));
  CASE("initialize out unmapped", sceAjmInitialize(0, (uint32_t *)m.none));
  uint32_t context = 0, instance = 0, id = 0;
  CASE("normal initialize", sceAjmInitialize(0, &context));
  CASE("normal register MP3", sceAjmModuleRegister(context, 0, 0));
  CASE("instance create out read-only", sceAjmInstanceCreate(context, 0, 1, (uint32_t *)m.ro));
  CASE("normal instance create", sceAjmInstanceCreate(context, 0, 1, &instance));

  /* The parts of the 16384-byte page must not overlap: jobs are built from offset 0, the sideband
     sits at 4096 and the output starts at 8192. An output of 4608 bytes ends at 12800, short of
     the edge at 16376 where the bad input and the MP3 header lie. */
  uint8_t *sideband = m.rw + 4096;
  /* Builders return a position, so CASE64 keeps all 64 bits of it. The test expects null from this
     call and from the five builder calls after it. */
  CASE64("inline builder position read-only", sceAjmBatchJobInlineBuffer(m.ro, "data", 4, 0));
  CASE64("inline builder data unmapped", sceAjmBatchJobInlineBuffer(m.rw, m.none, 16, 0));
  CASE64("inline builder copy out read-only",
         sceAjmBatchJobInlineBuffer(m.rw, "data", 4, (const void **)m.ro));
  CASE64("control builder running off the mapping",
         sceAjmBatchJobControlBufferRa(m.edge, instance, 0, 0, 0, sideband, 8, 0));
  CASE64("run builder position unmapped",
         sceAjmBatchJobRunBufferRa(m.none, instance, 0, m.rw, 16, m.rw, 16, sideband, 8, 0));
  /* One input and no outputs are passed, so the unmapped array of inputs is the argument under
     test. */
  CASE64("split builder inputs unmapped",
         sceAjmBatchJobRunSplitBufferRa(m.rw, instance, 0, (const buffer_arg *)m.none, 1,
                                        (const buffer_arg *)m.rw, 0, sideband, 8, 0));
  CASE("batch start stream unmapped", sceAjmBatchStartBuffer(context, m.none, 64, 0, 0, &id));
  CASE("batch start stream running off the mapping",
       sceAjmBatchStartBuffer(context, m.edge, 64, 0, 0, &id));
  CASE("batch start id out read-only",
       sceAjmBatchStartBuffer(context, m.rw, 0, 0, 0, (uint32_t *)m.ro));

  /* A run job whose input runs off its mapping: the job's result word says
     invalid parameter. */
  uint8_t *batch = m.rw;
  /* The input claims 64 bytes where only 8 are mapped. Building still succeeds and returns the
     position after the job, so end - batch is the length to start. */
  uint8_t *end =
      sceAjmBatchJobRunBufferRa(batch, instance, 0, m.edge, 64, m.rw + 8192, 4608, sideband, 8, 0);
  CASE("batch with a bad run input",
       sceAjmBatchStartBuffer(context, batch, (uint32_t)(end - batch), 0, 0, &id));
  /* Starting the batch answers 0 all the same; the job's own failure is in the first word of the
     sideband, read here before the wait. */
  CASE("bad run input result word", *(uint32_t *)sideband);
  /* The wait uses up the id. It must keep its value until the second wait below, which expects the
     answer for a batch that is gone. */
  CASE("normal batch wait", sceAjmBatchWait(context, id, 0, 0));

  /* An MP3 frame header at the very end of a mapping, with a length far
     beyond it. */
  mp3_frame frame;
  /* The four header bytes fill edge + 4 to edge + 7, so the byte after the header is already
     unmapped. */
  m.edge[4] = 0xFF;
  m.edge[5] = 0xFB;
  m.edge[6] = 0x90;
  m.edge[7] = 0x00;
  CASE("mp3 parse 4 bytes before the end, length 0xFFFFFFFF",
       sceAjmDecMp3ParseFrame(m.edge + 4, 0xFFFFFFFFu, 1, &frame));
  CASE("mp3 parse stream unmapped", sceAjmDecMp3ParseFrame(m.none, 4, 1, &frame));
  /* The stream and its length of 4 are good here, which leaves the read-only record as the reason
     for the refusal. */
  CASE("mp3 parse out read-only", sceAjmDecMp3ParseFrame(m.edge + 4, 4, 0, (mp3_frame *)m.ro));

  /* Lengths at the edges, ids that are garbage or already released. */
  CASE("batch wait twice", sceAjmBatchWait(context, id, 0, 0));
  CASE("batch wait id 257", sceAjmBatchWait(context, 257, 0, 0));
  CASE("batch wait garbage context", sceAjmBatchWait(0x41414141, 1, 0, 0));
  CASE("batch start length 2^32-8 over one page",
       sceAjmBatchStartBuffer(context, m.rw, 0xfffffff8u, 0, 0, &id));
  /* Twelve bytes lie well inside the page, so this code is about the length itself and differs
     from the one for memory that is not there. */
  CASE("batch start length 12", sceAjmBatchStartBuffer(context, m.rw, 12, 0, 0, &id));
  /* The input starts at 2^64 - 8, so adding its 64 bytes wraps round to 56. An end computed
     without an overflow check would look smaller than the start. */
  end = sceAjmBatchJobRunBufferRa(batch, instance, 0, as_pointer(~0ull - 7), 64, m.rw + 8192, 4608,
                                  sideband, 8, 0);
  CASE("batch with a run input wrapping past 2^64",
       sceAjmBatchStartBuffer(context, batch, (uint32_t)(end - batch), 0, 0, &id));
  CASE("wrapping run input result word", *(uint32_t *)sideband);
  CASE("wrapping run input batch wait", sceAjmBatchWait(context, id, 0, 0));
  /* Only 8192 bytes are left in the page from this offset, far fewer than the 2^32 - 16 claimed. */
  end = sceAjmBatchJobRunBufferRa(batch, instance, 0, m.rw + 8192, 0xfffffff0u, m.rw + 8192, 4608,
                                  sideband, 8, 0);
  CASE("batch with a run input of 2^32-16 bytes",
       sceAjmBatchStartBuffer(context, batch, (uint32_t)(end - batch), 0, 0, &id));
  CASE("huge run input result word", *(uint32_t *)sideband);
  CASE("huge run input batch wait", sceAjmBatchWait(context, id, 0, 0));
  end = sceAjmBatchJobRunBufferRa(batch, instance, 0, m.rw + 8192, 16, m.ro, 4608, sideband, 8, 0);
  CASE("batch with a read-only run output",
       sceAjmBatchStartBuffer(context, batch, (uint32_t)(end - batch), 0, 0, &id));
  CASE("read-only run output batch wait", sceAjmBatchWait(context, id, 0, 0));
  /* Zero lengths are legal: both the start and the wait are expected to answer 0. */
  end = sceAjmBatchJobRunBufferRa(batch, instance, 0, m.rw + 8192, 0, m.rw + 12288, 0, sideband, 8,
                                  0);
  CASE("batch with empty run buffers",
       sceAjmBatchStartBuffer(context, batch, (uint32_t)(end - batch), 0, 0, &id));
  CASE("empty run buffers batch wait", sceAjmBatchWait(context, id, 0, 0));
  CASE("mp3 parse length 0", sceAjmDecMp3ParseFrame(m.edge + 4, 0, 1, &frame));
  /* The header's four bytes are readable, but a length of 3 does not cover them. */
  CASE("mp3 parse length 3", sceAjmDecMp3ParseFrame(m.edge + 4, 3, 1, &frame));
  CASE("mp3 parse wrapping past 2^64",
       sceAjmDecMp3ParseFrame((const uint8_t *)as_pointer(~0ull - 1), 0xffffffffu, 1, &frame));
  CASE("instance create codec 24", sceAjmInstanceCreate(context, 24, 1, &id));
  /* Only codec 0 was registered above, so codec 1 gets a code of its own, unlike the out-of-range
     24. */
  CASE("instance create unregistered codec", sceAjmInstanceCreate(context, 1, 1, &id));
  CASE("instance destroy garbage id", sceAjmInstanceDestroy(context, 0x41414141));

  /* The instance goes before its context, so that the second destroy still has a live context and
     its code is about the instance. */
  CASE("normal instance destroy", sceAjmInstanceDestroy(context, instance));
  CASE("instance destroy twice", sceAjmInstanceDestroy(context, instance));
  CASE("normal finalize", sceAjmFinalize(context));
  CASE("finalize twice", sceAjmFinalize(context));
  CASE("instance create after finalize", sceAjmInstanceCreate(context, 0, 1, &id));
  guest_print("hostile ajm: done\n");
  exit(0);
}
