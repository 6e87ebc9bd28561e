// The instruction emulator against the host CPU: for every instruction kind
// of the runner's rewrite table, random instructions (LLVM's assembler
// encodes them) run natively in a harness and through the emulator on the
// same registers, flags and memory, and must agree on every register, on
// the flags the kind defines and on memory; flags it does not define keep
// their value in the emulator. Kinds this CPU lacks are skipped with the
// reason; the definitions table below (from the instruction-set manuals)
// runs everywhere. EXTRQ, which only its stub emulates, goes through a
// rewritten site.
#include <gtest/gtest.h>
#include <cpuid.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runner/isa.h"
#include "support/subprocess.h"

namespace isa_emulate_test {
namespace {

using testing_support::ProcessResult;
using testing_support::RunProgram;
using testing_support::ScratchPath;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t ARITHMETIC_FLAGS = CF | PF | AF | ZF | SF | OF;
constexpr uint8_t RSP = 4;

// How a kind's operands are written; the mnemonic is the runner's kind name.
enum shape {
  LOAD,    // movbe reg, mem
  STORE,   // movbe mem, reg
  UNARY,   // op reg, reg/mem
  ANDN,    // andn reg, reg, reg/mem
  BEXTR,   // bextr reg, reg/mem, reg
  VECTOR,  // extrq xmm, xmm (its own stub)
  NONE,    // no emulation: tables mark these sites as cannot-be-emulated
};

struct kind_form {
  uint8_t kind;
  shape form;
  std::vector<unsigned> sizes;
};

// One row per kind the runner knows; the test fails when the runner's table
// has a kind this table lacks.
const kind_form forms[] = {
    {ISA_MOVBE_LOAD, LOAD, {16, 32, 64}},
    {ISA_MOVBE_STORE, STORE, {16, 32, 64}},
    {ISA_LZCNT, UNARY, {16, 32, 64}},
    {ISA_TZCNT, UNARY, {16, 32, 64}},
    {ISA_ANDN, ANDN, {32, 64}},
    {ISA_BEXTR, BEXTR, {32, 64}},
    {ISA_BLSI, UNARY, {32, 64}},
    {ISA_BLSMSK, UNARY, {32, 64}},
    {ISA_BLSR, UNARY, {32, 64}},
    {ISA_VCVTPH2PS, NONE, {}},
    {ISA_VCVTPS2PH, NONE, {}},
    {ISA_EXTRQ, VECTOR, {}},
};

const kind_form *FormOf(uint8_t kind) {
  for (const kind_form &f : forms)
    if (f.kind == kind) return &f;
  return nullptr;
}

// The kinds of the runner's table: 1 up to the first without a name.
std::vector<int> RunnerKinds() {
  std::vector<int> kinds;
  for (int k = 1; k < 256 && strcmp(isa_kind_name(static_cast<uint8_t>(k)), "?") != 0; ++k)
    kinds.push_back(k);
  return kinds;
}

std::string RegisterName(unsigned n, unsigned bits) {
  static const char *const low[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
  if (n < 8) return std::string(bits == 64 ? "r" : bits == 32 ? "e" : "") + low[n];
  return "r" + std::to_string(n) + (bits == 64 ? "" : bits == 32 ? "d" : "w");
}

bool AssemblerMissing() { return access(TOVI_LLVM_MC, X_OK) != 0; }

// Encodes Intel-syntax lines with llvm-mc, one byte string per line.
std::vector<Bytes> Assemble(const std::vector<std::string> &lines, std::string *error) {
  const std::string path = ScratchPath("isa_emulate.s");
  FILE *f = fopen(path.c_str(), "w");
  fprintf(f, ".intel_syntax noprefix\n");
  for (const std::string &line : lines) fprintf(f, "%s\n", line.c_str());
  fclose(f);
  const ProcessResult r = RunProgram({TOVI_LLVM_MC, "-triple=x86_64", "-show-encoding", path});
  std::remove(path.c_str());
  std::vector<Bytes> out;
  const std::regex encoding("encoding: \\[([^\\]]*)\\]");
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, encoding)) continue;
    Bytes bytes;
    std::istringstream items(m[1].str());
    for (std::string item; std::getline(items, item, ',');)
      bytes.push_back(std::stoul(item, nullptr, 16));
    out.push_back(bytes);
  }
  if (r.status != 0 || out.size() != lines.size()) *error = "llvm-mc: " + r.err;
  return out;
}

