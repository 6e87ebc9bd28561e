/* The media player with records, texts and out records the game may not use
   that way: every case answers a code and a player still works afterwards
   (TOVI_GUEST_CASE "refusals"). With "bad-allocators", the game's allocators
   answer null, an unmapped address or a read-only one while a movie of the
   game folder starts: playback does not start, the process lives on, and
   a player with sound allocators then shows the movie's frames. */
#include "hostile.h"
#include "gpu_guest.h"

/* Calls the media player either with records, strings and out pointers at bad addresses, or with
   allocators that give bad answers while a movie starts. The environment variable TOVI_GUEST_CASE
   picks one of the two sets for a run. Both use the same bump allocator as the well-behaved one,
   and its memory is never given back, so all players of a run share one heap. The second set puts
   its chosen answer in a shared variable before it creates a player, since the allocator callback
   reads it from there. */
typedef struct {
  void *object, *allocate, *deallocate, *allocate_texture, *deallocate_texture;
} player_memory;

typedef struct {
  void *object, *open, *close, *read_offset, *size;
} player_file;

/* The record takes 120 bytes on a 64-bit target, a size the case with a record cut off after 64
   bytes depends on. */
typedef struct {
  player_memory memory;
  player_file file;
  void *event_object, *event_callback;
  uint64_t debug_level;
  int32_t framebuffers;
  uint8_t auto_start, reserved[3];
  const char *default_language;
} player_init;

/* The 52 unread bytes put framebuffers at offset 164; changing their number would shift the fields
   behind them. */
typedef struct {
  uint64_t this_size;
  player_memory memory;
  player_file file;
  void *event_object, *event_callback;
  const char *default_language;
  uint8_t unread[52];
  int32_t framebuffers;
  uint8_t auto_start, reserved[3];
} player_init_ex;

/* The 68 unread bytes put source_type at offset 80. */
typedef struct {
  const char *uri;
  uint32_t uri_length;
  uint8_t unread[68];
  uint32_t source_type;
} source_details;

void *sceAvPlayerInit(const player_init *data);
int sceAvPlayerInitEx(const player_init_ex *data, void **handle);
int sceAvPlayerAddSource(void *player, const char *path);
int sceAvPlayerAddSourceEx(void *player, uint32_t uri_type, const source_details *details);
int sceAvPlayerGetStreamInfo(void *player, uint32_t stream, void *info);
_Bool sceAvPlayerGetVideoData(void *player, void *info);
_Bool sceAvPlayerGetVideoDataEx(void *player, void *info);
_Bool sceAvPlayerGetAudioData(void *player, void *info);
int sceAvPlayerPostInit(void *player, const void *data);
int sceAvPlayerSetAvSyncMode(void *player, uint32_t mode);
int sceAvPlayerClose(void *player);

/* Offsets are rounded rather than addresses, so a returned block is aligned only as far as the
   array itself is, up to 4096 bytes. */
static uint8_t heap[1 << 22] __attribute__((aligned(4096)));
static uint64_t heap_used;

static void *allocate(void *object, uint32_t alignment, uint32_t size) {
  (void)object;
  /* Rounds the next free offset up to the alignment, which must not be 0. With 100 bytes used and
     an alignment of 64, (100 + 63) / 64 * 64 gives 128; a block of 256 bytes then leaves heap_used
     at 384. */
  uint64_t at = (heap_used + alignment - 1) / alignment * alignment;
  /* A full heap answers null and leaves heap_used alone, so a smaller request can still succeed
     later. */
  if (at + size > sizeof heap) return 0;
  heap_used = at + size;
  return heap + at;
}

/* Blocks are not tracked one by one, so there is nothing to release. */
static void deallocate(void *object, void *memory) {
  (void)object;
  (void)memory;
}

