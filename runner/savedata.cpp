// Save data. Every host path is built from the user directory, the user id,
// a title and a save name, and the title and the name are plain folder names
// (checked, whether they come from the guest or from "param.sfo"), so no
// guest value reaches a folder outside the user directory's "savedata".
// Files the family writes itself ("param.bin", "icon0.png", "memory.dat")
// are written whole into a temporary file that then replaces the old one, so
// a failed write never leaves a half-written copy as the only one.
#include "runner/savedata.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "runner/file.h"
#include "runner/guest_copy.h"

namespace {

// One mounted save. Its index in `slots` is the number in "/savedataN", and the entry means
// something only while `in_use` is true. Read and change it with `savedata_mutex` held.
struct slot {
  bool in_use;
  char save_dir[700];
  char meta_dir[700];
};

// Guards the configured title, the slots, the memory path and size, and the counters. It is not
// recursive, so code that holds it must not call `configured` or `guest_title`, which lock it
// themselves.
std::mutex savedata_mutex;
std::atomic<bool> savedata_initialized{false};
char configured_title[SAVEDATA_TITLE_MAX + 1] = "UNKNOWN";
slot slots[SAVEDATA_SLOTS];
// Both are set by `memory_setup`; a `memory_size` of 0 means that no memory has been set up yet.
char memory_path[700];
uint64_t memory_size;
uint32_t last_sort_key, last_sort_order;
size_t mount_count_stat;
size_t memory_writes;

// Bounds the host buffer that a guest-supplied icon size can make `save_icon` allocate.
constexpr uint64_t ICON_MAX = 16u << 20;
constexpr size_t COPY_PIECE = 1u << 20;

// Looks at no more than max + 1 bytes, which is enough to tell a name that is too long from one
// that just fits: with max 31, a 32-character name gives n = 32 and is refused.
bool plain_name(const char *name, size_t max) {
  const size_t n = strnlen(name, max + 1);
  if (n == 0 || n > max || name[0] == '.') return false;
  return strpbrk(name, "/\\") == nullptr && strstr(name, "..") == nullptr;
}

// Returns a copy made under the mutex, so a later change of the title cannot alter the text while
// a caller builds a path from it.
std::string configured() {
  std::lock_guard<std::mutex> lock(savedata_mutex);
  return configured_title;
}

// "<user root>/savedata/<user id>/<title>"; false when it does not fit.
bool title_root(int32_t user_id, const std::string &title, std::string *out) {
  *out =
      std::string(runtime_file_user_dir()) + "/savedata/" + std::to_string(user_id) + "/" + title;
  // The limit leaves room for what callers append. The longest slot path adds "/", a 31-character
  // name and ".sce_sys": 599 + 1 + 31 + 8 = 639 characters, which fits the 700-byte arrays with
  // its terminator. Raise the limit only together with those arrays.
  return out->size() <= 599;
}

bool is_directory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes each parent in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the leading
// slash, which would otherwise give an empty path, and the step at `path.size()` handles the last
// component, which has no slash after it.
bool make_directories(const std::string &path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is checked
  // to be a directory.
  return is_directory(path);
}

// pwrite may accept fewer bytes than asked, so the loop goes on from where it stopped. A result of
// 0 counts as failure, which keeps the loop from spinning without progress.
bool write_all(int fd, const void *data, size_t length, off_t offset) {
  const char *p = static_cast<const char *>(data);
  while (length > 0) {
    const ssize_t n = pwrite(fd, p, length, offset);
    if (n <= 0) return false;
    p += n, length -= static_cast<size_t>(n), offset += n;
  }
  return true;
}

// Writes the new content into "<path>.tmp" (made afresh, never through a
// link), flushes it and renames it over the path. fill writes the content
// into the open temporary file.
template <typename Fill>
bool replace_file(const std::string &path, Fill fill) {
  const std::string temporary = path + ".tmp";
  const int fd = own_file_temporary(temporary.c_str());
  if (fd < 0) return false;
  // The content is flushed before the rename, so that the final name does not come to stand for
  // data that has not yet reached the disk.
  const bool ok = fill(fd) && fsync(fd) == 0;
  // The order of the tests matters: close runs first and so releases the descriptor even when fill
  // failed, and rename is reached only when everything before it succeeded. Until the rename the
  // old file is untouched.
  if (close(fd) != 0 || !ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Takes the record by value, so the time stamp set here does not show in the caller's copy. A time
// that the caller put into the record is overwritten.
bool write_param(const std::string &meta_dir, savedata_param record) {
  record.modification_time = time(nullptr);
  return replace_file(meta_dir + "/param.bin",
                      [&](int fd) { return write_all(fd, &record, sizeof record, 0); });
}

// Zeros overlaid with the file; the time from the file's host time. False
// unless the whole record was read.
bool read_param(const std::string &path, savedata_param *out) {
  *out = savedata_param{};
  const int fd = own_file_open(path.c_str());
  if (fd < 0) return false;
  size_t done = 0;
  // Reads may come back short, so they are gathered until the record is full. End of file and an
  // error both end the loop; the bytes not reached keep their zeros and the result is false.
  while (done < sizeof *out) {
    const ssize_t n = read(fd, reinterpret_cast<char *>(out) + done, sizeof *out - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  struct stat st;
  if (fstat(fd, &st) == 0) out->modification_time = st.st_mtim.tv_sec;
  close(fd);
  return done == sizeof *out;
}

// Save names and titles from guest memory. The name is looked at in its
// first 32 bytes; the title in its first 16.
bool guest_name(const char *guest, char *out) {
  // `out` must have room for SAVEDATA_NAME_MAX + 1 bytes. The rules are checked on the host copy,
  // so the guest cannot change the name between the check and its use.
  return guest_text_in(out, SAVEDATA_NAME_MAX + 1, guest) == 0 && savedata_valid_name(out);
}

// The guest's title text when it gives a non-empty one, else the configured
// title. False for a title that is not a plain folder name.
bool guest_title(const char *guest, std::string *out) {
  // A null pointer and an empty text both fall through to the configured title, while unreadable
  // or invalid text is an error and does not fall back.
  if (guest != nullptr) {
    char text[SAVEDATA_TITLE_MAX + 1];
    if (guest_text_in(text, sizeof text, guest) != 0) return false;
    if (text[0] != '\0') {
      if (!savedata_valid_title(text)) return false;
      *out = text;
      return true;
    }
  }
  *out = configured();
  return true;
}

// Turns a guest mount point into a slot number, or -1. The rest of the text must equal the number
// as printed, so "/savedata3" gives 3, while "/savedata03" and "/savedata16" give -1. The result
// says nothing about whether the slot is in use; callers test that under the mutex.
int slot_of(const char *guest_mount_point) {
  char text[16];
  if (guest_text_in(text, sizeof text, guest_mount_point) != 0) return -1;
  if (strncmp(text, "/savedata", 9) != 0) return -1;
  for (int n = 0; n < SAVEDATA_SLOTS; ++n) {
    if (strcmp(text + 9, std::to_string(n).c_str()) == 0) return n;
  }
  return -1;
}

// ---- console calls ----

int32_t savedata_initialize(void) {
  savedata_initialized.store(true);
  return 0;
}

int32_t savedata_terminate(void) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  // Only the flag is cleared. Mounted slots and the memory set up earlier stay as they are, and
  // are usable again after the next initialize.
  savedata_initialized.store(false);
  return 0;
}

// Common part of both mount calls: checks the arguments, decides from `mode` whether the save may
// be opened or created, then claims a slot and fills in the guest's result. The callers have
// already checked that the family is initialized.
int32_t mount_save(int32_t user_id, const char *guest_title_text, const char *guest_save,
                   uint32_t mode, void *result) {
  if (user_id < 0) return SAVEDATA_BAD_USER;
  if (guest_save == nullptr || result == nullptr) return SAVEDATA_BAD_PARAMETER;
  char name[SAVEDATA_NAME_MAX + 1];
  std::string title, root;
  if (!guest_name(guest_save, name) || !guest_title(guest_title_text, &title))
    return SAVEDATA_BAD_PARAMETER;
  uint8_t record[64] = {};
  // Clearing the guest's result first also proves that it can be written, before a folder is
  // created or a slot taken.
  if (!guest_copy_out(result, record, sizeof record)) return SAVEDATA_BAD_PARAMETER;
  if (!title_root(user_id, title, &root)) return SAVEDATA_INTERNAL;
  const std::string save_dir = root + "/" + name;
  // The record and the icon live in a sibling folder, not inside the save folder, so they do not
  // appear among the files the guest sees through the mount.
  const std::string meta_dir = root + "/" + name + ".sce_sys";
  const bool exists = is_directory(save_dir);
  // Bit 0x4 demands a new save and bit 0x20 creates one only if it is missing. An existing save
  // with 0x4 is refused, a missing one with neither bit is not found, and with 0x20 alone both
  // cases go on.
  if (exists && (mode & 0x4)) return SAVEDATA_EXISTS;
  if (!exists && !(mode & (0x4 | 0x20))) return SAVEDATA_NOT_FOUND;

  int number = -1;
  {
    std::lock_guard<std::mutex> lock(savedata_mutex);
    // Saves are compared by host path, so the same name under another user or title counts as a
    // different save and may be mounted beside this one.
    for (int i = 0; i < SAVEDATA_SLOTS; ++i)
      if (slots[i].in_use && save_dir == slots[i].save_dir) return SAVEDATA_MOUNTED;
    // Takes the lowest free number. A full table is refused here, before any folder is made, so
    // the refusal leaves nothing behind on disk.
    for (int i = 0; i < SAVEDATA_SLOTS && number < 0; ++i)
      if (!slots[i].in_use) number = i;
    if (number < 0) return SAVEDATA_NO_MOUNT_POINT;
    if (!exists) {
      if (!make_directories(save_dir) || !make_directories(meta_dir)) return SAVEDATA_INTERNAL;
      // A new save starts with a zeroed record that carries the current time, so `save_set_param`
      // and `save_search` find a complete "param.bin".
      if (!write_param(meta_dir, savedata_param{})) return SAVEDATA_INTERNAL;
    }
    char mount_point[16];
    snprintf(mount_point, sizeof mount_point, "/savedata%d", number);
    if (runtime_file_mount(mount_point, save_dir.c_str()) != 0) return SAVEDATA_INTERNAL;
    // The slot is claimed only after the file layer has accepted the mount; a failure above leaves
    // it free for the next call.
    slot &s = slots[number];
    s.in_use = true;
    snprintf(s.save_dir, sizeof s.save_dir, "%s", save_dir.c_str());
    snprintf(s.meta_dir, sizeof s.meta_dir, "%s", meta_dir.c_str());
    // The record is still all zeros here, so the copied text is already terminated. Byte 28 then
    // tells the guest whether the save was created (1) or already there (0).
    memcpy(record, mount_point, strlen(mount_point));
    const uint32_t status = exists ? 0 : 1;
    memcpy(record + 28, &status, 4);
    guest_copy_out(result, record, sizeof record);
    ++mount_count_stat;
  }
  printf("Runtime: save data '%s' mounted at /savedata%d (%s%s)\n", name, number,
         exists ? "existing" : "created", (mode & 0x1) ? ", read-only" : "");
  return 0;
}

// The request is copied in one piece and decoded from the host copy, so later checks and uses see
// the same values even if the guest changes its memory meanwhile. memcpy is used because the
// fields sit at fixed offsets in a plain byte array with no alignment promise.
int32_t save_mount(const void *request, void *result) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  uint8_t r[44];
  if (request == nullptr || !guest_copy_in(r, request, sizeof r)) return SAVEDATA_BAD_PARAMETER;
  int32_t user_id;
  const char *title, *name;
  uint32_t mode;
  memcpy(&user_id, r, 4), memcpy(&title, r + 8, 8), memcpy(&name, r + 16, 8),
      memcpy(&mode, r + 40, 4);
  return mount_save(user_id, title, name, mode, result);
}

// Shorter form of the request without a title field; the null title makes `mount_save` use the
// configured one.
int32_t save_mount2(const void *request, void *result) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  uint8_t r[28];
  if (request == nullptr || !guest_copy_in(r, request, sizeof r)) return SAVEDATA_BAD_PARAMETER;
  int32_t user_id;
  const char *name;
  uint32_t mode;
  memcpy(&user_id, r, 4), memcpy(&name, r + 8, 8), memcpy(&mode, r + 24, 4);
  return mount_save(user_id, nullptr, name, mode, result);
}

int32_t save_umount(const char *mount_point) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  if (mount_point == nullptr) return SAVEDATA_BAD_PARAMETER;
  const int number = slot_of(mount_point);
  std::lock_guard<std::mutex> lock(savedata_mutex);
  if (number < 0 || !slots[number].in_use) return SAVEDATA_NOT_FOUND;
  // The mount is taken down and the slot cleared under one lock, so `mount_save` cannot hand out
  // the number while its old mount still exists.
  runtime_file_unmount(("/savedata" + std::to_string(number)).c_str());
  slots[number] = slot{};
  return 0;
}

// Changes one field, or the whole record, by reading "param.bin", patching it and writing it back.
// The mutex is held throughout, so two threads that set different fields do not undo each other's
// change.
int32_t save_set_param(const char *mount_point, uint32_t type, const void *buffer, uint64_t size) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  if (mount_point == nullptr || buffer == nullptr) return SAVEDATA_BAD_PARAMETER;
  const int number = slot_of(mount_point);
  std::lock_guard<std::mutex> lock(savedata_mutex);
  if (number < 0 || !slots[number].in_use) return SAVEDATA_NOT_MOUNTED;
  const std::string meta_dir = slots[number].meta_dir;
  savedata_param record;
  // The result is deliberately not needed: when the file is missing or short, the record holds
  // zeros for what could not be read and is patched from there.
  read_param(meta_dir + "/param.bin", &record);
  char *field = nullptr;
  size_t field_size = 0;
  switch (type) {
    case 0:
      if (size < sizeof record || !guest_copy_in(&record, buffer, sizeof record))
        return SAVEDATA_BAD_PARAMETER;
      break;
    case 1:
      field = record.title, field_size = sizeof record.title;
      break;
    case 2:
      field = record.subtitle, field_size = sizeof record.subtitle;
      break;
    case 3:
      field = record.detail, field_size = sizeof record.detail;
      break;
    case 4:
      if (size < 4 || !guest_copy_in(&record.user_parameter, buffer, 4))
        return SAVEDATA_BAD_PARAMETER;
      break;
    default:
      return SAVEDATA_BAD_PARAMETER;
  }
  if (field != nullptr) {
    char text[1024];
    // The last byte of the field is kept for the terminator: a title of size 200 is cut to 127
    // characters, and a size of 5 takes at most 5. The largest limit, 1023 for the detail, still
    // fits `text` with its terminator.
    const size_t limit = std::min<uint64_t>(size, field_size - 1);
    if (!guest_text_prefix(text, limit, static_cast<const char *>(buffer)))
      return SAVEDATA_BAD_PARAMETER;
    // The whole field is cleared first, so a shorter text leaves no tail of the longer one it
    // replaces.
    memset(field, 0, field_size);
    memcpy(field, text, strlen(text));
  }
  return write_param(meta_dir, record) ? 0 : SAVEDATA_INTERNAL;
}

