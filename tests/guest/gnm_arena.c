/* A synthetic image laid out as the supported game build keeps its
   particle arena: the frame-start code at image offset 0x29CC84 (with the
   two stretches after it and the function at 0x3EE160 that the late-read
   patch checks and rewrites), the functions they call as plain returns,
   and the arena record at 0x7D3EB10 (the arena's base, and at +0x28 the
   index of the half the frame discards) in a zero-filled segment that
   reaches past 125 MiB. The link places the two sections at their image
   offsets (gnm_guest.cmake); mkboot writes the image with holes.

   Every frame the CPU names the half (the halves switch every frame) and
   calls the frame-start code, which with ORVANE_PARTICLE_LATE_READ and
   ORVANE_PARTICLE_ARENA_DISCARD calls the arena-discard hook. A first
   command buffer then has three dispatches write 64 words each into three
   pages of the half and one a scratch word, a second one (after the first
   one's end-of-pipe label arrived) another scratch word; the CPU reads
   each scratch word after its label (the read fault submits the batch
   that wrote it, as the game's frame goes on in further batches), then
   the game submits the frame (sceGnmSubmitDone, where the arena read
   prefetch is posted) and the CPU reads back the three pages of the half
   and checks every word. The status is the
   number of failed checks; the last line is the checksum of every word
   read.

   TOVI_GUEST_CASE picks a hostile arena record: "base-unmapped" (a base
   in the arena's address range where nothing is mapped), "base-high" (a
   base past the range), "index-bad" (a half index of 7) and
   "half-unmapped" (the second half unmapped by the game; the frames that
   name it write and read the last pages of the first half instead, beside
   the unmapped neighbour). In each the dispatches go to mapped memory and
   the words read must be the GPU's. TOVI_GUEST_FRAMES sets the number of
   frames (default 1030: the prefetch's statistics line comes at its
   1,024th call). */
#include "gpu_guest.h"
#include "gnm_compute_shaders.h"

int sceKernelUsleep(unsigned microseconds);

__asm__(
    ".section .arena_game_text,\"ax\",@progbits\n"
    /* The frame-start code as the patch expects it: a call, the two
       address loads and the load of the call's argument, and a call. */
    /* The caller's entry: the patch's cave uses RBX as the game's
       function around it may, so the entry keeps it for the C caller. */
    ".globl arena_frame_start\n"
    ".hidden arena_frame_start\n"
    "arena_frame_start:\n"
    "  push %rbx\n"
    "  call arena_frame_code\n"
    "  pop %rbx\n"
    "  ret\n"
    "  .org 0x29CC84 - 0x29C000, 0xcc\n"
    "arena_frame_code:\n"
    "  .byte 0xe8, 0x47, 0xec, 0x17, 0x00\n"
    "  .byte 0x48, 0x8d, 0x05, 0x40, 0xf0, 0xc7, 0x00\n"
    "  .byte 0x48, 0x8d, 0x3d, 0x79, 0x1e, 0xaa, 0x07\n"
    "  .byte 0x48, 0x8b, 0xb0, 0xa0, 0xdc, 0x01, 0x00\n"
    "  .byte 0xe8, 0x2d, 0x1b, 0x15, 0x00\n"
    "  ret\n"
    /* The two later stretches the patch checks (never run here). */
    "  .org 0x29CD14 - 0x29C000, 0xcc\n"
    "  .byte 0x48, 0x8d, 0x1d, 0xf5, 0x1d, 0xaa, 0x07, 0x48, 0x89, 0xdf\n"
    "  .byte 0xe8, 0xcd, 0x11, 0x15, 0x00\n"
    "  .org 0x29CD53 - 0x29C000, 0xcc\n"
    "  .byte 0x48, 0x89, 0xdf, 0xe8, 0x15, 0x17, 0x15, 0x00\n"
    /* The functions the code and the patch's cave call. */
    "  .org 0x3EDEF0 - 0x29C000, 0xcc\n"
    "  ret\n"
    /* The function the cave replaces. */
    "  .org 0x3EE160 - 0x29C000, 0xcc\n"
    "  .byte 0x55, 0x48, 0x89, 0xe5, 0x53, 0x50, 0x48, 0x8b, 0x5f, 0x58, 0xeb, 0x13\n"
    "  .byte 0x0f, 0x1f, 0x40, 0x00, 0x48, 0x89, 0xdf, 0xe8, 0x58, 0x5d, 0x00, 0x00\n"
    "  .byte 0x48, 0x8b, 0x9b, 0xb0, 0x00, 0x00, 0x00, 0x48, 0x85, 0xdb, 0x75, 0xec\n"
    "  .byte 0x48, 0x83, 0xc4, 0x08, 0x5b, 0x5d, 0xc3, 0x90, 0x90, 0x90, 0x90, 0x90\n"
    "  .org 0x3EE470 - 0x29C000, 0xcc\n"
    "  ret\n"
    "  .org 0x3EE7D0 - 0x29C000, 0xcc\n"
    "  ret\n"
    "  .org 0x41B8D0 - 0x29C000, 0xcc\n"
    "  ret\n"
    /* Zero-filled data from 0xF39000 (the word the code loads lies at
       0xF39970) to the arena record. */
    ".section .arena_game_data,\"aw\",@nobits\n"
    "  .org 0x7D3EB10 - 0xF39000\n"
    ".globl arena_record\n"
    ".hidden arena_record\n"
    "arena_record:\n"
    "  .skip 0x40\n"
    ".text\n");

