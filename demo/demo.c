/* The demo game. It runs the runner's main sequence (its linked module has
   run before the entry; it registers its heap, the environment hook and an
   exit handler and reads its process parameters), then draws as a game
   does: direct memory for its command buffers, shader code, vertex data
   and two 1280x720 display buffers; the graphics driver's builders and its
   own packets for each frame; submit-and-flip, submit-done and the flip
   event on a kernel event queue.

   Frame 1 clears display buffer 0 on the CPU and draws the triangle;
   frame 2 clears buffer 1, moves the triangle by rewriting the vertex data
   in place (pages the GPU has cached by then) and draws it again. The demo
   prints its end-of-pipe label and flip count, then "demo: frame 2 on
   screen", and keeps frame 2 shown until the window closes.

   Environment: TOVI_DEMO_TILING=tiled uses tiled display buffers (linear
   otherwise); TOVI_DEMO_EXIT=1 exits after frame 2; TOVI_DEMO_DRAWS=N draws
   the triangle N times per frame and TOVI_DEMO_FRAMES=N shows N frames,
   printing the time per frame (the benchmark's variant);
   TOVI_DEMO_VERTEX=direct reads the vertices through the vertex program's
   own buffer bindings instead of the fetch subroutine's vertex inputs;
   TOVI_DEMO_INDEXED=1 draws each triangle from three 32-bit indices in
   memory instead of auto-generated ones (the same picture). Under
   "--cpu-only" there is no graphics library: the demo exits after its
   start sequence. */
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
int sceGnmDrawIndexAuto(uint32_t *cmd, uint32_t size, uint32_t count, uint32_t flags);
int sceGnmDrawIndex(uint32_t *cmd, uint32_t size, uint32_t count, uint64_t indices, uint32_t flags,
                    uint32_t type);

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
  kShaderBytes = 64 << 10,
  kDataBytes = 64 << 10,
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

/* --- command buffers --------------------------------------------------------- */

enum {
  kSetContextReg = 0xc0006900,
  kSetShReg = 0xc0007600,
  kSetUconfigReg = 0xc0007900,
  kEventWriteEop = 0xc0044700,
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
  uint32_t vs_regs[7], ps_regs[12];
  uint32_t vs_user_data[4];
  uint64_t targets[2];
  int tiled;
  volatile uint32_t *label;
  uint64_t indices; /* the index buffer, or 0 for auto-generated indices */
} Scene;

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

/* One frame into `c`: default state, both programs and their inputs, the
   target, viewport and scissor, `draws` draws of three vertices, the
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
  set_regs(c, kSetShReg, 0x04c, s->vs_user_data, 4); /* SPI_SHADER_USER_DATA_VS_0..3 */
  context(c, 0x191, 0);                              /* SPI_PS_INPUT_CNTL_0: parameter 0 */
  const uint32_t triangle_list = 4;
  set_regs(c, kSetUconfigReg, 0x242, &triangle_list, 1); /* VGT_PRIMITIVE_TYPE */
  render_target(c, s, index);
  viewport_and_scissor(c);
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

/* Clears the whole buffer: a tiled one keeps rows of its last macro-tile
   row (the height padded up) past width x height pixels. */
static void clear_display(void *buffer) {
  uint32_t *pixels = (uint32_t *)buffer;
  for (uint32_t i = 0; i < kDisplayBytes / 4; i++) pixels[i] = kDemoBackground;
}

