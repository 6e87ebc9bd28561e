// The rewrite table "KXISA1": loading with every count, offset and field
// checked before anything uses it, the match against the loaded image, and
// the report of the most executed sites.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/file.h"
#include "runner/isa.h"
#include "runner/signal_text.h"

isa_table *isa_loaded_table;

namespace {

constexpr size_t record_size = 64;
constexpr int report_lines = 10;

struct kind_row {
  const char *name;
  uint32_t set;
};

// Kinds 1..12, in kind order.
const kind_row kinds[] = {
    {"movbe", ISA_SET_MOVBE},    {"movbe", ISA_SET_MOVBE},    {"lzcnt", ISA_SET_LZCNT},
    {"tzcnt", ISA_SET_BMI1},     {"andn", ISA_SET_BMI1},      {"bextr", ISA_SET_BMI1},
    {"blsi", ISA_SET_BMI1},      {"blsmsk", ISA_SET_BMI1},    {"blsr", ISA_SET_BMI1},
    {"vcvtph2ps", ISA_SET_F16C}, {"vcvtps2ph", ISA_SET_F16C}, {"extrq", ISA_SET_SSE4A},
};

isa_table *refuse(const char *reason, const char *path, FILE *file, isa_table *table) {
  fprintf(stderr, "ISA: %s%s\n", reason, path != nullptr ? path : "");
  if (file != nullptr) fclose(file);
  isa_table_free(table);
  return nullptr;
}

bool register_or_none(uint8_t r) { return r < 16 || r == ISA_NO_REGISTER; }

// Bytes the patch covers: the instruction, or 4 + the next one in mode 1.
uint64_t covered_length(const isa_site &s) {
  return s.mode == ISA_MODE_RELOCATE ? 4u + s.next_length : s.length;
}

bool valid_record(const isa_site &s, uint64_t image_size) {
  if (s.length < 4 || s.length > 15) return false;
  if (s.kind < ISA_MOVBE_LOAD || s.kind > ISA_EXTRQ) return false;
  if (s.kind <= ISA_BLSR && s.size != 16 && s.size != 32 && s.size != 64) return false;
  if (s.mode > ISA_MODE_NONE) return false;
  // Half-precision conversions have no emulation: only "cannot be emulated".
  if ((s.kind == ISA_VCVTPH2PS || s.kind == ISA_VCVTPS2PH) && s.mode != ISA_MODE_NONE) return false;
  if (s.mode == ISA_MODE_JUMP && s.length < 5) return false;
  if ((s.mode == ISA_MODE_RELOCATE || s.mode == ISA_MODE_TRAP) && s.length != 4) return false;
  if (s.next_length > 15) return false;
  if (s.mode == ISA_MODE_RELOCATE && s.next_length == 0) return false;
  if (s.kind == ISA_EXTRQ) {
    if (s.destination >= 16 || s.source1 >= 16 || s.checked != 0) return false;
  } else if (!register_or_none(s.destination) || !register_or_none(s.source1)) {
    return false;
  }
  if (!register_or_none(s.source2) || s.checked > 2) return false;
  if (!register_or_none(s.base) || !register_or_none(s.index)) return false;
  if (s.scale != 1 && s.scale != 2 && s.scale != 4 && s.scale != 8 &&
      !(s.scale == 0 && s.index == ISA_NO_REGISTER))
    return false;
  // The patched bytes lie inside the image (no wrap-around).
  const uint64_t covered = covered_length(s);
  return s.offset <= image_size && covered <= image_size - s.offset;
}

// Whether an instruction copied to another address would still do what it
// does in place: false for relative branches (rel8, rel32: Jcc, JMP, CALL,
// LOOP, JrCXZ, XBEGIN) and for instruction-pointer-relative memory operands
// (ModRM mod 00, r/m 101), and for bytes that do not decode within their
// length. Only the prefixes, the opcode and the ModRM byte are looked at.
bool movable_instruction(const uint8_t *b, size_t length) {
  size_t i = 0;
  const auto have = [&](size_t n) { return i + n <= length; };
  // Legacy prefixes, then REX.
  while (have(1) && (b[i] == 0x66 || b[i] == 0x67 || b[i] == 0xF0 || b[i] == 0xF2 || b[i] == 0xF3 ||
                     b[i] == 0x2E || b[i] == 0x36 || b[i] == 0x3E || b[i] == 0x26 || b[i] == 0x64 ||
                     b[i] == 0x65))
    ++i;
  if (have(1) && (b[i] & 0xF0) == 0x40) ++i;
  if (!have(1)) return false;
  const uint8_t op = b[i++];
  bool modrm;
  if (op == 0xC5 || op == 0xC4 || op == 0x62 || (op == 0x8F && have(1) && (b[i] & 0x1F) >= 8)) {
    // VEX (two or three bytes), EVEX, XOP: the payload, then the opcode.
    const size_t payload = op == 0xC5 ? 1 : op == 0x62 ? 3 : 2;
    if (!have(payload + 1)) return false;
    const bool map_0f = op == 0xC5 || (op != 0x8F && (b[i] & (op == 0x62 ? 0x07 : 0x1F)) == 1);
    i += payload;
    const uint8_t code = b[i++];
    modrm = !(map_0f && code == 0x77);  // vzeroupper, vzeroall
  } else if (op == 0x0F) {
    if (!have(1)) return false;
    const uint8_t code = b[i++];
    if (code >= 0x80 && code <= 0x8F) return false;  // Jcc rel32
    if (code == 0x38 || code == 0x3A) {
      if (!have(1)) return false;
      ++i;
      modrm = true;
    } else {
      static const uint8_t without[] = {0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0E,
                                        0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x37,
                                        0x77, 0xA0, 0xA1, 0xA2, 0xA8, 0xA9, 0xAA};
      modrm = !(code >= 0xC8 && code <= 0xCF) && memchr(without, code, sizeof without) == nullptr;
    }
  } else {
    if ((op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3) || op == 0xE8 || op == 0xE9 ||
        op == 0xEB)
      return false;
    if (op == 0xC7 && have(1) && b[i] == 0xF8) return false;  // xbegin
    modrm = (op < 0x40 && (op & 0x07) < 4) || op == 0x63 || op == 0x69 || op == 0x6B ||
            (op >= 0x80 && op <= 0x8F) || op == 0xC0 || op == 0xC1 || op == 0xC6 || op == 0xC7 ||
            (op >= 0xD0 && op <= 0xD3) || (op >= 0xD8 && op <= 0xDF) || op == 0xF6 || op == 0xF7 ||
            op == 0xFE || op == 0xFF;
  }
  if (!modrm) return true;
  if (!have(1)) return false;
  return (b[i] & 0xC7) != 0x05;
}

}  // namespace

