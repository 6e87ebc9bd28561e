// The CPU check and the instruction rewrite: the host's feature words, the
// rewrite table "KXISA1" (one 64-byte record per instruction of the image
// that needs an extension the host may lack), the stubs and breakpoints that
// replace those instructions, and the emulator they call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Rewritable instruction sets (mask bits).
enum : uint32_t {
  ISA_SET_MOVBE = 1,
  ISA_SET_BMI1 = 2,
  ISA_SET_LZCNT = 4,
  ISA_SET_F16C = 8,
  ISA_SET_SSE4A = 16,
  ISA_SET_ALL = 31,
};

// Rewrite kinds of a table record.
enum : uint8_t {
  ISA_MOVBE_LOAD = 1,
  ISA_MOVBE_STORE = 2,
  ISA_LZCNT = 3,
  ISA_TZCNT = 4,
  ISA_ANDN = 5,
  ISA_BEXTR = 6,
  ISA_BLSI = 7,
  ISA_BLSMSK = 8,
  ISA_BLSR = 9,
  ISA_VCVTPH2PS = 10,
  ISA_VCVTPS2PH = 11,
  ISA_EXTRQ = 12,
};

enum : uint8_t {
  ISA_MODE_JUMP = 0,      // jump over the instruction (5 bytes or more)
  ISA_MODE_RELOCATE = 1,  // jump over it and the next one, which moves into the stub
  ISA_MODE_TRAP = 2,      // breakpoint, emulated in the fault handler
  ISA_MODE_NONE = 3,      // cannot be emulated
  ISA_NO_REGISTER = 255,  // memory operand / no base / no index
  ISA_FLAG_IMAGE_RELATIVE = 1,
};

enum : uint32_t { ISA_MAX_SITES = 0x100000, ISA_STUB_SIZE = 256 };

// One site record, exactly as the file holds it.
struct isa_site {
  uint64_t offset;      // image offset of the instruction
  uint8_t length;       // 4..15
  uint8_t kind;         // 1..12
  uint8_t size;         // operand size in bits (kinds 1..9: 16, 32, 64)
  uint8_t mode;         // ISA_MODE_*
  uint8_t destination;  // register 0..15, or 255 for memory (kind 12: XMM register)
  uint8_t source1;      // register 0..15, or 255 for memory (kind 12: XMM register)
  uint8_t source2;      // register 0..15 or 255
  uint8_t checked;      // validated only
  uint8_t base;         // memory operand base register or 255
  uint8_t index;        // memory operand index register or 255
  uint8_t scale;        // 1, 2, 4, 8; 0 only without an index
  uint8_t flags;        // ISA_FLAG_IMAGE_RELATIVE: displacement is an image offset
  uint8_t reserved[4];
  int64_t displacement;
  uint8_t bytes[15];
  uint8_t next_length;  // 0..15
  uint8_t next[16];
};
static_assert(sizeof(isa_site) == 64);

// A loaded table; `image` and `stubs` are set by isa_rewrite_apply.
struct isa_table {
  uint64_t image_size;
  uint8_t digest[32];
  uint32_t count;
  isa_site *sites;
  uint64_t *counters;  // executions per site
  uint8_t *image;
  uint8_t *stubs;
};

// What isa_rewrite_apply did.
struct isa_rewrite_result {
  uint32_t rewritten, jump_stubs, relocated_stubs, breakpoints, skipped, cannot_emulate;
};

// Process-wide state of the main sequence (read by the fault handler).
extern isa_table *isa_loaded_table;  // the applied table, or null
// The record isa_emulate is executing on this thread, or null: a guest
// fault inside the emulator belongs to that site.
extern thread_local const isa_site *isa_emulating_site;
extern uint32_t cpu_missing_sets;  // mask of missing rewritable sets

extern "C" {
// CPU check.
void cpu_feature_words(uint32_t words[3]);
unsigned cpu_missing_fatal(const uint32_t words[3], char *names, size_t size);
uint32_t cpu_missing_rewritable(const uint32_t words[3], char *names, size_t size);
// Names of the sets in a mask, ", "-separated, in table order.
void cpu_set_names(uint32_t mask, char *names, size_t size);
// TOVI_CPU_CHECK (exactly "0" skips); prints the STOP line and returns 0 when
// a fatal set is missing, else stores cpu_missing_sets and returns 1 with
// the missing rewritable names in the buffer.
int cpu_check(char *names, size_t size);

// Rewrite table.
isa_table *isa_table_load(const char *path);
void isa_table_free(isa_table *table);
int isa_table_matches(const isa_table *table, const uint8_t *image, uint64_t image_size);
uint64_t isa_stub_area_size(const isa_table *table);
uint32_t isa_site_set(const isa_site *site);
const char *isa_kind_name(uint8_t kind);
void isa_rewrite_report(const isa_table *table, FILE *out);
// The same report, written with raw writes (safe in a signal handler).
void isa_rewrite_report_fd(const isa_table *table, int fd);

// Rewrite and emulation.
void isa_rewrite_apply(isa_rewrite_result *result, isa_table *table, uint8_t *image, uint8_t *stubs,
                       uint32_t mask);
int isa_rewrite_trap(isa_table *table, uint64_t address, uint64_t registers[17], uint64_t *resume);
void isa_emulate(const isa_site *site, uint64_t registers[17]);
void isa_emulate_set_image(uint64_t base);
uint64_t isa_defined_flags(uint8_t kind);
int64_t isa_rewrite_site_of_stub(const isa_table *table, uint64_t address);

// SHA-256 (FIPS 180-4) of a byte range.
void isa_sha256(const uint8_t *data, uint64_t length, uint8_t digest[32]);
}
