/* An image that reaches past the fixed offsets of the draw-distance caves
 * and the red-zone guard, as the supported game build does: the two fade
 * and two region sites as functions, the LOD table, bands and clip planes
 * in writable data, the mouse-aim camera store, and the guarded stretch (no-operations around its
 * three sites and 28 displacement bytes). The link places the two sections
 * at their image offsets (tests/guest/CMakeLists.txt). Prints what the
 * hooks left at each place. */
#include "guest.h"

__asm__(
    ".section .hooks_far_text,\"ax\",@progbits\n"
    /* The two address loads and the camera store (R13 the camera, XMM0
       the angles), entered through a frame for its stack store. */
    "  .org 0x14936E - 0x100000, 0xcc\n"
    "  .byte 0x48, 0x8d, 0x05, 0xcb, 0xd8, 0xcc, 0x00\n"
    "  .org 0x14E5F3 - 0x100000, 0xcc\n"
    "  .byte 0x48, 0x8d, 0x05, 0xfe, 0xc6, 0xda, 0x00\n"
    "  .org 0x14EB80 - 0x100000, 0xcc\n"
    ".globl hooks_camera_entry\n"
    "hooks_camera_entry:\n"
    "  push %r13\n"
    "  sub $0x110, %rsp\n"
    "  mov %rdi, %r13\n"
    "  vmovq %rsi, %xmm0\n"
    "  .org 0x14EBC5 - 0x100000, 0x90\n"
    "  .byte 0xc5, 0xf8, 0x11, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00\n"
    "  .byte 0xc4, 0xc1, 0x78, 0x11, 0x85, 0x30, 0x03, 0x00, 0x00\n"
    "  .byte 0xc4, 0xc1, 0x7a, 0x7f, 0x8d, 0x40, 0x03, 0x00, 0x00\n"
    "  add $0x110, %rsp\n"
    "  pop %r13\n"
    "  ret\n"
    "  .org 0x1BAE75 - 0x100000, 0xcc\n"
    "  .byte 0xc5, 0xfa, 0x5e, 0x83, 0xf0, 0x02, 0x00, 0x00, 0xc3\n"
    "  .org 0x1BB1E9 - 0x100000, 0xcc\n"
    "  .byte 0xc5, 0xfa, 0x5e, 0x83, 0xf0, 0x02, 0x00, 0x00, 0xc3\n"
    "  .org 0x1CF4E0 - 0x100000, 0xcc\n"
    "  .org 0x1CF4EA - 0x100000, 0x90\n  .byte 0x44, 0x8b, 0x74, 0x24, 0x38\n"
    "  .org 0x1CF4FF - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF706 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF762 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF776 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF799 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF79F - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF7AB - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF7B0 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF7B9 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF7DC - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF81A - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF83E - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF843 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF84C - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF892 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF8CF - 0x100000, 0x90\n  .byte 0x48, 0x8b, 0x6c, 0x24, 0x40\n"
    "  .org 0x1CF8DE - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF8E6 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF8EC - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF951 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF989 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CF9B0 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CFAFC - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CFB01 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CFB06 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CFB0C - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CFB1C - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CFB22 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CFB32 - 0x100000, 0x90\n  .byte 0xf0\n"
    "  .org 0x1CFB43 - 0x100000, 0x90\n  .byte 0x5b, 0x41, 0x5c, 0x41, 0x5d\n"
    "  .org 0x1CFB4E - 0x100000, 0x90\n"
    "  .org 0x581088 - 0x100000, 0xcc\n"
    "  .byte 0xc5, 0xfa, 0x59, 0x80, 0x9c, 0x00, 0x00, 0x00\n"
    "  .byte 0x48, 0x63, 0x81, 0xa8, 0xdc, 0x01, 0x00, 0xc3\n"
    "  .org 0x5811FF - 0x100000, 0xcc\n"
    "  .byte 0xc5, 0xfa, 0x59, 0x80, 0x9c, 0x00, 0x00, 0x00\n"
    "  .byte 0x48, 0x63, 0x81, 0xa8, 0xdc, 0x01, 0x00, 0xc3\n"
    ".section .hooks_far_data,\"aw\",@progbits\n"
    "  .org 0xDA08C0 - 0xDA0000\n  .float 1.0\n"
    "  .org 0xDA08D4 - 0xDA0000\n  .float 0.9\n"
    "  .org 0xDA08E8 - 0xDA0000\n  .float 0.8\n"
    "  .org 0xDA08FC - 0xDA0000\n  .float 0.7\n"
    "  .org 0xDA0910 - 0xDA0000\n  .float 0.6\n"
    "  .org 0xDA0924 - 0xDA0000\n  .float 0.5\n"
    "  .org 0xDA0938 - 0xDA0000\n  .float 0.5\n"
    "  .org 0xDA094C - 0xDA0000\n  .float 0.4\n"
    "  .org 0xDA0960 - 0xDA0000\n  .float 0.4\n"
    "  .org 0xDA0974 - 0xDA0000\n  .float 0.3\n"
    "  .org 0xDA0988 - 0xDA0000\n  .float 0.2\n"
    "  .org 0xDA099C - 0xDA0000\n  .float 0.2\n"
    "  .org 0xDA09B0 - 0xDA0000\n  .float 0.2\n"
    "  .org 0xDA09C4 - 0xDA0000\n  .float 0.1\n"
    "  .org 0xDA09D8 - 0xDA0000\n  .float 0.1\n"
    "  .org 0xDA09EC - 0xDA0000\n  .float 0.1\n"
    "  .org 0xDA0A00 - 0xDA0000\n  .float 0.1\n"
    "  .org 0xDA0A14 - 0xDA0000\n  .float 0.1\n"
    "  .org 0xDA0A28 - 0xDA0000\n  .float 0.1\n"
    "  .org 0xDA0A3C - 0xDA0000\n  .float 0.1\n"
    "  .org 0xDA0A50 - 0xDA0000\n  .float 0.1\n"
    "  .org 0xDF9E64 - 0xDA0000\n  .float 10.0, 1.0e7\n"
    "  .org 0xDFAA34 - 0xDA0000\n  .float 400, 750, 1500, 3500, 6000, 15000\n"
    /* Past the mouse-aim variables. */
    "  .org 0xEFB400 - 0xDA0000\n"
    ".text\n");

