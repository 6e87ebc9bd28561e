// The instruction rewrite: each table site whose set is in the rewrite mask
// becomes a jump to its own 256-byte stub (the generic stub calls
// isa_emulate on the saved registers, EXTRQ has a stub of its own), or a
// breakpoint that the fault handler emulates through isa_rewrite_trap.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runner/isa.h"

namespace {

// Machine code of one stub, built before it is copied into its slot.
struct stub_code {
  uint8_t bytes[2 * ISA_STUB_SIZE];
  size_t length = 0;

  void put(std::initializer_list<uint8_t> list) {
    for (uint8_t b : list)
      if (length < sizeof bytes) bytes[length++] = b;
  }
  void put(const uint8_t *data, size_t n) {
    for (size_t i = 0; i < n; ++i) put({data[i]});
  }
  void imm64(uint64_t v) {
    for (int i = 0; i < 8; ++i) put({static_cast<uint8_t>(v >> (8 * i))});
  }
  void imm32(int32_t v) {
    for (int i = 0; i < 4; ++i) put({static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i))});
  }
};

// A breakpoint reaches only the general registers and flags, so an EXTRQ
// (vector registers) can be rewritten only into its own stub.
bool emulable(const isa_site &s) {
  return s.mode != ISA_MODE_NONE && !(s.kind == ISA_EXTRQ && s.mode == ISA_MODE_TRAP);
}

bool rel32(int64_t displacement) { return displacement >= INT32_MIN && displacement <= INT32_MAX; }

// lea rsp, [rsp + delta] (leaves the flags alone)
void adjust_stack(stub_code &c, int32_t delta) {
  c.put({0x48, 0x8D, 0xA4, 0x24});
  c.imm32(delta);
}

// mov [rsp + 8n], reg n  /  mov reg n, [rsp + 8n]
void register_slot(stub_code &c, int n, bool store) {
  c.put({static_cast<uint8_t>(0x48 | (n >= 8 ? 0x04 : 0)),
         static_cast<uint8_t>(store ? 0x89 : 0x8B), static_cast<uint8_t>(0x44 | ((n & 7) << 3)),
         0x24, static_cast<uint8_t>(8 * n)});
}

// mov rax, counter; inc qword [rax]
void count_execution(stub_code &c, uint64_t *counter) {
  c.put({0x48, 0xB8});
  c.imm64(reinterpret_cast<uint64_t>(counter));
  c.put({0x48, 0xFF, 0x00});
}

void generic_stub(stub_code &c, const isa_site *site, uint64_t *counter) {
  adjust_stack(c, -static_cast<int32_t>(ISA_STUB_SIZE));
  for (int n = 0; n < 16; ++n)
    if (n != 4) register_slot(c, n, true);
  c.put({0x48, 0x8D, 0x84, 0x24});  // lea rax, [rsp + 256]: the guest's stack pointer
  c.imm32(ISA_STUB_SIZE);
  c.put({0x48, 0x89, 0x44, 0x24, 0x20});  // mov [rsp + 32], rax
  c.put({0x9C, 0xFC});                    // pushfq; cld (popfq restores it)
  count_execution(c, counter);
  c.put({0x48, 0x89, 0xE5});        // mov rbp, rsp
  c.put({0x48, 0x83, 0xE4, 0xF0});  // and rsp, -16
  c.put({0x48, 0xBF});              // mov rdi, record
  c.imm64(reinterpret_cast<uint64_t>(site));
  c.put({0x48, 0x89, 0xEE});  // mov rsi, rbp
  c.put({0x48, 0xB8});        // mov rax, isa_emulate
  c.imm64(reinterpret_cast<uint64_t>(&isa_emulate));
  c.put({0xFF, 0xD0});        // call rax
  c.put({0x48, 0x89, 0xEC});  // mov rsp, rbp
  c.put({0x9D});              // popfq
  for (int n = 0; n < 16; ++n)
    if (n != 4) register_slot(c, n, false);
  // mov rsp, [rsp + 32]: the guest's stack pointer from its slot, 256 bytes
  // up unless the instruction wrote rsp (flags left alone).
  c.put({0x48, 0x8B, 0x64, 0x24, 0x20});
}

// EXTRQ xmm_d, xmm_s: low 64 bits of d = (d >> index) with `length` bits kept
// (length 0: all); the upper 64 bits of d are unchanged.
void extrq_stub(stub_code &c, const isa_site *site, uint64_t *counter) {
  const uint8_t d = site->destination, s = site->source1;
  adjust_stack(c, -static_cast<int32_t>(ISA_STUB_SIZE));
  c.put({0x9C, 0x50, 0x51, 0x52});  // pushfq; push rax; push rcx; push rdx
  count_execution(c, counter);
  c.put({0x66, static_cast<uint8_t>(0x48 | (d >= 8 ? 0x04 : 0)), 0x0F, 0x7E,
         static_cast<uint8_t>(0xC0 | ((d & 7) << 3))});  // movq rax, xmm_d
  c.put({0x66, static_cast<uint8_t>(0x48 | (s >= 8 ? 0x04 : 0)), 0x0F, 0x7E,
         static_cast<uint8_t>(0xC1 | ((s & 7) << 3))});     // movq rcx, xmm_s
  c.put({0x48, 0x89, 0xCA});                                // mov rdx, rcx
  c.put({0x89, 0xD1, 0xC1, 0xE9, 0x08, 0x83, 0xE1, 0x3F});  // mov ecx, edx; shr ecx, 8; and ecx, 63
  c.put({0x48, 0xD3, 0xE8});                                // shr rax, cl
  c.put({0x89, 0xD1, 0x83, 0xE1, 0x3F});                    // mov ecx, edx; and ecx, 63
  c.put({0x74, 0x0E});                                      // jz keep
  c.put({0xBA, 0x01, 0x00, 0x00, 0x00});                    // mov edx, 1
  c.put({0x48, 0xD3, 0xE2, 0x48, 0xFF, 0xCA});              // shl rdx, cl; dec rdx
  c.put({0x48, 0x21, 0xD0});                                // and rax, rdx
  c.put({0x66, static_cast<uint8_t>(0x48 | (d >= 8 ? 0x04 : 0)), 0x0F, 0x3A, 0x22,
         static_cast<uint8_t>(0xC0 | ((d & 7) << 3)), 0x00});  // keep: pinsrq xmm_d, rax, 0
  c.put({0x5A, 0x59, 0x58, 0x9D});                             // pop rdx; pop rcx; pop rax; popfq
  adjust_stack(c, ISA_STUB_SIZE);
}

}  // namespace

