/* Compute dispatches of a submitted command buffer reach guest memory the
   way the CPU then reads it. A GCN program (shaders/add_words.s) adds a
   value to every word of an input buffer into an output buffer, dispatched
   directly, indirectly (its group counts in guest memory) and through a
   compute queue; once the end-of-pipe label arrives the CPU reads the
   output. A dispatch then writes a triangle's vertices that a draw of the
   same command buffer takes as its vertex data (with TOVI_READBACK_LINEAR=1
   the CPU reads the target back). The list-driven copy program
   (shaders/copy_list.s, whose hash the host recognises) copies the entries
   of its list. The default case ends with checksums of the words the
   shaders left and of the drawn target (with TOVI_READBACK_LINEAR=1), which
   tests compare between routes.

   TOVI_GUEST_CASE "queue-spans" runs 2,100 dispatch-and-release spans on a
   compute queue. It also picks hostile cases: indirect dispatches whose
   arguments are unmapped, past the 40-bit guest space (also on a compute
   queue), run off their mapping's end, are not on a word boundary or ask for
   2^32 - 1 groups (also written by a dispatch before them, on the graphics ring and on a
   compute queue); direct dispatches of more groups than
   the device takes or of none; a copy list that runs past its mapping and one whose copies overlap.
   Each is followed by a plain dispatch that must still work. Every check prints one line; the
   status is the number of failed checks.

   The CPU sees what a shader wrote when the pages are read-protected while
   the GPU holds their newest bytes (TOVI_READBACKS=2); the case "draw" reads
   only the drawn target (TOVI_READBACK_LINEAR=1), which any readback mode
   writes back. */
#include "gpu_guest.h"
#include "gnm_compute_shaders.h"

uint32_t sceGnmDrawInitDefaultHardwareState350(uint32_t *cmd, uint32_t size);
int sceGnmSetVsShader(uint32_t *cmd, uint32_t size, const uint32_t *vs_regs, uint32_t modifier);
int sceGnmSetPsShader350(uint32_t *cmd, uint32_t size, const uint32_t *ps_regs);
int sceGnmDrawIndexAuto(uint32_t *cmd, uint32_t size, uint32_t count, uint32_t flags);
int sceGnmMapComputeQueue(uint32_t pipe, uint32_t queue, uint64_t ring, uint32_t ring_dwords,
                          uint32_t *read_ptr);
int sceGnmUnmapComputeQueue(uint32_t vqid);
void sceGnmDingDong(uint32_t vqid, uint32_t offset);
int sceKernelUsleep(unsigned microseconds);

enum {
  kMemory = 0x100000,
  kWords = 1024, /* words of the add program's buffers: 16 groups */
  kAddend = 0x100,
  kTargetWidth = 64,
  kTargetHeight = 16,
  kBackground = 0x11223344u,
  kTriangleColour = 0xffff00ffu, /* (1, 0, 1, 1) as RGBA8 unorm */
};

static uint8_t *memory;
static uint32_t *commands;
static volatile uint32_t *label;
static uint32_t label_value;
static int64_t queue;

static uint64_t addr(const volatile void *p) { return (uint64_t)(uintptr_t)p; }

static uint32_t *at_offset(uint32_t offset) { return (uint32_t *)(memory + offset); }

/* --- packets ------------------------------------------------------------- */

typedef struct {
  uint32_t *words;
  uint32_t at;
} Commands;

static void put(Commands *c, uint32_t word) { c->words[c->at++] = word; }

/* SET_SH_REG of `count` values from SH offset `reg` (0x200 and up are the
   compute registers), marked as a compute packet. */
static void set_sh(Commands *c, uint32_t reg, const uint32_t *values, uint32_t count) {
  put(c, 0xc0007602u | (count << 16));
  put(c, reg);
  for (uint32_t i = 0; i < count; i++) put(c, values[i]);
}

static void set_context(Commands *c, uint32_t reg, uint32_t value) {
  put(c, 0xc0016900u);
  put(c, reg);
  put(c, value);
}

/* The raw-buffer V# of `bytes` bytes at `base` (stride 0), or of `records`
   records of `stride` bytes; 32-bit unsigned elements, XYZW. */
