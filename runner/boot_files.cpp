// The main sequence's steps before the boot image: the content profile, the
// mounts and the save-data title.
#include <cstdio>
#include <cstring>

#include "runner/boot.h"
#include "runner/content.h"
#include "runner/file.h"
#include "runner/loader.h"
#include "runner/savedata.h"
#include "runner/sfo.h"

// Prepares the content profile, mounts and save-data title, and returns 1 at the first mount that
// fails. Without app0 only the profile is read. Each mount spec has to contain '=' and is split at
// the first one: "/data=/tmp/x" gives a 5-character guest path and the host path "/tmp/x", and any
// later '=' stays in the host path. The save title comes from INSTALL_DIR_SAVEDATA, or else
// TITLE_ID; with neither, save data is left unconfigured.
int runner_configure_files(const runner_options *options) {
  if (options->content_profile != nullptr) content_read_profile(options->content_profile);
  if (options->app0 == nullptr) return 0;  // no mount option takes effect
  runtime_file_configure(options->app0, options->user_dir);
  for (unsigned long i = 0; i < options->mount_count; ++i) {
    const char *spec = options->mounts[i];
    const char *eq = strchr(spec, '=');
    const size_t guest_length = static_cast<size_t>(eq - spec);
    if (guest_length > FILE_GUEST_PREFIX_MAX) {
      fprintf(stderr, "Cannot mount %s: guest path longer than 63 characters\n", spec);
      return 1;
    }
    char guest[FILE_GUEST_PREFIX_MAX + 1];
    memcpy(guest, spec, guest_length);
    guest[guest_length] = '\0';
    if (runtime_file_mount(guest, eq + 1) != 0) {
      fprintf(stderr, "Cannot mount %s: too many mounts or host path longer than 511 characters\n",
              spec);
      return 1;
    }
    printf("Runtime: mount %s -> %s\n", guest, eq + 1);
  }
  char sfo[4096];
  char title[16];
  snprintf(sfo, sizeof sfo, "%s/sce_sys/param.sfo", options->app0);
  if (sfo_value(sfo, "INSTALL_DIR_SAVEDATA", title, sizeof title, nullptr) ||
      sfo_value(sfo, "TITLE_ID", title, sizeof title, nullptr))
    runtime_savedata_configure(title);
  return 0;
}