// The request holds the data pointer at byte 0 and the size at byte 16. The bytes are stored as
// given; their format is not looked at.
int32_t save_icon(const char *mount_point, const void *icon) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  uint8_t r[24];
  if (mount_point == nullptr || icon == nullptr || !guest_copy_in(r, icon, sizeof r))
    return SAVEDATA_BAD_PARAMETER;
  const void *data;
  uint64_t size;
  memcpy(&data, r, 8), memcpy(&size, r + 16, 8);
  const int number = slot_of(mount_point);
  std::lock_guard<std::mutex> lock(savedata_mutex);
  if (number < 0 || !slots[number].in_use) return SAVEDATA_NOT_MOUNTED;
  // Must come before the vector is made, since the size is a guest value. The picture is then
  // copied in completely before the file is replaced, so an unreadable buffer leaves the old icon
  // in place.
  if (size > ICON_MAX) return SAVEDATA_BAD_PARAMETER;
  std::vector<uint8_t> picture(size);
  if (!guest_copy_in(picture.data(), data, size)) return SAVEDATA_BAD_PARAMETER;
  const bool ok = replace_file(std::string(slots[number].meta_dir) + "/icon0.png",
                               [&](int fd) { return write_all(fd, picture.data(), size, 0); });
  return ok ? 0 : SAVEDATA_INTERNAL;
}