static void buffer_sharp(uint32_t *sharp, uint64_t base, uint32_t stride, uint32_t records) {
  sharp[0] = (uint32_t)base;
  sharp[1] = ((uint32_t)(base >> 32) & 0xff) | (stride << 16);
  sharp[2] = records;
  sharp[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (4u << 12) | (4u << 15);
}

/* The compute program at `code` (256-byte aligned), 64 threads a group,
   `user_count` user-data words, the group id X after them. */
static void compute_program(Commands *c, const uint32_t *code, const uint32_t *user_data,
                            uint32_t user_count) {
  /* COMPUTE_DISPATCH_INITIATOR: an indirect dispatch takes the one stored
     (a direct dispatch stores its own). */
  const uint32_t initiator = 1;
  set_sh(c, 0x200, &initiator, 1);
  const uint32_t threads[3] = {64, 1, 1};
  set_sh(c, 0x207, threads, 3); /* COMPUTE_NUM_THREAD_X/Y/Z */
  const uint32_t program[2] = {(uint32_t)(addr(code) >> 8), (uint32_t)(addr(code) >> 40)};
  set_sh(c, 0x20c, program, 2); /* COMPUTE_PGM_LO/HI */
  /* RSRC1: 8 VGPRs, 24 SGPRs; RSRC2: the user SGPRs, group id X. */
  const uint32_t resources[2] = {0x81, (user_count << 1) | (1u << 7)};
  set_sh(c, 0x212, resources, 2);
  set_sh(c, 0x240, user_data, user_count); /* COMPUTE_USER_DATA_0.. */
}

static void dispatch_groups(Commands *c, uint32_t x, uint32_t y, uint32_t z) {
  put(c, 0xc0031502u);
  put(c, x);
  put(c, y);
  put(c, z);
  put(c, 1); /* DISPATCH_INITIATOR: compute shader enabled */
}

static void dispatch_direct(Commands *c, uint32_t groups) { dispatch_groups(c, groups, 1, 1); }

/* SET_BASE of the indirect-argument base, then DISPATCH_INDIRECT at
   `offset` from it. */
static void dispatch_indirect(Commands *c, uint64_t base, uint32_t offset) {
  put(c, 0xc0021100u);
  put(c, 1);
  put(c, (uint32_t)base);
  put(c, (uint32_t)(base >> 32));
  put(c, 0xc0011602u);
  put(c, offset);
  put(c, 1);
}

/* EVENT_WRITE_EOP of the next label value, with an interrupt. */
static void end_of_pipe(Commands *c) {
  const uint64_t address = addr(label);
  put(c, 0xc0044700u);
  put(c, 0x514);
  put(c, (uint32_t)address);
  put(c, ((uint32_t)(address >> 32) & 0xffff) | (2u << 24) | (1u << 29));
  put(c, ++label_value);
  put(c, 0);
}

static int submit_and_wait(Commands *c) {
  const uint32_t *dcbs[] = {c->words};
  uint32_t sizes[] = {c->at * 4};
  if (sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) != 0) return 0;
  Event event;
  int count = 0;
  const int waited = wait_gpu_events(queue, &event, 1, &count) == 0 && count == 1;
  return waited && sceGnmSubmitDone() == 0 && *label == label_value;
}

/* --- the add program -------------------------------------------------------- */

static uint32_t *input_words(void) { return at_offset(0x10000); }
static volatile uint32_t *output_words(void) { return (volatile uint32_t *)at_offset(0x20000); }

static void add_program(Commands *c, uint64_t input, uint64_t output, uint32_t bytes,
                        uint32_t addend) {
  uint32_t user_data[9];
  buffer_sharp(user_data, input, 0, bytes);
  buffer_sharp(user_data + 4, output, 0, bytes);
  user_data[8] = addend;
  compute_program(c, at_offset(0x8000), user_data, 9);
}

static void prepare_add(uint32_t seed) {
  for (uint32_t i = 0; i < kWords; i++) {
    input_words()[i] = seed + 3 * i;
    output_words()[i] = 0xdeadbeefu;
  }
}

/* Words [0, groups * 64) hold seed + 3i + addend, the rest their old
   value. */
static int added(uint32_t seed, uint32_t groups) {
  for (uint32_t i = 0; i < kWords; i++) {
    const uint32_t want = i < groups * 64 ? seed + 3 * i + kAddend : 0xdeadbeefu;
    if (output_words()[i] != want) {
      guest_print_hex("  word ", i);
      guest_print_hex("  holds ", output_words()[i]);
      return 0;
    }
  }
  return 1;
}

static void direct_dispatch(const char *what, uint32_t seed, uint32_t groups) {
  prepare_add(seed);
  Commands c = {commands, 0};
  add_program(&c, addr(input_words()), addr(output_words()), kWords * 4, kAddend);
  dispatch_direct(&c, groups);
  end_of_pipe(&c);
  check(what, submit_and_wait(&c) && added(seed, groups));
}