uint32_t isa_site_set(const isa_site *site) {
  if (site->kind < 1 || site->kind > 12) return 0;
  return kinds[site->kind - 1].set;
}

const char *isa_kind_name(uint8_t kind) {
  if (kind < 1 || kind > 12) return "?";
  return kinds[kind - 1].name;
}

uint64_t isa_stub_area_size(const isa_table *table) {
  return static_cast<uint64_t>(table->count) * ISA_STUB_SIZE;
}

void isa_table_free(isa_table *table) {
  if (table == nullptr) return;
  free(table->sites);
  free(table->counters);
  free(table);
}

isa_table *isa_table_load(const char *path) {
  FILE *file = own_file_read(path);
  if (file == nullptr) return refuse("cannot open rewrite table ", path, nullptr, nullptr);
  uint8_t header[record_size];
  if (fread(header, 1, sizeof header, file) != sizeof header ||
      memcmp(header, "KXISA1\0\0", 8) != 0)
    return refuse("not a KXISA1 table: ", path, file, nullptr);
  uint32_t count;
  memcpy(&count, header + 48, 4);
  if (count > ISA_MAX_SITES) return refuse("table has too many sites", nullptr, file, nullptr);
  struct stat st {};
  if (fstat(fileno(file), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) != (static_cast<uint64_t>(count) + 1) * record_size)
    return refuse("table size does not match its site count", nullptr, file, nullptr);

  auto *table = static_cast<isa_table *>(calloc(1, sizeof(isa_table)));
  if (table == nullptr) return refuse("out of memory", nullptr, file, nullptr);
  memcpy(&table->image_size, header + 8, 8);
  memcpy(table->digest, header + 16, 32);
  table->count = count;
  // At least one element each, so that an empty table is not an allocation failure.
  table->sites = static_cast<isa_site *>(calloc(count + 1u, sizeof(isa_site)));
  table->counters = static_cast<uint64_t *>(calloc(count + 1u, sizeof(uint64_t)));
  if (table->sites == nullptr || table->counters == nullptr)
    return refuse("out of memory", nullptr, file, table);
  if (fread(table->sites, record_size, count, file) != count)
    return refuse("cannot read table ", path, file, table);
  fclose(file);

  for (uint32_t i = 0; i < count; ++i) {
    const isa_site &s = table->sites[i];
    if (!valid_record(s, table->image_size)) {
      char reason[48];
      snprintf(reason, sizeof reason, "invalid table record %u", i);
      return refuse(reason, nullptr, nullptr, table);
    }
    // The stub runs its copy of the next instruction at another address.
    if (s.mode == ISA_MODE_RELOCATE && !movable_instruction(s.next, s.next_length)) {
      char reason[80];
      snprintf(reason, sizeof reason, "table record %u: its next instruction cannot be moved", i);
      return refuse(reason, nullptr, nullptr, table);
    }
    if (i > 0 && s.offset <= table->sites[i - 1].offset)
      return refuse("table records are not sorted", nullptr, nullptr, table);
  }
  return table;
}

int isa_table_matches(const isa_table *table, const uint8_t *image, uint64_t image_size) {
  if (table->image_size != image_size) return 1;
  uint8_t digest[32];
  isa_sha256(image, image_size, digest);
  return memcmp(digest, table->digest, sizeof digest) == 0 ? 0 : 1;
}

void isa_rewrite_report_fd(const isa_table *table, int fd) {
  signal_text t;
  t.text("ISA: most executed sites:\n").write_to(fd);
  // Order: decreasing count, then increasing offset. Each line takes the
  // first site after the previous one in that order (no allocation: this
  // also runs in the crash report).
  bool have_previous = false;
  uint64_t previous_count = 0, previous_offset = 0;
  for (int line = 0; line < report_lines; ++line) {
    int64_t best = -1;
    for (uint32_t i = 0; i < table->count; ++i) {
      const uint64_t c = table->counters[i];
      const uint64_t o = table->sites[i].offset;
      if (c == 0) continue;
      if (have_previous && !(c < previous_count || (c == previous_count && o > previous_offset)))
        continue;
      if (best < 0 || c > table->counters[best] ||
          (c == table->counters[best] && o < table->sites[best].offset))
        best = i;
    }
    if (best < 0) break;
    have_previous = true;
    previous_count = table->counters[best];
    previous_offset = table->sites[best].offset;
    t.text("  0x").hex(previous_offset).text(" ").text(isa_kind_name(table->sites[best].kind));
    t.text(" ").unsigned_decimal(previous_count).text("\n").write_to(fd);
  }
}

void isa_rewrite_report(const isa_table *table, FILE *out) {
  fflush(out);
  isa_rewrite_report_fd(table, fileno(out));
}