// With FTW_DEPTH a directory is reported as FTW_DP after its contents, when rmdir can succeed;
// files and links are unlinked. A non-zero return stops the walk and makes `remove_tree` fail.
int remove_entry(const char *path, const struct stat *, int kind, FTW *) {
  return kind == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes a tree, children first, never following a link.
bool remove_tree(const std::string &path) {
  struct stat st;
  // A tree that does not exist counts as removed, so a save without its ".sce_sys" folder can
  // still be deleted.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

int32_t save_delete(const void *request) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  uint8_t r[24];
  if (request == nullptr || !guest_copy_in(r, request, sizeof r)) return SAVEDATA_BAD_PARAMETER;
  int32_t user_id;
  const char *guest_title_text, *guest_save;
  memcpy(&user_id, r, 4), memcpy(&guest_title_text, r + 8, 8), memcpy(&guest_save, r + 16, 8);
  char name[SAVEDATA_NAME_MAX + 1];
  std::string title, root;
  if (guest_save == nullptr || !guest_name(guest_save, name) ||
      !guest_title(guest_title_text, &title))
    return SAVEDATA_BAD_PARAMETER;
  if (!title_root(user_id, title, &root)) return SAVEDATA_INTERNAL;
  const std::string save_dir = root + "/" + name;
  struct stat st;
  // Tested here because `remove_tree` treats a missing folder as success, and the guest is to be
  // told that there was no such save.
  if (lstat(save_dir.c_str(), &st) != 0) return SAVEDATA_NOT_FOUND;
  if (!remove_tree(save_dir) || !remove_tree(root + "/" + name + ".sce_sys"))
    return SAVEDATA_INTERNAL;
  printf("Runtime: save data '%s' deleted\n", name);
  return 0;
}

// "%" any run of characters, "_" exactly one, anything else itself.
bool matches(const char *pattern, const char *name) {
  // Compares one character per call and recurses on the rest. For "%" each tail of the name is
  // tried, the empty one included: "A%1" against "A01" first tries "1" on "01", which fails, then
  // on "1", which matches. "SAVE%" also matches plain "SAVE", but "SAVE_" does not.
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '%') {
    for (const char *rest = name;; ++rest) {
      if (matches(pattern + 1, rest)) return true;
      if (*rest == '\0') return false;
    }
  }
  if (*name == '\0') return false;
  if (*pattern != '_' && *pattern != *name) return false;
  return matches(pattern + 1, name + 1);
}

