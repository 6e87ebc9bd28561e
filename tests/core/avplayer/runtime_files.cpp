// The runner's path translation as the media player's tests need it:
// "/host/<path>" is the host path "/<path>"; anything else has no mount.
#include <cerrno>
#include <cstring>

#include "interface/runtime_api.h"

extern "C" int runtime_file_translate(const char *guest_path, char *out, size_t size) {
  constexpr char kPrefix[] = "/host/";
  if (std::strncmp(guest_path, kPrefix, sizeof(kPrefix) - 1) != 0) return ENOENT;
  const char *host = guest_path + sizeof(kPrefix) - 2;
  if (std::strlen(host) + 1 > size) return ENAMETOOLONG;
  std::strcpy(out, host);
  return 0;
}
