/* The demo game. It runs the runner's main sequence (its linked module has
   run before the entry; it registers its heap, the environment hook and an
   exit handler and reads its process parameters), then plays and draws as
   a game does. A thread of its own opens an audio output port and plays a
   short tone through it (sceAudioOutOutput paces it to the audio rate).
   The main thread maps direct memory for its command buffers, shader code,
   data, texture and two 1280x720 display buffers, generates the texture,
   opens video out and draws frame after frame until the window closes.
   Each frame the CPU rewrites the frame's turn constants in place (pages
   the GPU has read by then, so the stores take the page-protection fault
   path) and submits two command buffers with the flip: the first, built
   with the graphics driver's builders, dispatches the compute program that
   writes the turned triangle's vertices and waits for it; the second, the
   builders' and the demo's own packets, clears the frame with a triangle
   over it, draws the triangle from the vertices the dispatch wrote and the
   quad with the texture, and ends with an end-of-pipe label write. The
   demo waits for the flip on a kernel event queue.

   At frame 2 it prints its end-of-pipe label and flip count and "demo:
   frame 2 on screen"; the triangle then turns on until the window closes.

   Environment: TOVI_DEMO_FRAMES=N turns the triangle for N frames, prints
   those figures at frame N with the time per frame, and then draws frame
   N again and again (the same picture, still flipped, so the menu opens
   over it); TOVI_DEMO_EXIT=1 exits at that frame (frame 2 without
   TOVI_DEMO_FRAMES) once the tone has played; TOVI_DEMO_TILING=tiled uses
   tiled display buffers (linear otherwise); TOVI_DEMO_DRAWS=N draws the
   triangle N times per frame (the benchmark's variant);
   TOVI_DEMO_VERTEX=direct reads the vertices through the vertex program's
   own buffer bindings instead of the fetch subroutine's vertex inputs;
   TOVI_DEMO_INDEXED=1 draws each triangle from three 32-bit indices in
   memory instead of auto-generated ones (the same picture). Under
   "--cpu-only" there is no graphics library: the demo exits after its
   start sequence, without the tone. */
#include "console_gpu.h"
#include "demo_shaders.h"
#include "triangle.h"

int demo_lib_version(void);

int sceKernelAllocateDirectMemory(int64_t start, int64_t end, uint64_t length, uint64_t alignment,
                                  int type, int64_t *offset);
int sceKernelMapDirectMemory(void **address, uint64_t length, int protection, int flags,
                             int64_t offset, uint64_t alignment);
uint64_t sceKernelReadTsc(void);
uint64_t sceKernelGetTscFrequency(void);
uint32_t sceGnmDrawInitDefaultHardwareState350(uint32_t *cmd, uint32_t size);
int sceGnmSetVsShader(uint32_t *cmd, uint32_t size, const uint32_t *vs_regs, uint32_t modifier);
int sceGnmSetPsShader350(uint32_t *cmd, uint32_t size, const uint32_t *ps_regs);
int sceGnmSetCsShader(uint32_t *cmd, uint32_t size, const uint32_t *cs_regs);
int sceGnmDrawIndexAuto(uint32_t *cmd, uint32_t size, uint32_t count, uint32_t flags);
int sceGnmDrawIndex(uint32_t *cmd, uint32_t size, uint32_t count, uint64_t indices, uint32_t flags,
                    uint32_t type);
int sceGnmDispatchDirect(uint32_t *cmd, uint32_t size, uint32_t groups_x, uint32_t groups_y,
                         uint32_t groups_z, uint32_t flags);

typedef struct guest_thread *ScePthread;
int scePthreadCreate(ScePthread *thread, const void *attributes, void *(*entry)(void *),
                     void *argument, const char *name);
int scePthreadJoin(ScePthread thread, void **value);
int sceAudioOutInit(void);
int sceAudioOutOpen(int user, int type, int index, uint32_t length, uint32_t frequency,
                    uint32_t parameter);
int sceAudioOutOutput(int handle, const void *data);
int sceAudioOutClose(int handle);

GUEST_EXPORT struct {
  uint64_t size;
  uint32_t magic, entry_count;
  uint32_t sdk_version, unused[11];
} sceProcessParam = {64, 0x4942524f, 1, 0x04508101, {0}};

static uint64_t heap_api[4];

static void goodbye(void *argument) { guest_print((const char *)argument); }

/* --- the process's own command line and environment ---------------------- */

/* The NUL-separated contents of /proc/self/<name> in `out`; their length. */
static long read_proc(const char *path, char *out, long size) {
  long fd = guest_syscall3(2, (long)path, 0, 0);
  if (fd < 0) return 0;
  long total = 0;
  for (;;) {
    long n = guest_syscall3(0, fd, (long)(out + total), size - 1 - total);
    if (n <= 0) break;
    total += n;
  }
  guest_syscall3(3, fd, 0, 0);
  out[total] = 0;
  return total;
}

