/* Runs every instruction kind the rewrite table covers, in register and
   memory forms and at each operand size, and prints each result with the
   flags the instruction defines. Run natively and with every site rewritten,
   the output must be the same. */
#include "guest.h"

/* Sends a list of edge-case values through one-instruction wrappers and prints a line for each
   result, so that two runs can be compared as plain text. UNARY and BINARY generate the register
   forms, memory_forms and extrq_forms cover the others, and all of them hand their results to
   show. _start walks the inputs in a fixed order and closes with a marker line. */
#define CF 0x1ull
/* The masks are positions in the word that pushfq stores: CF is bit 0, ZF bit 6, SF bit 7 and OF
   bit 11. */
#define ZF 0x40ull
#define SF 0x80ull
#define OF 0x800ull

/* Chosen so that the operand sizes disagree: 0x8000 has 0 leading zeros as a 16-bit value, 16 as a
   32-bit one and 48 as a 64-bit one. */
static const uint64_t inputs[] = {0,
                                  1,
                                  0x80,
                                  0x8000,
                                  0xFFFF,
                                  0x12345678,
                                  0x80000000,
                                  0xFFFFFFFF,
                                  0x0123456789ABCDEFull,
                                  0x8000000000000000ull,
                                  0xFFFFFFFFFFFFFFFFull,
                                  0x00F0000000000100ull};
#define INPUT_COUNT (sizeof inputs / sizeof inputs[0])
/* Read through rip-relative operands. */
__attribute__((used)) static uint64_t global_word = 0x00FF00FF12340000ull;
/* Volatile forces a real load each time. As the old destination content it exposes bits an
   instruction must leave alone: lzcnt16 of 0x8000 prints 0xa5a5a5a5a5a50000. */
static volatile uint64_t junk = 0xA5A5A5A5A5A5A5A5ull;

/* "<name> 0x<value>[ flags 0x<flags>]\n" */
static void show(const char *name, uint64_t value, uint64_t flags, uint64_t defined) {
  /* Everything but the name takes up to 45 characters (3 + 16 + 9 + 16 + 1), so a name must not
     exceed 51. */
  char line[96];
  unsigned n = 0;
  while (*name) line[n++] = *name++;
  /* A mask of 0 drops the flags field, for instructions that define no flags. Otherwise the mask
     removes undefined bits, which may differ between a CPU and an emulation. */
  for (int field = 0; field < (defined != 0 ? 2 : 1); ++field) {
    const char *label = field == 0 ? " 0x" : " flags 0x";
    const uint64_t v = field == 0 ? value : flags & defined;
    while (*label) line[n++] = *label++;
    for (int i = 0; i < 16; i++) line[n++] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
  }
  line[n++] = '\n';
  guest_write(line, n);
}

/* One instruction on (destination = junk, source) with its flags captured
   right after it. */
