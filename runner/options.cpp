/*
 * Turns the command line into a runner_options record and a runner_mode that says what to run.
 * Defaults are written first, then a lone argument is matched against the modes that stand alone;
 * otherwise the first argument becomes the boot path and the rest are looked up in two tables, one
 * of flags and one of options that take a value. Strings are stored as pointers into argv, not
 * copied, so argv has to outlive the record.
 */
#include "runner/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void runner_print_usage(FILE *to, const char *program) {
  fprintf(to,
          "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--check-imports] "
          "[--content-profile file] [--app0 dir] [--user dir] [--patches file] "
          "[--isa-rewrite file] [--mount guest=host]... [--timeout seconds] | "
          "--vulkan-only | --cpu-features | --gamepad\n",
          program);
}

void runner_print_help(const char *program) {
  runner_print_usage(stdout, program);
  fputs(
      "\n"
      "Runs the game's boot image: a file made from the game by its preparation step\n"
      "(prepare.py) or, for test programs, by tools/mkboot (tools/mkboot/mkboot.py image).\n"
      "\n"
      "  --cpu-only              run without the graphics library and its game hooks\n"
      "  --strict-imports        no host resolution of imports (capabilities 0, no native "
      "bindings)\n"
      "  --check-imports         list the imports nothing serves, then exit\n"
      "  --content-profile file  the \"KXCONT01\" file AppContent answers from\n"
      "  --app0 dir              the game folder, mounted read-only as /app0\n"
      "  --user dir              the user folder (default \"user\"; needs --app0)\n"
      "  --patches file          a patch file (\"KXPATCH2\") applied before the game runs\n"
      "  --isa-rewrite file      the instruction-rewrite table (\"KXISA1\")\n"
      "  --mount guest=host      one more mounted folder (needs --app0; at most 40)\n"
      "  --timeout seconds       the watchdog (default 10, 0 turns it off)\n"
      "  --vulkan-only           Vulkan smoke test: PASS and status 0\n"
      "  --cpu-features          which needed and rewritable CPU features are missing\n"
      "  --gamepad               the first gamepad SDL sees\n"
      "  -h, --help              this text\n",
      stdout);
}

namespace {

// The member pointer lets one loop set whichever field belongs to a name, so a new flag needs only
// a table row.
struct flag_option {
  const char *name;
  int runner_options::*field;
};

// Options with a null field need checking or conversion, so the parser handles them by name after
// the table lookup.
struct value_option {
  const char *name;
  const char *runner_options::*field;  // null for --mount and --timeout
};

const flag_option flag_options[] = {
    {"--cpu-only", &runner_options::cpu_only},
    {"--strict-imports", &runner_options::strict_imports},
    {"--check-imports", &runner_options::check_imports},
};

const value_option value_options[] = {
    {"--content-profile", &runner_options::content_profile},
    {"--app0", &runner_options::app0},
    {"--user", &runner_options::user_dir},
    {"--patches", &runner_options::patches},
    {"--isa-rewrite", &runner_options::isa_rewrite},
    {"--mount", nullptr},
    {"--timeout", nullptr},
};

// A whole number of seconds in decimal digits, within unsigned long.
bool whole_seconds(const char *text, unsigned long *out) {
  // strtoul itself accepts leading blanks and a sign, and would turn "-1" into a huge value, so
  // the first character must be a digit.
  if (text[0] < '0' || text[0] > '9') return false;
  // strtoul reports overflow only through errno and doesn't clear it on success, so an old ERANGE
  // would reject a good number.
  errno = 0;
  char *end = nullptr;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  *out = value;
  return true;
}

// Both sides of the first '=' must be non-empty: "/data=saves" passes, while "=saves", "/data="
// and "saves" fail.
bool valid_mount(const char *spec) {
  const char *eq = strchr(spec, '=');
  return eq != nullptr && eq != spec && eq[1] != '\0';
}

}  // namespace

runner_mode runner_parse_args(int argc, char **argv, runner_options *out) {
  *out = runner_options{};
  out->user_dir = "user";
  out->timeout_seconds = 10;

  if (argc < 2) {
    runner_print_usage(stderr, argc > 0 ? argv[0] : "runner");
    return RUNNER_MODE_USAGE;
  }
  // These words count only as the sole argument; with anything after them, the first argument is
  // taken as the boot path.
  if (argc == 2) {
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
      runner_print_help(argv[0]);
      return RUNNER_MODE_HELP;
    }
    if (strcmp(argv[1], "--vulkan-only") == 0) return RUNNER_MODE_VULKAN_ONLY;
    if (strcmp(argv[1], "--cpu-features") == 0) return RUNNER_MODE_CPU_FEATURES;
    if (strcmp(argv[1], "--gamepad") == 0) return RUNNER_MODE_GAMEPAD;
  }
  out->boot_path = argv[1];

  for (int i = 2; i < argc; ++i) {
    const char *arg = argv[i];
    bool known = false;
    for (const flag_option &f : flag_options) {
      if (strcmp(arg, f.name) == 0) {
        out->*f.field = 1;
        known = true;
        break;
      }
    }
    if (known) continue;

    const value_option *valued = nullptr;
    for (const value_option &v : value_options) {
      if (strcmp(arg, v.name) == 0) valued = &v;
    }
    // A value option that comes last is refused here as well, which keeps the argv[++i] below
    // within argc.
    if (valued == nullptr || i + 1 >= argc) {
      fprintf(stderr, "Unknown option: %s\n", arg);
      return RUNNER_MODE_ERROR;
    }
    const char *value = argv[++i];
    if (valued->field != nullptr) {
      // Repeating such an option keeps the last value, whereas each --mount adds an entry.
      out->*valued->field = value;
    } else if (strcmp(arg, "--mount") == 0) {
      // The count is tested before the store below, so a 41st mount is an error and never lands
      // past the array.
      if (!valid_mount(value) || out->mount_count >= RUNNER_MAX_MOUNTS) {
        fprintf(stderr, "Bad --mount (guest=host, at most 40): %s\n", value);
        return RUNNER_MODE_ERROR;
      }
      out->mounts[out->mount_count++] = value;
    } else if (!whole_seconds(value, &out->timeout_seconds)) {
      fprintf(stderr, "Bad --timeout (whole seconds, 0 turns it off): %s\n", value);
      return RUNNER_MODE_ERROR;
    }
  }
  return RUNNER_MODE_BOOT;
}
