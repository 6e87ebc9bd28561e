// Entry of the runner: command line, one-shot modes, then the boot sequence.
#include <malloc.h>

#include <cstdio>

#include "interface/runtime_api.h"
#include "runner/boot.h"
#include "runner/isa_boot.h"
#include "runner/options.h"
#include "runner/vulkan_smoke.h"

int main(int argc, char **argv) {
  // Unbuffered, so lines already printed survive a crash or an _exit.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // Allocator limits are set before option parsing and boot allocate: a single arena is shared by
  // all threads, and blocks below 32 MiB normally come from the heap instead of separate mappings.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);

  runner_options options;
  switch (runner_parse_args(argc, argv, &options)) {
    case RUNNER_MODE_USAGE:
    case RUNNER_MODE_ERROR:
      return 1;
    case RUNNER_MODE_HELP:
      return 0;
    case RUNNER_MODE_VULKAN_ONLY:
      return runner_vulkan_smoke();
    case RUNNER_MODE_CPU_FEATURES:
      return runner_cpu_features();
    case RUNNER_MODE_GAMEPAD:
      runtime_pad_describe();
      return 0;
    case RUNNER_MODE_BOOT:
      break;
  }
  return runner_boot(&options);
}