static void indirect_dispatch(void) {
  prepare_add(0x3000);
  uint32_t *arguments = at_offset(0x30000);
  arguments[4] = 9; /* at offset 16: 9 x 1 x 1 groups */
  arguments[5] = 1;
  arguments[6] = 1;
  Commands c = {commands, 0};
  add_program(&c, addr(input_words()), addr(output_words()), kWords * 4, kAddend);
  dispatch_indirect(&c, addr(arguments), 16);
  end_of_pipe(&c);
  check("indirect dispatch of 9 groups", submit_and_wait(&c) && added(0x3000, 9));

  /* The same arguments again, rewritten by the CPU in between. */
  prepare_add(0x4000);
  arguments[4] = 5;
  c.at = 0;
  add_program(&c, addr(input_words()), addr(output_words()), kWords * 4, kAddend);
  dispatch_indirect(&c, addr(arguments), 16);
  end_of_pipe(&c);
  check("indirect dispatch with rewritten arguments", submit_and_wait(&c) && added(0x4000, 5));
}

/* Compute queue 1 of pipe 0 mapped on the ring (0 when it is not). */
static int map_queue(Commands *c) {
  uint32_t *ring = at_offset(0xc0000);
  uint32_t *read_ptr = at_offset(0xbf000);
  const int vqid = sceGnmMapComputeQueue(0, 1, addr(ring), 0x4000, read_ptr);
  check("map compute queue", vqid > 0);
  c->words = ring;
  c->at = 0;
  return vqid > 0 ? vqid : 0;
}

/* DISPATCH_INDIRECT on a compute queue: the packet carries the whole
   address. */
static void queue_dispatch_indirect(Commands *c, uint64_t arguments) {
  put(c, 0xc0011602u);
  put(c, (uint32_t)arguments);
  put(c, (uint32_t)(arguments >> 32) & 0xffff);
}

/* The ring ends in a RELEASE_MEM of the label, which the CPU polls: whether
   it came; the queue is unmapped after. */
static int run_queue(Commands *c, int vqid) {
  const uint32_t value = ++label_value;
  put(c, 0xc0054902u); /* RELEASE_MEM: end of pipe, 32-bit data */
  put(c, 0x514);
  put(c, 1u << 29);
  put(c, (uint32_t)addr(label));
  put(c, (uint32_t)(addr(label) >> 32));
  put(c, value);
  put(c, 0);
  sceGnmDingDong((uint32_t)vqid, c->at);
  int arrived = 0;
  for (uint32_t i = 0; i < GPU_WAIT_MICROSECONDS / 2000 && !arrived; i++) {
    arrived = *label == value;
    if (!arrived) sceKernelUsleep(2000);
  }
  check("unmap compute queue", sceGnmUnmapComputeQueue((uint32_t)vqid) == 0);
  return arrived;
}

/* The dispatch on compute queue 1 of pipe 0. */
static void queue_dispatch(uint64_t indirect_arguments) {
  prepare_add(0x5000);
  Commands c;
  const int vqid = map_queue(&c);
  if (vqid == 0) return;
  add_program(&c, addr(input_words()), addr(output_words()), kWords * 4, kAddend);
  if (indirect_arguments != 0) {
    queue_dispatch_indirect(&c, indirect_arguments);
  } else {
    dispatch_direct(&c, 7);
  }
  const int arrived = run_queue(&c, vqid);
  if (indirect_arguments != 0) {
    check("hostile compute queue dispatch ends", arrived);
  } else {
    check("compute queue dispatch of 7 groups", arrived && added(0x5000, 7));
  }
}

/* The shader-written group counts on compute queue 1 of pipe 0 (whose
   dispatches the async-compute stream takes when it is on): a dispatch
   writes 2^32 - 1, 1, 1, and once its label came (so that the counts are
   no longer in use), the queue's indirect dispatch reads them; bounded on
   the GPU as on the graphics ring, so the queue's label comes with every
   word of the add program's buffers written. */
