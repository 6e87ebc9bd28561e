#include "runner/boot.h"

#include <cstdio>
#include <cstdlib>

#include "runner/loader.h"

int runner_boot(const runner_options *options) {
  FILE *boot = fopen(options->boot_path, "rb");
  if (boot == nullptr) fail("cannot open boot file; run prepare.py first");
  fclose(boot);
  fprintf(stderr, "ERROR: %s\n", "this runner cannot load boot images yet");
  return 1;
}