// Executable memory below 2 GiB, so absolute 32-bit addresses reach it.
struct Low {
  uint8_t *at;
  size_t size;
  explicit Low(size_t n) : size(n) {
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    at = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
  }
  ~Low() {
    if (at != nullptr) munmap(at, size);
  }
};

// The harness around one instruction: callee-saved registers kept; flags and
// every register but rsp loaded from the array in rdi (17 words as the
// emulator sees them), the instruction, then everything stored back.
std::vector<std::string> HarnessBefore() {
  std::vector<std::string> l = {"push rbx", "push rbp", "push r12", "push r13",
                                "push r14", "push r15", "push rdi", "push qword ptr [rdi]",
                                "popfq"};
  for (unsigned n = 0; n < 16; ++n)
    if (n != RSP && n != 7)
      l.push_back("mov " + RegisterName(n, 64) + ", qword ptr [rdi + " +
                  std::to_string(8 * (1 + n)) + "]");
  l.push_back("mov rdi, qword ptr [rdi + 64]");
  return l;
}

std::vector<std::string> HarnessAfter() {
  std::vector<std::string> l = {"pushfq", "push rdi", "mov rdi, qword ptr [rsp + 16]"};
  for (unsigned n = 0; n < 16; ++n)
    if (n != RSP && n != 7)
      l.push_back("mov qword ptr [rdi + " + std::to_string(8 * (1 + n)) + "], " +
                  RegisterName(n, 64));
  for (const char *s :
       {"pop rax", "mov qword ptr [rdi + 64], rax", "pop rax", "mov qword ptr [rdi], rax",
        "pop rdi", "pop r15", "pop r14", "pop r13", "pop r12", "pop rbp", "pop rbx", "ret"})
    l.push_back(s);
  return l;
}

Bytes Join(const std::vector<Bytes> &parts, size_t from, size_t count) {
  Bytes out;
  for (size_t i = from; i < from + count; ++i)
    out.insert(out.end(), parts[i].begin(), parts[i].end());
  return out;
}

// Random operand values: mostly edge values (zero, one bit, all ones, top
// bits), else random words.
uint64_t Value(std::mt19937_64 &random) {
  switch (random() % 8) {
    case 0:
      return 0;
    case 1:
      return uint64_t{1} << (random() % 64);
    case 2:
      return ~uint64_t{0};
    case 3:
      return ~uint64_t{0} << (random() % 64);
    case 4:
      return (uint64_t{1} << (random() % 64)) - 1;
    default:
      return random();
  }
}

enum memory_form { BASE, BASE_INDEX, INDEX_ONLY, ABSOLUTE, RIP, FORM_COUNT };

struct instruction_case {
  isa_site site{};
  std::string text;
  uint64_t registers[17]{};
  uint8_t memory[64]{};  // the bytes around the memory operand
  size_t memory_at = 0;  // offset of the operand inside the data area
};

constexpr size_t code_offset = 0, data_offset = 2048, data_size = 512;