static void queue_shader_written_groups(void) {
  uint32_t *counts = at_offset(0x32000);
  uint32_t *arguments = at_offset(0x33000);
  for (uint32_t i = 0; i < 64; i++) counts[i] = arguments[i] = 0;
  counts[0] = 0xffffffffu;
  counts[1] = 1;
  counts[2] = 1;
  prepare_add(0x6300);
  Commands c;
  int vqid = map_queue(&c);
  if (vqid == 0) return;
  add_program(&c, addr(counts), addr(arguments), 64 * 4, 0);
  dispatch_direct(&c, 1);
  /* The add program's buffers once too, so that the host holds them all
     before the indirect dispatch binds them. */
  add_program(&c, addr(input_words()), addr(output_words()), kWords * 4, kAddend);
  dispatch_direct(&c, 1);
  check("compute queue dispatch writing the counts ends", run_queue(&c, vqid));
  prepare_add(0x6300);
  vqid = map_queue(&c);
  if (vqid == 0) return;
  add_program(&c, addr(input_words()), addr(output_words()), kWords * 4, kAddend);
  queue_dispatch_indirect(&c, addr(arguments));
  check("compute queue dispatch of shader-written counts ends",
        run_queue(&c, vqid) && added(0x6300, kWords / 64));
}

/* Many spans on compute queue 1 of pipe 0: each a dispatch of one group
   and a RELEASE_MEM of the next label value, more than the 2,048 spans of a
   span-statistics window. The output words and the last label are printed,
   for the routes to compare. */
static void queue_spans(void) {
  enum { kSpans = 2100, kRingDwords = 0x8000 };
  prepare_add(0x5800);
  uint32_t *ring = at_offset(0xc0000);
  uint32_t *read_ptr = at_offset(0xbf000);
  const int vqid = sceGnmMapComputeQueue(0, 1, addr(ring), kRingDwords, read_ptr);
  check("map compute queue", vqid > 0);
  if (vqid <= 0) return;
  Commands c = {ring, 0};
  add_program(&c, addr(input_words()), addr(output_words()), kWords * 4, kAddend);
  for (int span = 0; span < kSpans; span++) {
    dispatch_direct(&c, 1);
    put(&c, 0xc0054902u); /* RELEASE_MEM: end of pipe, 32-bit data */
    put(&c, 0x514);
    put(&c, 1u << 29);
    put(&c, (uint32_t)addr(label));
    put(&c, (uint32_t)(addr(label) >> 32));
    put(&c, ++label_value);
    put(&c, 0);
  }
  sceGnmDingDong((uint32_t)vqid, c.at);
  /* However slowly the spans run, the label moves on with each: only a
     label that stands still for the whole GPU wait in a row is a stall. */
  int arrived = 0;
  uint32_t seen = *label;
  for (uint32_t still = 0; still < GPU_WAIT_MICROSECONDS / 2000 && !arrived; still++) {
    arrived = *label == label_value;
    if (*label != seen) {
      seen = *label;
      still = 0;
    }
    if (!arrived) sceKernelUsleep(2000);
  }
  check("2100 compute spans end", arrived && added(0x5800, 1));
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kWords; i++) sum = sum * 31 + output_words()[i];
  guest_print_hex("  output sum ", sum);
  guest_print_hex("  last label ", *label);
  check("unmap compute queue", sceGnmUnmapComputeQueue((uint32_t)vqid) == 0);
}

/* --- a draw of vertices a dispatch wrote -------------------------------------------- */

static uint32_t float_bits(float f) {
  union {
    float f;
    uint32_t u;
  } v = {f};
  return v.u;
}

static volatile uint32_t *target_pixels(void) { return (volatile uint32_t *)at_offset(0x70000); }

