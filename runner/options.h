// Command line of the runner: the options record and its parser.
#pragma once

#include <cstddef>
#include <cstdio>

enum { RUNNER_MAX_MOUNTS = 40 };

struct runner_options {
  int cpu_only;
  int strict_imports;
  int check_imports;
  const char *boot_path;
  const char *content_profile;
  const char *app0;
  const char *user_dir;  // default "user"
  const char *patches;
  const char *isa_rewrite;
  const char *mounts[RUNNER_MAX_MOUNTS];  // guest=host, in order
  unsigned long mount_count;
  unsigned long timeout_seconds;  // 0 turns the watchdog off; default 10
};

// What the first arguments ask for.
enum runner_mode {
  RUNNER_MODE_USAGE,         // no argument: usage text, status 1
  RUNNER_MODE_HELP,          // "-h" or "--help" alone: usage and options on stdout, status 0
  RUNNER_MODE_VULKAN_ONLY,   // "--vulkan-only" alone
  RUNNER_MODE_CPU_FEATURES,  // "--cpu-features" alone
  RUNNER_MODE_GAMEPAD,       // "--gamepad" alone
  RUNNER_MODE_BOOT,          // a boot image with options
  RUNNER_MODE_ERROR,         // an option error was printed; status 1
};

// Parses argv into *out (defaults first). Messages for option errors and the
// usage text go to standard error; the help text asked for goes to standard
// output.
runner_mode runner_parse_args(int argc, char **argv, runner_options *out);

// Prints the usage line for the program name.
void runner_print_usage(FILE *to, const char *program);