// A random instruction of the kind and size; memory operands point into the
// data area of `low`.
instruction_case MakeCase(const kind_form &f, unsigned bits, bool memory, memory_form where,
                          std::mt19937_64 &random, uint8_t *low) {
  instruction_case c;
  isa_site &s = c.site;
  s.kind = f.kind;
  s.size = static_cast<uint8_t>(bits);
  s.destination = s.source1 = s.source2 = s.base = s.index = ISA_NO_REGISTER;
  auto any_register = [&] {
    uint8_t r;
    do r = static_cast<uint8_t>(random() % 16);
    while (r == RSP);
    return r;
  };
  c.registers[0] = 0x2 | (random() & ARITHMETIC_FLAGS);
  for (int n = 1; n < 17; ++n) c.registers[n] = Value(random);
  for (uint8_t &b : c.memory) b = static_cast<uint8_t>(Value(random));

  // BEXTR controls with starts and lengths around the operand size.
  auto control = [&](uint8_t r) {
    c.registers[1 + r] = (random() & ~uint64_t{0xFFFF}) | (random() % 80) | ((random() % 80) << 8);
  };
  const std::string ptr = bits == 64 ? "qword ptr " : bits == 32 ? "dword ptr " : "word ptr ";
  std::string mem;
  if (memory) {
    c.memory_at = 16 + random() % 24;
    const uint64_t address = reinterpret_cast<uint64_t>(low) + data_offset + c.memory_at;
    const int64_t displacement = random() % 2 ? static_cast<int8_t>(random())
                                              : static_cast<int32_t>(random() % 0x100000) - 0x80000;
    const uint8_t scales[] = {1, 2, 4, 8};
    const uint8_t scale = scales[random() % 4];
    const uint64_t index_value = random() % 4096;
    switch (where) {
      case BASE:
        s.base = any_register();
        s.displacement = displacement;
        mem = "[" + RegisterName(s.base, 64) + " + " + std::to_string(displacement) + "]";
        break;
      case BASE_INDEX:
        s.base = any_register();
        do s.index = any_register();
        while (s.index == s.base);
        s.scale = scale;
        s.displacement = displacement;
        mem = "[" + RegisterName(s.base, 64) + " + " + std::to_string(scale) + "*" +
              RegisterName(s.index, 64) + " + " + std::to_string(displacement) + "]";
        break;
      case INDEX_ONLY:
        s.index = any_register();
        s.scale = scale;
        s.displacement = static_cast<int64_t>(address - index_value * scale);
        mem = "[" + std::to_string(scale) + "*" + RegisterName(s.index, 64) + " + " +
              std::to_string(s.displacement) + "]";
        break;
      case ABSOLUTE:
        s.displacement = static_cast<int64_t>(address);
        mem = "[" + std::to_string(address) + "]";
        break;
      default:  // relative to the instruction; the displacement is patched later
        s.flags = ISA_FLAG_IMAGE_RELATIVE;
        s.displacement = static_cast<int64_t>(address - reinterpret_cast<uint64_t>(low));
        mem = "[rip + 287454020]";  // 0x11223344
        break;
    }
    // Registers of the address last: they may share a number with an operand.
    if (s.base != ISA_NO_REGISTER) {
      const uint64_t index_part = s.index == ISA_NO_REGISTER ? 0 : index_value * scale;
      c.registers[1 + s.base] = address - static_cast<uint64_t>(s.displacement) - index_part;
    }
    if (s.index != ISA_NO_REGISTER) c.registers[1 + s.index] = index_value;
    mem = ptr + mem;
  }

  const std::string name = isa_kind_name(f.kind);
  auto reg = [&](uint8_t r) { return RegisterName(r, bits); };
  switch (f.form) {
    case LOAD:
      s.destination = any_register();
      c.text = name + " " + reg(s.destination) + ", " + mem;
      break;
    case STORE:
      s.source1 = any_register();
      c.text = name + " " + mem + ", " + reg(s.source1);
      break;
    case UNARY:
      s.destination = any_register();
      if (!memory) s.source1 = any_register();
      c.text = name + " " + reg(s.destination) + ", " + (memory ? mem : reg(s.source1));
      break;
    case ANDN:
      s.destination = any_register();
      s.source1 = any_register();
      if (!memory) s.source2 = any_register();
      c.text = name + " " + reg(s.destination) + ", " + reg(s.source1) + ", " +
               (memory ? mem : reg(s.source2));
      break;
    case BEXTR:
      s.destination = any_register();
      if (!memory) s.source1 = any_register();
      do s.source2 = any_register();
      while (s.source2 == s.base || s.source2 == s.index);
      control(s.source2);
      c.text = name + " " + reg(s.destination) + ", " + (memory ? mem : reg(s.source1)) + ", " +
               reg(s.source2);
      break;
    default:
      break;
  }
  return c;
}

std::string Describe(const instruction_case &c) {
  std::ostringstream o;
  o << c.text << "\n  input flags " << std::hex << c.registers[0];
  for (int n = 1; n < 17; ++n) o << " " << RegisterName(n - 1, 64) << "=" << c.registers[n];
  return o.str();
}