static void vertices_drawn(int read_vertices) {
  /* One triangle over the whole target (position, then colour, 32 bytes a
     vertex), written by the CPU to the input; the dispatch copies it to the
     vertex buffer the draw reads (addend 0). */
  static const float triangle[3][8] = {
      {-1.0f, -1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f},
      {3.0f, -1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f},
      {-1.0f, 3.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f},
  };
  uint32_t *source = at_offset(0x60000);
  uint32_t *vertices = at_offset(0x61000);
  memcpy(source, triangle, sizeof triangle);
  memset(vertices, 0, 0x1000);
  for (uint32_t i = 0; i < kTargetWidth * kTargetHeight; i++) target_pixels()[i] = kBackground;
  uint32_t *table = at_offset(0x62000);
  for (uint32_t attribute = 0; attribute < 2; attribute++) {
    /* Stride 32, three records, 32_32_32_32 float, XYZW. */
    const uint64_t base = addr(vertices) + 16 * attribute;
    uint32_t *sharp = table + 4 * attribute;
    sharp[0] = (uint32_t)base;
    sharp[1] = ((uint32_t)(base >> 32) & 0xff) | (32u << 16);
    sharp[2] = 3;
    sharp[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (7u << 12) | (14u << 15);
  }
  const uint32_t *vs_code = at_offset(0xa000);
  const uint32_t *ps_code = at_offset(0xb000);
  const uint32_t *fetch_code = at_offset(0xc000);

  Commands c = {commands, 0};
  c.at = sceGnmDrawInitDefaultHardwareState350(commands, 256);
  add_program(&c, addr(source), addr(vertices), sizeof triangle, 0);
  dispatch_direct(&c, 1);
  const uint32_t vs_regs[7] = {(uint32_t)(addr(vs_code) >> 8), 0, 0x82, 4 << 1, 0, 4, 0};
  const uint32_t ps_regs[12] = {
      (uint32_t)(addr(ps_code) >> 8), 0, 0x81, 0, 0, 9, 2, 2, 1, 0, 0x10, 0xf};
  check("vertex shader set", sceGnmSetVsShader(commands + c.at, 29, vs_regs, 0) == 0);
  c.at += 29;
  check("pixel shader set", sceGnmSetPsShader350(commands + c.at, 40, ps_regs) == 0);
  c.at += 40;
  const uint32_t vs_user_data[4] = {(uint32_t)addr(fetch_code), (uint32_t)(addr(fetch_code) >> 32),
                                    (uint32_t)addr(table), (uint32_t)(addr(table) >> 32)};
  put(&c, 0xc0047600u); /* SET_SH_REG SPI_SHADER_USER_DATA_VS_0..3 */
  put(&c, 0x04c);
  for (uint32_t i = 0; i < 4; i++) put(&c, vs_user_data[i]);
  set_context(&c, 0x191, 0); /* SPI_PS_INPUT_CNTL_0: parameter 0 */
  put(&c, 0xc0017900u);      /* SET_UCONFIG_REG VGT_PRIMITIVE_TYPE: triangle list */
  put(&c, 0x242);
  put(&c, 4);
  /* Colour target 0: 8_8_8_8 unorm, linear aligned, 64 x 16. */
  const uint32_t target[13] = {(uint32_t)(addr(target_pixels()) >> 8),
                               kTargetWidth / 8 - 1,
                               kTargetWidth * kTargetHeight / 64 - 1,
                               0,
                               10u << 2,
                               8,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0};
  put(&c, 0xc00d6900u);
  put(&c, 0x318);
  for (uint32_t i = 0; i < 13; i++) put(&c, target[i]);
  put(&c, 0xc0001000u); /* the target's extent hint */
  put(&c, ((uint32_t)kTargetHeight << 16) | kTargetWidth);
  set_context(&c, 0x08e, 0xf);        /* CB_TARGET_MASK */
  set_context(&c, 0x202, 0xcc0010);   /* CB_COLOR_CONTROL: normal, copy */
  set_context(&c, 0x1e0, 0x00010001); /* CB_BLEND0_CONTROL: off */
  set_context(&c, 0x010, 0);          /* DB_Z_INFO: no depth */
  set_context(&c, 0x011, 0);
  set_context(&c, 0x200, 0);
  const uint32_t br = ((uint32_t)kTargetHeight << 16) | kTargetWidth;
  const uint32_t scissors[][3] = {{0x00c, 0, br}, {0x090, 0x80000000u, br}, {0x094, 0, br}};
  for (uint32_t i = 0; i < 3; i++) {
    put(&c, 0xc0026900u);
    put(&c, scissors[i][0]);
    put(&c, scissors[i][1]);
    put(&c, scissors[i][2]);
  }
  put(&c, 0xc0036900u); /* WINDOW_OFFSET, WINDOW_SCISSOR_TL/BR */
  put(&c, 0x080);
  put(&c, 0);
  put(&c, 0x80000000u);
  put(&c, br);
  put(&c, 0xc0026900u); /* PA_SC_VPORT_ZMIN/ZMAX_0 */
  put(&c, 0x0b4);
  put(&c, float_bits(0.0f));
  put(&c, float_bits(1.0f));
  const uint32_t viewport[6] = {float_bits(kTargetWidth / 2.0f),
                                float_bits(kTargetWidth / 2.0f),
                                float_bits(kTargetHeight / 2.0f),
                                float_bits(kTargetHeight / 2.0f),
                                float_bits(0.5f),
                                float_bits(0.5f)};
  put(&c, 0xc0066900u);
  put(&c, 0x10f);
  for (uint32_t i = 0; i < 6; i++) put(&c, viewport[i]);
  set_context(&c, 0x206, 0x43f);   /* PA_CL_VTE_CNTL */
  set_context(&c, 0x204, 0x80000); /* PA_CL_CLIP_CNTL */
  set_context(&c, 0x205, 0);       /* PA_SU_SC_MODE_CNTL: no culling */
  check("draw built", sceGnmDrawIndexAuto(commands + c.at, 7, 3, 0) == 0);
  c.at += 7;
  end_of_pipe(&c);
  check("dispatch and draw end", submit_and_wait(&c));
  if (read_vertices) {
    int vertices_written = 1;
    for (uint32_t i = 0; i < 24; i++) {
      if (((volatile uint32_t *)vertices)[i] != source[i]) vertices_written = 0;
    }
    check("the dispatch wrote the vertices", vertices_written);
  }
  char linear[8] = {0};
  if (guest_env("TOVI_READBACK_LINEAR", linear, sizeof linear) && linear[0] == '1') {
    uint32_t covered = 0;
    for (uint32_t i = 0; i < kTargetWidth * kTargetHeight; i++) {
      covered += target_pixels()[i] == kTriangleColour;
    }
    guest_print_hex("  covered pixels ", covered);
    check("the draw took the dispatch's vertices", covered == kTargetWidth * kTargetHeight);
  }
}

/* FNV-1a over `count` words: the checksums a test compares between runs. */
static uint64_t words_checksum(uint64_t sum, const volatile uint32_t *words, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) sum = (sum ^ words[i]) * 1099511628211ull;
  return sum;
}