struct found_save {
  std::string name;
  savedata_param param;
};

// Lists the saves of one title: collects the matching folders with their records, sorts them on
// the host, then copies as many as fit into the guest's arrays. The result structure is read as
// well as written, because it carries the array pointers and the capacity.
int32_t save_search(const void *condition, void *result) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  uint8_t c[32], r[40];
  if (condition == nullptr || result == nullptr || !guest_copy_in(c, condition, sizeof c) ||
      !guest_copy_in(r, result, sizeof r))
    return SAVEDATA_BAD_PARAMETER;
  int32_t user_id;
  const char *guest_title_text, *guest_pattern;
  uint32_t sort_key, sort_order, capacity;
  uint8_t *names, *params, *infos;
  memcpy(&user_id, c, 4), memcpy(&guest_title_text, c + 8, 8), memcpy(&guest_pattern, c + 16, 8);
  memcpy(&sort_key, c + 24, 4), memcpy(&sort_order, c + 28, 4);
  memcpy(&names, r + 8, 8), memcpy(&capacity, r + 16, 4), memcpy(&params, r + 24, 8);
  memcpy(&infos, r + 32, 8);
  char pattern[64] = "";
  std::string title, root;
  if ((guest_pattern != nullptr && guest_text_in(pattern, sizeof pattern, guest_pattern) != 0) ||
      !guest_title(guest_title_text, &title))
    return SAVEDATA_BAD_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(savedata_mutex);
    last_sort_key = sort_key, last_sort_order = sort_order;
  }
  std::vector<found_save> found;
  // A root that does not fit or a folder that cannot be opened gives no hits, and the call still
  // succeeds with both counts at 0.
  if (title_root(user_id, title, &root)) {
    if (DIR *dir = opendir(root.c_str())) {
      while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The length limit keeps room for the terminator in the 32-byte name entry filled below;
        // the leading dot also rules out "." and "..".
        if (name[0] == '.' || name.size() >= 32) continue;
        if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".sce_sys") == 0) continue;
        if (pattern[0] != '\0' && !matches(pattern, name.c_str())) continue;
        found_save save{name, {}};
        // A save whose record cannot be read is still listed, with zeros in the parts that are
        // missing.
        read_param(root + "/" + name + ".sce_sys/param.bin", &save.param);
        found.push_back(save);
      }
      closedir(dir);
    }
  }
  std::sort(found.begin(), found.end(), [&](const found_save &a, const found_save &b) {
    // Key 1 sorts by user parameter and key 3 by modification time; other values fall through to
    // the name.
    if (sort_key == 1 && a.param.user_parameter != b.param.user_parameter)
      return a.param.user_parameter < b.param.user_parameter;
    if (sort_key == 3 && a.param.modification_time != b.param.modification_time)
      return a.param.modification_time < b.param.modification_time;
    return a.name < b.name;  // equal keys keep the name order
  });
  // Reversing the finished order also reverses ties: saves "A" and "B" with equal keys come out as
  // "B", "A".
  if (sort_order == 1) std::reverse(found.begin(), found.end());
  const uint32_t hits = static_cast<uint32_t>(found.size());
  // The guest gets both numbers: with 10 matches and a capacity of 4, `hits` is 10 and `delivered`
  // is 4.
  const uint32_t delivered = capacity == 0 ? 0 : std::min(hits, capacity);
  // The arrays are checked for their full delivered length before the first entry is written. In
  // the loop a null array is skipped, so the guest can ask for just the parts it wants.
  if (!guest_range_ok(names, 32ull * delivered) || !guest_range_ok(params, 1328ull * delivered) ||
      !guest_range_ok(infos, 48ull * delivered))
    return SAVEDATA_BAD_PARAMETER;
  for (uint32_t i = 0; i < delivered; ++i) {
    char name[32] = {};
    memcpy(name, found[i].name.data(), found[i].name.size());
    uint64_t info[6] = {32768, 16384, 0, 0, 0, 0};
    if ((names != nullptr && !guest_copy_out(names + 32ull * i, name, sizeof name)) ||
        (params != nullptr &&
         !guest_copy_out(params + 1328ull * i, &found[i].param, sizeof(savedata_param))) ||
        (infos != nullptr && !guest_copy_out(infos + 48ull * i, info, sizeof info)))
      return SAVEDATA_BAD_PARAMETER;
  }
  // The counts go out last, `hits` at byte 0 and `delivered` at byte 20, so a failed entry copy
  // leaves them unchanged.
  if (!guest_copy_out(static_cast<uint8_t *>(result), &hits, 4) ||
      !guest_copy_out(static_cast<uint8_t *>(result) + 20, &delivered, 4))
    return SAVEDATA_BAD_PARAMETER;
  return 0;
}