void arena_frame_start(void);
extern volatile uint64_t arena_record[8];

enum {
  kMemory = 0x100000,
  kHalf = 0x1E00000,
  kGroupWords = 64,
  kAddend = 0x100,
  kDefaultFrames = 1030,
};

/* The pages of a half the first command buffer writes. */
static const uint32_t kPages[3] = {0, 3, 17};

static uint8_t *memory;
static uint32_t *commands;
static volatile uint32_t *label;
static uint32_t label_value;
static int64_t queue;
static uint64_t checksum;

static uint64_t addr(const volatile void *p) { return (uint64_t)(uintptr_t)p; }

static uint32_t *at_offset(uint32_t offset) { return (uint32_t *)(memory + offset); }

typedef struct {
  uint32_t *words;
  uint32_t at;
} Commands;

static void put(Commands *c, uint32_t word) { c->words[c->at++] = word; }

static void set_sh(Commands *c, uint32_t reg, const uint32_t *values, uint32_t count) {
  put(c, 0xc0007602u | (count << 16));
  put(c, reg);
  for (uint32_t i = 0; i < count; i++) put(c, values[i]);
}

static void buffer_sharp(uint32_t *sharp, uint64_t base, uint32_t bytes) {
  sharp[0] = (uint32_t)base;
  sharp[1] = (uint32_t)(base >> 32) & 0xff;
  sharp[2] = bytes;
  sharp[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (4u << 12) | (4u << 15);
}

/* One group of the add program (shaders/add_words.s): 64 words of `input`
   plus the addend into `output`. */
static void add_dispatch(Commands *c, uint64_t input, uint64_t output) {
  const uint32_t initiator = 1;
  set_sh(c, 0x200, &initiator, 1);
  const uint32_t threads[3] = {64, 1, 1};
  set_sh(c, 0x207, threads, 3);
  const uint64_t code = addr(at_offset(0x8000));
  const uint32_t program[2] = {(uint32_t)(code >> 8), (uint32_t)(code >> 40)};
  set_sh(c, 0x20c, program, 2);
  const uint32_t resources[2] = {0x81, (9u << 1) | (1u << 7)};
  set_sh(c, 0x212, resources, 2);
  uint32_t user_data[9];
  buffer_sharp(user_data, input, kGroupWords * 4);
  buffer_sharp(user_data + 4, output, kGroupWords * 4);
  user_data[8] = kAddend;
  set_sh(c, 0x240, user_data, 9);
  put(c, 0xc0031502u);
  put(c, 1);
  put(c, 1);
  put(c, 1);
  put(c, 1);
}

static void end_of_pipe(Commands *c) {
  const uint64_t address = addr(label);
  put(c, 0xc0044700u);
  put(c, 0x514);
  put(c, (uint32_t)address);
  put(c, ((uint32_t)(address >> 32) & 0xffff) | (2u << 24) | (1u << 29));
  put(c, ++label_value);
  put(c, 0);
}

static int submit(Commands *c) {
  const uint32_t *dcbs[] = {c->words};
  uint32_t sizes[] = {c->at * 4};
  return sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0;
}

/* Waits for end-of-pipe events until the label holds `value`. */
static int wait_label(uint32_t value) {
  for (int i = 0; i < 64 && *label != value; i++) {
    Event event;
    int count = 0;
    if (wait_gpu_events(queue, &event, 1, &count) != 0) return 0;
  }
  return *label == value;
}

static uint32_t seed_of(uint32_t frame, uint32_t page) { return (frame << 12) ^ (page << 4); }

/* One frame: the arena record, the frame-start code, the two command
   buffers, the frame's submit and the reads. */
static int frame(uint32_t f, uint64_t base, uint64_t index, uint64_t written_half,
                 uint32_t page_shift) {
  arena_record[0] = base;
  arena_record[5] = index;
  arena_frame_start();
  Commands a = {commands, 0};
  for (uint32_t p = 0; p < 3; p++) {
    uint32_t *input = at_offset(0x10000 + p * 0x1000);
    for (uint32_t i = 0; i < kGroupWords; i++) input[i] = seed_of(f, p) + 3 * i;
    add_dispatch(&a, addr(input), written_half + (uint64_t)(kPages[p] + page_shift) * 4096);
  }
  /* A scratch word read after the label: its fault submits the batch
     that wrote the arena. */
  add_dispatch(&a, addr(at_offset(0x10000)), addr(at_offset(0x20000)));
  end_of_pipe(&a);
  int ok = submit(&a) && wait_label(label_value) &&
           *(volatile uint32_t *)at_offset(0x20000) == seed_of(f, 0) + kAddend;
  /* Another batch, as the game's frame goes on after its particle work,
     submitted the same way. */
  Commands b = {commands + 0x800, 0};
  add_dispatch(&b, addr(at_offset(0x10000)), addr(at_offset(0x21000)));
  end_of_pipe(&b);
  ok = ok && submit(&b) && wait_label(label_value) &&
       *(volatile uint32_t *)at_offset(0x21000) == seed_of(f, 0) + kAddend;
  if (!ok || sceGnmSubmitDone() != 0) return 0;
  for (uint32_t p = 0; p < 3; p++) {
    const volatile uint32_t *words =
        (const volatile uint32_t *)(uintptr_t)(written_half +
                                               (uint64_t)(kPages[p] + page_shift) * 4096);
    for (uint32_t i = 0; i < kGroupWords; i++) {
      const uint32_t word = words[i];
      checksum = checksum * 31 + word;
      if (word != seed_of(f, p) + 3 * i + kAddend) {
        if (ok) {
          guest_print_hex("  frame ", f);
          guest_print_hex("  page ", kPages[p]);
          guest_print_hex("  word ", i);
          guest_print_hex("  holds ", word);
        }
        ok = 0;
      }
    }
  }
  return ok;
}

static uint32_t frames_asked(void) {
  char text[16] = {0};
  if (!guest_env("TOVI_GUEST_FRAMES", text, sizeof text)) return kDefaultFrames;
  uint32_t n = 0;
  for (const char *p = text; *p >= '0' && *p <= '9'; p++) n = n * 10 + (uint32_t)(*p - '0');
  return n == 0 ? kDefaultFrames : n;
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
  check("create queue", sceKernelCreateEqueue(&queue, "arena") == 0);
  check("add end-of-pipe event", sceGnmAddEqEvent(queue, 64, 0) == 0);
  void *arena = 0;
  check("map the arena", sceKernelMapFlexibleMemory(&arena, 2 * kHalf, 0x33, 0) == 0);
  const uint64_t arena_base = addr(arena);
  check("arena in its address range", arena_base >= (4ull << 30) && arena_base < (64ull << 30));

  char name[64] = {0};
  guest_env("TOVI_GUEST_CASE", name, sizeof name);
  const uint32_t frames = frames_asked();
  uint32_t bad_frames = 0;
  int half_unmapped = 0;
  if (text_is(name, "half-unmapped")) {
    half_unmapped = sceKernelMunmap((uint8_t *)arena + kHalf, kHalf) == 0;
    check("unmap the second half", half_unmapped);
  }
  for (uint32_t f = 0; f < frames; f++) {
    const uint64_t index = f & 1;
    uint64_t base = arena_base;
    uint64_t named = index;
    uint64_t written = arena_base + index * kHalf;
    uint32_t shift = 0;
    if (text_is(name, "base-unmapped")) {
      /* 60 GiB: inside the arena's range, where nothing is mapped. */
      base = 0xF00000000ull;
      written = arena_base;
    } else if (text_is(name, "base-high")) {
      base = 1ull << 40;
    } else if (text_is(name, "index-bad")) {
      named = 7;
      written = arena_base;
    } else if (half_unmapped && index == 1) {
      /* The last pages of the first half, beside the unmapped second. */
      written = arena_base;
      shift = kHalf / 4096 - 18;
    }
    if (!frame(f, base, named, written, shift)) bad_frames++;
  }
  guest_print_hex("frames: ", frames);
  check("every frame read the GPU's words", bad_frames == 0);
  guest_print_hex("failures: ", (uint64_t)failures);
  guest_print_hex("checksum: ", checksum);
  exit(failures);
}