/* --- the list-driven copy program ------------------------------------------------- */

typedef struct {
  uint32_t destination, source, count_minus_one;
} CopyEntry;

/* Dispatches the copy program over `entries` entries at `list`; copies
   from the word array at 0x40000 to the one at 0x50000. */
static int copy_dispatch(uint64_t list, uint32_t entries) {
  uint32_t user_data[12];
  buffer_sharp(user_data, list, 12, entries);
  buffer_sharp(user_data + 4, addr(at_offset(0x40000)), 4, 4096);
  buffer_sharp(user_data + 8, addr(at_offset(0x50000)), 4, 4096);
  Commands c = {commands, 0};
  compute_program(&c, at_offset(0x9000), user_data, 12);
  dispatch_direct(&c, entries);
  end_of_pipe(&c);
  return submit_and_wait(&c);
}

static void prepare_copy(void) {
  uint32_t *source = at_offset(0x40000);
  volatile uint32_t *destination = (volatile uint32_t *)at_offset(0x50000);
  for (uint32_t i = 0; i < 4096; i++) {
    source[i] = 0x70000000u + i;
    destination[i] = 0;
  }
}

/* Destination words as the entries say: each copies count words. */
static int copied_as_listed(const CopyEntry *entries, uint32_t count) {
  static uint32_t want[4096];
  for (uint32_t i = 0; i < 4096; i++) want[i] = 0;
  for (uint32_t e = 0; e < count; e++) {
    for (uint32_t t = 0; t <= entries[e].count_minus_one; t++) {
      want[entries[e].destination + t] = 0x70000000u + entries[e].source + t;
    }
  }
  const volatile uint32_t *destination = (const volatile uint32_t *)at_offset(0x50000);
  for (uint32_t i = 0; i < 4096; i++) {
    if (destination[i] != want[i]) {
      guest_print_hex("  word ", i);
      guest_print_hex("  holds ", destination[i]);
      return 0;
    }
  }
  return 1;
}

static const CopyEntry kCopyEntries[] = {
    {0, 100, 9}, {20, 2000, 0}, {40, 7, 63}, {200, 4000, 31}, {1000, 0, 1},
};

static void copy_list(void) {
  prepare_copy();
  CopyEntry *list = (CopyEntry *)at_offset(0x31000);
  memcpy(list, kCopyEntries, sizeof kCopyEntries);
  const uint32_t count = sizeof kCopyEntries / sizeof kCopyEntries[0];
  check("copy program of 5 entries",
        copy_dispatch(addr(list), count) && copied_as_listed(kCopyEntries, count));
}

/* --- hostile cases ---------------------------------------------------------------- */

/* A region of `bytes` whose upper half is unmapped again. */
static uint8_t *half_mapped(uint64_t bytes) {
  void *region = 0;
  if (sceKernelMapFlexibleMemory(&region, bytes, 0x33, 0) != 0) return 0;
  if (sceKernelMunmap((uint8_t *)region + bytes / 2, bytes / 2) != 0) return 0;
  return (uint8_t *)region;
}