// ---- save data memory ----

int32_t memory_setup(int32_t user_id, uint64_t size, const savedata_param *parameter) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  // Sizes and offsets are later handed to file calls as signed 64-bit values, so larger sizes are
  // refused here.
  if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return SAVEDATA_BAD_PARAMETER;
  savedata_param record;
  if (parameter != nullptr && !guest_copy_in(&record, parameter, sizeof record))
    return SAVEDATA_BAD_PARAMETER;
  std::string root;
  // `configured` takes the mutex itself, so the path must be built before the lock below. The
  // folder is "<title>.memory" beside the title folder, where `save_search` does not list it.
  if (!title_root(user_id, configured(), &root)) return SAVEDATA_INTERNAL;
  const std::string dir = root + ".memory";
  if (!make_directories(dir)) return SAVEDATA_INTERNAL;
  const std::string path = dir + "/memory.dat";
  std::lock_guard<std::mutex> lock(savedata_mutex);
  const int fd = own_file_create(path.c_str(), Common::FS::WriteMode::Keep, true);
  if (fd < 0) return SAVEDATA_INTERNAL;
  struct stat st;
  // The file is only ever grown here: with a size of 64, a 100-byte file keeps its 100 bytes,
  // while a 10-byte file is extended with zeros.
  const bool ok = fstat(fd, &st) == 0 &&
                  (static_cast<uint64_t>(st.st_size) >= size || ftruncate(fd, size) == 0);
  close(fd);
  if (!ok) return SAVEDATA_INTERNAL;
  // Set only once the file is known to be long enough, since `memory_get` treats a short read
  // inside `memory_size` as an error.
  snprintf(memory_path, sizeof memory_path, "%s", path.c_str());
  memory_size = size;
  if (parameter != nullptr && !write_param(dir, record)) return SAVEDATA_INTERNAL;
  printf("Runtime: save data memory ready (%llu bytes)\n", static_cast<unsigned long long>(size));
  return 0;
}

