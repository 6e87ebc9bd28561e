/*
 * Ranks GPUs, resolves the user's choice and words the results, working only on plain values the
 * caller has gathered. ChooseDevice falls back to AutoChoice, which scans the list with Better as
 * its ordering. LiveAllowed makes the live-resolution decision, and its result is passed to
 * LiveLine for the matching sentence.
 */
#include "gpuprobe/probe_rules.h"

#include <cstdio>
#include <cstdlib>

namespace probe {

namespace {
constexpr uint32_t kApi13 = (1u << 22) | (3u << 12);  // 1.3.0
}

bool Better(const Device &a, const Device &b) {
  // The API version outranks the device type: an integrated GPU with 1.3 beats a discrete one with
  // 1.2. Memory size decides only when version, discreteness and CPU status all tie.
  const bool a13 = a.api_version >= kApi13, b13 = b.api_version >= kApi13;
  if (a13 != b13) return a13;
  const bool a_discrete = a.type == DeviceType::Discrete,
             b_discrete = b.type == DeviceType::Discrete;
  if (a_discrete != b_discrete) return a_discrete;
  const bool a_cpu = a.type == DeviceType::Cpu, b_cpu = b.type == DeviceType::Cpu;
  if (a_cpu != b_cpu) return !a_cpu;
  return a.device_local > b.device_local;
}

size_t AutoChoice(const Device *devices, size_t count) {
  size_t best = 0;
  for (size_t i = 1; i < count; ++i) {
    // Better is strict, so on a full tie the lower index stays.
    if (Better(devices[i], devices[best])) best = i;
  }
  return best;
}

Choice ChooseDevice(const char *gpu_id, const Device *devices, size_t count) {
  if (gpu_id == nullptr) return {AutoChoice(devices, count), false};
  // A text that is not a number reads as 0, like atoi.
  const long long value = strtoll(gpu_id, nullptr, 10);
  // A negative number asks for the automatic choice and is not flagged. With two devices, "1"
  // picks the second, while "2" falls back with outside_list set.
  if (value < 0) return {AutoChoice(devices, count), false};
  if (static_cast<unsigned long long>(value) < count) return {static_cast<size_t>(value), false};
  return {AutoChoice(devices, count), true};
}

const char *TypeText(DeviceType type) {
  switch (type) {
    case DeviceType::Discrete:
      return "discrete";
    case DeviceType::Integrated:
      return "integrated";
    default:
      return "other";
  }
}

const char *DriverText(uint32_t driver_id) {
  // 1: AMD proprietary, 5: Intel proprietary (Windows).
  return driver_id == 1 || driver_id == 5 ? "off" : "on";
}

bool LiveAllowed(DeviceType type, uint64_t device_local, bool barycentric_ok) {
  // The bound is exclusive, so the smallest heap that passes is 0x1E0000000 bytes, which is 7680
  // MiB.
  return type == DeviceType::Discrete && device_local > 0x1DFFFFFFFull && barycentric_ok;
}

std::string LiveLine(const char *name, DeviceType type, uint64_t device_local, bool allowed) {
  const char *kind = allowed                        ? "discrete"
                     : type == DeviceType::Discrete ? "discrete"
                                                    : "integrated or other";
  char line[512];
  snprintf(line, sizeof line, "GPU: %s, %s, %llu MiB: live resolution changes %s\n", name, kind,
           static_cast<unsigned long long>(device_local / 1048576u),
           allowed ? "on" : "off (startup resolution patch)");
  return line;
}

}  // namespace probe