// The rewritable sets this CPU has, read from CPUID here (not through the
// runner): MOVBE leaf 1 ECX bit 22, F16C bit 29, BMI1 leaf 7 EBX bit 3,
// LZCNT leaf 0x80000001 ECX bit 5, SSE4A bit 6.
uint32_t HostSets() {
  unsigned a, b, c, d;
  uint32_t sets = 0;
  auto add = [&sets](unsigned word, int bit, uint32_t set) {
    if ((word >> bit) & 1) sets |= set;
  };
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    add(c, 22, ISA_SET_MOVBE);
    add(c, 29, ISA_SET_F16C);
  }
  if (__get_cpuid_max(0, nullptr) >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d))
    add(b, 3, ISA_SET_BMI1);
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) {
    add(c, 5, ISA_SET_LZCNT);
    add(c, 6, ISA_SET_SSE4A);
  }
  return sets;
}

bool HostHas(uint8_t kind) {
  isa_site s{};
  s.kind = kind;
  return (HostSets() & isa_site_set(&s)) != 0;
}

TEST(EmulatedKinds, RunnerCpuCheckSeesTheSameSets) {
  uint32_t words[3];
  cpu_feature_words(words);
  EXPECT_EQ(cpu_missing_rewritable(words, nullptr, 0), ISA_SET_ALL & ~HostSets());
}

class EmulatedKind : public testing::TestWithParam<int> {};

TEST_P(EmulatedKind, AgreesWithTheHostCpu) {
  const uint8_t kind = static_cast<uint8_t>(GetParam());
  const kind_form *f = FormOf(kind);
  ASSERT_NE(f, nullptr) << "kind " << int{kind} << " (" << isa_kind_name(kind)
                        << ") has no test form";
  if (f->form == NONE || f->form == VECTOR) {
    // Nothing for the emulator: no emulation at all, or (EXTRQ) a stub of
    // its own, checked in RewrittenExtrq.
    uint64_t registers[17], before[17];
    for (int n = 0; n < 17; ++n) registers[n] = before[n] = 0x1111 * n;
    isa_site s{};
    s.kind = kind;
    isa_emulate(&s, registers);
    EXPECT_EQ(memcmp(registers, before, sizeof before), 0);
    EXPECT_EQ(isa_defined_flags(kind), 0u);
    return;
  }
  if (!HostHas(kind))
    GTEST_SKIP() << "this CPU lacks the set of " << isa_kind_name(kind)
                 << "; the definitions table covers it";

  if (AssemblerMissing()) GTEST_SKIP() << "llvm-mc-14 is not installed";
  Low low(4096);
  ASSERT_NE(low.at, nullptr);
  std::mt19937_64 random(0x15A0 + kind);
  std::vector<instruction_case> cases;
  const bool register_form = f->form != LOAD && f->form != STORE;
  for (unsigned bits : f->sizes) {
    for (int i = 0; register_form && i < 40; ++i)
      cases.push_back(MakeCase(*f, bits, false, BASE, random, low.at));
    for (int where = 0; where < FORM_COUNT; ++where)
      for (int i = 0; i < 8; ++i)
        cases.push_back(MakeCase(*f, bits, true, static_cast<memory_form>(where), random, low.at));
  }

  const std::vector<std::string> before = HarnessBefore(), after = HarnessAfter();
  std::vector<std::string> lines = before;
  lines.insert(lines.end(), after.begin(), after.end());
  for (const instruction_case &c : cases) lines.push_back(c.text);
  std::string error;
  const std::vector<Bytes> encoded = Assemble(lines, &error);
  ASSERT_TRUE(error.empty()) << error;
  const Bytes head = Join(encoded, 0, before.size());
  const Bytes tail = Join(encoded, before.size(), after.size());

  uint8_t *data = low.at + data_offset;
  isa_emulate_set_image(reinterpret_cast<uint64_t>(low.at));
  for (size_t i = 0; i < cases.size(); ++i) {
    instruction_case c = cases[i];
    Bytes insn = encoded[before.size() + after.size() + i];
    c.site.length = static_cast<uint8_t>(insn.size());
    memcpy(c.site.bytes, insn.data(), insn.size());
    uint8_t *code = low.at + code_offset;
    if (c.site.flags & ISA_FLAG_IMAGE_RELATIVE) {
      ASSERT_EQ(memcmp(insn.data() + insn.size() - 4, "\x44\x33\x22\x11", 4), 0) << c.text;
      const int32_t rip =
          static_cast<int32_t>(reinterpret_cast<int64_t>(low.at) + c.site.displacement -
                               reinterpret_cast<int64_t>(code + head.size() + insn.size()));
      memcpy(insn.data() + insn.size() - 4, &rip, 4);
    }
    memcpy(code, head.data(), head.size());
    memcpy(code + head.size(), insn.data(), insn.size());
    memcpy(code + head.size() + insn.size(), tail.data(), tail.size());

    uint64_t native[17], emulated[17];
    memcpy(native, c.registers, sizeof native);
    memcpy(emulated, c.registers, sizeof emulated);
    memset(data, 0, data_size);
    memcpy(data + c.memory_at, c.memory, sizeof c.memory);
    reinterpret_cast<void (*)(uint64_t *)>(code)(native);
    uint8_t native_memory[data_size];
    memcpy(native_memory, data, data_size);

    memset(data, 0, data_size);
    memcpy(data + c.memory_at, c.memory, sizeof c.memory);
    isa_emulate(&c.site, emulated);

    const uint64_t defined = isa_defined_flags(kind);
    for (int n = 1; n < 17; ++n) {
      if (n == 1 + RSP) continue;
      EXPECT_EQ(emulated[n], native[n]) << RegisterName(n - 1, 64) << " after " << Describe(c);
    }
    EXPECT_EQ(emulated[0] & defined, native[0] & defined) << "flags after " << Describe(c);
    EXPECT_EQ(emulated[0] & ~defined, c.registers[0] & ~defined)
        << "undefined flags after " << Describe(c);
    EXPECT_EQ(memcmp(data, native_memory, data_size), 0) << "memory after " << Describe(c);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(RunnerTable, EmulatedKind, testing::ValuesIn(RunnerKinds()),
                         [](const testing::TestParamInfo<int> &info) {
                           return std::to_string(info.param) + "_" +
                                  isa_kind_name(static_cast<uint8_t>(info.param));
                         });

TEST(EmulatedKinds, EveryRowOfTheFormTableIsARunnerKind) {
  const std::vector<int> kinds = RunnerKinds();
  EXPECT_EQ(kinds.size(), std::size(forms));
  for (const kind_form &f : forms)
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), f.kind), kinds.end());
}