static int same_text(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

/* Whether the NUL-separated list holds `entry` ("--cpu-only") or, with
   `prefix` set, an entry starting with it ("NAME="); `*value` receives what
   follows the prefix. */
static int find_entry(const char *list, long length, const char *entry, int prefix,
                      const char **value) {
  size_t entry_length = strlen(entry);
  for (long at = 0; at < length;) {
    const char *item = list + at;
    size_t item_length = strlen(item);
    if (prefix ? item_length >= entry_length && memcmp(item, entry, entry_length) == 0
               : same_text(item, entry)) {
      if (value) *value = item + entry_length;
      return 1;
    }
    at += (long)item_length + 1;
  }
  return 0;
}

static char environment[16384];
static long environment_length;

static const char *setting(const char *name_equals) {
  const char *value = 0;
  return find_entry(environment, environment_length, name_equals, 1, &value) ? value : "";
}

static uint32_t setting_number(const char *name_equals, uint32_t fallback) {
  const char *text = setting(name_equals);
  if (!*text) return fallback;
  uint32_t n = 0;
  while (*text >= '0' && *text <= '9') n = n * 10 + (uint32_t)(*text++ - '0');
  return n;
}

/* --- memory ---------------------------------------------------------------- */

enum {
  kCpuGpuReadWrite = 0x33,
  kDisplayBytes = 4 << 20,
  kCommandBytes = 1 << 20,
  kTurnCommandBytes = 64 << 10, /* two command buffers of the turn */
  kShaderBytes = 64 << 10,
  kDataBytes = 128 << 10,
};

/* Where the data lives in its mapping: what the GPU writes, what the CPU
   rewrites each frame and what stays apart, each on pages of its own. */
enum {
  kVerticesAt = 0x0000, /* the turned triangle: the compute program writes it */
  kTurnAt = 0x4000,     /* the frame's turn constants: the CPU rewrites them */
  kTablesAt = 0x8000,   /* the V# tables of the triangle, the quad, the background */
  kModelAt = 0x8100,    /* the triangle as triangle.h holds it */
  kQuadAt = 0x8200,     /* the quad's six vertices */
  kClearAt = 0x8380,    /* the background's three vertices */
  kIndicesAt = 0x8400,  /* the three indices of an indexed draw */
  kLabelAt = 0xc000,    /* the end-of-pipe label */
  kTextureAt = 0x10000, /* the texture, 16 KiB */
};

/* Direct memory of `length` bytes mapped for the CPU and the GPU; null when
   the system refuses. */
static void *map_direct(uint64_t length, uint64_t alignment) {
  int64_t offset = 0;
  void *address = 0;
  if (sceKernelAllocateDirectMemory(0, 1ll << 34, length, alignment, 0, &offset) != 0) return 0;
  if (sceKernelMapDirectMemory(&address, length, kCpuGpuReadWrite, 0, offset, alignment) != 0)
    return 0;
  return address;
}

static void fail(const char *what, int code) {
  guest_print("demo: ");
  guest_print(what);
  guest_print_hex(" failed: ", (uint64_t)(uint32_t)code);
  exit(1);
}

/* A line put together before it is printed, so that it reaches the output
   in one write even while another thread prints. */
typedef struct {
  char text[160];
  int length;
} Line;

static void line_add(Line *line, const char *s) {
  while (*s && line->length < (int)sizeof(line->text) - 1) line->text[line->length++] = *s++;
  line->text[line->length] = 0;
}

/* Appends `n` in decimal. */
static void line_number(Line *line, uint64_t n) {
  char text[21];
  int at = 20;
  text[at] = 0;
  do {
    text[--at] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  line_add(line, text + at);
}

/* Appends `v` as 0x and sixteen hexadecimal digits. */
static void line_hex(Line *line, uint64_t v) {
  char text[19] = "0x";
  for (int i = 0; i < 16; i++) text[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
  text[18] = 0;
  line_add(line, text);
}

/* --- the tone ------------------------------------------------------------------ */

/* sin and cos of a small angle `x` (radians, |x| < 1), from their series. */
static void sin_cos(double x, double *sine, double *cosine) {
  double term_s = x, term_c = 1.0, s = 0.0, c = 0.0;
  for (int k = 1; k <= 20; k += 2) {
    s += term_s;
    c += term_c;
    term_s *= -x * x / ((k + 1) * (k + 2));
    term_c *= -x * x / (k * (k + 1));
  }
  *sine = s;
  *cosine = c;
}

static int16_t tone_buffer[kDemoToneFrames * 2];

/* The tone thread: one stereo 16-bit port of the main type at 48 kHz, the
   tone as a phasor turned sample by sample (a 5 ms fade at each end), then
   silence, so that the device plays the last of it before the port
   closes. Each output returns when the port takes the next buffer. */
static void *play_tone(void *unused) {
  (void)unused;
  const uint64_t started = sceKernelReadTsc();
  int r = sceAudioOutInit();
  if (r != 0) guest_print_hex("demo: sceAudioOutInit returned ", (uint64_t)(uint32_t)r);
  const int port = sceAudioOutOpen(255, 0, 0, kDemoToneFrames, 48000, 1);
  if (port < 0) {
    guest_print_hex("demo: no audio port for the tone: ", (uint64_t)(uint32_t)port);
    return 0;
  }
  Line playing = {{0}, 0};
  line_add(&playing, "demo: playing a ");
  line_number(&playing, kDemoToneHz);
  line_add(&playing, " Hz tone for ");
  line_number(&playing, (uint64_t)kDemoToneBuffers * kDemoToneFrames * 1000 / 48000);
  line_add(&playing, " ms on audio port ");
  line_hex(&playing, (uint64_t)(uint32_t)port);
  line_add(&playing, "\n");
  guest_print(playing.text);
  double step_sin, step_cos;
  sin_cos(2.0 * 3.14159265358979323846 * kDemoToneHz / 48000.0, &step_sin, &step_cos);
  double re = 1.0, im = 0.0;
  const int total = kDemoToneBuffers * kDemoToneFrames, fade = 240;
  int buffer = 0;
  for (; buffer < kDemoToneBuffers + kDemoToneTail; buffer++) {
    for (int f = 0; f < kDemoToneFrames; f++) {
      const int n = buffer * kDemoToneFrames + f;
      double level = 0.0;
      if (n < total) {
        level = n < fade ? (double)n / fade : total - n < fade ? (double)(total - n) / fade : 1.0;
        const double next_re = re * step_cos - im * step_sin;
        im = re * step_sin + im * step_cos;
        re = next_re;
      }
      const int16_t sample = (int16_t)(level * im * 8000.0);
      tone_buffer[2 * f] = sample;
      tone_buffer[2 * f + 1] = sample;
    }
    r = sceAudioOutOutput(port, tone_buffer);
    if (r < 0) {
      guest_print_hex("demo: sceAudioOutOutput failed: ", (uint64_t)(uint32_t)r);
      break;
    }
  }
  sceAudioOutClose(port);
  const uint64_t frequency = sceKernelGetTscFrequency();
  Line played = {{0}, 0};
  line_add(&played, "demo: tone played (");
  line_number(&played, (uint64_t)buffer);
  line_add(&played, " buffers in ");
  line_number(&played, frequency ? (sceKernelReadTsc() - started) * 1000 / frequency : 0);
  line_add(&played, " ms)\n");
  guest_print(played.text);
  return 0;
}

/* --- command buffers --------------------------------------------------------- */

enum {
  kSetContextReg = 0xc0006900,
  kSetShReg = 0xc0007600,
  kSetShRegCompute = 0xc0007602, /* the same packet for the compute registers */
  kSetUconfigReg = 0xc0007900,
  kEventWrite = 0xc0004600,
  kEventWriteEop = 0xc0044700,
  kAcquireMem = 0xc0055800,
  kFlipAreaWords = 64,
  kFlipAreaMarker = 0x68750777,
};

typedef struct {
  uint32_t *words;
  uint32_t at, capacity;
} Commands;

static uint32_t *reserve(Commands *c, uint32_t count) {
  if (c->at + count > c->capacity) fail("command buffer space", (int)c->at);
  uint32_t *span = c->words + c->at;
  c->at += count;
  return span;
}

/* One SET_*_REG packet of `count` registers from `reg` (the packet's own
   register offset). */
static void set_regs(Commands *c, uint32_t header, uint32_t reg, const uint32_t *values,
                     uint32_t count) {
  uint32_t *out = reserve(c, count + 2);
  out[0] = header | (count << 16);
  out[1] = reg;
  for (uint32_t i = 0; i < count; i++) out[2 + i] = values[i];
}

static void context(Commands *c, uint32_t reg, uint32_t value) {
  set_regs(c, kSetContextReg, reg, &value, 1);
}

static uint32_t float_bits(float f) {
  union {
    float f;
    uint32_t u;
  } v = {f};
  return v.u;
}

/* Everything the frame needs. */
typedef struct {
  uint32_t vs_regs[7], ps_regs[12], textured_ps_regs[12], cs_regs[7];
  /* The vertex program's user data per draw: the fetch subroutine and the
     V# table of the background, the triangle and the quad. */
  uint32_t clear_user_data[4], vs_user_data[4], quad_user_data[4];
  uint32_t ps_user_data[12]; /* the texture's T# and S# */
  uint32_t cs_user_data[12]; /* the turn's three V#s */
  uint64_t targets[2];
  int tiled;
  volatile uint32_t *label;
  uint64_t indices; /* the index buffer, or 0 for auto-generated indices */
} Scene;

/* A raw buffer's V#: `bytes` bytes at `base`, 32-bit elements. */
static void raw_buffer(uint32_t *sharp, const volatile void *base, uint32_t bytes) {
  const uint64_t address = (uint64_t)(uintptr_t)base;
  sharp[0] = (uint32_t)address;
  sharp[1] = (uint32_t)(address >> 32) & 0xff;
  sharp[2] = bytes;
  sharp[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (4u << 12) | (4u << 15);
}

/* The two V#s of a vertex buffer of `count` records of 32 bytes: the
   position at offset 0 and the colour (or texture coordinates) at 16, each
   32_32_32_32 float, XYZW. */
static void vertex_table(uint32_t *table, const float *vertices, uint32_t count) {
  for (uint32_t attribute = 0; attribute < 2; attribute++) {
    const uint64_t base = (uint64_t)(uintptr_t)vertices + 16 * attribute;
    uint32_t *sharp = table + 4 * attribute;
    sharp[0] = (uint32_t)base;
    sharp[1] = ((uint32_t)(base >> 32) & 0xff) | (32u << 16);
    sharp[2] = count;
    sharp[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (7u << 12) | (14u << 15);
  }
}

/* Colour target 0 over display buffer `index`: 8_8_8_8 sRGB with the
   alternate component swap (the A8R8G8B8 byte order), linear aligned or
   2D display tiled like the buffer. */
static void render_target(Commands *c, const Scene *s, uint32_t index) {
  const uint32_t pitch_tile_max = kDemoWidth / 8 - 1;
  const uint32_t slice_tile_max = kDemoWidth * kDemoHeight / 64 - 1;
  const uint32_t info = (10u << 2) | (6u << 8) | (1u << 11);
  const uint32_t attrib = s->tiled ? 10u : 8u;
  const uint32_t target[13] = {(uint32_t)(s->targets[index] >> 8),
                               pitch_tile_max,
                               slice_tile_max,
                               0,
                               info,
                               attrib,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0};
  set_regs(c, kSetContextReg, 0x318, target, 13);
  /* The extent hint a target setup carries: a NOP with the size. */
  uint32_t *hint = reserve(c, 2);
  hint[0] = 0xc0001000u;
  hint[1] = ((uint32_t)kDemoHeight << 16) | kDemoWidth;
  context(c, 0x08e, 0xf);        /* CB_TARGET_MASK: target 0, all channels */
  context(c, 0x202, 0xcc0010);   /* CB_COLOR_CONTROL: normal, copy */
  context(c, 0x1e0, 0x00010001); /* CB_BLEND0_CONTROL: one, zero; off */
  context(c, 0x010, 0);          /* DB_Z_INFO: no depth target */
  context(c, 0x011, 0);          /* DB_STENCIL_INFO */
  context(c, 0x200, 0);          /* DB_DEPTH_CONTROL: no test, no write */
}

static void viewport_and_scissor(Commands *c) {
  const uint32_t br = ((uint32_t)kDemoHeight << 16) | kDemoWidth;
  const uint32_t screen[2] = {0, br};
  set_regs(c, kSetContextReg, 0x00c, screen, 2); /* PA_SC_SCREEN_SCISSOR */
  const uint32_t window[3] = {0, 0x80000000u, br};
  set_regs(c, kSetContextReg, 0x080, window, 3); /* WINDOW_OFFSET, WINDOW_SCISSOR */
  const uint32_t generic[2] = {0x80000000u, br};
  set_regs(c, kSetContextReg, 0x090, generic, 2); /* PA_SC_GENERIC_SCISSOR */
  const uint32_t vport_scissor[2] = {0, br};
  set_regs(c, kSetContextReg, 0x094, vport_scissor, 2); /* PA_SC_VPORT_SCISSOR_0 */
  const uint32_t depth_range[2] = {float_bits(0.0f), float_bits(1.0f)};
  set_regs(c, kSetContextReg, 0x0b4, depth_range, 2); /* PA_SC_VPORT_ZMIN/ZMAX_0 */
  const uint32_t vport[6] = {float_bits(DEMO_VIEWPORT_SCALE_X),
                             float_bits(DEMO_VIEWPORT_OFFSET_X),
                             float_bits(DEMO_VIEWPORT_SCALE_Y),
                             float_bits(DEMO_VIEWPORT_OFFSET_Y),
                             float_bits(0.5f),
                             float_bits(0.5f)};
  set_regs(c, kSetContextReg, 0x10f, vport, 6); /* PA_CL_VPORT_XSCALE .. ZOFFSET */
  context(c, 0x206, 0x43f);                     /* PA_CL_VTE_CNTL: scale and offset on, w is 1/w */
  context(c, 0x204, 0x80000);                   /* PA_CL_CLIP_CNTL: depth 0 to 1 */
  context(c, 0x205, 0);                         /* PA_SU_SC_MODE_CNTL: no culling */
}

/* The turn's command buffer: the compute program (one group) writes the
   frame's vertices; then the graphics work waits for it (a compute partial
   flush) and the caches the vertex fetch reads through are dropped. It
   goes to the GPU ahead of the frame's command buffer, in the same
   submission. Returns the size in bytes. */
static uint32_t build_turn(Commands *c, const Scene *s) {
  c->at = 0;
  int r = sceGnmSetCsShader(reserve(c, 25), 25, s->cs_regs);
  if (r != 0) fail("sceGnmSetCsShader", r);
  set_regs(c, kSetShRegCompute, 0x240, s->cs_user_data, 12); /* COMPUTE_USER_DATA_0..11 */
  r = sceGnmDispatchDirect(reserve(c, 9), 9, 1, 1, 1, 0);
  if (r != 0) fail("sceGnmDispatchDirect", r);
  uint32_t *flush = reserve(c, 2);
  flush[0] = kEventWrite;
  flush[1] = 7 | (4u << 8); /* CS_PARTIAL_FLUSH */
  uint32_t *acquire = reserve(c, 7);
  acquire[0] = kAcquireMem;
  acquire[1] = (1u << 22) | (1u << 23) | (1u << 27); /* texture L1 and L2, constant cache */
  acquire[2] = 0xffffffffu;                          /* the whole memory */
  acquire[3] = 0;
  acquire[4] = 0;
  acquire[5] = 0;
  acquire[6] = 10; /* poll interval */
  return c->at * 4;
}

/* One frame into `c`: default state; the vertex program and the
   colour pixel program with the target, viewport and scissor; the
   background over the whole frame; `draws` draws of the triangle's three
   vertices; the textured pixel program and the quad's six vertices; the
   end-of-pipe write of `label` and the flip area. Returns the size in
   bytes. */
static uint32_t build_frame(Commands *c, const Scene *s, uint32_t index, uint32_t draws,
                            uint32_t label) {
  c->at = 0;
  c->at += sceGnmDrawInitDefaultHardwareState350(reserve(c, 256), 256) - 256;
  int r = sceGnmSetVsShader(reserve(c, 29), 29, s->vs_regs, 0);
  if (r != 0) fail("sceGnmSetVsShader", r);
  r = sceGnmSetPsShader350(reserve(c, 40), 40, s->ps_regs);
  if (r != 0) fail("sceGnmSetPsShader350", r);
  context(c, 0x191, 0); /* SPI_PS_INPUT_CNTL_0: parameter 0 */
  const uint32_t triangle_list = 4;
  set_regs(c, kSetUconfigReg, 0x242, &triangle_list, 1); /* VGT_PRIMITIVE_TYPE */
  render_target(c, s, index);
  viewport_and_scissor(c);
  set_regs(c, kSetShReg, 0x04c, s->clear_user_data, 4); /* SPI_SHADER_USER_DATA_VS_0..3 */
  r = sceGnmDrawIndexAuto(reserve(c, 7), 7, 3, 0);
  if (r != 0) fail("sceGnmDrawIndexAuto", r);

  set_regs(c, kSetShReg, 0x04c, s->vs_user_data, 4);
  if (s->indices != 0) {
    uint32_t *type = reserve(c, 2);
    type[0] = 0xc0002a00u; /* INDEX_TYPE: 32-bit */
    type[1] = 1;
  }
  for (uint32_t i = 0; i < draws; i++) {
    if (s->indices != 0) {
      r = sceGnmDrawIndex(reserve(c, 10), 10, 3, s->indices, 0, 0);
      if (r != 0) fail("sceGnmDrawIndex", r);
    } else {
      r = sceGnmDrawIndexAuto(reserve(c, 7), 7, 3, 0);
      if (r != 0) fail("sceGnmDrawIndexAuto", r);
    }
  }

  r = sceGnmSetPsShader350(reserve(c, 40), 40, s->textured_ps_regs);
  if (r != 0) fail("sceGnmSetPsShader350", r);
  set_regs(c, kSetShReg, 0x04c, s->quad_user_data, 4);
  set_regs(c, kSetShReg, 0x00c, s->ps_user_data, 12); /* SPI_SHADER_USER_DATA_PS_0..11 */
  r = sceGnmDrawIndexAuto(reserve(c, 7), 7, 6, 0);
  if (r != 0) fail("sceGnmDrawIndexAuto", r);
  /* EVENT_WRITE_EOP: flush and invalidate the caches, then write the
     32-bit label; no interrupt. */
  uint64_t address = (uint64_t)(uintptr_t)s->label;
  uint32_t *eop = reserve(c, 6);
  eop[0] = kEventWriteEop;
  eop[1] = 0x514;
  eop[2] = (uint32_t)address;
  eop[3] = ((uint32_t)(address >> 32) & 0xffff) | (1u << 29);
  eop[4] = label;
  eop[5] = 0;
  uint32_t *area = reserve(c, kFlipAreaWords);
  area[0] = 0xc0001000u | ((kFlipAreaWords - 2) << 16);
  area[1] = kFlipAreaMarker;
  for (uint32_t i = 2; i < kFlipAreaWords; i++) area[i] = 0;
  return c->at * 4;
}

/* --- the game ----------------------------------------------------------- */

typedef struct {
  int handle;
  int64_t queue;
  uint32_t flips;
} Display;

/* Submits the turn and the frame with its flip to `index`, then waits for
   the flip. */
static void show(Display *d, Commands *turn, uint32_t turn_bytes, Commands *frame,
                 uint32_t frame_bytes, uint32_t index) {
  uint32_t *dcbs[2] = {turn->words, frame->words};
  uint32_t sizes[2] = {turn_bytes, frame_bytes};
  const int64_t argument = (int64_t)d->flips + 1;
  int r = sceGnmSubmitAndFlipCommandBuffers(2, dcbs, sizes, 0, 0, (uint32_t)d->handle, index, 1,
                                            argument);
  if (r != 0) fail("sceGnmSubmitAndFlipCommandBuffers", r);
  r = sceGnmSubmitDone();
  if (r != 0) fail("sceGnmSubmitDone", r);
  for (;;) {
    Event event;
    int count = 0;
    r = wait_gpu_events(d->queue, &event, 1, &count);
    if (r != 0 || count != 1) fail("waiting for the flip", r);
    int64_t data = -1;
    sceVideoOutGetEventData(&event, &data);
    if (data == argument) break;
  }
  d->flips++;
}

/* The texture: texel (x, y) as triangle.h describes it, red, green, blue
   and alpha bytes. */
static void make_texture(uint8_t *texels) {
  for (uint32_t y = 0; y < kDemoTextureSize; y++) {
    for (uint32_t x = 0; x < kDemoTextureSize; x++) {
      uint8_t *t = texels + 4 * (y * kDemoTextureSize + x);
      t[0] = (uint8_t)(x * kDemoTextureStep);
      t[1] = (uint8_t)(y * kDemoTextureStep);
      t[2] =
          (x / kDemoTextureCell + y / kDemoTextureCell) & 1 ? kDemoTextureLight : kDemoTextureDark;
      t[3] = 255;
    }
  }
}

/* The T# of the texture: 2D, 8_8_8_8 unorm, linear aligned, XYZW. */
static void texture_sharp(uint32_t *t, const void *texels) {
  const uint64_t base = (uint64_t)(uintptr_t)texels >> 8;
  t[0] = (uint32_t)base;
  t[1] = ((uint32_t)(base >> 32) & 0xff) | (10u << 20);
  t[2] = (kDemoTextureSize - 1) | ((kDemoTextureSize - 1) << 14);
  t[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (8u << 20) | (9u << 28);
  t[4] = (kDemoTextureSize - 1) << 13; /* pitch */
  t[5] = 0;
  t[6] = 0;
  t[7] = 0;
}

/* The S#: clamped to the edge texels, point sampling, no mipmaps. */
static void sampler_sharp(uint32_t *s) {
  s[0] = 2 | (2 << 3) | (2 << 6);
  s[1] = 0xfffu << 12; /* LOD 0 to 15.99 */
  s[2] = 0;
  s[3] = 0;
}

/* The quad's six vertices (two triangles): the position in clip units and
   the texture coordinates, 32 bytes a vertex. */
static void make_quad(float *quad) {
  const float x0 = (kDemoQuadLeft - DEMO_VIEWPORT_OFFSET_X) / DEMO_VIEWPORT_SCALE_X;
  const float x1 = (kDemoQuadRight - DEMO_VIEWPORT_OFFSET_X) / DEMO_VIEWPORT_SCALE_X;
  const float y0 = (kDemoQuadTop - DEMO_VIEWPORT_OFFSET_Y) / DEMO_VIEWPORT_SCALE_Y;
  const float y1 = (kDemoQuadBottom - DEMO_VIEWPORT_OFFSET_Y) / DEMO_VIEWPORT_SCALE_Y;
  const float corners[6][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x0, y1, 0, 1},
                               {x0, y1, 0, 1}, {x1, y0, 1, 0}, {x1, y1, 1, 1}};
  for (uint32_t i = 0; i < 6; i++) {
    float *v = quad + 8 * i;
    v[0] = corners[i][0];
    v[1] = corners[i][1];
    v[2] = 0.0f;
    v[3] = 1.0f;
    v[4] = corners[i][2];
    v[5] = corners[i][3];
    v[6] = 0.0f;
    v[7] = 1.0f;
  }
}

/* The background's triangle over the whole frame (clip x and y from -1
   to 3), in the background colour. */
static void make_clear(float *clear) {
  const float corners[3][2] = {{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}};
  for (uint32_t i = 0; i < 3; i++) {
    float *v = clear + 8 * i;
    v[0] = corners[i][0];
    v[1] = corners[i][1];
    v[2] = 0.0f;
    v[3] = 1.0f;
    v[4] = DEMO_BACKGROUND_R;
    v[5] = DEMO_BACKGROUND_G;
    v[6] = DEMO_BACKGROUND_B;
    v[7] = 1.0f;
  }
}

/* The turn constants of frame `frame` (from 1): the angle in turns, then
   where the triangle goes. */
static void set_turn(volatile float *turn, uint32_t frame) {
  turn[0] = (float)((frame - 1) % kDemoTurnFrames) / (float)kDemoTurnFrames;
  turn[1] = DEMO_TURN_CENTRE_X;
  turn[2] = DEMO_TURN_CENTRE_Y;
  turn[3] = DEMO_TURN_SCALE_X;
  turn[4] = DEMO_TURN_SCALE_Y;
}

/* What the demo prints at its report frame: what it submitted, what
   arrived, and with several draws or another frame than 2 the time per
   frame since the end of frame 1. */
static void report(const Display *display, volatile uint32_t *label, uint32_t submitted,
                   uint32_t frame, uint32_t draws, uint64_t ticks) {
  FlipStatus status;
  int r = sceVideoOutGetFlipStatus(display->handle, &status);
  if (r != 0) fail("sceVideoOutGetFlipStatus", r);
  guest_print_hex("demo: end-of-pipe label ", *label);
  guest_print_hex("demo: submitted label ", submitted);
  guest_print_hex("demo: flips ", status.count);
  guest_print_hex("demo: last flip argument ", (uint64_t)status.flip_arg);
  if (draws > 1 || frame != 2) {
    const uint64_t frequency = sceKernelGetTscFrequency();
    guest_print_hex("demo: draws per frame ", draws);
    guest_print_hex("demo: microseconds per frame ",
                    frequency && frame > 1 ? ticks * 1000000 / frequency / (frame - 1) : 0);
  }
  Line shown = {{0}, 0};
  line_add(&shown, "demo: frame ");
  line_number(&shown, frame);
  line_add(&shown, " on screen\n");
  guest_print(shown.text);
}

static void draw_and_show(void) {
  const int tiled = same_text(setting("TOVI_DEMO_TILING="), "tiled");
  const uint32_t draws = setting_number("TOVI_DEMO_DRAWS=", 1);
  const uint32_t hold = setting_number("TOVI_DEMO_FRAMES=", 0);
  const int exit_after = same_text(setting("TOVI_DEMO_EXIT="), "1");
  /* The frame whose figures the demo prints (and where it may end). */
  const uint32_t report_frame = hold ? hold : 2;

  void *displays[2] = {map_direct(kDisplayBytes, 64 << 10), map_direct(kDisplayBytes, 64 << 10)};
  uint32_t *commands[2] = {(uint32_t *)map_direct(kCommandBytes, 64 << 10),
                           (uint32_t *)map_direct(kCommandBytes, 64 << 10)};
  uint32_t *turn_commands = (uint32_t *)map_direct(kTurnCommandBytes, 64 << 10);
  uint8_t *shaders = (uint8_t *)map_direct(kShaderBytes, 64 << 10);
  uint8_t *data = (uint8_t *)map_direct(kDataBytes, 64 << 10);
  if (!displays[0] || !displays[1] || !commands[0] || !commands[1] || !turn_commands || !shaders ||
      !data)
    fail("mapping direct memory", 0);

  /* Programs at 256-byte boundaries: their registers hold address >> 8. */
  uint32_t *vs_code = (uint32_t *)shaders;
  uint32_t *ps_code = (uint32_t *)(shaders + 0x1000);
  uint32_t *fetch_code = (uint32_t *)(shaders + 0x2000);
  uint32_t *textured_code = (uint32_t *)(shaders + 0x3000);
  uint32_t *turn_code = (uint32_t *)(shaders + 0x4000);
  if (same_text(setting("TOVI_DEMO_VERTEX="), "direct"))
    memcpy(vs_code, demo_vertex_direct, sizeof demo_vertex_direct);
  else
    memcpy(vs_code, demo_vertex, sizeof demo_vertex);
  memcpy(ps_code, demo_pixel, sizeof demo_pixel);
  memcpy(fetch_code, demo_fetch, sizeof demo_fetch);
  memcpy(textured_code, demo_textured, sizeof demo_textured);
  memcpy(turn_code, demo_turn, sizeof demo_turn);

  float *vertices = (float *)(data + kVerticesAt);
  volatile float *turn = (volatile float *)(data + kTurnAt);
  uint32_t *table = (uint32_t *)(data + kTablesAt);
  uint32_t *quad_table = table + 8, *clear_table = table + 16;
  float *model = (float *)(data + kModelAt);
  float *quad = (float *)(data + kQuadAt);
  float *clear = (float *)(data + kClearAt);
  uint32_t *indices = (uint32_t *)(data + kIndicesAt);
  volatile uint32_t *label = (volatile uint32_t *)(data + kLabelAt);
  uint8_t *texels = data + kTextureAt;
  memcpy(model, demo_triangle, sizeof demo_triangle);
  memset(vertices, 0, sizeof demo_triangle);
  vertex_table(table, vertices, 3);
  make_quad(quad);
  vertex_table(quad_table, quad, 6);
  make_clear(clear);
  vertex_table(clear_table, clear, 3);
  make_texture(texels);
  *label = 0;
  for (uint32_t i = 0; i < 3; i++) indices[i] = i;
  const int indexed = same_text(setting("TOVI_DEMO_INDEXED="), "1");

  Scene scene = {
      /* VS: 12 VGPRs, 24 SGPRs; four user SGPRs; one parameter; position
         with four components. */
      .vs_regs = {(uint32_t)((uintptr_t)vs_code >> 8), 0, 0x82, 4 << 1, 0, 4, 0},
      /* PS: 8 VGPRs; colour target 0 as 32_ABGR; perspective centre;
         one interpolated input; early Z; all four channels. */
      .ps_regs = {(uint32_t)((uintptr_t)ps_code >> 8), 0, 0x81, 0, 0, 9, 2, 2, 1, 0, 0x10, 0xf},
      /* The textured PS: the same with twelve user SGPRs (T#, S#). */
      .textured_ps_regs = {(uint32_t)((uintptr_t)textured_code >> 8), 0, 0x81, 12 << 1, 0, 9, 2, 2,
                           1, 0, 0x10, 0xf},
      /* CS: 20 VGPRs, 32 SGPRs; twelve user SGPRs; 64 x 1 x 1 threads. */
      .cs_regs = {(uint32_t)((uintptr_t)turn_code >> 8), 0, 0xc4, 12 << 1, 64, 1, 1},
      .clear_user_data = {(uint32_t)(uintptr_t)fetch_code,
                          (uint32_t)((uint64_t)(uintptr_t)fetch_code >> 32),
                          (uint32_t)(uintptr_t)clear_table,
                          (uint32_t)((uint64_t)(uintptr_t)clear_table >> 32)},
      .vs_user_data = {(uint32_t)(uintptr_t)fetch_code,
                       (uint32_t)((uint64_t)(uintptr_t)fetch_code >> 32),
                       (uint32_t)(uintptr_t)table, (uint32_t)((uint64_t)(uintptr_t)table >> 32)},
      .quad_user_data = {(uint32_t)(uintptr_t)fetch_code,
                         (uint32_t)((uint64_t)(uintptr_t)fetch_code >> 32),
                         (uint32_t)(uintptr_t)quad_table,
                         (uint32_t)((uint64_t)(uintptr_t)quad_table >> 32)},
      .targets = {(uint64_t)(uintptr_t)displays[0], (uint64_t)(uintptr_t)displays[1]},
      .tiled = tiled,
      .label = label,
      .indices = indexed ? (uint64_t)(uintptr_t)indices : 0,
  };
  texture_sharp(scene.ps_user_data, texels);
  sampler_sharp(scene.ps_user_data + 8);
  raw_buffer(scene.cs_user_data, model, sizeof demo_triangle);
  raw_buffer(scene.cs_user_data + 4, vertices, sizeof demo_triangle);
  raw_buffer(scene.cs_user_data + 8, turn, 32);

  Display display = {0, 0, 0};
  int r = sceKernelCreateEqueue(&display.queue, "flip");
  if (r != 0) fail("sceKernelCreateEqueue", r);
  display.handle = sceVideoOutOpen(255, 0, 0, 0);
  if (display.handle <= 0) fail("sceVideoOutOpen", display.handle);
  BufferAttribute attribute;
  sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, tiled ? 0 : 1, 0, kDemoWidth, kDemoHeight,
                                kDemoWidth);
  r = sceVideoOutRegisterBuffers(display.handle, 0, displays, 2, &attribute);
  if (r != 0) fail("sceVideoOutRegisterBuffers", r);
  r = sceVideoOutAddFlipEvent(display.queue, display.handle, 0);
  if (r != 0) fail("sceVideoOutAddFlipEvent", r);
  guest_print(tiled ? "demo: tiled display buffers\n" : "demo: linear display buffers\n");
  guest_print("demo: a dispatch turns the triangle each frame; the quad shows the texture\n");

  Commands lists[2] = {{commands[0], 0, kCommandBytes / 4}, {commands[1], 0, kCommandBytes / 4}};
  Commands turns[2] = {{turn_commands, 0, kTurnCommandBytes / 8},
                       {turn_commands + kTurnCommandBytes / 8, 0, kTurnCommandBytes / 8}};
  /* Time per frame from the end of frame 1, which also builds the
     pipelines. */
  uint64_t start = 0;
  for (uint32_t frame = 1;; frame++) {
    if (frame == 2) start = sceKernelReadTsc();
    const uint32_t index = (frame - 1) & 1;
    /* From frame 2 on the GPU has read these pages: the stores go through
       the fault path. */
    set_turn(turn, hold && frame > hold ? hold : frame);
    const uint32_t submitted = 0xd3a00000u | (frame & 0xfffffu);
    const uint32_t turn_bytes = build_turn(&turns[index], &scene);
    const uint32_t bytes = build_frame(&lists[index], &scene, index, draws, submitted);
    show(&display, &turns[index], turn_bytes, &lists[index], bytes, index);
    if (frame != report_frame) continue;
    report(&display, label, submitted, frame, draws, sceKernelReadTsc() - start);
    if (exit_after) return;
    guest_print(hold ? "demo: drawing this frame again until the window closes\n"
                     : "demo: the triangle turns until the window closes\n");
  }
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print("demo: entered the game with ");
  guest_print(((const char **)args)[1]);
  guest_print("\n");
  _init_env();
  _sceKernelRtldSetApplicationHeapAPI(heap_api);
  __cxa_atexit(goodbye, "demo: exit handler ran\n", 0);
  const uint32_t *procparam = sceKernelGetProcParam();
  guest_print_hex("demo: SDK version ", procparam[4]);
  guest_print_hex("demo: linked library version ", (uint64_t)demo_lib_version());
  static char command_line[4096];
  const long command_line_length =
      read_proc("/proc/self/cmdline", command_line, sizeof command_line);
  environment_length = read_proc("/proc/self/environ", environment, sizeof environment);
  if (find_entry(command_line, command_line_length, "--cpu-only", 0, 0)) {
    guest_print("demo: no graphics library (--cpu-only): nothing to draw\n");
    exit(0);
  }
  ScePthread tone;
  const int started = scePthreadCreate(&tone, 0, play_tone, 0, "demo:tone");
  if (started != 0) guest_print_hex("demo: no thread for the tone: ", (uint64_t)(uint32_t)started);
  draw_and_show();
  /* The demo ends at its report frame (TOVI_DEMO_EXIT=1): the tone plays to
     its end first. */
  if (started == 0) scePthreadJoin(tone, 0);
  exit(0);
}