// Checks the request against the memory file (family mutex held).
int32_t memory_range(int64_t offset, uint64_t size) {
  if (offset < 0) return SAVEDATA_BAD_PARAMETER;
  if (memory_size == 0) return SAVEDATA_NO_MEMORY;
  // Written as a subtraction so that offset + size cannot overflow; the first test keeps the
  // subtraction from wrapping. With a memory of 100 bytes and a size of 40, offsets up to 60 pass.
  if (size > memory_size || static_cast<uint64_t>(offset) > memory_size - size)
    return SAVEDATA_BAD_PARAMETER;
  return 0;
}

int32_t memory_get(int32_t user_id, void *buffer, uint64_t size, int64_t offset) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  if (buffer == nullptr || !guest_range_ok(buffer, size)) return SAVEDATA_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(savedata_mutex);
  if (const int32_t refused = memory_range(offset, size)) return refused;
  const int fd = own_file_open(memory_path);
  if (fd < 0) return SAVEDATA_INTERNAL;
  // The transfer goes through a buffer of at most 1 MiB, whatever size the guest asks for: 2.5 MiB
  // takes three rounds of 1, 1 and 0.5 MiB. If a round fails, the pieces already delivered stay in
  // the guest's buffer.
  std::vector<char> piece(std::min<uint64_t>(size, COPY_PIECE));
  int32_t result = 0;
  for (uint64_t done = 0; done < size && result == 0;) {
    const size_t want = std::min<uint64_t>(size - done, COPY_PIECE);
    const ssize_t n = pread(fd, piece.data(), want, offset + static_cast<int64_t>(done));
    if (n != static_cast<ssize_t>(want))
      result = SAVEDATA_INTERNAL;
    else if (!guest_copy_out(static_cast<char *>(buffer) + done, piece.data(), want))
      result = SAVEDATA_BAD_PARAMETER;
    done += want;
  }
  close(fd);
  return result;
}