// EXTRQ by the manual: the low quadword of the destination shifted right by
// the index (source bits 8-13) with `length` bits kept (bits 0-5; 0 keeps
// 64). The manual leaves the high quadword undefined; the stub keeps it.
uint64_t ExtrqLow(uint64_t value, uint64_t control) {
  const unsigned length = control & 63, index = (control >> 8) & 63;
  const uint64_t shifted = value >> index;
  return length == 0 ? shifted : shifted & ((uint64_t{1} << length) - 1);
}

// A site in a small image rewritten into the EXTRQ stub; the XMM registers
// before and after come from a harness. Compared with the instruction run
// natively where this CPU has SSE4A, and with the manual everywhere.
TEST(EmulatedKinds, RewrittenExtrq) {
  if (AssemblerMissing()) GTEST_SKIP() << "llvm-mc-14 is not installed";
  Low low(4 * 4096);
  ASSERT_NE(low.at, nullptr);
  uint8_t *image = low.at, *stubs = low.at + 4096, *harness = low.at + 2 * 4096,
          *native = low.at + 3 * 4096;
  std::mt19937_64 random(0xE3);
  struct extrq_case {
    unsigned d, s;
  };
  std::vector<extrq_case> cases;
  for (unsigned i = 0; i < 64; ++i)
    cases.push_back({static_cast<unsigned>(random() % 16),
                     static_cast<unsigned>(i % 5 == 0 ? 99 : random() % 16)});
  std::vector<std::string> lines;
  for (unsigned n = 0; n < 16; ++n)
    lines.push_back("movdqu xmm" + std::to_string(n) + ", xmmword ptr [rdi + " +
                    std::to_string(16 * n) + "]");
  for (const char *l : {"push rdi", "call rsi", "pop rdi"}) lines.push_back(l);
  for (unsigned n = 0; n < 16; ++n)
    lines.push_back("movdqu xmmword ptr [rdi + " + std::to_string(16 * n) + "], xmm" +
                    std::to_string(n));
  lines.push_back("ret");
  const size_t harness_lines = lines.size();
  for (extrq_case &c : cases) {
    if (c.s == 99) c.s = c.d;  // the control is the value itself
    lines.push_back("extrq xmm" + std::to_string(c.d) + ", xmm" + std::to_string(c.s));
  }
  std::string error;
  const std::vector<Bytes> encoded = Assemble(lines, &error);
  ASSERT_TRUE(error.empty()) << error;
  const Bytes code = Join(encoded, 0, harness_lines);
  memcpy(harness, code.data(), code.size());
  auto run = reinterpret_cast<void (*)(uint64_t *, uint8_t *)>(harness);
  const bool host = (HostSets() & ISA_SET_SSE4A) != 0;
  if (!host) std::printf("this CPU lacks SSE4A: EXTRQ is compared with the manual only\n");

  for (size_t i = 0; i < cases.size(); ++i) {
    const extrq_case &c = cases[i];
    const Bytes &insn = encoded[harness_lines + i];
    uint64_t before[32];
    for (uint64_t &w : before) w = Value(random);
    // A length and index whose sum stays within 64 bits (else the result is
    // undefined), other bits of the control random.
    const unsigned length = random() % 64;
    const unsigned index = length == 0 ? 0 : random() % (65 - length);
    before[2 * c.s] = (random() & ~uint64_t{0x3F3F}) | length | (index << 8);

    isa_site site{};
    site.kind = ISA_EXTRQ;
    site.length = static_cast<uint8_t>(insn.size());
    site.destination = static_cast<uint8_t>(c.d);
    site.source1 = static_cast<uint8_t>(c.s);
    site.base = site.index = ISA_NO_REGISTER;
    memcpy(site.bytes, insn.data(), insn.size());
    memset(image, 0xCC, 64);
    memcpy(image, insn.data(), insn.size());
    image[insn.size()] = 0xC3;  // ret
    if (insn.size() == 4) {     // no room for a jump: the ret moves into the stub
      site.mode = ISA_MODE_RELOCATE;
      site.next_length = 1;
      site.next[0] = 0xC3;
    }
    uint64_t counter = 0;
    isa_table table{};
    table.image_size = 4096;
    table.count = 1;
    table.sites = &site;
    table.counters = &counter;
    isa_rewrite_result result;
    isa_rewrite_apply(&result, &table, image, stubs, ISA_SET_SSE4A);
    ASSERT_EQ(result.rewritten, 1u) << lines[harness_lines + i];

    uint64_t rewritten[32], expected[32];
    memcpy(rewritten, before, sizeof before);
    run(rewritten, image);
    EXPECT_EQ(counter, 1u);
    memcpy(expected, before, sizeof before);
    expected[2 * c.d] = ExtrqLow(before[2 * c.d], before[2 * c.s]);
    std::ostringstream what;
    what << lines[harness_lines + i] << " with destination " << std::hex << before[2 * c.d]
         << " and control " << before[2 * c.s];
    EXPECT_EQ(memcmp(rewritten, expected, sizeof expected), 0) << what.str() << " (manual)";
    if (host) {
      memcpy(native, insn.data(), insn.size());
      native[insn.size()] = 0xC3;
      uint64_t hardware[32];
      memcpy(hardware, before, sizeof before);
      run(hardware, native);
      // The manual leaves the destination's high quadword undefined (some
      // CPUs clear it); the stub keeps it, as checked above.
      hardware[2 * c.d + 1] = rewritten[2 * c.d + 1];
      EXPECT_EQ(memcmp(rewritten, hardware, sizeof hardware), 0) << what.str() << " (host CPU)";
    }
    if (HasFailure()) break;
  }
}