/* Submits the frame with its flip to `index`, then waits for the flip. */
static void show(Display *d, Commands *c, uint32_t bytes, uint32_t index) {
  uint32_t *dcbs[1] = {c->words};
  uint32_t sizes[1] = {bytes};
  const int64_t argument = (int64_t)d->flips + 1;
  int r = sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, (uint32_t)d->handle, index, 1,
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

static void draw_and_show(int cpu_only) {
  if (cpu_only) {
    guest_print("demo: no graphics library (--cpu-only): nothing to draw\n");
    return;
  }
  const int tiled = same_text(setting("TOVI_DEMO_TILING="), "tiled");
  const uint32_t draws = setting_number("TOVI_DEMO_DRAWS=", 1);
  const uint32_t frames = setting_number("TOVI_DEMO_FRAMES=", 2);
  const int exit_after = same_text(setting("TOVI_DEMO_EXIT="), "1");

  void *displays[2] = {map_direct(kDisplayBytes, 64 << 10), map_direct(kDisplayBytes, 64 << 10)};
  uint32_t *commands[2] = {(uint32_t *)map_direct(kCommandBytes, 64 << 10),
                           (uint32_t *)map_direct(kCommandBytes, 64 << 10)};
  uint8_t *shaders = (uint8_t *)map_direct(kShaderBytes, 64 << 10);
  uint8_t *data = (uint8_t *)map_direct(kDataBytes, 64 << 10);
  if (!displays[0] || !displays[1] || !commands[0] || !commands[1] || !shaders || !data)
    fail("mapping direct memory", 0);

  /* Programs at 256-byte boundaries: their registers hold address >> 8. */
  uint32_t *vs_code = (uint32_t *)shaders;
  uint32_t *ps_code = (uint32_t *)(shaders + 0x1000);
  uint32_t *fetch_code = (uint32_t *)(shaders + 0x2000);
  if (same_text(setting("TOVI_DEMO_VERTEX="), "direct"))
    memcpy(vs_code, demo_vertex_direct, sizeof demo_vertex_direct);
  else
    memcpy(vs_code, demo_vertex, sizeof demo_vertex);
  memcpy(ps_code, demo_pixel, sizeof demo_pixel);
  memcpy(fetch_code, demo_fetch, sizeof demo_fetch);

  /* The vertex buffer on its own page, the V# table and the label on the
     next one. */
  float *vertices = (float *)data;
  uint32_t *table = (uint32_t *)(data + 0x1000);
  volatile uint32_t *label = (volatile uint32_t *)(data + 0x2000);
  memcpy(vertices, demo_triangles[0], sizeof demo_triangles[0]);
  for (uint32_t attribute = 0; attribute < 2; attribute++) {
    /* 40-bit base, stride 32, three records, 32_32_32_32 float, XYZW. */
    const uint64_t base = (uint64_t)(uintptr_t)vertices + 16 * attribute;
    uint32_t *sharp = table + 4 * attribute;
    sharp[0] = (uint32_t)base;
    sharp[1] = ((uint32_t)(base >> 32) & 0xff) | (32u << 16);
    sharp[2] = 3;
    sharp[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (7u << 12) | (14u << 15);
  }
  *label = 0;
  /* The index buffer on the page after the label's. */
  uint32_t *indices = (uint32_t *)(data + 0x3000);
  for (uint32_t i = 0; i < 3; i++) indices[i] = i;
  const int indexed = same_text(setting("TOVI_DEMO_INDEXED="), "1");

  Scene scene = {
      /* VS: 12 VGPRs, 24 SGPRs; four user SGPRs; one parameter; position
         with four components. */
      .vs_regs = {(uint32_t)((uintptr_t)vs_code >> 8), 0, 0x82, 4 << 1, 0, 4, 0},
      /* PS: 8 VGPRs; colour target 0 as 32_ABGR; perspective centre;
         one interpolated input; early Z; all four channels. */
      .ps_regs = {(uint32_t)((uintptr_t)ps_code >> 8), 0, 0x81, 0, 0, 9, 2, 2, 1, 0, 0x10, 0xf},
      .vs_user_data = {(uint32_t)(uintptr_t)fetch_code,
                       (uint32_t)((uint64_t)(uintptr_t)fetch_code >> 32),
                       (uint32_t)(uintptr_t)table, (uint32_t)((uint64_t)(uintptr_t)table >> 32)},
      .targets = {(uint64_t)(uintptr_t)displays[0], (uint64_t)(uintptr_t)displays[1]},
      .tiled = tiled,
      .label = label,
      .indices = indexed ? (uint64_t)(uintptr_t)indices : 0,
  };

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

  Commands lists[2] = {{commands[0], 0, kCommandBytes / 4}, {commands[1], 0, kCommandBytes / 4}};
  /* Time per frame from the end of frame 1, which also builds the
     pipeline. */
  uint64_t start = 0;
  uint32_t last_label = 0;
  for (uint32_t frame = 0; frame < frames; frame++) {
    if (frame == 1) start = sceKernelReadTsc();
    const uint32_t index = frame & 1;
    clear_display(displays[index]);
    if (frame == 1) {
      /* The GPU has read these pages: the stores go through the fault path. */
      memcpy(vertices, demo_triangles[1], sizeof demo_triangles[1]);
    }
    last_label = 0xd3a00000u | (frame + 1);
    const uint32_t bytes = build_frame(&lists[index], &scene, index, draws, last_label);
    show(&display, &lists[index], bytes, index);
  }
  const uint64_t ticks = sceKernelReadTsc() - start;

  FlipStatus status;
  r = sceVideoOutGetFlipStatus(display.handle, &status);
  if (r != 0) fail("sceVideoOutGetFlipStatus", r);
  guest_print_hex("demo: end-of-pipe label ", *label);
  guest_print_hex("demo: submitted label ", last_label);
  guest_print_hex("demo: flips ", status.count);
  guest_print_hex("demo: last flip argument ", (uint64_t)status.flip_arg);
  if (draws > 1 || frames != 2) {
    const uint64_t frequency = sceKernelGetTscFrequency();
    guest_print_hex("demo: draws per frame ", draws);
    guest_print_hex("demo: microseconds per frame ",
                    frequency && frames > 1 ? ticks * 1000000 / frequency / (frames - 1) : 0);
  }
  guest_print(frames == 2 ? "demo: frame 2 on screen\n" : "demo: last frame on screen\n");
  if (exit_after) return;
  /* The last frame stays on screen; closing the window ends the game. */
  for (;;) sceVideoOutWaitVblank(display.handle);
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
  draw_and_show(find_entry(command_line, command_line_length, "--cpu-only", 0, 0));
  exit(0);
}
