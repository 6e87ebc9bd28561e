// The functions that the game's 1.07 update imports beyond its first release:
// kernel queries, two time-zone conversions, the error dialog and variants of
// network-service calls. Its own family, asked last among the runner's.
#include "runner/tovi107.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runner/guest_copy.h"

namespace {

// Only the dialog calls below change this. It starts at 0, becomes 1 on initialize and 3 on open,
// and returns to 0 on terminate.
int32_t error_dialog_status;
// Np callback ids of this set, separate from the services' id counter.
std::atomic<uint32_t> callback_ids{256};
// The game receives the addresses of these two objects from heap_trace_info, so they need static
// storage that outlives the call.
const uint64_t trace_mask = 0;
const uint8_t trace_table[512] = {};

// Writes sizeof(T) bytes, so the argument's type decides how much guest memory changes. That is
// why callers spell out uint64_t{0} or int32_t{0} instead of a plain 0. A null destination returns
// false without attempting the copy.
template <typename T>
bool tovi107_put(void *guest, const T &value) {
  return guest != nullptr && guest_copy_out(guest, &value, sizeof value);
}

int32_t is_neo_mode() { return 0; }

// Accepts indexes 0 to 2 and reports each aperture as address 0 with size 0. Both pointers are
// required and are checked before anything is written.
int32_t prt_aperture(int32_t index, uint64_t *address, uint64_t *size) {
  if (address == nullptr || size == nullptr || index < 0 || index > 2) return KERNEL_107_INVALID;
  if (!tovi107_put(address, uint64_t{0}) || !tovi107_put(size, uint64_t{0}))
    return KERNEL_107_INVALID;
  return 0;
}

// The address is only logged; no lookup takes place, and the caller gets the no-entry error every
// time.
int32_t module_info_for_unwind(uint64_t address) {
  fprintf(stderr,
          "Runtime: sceKernelGetModuleInfoForUnwind(%#lx) not implemented (C++ exception?)\n",
          static_cast<unsigned long>(address));
  return KERNEL_107_NO_ENTRY;
}

int32_t module_segment_info() {
  printf("Runtime: %s (01.07)\n", "sceKernelInternalMemoryGetModuleSegmentInfo");
  fflush(stdout);
  return KERNEL_107_NO_ENTRY;
}

// Guest layout, filled by tovi107_utc_to_local. The seconds field keeps the UTC input, and
// zone_seconds excludes the daylight part.
struct local_time_record {
  int64_t seconds;
  int32_t zone_seconds;
  int32_t daylight_seconds;
};
static_assert(sizeof(local_time_record) == 16);

// The host's offset from UTC and the daylight part of it at a UTC second.
bool host_zone(int64_t seconds, int64_t *offset, int64_t *daylight) {
  const time_t t = static_cast<time_t>(seconds);
  tm local;
  // localtime_r fails when the year does not fit in tm; the outputs then stay unwritten. On
  // success tm_gmtoff counts seconds east of UTC with daylight time already included, and a
  // negative tm_isdst (unknown) counts as no daylight time.
  if (localtime_r(&t, &local) == nullptr) return false;
  *offset = local.tm_gmtoff;
  *daylight = local.tm_isdst > 0 ? 3600 : 0;
  return true;
}

// Each output is optional and skipped when null. With a total offset of 7200 of which 3600 is
// daylight, an input of 1000 gives local 8200 and a record of {1000, 3600, 3600}.
int32_t tovi107_utc_to_local(int64_t seconds, int64_t *local, local_time_record *record,
                             int64_t *daylight_out) {
  int64_t o, d;
  if (!host_zone(seconds, &o, &d)) return KERNEL_107_INVALID;
  if (local != nullptr) tovi107_put(local, seconds + o);
  if (record != nullptr)
    tovi107_put(record,
                local_time_record{seconds, static_cast<int32_t>(o - d), static_cast<int32_t>(d)});
  if (daylight_out != nullptr) tovi107_put(daylight_out, d);
  return 0;
}

struct zone_record {
  int32_t minutes_west;
  int32_t daylight;
};

// Subtracts the offset and ignores the second argument. The sign flips for minutes_west: an offset
// of 7200 gives -120. Daylight is a 0 or 1 flag in the zone record but seconds in daylight_out,
// which is 32 bits wide here and 64 bits in tovi107_utc_to_local.
int32_t tovi107_local_to_utc(int64_t seconds, int64_t, int64_t *utc, zone_record *zone,
                             int32_t *daylight_out) {
  int64_t o, d;
  if (!host_zone(seconds, &o, &d)) return KERNEL_107_INVALID;
  if (utc != nullptr) tovi107_put(utc, seconds - o);
  if (zone != nullptr)
    tovi107_put(zone, zone_record{static_cast<int32_t>(-o / 60), d != 0 ? 1 : 0});
  if (daylight_out != nullptr) tovi107_put(daylight_out, static_cast<int32_t>(d));
  return 0;
}

// Fills bytes 12 to 31 of the caller's record: a 32-bit zero, then two 8-byte pointers. Bytes 0 to
// 11 are left as they were.
int32_t heap_trace_info(void *out) {
  if (out == nullptr) return -1;
  auto *record = static_cast<uint8_t *>(out);
  const void *mask = &trace_mask, *table = trace_table;
  if (!tovi107_put(record + 12, int32_t{0}) || !tovi107_put(record + 16, mask) ||
      !tovi107_put(record + 24, table))
    return -1;
  return 0;
}

int32_t error_dialog_initialize() {
  error_dialog_status = 1;
  return 0;
}

// Shows nothing: it logs the 32-bit code found at byte 8 of the parameter block and moves the
// status straight to 3, so the next status query already sees it. A null parameter is logged as
// code 0.
int32_t error_dialog_open(const void *parameter) {
  uint32_t code = 0;
  if (parameter != nullptr)
    guest_copy_in(&code, static_cast<const uint8_t *>(parameter) + 8, sizeof code);
  printf("Runtime: sceErrorDialogOpen(error %#x)\n", code);
  fflush(stdout);
  error_dialog_status = 3;
  return 0;
}

// Serves both the update and the get call, so polling never advances the status.
int32_t error_dialog_status_query() { return error_dialog_status; }

int32_t error_dialog_terminate() {
  error_dialog_status = 0;
  return 0;
}

int32_t tovi107_success() { return 0; }
// The cast keeps the bit pattern, which makes the result negative as an int32_t. No output
// argument of the calls mapped here is written.
int32_t tovi107_signed_out() { return static_cast<int32_t>(0x80550006); }
// Increments before returning, so the first id is 257. The callback itself is neither stored nor
// called.
int32_t callback_id() { return static_cast<int32_t>(++callback_ids); }
int32_t tovi107_no_disc_map() { return static_cast<int32_t>(0x81100004); }

const runtime_function update_functions[] = {
    {"sceKernelIsNeoMode", runtime_host(is_neo_mode)},
    {"sceKernelGetPrtAperture", runtime_host(prt_aperture)},
    {"sceKernelGetModuleInfoForUnwind", runtime_host(module_info_for_unwind)},
    {"sceKernelInternalMemoryGetModuleSegmentInfo", runtime_host(module_segment_info)},
    {"sceKernelConvertUtcToLocaltime", runtime_host(tovi107_utc_to_local)},
    {"sceKernelConvertLocaltimeToUtc", runtime_host(tovi107_local_to_utc)},
    {"sceLibcHeapGetTraceInfo", runtime_host(heap_trace_info)},
    {"sceErrorDialogInitialize", runtime_host(error_dialog_initialize)},
    {"sceErrorDialogOpen", runtime_host(error_dialog_open)},
    {"sceErrorDialogUpdateStatus", runtime_host(error_dialog_status_query)},
    {"sceErrorDialogGetStatus", runtime_host(error_dialog_status_query)},
    {"sceErrorDialogTerminate", runtime_host(error_dialog_terminate)},
    {"sceHttpSetChunkedTransferEnabled", runtime_host(tovi107_success)},
    {"sceNpCheckNpAvailabilityA", runtime_host(tovi107_signed_out)},
    {"sceNpGetAccountCountryA", runtime_host(tovi107_signed_out)},
    {"sceNpGetAccountIdA", runtime_host(tovi107_signed_out)},
    {"sceNpGetGamePresenceStatusA", runtime_host(tovi107_signed_out)},
    {"sceNpRegisterGamePresenceCallbackA", runtime_host(callback_id)},
    {"sceNpRegisterStateCallbackA", runtime_host(callback_id)},
    {"sceDiscMap_7C980FFB0AA27E7A", runtime_host(tovi107_no_disc_map)},
};
// Adding or removing an entry above means changing this count too, or the build stops.
static_assert(sizeof update_functions / sizeof update_functions[0] == 20);

}  // namespace

size_t tovi107_table_size(void) { return sizeof update_functions / sizeof update_functions[0]; }
const runtime_function *tovi107_table(void) { return update_functions; }

extern "C" void *runtime_tovi107_resolve(const char *name) {
  return runtime_lookup(update_functions, tovi107_table_size(), name);
}