// A generic stub hands every register the instruction wrote back to the
// guest, the stack pointer included: "movbe rsp, [rax]" leaves rsp at the
// loaded value, "movbe rcx, [rax]" leaves it where it was.
TEST(EmulatedKinds, GenericStubWritesBackTheStackPointer) {
  Low low(2 * 4096);
  ASSERT_NE(low.at, nullptr);
  uint8_t *image = low.at, *stubs = low.at + 4096;
  alignas(16) static uint8_t spare_stack[4096];
  const uint64_t moved = reinterpret_cast<uint64_t>(spare_stack + 2048);
  for (const uint8_t destination : {uint8_t{RSP}, uint8_t{1}}) {
    // f(block): block[0] the caller's rsp, block[1] the big-endian value,
    // block[2] rsp and block[3] rcx after the site at offset 7.
    const Bytes site_bytes = {0x48, 0x0F, 0x38, 0xF0, static_cast<uint8_t>(destination << 3)};
    Bytes code = {0x48, 0x89, 0x27, 0x48, 0x8D, 0x47, 0x08};
    code.insert(code.end(), site_bytes.begin(), site_bytes.end());
    for (uint8_t b : {0x48, 0x89, 0x67, 0x10, 0x48, 0x89, 0x4F, 0x18, 0x48, 0x8B, 0x27, 0xC3})
      code.push_back(b);
    memcpy(image, code.data(), code.size());
    isa_site site{};
    site.offset = 7;
    site.length = 5;
    site.kind = ISA_MOVBE_LOAD;
    site.size = 64;
    site.mode = ISA_MODE_JUMP;
    site.destination = destination;
    site.source1 = site.source2 = site.index = ISA_NO_REGISTER;
    site.base = 0;  // rax
    memcpy(site.bytes, site_bytes.data(), site_bytes.size());
    uint64_t counter = 0;
    isa_table table{};
    table.image_size = 4096;
    table.count = 1;
    table.sites = &site;
    table.counters = &counter;
    isa_rewrite_result result;
    isa_rewrite_apply(&result, &table, image, stubs, ISA_SET_MOVBE);
    ASSERT_EQ(result.jump_stubs, 1u);
    uint64_t block[4] = {0, __builtin_bswap64(moved), 0, 0};
    reinterpret_cast<void (*)(uint64_t *)>(image)(block);
    EXPECT_EQ(counter, 1u);
    if (destination == RSP) {
      EXPECT_EQ(block[2], moved);
    } else {
      EXPECT_EQ(block[2], block[0]);
      EXPECT_EQ(block[3], moved);
    }
  }
}