static void refusals(hostile_memory *m) {
  /* A good record with two framebuffers and auto start. It stays unchanged, and the broken
     variants are copies of it, so that the normal init below can use it. */
  player_init init = {{0, allocate, deallocate, allocate, deallocate}, {0}, 0, 0, 0, 2, 1, {0}, 0};
  player_init_ex ex = {0};
  ex.memory = init.memory;
  ex.framebuffers = 2;
  ex.auto_start = 1;
  void *handle = 0;

  CASE64("init record unmapped", sceAvPlayerInit((player_init *)m->none));
  /* The first 64 of the record's 120 bytes end exactly where the mapping does; the other 56 would
     have to come from the unmapped page. */
  memcpy(m->none - 64, &init, 64);
  CASE64("init record running off the mapping", sceAvPlayerInit((player_init *)(m->none - 64)));
  player_init bad_language = init;
  bad_language.default_language = (const char *)m->none;
  CASE64("init default language unmapped", sceAvPlayerInit(&bad_language));
  CASE("init-ex record unmapped", sceAvPlayerInitEx((player_init_ex *)m->none, &handle));
  CASE("init-ex handle out read-only", sceAvPlayerInitEx(&ex, (void **)m->ro));
  CASE("init-ex handle out unmapped", sceAvPlayerInitEx(&ex, (void **)m->none));

  void *player = sceAvPlayerInit(&init);
  /* Reports 1 for a player, since the pointer itself differs from run to run. */
  CASE("normal init", player != 0);
  CASE("add source path unmapped", sceAvPlayerAddSource(player, (const char *)m->none));
  /* Eight letters fill the edge without a terminator, so a reader looking for the end of the text
     runs into the unmapped page. */
  memset(m->edge, 'p', 8);
  CASE("add source path running off the mapping",
       sceAvPlayerAddSource(player, (const char *)m->edge));
  CASE("add source-ex details unmapped",
       sceAvPlayerAddSourceEx(player, 0, (source_details *)m->none));
  /* The length says 16 bytes, of which the edge holds 8. */
  source_details details = {(const char *)m->edge, 16, {0}, 0};
  CASE("add source-ex uri running off the mapping", sceAvPlayerAddSourceEx(player, 0, &details));
  CASE("stream info out read-only", sceAvPlayerGetStreamInfo(player, 0, m->ro));
  CASE("stream info out unmapped", sceAvPlayerGetStreamInfo(player, 0, m->none));
  CASE("video data out read-only", sceAvPlayerGetVideoData(player, m->ro));
  CASE("video data ex out unmapped", sceAvPlayerGetVideoDataEx(player, m->none));
  CASE("audio data out running off the mapping", sceAvPlayerGetAudioData(player, m->edge));
  CASE("post init record unmapped", sceAvPlayerPostInit(player, m->none));

  uint8_t post[132] = {0};
  CASE("normal post init", sceAvPlayerPostInit(player, post));
  CASE("normal sync mode", sceAvPlayerSetAvSyncMode(player, 1));
  CASE("normal close", sceAvPlayerClose(player));
  CASE("normal init-ex", sceAvPlayerInitEx(&ex, &handle));
  CASE("normal close of the init-ex player", sceAvPlayerClose(handle));
}

int sceKernelUsleep(unsigned microseconds);

/* What the bad allocators answer. */
static void *bad_answer;

static void *bad_allocate(void *object, uint32_t alignment, uint32_t size) {
  (void)object;
  (void)alignment;
  (void)size;
  /* Ignores size and alignment, so every request during one run of frames_shown gets the same
     answer. */
  return bad_answer;
}

/* Plays the game folder's movie with the allocators given; the number of
   video frames that arrive within `tries` hundredths of a second. */
static uint64_t frames_shown(void *(*allocate_one)(void *, uint32_t, uint32_t),
                             void *(*allocate_texture)(void *, uint32_t, uint32_t), int tries) {
  player_init init = {
      {0, allocate_one, deallocate, allocate_texture, deallocate}, {0}, 0, 0, 0, 2, 1, {0}, 0};
  void *player = sceAvPlayerInit(&init);
  /* Two values no frame count can reach mark the early failures: ~0 for a player that was not
     created, ~1 for a source that was refused. */
  if (player == 0) return ~0ull;
  uint64_t frames = 0;
  if (sceAvPlayerAddSource(player, "/app0/clip.mp4") == 0) {
    uint8_t info[64];
    /* Stops at the first frame, so the result is 0 or 1. Each try sleeps 10 ms, which makes 100
       tries last about one second. */
    for (int i = 0; i < tries && frames == 0; i++) {
      if (sceAvPlayerGetVideoData(player, info)) frames++;
      sceKernelUsleep(10000);
    }
  } else {
    frames = ~1ull;
  }
  /* A refused source still leaves a player to close, so both branches come through here. */
  sceAvPlayerClose(player);
  return frames;
}

static void bad_allocators(hostile_memory *m) {
  const struct {
    const char *name;
    uint8_t *answer;
  } answers[] = {{"null", 0}, {"an unmapped address", m->none}, {"a read-only address", m->ro}};
  for (unsigned i = 0; i < sizeof answers / sizeof answers[0]; i++) {
    /* Must be set before frames_shown, because the player may allocate as soon as it is created. */
    bad_answer = answers[i].answer;
    guest_print("allocate answering ");
    /* One allocator is bad at a time, so a result belongs either to plain memory or to textures. */
    hostile_report(answers[i].name, frames_shown(bad_allocate, allocate, 100));
    guest_print("allocate-texture answering ");
    hostile_report(answers[i].name, frames_shown(allocate, bad_allocate, 100));
  }
  /* Runs last, after six players with a bad allocator, and waits up to about five seconds for a
     frame. */
  hostile_report("sound allocators", frames_shown(allocate, allocate, 500));
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  (void)args;
  (void)on_exit;
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  char name[64];
  /* An unset variable becomes an empty name, and each name other than "bad-allocators" runs the
     refusals. */
  if (!guest_env("TOVI_GUEST_CASE", name, sizeof(name))) name[0] = 0;
  if (text_is(name, "bad-allocators")) {
    bad_allocators(&m);
  } else {
    refusals(&m);
  }
  guest_print("hostile avplayer: done\n");
  exit(0);
}
