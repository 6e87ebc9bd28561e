/* The video decoder with records the game may not use that way, a control
   holding a garbage handle, and a decoder used and deleted after its
   deletion: every case answers a code, then a decoder is still made. */
#include "hostile.h"

/* Drives a decoder through query, create, decode, flush, reset and delete with bad records, stale
   handles and extreme lengths, and reports a code for each. The records carry their own byte size
   in the first field, and the control holds the handle that later calls use. Keeping a copy of the
   control is how a handle outlives its delete, both in the stale cases and for a second thread
   that goes on decoding while _start deletes the decoder. */
typedef struct {
  uint64_t size;
  uint8_t unused[8];
  uint32_t level;
  int32_t width, height, references;
  uint8_t rest[8];
} videodec_config;

/* Six 8-byte fields and two 4-byte ones make the 56 bytes written into size. */
typedef struct {
  uint64_t size, cpu, zero0, cpu_gpu, zero1, max_frame;
  uint32_t alignment, unused;
} videodec_resource;

typedef struct {
  uint64_t size, handle, version;
} videodec_control;

/* Address and length are plain integers, so a case can describe memory that is not there without
   forming a bad pointer. */
typedef struct {
  uint64_t size, address, length, pts, dts, attached;
} videodec_input;

typedef struct {
  uint64_t size, address, length;
} videodec_buffer;

/* 8 + 104 gives the size of 112 that is set before each use. */
typedef struct {
  uint64_t size;
  uint8_t bytes[104];
} videodec_picture;

int sceVideodecQueryResourceInfo(const videodec_config *config, videodec_resource *resource);
int sceVideodecCreateDecoder(const videodec_config *config, const videodec_resource *resource,
                             videodec_control *control);
int sceVideodecDecode(const videodec_control *control, const videodec_input *input,
                      const videodec_buffer *buffer, videodec_picture *picture);
int sceVideodecFlush(const videodec_control *control, const videodec_buffer *buffer,
                     videodec_picture *picture);
int sceVideodecReset(videodec_control *control);
int sceVideodecDeleteDecoder(videodec_control *control);
int scePthreadCreate(void **thread, const void *attr, void *(*entry)(void *), void *argument,
                     const char *name);
int scePthreadJoin(void *thread, void **value);
int sceKernelUsleep(uint32_t microseconds);

/* Decodes through a copy of the control until the decoder is gone; the
   value is 0 when every call answered a code the game can act on. */
typedef struct {
  videodec_control control;
  /* Set after a decode has returned, so _start deletes a decoder that has already been in use. */
  volatile int started;
} decoding;

static uint8_t access_unit[4096];

