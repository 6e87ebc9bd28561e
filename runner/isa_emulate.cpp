// The emulator the rewrite stubs and breakpoints call: one table record's
// instruction executed on a register array and on guest memory. Built with
// general registers only (CMakeLists.txt), so a call from a stub, which saves
// no vector registers, leaves the guest's XMM and YMM state alone.
#include "runner/isa.h"

namespace {

// Bits 0, 6, 7 and 11 of the x86 flags register, in place so they can be merged into registers[0].
constexpr uint64_t CF = 0x1, ZF = 0x40, SF = 0x80, OF = 0x800;

// Set through isa_emulate_set_image before any site runs; needed only for image-relative operands.
uint64_t image_base;

// The 64-bit case is separate because shifting a 64-bit value by 64 is undefined. 16 bits give
// 0xFFFF.
uint64_t size_mask(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// registers[0] holds the flags, so register n sits at 1 + n. Sums wrap modulo 2^64, which makes
// negative displacements work: base 0x1000, index 0x10, scale 8 and displacement -8 give 0x1078.
uint64_t memory_address(const isa_site *s, const uint64_t *registers) {
  if (s->flags & ISA_FLAG_IMAGE_RELATIVE)
    return image_base + static_cast<uint64_t>(s->displacement);
  uint64_t address = static_cast<uint64_t>(s->displacement);
  if (s->base != ISA_NO_REGISTER) address += registers[1 + s->base];
  if (s->index != ISA_NO_REGISTER) address += registers[1 + s->index] * s->scale;
  return address;
}

// A memory operand may lie at any address, as the instructions allow: it is
// read and written as a word of byte alignment.
typedef uint16_t unaligned16 __attribute__((aligned(1)));
typedef uint32_t unaligned32 __attribute__((aligned(1)));
typedef uint64_t unaligned64 __attribute__((aligned(1)));

// Returns the value zero-extended, which the bit counts and flag tests below rely on. The volatile
// access keeps the compiler from dropping or merging the guest's read.
uint64_t load(uint64_t address, unsigned bits) {
  switch (bits) {
    case 16:
      return *reinterpret_cast<const volatile unaligned16 *>(address);
    case 32:
      return *reinterpret_cast<const volatile unaligned32 *>(address);
    default:
      return *reinterpret_cast<const volatile unaligned64 *>(address);
  }
}

// Touches only the bytes of the operand size, so neighbouring guest memory stays as it is.
void store(uint64_t address, unsigned bits, uint64_t value) {
  switch (bits) {
    case 16:
      *reinterpret_cast<volatile unaligned16 *>(address) = static_cast<uint16_t>(value);
      break;
    case 32:
      *reinterpret_cast<volatile unaligned32 *>(address) = static_cast<uint32_t>(value);
      break;
    default:
      *reinterpret_cast<volatile unaligned64 *>(address) = value;
      break;
  }
}

// A register operand cut to the size, or the memory operand.
uint64_t operand(const isa_site *s, uint8_t reg, const uint64_t *registers) {
  if (reg == ISA_NO_REGISTER) return load(memory_address(s, registers), s->size);
  return registers[1 + reg] & size_mask(s->size);
}

// As the architecture writes a destination: 64 bits whole, 32 zero-extended,
// 16 into the low bits with the rest kept; memory at the operand size.
void write_destination(const isa_site *s, uint64_t *registers, uint64_t value) {
  if (s->destination == ISA_NO_REGISTER) {
    store(memory_address(s, registers), s->size, value);
    return;
  }
  uint64_t &r = registers[1 + s->destination];
  switch (s->size) {
    case 16:
      r = (r & ~0xFFFFull) | (value & 0xFFFF);
      break;
    case 32:
      r = value & 0xFFFFFFFFull;
      break;
    default:
      r = value;
      break;
  }
}

uint64_t byte_swap(uint64_t v, unsigned bits) {
  switch (bits) {
    case 16:
      return __builtin_bswap16(static_cast<uint16_t>(v));
    case 32:
      return __builtin_bswap32(static_cast<uint32_t>(v));
    default:
      return __builtin_bswap64(v);
  }
}

// Tests the top bit of the operand size, not bit 63: 0x80000000 sets SF at 32 bits but not at 64.
uint64_t sign_flag(uint64_t result, unsigned bits) { return (result >> (bits - 1)) & 1 ? SF : 0; }
uint64_t zero_flag(uint64_t result) { return result == 0 ? ZF : 0; }

}  // namespace

void isa_emulate_set_image(uint64_t base) { image_base = base; }

// The flags an instruction kind may change; emulate keeps the guest's value of the others. BEXTR
// leaves out SF, and MOVBE changes none.
uint64_t isa_defined_flags(uint8_t kind) {
  switch (kind) {
    case ISA_LZCNT:
    case ISA_TZCNT:
      return CF | ZF;
    case ISA_ANDN:
    case ISA_BLSI:
    case ISA_BLSMSK:
    case ISA_BLSR:
      return CF | ZF | SF | OF;
    case ISA_BEXTR:
      return CF | ZF | OF;
    default:
      return 0;
  }
}

namespace {

void emulate(const isa_site *s, uint64_t registers[17]) {
  const unsigned bits = s->size;
  const uint64_t mask = size_mask(bits);
  uint64_t result = 0, flags = 0;
  switch (s->kind) {
    case ISA_MOVBE_LOAD:
    case ISA_MOVBE_STORE:
      // One path serves both directions, since either side can be the memory operand. It returns
      // before the flag update.
      write_destination(s, registers, byte_swap(operand(s, s->source1, registers), bits));
      return;
    case ISA_LZCNT: {
      const uint64_t v = operand(s, s->source1, registers);
      // The builtin counts over 64 bits, so the unused upper bits are subtracted: v = 1 at 32 bits
      // gives 63 - 32 = 31. Zero needs its own case because the builtin is undefined there.
      result = v == 0 ? bits : static_cast<uint64_t>(__builtin_clzll(v)) - (64 - bits);
      // CF reports a zero source, ZF a zero count, which means that the top bit was set.
      flags = (v == 0 ? CF : 0) | zero_flag(result);
      break;
    }
    case ISA_TZCNT: {
      const uint64_t v = operand(s, s->source1, registers);
      // Zero is again undefined for the builtin and yields the operand size; v = 8 gives 3.
      result = v == 0 ? bits : static_cast<uint64_t>(__builtin_ctzll(v));
      flags = (v == 0 ? CF : 0) | zero_flag(result);
      break;
    }
    case ISA_ANDN: {
      const uint64_t first = operand(s, s->source1, registers);
      const uint64_t second = operand(s, s->source2, registers);
      // The first source is the inverted one: 1100 and 1010 in binary give 0010. CF and OF count
      // as defined but are not set in flags, so they end up cleared.
      result = ~first & second & mask;
      flags = sign_flag(result, bits) | zero_flag(result);
      break;
    }
    case ISA_BEXTR: {
      const uint64_t v = operand(s, s->source1, registers);
      const uint64_t control = operand(s, s->source2, registers);
      const unsigned start = control & 0xFF;
      unsigned length = (control >> 8) & 0xFF;
      // A start past the operand or a zero length leaves the result 0; the test also keeps the
      // shift below 64.
      if (start < bits && length != 0) {
        // Cuts the field at the operand's end: start 24 and length 16 at 32 bits keep 8 bits.
        // Control 0x1008 means start 8, length 16, and takes 0x3456 from 0x12345678.
        if (length > bits - start) length = bits - start;
        result = (v >> start) & size_mask(length);
      }
      flags = zero_flag(result);
      break;
    }
    case ISA_BLSI: {
      const uint64_t v = operand(s, s->source1, registers);
      // Isolates the lowest set bit: 12 gives 4. CF is set for a nonzero source here, the reverse
      // of BLSMSK and BLSR.
      result = (0 - v) & v & mask;
      flags = (v != 0 ? CF : 0) | zero_flag(result) | sign_flag(result, bits);
      break;
    }
    case ISA_BLSMSK: {
      const uint64_t v = operand(s, s->source1, registers);
      // Sets every bit up to and including the lowest set one: 12 gives 7. A zero source gives all
      // ones, so the result is never zero and ZF ends up clear.
      result = ((v - 1) ^ v) & mask;
      flags = (v == 0 ? CF : 0) | sign_flag(result, bits);
      break;
    }
    case ISA_BLSR: {
      const uint64_t v = operand(s, s->source1, registers);
      // Clears the lowest set bit: 12 gives 8, and a power of two gives 0 with ZF set.
      result = (v - 1) & v & mask;
      flags = (v == 0 ? CF : 0) | zero_flag(result) | sign_flag(result, bits);
      break;
    }
    default:
      return;
  }
  // All sources have been read by now, so the destination may be the same register as one of them.
  write_destination(s, registers, result);
  const uint64_t defined = isa_defined_flags(s->kind);
  // Bits outside `defined` keep the guest's value, and defined bits missing from flags become 0.
  registers[0] = (registers[0] & ~defined) | (flags & defined);
}

}  // namespace

thread_local const isa_site *isa_emulating_site;

// Executes the instruction only; moving on past it is up to the stub's jump back or
// isa_rewrite_trap. The site is published before the first guest memory access and cleared after
// the last, so that a fault in between can be tied to it.
void isa_emulate(const isa_site *s, uint64_t registers[17]) {
  isa_emulating_site = s;
  emulate(s, registers);
  isa_emulating_site = nullptr;
}