// Copies the old file into the temporary one, then writes the guest's bytes.
// The temporary file is made as long as the memory and only the old file's
// written parts are copied, so a large memory the game barely uses stays
// sparse instead of being written out whole at every change.
bool copy_then_patch(int to, const char *from_path, const void *buffer, uint64_t size,
                     int64_t offset) {
  const int from = own_file_open(from_path);
  if (from < 0) return false;
  std::vector<char> piece(COPY_PIECE);
  const off_t end = static_cast<off_t>(memory_size);
  // Sets the full length without writing data; the ranges not copied below read as zeros.
  bool ok = ftruncate(to, end) == 0;
  for (off_t at = 0; ok && at < end;) {
    // Finds the next written range at or after `at`; SEEK_HOLE then gives its end. The gap between
    // two ranges is skipped and so stays a hole in the new file.
    const off_t data = lseek(from, at, SEEK_DATA);
    if (data < 0) {
      ok = errno == ENXIO;  // nothing written past at
      break;
    }
    off_t hole = lseek(from, data, SEEK_HOLE);
    // Without an answer about holes, everything up to the end is copied as data. The cut to `end`
    // below is needed because the old file may be longer than the memory.
    if (hole < 0) hole = end;
    hole = std::min(hole, end);
    for (at = data; ok && at < hole;) {
      const size_t want = std::min<uint64_t>(hole - at, COPY_PIECE);
      const ssize_t n = pread(from, piece.data(), want, at);
      ok = n == static_cast<ssize_t>(want) && write_all(to, piece.data(), want, at);
      at += static_cast<off_t>(want);
    }
    // After a full copy `at` already equals `hole`. When the next data begins past `end`, the
    // inner loop does not run and `at` is beyond `end`, which finishes the outer loop.
    at = std::max(at, hole);
  }
  close(from);
  // The guest's bytes go in last so that they override the old content. If the guest buffer turns
  // out unreadable halfway, the false result makes `replace_file` drop the temporary file and the
  // old memory stays whole.
  for (uint64_t done = 0; ok && done < size;) {
    const size_t want = std::min<uint64_t>(size - done, COPY_PIECE);
    ok = guest_copy_in(piece.data(), static_cast<const char *>(buffer) + done, want) &&
         write_all(to, piece.data(), want, offset + static_cast<int64_t>(done));
    done += want;
  }
  return ok;
}

int32_t memory_set(int32_t user_id, const void *buffer, uint64_t size, int64_t offset) {
  if (!savedata_initialized.load()) return SAVEDATA_NOT_INITIALIZED;
  if (buffer == nullptr || !guest_range_ok(buffer, size)) return SAVEDATA_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(savedata_mutex);
  if (const int32_t refused = memory_range(offset, size)) return refused;
  // A guest buffer that cannot be read is refused before anything is written.
  char probe;
  if (size > 0 && (!guest_copy_in(&probe, buffer, 1) ||
                   !guest_copy_in(&probe, static_cast<const char *>(buffer) + size - 1, 1)))
    return SAVEDATA_BAD_PARAMETER;
  // The old file is read under its own name while the new one grows beside it, which works because
  // the rename comes only after the fill. The mutex keeps path and size fixed and other writers
  // out of the shared ".tmp" name.
  const bool ok = replace_file(
      memory_path, [&](int fd) { return copy_then_patch(fd, memory_path, buffer, size, offset); });
  if (!ok) return SAVEDATA_INTERNAL;
  ++memory_writes;
  return 0;
}

