/* The video decoder with records the game may not use that way, a control
   holding a garbage handle, and a decoder used and deleted after its
   deletion: every case answers a code, then a decoder is still made. */
#include "hostile.h"

typedef struct {
  uint64_t size;
  uint8_t unused[8];
  uint32_t level;
  int32_t width, height, references;
  uint8_t rest[8];
} videodec_config;

typedef struct {
  uint64_t size, cpu, zero0, cpu_gpu, zero1, max_frame;
  uint32_t alignment, unused;
} videodec_resource;

typedef struct {
  uint64_t size, handle, version;
} videodec_control;

typedef struct {
  uint64_t size, address, length, pts, dts, attached;
} videodec_input;

typedef struct {
  uint64_t size, address, length;
} videodec_buffer;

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

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  hostile_memory m;
  if (hostile_setup(&m) != 0) guest_raw_exit(3);
  videodec_config config = {40, {0}, 0, 1920, 1080, 4, {0}};
  videodec_resource resource = {56, 0, 0, 0, 0, 0, 0, 0};
  videodec_control control = {0, 0, 0}, garbage = {24, GARBAGE, 1};
  videodec_buffer buffer = {24, (uint64_t)(uintptr_t)m.rw, HOSTILE_PAGE};
  videodec_picture picture = {112, {0}};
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
  videodec_input past_end = {48, (uint64_t)(uintptr_t)m.edge, 64, 0, 0, 0};
  CASE("decode access unit running off the mapping",
       sceVideodecDecode(&control, &past_end, &buffer, &picture));
  CASE("decode picture record unmapped",
       sceVideodecDecode(&control, &past_end, &buffer, (videodec_picture *)m.none));
  videodec_control stale = control;
  CASE("normal delete", sceVideodecDeleteDecoder(&control));
  CASE64("delete clears the handle", control.handle);
  CASE("flush after delete", sceVideodecFlush(&stale, &buffer, &picture));
  CASE("reset after delete", sceVideodecReset(&stale));
  CASE("delete after delete", sceVideodecDeleteDecoder(&stale));

  CASE("normal query", sceVideodecQueryResourceInfo(&config, &resource));
  CASE("normal create again", sceVideodecCreateDecoder(&config, &resource, &control));
  CASE("normal flush", sceVideodecFlush(&control, &buffer, &picture));
  CASE("normal delete again", sceVideodecDeleteDecoder(&control));
  guest_print("hostile videodec: done\n");
  exit(0);
}