static void *decode_until_deleted(void *argument) {
  decoding *d = argument;
  videodec_input input = {48, (uint64_t)(uintptr_t)access_unit, sizeof access_unit, 0, 0, 0};
  uint8_t frame[256];
  videodec_buffer buffer = {24, (uint64_t)(uintptr_t)frame, sizeof frame};
  videodec_picture picture = {112, {0}};
  /* The limit ends the thread even if the delete is never noticed; that outcome is reported as 1. */
  for (int i = 0; i < 100000; i++) {
    const uint32_t r = (uint32_t)sceVideodecDecode(&d->control, &input, &buffer, &picture);
    /* Set before the codes are looked at, so _start stops waiting even when the first call already
       ends the loop. */
    d->started = 1;
    if (r == 0x80c10003u) return 0;
    /* 0 and 0x80c10000 let the loop go on; any other code becomes the thread's value, so the
       report shows which one it was. */
    if (r != 0 && r != 0x80c10000u) return as_pointer(r);
  }
  return as_pointer(1);
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  videodec_config config = {40, {0}, 0, 1920, 1080, 4, {0}};
  videodec_resource resource = {56, 0, 0, 0, 0, 0, 0, 0};
  /* The garbage control has the right size, 24, so only its handle can be the reason for a
     refusal. */
  videodec_control control = {0, 0, 0}, garbage = {24, GARBAGE, 1};
  videodec_buffer buffer = {24, (uint64_t)(uintptr_t)m.rw, HOSTILE_PAGE};
  videodec_picture picture = {112, {0}};
  /* Writes the low byte of size, which lies in the mapping's last eight bytes; the fields after it
     fall on the unmapped page. */
  m.edge[0] = 56;
  CASE("query config unmapped", sceVideodecQueryResourceInfo((videodec_config *)m.none, &resource));
  CASE("query resource running off the mapping",
       sceVideodecQueryResourceInfo(&config, (videodec_resource *)m.edge));
  CASE("create control read-only",
       sceVideodecCreateDecoder(&config, &resource, (videodec_control *)m.ro));
  CASE("create control unmapped",
       sceVideodecCreateDecoder(&config, &resource, (videodec_control *)m.none));
  CASE("flush garbage handle", sceVideodecFlush(&garbage, &buffer, &picture));
  CASE("reset garbage handle", sceVideodecReset(&garbage));
  CASE("delete garbage handle", sceVideodecDeleteDecoder(&garbage));

  CASE("normal create", sceVideodecCreateDecoder(&config, &resource, &control));
  /* Of the 64 bytes described, 8 are mapped and 56 are not, so checking only the start address
     would pass it. */
  videodec_input past_end = {48, (uint64_t)(uintptr_t)m.edge, 64, 0, 0, 0};
  CASE("decode access unit running off the mapping",
       sceVideodecDecode(&control, &past_end, &buffer, &picture));
  CASE("decode picture record unmapped",
       sceVideodecDecode(&control, &past_end, &buffer, (videodec_picture *)m.none));
  /* Taken before the delete, which is expected to clear the handle in the record it is given. */
  videodec_control stale = control;
  CASE("normal delete", sceVideodecDeleteDecoder(&control));
  CASE64("delete clears the handle", control.handle);
  CASE("flush after delete", sceVideodecFlush(&stale, &buffer, &picture));
  CASE("reset after delete", sceVideodecReset(&stale));
  CASE("delete after delete", sceVideodecDeleteDecoder(&stale));

  /* Sizes at the edges. */
  videodec_config huge = {40, {0}, 0, 0x7fffffff, 0x7fffffff, 0x7fffffff, {0}};
  CASE("query largest picture and references", sceVideodecQueryResourceInfo(&huge, &resource));
  /* Reports 0 when the size is at least one side of the picture and 1 when it is smaller. Width
     times height is already near 2^62, so multiplying by the references overflows 64 bits. */
  CASE("largest frame does not wrap", resource.max_frame >= 0x7fffffffull ? 0 : 1);
  CASE("normal create for the edges", sceVideodecCreateDecoder(&config, &resource, &control));
  videodec_input input = {48, (uint64_t)(uintptr_t)access_unit, 0, 0, 0, 0};
  CASE("decode access unit of 0 bytes", sceVideodecDecode(&control, &input, &buffer, &picture));
  /* 2^31 is one more than a signed 32-bit length can hold. */
  input.length = 1ull << 31;
  CASE("decode access unit of 2^31 bytes", sceVideodecDecode(&control, &input, &buffer, &picture));
  /* Adding this length to the address wraps round to one byte below it, so a check that only
     compares the end would be fooled. */
  input.length = ~0ull;
  CASE("decode access unit of ~0 bytes", sceVideodecDecode(&control, &input, &buffer, &picture));
  /* The address is 0xFFFFFFFFFFFFFFF8, and 64 bytes from there end at 0x38 after the wrap. */
  input.address = ~0ull - 7;
  input.length = 64;
  CASE("decode access unit wrapping past 2^64",
       sceVideodecDecode(&control, &input, &buffer, &picture));
  CASE("delete for the edges", sceVideodecDeleteDecoder(&control));

  /* Deleted while another thread decodes through its own copy. */
  decoding running = {{0, 0, 0}, 0};
  CASE("create for a decoding thread",
       sceVideodecCreateDecoder(&config, &resource, &running.control));
  /* The delete goes through this second copy, so clearing its handle leaves the decoding thread's
     control as it was. */
  control = running.control;
  void *thread = 0;
  CASE("decoding thread", scePthreadCreate(&thread, 0, decode_until_deleted, &running, "decode"));
  while (!running.started) sceKernelUsleep(1000);
  CASE("delete while another thread decodes", sceVideodecDeleteDecoder(&control));
  /* Preset so that a join that stores nothing is not taken for the 0 of a thread that ended well. */
  void *value = as_pointer(GARBAGE);
  scePthreadJoin(thread, &value);
  CASE64("decoding thread ended by codes", value);

  CASE("normal query", sceVideodecQueryResourceInfo(&config, &resource));
  CASE("normal create again", sceVideodecCreateDecoder(&config, &resource, &control));
  CASE("normal flush", sceVideodecFlush(&control, &buffer, &picture));
  CASE("normal delete again", sceVideodecDeleteDecoder(&control));
  guest_print("hostile videodec: done\n");
  exit(0);
}