// Maps the names the guest imports to host functions. The three initialize names share one
// function, which takes no arguments.
const runtime_function savedata_functions[] = {
    {"sceSaveDataInitialize", runtime_host(savedata_initialize)},
    {"sceSaveDataInitialize2", runtime_host(savedata_initialize)},
    {"sceSaveDataInitialize3", runtime_host(savedata_initialize)},
    {"sceSaveDataTerminate", runtime_host(savedata_terminate)},
    {"sceSaveDataMount", runtime_host(save_mount)},
    {"sceSaveDataMount2", runtime_host(save_mount2)},
    {"sceSaveDataUmount", runtime_host(save_umount)},
    {"sceSaveDataSetParam", runtime_host(save_set_param)},
    {"sceSaveDataSaveIcon", runtime_host(save_icon)},
    {"sceSaveDataDelete", runtime_host(save_delete)},
    {"sceSaveDataDirNameSearch", runtime_host(save_search)},
    {"sceSaveDataSetupSaveDataMemory", runtime_host(memory_setup)},
    {"sceSaveDataGetSaveDataMemory", runtime_host(memory_get)},
    {"sceSaveDataSetSaveDataMemory", runtime_host(memory_set)},
};
// Adding or removing a row means changing this number too, so the table cannot change size
// unnoticed.
static_assert(sizeof savedata_functions / sizeof savedata_functions[0] == 14);

}  // namespace

// The null test must stay in front, because `plain_name` reads the text at once.
bool savedata_valid_name(const char *name) {
  return name != nullptr && plain_name(name, SAVEDATA_NAME_MAX);
}

bool savedata_valid_title(const char *title) {
  return title != nullptr && plain_name(title, SAVEDATA_TITLE_MAX);
}

size_t savedata_table_size(void) {
  return sizeof savedata_functions / sizeof savedata_functions[0];
}
const runtime_function *savedata_table(void) { return savedata_functions; }

extern "C" {

void runtime_savedata_configure(const char *title) {
  if (title == nullptr || title[0] == '\0') return;
  char cut[SAVEDATA_TITLE_MAX + 1];
  // The title is cut before it is checked, so a long one is shortened and not refused:
  // "ABCDEFGHIJKLMNOPQ" becomes "ABCDEFGHIJKLMNO".
  snprintf(cut, sizeof cut, "%s", title);
  if (!savedata_valid_title(cut)) {
    printf("Runtime: save data title '%s' refused; saves stay under %s\n", cut,
           configured().c_str());
    return;
  }
  // Locked only now because the message above calls `configured`, which takes the same mutex.
  // Saves already mounted keep the paths stored in their slots; the new title counts for later
  // calls.
  std::lock_guard<std::mutex> lock(savedata_mutex);
  strcpy(configured_title, cut);
}

int runtime_savedata_param(int32_t user_id, const char *save_name, savedata_param *out) {
  std::string root;
  if (out == nullptr || !savedata_valid_name(save_name) ||
      !title_root(user_id, configured(), &root))
    return -1;
  // A missing file and one shorter than the record both give -1; `out` has been overwritten in
  // either case.
  return read_param(root + "/" + save_name + ".sce_sys/param.bin", out) ? 0 : -1;
}

int runtime_savedata_icon(int32_t user_id, const char *save_name, char *buffer, size_t size) {
  std::string root;
  if (buffer == nullptr || !savedata_valid_name(save_name) ||
      !title_root(user_id, configured(), &root))
    return -1;
  // Only builds the path: a result of 0 does not mean that the save or its icon exists.
  snprintf(buffer, size, "%s/%s.sce_sys/icon0.png", root.c_str(), save_name);
  return 0;
}

void *runtime_savedata_resolve(const char *name) {
  return runtime_lookup(savedata_functions, savedata_table_size(), name);
}

void runtime_savedata_report(void) {
  // The lock gives the two counters as they stood at one moment, since both are changed under it.
  std::lock_guard<std::mutex> lock(savedata_mutex);
  printf("Runtime: save data mounts=%zu, memory writes=%zu\n", mount_count_stat, memory_writes);
}

}  // extern "C"