#define UNARY(name, insn, defined)                 \
  static void name(uint64_t s) {                   \
    uint64_t d = junk, f;                          \
    __asm__ volatile(insn "\n\tpushfq\n\tpop %[f]" \
                     : [d] "+r"(d), [f] "=r"(f)    \
                     : [s] "r"(s)                  \
                     : "cc");                      \
    show(#name, d, f, defined);                    \
  }

/* The k and w modifiers select the 32-bit and 16-bit register names. A 32-bit write clears the
   upper half of d, while a 16-bit write keeps it. Counting instructions define only CF and ZF,
   hence the shorter mask. */
UNARY(lzcnt64, "lzcnt %[s], %[d]", CF | ZF)
UNARY(lzcnt32, "lzcnt %k[s], %k[d]", CF | ZF)
UNARY(lzcnt16, "lzcnt %w[s], %w[d]", CF | ZF)
UNARY(tzcnt64, "tzcnt %[s], %[d]", CF | ZF)
UNARY(tzcnt32, "tzcnt %k[s], %k[d]", CF | ZF)
UNARY(tzcnt16, "tzcnt %w[s], %w[d]", CF | ZF)
UNARY(blsi64, "blsi %[s], %[d]", CF | ZF | SF | OF)
UNARY(blsi32, "blsi %k[s], %k[d]", CF | ZF | SF | OF)
UNARY(blsmsk64, "blsmsk %[s], %[d]", CF | ZF | SF | OF)
UNARY(blsmsk32, "blsmsk %k[s], %k[d]", CF | ZF | SF | OF)
UNARY(blsr64, "blsr %[s], %[d]", CF | ZF | SF | OF)
UNARY(blsr32, "blsr %k[s], %k[d]", CF | ZF | SF | OF)

/* Two sources: andn (d = ~a & b) and bextr (d = field of a chosen by b). */
#define BINARY(name, insn, defined)                \
  static void name(uint64_t a, uint64_t b) {       \
    uint64_t d = junk, f;                          \
    __asm__ volatile(insn "\n\tpushfq\n\tpop %[f]" \
                     : [d] "+r"(d), [f] "=r"(f)    \
                     : [a] "r"(a), [b] "r"(b)      \
                     : "cc");                      \
    show(#name, d, f, defined);                    \
  }

BINARY(andn64, "andn %[b], %[a], %[d]", CF | ZF | SF | OF)
BINARY(andn32, "andn %k[b], %k[a], %k[d]", CF | ZF | SF | OF)
BINARY(bextr64, "bextr %[b], %[a], %[d]", CF | ZF | OF)
BINARY(bextr32, "bextr %k[b], %k[a], %k[d]", CF | ZF | OF)

/* Memory operands: movbe loads and stores at each size through
   base + index * scale + displacement, and memory sources of the others. */
static void memory_forms(uint64_t v) {
  /* Slots 0 to 2 are sources with different contents, so a wrong address shows in the result; slot
     3 receives the stores. */
  uint64_t buffer[4] = {v, ~v, v ^ 0x5555, 0};
  uint64_t *base = buffer;
  uint64_t index = 1, d, f;

  d = junk;
  __asm__ volatile("movbe (%[p]), %[d]" : [d] "+r"(d) : [p] "r"(base) : "memory");
  show("movbe load64", d, 0, 0);
  d = junk;
  /* 8 + 1 * 8 = 16, so this loads the low half of buffer[2]. */
  __asm__ volatile("movbe 8(%[p],%[i],8), %k[d]"
                   : [d] "+r"(d)
                   : [p] "r"(base), [i] "r"(index)
                   : "memory");
  show("movbe load32", d, 0, 0);
  d = junk;
  __asm__ volatile("movbe 2(%[p]), %w[d]" : [d] "+r"(d) : [p] "r"(base) : "memory");
  show("movbe load16", d, 0, 0);
  /* The memory clobber tells the compiler that buffer[3] changed; no operand names it, so without
     the clobber a stale value could be printed. */
  __asm__ volatile("movbe %[v], 24(%[p])" : : [v] "r"(v), [p] "r"(base) : "memory");
  show("movbe store64", buffer[3], 0, 0);
  /* The base is buffer + 3 and -4 + 1 * 4 is 0, so only the low half of slot 3 changes and the
     upper half still shows the 64-bit store. */
  __asm__ volatile("movbe %k[v], -4(%[p],%[i],4)"
                   :
                   : [v] "r"(~v), [p] "r"(base + 3), [i] "r"(index)
                   : "memory");
  show("movbe store32", buffer[3], 0, 0);
  /* Unaligned on purpose of the offset: bytes 1 and 2 of slot 3 change, and its other bytes must
     survive. */
  __asm__ volatile("movbe %w[v], 25(%[p])" : : [v] "r"(v >> 8), [p] "r"(base) : "memory");
  show("movbe store16", buffer[3], 0, 0);

  d = junk;
  __asm__ volatile("lzcnt global_word(%%rip), %[d]\n\tpushfq\n\tpop %[f]"
                   : [d] "+r"(d), [f] "=r"(f)
                   :
                   : "cc", "memory");
  show("lzcnt rip", d, f, CF | ZF);
  d = junk;
  __asm__ volatile("tzcntl 8(%[p]), %k[d]\n\tpushfq\n\tpop %[f]"
                   : [d] "+r"(d), [f] "=r"(f)
                   : [p] "r"(base)
                   : "cc", "memory");
  show("tzcnt mem", d, f, CF | ZF);
  d = junk;
  /* Computes ~v & (v ^ 0x5555), which is 0x5555 without the bits set in v: 0x5555 for 0, and 0 for
     0xFFFF. */
  __asm__ volatile("andn 16(%[p]), %[a], %[d]\n\tpushfq\n\tpop %[f]"
                   : [d] "+r"(d), [f] "=r"(f)
                   : [a] "r"(v), [p] "r"(base)
                   : "cc", "memory");
  show("andn mem", d, f, CF | ZF | SF | OF);
  d = junk;
  /* Control 0x1004 means start 4, length 16, taken from buffer[1], which is ~v; for v = 0 the
     result is 0xffff. */
  __asm__ volatile("bextr %[c], (%[p],%[i],8), %[d]\n\tpushfq\n\tpop %[f]"
                   : [d] "+r"(d), [f] "=r"(f)
                   : [c] "r"(0x1004ull), [p] "r"(base), [i] "r"(index)
                   : "cc", "memory");
  show("bextr mem", d, f, CF | ZF | OF);
  d = junk;
  __asm__ volatile("blsrq (%[p]), %[d]\n\tpushfq\n\tpop %[f]"
                   : [d] "+r"(d), [f] "=r"(f)
                   : [p] "r"(base)
                   : "cc", "memory");
  show("blsr mem", d, f, CF | ZF | SF | OF);
}

static int has_sse4a(void) {
  uint32_t a = 0x80000000u, b, c, d;
  __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
  /* The highest extended leaf must be known first, since the feature bits of leaf 0x80000001 mean
     nothing on a CPU without it. cpuid overwrites eax, so the leaf number is loaded again. */
  if (a < 0x80000001u) return 0;
  a = 0x80000001u;
  __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
  return (c >> 6) & 1;
}

/* extrq xmm0, xmm1: a field of the low quadword (the instruction leaves the
   high quadword undefined). */
static void extrq_forms(uint64_t v, uint64_t control) {
  uint64_t low;
  __asm__ volatile(
      "movq %[v], %%xmm0\n\tpinsrq $1, %[h], %%xmm0\n\tmovq %[c], %%xmm1\n\t"
      "extrq %%xmm1, %%xmm0\n\tmovq %%xmm0, %[lo]"
      : [lo] "=r"(low)
      : [v] "r"(v), [h] "r"(~v), [c] "r"(control)
      : "xmm0", "xmm1");
  show("extrq", low, 0, 0);
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  for (unsigned i = 0; i < INPUT_COUNT; ++i) {
    const uint64_t v = inputs[i];
    lzcnt64(v);
    lzcnt32(v);
    lzcnt16(v);
    tzcnt64(v);
    tzcnt32(v);
    tzcnt16(v);
    blsi64(v);
    blsi32(v);
    blsmsk64(v);
    blsmsk32(v);
    blsr64(v);
    blsr32(v);
    for (unsigned j = 0; j < INPUT_COUNT; ++j) {
      andn64(v, inputs[j]);
      andn32(v, inputs[j]);
    }
    /* start, length: inside, cut at the end, start past the size (70),
       length 0. */
    static const uint64_t controls[] = {0x0804, 0x2010, 0x403C, 0x2046, 0x0010, 0xFF00};
    /* 0x2010 asks for 32 bits from bit 16: that fits in a 64-bit source but is cut at bit 31 in
       the 32-bit form. */
    for (unsigned j = 0; j < sizeof controls / sizeof controls[0]; ++j) {
      bextr64(v, controls[j]);
      bextr32(v, controls[j]);
    }
    memory_forms(v);
    /* Without SSE4A the extrq lines are simply absent, in every run on that CPU alike, so outputs
       remain comparable. */
    if (has_sse4a()) {
      /* Here the low byte is the length and the next one the start, the reverse of bextr: 0x0810
         takes 16 bits from bit 8. A length of 0 means all 64 bits, and 0x3C04 ends exactly at bit
         63. */
      static const uint64_t fields[] = {0x0810, 0x0000, 0x3C04, 0x2020};
      for (unsigned j = 0; j < sizeof fields / sizeof fields[0]; ++j) extrq_forms(v, fields[j]);
    }
  }
  guest_print("guest: done\n");
  exit(0);
}