void isa_rewrite_apply(isa_rewrite_result *result, isa_table *table, uint8_t *image, uint8_t *stubs,
                       uint32_t mask) {
  *result = isa_rewrite_result{};
  table->image = image;
  table->stubs = stubs;
  isa_emulate_set_image(reinterpret_cast<uint64_t>(image));

  for (uint32_t i = 0; i < table->count; ++i) {
    const isa_site &s = table->sites[i];
    if (!emulable(s) && (isa_site_set(&s) & mask) != 0) ++result->cannot_emulate;
  }
  if (result->cannot_emulate != 0) return;

  for (uint32_t i = 0; i < table->count; ++i) {
    isa_site &s = table->sites[i];
    if (!emulable(s) || (isa_site_set(&s) & mask) == 0) continue;
    const unsigned long long offset = s.offset;
    uint8_t *at = image + s.offset;
    if (memcmp(at, s.bytes, s.length) != 0) {
      printf("ISA: site 0x%llx %s skipped: bytes changed\n", offset, isa_kind_name(s.kind));
      ++result->skipped;
      continue;
    }
    if (s.mode == ISA_MODE_RELOCATE && memcmp(at + 4, s.next, s.next_length) != 0) {
      if (s.kind == ISA_EXTRQ) {
        printf("ISA: site 0x%llx extrq skipped: next instruction changed\n", offset);
        ++result->skipped;
        continue;
      }
      printf("ISA: site 0x%llx %s: next instruction changed, int3 fallback\n", offset,
             isa_kind_name(s.kind));
      s.mode = ISA_MODE_TRAP;
    }
    if (s.mode == ISA_MODE_TRAP) {
      at[0] = 0xCC;
      ++result->breakpoints;
      ++result->rewritten;
      continue;
    }

    uint8_t *slot = stubs + static_cast<uint64_t>(i) * ISA_STUB_SIZE;
    const uint64_t covered = s.mode == ISA_MODE_RELOCATE ? 4u + s.next_length : s.length;
    if (!rel32(slot - (at + 5))) {
      printf("ISA: site 0x%llx out of rel32 range\n", offset);
      ++result->skipped;
      continue;
    }
    stub_code code;
    if (s.kind == ISA_EXTRQ)
      extrq_stub(code, &s, &table->counters[i]);
    else
      generic_stub(code, &s, &table->counters[i]);
    if (s.mode == ISA_MODE_RELOCATE) code.put(s.next, s.next_length);
    const int64_t back = (at + covered) - (slot + code.length + 5);
    if (!rel32(back)) {
      printf("ISA: site 0x%llx out of rel32 range\n", offset);
      ++result->skipped;
      continue;
    }
    code.put({0xE9});
    code.imm32(static_cast<int32_t>(back));
    if (code.length > ISA_STUB_SIZE) {
      printf("ISA: stub for site 0x%llx exceeds 256 bytes, site skipped\n", offset);
      ++result->skipped;
      continue;
    }
    memcpy(slot, code.bytes, code.length);
    const int32_t jump = static_cast<int32_t>(slot - (at + 5));
    at[0] = 0xE9;
    memcpy(at + 1, &jump, 4);
    memset(at + 5, 0x90, covered - 5);
    if (s.mode == ISA_MODE_RELOCATE)
      ++result->relocated_stubs;
    else
      ++result->jump_stubs;
    ++result->rewritten;
  }
}

int isa_rewrite_trap(isa_table *table, uint64_t address, uint64_t registers[17], uint64_t *resume) {
  const uint64_t base = reinterpret_cast<uint64_t>(table->image);
  if (table->image == nullptr || address < base) return 0;
  const uint64_t offset = address - base;
  uint32_t low = 0, high = table->count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (table->sites[middle].offset < offset)
      low = middle + 1;
    else
      high = middle;
  }
  if (low >= table->count || table->sites[low].offset != offset) return 0;
  const isa_site &s = table->sites[low];
  if (s.mode != ISA_MODE_TRAP || *reinterpret_cast<const uint8_t *>(address) != 0xCC) return 0;
  isa_emulate(&s, registers);
  ++table->counters[low];
  *resume = address + s.length;
  return 1;
}

int64_t isa_rewrite_site_of_stub(const isa_table *table, uint64_t address) {
  const uint64_t stubs = reinterpret_cast<uint64_t>(table->stubs);
  if (table->stubs == nullptr || address < stubs || address - stubs >= isa_stub_area_size(table))
    return -1;
  return static_cast<int64_t>((address - stubs) / ISA_STUB_SIZE);
}
