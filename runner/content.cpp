// System modules, AppContent and the content profile. Every system module is
// served by the runner itself, so loading one only counts a reference.
// AppContent answers from the content profile; there are never add-ons.
#include "runner/content.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runner/file.h"
#include "runner/guest_copy.h"
#include "runner/lifecycle.h"
#include "runner/loader.h"

namespace {

std::mutex content_mutex;
uint32_t references[65536];
bool content_configured;
int32_t parameters[5];
bool content_initialized;
uint32_t parameter_queries;
uint32_t list_queries;

[[noreturn]] void content_stop(const char *line) {
  fputs(line, stderr);
  fflush(nullptr);
  runtime_exit(21);
}

// The checks every AppContent call makes first (the family mutex held).
void content_ready(bool need_initialized) {
  if (!content_configured) content_stop("STOP: AppContent needs --content-profile\n");
  if (references[CONTENT_MODULE_ID] == 0)
    content_stop("STOP: AppContent called before module load\n");
  if (need_initialized && !content_initialized)
    content_stop("STOP: AppContent query before initialization\n");
}

int32_t module_load(uint16_t id) {
  if (id == 0) return SYSMODULE_INVALID_ID;
  std::lock_guard<std::mutex> lock(content_mutex);
  if (id == CONTENT_MODULE_ID && !content_configured)
    content_stop("STOP: AppContent needs --content-profile\n");
  if (references[id] == 0xFFFFFFFFu) content_stop("STOP: module reference overflow\n");
  ++references[id];
  if (id == CONTENT_MODULE_ID)
    printf("Runtime: AppContent host provider loaded; references=%u\n", references[id]);
  else
    printf("Runtime: system module 0x%x loaded (host implementation)\n", id);
  return 0;
}

int32_t module_loaded(uint16_t id) {
  if (id == 0) return SYSMODULE_INVALID_ID;
  std::lock_guard<std::mutex> lock(content_mutex);
  return references[id] == 0 ? SYSMODULE_NOT_LOADED : 0;
}

int32_t module_unload(uint16_t id) {
  if (id == 0) return SYSMODULE_INVALID_ID;
  std::lock_guard<std::mutex> lock(content_mutex);
  if (references[id] == 0) return SYSMODULE_NOT_LOADED;
  if (--references[id] == 0 && id == CONTENT_MODULE_ID) content_initialized = false;
  return 0;
}

int32_t content_init(const void *init_parameter, void *boot_parameter) {
  std::lock_guard<std::mutex> lock(content_mutex);
  content_ready(false);
  if (init_parameter == nullptr || boot_parameter == nullptr) return APPCONTENT_BAD_PARAMETER;
  if (content_initialized) return APPCONTENT_ALREADY_INITIALIZED;
  uint8_t bytes[32];
  if (!guest_copy_in(bytes, init_parameter, sizeof bytes)) return APPCONTENT_BAD_PARAMETER;
  for (uint8_t b : bytes)
    if (b != 0) return APPCONTENT_BAD_PARAMETER;
  const uint8_t zero[40] = {};
  if (!guest_copy_out(boot_parameter, zero, sizeof zero)) return APPCONTENT_BAD_PARAMETER;
  content_initialized = true;
  printf("Runtime: AppContent initialized; offline base-game profile, no mounted add-ons\n");
  return 0;
}

int32_t param_int(uint32_t id, int32_t *out) {
  std::lock_guard<std::mutex> lock(content_mutex);
  content_ready(true);
  if (id > 4 || out == nullptr) return APPCONTENT_BAD_PARAMETER;
  ++parameter_queries;
  if (!guest_copy_out(out, &parameters[id], sizeof *out)) return APPCONTENT_BAD_PARAMETER;
  printf("Runtime: AppContent parameter %u = %d\n", id, parameters[id]);
  return 0;
}

int32_t addon_info(uint32_t service_label, const void *entitlement_label, void *out) {
  std::lock_guard<std::mutex> lock(content_mutex);
  content_ready(true);
  if (entitlement_label == nullptr || out == nullptr) return APPCONTENT_BAD_PARAMETER;
  ++parameter_queries;
  return APPCONTENT_NO_SUCH_ADDON;
}

int32_t addon_list(uint32_t service_label, void *list, uint32_t list_size, uint32_t *count) {
  std::lock_guard<std::mutex> lock(content_mutex);
  content_ready(true);
  if (service_label != 0) content_stop("STOP: nonzero AppContent service label unsupported\n");
  if ((list == nullptr || list_size == 0) && count == nullptr) return APPCONTENT_BAD_PARAMETER;
  const uint32_t none = 0;
  if (count != nullptr && !guest_copy_out(count, &none, sizeof none))
    return APPCONTENT_BAD_PARAMETER;
  ++list_queries;
  return 0;
}

struct content_row {
  const char *import_name;
  void *function;
};

const content_row rows[] = {
    {"m47juOmH0VE#libSceAppContent", runtime_host(addon_info)},
    {"g8cM39EUZ6o#libSceSysmodule", runtime_host(module_load)},
    {"fMP5NHUOaMk#libSceSysmodule", runtime_host(module_loaded)},
    {"eR2bZFAAU0Q#libSceSysmodule", runtime_host(module_unload)},
    {"R9lA82OraNs#libSceAppContent", runtime_host(content_init)},
    {"99b82IKXpH4#libSceAppContent", runtime_host(param_int)},
    {"xnd8BJzAxmk#libSceAppContent", runtime_host(addon_list)},
};

}  // namespace

void content_read_profile(const char *path) {
  FILE *file = own_file_read(path);
  if (file == nullptr) fail("cannot open content profile");
  uint8_t bytes[29];
  const size_t n = fread(bytes, 1, sizeof bytes, file);
  fclose(file);
  if (n != 28 || memcmp(bytes, "KXCONT01", 8) != 0) fail("invalid content profile");
  int32_t values[5];
  memcpy(values, bytes + 8, sizeof values);
  runtime_content_configure(values[0], values[1], values[2], values[3], values[4]);
}

extern "C" {

void runtime_content_configure(int32_t p0, int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
  std::lock_guard<std::mutex> lock(content_mutex);
  if (references[CONTENT_MODULE_ID] != 0 || content_initialized || (p0 != 1 && p0 != 3)) {
    fprintf(stderr, "ERROR: invalid or late content profile\n");
    runtime_exit(1);
  }
  const int32_t values[5] = {p0, p1, p2, p3, p4};
  memcpy(parameters, values, sizeof parameters);
  content_configured = true;
}

void *runtime_content_resolve(const char *name) {
  for (const content_row &row : rows)
    if (strcmp(name, row.import_name) == 0) return row.function;
  return nullptr;
}

void runtime_content_report(void) {
  std::lock_guard<std::mutex> lock(content_mutex);
  printf(
      "Runtime: AppContent references=%u, initialized=%u, parameter queries=%u, list "
      "queries=%u\n",
      references[CONTENT_MODULE_ID], content_initialized ? 1u : 0u, parameter_queries,
      list_queries);
}

}  // extern "C"
