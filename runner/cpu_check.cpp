// The host CPU's feature words and the sets the game's code needs: three that
// nothing can make up for, five that the instruction rewrite can.
#include <cpuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/isa.h"

uint32_t cpu_missing_sets;

namespace {

struct cpu_set {
  const char *name;
  int word;  // 0: leaf 1 ECX, 1: leaf 7 EBX, 2: leaf 0x80000001 ECX
  int bit;
  uint32_t mask;  // rewritable-set bit, 0 for a fatal set
};

const cpu_set fatal_sets[] = {
    {"SSE4.2", 0, 20, 0},
    {"POPCNT", 0, 23, 0},
    {"AVX", 0, 28, 0},
};

const cpu_set rewritable_sets[] = {
    {"MOVBE", 0, 22, ISA_SET_MOVBE}, {"F16C", 0, 29, ISA_SET_F16C},  {"BMI1", 1, 3, ISA_SET_BMI1},
    {"LZCNT", 2, 5, ISA_SET_LZCNT},  {"SSE4A", 2, 6, ISA_SET_SSE4A},
};

void append_name(char *names, size_t size, const char *name) {
  if (size == 0) return;
  const size_t used = strlen(names);
  snprintf(names + used, size - used, "%s%s", used != 0 ? ", " : "", name);
}

}  // namespace

void cpu_feature_words(uint32_t words[3]) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  words[0] = words[1] = words[2] = 0;
  const unsigned highest = __get_cpuid_max(0, nullptr);
  if (highest >= 1 && __get_cpuid(1, &a, &b, &c, &d)) words[0] = c;
  if (highest >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    words[1] = b;
  }
  if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000001u &&
      __get_cpuid(0x80000001u, &a, &b, &c, &d))
    words[2] = c;
}

unsigned cpu_missing_fatal(const uint32_t words[3], char *names, size_t size) {
  if (size != 0) names[0] = '\0';
  unsigned missing = 0;
  for (const cpu_set &s : fatal_sets) {
    if ((words[s.word] >> s.bit) & 1) continue;
    ++missing;
    append_name(names, size, s.name);
  }
  return missing;
}

uint32_t cpu_missing_rewritable(const uint32_t words[3], char *names, size_t size) {
  if (size != 0) names[0] = '\0';
  uint32_t mask = 0;
  for (const cpu_set &s : rewritable_sets) {
    if ((words[s.word] >> s.bit) & 1) continue;
    mask |= s.mask;
    append_name(names, size, s.name);
  }
  return mask;
}

void cpu_set_names(uint32_t mask, char *names, size_t size) {
  if (size != 0) names[0] = '\0';
  for (const cpu_set &s : rewritable_sets)
    if (mask & s.mask) append_name(names, size, s.name);
}

int cpu_check(char *names, size_t size) {
  if (size != 0) names[0] = '\0';
  cpu_missing_sets = 0;
  const char *skip = getenv("TOVI_CPU_CHECK");
  if (skip != nullptr && strcmp(skip, "0") == 0) return 1;
  uint32_t words[3];
  cpu_feature_words(words);
  char fatal[128];
  if (cpu_missing_fatal(words, fatal, sizeof fatal) != 0) {
    printf(
        "STOP: this CPU lacks instruction sets the game's code uses: %s (Intel Sandy Bridge "
        "2011 or newer, or AMD FX or newer, is needed)\n",
        fatal);
    return 0;
  }
  cpu_missing_sets = cpu_missing_rewritable(words, names, size);
  return 1;
}