// Results and flags from the instruction-set manuals' definitions, for CPUs
// that lack a set (and as a fixed check everywhere). Register forms:
// destination rax, sources rcx and rdx.
struct definition {
  uint8_t kind;
  unsigned bits;
  uint64_t destination_before, first, second;
  uint64_t result;  // the whole destination register afterwards
  uint64_t flags;   // the defined flags afterwards
};

const definition definitions[] = {
    // LZCNT: leading zeros within the size; CF when the source is 0, ZF when the result is 0.
    {ISA_LZCNT, 64, 0, 0, 0, 64, CF},
    {ISA_LZCNT, 64, 0, 1, 0, 63, 0},
    {ISA_LZCNT, 64, 0, 0x8000000000000000, 0, 0, ZF},
    {ISA_LZCNT, 32, ~0ull, 0xFFFFFFFF00000000, 0, 32, CF},
    {ISA_LZCNT, 32, 0, 0x00010000, 0, 15, 0},
    {ISA_LZCNT, 16, 0xAAAAAAAAAAAAAAAA, 0x0001, 0, 0xAAAAAAAAAAAA000F, 0},
    {ISA_LZCNT, 16, 0xAAAAAAAAAAAAAAAA, 0x10000, 0, 0xAAAAAAAAAAAA0010, CF},
    // TZCNT: trailing zeros, same flags.
    {ISA_TZCNT, 64, 0, 0, 0, 64, CF},
    {ISA_TZCNT, 64, 0, 1, 0, 0, ZF},
    {ISA_TZCNT, 32, 0, 0x100000000, 0, 32, CF},
    {ISA_TZCNT, 16, 0x5555555555555555, 0x8000, 0, 0x555555555555000F, 0},
    // ANDN: (not first) and second; SF, ZF from the result, CF and OF cleared.
    {ISA_ANDN, 64, 0, 0xFF00FF00FF00FF00, 0xFFFFFFFFFFFFFFFF, 0x00FF00FF00FF00FF, 0},
    {ISA_ANDN, 64, 0, 0x0F0F0F0F0F0F0F0F, 0xF0F0F0F0F0F0F0F0, 0xF0F0F0F0F0F0F0F0, SF},
    {ISA_ANDN, 32, ~0ull, 0xFFFFFFFF, 0x12345678, 0, ZF},
    {ISA_ANDN, 32, ~0ull, 0, 0x80000000, 0x80000000, SF},
    // BEXTR: field at start (bits 0-7), length (bits 8-15); ZF; CF, OF cleared.
    {ISA_BEXTR, 64, 0, 0x123456789ABCDEF0, 0x0804, 0xEF, 0},
    {ISA_BEXTR, 64, 0, 0x123456789ABCDEF0, 0x4038, 0x12, 0},  // cut at the end
    {ISA_BEXTR, 64, 0, ~0ull, 0x2046, 0, ZF},                 // start 70: nothing
    {ISA_BEXTR, 64, 0, ~0ull, 0x0010, 0, ZF},                 // length 0
    {ISA_BEXTR, 32, ~0ull, 0xFFFFFFFFF0000000, 0xFF1C, 0xF, 0},
    {ISA_BEXTR, 32, ~0ull, ~0ull, 0x0120, 0, ZF},  // start 32 of a 32-bit source
    // BLSI: lowest set bit; CF when the source is not 0; ZF, SF; OF cleared.
    {ISA_BLSI, 64, 0, 0x0000000000006000, 0, 0x2000, CF},
    {ISA_BLSI, 64, 0, 0, 0, 0, ZF},
    {ISA_BLSI, 32, ~0ull, 0x80000000, 0, 0x80000000, CF | SF},
    // BLSMSK: mask up to the lowest set bit; CF when the source is 0; SF; ZF, OF cleared.
    {ISA_BLSMSK, 64, 0, 0x0000000000006000, 0, 0x3FFF, 0},
    {ISA_BLSMSK, 64, 0, 0, 0, ~0ull, CF | SF},
    {ISA_BLSMSK, 32, ~0ull, 0, 0, 0xFFFFFFFF, CF | SF},
    // BLSR: lowest set bit cleared; CF when the source is 0; ZF, SF; OF cleared.
    {ISA_BLSR, 64, 0, 0x6000, 0, 0x4000, 0},
    {ISA_BLSR, 64, 0, 0, 0, 0, CF | ZF},
    {ISA_BLSR, 32, ~0ull, 0x80000000, 0, 0, ZF},
    // MOVBE: bytes swapped; a 16-bit load keeps the upper 48 bits, a 32-bit one clears 32.
    {ISA_MOVBE_LOAD, 64, 0, 0x0102030405060708, 0, 0x0807060504030201, 0},
    {ISA_MOVBE_LOAD, 32, ~0ull, 0x0102030405060708, 0, 0x08070605, 0},
    {ISA_MOVBE_LOAD, 16, ~0ull, 0x0102030405060708, 0, 0xFFFFFFFFFFFF0807, 0},
};