/* The image's first byte: offsets below are from it. */
extern const unsigned char __ehdr_start[];

void hooks_camera_entry(float *camera, unsigned long long angles);
static float hooks_camera[0x400 / 4] __attribute__((aligned(16)));

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  static const unsigned long long sites[] = {0x14EBCE, 0x1BAE75, 0x1BB1E9, 0x581088,
                                             0x5811FF, 0x1CF4EA, 0x1CF8CF, 0x1CFB43};
  for (unsigned i = 0; i < sizeof sites / sizeof sites[0]; ++i)
    guest_print_hex(__ehdr_start[sites[i]] == 0xe9 ? "jump at " : "as written at ", sites[i]);
  guest_print_hex("displacement ", __ehdr_start[0x1CF4FF]);
  /* A pending aim delta, put in the mailbox whose address the camera
   * hook's cave loads 10 bytes in, moves the stored angles. */
  static const unsigned char head[10] = {0x48, 0x8d, 0x64, 0x24, 0x80,
                                         0x9c, 0x50, 0x51, 0x48, 0xb8};
  const unsigned char *site = __ehdr_start + 0x14EBCE;
  if (site[0] == 0xe9) {
    int rel;
    __builtin_memcpy(&rel, site + 1, 4);
    const unsigned char *cave = site + 5 + rel;
    int same = 1;
    for (int i = 0; i < 10; ++i) same = same && cave[i] == head[i];
    if (same) {
      unsigned long long mailbox;
      __builtin_memcpy(&mailbox, cave + 10, 8);
      const float delta[2] = {0.25f, -0.5f};
      __builtin_memcpy((void *)mailbox, delta, 8);
    }
  }
  const float angles[2] = {1.0f, 2.0f};
  unsigned long long packed;
  __builtin_memcpy(&packed, angles, 8);
  hooks_camera_entry(hooks_camera, packed);
  guest_print_hex("camera x1000 ", (uint64_t)(hooks_camera[0x330 / 4] * 1000.0f));
  guest_print_hex("camera y1000 ", (uint64_t)(hooks_camera[0x334 / 4] * 1000.0f));
  exit(0);
}
