// The main sequence's steps for the CPU check and the instruction rewrite:
// which sets are missing, the rewrite mode, loading the table, matching it
// against the image and applying it. Every STOP here ends with status 20.
#include "runner/isa_boot.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/isa.h"
#include "runner/lifecycle.h"
#include "runner/loader.h"

namespace {

enum rewrite_mode { MODE_MISSING, MODE_ALL, MODE_NONE, MODE_SSE4A };

rewrite_mode isa_boot_mode = MODE_MISSING;
bool needed;  // a set other than SSE4A is missing
// Filled by cpu_check in isa_boot_check and reused by the messages of the later steps.
char missing_names[128];
const char *table_path;
// Null until a load succeeds and again after a mismatch; the later steps test it to know whether
// there is anything to do.
isa_table *table;
uint64_t stub_area;  // page-rounded

[[noreturn]] void stop_no_table(void) {
  printf("STOP: this CPU lacks %s and no rewrite table matches the image\n", missing_names);
  exit(20);
}

// The forced SSE4A mode adds to the missing sets instead of replacing them: with BMI1 missing (2)
// the mask is 2 | 16 = 18.
uint32_t rewrite_mask(void) {
  switch (isa_boot_mode) {
    case MODE_ALL:
      return ISA_SET_ALL;
    case MODE_NONE:
      return 0;
    case MODE_SSE4A:
      return cpu_missing_sets | ISA_SET_SSE4A;
    default:
      return cpu_missing_sets;
  }
}

void report_rewrites(void) { isa_rewrite_report(isa_loaded_table, stdout); }

}  // namespace

// Has to run before the other steps, which rely on the mode, the path and `needed` set here.
void isa_boot_check(const char *rewrite_table) {
  table_path = rewrite_table;
  if (!cpu_check(missing_names, sizeof missing_names)) exit(20);
  if (cpu_missing_sets != 0) printf("CPU: missing %s\n", missing_names);

  const char *setting = getenv("TOVI_ISA_REWRITE");
  // Only the exact strings "1", "0" and "sse4a" select a mode; an unset variable or any other text
  // means that just the missing sets are rewritten.
  if (setting != nullptr && strcmp(setting, "1") == 0)
    isa_boot_mode = MODE_ALL;
  else if (setting != nullptr && strcmp(setting, "0") == 0)
    isa_boot_mode = MODE_NONE;
  else if (setting != nullptr && strcmp(setting, "sse4a") == 0)
    isa_boot_mode = MODE_SSE4A;
  else
    isa_boot_mode = MODE_MISSING;

  // A missing SSE4A alone does not stop the run, it only brings a warning: a mask of 16 leaves
  // this false, 18 makes it true.
  needed = (cpu_missing_sets & ~static_cast<uint32_t>(ISA_SET_SSE4A)) != 0;
  if (needed && isa_boot_mode == MODE_NONE) {
    printf("STOP: this CPU lacks %s and the rewrite is disabled (TOVI_ISA_REWRITE=0)\n",
           missing_names);
    exit(20);
  }
  if (needed && table_path == nullptr) stop_no_table();
  if ((cpu_missing_sets & ISA_SET_SSE4A) && (table_path == nullptr || isa_boot_mode == MODE_NONE))
    printf("CPU: lacks SSE4A and runs without the ISA rewrite: an EXTRQ would end the game\n");
}

uint64_t isa_boot_load(void) {
  if (isa_boot_mode != MODE_NONE && table_path != nullptr) table = isa_table_load(table_path);
  // Reached with null when no load was wanted as well as when the load failed; both are fatal only
  // if a set other than SSE4A is missing.
  if (table == nullptr) {
    if (needed) stop_no_table();
    return 0;
  }
  // Rounds up to whole pages, which needs a power-of-two page_size: with 4096-byte pages, 1280
  // bytes become 4096 and 4097 become 8192.
  stub_area = (isa_stub_area_size(table) + page_size - 1) & ~(page_size - 1);
  return stub_area;
}

void isa_boot_match(const uint8_t *loaded, uint64_t size) {
  // isa_table_matches answers 0 for a match, so the code below handles the mismatch.
  if (table == nullptr || isa_table_matches(table, loaded, size) == 0) return;
  if (needed) stop_no_table();
  if (cpu_missing_sets & ISA_SET_SSE4A)
    printf(
        "CPU: lacks SSE4A and the rewrite table does not match the image: an EXTRQ would end "
        "the game\n");
  else
    printf("ISA: the rewrite table does not match the image; nothing is rewritten\n");
  isa_table_free(table);
  // Makes isa_boot_apply return early instead of using the freed table.
  table = nullptr;
}

void isa_boot_apply(uint8_t *loaded, uint8_t *stubs) {
  const uint32_t mask = rewrite_mask();
  // A zero mask, as on a complete CPU in the default mode, leaves the image untouched and installs
  // no report.
  if (table == nullptr || mask == 0) return;
  isa_rewrite_result r;
  isa_rewrite_apply(&r, table, loaded, stubs, mask);
  if (r.cannot_emulate != 0) {
    // Nothing has been patched. On a complete CPU (a forced rewrite) the
    // line names the forced sets instead.
    char names[128];
    if (cpu_missing_sets != 0)
      snprintf(names, sizeof names, "%s", missing_names);
    else
      cpu_set_names(mask, names, sizeof names);
    printf("STOP: this CPU lacks %s and %u sites use encodings the rewrite cannot emulate\n", names,
           r.cannot_emulate);
    // _exit does not flush stdio, so the STOP line has to be written out first.
    fflush(nullptr);
    _exit(20);
  }
  if (isa_boot_mode == MODE_ALL)
    printf("ISA: forced rewrite of all %u sites (TOVI_ISA_REWRITE=1), %u skipped\n", r.rewritten,
           r.skipped);
  else if (cpu_missing_sets != 0)
    printf("ISA: CPU lacks %s: %u sites rewritten (%u jmp, %u relocated, %u int3), %u skipped\n",
           missing_names, r.rewritten, r.jump_stubs, r.relocated_stubs, r.breakpoints, r.skipped);
  else
    printf(
        "ISA: forced rewrite of the SSE4A sites (TOVI_ISA_REWRITE=sse4a): %u sites, %u skipped\n",
        r.rewritten, r.skipped);
  // From here on the table must stay allocated: the stubs hold the addresses of its records and
  // counters. It is also set before the report hook, which reads it.
  isa_loaded_table = table;
  runtime_set_report_hook(report_rewrites);
  // Comes last because isa_rewrite_apply still writes the stubs into this area.
  if (stub_area != 0) protect(stubs, stub_area, 1 | 4);
}

// Uses a buffer of its own and needs none of the boot steps; on failure cpu_check has already
// printed the STOP line.
int runner_cpu_features(void) {
  char names[128];
  if (!cpu_check(names, sizeof names)) return 20;
  if (cpu_missing_sets != 0)
    printf("CPU: missing %s\n", names);
  else
    printf("CPU: complete\n");
  return 0;
}