static void hostile_indirect(const char *name) {
  uint8_t *region = half_mapped(0x20000);
  check("half-mapped region", region != 0);
  uint64_t base = 0;
  if (text_is(name, "indirect-unmapped")) base = addr(region + 0x10000);
  if (text_is(name, "indirect-past-40-bits")) base = 0x10000000000ull + 0x1000;
  if (text_is(name, "indirect-straddles-end")) base = addr(region + 0x10000 - 4);
  if (text_is(name, "indirect-at-0")) base = 0;
  if (text_is(name, "indirect-unaligned")) base = addr(region + 0x1002);
  if (base + 12 > addr(region) && base < addr(region) + 0x10000) {
    uint32_t *arguments = (uint32_t *)(uintptr_t)base;
    arguments[0] = 1; /* the mapped word of the straddling block */
  }
  if (text_is(name, "indirect-huge-groups")) {
    base = addr(region + 0x2000);
    uint32_t *arguments = (uint32_t *)(uintptr_t)base;
    arguments[0] = 0xffffffffu;
    arguments[1] = 1;
    arguments[2] = 1;
  }
  prepare_add(0x6000);
  Commands c = {commands, 0};
  add_program(&c, addr(input_words()), addr(output_words()), kWords * 4, kAddend);
  dispatch_indirect(&c, base, 0);
  end_of_pipe(&c);
  check("hostile indirect dispatch ends", submit_and_wait(&c) && added(0x6000, 0));
}

/* A dispatch writes the group counts 2^32 - 1, 1, 1 (its input plus 0)
   that an indirect dispatch of the same command buffer reads: the host
   bounds them on the GPU by the device's limit, so that the submission
   ends with every word of the add program's buffers written. */
static void shader_written_groups(void) {
  uint32_t *counts = at_offset(0x32000);
  uint32_t *arguments = at_offset(0x33000);
  for (uint32_t i = 0; i < 64; i++) counts[i] = arguments[i] = 0;
  counts[0] = 0xffffffffu;
  counts[1] = 1;
  counts[2] = 1;
  prepare_add(0x6200);
  Commands c = {commands, 0};
  add_program(&c, addr(counts), addr(arguments), 64 * 4, 0);
  dispatch_direct(&c, 1);
  add_program(&c, addr(input_words()), addr(output_words()), kWords * 4, kAddend);
  dispatch_indirect(&c, addr(arguments), 0);
  end_of_pipe(&c);
  check("indirect dispatch of shader-written counts ends",
        submit_and_wait(&c) && added(0x6200, kWords / 64));
}

static void hostile_copy_list(void) {
  /* The list's V# names 64 entries; the mapping ends after the third. */
  uint8_t *region = half_mapped(0x20000);
  check("half-mapped region", region != 0);
  if (!region) return;
  CopyEntry *list = (CopyEntry *)(region + 0x10000 - 3 * sizeof(CopyEntry));
  memcpy(list, kCopyEntries, 3 * sizeof(CopyEntry));
  prepare_copy();
  check("copy list past its mapping ends", copy_dispatch(addr(list), 64));
}

/* Direct dispatches of more groups than the device takes (65535 in each
   dimension on lavapipe; 2^16 in Y, or 2^32 - 1 in all three) or of no
   groups in a dimension: nothing is written, and the stream goes on. */
static void hostile_groups(const char *name) {
  uint32_t x = 0xffffffffu, y = 0xffffffffu, z = 0xffffffffu;
  if (text_is(name, "groups-y-over-limit")) x = 1, y = 0x10000, z = 1;
  if (text_is(name, "groups-zero-x")) x = 0, y = 1, z = 1;
  if (text_is(name, "groups-zero-z")) x = 4, y = 1, z = 0;
  prepare_add(0x6100);
  Commands c = {commands, 0};
  add_program(&c, addr(input_words()), addr(output_words()), kWords * 4, kAddend);
  dispatch_groups(&c, x, y, z);
  end_of_pipe(&c);
  check("hostile group counts ends", submit_and_wait(&c) && added(0x6100, 0));
}

/* A copy list whose two entries lie 100 MiB apart in the source (two
   copies) and write overlapping destination words: the second copy
   follows the first. */
