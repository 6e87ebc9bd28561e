// System services answered with fixed results: user, system parameters,
// network, HTTP, the network service (Np, trophies, score, matching, web
// API), voice, mouse, audio input, disc map and PlayGo. The id counter and
// the login event are guarded by the family mutex; the network errno is one
// shared variable whose address the game gets.
#include "runner/services.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runner/dialogs.h"
#include "runner/file.h"
#include "runner/guest_copy.h"
#include "runner/lifecycle.h"
#include "runner/rtc.h"

namespace {

// Guards services_next_id, login_event, playgo_chunks and playgo_handle. It is not recursive, and
// new_id, open_handle and chunk_count lock it themselves, so code that already holds it must not
// call them.
std::mutex services_mutex;
// One counter serves every family of ids, so a trophy id and an HTTP id do not collide. It starts
// at 1 because trophy_unlock_state and trophy_release reject ids of 0 and below.
uint32_t services_next_id = 1;
// True until user_event_query has delivered the login once; nothing sets it back.
bool login_event = true;
// Needs static storage, because net_errno_location hands out its address and the game may keep it.
int32_t net_errno;
// Holds 1 until playgo_initialize stores the count from the file, so PlayGo queries made before
// that still see one chunk.
uint32_t playgo_chunks = 1;
// 0 while PlayGo is closed and 1 while it is open; no other value is stored.
uint32_t playgo_handle;

// A path in the game's file tree, so it is opened with runtime_file_open rather than with a host
// call.
const char *const PLAYGO_FILE = "/app0/sce_sys/playgo-chunk.dat";

// The format must hold exactly one int conversion. The flush writes out pending "Runtime:" lines
// from stdout before the process ends, and noreturn lets system_param_int leave its value unset in
// the default case.
[[noreturn]] void services_stop(const char *format, int value) {
  fprintf(stderr, format, value);
  fflush(nullptr);
  runtime_exit(21);
}

// Takes the mutex itself, so concurrent callers get different ids.
uint32_t new_id() {
  std::lock_guard<std::mutex> lock(services_mutex);
  return services_next_id++;
}

// Copies one value to guest memory and reports failure for a null or unwritable pointer. T is
// deduced from both arguments and must agree, which is why callers write 0u or cast: the type
// fixes how many bytes the game receives, for example one byte for each entry in playgo_locus.
template <typename T>
bool put(T *guest, const T &value) {
  return guest != nullptr && guest_copy_out(guest, &value, sizeof value);
}

// Copies from a static block of zeros, so a length above 4096 fails and writes nothing.
bool zero(void *guest, size_t length) {
  static const uint8_t zeros[4096] = {};
  return guest != nullptr && length <= sizeof zeros && guest_copy_out(guest, zeros, length);
}

// --- answers shared by many rows ---------------------------------------

int32_t success() { return 0; }
// Like its neighbours it declares no parameters, so one function can answer calls with quite
// different argument lists. No out pointer is filled in; the code is the whole answer.
int32_t signed_out() { return NP_SIGNED_OUT; }
int32_t http_failed() { return HTTP_FAILED; }
int32_t no_audio_in() { return AUDIOIN_NO_DEVICE; }
int32_t no_disc_map() { return DISCMAP_NOT_FOUND; }
// Stores the errno before returning, so a game that follows the failed call with a look through
// net_errno_location finds 51 there.
int32_t unreachable() {
  net_errno = 51;
  return NET_UNREACHABLE;
}
// Hands the id back as the return value itself, for calls that have no out pointer for it.
int32_t id_result() { return static_cast<int32_t>(new_id()); }

// The id is drawn before put checks the pointer, so a failed call still uses one up. Gaps do no
// harm, since ids only have to differ. The other creators below work the same way.
int32_t netctl_register_callback(void *, void *, int32_t *out) {
  return put(out, static_cast<int32_t>(new_id())) ? 0 : NETCTL_BAD_ARGUMENT;
}
// Answers for both contexts and handles, so the two come from the same counter and pass the
// "greater than 0" checks of the later trophy calls.
int32_t trophy_create(int32_t *out) {
  return put(out, static_cast<int32_t>(new_id())) ? 0 : TROPHY_BAD_ARGUMENT;
}
int32_t voice_create_port(void *, uint32_t *out) {
  return put(out, new_id()) ? 0 : VOICE_BAD_ARGUMENT;
}
// The guest's variable is 64 bits wide, and the sum is made in 64 bits too. The first id, 1, comes
// out as 257.
int32_t http_create_epoll(int32_t, uint64_t *out) {
  return put(out, static_cast<uint64_t>(new_id()) + 256) ? 0 : HTTP_BAD_ARGUMENT;
}

// --- user and system ---------------------------------------------------

int32_t user_initialize(const void *) {
  // Leaves login_event alone, so a second initialization does not bring the login event back.
  printf("Runtime: %s\n", "UserService initialized (user 1 logged in)");
  return 0;
}

// User 1 is the only user; user_login_list, user_name and the login event must all agree on this
// number.
int32_t user_initial_user(int32_t *out) { return put(out, 1) ? 0 : USER_BAD_ARGUMENT; }

int32_t user_login_list(int32_t *out) {
  // The game's list has four slots and all 16 bytes are written; -1 fills the three slots without
  // a user.
  const int32_t list[4] = {1, -1, -1, -1};
  return out != nullptr && guest_copy_out(out, list, sizeof list) ? 0 : USER_BAD_ARGUMENT;
}

// Gives the name from TOVI_USER_NAME, or the built-in one when the variable is not set. A name
// that does not fit is refused, not cut short.
int32_t user_name(int32_t user, char *buffer, size_t size) {
  if (buffer == nullptr || user != 1) return USER_BAD_ARGUMENT;
  const char *set = getenv("TOVI_USER_NAME");
  const char *name = set != nullptr ? set : "Redezu";
  const size_t length = strlen(name);
  // The size must also cover the terminating zero: the six letters of the default name need a
  // buffer of at least 7.
  if (size < length + 1) return USER_BUFFER_TOO_SMALL;
  return guest_copy_out(buffer, name, length + 1) ? 0 : USER_BAD_ARGUMENT;
}

// Copied to the game byte for byte, so the order and width of the two fields are part of the
// interface.
struct user_event {
  int32_t type;
  int32_t user;
};

int32_t user_event_query(user_event *out) {
  if (out == nullptr) return USER_BAD_ARGUMENT;
  // Held across the test, the copy and the reset, so two threads asking at once cannot both
  // receive the login.
  std::lock_guard<std::mutex> lock(services_mutex);
  if (!login_event) return USER_NO_EVENT;
  const user_event login = {0, 1};  // type 0: user 1 logged in
  if (!guest_copy_out(out, &login, sizeof login)) return USER_BAD_ARGUMENT;
  // Cleared only after the copy has worked; a call with a bad pointer leaves the event waiting for
  // the next one.
  login_event = false;
  return 0;
}

// Picks a value by parameter id and writes it at the end. An id outside the list stops the whole
// runtime instead of returning an error, and it does so before the out pointer is looked at.
int32_t system_param_int(int32_t id, int32_t *out) {
  int32_t value;
  switch (id) {
    case 1: {
      const char *language = getenv("TOVI_LANGUAGE");
      // strtol gives 0 for text that does not start with a number, so only an unset variable leads
      // to the default of 1.
      value = language != nullptr ? static_cast<int32_t>(strtol(language, nullptr, 10)) : 1;
      break;
    }
    case 2:
    case 3:
    case 1000:
      value = 1;
      break;
    case 4:
      // The offset is taken for the present moment, so daylight saving counts if rtc_local_offset
      // includes it. An offset of 7200 gives 120.
      value = static_cast<int32_t>(rtc_local_offset(time(nullptr)) / 60);
      break;
    case 5:
    case 7:
      value = 0;
      break;
    default:
      // Does not return, so value is set on every path that reaches the put below.
      services_stop("STOP: unsupported system parameter %d\n", id);
  }
  return put(out, value) ? 0 : SYSTEM_BAD_ARGUMENT;
}

// Gives the same text for every parameter id. A size of 0 has to be refused first, because
// snprintf would then write nothing and leave text unset for strlen.
int32_t system_param_string(int32_t, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return SYSTEM_BAD_ARGUMENT;
  char text[4];
  // Bounded by the smaller of the two sizes, so the text is cut to fit the game's buffer and still
  // ends in a zero: a size of 2 yields "P". The copy below is therefore never longer than size.
  snprintf(text, size < sizeof text ? size : sizeof text, "%s", "PS4");
  return guest_copy_out(buffer, text, strlen(text) + 1) ? 0 : SYSTEM_BAD_ARGUMENT;
}

int32_t system_status(void *out) { return zero(out, 12) ? 0 : SYSTEM_BAD_ARGUMENT; }
// The game's event record is left as it was; only the code says that there is nothing to read.
int32_t system_receive_event(void *) { return SYSTEM_NO_EVENT; }

int32_t system_hide_splash() {
  printf("Runtime: %s\n", "SystemService: splash screen hidden");
  return 0;
}

int32_t system_web_browser() {
  printf("Runtime: %s\n", "SystemService: web browser request ignored (offline)");
  return 0;
}

int32_t system_safe_area(float *out) { return put(out, 1.0f) ? 0 : SYSTEM_BAD_ARGUMENT; }

// --- network -------------------------------------------------------------

int32_t *net_errno_location() { return &net_errno; }
// Swapping twice restores the value, so one function serves both directions, host to network and
// back. 0x1234 becomes 0x3412.
uint16_t net_swap16(uint16_t value) { return __builtin_bswap16(value); }
// The 32-bit counterpart, again for both directions: 0x12345678 becomes 0x78563412.
uint32_t net_swap32(uint32_t value) { return __builtin_bswap32(value); }

// Returns 1 when the text was converted and 0 when it is not a dotted IPv4 address, is null or
// cannot be copied. Only a family other than 2 gives an error code and sets net_errno.
int32_t net_pton(int32_t family, const char *text, void *out) {
  if (family != 2) {
    net_errno = 47;
    return NET_BAD_FAMILY;
  }
  char host_text[64];
  in_addr address;
  // The text is brought into host memory first, because inet_pton must not follow a guest pointer.
  // The longest dotted address has 15 characters, well within the limit of 63.
  if (text == nullptr || !guest_text_prefix(host_text, sizeof host_text - 1, text)) return 0;
  const int result = inet_pton(AF_INET, host_text, &address);
  // The output is written only after a successful conversion, so it keeps its old content on bad
  // text. The bytes are already in network order.
  if (result == 1 && !put(static_cast<in_addr *>(out), address)) return 0;
  return result;
}

// Returns the game's own buffer on success and null on failure. The text is built in a host buffer
// and copied over only once it is known to fit.
char *net_ntop(int32_t family, const void *address, char *buffer, uint32_t size) {
  if (family != 2) {
    net_errno = 47;
    return nullptr;
  }
  in_addr host_address;
  char text[INET_ADDRSTRLEN];
  if (address == nullptr || buffer == nullptr ||
      !guest_copy_in(&host_address, address, sizeof host_address) ||
      inet_ntop(AF_INET, &host_address, text, sizeof text) == nullptr) {
    net_errno = 28;
    return nullptr;
  }
  if (strlen(text) + 1 > size) {
    net_errno = 28;
    return nullptr;
  }
  return guest_copy_out(buffer, text, strlen(text) + 1) ? buffer : nullptr;
}

int32_t netctl_state(int32_t *out) { return put(out, 0) ? 0 : NETCTL_BAD_ARGUMENT; }
int32_t netctl_info(int32_t, void *) { return NETCTL_NOT_CONNECTED; }

// Shared with the game, so the layout is fixed: four fields of 4 bytes without padding.
struct nat_info {
  uint32_t size;
  int32_t stun_status;
  int32_t nat_type;
  uint32_t mapped_address;
};

int32_t netctl_nat_info(nat_info *out) {
  if (out == nullptr) return NETCTL_BAD_ARGUMENT;
  const int32_t fields[3] = {0, 3, 0};  // STUN status, NAT type, mapped address
  // One copy of 12 bytes fills stun_status, nat_type and mapped_address together, which works only
  // while these three stay adjacent and 4 bytes wide. The size field before them keeps the game's
  // value.
  return guest_copy_out(&out->stun_status, fields, sizeof fields) ? 0 : NETCTL_BAD_ARGUMENT;
}

// No request ever completes, so the call sleeps for the timeout and then reports zero events. The
// sleep keeps a game that polls in a loop from spinning; a timeout of 0 or less returns at once.
int32_t http_wait_request(int32_t, void *, int32_t, int64_t timeout_us) {
  if (timeout_us > 0) {
    // Splits microseconds into seconds and nanoseconds: 2500000 becomes 2 s and 500000000 ns. The
    // remainder keeps the nanoseconds below one second, as nanosleep requires.
    const timespec wait = {static_cast<time_t>(timeout_us / 1000000),
                           static_cast<long>(timeout_us % 1000000) * 1000};
    nanosleep(&wait, nullptr);
  }
  return 0;
}

// --- network service -----------------------------------------------------

int32_t np_state(int32_t, int32_t *out) { return put(out, 1) ? 0 : NP_BAD_ARGUMENT; }

// The poll itself succeeds, while the outcome of the request, signed out, goes through result. A
// null result is allowed.
int32_t np_poll_async(int32_t, int32_t *result) {
  if (result != nullptr) put(result, static_cast<int32_t>(NP_SIGNED_OUT));
  return 0;
}

// Serves both kinds of id, so just the first 16 bytes are compared and anything after them is
// ignored. The answer is equal or different, not an order as with memcmp.
int32_t np_compare(const void *a, const void *b) {
  uint8_t left[16], right[16];
  if (a == nullptr || b == nullptr || !guest_copy_in(left, a, 16) || !guest_copy_in(right, b, 16))
    return NP_BAD_ARGUMENT;
  return memcmp(left, right, 16) == 0 ? 0 : NP_IDS_DIFFER;
}

// The unlock is only logged and not stored, so trophy_unlock_state goes on reporting no unlocked
// trophies. The platinum pointer is optional.
int32_t trophy_unlock(int32_t, int32_t, int32_t trophy, int32_t *platinum) {
  printf("Runtime: trophy %d unlocked\n", trophy);
  if (platinum != nullptr) put(platinum, -1);
  return 0;
}

// Zeroes a record after its leading u64 size when that size is 9..4095.
void clear_sized(void *record) {
  uint64_t size;
  if (record == nullptr || !guest_copy_in(&size, record, sizeof size)) return;
  // The size counts the whole record with its own 8 bytes, so a size of 40 clears 32 bytes from
  // offset 8. The lower bound keeps size - 8 from wrapping around, and the upper bound stays
  // within what zero can write.
  if (size >= 9 && size <= 4095) zero(static_cast<uint8_t *>(record) + 8, size - 8);
}

// Either record may be null, and one with an unsuitable size is left as it is; the call succeeds
// all the same.
int32_t trophy_game_info(int32_t, int32_t, void *details, void *data) {
  clear_sized(details);
  clear_sized(data);
  return 0;
}

int32_t trophy_info(int32_t, int32_t, int32_t, void *details, void *data) {
  clear_sized(details);
  clear_sized(data);
  return 0;
}

// Reports that nothing is unlocked: 16 zero bytes of flags and a count of 0. Ids from
// trophy_create start at 1, so 0 and negative values cannot be valid.
int32_t trophy_unlock_state(int32_t context, int32_t handle, void *flags, uint32_t *count) {
  if (flags == nullptr || count == nullptr || context <= 0 || handle <= 0)
    return TROPHY_BAD_ARGUMENT;
  if (!zero(flags, 16) || !put(count, 0u)) return TROPHY_BAD_ARGUMENT;
  return 0;
}

// No list of live ids is kept, so there is nothing to free and any positive id is accepted, even a
// second time.
int32_t trophy_release(int32_t id) { return id <= 0 ? TROPHY_BAD_ARGUMENT : 0; }

// --- devices -------------------------------------------------------------

int32_t voice_port_info(uint32_t, void *out) { return zero(out, 40) ? 0 : VOICE_BAD_ARGUMENT; }

// Reports 0 bytes read and leaves the data buffer untouched; the size pointer is required.
int32_t voice_read(uint32_t, void *, uint32_t *size) {
  return put(size, 0u) ? 0 : VOICE_BAD_ARGUMENT;
}

// Delivers one zeroed record of 40 bytes and returns 1, the number of records, however many the
// game has room for.
int32_t mouse_read(int32_t, void *records, int32_t count) {
  if (records == nullptr || count <= 0 || !zero(records, 40)) return MOUSE_BAD_ARGUMENT;
  return 1;
}

// --- PlayGo --------------------------------------------------------------

// The chunk count of the game's "playgo-chunk.dat": the u16 at byte 10. A
// missing file means one chunk; a file too short for that field, or one that
// claims no chunks, is damaged and also means one chunk.
uint32_t read_chunk_count() {
  const int fd = runtime_file_open(PLAYGO_FILE, 0, 0);
  if (fd < 0) return 1;
  uint8_t header[12];
  size_t have = 0;
  // A read may return fewer bytes than asked for, so it repeats until the 12 bytes are there or
  // the file ends or fails.
  while (have < sizeof header) {
    const int64_t n = runtime_file_read(fd, header + have, sizeof header - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  // Closed before the checks, so the early returns below cannot leak the descriptor.
  runtime_file_close(fd);
  if (have < sizeof header) {
    printf("Runtime: PlayGo: %s is damaged (%zu bytes, its header needs 12); one chunk assumed\n",
           PLAYGO_FILE, have);
    return 1;
  }
  // The field is little-endian: bytes 02 01 give 0x0102, or 258. The result is at most 65535, so
  // chunk ids always fit in 16 bits.
  const uint32_t count = header[10] | header[11] << 8;
  // With a count of 0, every id would fail the range check in playgo_locus and
  // playgo_progress_query.
  if (count == 0) {
    printf("Runtime: PlayGo: %s is damaged (it lists no chunks); one chunk assumed\n", PLAYGO_FILE);
    return 1;
  }
  return count;
}

int32_t playgo_initialize(const void *) {
  // The file is read before the lock is taken, so slow file access does not hold up other threads
  // that need a new id.
  const uint32_t count = read_chunk_count();
  std::lock_guard<std::mutex> lock(services_mutex);
  playgo_chunks = count;
  printf("Runtime: PlayGo initialized; %d chunks, all installed locally\n",
         static_cast<int>(count));
  return 0;
}

int32_t playgo_open(uint32_t *handle, const void *) {
  if (handle == nullptr) return PLAYGO_BAD_ARGUMENT;
  std::lock_guard<std::mutex> lock(services_mutex);
  if (!put(handle, 1u)) return PLAYGO_BAD_ARGUMENT;
  // Set only after the game has received the handle, so a failed call does not leave PlayGo open.
  // Opening again gives the same handle 1, and a single close then ends it.
  playgo_handle = 1;
  return 0;
}

// The test against 0 matters because playgo_handle is 0 while closed, and a zero handle would
// otherwise match. The mutex is released again on return.
bool open_handle(uint32_t handle) {
  std::lock_guard<std::mutex> lock(services_mutex);
  return handle != 0 && handle == playgo_handle;
}

uint32_t chunk_count() {
  std::lock_guard<std::mutex> lock(services_mutex);
  return playgo_chunks;
}

int32_t playgo_close(uint32_t handle) {
  if (!open_handle(handle)) return PLAYGO_BAD_HANDLE;
  // Locked anew, because open_handle has already released the mutex; calling it with the lock held
  // would deadlock.
  std::lock_guard<std::mutex> lock(services_mutex);
  playgo_handle = 0;
  return 0;
}

// Closes whatever is open without asking for a handle. The chunk count stays as it was.
int32_t playgo_terminate() {
  std::lock_guard<std::mutex> lock(services_mutex);
  playgo_handle = 0;
  return 0;
}

// With null ids it only reports how many chunks there are; otherwise it lists ids from 0 up to the
// capacity. With 5 chunks, null ids give a count of 5, while a capacity of 3 gives ids 0, 1, 2 and
// a count of 3.
int32_t playgo_chunk_ids(uint32_t handle, uint16_t *ids, uint32_t capacity, uint32_t *count) {
  if (!open_handle(handle)) return PLAYGO_BAD_HANDLE;
  if (count == nullptr) return PLAYGO_BAD_ARGUMENT;
  if (ids != nullptr && capacity == 0) return PLAYGO_BAD_SIZE;
  uint32_t answer = chunk_count();
  if (ids != nullptr) {
    if (answer > capacity) answer = capacity;
    for (uint32_t i = 0; i < answer; ++i)
      if (!put(ids + i, static_cast<uint16_t>(i))) return PLAYGO_BAD_ARGUMENT;
  }
  return put(count, answer) ? 0 : PLAYGO_BAD_ARGUMENT;
}

// Gives each valid chunk the value 3. Ids are checked one at a time while answers are written, so
// a bad id at index 2 returns an error with the first two entries already filled.
int32_t playgo_locus(uint32_t handle, const uint16_t *ids, uint32_t count, uint8_t *loci) {
  if (!open_handle(handle)) return PLAYGO_BAD_HANDLE;
  if (ids == nullptr || loci == nullptr) return PLAYGO_BAD_ARGUMENT;
  if (count == 0) return PLAYGO_BAD_SIZE;
  const uint32_t chunks = chunk_count();
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t id;
    if (!guest_copy_in(&id, ids + i, sizeof id)) return PLAYGO_BAD_ARGUMENT;
    // Ids count from 0: with 4 chunks, 3 is the last valid one.
    if (id >= chunks) return PLAYGO_BAD_CHUNK;
    if (!put(loci + i, static_cast<uint8_t>(3))) return PLAYGO_BAD_ARGUMENT;
  }
  return 0;
}

// Copied to the game as it stands: two 64-bit numbers, done before total.
struct playgo_progress {
  uint64_t done;
  uint64_t total;
};

int32_t playgo_progress_query(uint32_t handle, const uint16_t *ids, uint32_t count,
                              playgo_progress *out) {
  if (!open_handle(handle)) return PLAYGO_BAD_HANDLE;
  if (ids == nullptr || out == nullptr) return PLAYGO_BAD_ARGUMENT;
  if (count == 0) return PLAYGO_BAD_SIZE;
  const uint32_t chunks = chunk_count();
  // The answer does not depend on the ids, but each one is still checked, and nothing is written
  // unless all of them are valid.
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t id;
    if (!guest_copy_in(&id, ids + i, sizeof id)) return PLAYGO_BAD_ARGUMENT;
    if (id >= chunks) return PLAYGO_BAD_CHUNK;
  }
  // Equal and non-zero numbers read as complete, and a game that divides by the total does not
  // divide by zero.
  return put(out, playgo_progress{1, 1}) ? 0 : PLAYGO_BAD_ARGUMENT;
}

// The remaining time is 0 whatever the chunks, so the ids are tested for null but not read.
int32_t playgo_eta(uint32_t handle, const uint16_t *ids, uint32_t count, uint64_t *eta) {
  if (!open_handle(handle)) return PLAYGO_BAD_HANDLE;
  if (ids == nullptr || eta == nullptr) return PLAYGO_BAD_ARGUMENT;
  if (count == 0) return PLAYGO_BAD_SIZE;
  return put(eta, uint64_t{0}) ? 0 : PLAYGO_BAD_ARGUMENT;
}

// Answers two setters whose second argument is not looked at; nothing is stored, and
// playgo_install_speed reports 2 regardless.
int32_t playgo_set(uint32_t handle) { return open_handle(handle) ? 0 : PLAYGO_BAD_HANDLE; }

int32_t playgo_install_speed(uint32_t handle, int32_t *out) {
  if (!open_handle(handle)) return PLAYGO_BAD_HANDLE;
  return put(out, 2) ? 0 : PLAYGO_BAD_ARGUMENT;
}

// Checks its arguments but keeps nothing of the list, which is why playgo_get_todo reports an
// empty one.
int32_t playgo_set_todo(uint32_t handle, const void *list, uint32_t count) {
  if (!open_handle(handle)) return PLAYGO_BAD_HANDLE;
  if (list == nullptr) return PLAYGO_BAD_ARGUMENT;
  return count == 0 ? PLAYGO_BAD_SIZE : 0;
}

// Only the count is written, as 0. The list must still be non-null and have room, though it is not
// touched.
int32_t playgo_get_todo(uint32_t handle, void *list, uint32_t capacity, uint32_t *count) {
  if (!open_handle(handle)) return PLAYGO_BAD_HANDLE;
  if (list == nullptr || count == nullptr) return PLAYGO_BAD_ARGUMENT;
  if (capacity == 0) return PLAYGO_BAD_SIZE;
  return put(count, 0u) ? 0 : PLAYGO_BAD_ARGUMENT;
}

// Ties each name the game imports to the host function that answers it. One function may stand in
// many rows, so changing a shared answer such as success or signed_out changes all of its rows at
// once.
const runtime_function service_functions[] = {
    // Plain success.
    {"sceSystemServiceShowDisplaySafeAreaSettings", runtime_host(success)},
    {"sceNetCtlInit", runtime_host(success)},
    {"sceNetCtlTerm", runtime_host(success)},
    {"sceHttpSetRecvTimeOut", runtime_host(success)},
    {"sceHttpSetSendTimeOut", runtime_host(success)},
    {"sceHttpsLoadCert", runtime_host(success)},
    {"sceSslTerm", runtime_host(success)},
    {"sceHttpTerm", runtime_host(success)},
    {"sceHttpDeleteTemplate", runtime_host(success)},
    {"sceHttpSetNonblock", runtime_host(success)},
    {"sceHttpSetConnectTimeOut", runtime_host(success)},
    {"sceHttpsEnableOption", runtime_host(success)},
    {"sceHttpsDisableOption", runtime_host(success)},
    {"sceHttpAddRequestHeader", runtime_host(success)},
    {"sceHttpSetRequestContentLength", runtime_host(success)},
    {"sceHttpDeleteConnection", runtime_host(success)},
    {"sceHttpDeleteRequest", runtime_host(success)},
    {"sceHttpAbortWaitRequest", runtime_host(success)},
    {"sceHttpDestroyEpoll", runtime_host(success)},
    {"sceHttpSetEpoll", runtime_host(success)},
    {"sceHttpUnsetEpoll", runtime_host(success)},
    {"sceNpUnregisterStateCallback", runtime_host(success)},
    {"sceNpUnregisterPlusEventCallback", runtime_host(success)},
    {"sceNpCheckCallback", runtime_host(success)},
    {"sceNpSetNpTitleId", runtime_host(success)},
    {"sceNpNotifyPlusFeature", runtime_host(success)},
    {"sceNpSetContentRestriction", runtime_host(success)},
    {"sceNpDeleteRequest", runtime_host(success)},
    {"sceNpAbortRequest", runtime_host(success)},
    {"sceNpAuthDeleteRequest", runtime_host(success)},
    {"sceNpLookupDeleteTitleCtx", runtime_host(success)},
    {"sceNpLookupDeleteRequest", runtime_host(success)},
    {"sceNpLookupAbortRequest", runtime_host(success)},
    {"sceNpScoreDeleteNpTitleCtx", runtime_host(success)},
    {"sceNpScoreDeleteRequest", runtime_host(success)},
    {"sceNpScoreAbortRequest", runtime_host(success)},
    {"sceNpWebApiTerminate", runtime_host(success)},
    {"sceNpWebApiDeleteRequest", runtime_host(success)},
    {"sceNpWebApiAbortRequest", runtime_host(success)},
    {"sceNpWebApiDeleteContext", runtime_host(success)},
    {"sceNpWebApiDeletePushEventFilter", runtime_host(success)},
    {"sceNpWebApiUnregisterPushEventCallback", runtime_host(success)},
    {"sceNpMatching2ContextStop", runtime_host(success)},
    {"sceNpMatching2DestroyContext", runtime_host(success)},
    {"sceNpMatching2RegisterContextCallback", runtime_host(success)},
    {"sceNpMatching2RegisterLobbyEventCallback", runtime_host(success)},
    {"sceNpMatching2RegisterRoomEventCallback", runtime_host(success)},
    {"sceNpMatching2RegisterSignalingCallback", runtime_host(success)},
    {"sceNpMatching2SetDefaultRequestOptParam", runtime_host(success)},
    {"sceNpSignalingDeleteContext", runtime_host(success)},
    {"sceNpSignalingDeactivateConnection", runtime_host(success)},
    {"sceNpScoreSetPlayerCharacterId", runtime_host(success)},
    {"sceVoiceDeletePort", runtime_host(success)},
    {"sceVoiceConnectIPortToOPort", runtime_host(success)},
    {"sceVoiceDisconnectIPortFromOPort", runtime_host(success)},
    {"sceVoiceStart", runtime_host(success)},
    {"sceVoiceStop", runtime_host(success)},
    {"sceNpMatching2Initialize", runtime_host(success)},
    {"sceNpMatching2Terminate", runtime_host(success)},
    {"sceNpSignalingInitialize", runtime_host(success)},
    {"sceNpSignalingTerminate", runtime_host(success)},
    {"sceMouseInit", runtime_host(success)},
    {"sceVoiceInit", runtime_host(success)},
    {"sceVoiceEnd", runtime_host(success)},
    {"sceUserServiceTerminate", runtime_host(success)},
    {"sceSystemServiceDisableMusicPlayer", runtime_host(success)},
    {"sceNetInit", runtime_host(success)},
    {"sceNetTerm", runtime_host(success)},
    {"sceNetPoolDestroy", runtime_host(success)},
    {"sceNetEpollDestroy", runtime_host(success)},
    {"sceNetResolverDestroy", runtime_host(success)},
    {"sceNetCtlCheckCallback", runtime_host(success)},
    {"sceNetCtlUnregisterCallback", runtime_host(success)},
    {"sceNpTrophyRegisterContext", runtime_host(success)},
    {"sceVoiceWriteToIPort", runtime_host(success)},
    {"sceMouseClose", runtime_host(success)},
    {"sceNpRegisterGamePresenceCallback", runtime_host(success)},
    // Signed out of the network service.
    {"sceNpGetAccountCountry", runtime_host(signed_out)},
    {"sceNpGetOnlineId", runtime_host(signed_out)},
    {"sceNpGetNpId", runtime_host(signed_out)},
    {"sceNpCheckNpAvailability", runtime_host(signed_out)},
    {"sceNpGetParentalControlInfo", runtime_host(signed_out)},
    {"sceNpCheckPlus", runtime_host(signed_out)},
    {"sceNpGetGamePresenceStatus", runtime_host(signed_out)},
    {"sceNpAuthGetAuthorizationCode", runtime_host(signed_out)},
    {"sceNpLookupNpId", runtime_host(signed_out)},
    {"sceNpWebApiCreateContext", runtime_host(signed_out)},
    {"sceNpWebApiCreateRequest", runtime_host(signed_out)},
    {"sceNpWebApiSendRequest", runtime_host(signed_out)},
    {"sceNpWebApiReadData", runtime_host(signed_out)},
    {"sceNpWebApiGetHttpStatusCode", runtime_host(signed_out)},
    {"sceNpWebApiGetHttpResponseHeaderValue", runtime_host(signed_out)},
    {"sceNpWebApiGetHttpResponseHeaderValueLength", runtime_host(signed_out)},
    {"sceNpWebApiCreatePushEventFilter", runtime_host(signed_out)},
    {"sceNpWebApiRegisterPushEventCallback", runtime_host(signed_out)},
    {"sceNpWebApiUtilityParseNpId", runtime_host(signed_out)},
    {"sceNpMatching2ContextStart", runtime_host(signed_out)},
    {"sceNpMatching2CreateJoinRoom", runtime_host(signed_out)},
    {"sceNpMatching2JoinRoom", runtime_host(signed_out)},
    {"sceNpMatching2LeaveRoom", runtime_host(signed_out)},
    {"sceNpMatching2SearchRoom", runtime_host(signed_out)},
    {"sceNpMatching2GetServerId", runtime_host(signed_out)},
    {"sceNpMatching2GetWorldInfoList", runtime_host(signed_out)},
    {"sceNpMatching2GetLobbyInfoList", runtime_host(signed_out)},
    {"sceNpMatching2JoinLobby", runtime_host(signed_out)},
    {"sceNpMatching2LeaveLobby", runtime_host(signed_out)},
    {"sceNpMatching2GrantRoomOwner", runtime_host(signed_out)},
    {"sceNpMatching2KickoutRoomMember", runtime_host(signed_out)},
    {"sceNpMatching2SetRoomDataExternal", runtime_host(signed_out)},
    {"sceNpMatching2SetRoomDataInternal", runtime_host(signed_out)},
    {"sceNpMatching2SetRoomMemberDataInternal", runtime_host(signed_out)},
    {"sceNpMatching2SignalingGetConnectionStatus", runtime_host(signed_out)},
    {"sceNpMatching2SignalingGetPingInfo", runtime_host(signed_out)},
    {"sceNpSignalingActivateConnection", runtime_host(signed_out)},
    {"sceNpSignalingGetConnectionStatus", runtime_host(signed_out)},
    {"sceNpScoreCensorComment", runtime_host(signed_out)},
    {"sceNpScoreSanitizeComment", runtime_host(signed_out)},
    {"sceNpScoreGetBoardInfo", runtime_host(signed_out)},
    {"sceNpScoreGetGameData", runtime_host(signed_out)},
    {"sceNpScoreGetRankingByNpIdPcId", runtime_host(signed_out)},
    {"sceNpScoreGetRankingByRange", runtime_host(signed_out)},
    {"sceNpScoreRecordGameData", runtime_host(signed_out)},
    {"sceNpScoreRecordScore", runtime_host(signed_out)},
    {"sceNpMatching2CreateContext", runtime_host(signed_out)},
    {"sceNpSignalingCreateContext", runtime_host(signed_out)},
    // The network is unreachable.
    {"sceNetSocket", runtime_host(unreachable)},
    {"sceNetConnect", runtime_host(unreachable)},
    {"sceNetBind", runtime_host(unreachable)},
    {"sceNetListen", runtime_host(unreachable)},
    {"sceNetAccept", runtime_host(unreachable)},
    {"sceNetSend", runtime_host(unreachable)},
    {"sceNetSendto", runtime_host(unreachable)},
    {"sceNetRecv", runtime_host(unreachable)},
    {"sceNetRecvfrom", runtime_host(unreachable)},
    {"sceNetSetsockopt", runtime_host(unreachable)},
    {"sceNetGetsockopt", runtime_host(unreachable)},
    {"sceNetGetsockname", runtime_host(unreachable)},
    {"sceNetShutdown", runtime_host(unreachable)},
    {"sceNetSocketClose", runtime_host(unreachable)},
    {"sceNetSocketAbort", runtime_host(unreachable)},
    {"sceNetEpollControl", runtime_host(unreachable)},
    {"sceNetEpollWait", runtime_host(unreachable)},
    {"sceNetEpollAbort", runtime_host(unreachable)},
    {"sceNetResolverStartNtoa", runtime_host(unreachable)},
    {"sceNetResolverStartAton", runtime_host(unreachable)},
    // HTTP requests fail.
    {"sceHttpGetAllResponseHeaders", runtime_host(http_failed)},
    {"sceHttpSendRequest", runtime_host(http_failed)},
    {"sceHttpGetStatusCode", runtime_host(http_failed)},
    {"sceHttpGetResponseContentLength", runtime_host(http_failed)},
    {"sceHttpReadData", runtime_host(http_failed)},
    // A new id as the result.
    {"sceSslInit", runtime_host(id_result)},
    {"sceHttpInit", runtime_host(id_result)},
    {"sceNpWebApiInitialize", runtime_host(id_result)},
    {"sceHttpCreateTemplate", runtime_host(id_result)},
    {"sceHttpCreateConnectionWithURL", runtime_host(id_result)},
    {"sceHttpCreateRequestWithURL", runtime_host(id_result)},
    {"sceNetPoolCreate", runtime_host(id_result)},
    {"sceNetEpollCreate", runtime_host(id_result)},
    {"sceNetResolverCreate", runtime_host(id_result)},
    {"sceNpRegisterStateCallback", runtime_host(id_result)},
    {"sceNpRegisterPlusEventCallback", runtime_host(id_result)},
    {"sceNpCreateAsyncRequest", runtime_host(id_result)},
    {"sceNpAuthCreateAsyncRequest", runtime_host(id_result)},
    {"sceNpLookupCreateTitleCtx", runtime_host(id_result)},
    {"sceNpScoreCreateRequest", runtime_host(id_result)},
    {"sceNpLookupCreateAsyncRequest", runtime_host(id_result)},
    {"sceNpScoreCreateNpTitleCtx", runtime_host(id_result)},
    {"sceMouseOpen", runtime_host(id_result)},
    // A new id through an out pointer.
    {"sceNetCtlRegisterCallback", runtime_host(netctl_register_callback)},
    {"sceNpTrophyCreateContext", runtime_host(trophy_create)},
    {"sceNpTrophyCreateHandle", runtime_host(trophy_create)},
    {"sceVoiceCreatePort", runtime_host(voice_create_port)},
    {"sceHttpCreateEpoll", runtime_host(http_create_epoll)},
    // Absent devices.
    {"sceAudioInOpen", runtime_host(no_audio_in)},
    {"sceAudioInInput", runtime_host(no_audio_in)},
    {"sceAudioInClose", runtime_host(no_audio_in)},
    {"sceDiscMapIsRequestOnHDD", runtime_host(no_disc_map)},
    {"sceDiscMap_8A828CAEE7EDD5E9", runtime_host(no_disc_map)},
    // Rows with answers of their own.
    {"sceUserServiceInitialize", runtime_host(user_initialize)},
    {"sceUserServiceGetInitialUser", runtime_host(user_initial_user)},
    {"sceUserServiceGetLoginUserIdList", runtime_host(user_login_list)},
    {"sceUserServiceGetUserName", runtime_host(user_name)},
    {"sceUserServiceGetEvent", runtime_host(user_event_query)},
    {"sceSystemServiceParamGetInt", runtime_host(system_param_int)},
    {"sceSystemServiceParamGetString", runtime_host(system_param_string)},
    {"sceSystemServiceGetStatus", runtime_host(system_status)},
    {"sceSystemServiceReceiveEvent", runtime_host(system_receive_event)},
    {"sceSystemServiceHideSplashScreen", runtime_host(system_hide_splash)},
    {"sceSystemServiceLaunchWebBrowser", runtime_host(system_web_browser)},
    {"sceSystemServiceGetDisplaySafeAreaInfo", runtime_host(system_safe_area)},
    {"sceNetErrnoLoc", runtime_host(net_errno_location)},
    {"sceNetHtons", runtime_host(net_swap16)},
    {"sceNetNtohs", runtime_host(net_swap16)},
    {"sceNetHtonl", runtime_host(net_swap32)},
    {"sceNetNtohl", runtime_host(net_swap32)},
    {"sceNetInetPton", runtime_host(net_pton)},
    {"sceNetInetNtop", runtime_host(net_ntop)},
    {"sceNetCtlGetState", runtime_host(netctl_state)},
    {"sceNetCtlGetInfo", runtime_host(netctl_info)},
    {"sceNetCtlGetNatInfo", runtime_host(netctl_nat_info)},
    {"sceHttpWaitRequest", runtime_host(http_wait_request)},
    {"sceNpGetState", runtime_host(np_state)},
    {"sceNpPollAsync", runtime_host(np_poll_async)},
    {"sceNpAuthPollAsync", runtime_host(np_poll_async)},
    {"sceNpLookupPollAsync", runtime_host(np_poll_async)},
    {"sceNpCmpNpId", runtime_host(np_compare)},
    {"sceNpCmpOnlineId", runtime_host(np_compare)},
    {"sceNpTrophyUnlockTrophy", runtime_host(trophy_unlock)},
    {"sceNpTrophyGetGameInfo", runtime_host(trophy_game_info)},
    {"sceNpTrophyGetTrophyInfo", runtime_host(trophy_info)},
    {"sceNpTrophyGetTrophyUnlockState", runtime_host(trophy_unlock_state)},
    {"sceNpTrophyAbortHandle", runtime_host(trophy_release)},
    {"sceNpTrophyDestroyHandle", runtime_host(trophy_release)},
    {"sceNpTrophyDestroyContext", runtime_host(trophy_release)},
    {"sceVoiceGetPortInfo", runtime_host(voice_port_info)},
    {"sceVoiceReadFromOPort", runtime_host(voice_read)},
    {"sceMouseRead", runtime_host(mouse_read)},
    // PlayGo.
    {"scePlayGoInitialize", runtime_host(playgo_initialize)},
    {"scePlayGoOpen", runtime_host(playgo_open)},
    {"scePlayGoClose", runtime_host(playgo_close)},
    {"scePlayGoTerminate", runtime_host(playgo_terminate)},
    {"scePlayGoGetChunkId", runtime_host(playgo_chunk_ids)},
    {"scePlayGoGetLocus", runtime_host(playgo_locus)},
    {"scePlayGoGetProgress", runtime_host(playgo_progress_query)},
    {"scePlayGoGetEta", runtime_host(playgo_eta)},
    {"scePlayGoSetInstallSpeed", runtime_host(playgo_set)},
    {"scePlayGoSetLanguageMask", runtime_host(playgo_set)},
    {"scePlayGoGetInstallSpeed", runtime_host(playgo_install_speed)},
    {"scePlayGoSetToDoList", runtime_host(playgo_set_todo)},
    {"scePlayGoGetToDoList", runtime_host(playgo_get_todo)},
};
constexpr size_t SERVICE_ROWS = sizeof service_functions / sizeof service_functions[0];
// Stops the build when a row is lost or added by accident; adding or removing one on purpose means
// changing this number too.
static_assert(SERVICE_ROWS == 230);

}  // namespace

// The table has no end marker, so users of services_table need this count with it.
size_t services_table_size(void) { return SERVICE_ROWS; }
// Gives other files access to the array, which is private to this one. It has static storage, so
// the pointer stays valid and must not be freed.
const runtime_function *services_table(void) { return service_functions; }

// Searches this table first and the dialog table only when the name is not found here, so a name
// present in both would get the service function.
extern "C" void *runtime_services_resolve(const char *name) {
  if (void *function = runtime_lookup(service_functions, SERVICE_ROWS, name)) return function;
  return runtime_lookup(dialog_table(), dialog_table_size(), name);
}
