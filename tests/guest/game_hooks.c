/* The code shapes the runner's game hooks look for, as real functions the
 * program calls: the health store of the actor update, the red-orb setter
 * and its three gain calls. Prints what the calls stored.
 * game_hooks_broken.c builds it with HOOKS_BROKEN: the health store's bytes
 * stand twice and the last gain call is a jump, so neither hook may match. */
#include "guest.h"

#ifdef HOOKS_BROKEN
#define HOOKS_SECOND_STORE                                         \
  "hooks_health_store_copy:\n"                                     \
  "  .byte 0xc4, 0xc1, 0x7a, 0x11, 0x85, 0xcc, 0x01, 0x00, 0x00\n" \
  "  .byte 0x49, 0x8b, 0x45, 0x00, 0x4c, 0x89, 0xef\n"             \
  "  ret\n"
#define HOOKS_LAST_CALL "  jmp hooks_orb_setter\n"
#else
#define HOOKS_SECOND_STORE ""
#define HOOKS_LAST_CALL "  call hooks_orb_setter\n"
#endif

__asm__(
    ".text\n"
    /* health_store(actor = rdi, new health = xmm0): the store at actor +
       0x1cc, then the start of the actor update. */
    ".p2align 4\n"
    "hooks_health_store:\n"
    "  push %r13\n"
    "  mov %rdi, %r13\n"
    ".globl hooks_health_store_site\n"
    "hooks_health_store_site:\n"
    "  .byte 0xc4, 0xc1, 0x7a, 0x11, 0x85, 0xcc, 0x01, 0x00, 0x00\n"
    "  .byte 0x49, 0x8b, 0x45, 0x00, 0x4c, 0x89, 0xef\n"
    "  pop %r13\n"
    "  ret\n"
    /* The orb setter: the count, capped, at object + 0x1e8. */
    ".p2align 4\n"
    "hooks_orb_setter:\n"
    "  .byte 0x55, 0x48, 0x89, 0xe5\n"
    "  vminss hooks_orb_cap(%rip), %xmm0, %xmm0\n"
    "  .byte 0xc5, 0xfa, 0x11, 0x87, 0xe8, 0x01, 0x00, 0x00\n"
    "  pop %rbp\n"
    "  ret\n"
    /* gain(object = rdi, new count = xmm0) through the first gain call. */
    ".p2align 4\n"
    "hooks_orb_gain:\n"
    "  push %rbp\n"
    "  mov %rsp, %rbp\n"
    "  push %rbx\n"
    "  sub $24, %rsp\n"
    "  mov %rdi, %rbx\n"
    "  .byte 0x48, 0x89, 0xdf\n"
    "  call hooks_orb_setter\n"
    "  .byte 0xc4, 0xe1, 0xfa, 0x2c, 0x75, 0xf0, 0xbf, 0x04, 0x00, 0x00, 0x00\n"
    "  add $24, %rsp\n"
    "  pop %rbx\n"
    "  pop %rbp\n"
    "  ret\n"
    /* The other two gain calls (never called here). */
    ".p2align 4\n"
    "hooks_orb_gain_others:\n"
    "  .byte 0xc4, 0xe1, 0xfa, 0x2a, 0xc8, 0xc5, 0xfa, 0x58, 0xc1\n"
    "  call hooks_orb_setter\n"
    "  .byte 0x8b, 0xb3, 0x44, 0x01, 0x00, 0x00\n"
    "  .byte 0xc4, 0xe1, 0xfa, 0x2a, 0xc8, 0xc5, 0xfa, 0x58, 0xc1, 0x4c, 0x89, "
    "0xf7\n" HOOKS_LAST_CALL "  ret\n" HOOKS_SECOND_STORE
    ".section .rodata\n"
    ".p2align 2\n"
    "hooks_orb_cap:\n"
    "  .float 999999.0\n"
    ".text\n"
    ".globl hooks_health_store_entry\n"
    "hooks_health_store_entry:\n"
    "  jmp hooks_health_store\n"
    ".globl hooks_orb_gain_entry\n"
    "hooks_orb_gain_entry:\n"
    "  jmp hooks_orb_gain\n");

void hooks_health_store_entry(float *actor, float health);
void hooks_orb_gain_entry(float *object, float count);
extern const unsigned char hooks_health_store_site[];

/* The cheat's on/off byte as the menu switches it: the health store jumps
 * to its trampoline, whose `mov rax, imm64` (9 bytes in) loads the byte's
 * address. Null when the store is not hooked. */
static volatile unsigned char *hooks_health_flag(void) {
  static const unsigned char head[9] = {0x48, 0x8d, 0x64, 0x24, 0x80, 0x9c, 0x50, 0x48, 0xb8};
  const unsigned char *site = hooks_health_store_site;
  if (site[0] != 0xe9) return 0;
  int rel;
  __builtin_memcpy(&rel, site + 1, 4);
  const unsigned char *slot = site + 5 + rel;
  for (int i = 0; i < 9; ++i)
    if (slot[i] != head[i]) return 0;
  unsigned long long flag;
  __builtin_memcpy(&flag, slot + 9, 8);
  return (volatile unsigned char *)flag;
}

static float actor[0x300 / 4] __attribute__((aligned(16)));
static float object[0x300 / 4] __attribute__((aligned(16)));

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  actor[0x1d0 / 4] = 100.0f;
  hooks_health_store_entry(actor, 40.0f);
  guest_print_hex("health ", (uint64_t)actor[0x1cc / 4]);
  volatile unsigned char *flag = hooks_health_flag();
  if (flag != 0) {
    /* Switched between two calls, as from the menu: it takes effect at once. */
    *flag = !*flag;
    hooks_health_store_entry(actor, 30.0f);
    guest_print_hex("health toggled ", (uint64_t)actor[0x1cc / 4]);
    *flag = !*flag;
    hooks_health_store_entry(actor, 20.0f);
    guest_print_hex("health restored ", (uint64_t)actor[0x1cc / 4]);
  } else {
    guest_print("health store not hooked\n");
  }
  object[0x1e8 / 4] = 100.0f;
  hooks_orb_gain_entry(object, 150.0f);
  guest_print_hex("orbs ", (uint64_t)object[0x1e8 / 4]);
  exit(0);
}
