#include "runner/loader.h"

#include <cstdio>
#include <cstdlib>

void fail(const char *message) {
  fprintf(stderr, "ERROR: %s\n", message);
  exit(1);
}