static void copy_list_runs(void) {
  const uint64_t bytes = 0x8000000; /* 128 MiB */
  void *region = 0;
  check("map 128 MiB", sceKernelMapFlexibleMemory(&region, bytes, 0x33, 0) == 0);
  if (!region) return;
  uint32_t *source = (uint32_t *)region;
  const uint32_t far = (100u << 20) / 4;
  for (uint32_t i = 0; i < 64; i++) {
    source[i] = 0x70000000u + i;
    source[far + i] = 0x71000000u + i;
  }
  volatile uint32_t *destination = (volatile uint32_t *)at_offset(0x50000);
  for (uint32_t i = 0; i < 64; i++) destination[i] = 0;
  CopyEntry *list = (CopyEntry *)at_offset(0x31000);
  const CopyEntry entries[2] = {{0, far, 15}, {8, 0, 15}};
  memcpy(list, entries, sizeof entries);
  uint32_t user_data[12];
  buffer_sharp(user_data, addr(list), 12, 2);
  buffer_sharp(user_data + 4, addr(source), 4, (uint32_t)(bytes / 4));
  buffer_sharp(user_data + 8, addr(destination), 4, 4096);
  Commands c = {commands, 0};
  compute_program(&c, at_offset(0x9000), user_data, 12);
  dispatch_direct(&c, 2);
  end_of_pipe(&c);
  int ok = submit_and_wait(&c);
  for (uint32_t i = 0; i < 24 && ok; i++) {
    const uint32_t want = i < 8 ? 0x71000000u + i : 0x70000000u + (i - 8);
    if (destination[i] != want) {
      guest_print_hex("  word ", i);
      guest_print_hex("  holds ", destination[i]);
      ok = 0;
    }
  }
  check("copy list in two runs ends", ok);
}

GUEST_EXPORT void _start(void *args, guest_exit_fn exit_callback) {
  (void)args;
  (void)exit_callback;
  void *mapped = 0;
  check("map memory", sceKernelMapFlexibleMemory(&mapped, kMemory, 0x33, 0) == 0);
  memory = (uint8_t *)mapped;
  commands = at_offset(0);
  label = (volatile uint32_t *)at_offset(0x4000);
  *label = 0;
  memcpy(at_offset(0x8000), gnm_add_words, sizeof gnm_add_words);
  memcpy(at_offset(0x9000), gnm_copy_list, sizeof gnm_copy_list);
  memcpy(at_offset(0xa000), gnm_vertex, sizeof gnm_vertex);
  memcpy(at_offset(0xb000), gnm_pixel, sizeof gnm_pixel);
  memcpy(at_offset(0xc000), gnm_fetch, sizeof gnm_fetch);
  check("create queue", sceKernelCreateEqueue(&queue, "compute") == 0);
  check("add end-of-pipe event", sceGnmAddEqEvent(queue, 64, 0) == 0);

  char name[64] = {0};
  guest_env("TOVI_GUEST_CASE", name, sizeof name);
  if (name[0] == 0) {
    direct_dispatch("direct dispatch of 16 groups", 0x1000, 16);
    direct_dispatch("direct dispatch of 3 groups", 0x2000, 3);
    indirect_dispatch();
    queue_dispatch(0);
    vertices_drawn(1);
    copy_list();
  } else if (text_is(name, "draw")) {
    vertices_drawn(0);
    guest_print_hex("failures: ", (uint64_t)failures);
    exit(failures);
  } else if (text_is(name, "queue-spans")) {
    queue_spans();
  } else if (text_is(name, "queue-indirect-past-40-bits")) {
    queue_dispatch(0xffff00000000ull);
  } else if (text_is(name, "copy-list-past-mapping")) {
    hostile_copy_list();
  } else if (text_is(name, "copy-list-runs")) {
    copy_list_runs();
  } else if (text_is(name, "indirect-shader-written-groups")) {
    shader_written_groups();
  } else if (text_is(name, "queue-shader-written-groups")) {
    queue_shader_written_groups();
  } else if (name[0] == 'g') {
    hostile_groups(name);
  } else {
    hostile_indirect(name);
  }
  /* Whatever came before, a plain dispatch still works. */
  direct_dispatch("plain dispatch afterwards", 0x7000, 4);
  if (name[0] == 0) {
    /* What the shaders left in guest memory, and the drawn target (read
       back with TOVI_READBACK_LINEAR=1), for tests that compare routes. */
    uint64_t sum = words_checksum(1469598103934665603ull, output_words(), kWords);
    sum = words_checksum(sum, (const volatile uint32_t *)at_offset(0x50000), 4096);
    guest_print_hex("guest words checksum: ", sum);
    char linear[8] = {0};
    if (guest_env("TOVI_READBACK_LINEAR", linear, sizeof linear) && linear[0] == '1') {
      guest_print_hex("target checksum: ", words_checksum(1469598103934665603ull, target_pixels(),
                                                          kTargetWidth * kTargetHeight));
    }
  }
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}