TEST(EmulatedKinds, ManualDefinitions) {
  for (const definition &d : definitions) {
    isa_site s{};
    s.kind = d.kind;
    s.size = static_cast<uint8_t>(d.bits);
    s.destination = 0;
    s.source1 = 1;
    s.source2 = 2;
    s.base = s.index = ISA_NO_REGISTER;
    uint64_t memory = d.first;
    if (d.kind == ISA_MOVBE_LOAD) {  // the source is memory
      s.source1 = ISA_NO_REGISTER;
      s.base = 3;
    }
    for (uint64_t flags_in : {uint64_t{0x2}, uint64_t{0x2 | ARITHMETIC_FLAGS}}) {
      uint64_t r[17] = {flags_in, d.destination_before, d.first, d.second,
                        reinterpret_cast<uint64_t>(&memory)};
      isa_emulate(&s, r);
      const uint64_t defined = isa_defined_flags(d.kind);
      const std::string what = std::string(isa_kind_name(d.kind)) + " " + std::to_string(d.bits) +
                               " of " + std::to_string(d.first);
      EXPECT_EQ(r[1], d.result) << what;
      EXPECT_EQ(r[0] & defined, d.flags) << what;
      EXPECT_EQ(r[0] & ~defined, flags_in & ~defined) << what;
      EXPECT_EQ(r[2], d.first) << what;
    }
  }
}

}  // namespace
}  // namespace isa_emulate_test
