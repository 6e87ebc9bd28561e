// Files and mounts: path translation through the mount table, the guest
// descriptor table with directory listings, the console-flavour and
// POSIX-flavour file calls of libkernel, and the host-style exports.
//
// A guest path becomes a host path only inside its mount's host folder: a
// ".." component is refused, repeated separators are folded before the
// mount is chosen, and a symbolic link that would lead out of the folder
// (also a dangling one that a create would follow) is refused. Guest buffers
// are reached through guest_copy, never by a plain copy the runner could
// fault on.
#include "runner/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "runner/gpu_entry.h"
#include "runner/guest_copy.h"
#include "runner/lifecycle.h"
#include "runner/loader.h"
#include "interface/runtime_api.h"

namespace {

// Both texts are NUL-terminated, and the extra byte is for the NUL. The guest prefix is kept
// exactly as it was given, so it may or may not end in a separator; the code that compares it
// copes with both forms.
struct mount_entry {
  char guest[FILE_GUEST_PREFIX_MAX + 1];
  char host[FILE_HOST_PATH_MAX + 1];
};

// Built when a directory is opened; never changed afterwards.
struct listing {
  // For a folder holding ".", ".." and "a" the text is those names with a NUL after each, and the
  // offsets are 0, 2 and 5. The types run parallel to the offsets.
  std::string text;               // every name, NUL-terminated
  std::vector<uint64_t> offsets;  // into text
  std::vector<uint8_t> types;     // 4 directory, 8 regular, 10 link, 0 other
};

// The index in the table is the guest's descriptor number. The other fields mean something only
// while in_use is 1: open fills them first and sets in_use last, close clears it under the same
// lock.
struct descriptor {
  std::atomic<int> in_use;
  int host;
  listing *directory;  // null for files
  // Counts entries, not bytes. Regular files do not use it, since their position lives in the host
  // descriptor.
  uint64_t position;   // next listing entry
  char path[512];
};

// Guards the mount table, the claiming and release of descriptor slots, directory positions and
// the count of opened files. It is not recursive, so a function holding it must not call another
// one that takes it.
std::mutex file_mutex;
mount_entry mounts[FILE_MAX_MOUNTS];
size_t mount_count;
char user_root[FILE_HOST_PATH_MAX + 1] = "user";
descriptor descriptors[FILE_DESCRIPTORS];

// A plain integer is enough because it is changed and read under file_mutex. The counters below
// are touched without the lock and so are atomic.
size_t opened;
std::atomic<size_t> not_found{0};
std::atomic<size_t> reads{0};
std::atomic<unsigned long long> bytes_read{0};
std::atomic<size_t> writes{0};
std::atomic<size_t> read_errors{0};
// The printed counters cap the number of log lines. They go on counting after the cap, which keeps
// the test a single atomic step.
std::atomic<int> read_failures_printed{0};
std::atomic<int> xpps_printed{0};
std::atomic<int> aliases_printed{0};
std::atomic<int> mods_printed{0};

// One buffer per thread, made on first use and freed when the thread ends, so parallel reads and
// writes need no lock around their copies.
thread_local std::unique_ptr<char[]> read_buffer;
constexpr uint64_t chunk_size = FILE_READ_CHUNK;

// Cuts a text that is too long and still terminates it, unlike strcpy, which the callers below use
// only after checking lengths.
void copy_text(char *out, size_t size, const char *text) { snprintf(out, size, "%s", text); }

// Matches whole path components: the prefix "/app0" accepts "/app0" and "/app0/x" but not
// "/app01".
bool starts_component(const char *path, const char *prefix) {
  const size_t n = strlen(prefix);
  return strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// The guest path as the mounts see it: absolute ("/app0/" before a relative
// path), repeated separators folded. 0, 2 (null or empty), 13 (a ".."
// component) or 36 (longer than FILE_PATH_MAX).
int normalize(const char *guest, char *out) {
  // The output buffer must hold FILE_PATH_MAX + 1 bytes. On a refusal it may be left partly
  // written and without its NUL, so callers must not use it then.
  if (guest == nullptr || guest[0] == '\0') return 2;
  const char *lead = guest[0] == '/' ? "" : "/app0/";
  size_t n = 0;
  // The lead and the guest's text pass through the same folding loop: "data//a" becomes
  // "/app0/data/a", and "//app0/x" becomes "/app0/x".
  for (const char *part : {lead, guest}) {
    for (const char *p = part; *p != '\0'; ++p) {
      if (*p == '/' && n > 0 && out[n - 1] == '/') continue;
      // Tested before the byte is stored, which leaves the last place free for the NUL.
      if (n == FILE_PATH_MAX) return 36;
      out[n++] = *p;
    }
  }
  out[n] = '\0';
  // Two dots count only when they fill a component: "/app0/../x" is refused, while "/app0/a..b"
  // and a component of three dots are kept.
  for (const char *p = out; (p = strstr(p, "..")) != nullptr; p += 2) {
    if ((p == out || p[-1] == '/') && (p[2] == '\0' || p[2] == '/')) return 13;
  }
  return 0;
}

bool under(const char *real_root, const char *real) {
  // The root folder needs its own case: it already ends in the separator, so the component test
  // below would fail for "/home".
  if (strcmp(real_root, "/") == 0) return true;
  const size_t n = strlen(real_root);
  // The character after the prefix must end the component, or "/g/game2" would pass as lying under
  // "/g/game".
  return strncmp(real, real_root, n) == 0 && (real[n] == '\0' || real[n] == '/');
}

// True when the host path, with every symbolic link followed (a dangling one
// too), stays inside real_root. Parts that do not exist yet are not links.
bool resolves_beneath(const char *real_root, const char *path, int depth) {
  // Each followed link adds one to the depth, so dangling links that lead through one another end
  // in a refusal and not in endless recursion.
  if (depth > 16) return false;
  char probe[PATH_MAX];
  char real[PATH_MAX];
  if (strlen(path) >= sizeof probe) return false;
  strcpy(probe, path);
  for (;;) {
    // A path that exists is judged by its real location. The rest of the loop deals with paths
    // whose last parts are missing.
    if (realpath(probe, real) != nullptr) return under(real_root, real);
    if (errno != ENOENT) return true;  // the host call reports its own error
    struct stat st;
    // lstat does not follow the link, so a dangling one shows up here. A create through it would
    // make the file at its target, which is why the target is what gets tested.
    if (lstat(probe, &st) == 0 && S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlink(probe, target, sizeof target - 1);
      if (n < 0) return false;
      target[n] = '\0';
      std::string next = target;
      // A relative target counts from the folder holding the link: the link "/g/a/l" with target
      // "../x" becomes "/g/a/../x", which the next call resolves.
      if (target[0] != '/') {
        char *slash = strrchr(probe, '/');
        next = std::string(probe, slash != nullptr ? static_cast<size_t>(slash - probe) : 0) + "/" +
               target;
      }
      return resolves_beneath(real_root, next.c_str(), depth + 1);
    }
    // The last component does not exist, so the parent is tried instead. For "/g/new/f" this goes
    // to "/g/new", then to "/g", whose real path decides.
    char *slash = strrchr(probe, '/');
    if (slash == nullptr) return false;
    // At the top the separator itself is kept, because an empty string would not name the root
    // folder.
    if (slash == probe) {
      if (probe[1] == '\0') return under(real_root, "/");
      probe[1] = '\0';
    } else {
      *slash = '\0';
    }
  }
}

bool inside_mount(const char *root, const char *host) {
  // The mount's folder is resolved first as well, so that real paths are compared with real paths
  // even if the folder is itself reached through a link.
  char real_root[PATH_MAX];
  if (realpath(root, real_root) == nullptr) return true;  // nothing there to lead out of
  return resolves_beneath(real_root, host, 0);
}

// ---- file alias (TOVI_FILE_ALIAS) ----

const char *alias_list() {
  // The environment is read once, on first use. The static buffer starts zeroed, so an unset
  // variable leaves an empty list, which means no aliases.
  static char list[2048];
  static std::once_flag once;
  std::call_once(once, [] {
    const char *value = getenv("TOVI_FILE_ALIAS");
    if (value != nullptr) copy_text(list, sizeof list, value);
  });
  return list;
}

// The list reads "name=replacement;name=replacement". With "a.bin=b.bin", the host path
// "/g/x/A.BIN" becomes "/g/x/b.bin" if that file exists: the last component is compared without
// regard to case and the folder part is kept.
void apply_alias(char *host, size_t size) {
  const char *list = alias_list();
  if (list[0] == '\0') return;
  const char *last = host;
  for (const char *p = host; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') last = p + 1;
  const size_t dir_length = static_cast<size_t>(last - host);
  for (const char *entry = list; *entry != '\0';) {
    const char *end = strchr(entry, ';');
    if (end == nullptr) end = entry + strlen(entry);
    // The search stops at the end of this entry, so an entry without "=" is skipped and does not
    // borrow the sign of the next one.
    const char *eq =
        static_cast<const char *>(memchr(entry, '=', static_cast<size_t>(end - entry)));
    if (eq != nullptr) {
      const std::string name(entry, eq);
      if (strcasecmp(name.c_str(), last) == 0) {
        const std::string replacement(eq + 1, end);
        // Both limits are tested before the strcpy below, which relies on the result and its NUL
        // fitting in the caller's buffer.
        if (dir_length + replacement.size() > FILE_PATH_MAX ||
            dir_length + replacement.size() >= size)
          return;
        const std::string candidate = std::string(host, dir_length) + replacement;
        // A missing replacement leaves the path as it was. The first entry with a matching name
        // ends the search in either case.
        if (access(candidate.c_str(), F_OK) == 0) {
          if (aliases_printed.fetch_add(1) < 16)
            printf("Runtime: file alias %s -> %s\n", name.c_str(), replacement.c_str());
          strcpy(host, candidate.c_str());
        }
        return;
      }
    }
    // Steps over the semicolon, or stays on the final NUL so that the loop ends.
    entry = *end == ';' ? end + 1 : end;
  }
}

// ---- directory listings ----

uint8_t entry_type(int directory_fd, const dirent *entry) {
  if (entry->d_type == DT_DIR) return 4;
  if (entry->d_type == DT_REG) return 8;
  if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return 0;
  // Links, and entries whose type the file system does not report, are looked up with links
  // followed. A link to a folder is therefore listed as 4 and one to a regular file as 8; a link
  // that cannot be followed stays 10.
  struct stat st;
  if (fstatat(directory_fd, entry->d_name, &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return 4;
    if (S_ISREG(st.st_mode)) return 8;
  }
  return entry->d_type == DT_LNK ? 10 : 0;
}

listing *list_directory(int fd) {
  // closedir also closes the descriptor that the stream was made from. Working on a duplicate
  // keeps the caller's descriptor open for its guest slot.
  const int copy = dup(fd);
  DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    // When fdopendir fails the duplicate still belongs to this function. The null result leaves an
    // open folder without a listing, and reading its entries then answers EINVAL.
    if (copy >= 0) close(copy);
    return nullptr;
  }
  listing *result = nullptr;
  try {
    result = new listing;
    result->offsets.reserve(64);
    result->types.reserve(64);
    while (const dirent *entry = readdir(dir)) {
      // The offset is taken before the name is appended, so it points at the name's first byte.
      result->offsets.push_back(result->text.size());
      result->types.push_back(entry_type(dirfd(dir), entry));
      // The extra byte copies the NUL too, which lets a reader use the offset as the start of a C
      // string.
      result->text.append(entry->d_name, strlen(entry->d_name) + 1);
    }
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "Out of memory listing directory\n");
    runtime_exit(1);
  }
  closedir(dir);
  return result;
}

// ---- descriptors ----

// The host descriptor behind a guest one: 0 to 2 are the host's own; others
// must be open. -1 when unknown.
int host_fd(int fd) {
  if (fd >= 0 && fd <= 2) return fd;
  if (fd < 3 || fd >= FILE_DESCRIPTORS) return -1;
  const descriptor &d = descriptors[fd];
  // Runs without the lock. The acquire pairs with the release store in open, so a slot seen in use
  // also shows the host descriptor written before it.
  return d.in_use.load(std::memory_order_acquire) ? d.host : -1;
}

// The guest's flag bits have their own values, so each one is mapped by hand and bits not listed
// here are dropped. For example 0x601 gives write-only, create and truncate.
int host_flags(int32_t flags) {
  int result = O_CLOEXEC;
  switch (flags & 3) {
    case 0:
      result |= O_RDONLY;
      break;
    case 1:
      result |= O_WRONLY;
      break;
    default:
      result |= O_RDWR;
      break;
  }
  if (flags & 0x4) result |= O_NONBLOCK;
  if (flags & 0x8) result |= O_APPEND;
  if (flags & 0x80) result |= O_SYNC;
  if (flags & 0x200) result |= O_CREAT;
  if (flags & 0x400) result |= O_TRUNC;
  if (flags & 0x800) result |= O_EXCL;
  if (flags & 0x20000) result |= O_DIRECTORY;
  return result;
}

// Creating or truncating counts as a change even with a read-only access mode, because the open
// itself could alter the folder or the file.
bool changes(int32_t flags) { return (flags & 3) != 0 || (flags & (0x8 | 0x200 | 0x400 | 0x800)); }

bool env_on(const char *name) {
  const char *value = getenv(name);
  // Looks at the first character alone: "1" and "10" switch the option on, "true" does not.
  return value != nullptr && value[0] == '1';
}

void trace_open(const char *guest, const char *host, int fd, int host_descriptor) {
  // Read once for the whole process, while the mod settings further down are read again at each
  // open.
  static const bool audio_trace = env_on("TOVI_AUDIO_TRACE");
  if (audio_trace && strstr(guest, "sound/") != nullptr) {
    struct stat st {};
    fstat(host_descriptor, &st);
    printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", guest, fd,
           static_cast<long long>(st.st_size));
  }
  const char *mods = getenv("TOVI_MODS_DIR");
  if (env_on("TOVI_MOD_TRACE") && mods != nullptr && mods[0] != '\0') {
    char real_mods[PATH_MAX], real_host[PATH_MAX];
    // Both paths are resolved so that a link into the mods folder is recognised. The counter
    // stands last in the condition, so just the opens that match use up the 32 lines.
    if (realpath(mods, real_mods) != nullptr && realpath(host, real_host) != nullptr &&
        under(real_mods, real_host) && mods_printed.fetch_add(1) < 32)
      printf("Mods: open %s -> %s\n", guest, real_host);
  }
}

char *thread_read_buffer() {
  // A failed allocation gives null instead of an exception; the callers turn that into ENOMEM, and
  // a later call tries again.
  if (!read_buffer) read_buffer.reset(new (std::nothrow) char[FILE_READ_CHUNK]);
  return read_buffer.get();
}

void stat_record(const struct stat &st, guest_stat *out) {
  *out = guest_stat{};
  // Device and inode numbers are narrowed to the guest's 32-bit fields, so their upper bits are
  // lost.
  out->device = static_cast<uint32_t>(st.st_dev);
  out->inode = static_cast<uint32_t>(st.st_ino);
  out->mode = static_cast<uint16_t>(st.st_mode);
  out->links = static_cast<uint16_t>(st.st_nlink);
  out->access[0] = st.st_atim.tv_sec, out->access[1] = st.st_atim.tv_nsec;
  out->modification[0] = st.st_mtim.tv_sec, out->modification[1] = st.st_mtim.tv_nsec;
  out->change[0] = st.st_ctim.tv_sec, out->change[1] = st.st_ctim.tv_nsec;
  out->size = st.st_size;
  out->blocks = st.st_blocks;
  out->block_size = static_cast<uint32_t>(st.st_blksize);
  // The host's stat structure has no creation time, so the time of the last status change stands
  // in for it.
  out->birth[0] = out->change[0], out->birth[1] = out->change[1];
}

// Writes from a guest buffer; a buffer the kernel cannot read directly goes
// through the thread's buffer (guest_copy decides whether it is the guest's).
int64_t write_from(int host, const void *buffer, uint64_t size, int64_t offset) {
  // A negative offset means the file's own position, which then advances; any other value writes
  // at that place and leaves the position alone.
  if (!guest_range_ok(buffer, size)) return -EFAULT;
  if (size > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
  // The direct call is tried first and serves the usual case without a copy. EFAULT alone leads to
  // the slower path below; other errors go straight back.
  const ssize_t n = offset < 0 ? write(host, buffer, size) : pwrite(host, buffer, size, offset);
  if (n >= 0) return n;
  if (errno != EFAULT) return -errno;
  char *bounce = thread_read_buffer();
  if (bounce == nullptr) return -ENOMEM;
  uint64_t done = 0;
  while (done < size) {
    const size_t piece = size - done < chunk_size ? size - done : chunk_size;
    // If a later piece cannot be read, the bytes already written are reported as a short write,
    // since an error would hide them from the caller.
    if (!guest_copy_in(bounce, static_cast<const char *>(buffer) + done, piece))
      return done > 0 ? static_cast<int64_t>(done) : -EFAULT;
    const ssize_t w = offset < 0 ? write(host, bounce, piece)
                                 : pwrite(host, bounce, piece, offset + static_cast<int64_t>(done));
    if (w < 0) return done > 0 ? static_cast<int64_t>(done) : -errno;
    done += static_cast<uint64_t>(w);
    // A short write ends the loop, and the caller sees the smaller count.
    if (static_cast<size_t>(w) < piece) break;
  }
  return static_cast<int64_t>(done);
}

// Serves both read and pread; a negative offset selects the file's own position. Data goes first
// into the thread's buffer and from there to the guest, so the host's read call does not touch
// guest memory.
int64_t read_into(int fd, void *buffer, uint64_t size, int64_t offset) {
  const int host = host_fd(fd);
  if (host < 0) return -EBADF;
  if (!guest_range_ok(buffer, size)) return -EFAULT;
  if (size > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
  // Keeps offset plus done within the signed range for each piece in the loop.
  if (offset >= 0 && size > static_cast<uint64_t>(INT64_MAX - offset)) return -EINVAL;
  char *chunk = thread_read_buffer();
  if (chunk == nullptr) return -ENOMEM;
  uint64_t done = 0;
  int error = 0;
  while (done < size) {
    const size_t want = size - done < chunk_size ? size - done : chunk_size;
    const ssize_t n = offset < 0 ? read(host, chunk, want)
                                 : pread(host, chunk, want, offset + static_cast<int64_t>(done));
    if (n < 0) {
      error = errno;
      break;
    }
    char *target = static_cast<char *>(buffer) + done;
    // Larger pieces bound for mapped memory are first offered to the graphics library. A nonzero
    // answer means it has taken the write, and the plain copy is skipped; with zero, or no
    // library, guest_copy_out does the work.
    const bool offered = n >= 64 && gpu_enabled && tovigpu_cpu_write != nullptr &&
                         runtime_memory_is_mapped(reinterpret_cast<uint64_t>(target), n) &&
                         tovigpu_cpu_write(target, chunk, -1, static_cast<uint64_t>(n)) != 0;
    if (!offered && !guest_copy_out(target, chunk, static_cast<size_t>(n))) {
      // Leave the file position where the bytes the guest got end.
      if (offset < 0) lseek(host, -n, SEEK_CUR);
      error = EFAULT;
      break;
    }
    done += static_cast<uint64_t>(n);
    // A piece shorter than asked for ends the loop. This covers the end of the file, where n is 0,
    // and sources such as pipes that hold less at the moment.
    if (static_cast<size_t>(n) < want) break;
  }
  if (error != 0) {
    read_errors.fetch_add(1, std::memory_order_relaxed);
    if (read_failures_printed.fetch_add(1) < 20)
      printf("Runtime: read failed: fd %d, %llu bytes at %lld, error %lld\n", fd,
             static_cast<unsigned long long>(size), static_cast<long long>(offset),
             static_cast<long long>(error));
    // An error after some bytes arrived is logged and counted, but the caller gets the byte count.
    // The error itself is returned when nothing was delivered.
    if (done == 0) return -error;
  }
  reads.fetch_add(1, std::memory_order_relaxed);
  bytes_read.fetch_add(done, std::memory_order_relaxed);
  return static_cast<int64_t>(done);
}

// Translates a path the guest may change (the game's own files are
// read-only): -30 on a game path, else 0 with the host path in out.
int changeable(const char *path, char *out, size_t size) {
  // Tested before the translation, so a game path gives the read-only error and leaves the output
  // buffer untouched.
  if (file_is_game_path(path)) return -EROFS;
  // The translation answers with positive codes, while the callers here use negative ones.
  return -runtime_file_translate(path, out, size);
}

// Whether the path names a mount's root ("/temp0", "/savedata0", ...).
bool mount_root(const char *guest_path) {
  char path[FILE_PATH_MAX + 1];
  if (normalize(guest_path, path) != 0) return false;
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  std::lock_guard<std::mutex> lock(file_mutex);
  for (size_t i = 0; i < mount_count; ++i) {
    // A trailing separator is ignored on both sides, so "/temp0/" names the same root as "/temp0"
    // whichever form was mounted.
    size_t n = strlen(mounts[i].guest);
    while (n > 1 && mounts[i].guest[n - 1] == '/') --n;
    if (n == length && strncmp(path, mounts[i].guest, n) == 0) return true;
  }
  return false;
}

// As changeable, for calls that remove or move the path itself: a mount's
// root stays where it is (busy), so the game cannot move or delete the
// folder a mount stands on.
int removable(const char *path, char *out, size_t size) {
  // The order sets the answer: removing "/app0" reports a read-only file system, while removing
  // "/temp0" reports busy.
  if (int refused = changeable(path, out, size)) return refused;
  return mount_root(path) ? -EBUSY : 0;
}

// Has to receive the host call's result directly, because any call made in between could overwrite
// errno.
int ok_or_errno(int result) { return result == 0 ? 0 : -errno; }

}  // namespace

bool file_is_game_path(const char *guest_path) {
  char path[FILE_PATH_MAX + 1];
  if (guest_path == nullptr || guest_path[0] == '\0') return false;
  // Relative paths are placed under "/app0/" by normalize, so they belong to the game without
  // further tests.
  if (guest_path[0] != '/') return true;
  if (normalize(guest_path, path) != 0) return false;  // refused anyway
  return starts_component(path, "/app0") || starts_component(path, "/hostapp");
}

extern "C" {

// Answers 0 or a positive code: 2 for an empty path or one without a mount, 13 for a way out of
// the mount, 36 for too long a result. Callers negate it.
int runtime_file_translate(const char *guest_path, char *out, size_t size) {
  char path[FILE_PATH_MAX + 1];
  const int refused = normalize(guest_path, path);
  if (refused != 0) return refused;
  char root[FILE_HOST_PATH_MAX + 1];
  size_t prefix = 0;
  {
    std::lock_guard<std::mutex> lock(file_mutex);
    const mount_entry *best = nullptr;
    for (size_t i = 0; i < mount_count; ++i) {
      const char *guest = mounts[i].guest;
      const size_t n = strlen(guest);
      // The longest matching prefix wins whatever the order of the table, so a mount inside
      // another mount's guest path takes precedence.
      if (n <= prefix && best != nullptr) continue;
      if (strncmp(path, guest, n) != 0) continue;
      // The match must end at a component: "/data" does not claim "/database". A prefix that
      // itself ends in a separator has already met this rule.
      if (path[n] != '\0' && path[n] != '/' && !(n > 0 && guest[n - 1] == '/')) continue;
      best = &mounts[i];
      prefix = n;
    }
    if (best == nullptr) {
      fprintf(stderr, "Runtime: no mount for guest path %s\n", path);
      return 2;
    }
    // The host folder is copied while the lock is held, since the entry may be replaced or moved
    // once it is released. The slower file system checks then run without the lock.
    strcpy(root, best->host);
    // With "/x/" mounted on "/h", the path "/x/a" has a prefix of 3 cut to 2, so "/a" is appended
    // and gives "/h/a", not "/ha".
    if (prefix > 0 && best->guest[prefix - 1] == '/') --prefix;  // keep the separator
  }
  const int length = snprintf(out, size, "%s%s", root, path + prefix);
  if (length < 0 || static_cast<size_t>(length) >= size) return 36;
  if (!inside_mount(root, out)) return 13;
  return 0;
}

int runtime_file_mount(const char *guest_prefix, const char *host_path) {
  if (guest_prefix == nullptr || host_path == nullptr) return -1;
  std::lock_guard<std::mutex> lock(file_mutex);
  for (size_t i = 0; i < mount_count; ++i) {
    // Mounting a known prefix again redirects its entry. Each prefix text thus appears once in the
    // table, which lets unmount stop at its first match.
    if (strcmp(mounts[i].guest, guest_prefix) == 0) {
      copy_text(mounts[i].host, sizeof mounts[i].host, host_path);
      return 0;
    }
  }
  // The lengths are tested here because the two strcpy calls below do no checking of their own.
  if (mount_count == FILE_MAX_MOUNTS || strlen(guest_prefix) > FILE_GUEST_PREFIX_MAX ||
      strlen(host_path) > FILE_HOST_PATH_MAX)
    return -1;
  strcpy(mounts[mount_count].guest, guest_prefix);
  strcpy(mounts[mount_count].host, host_path);
  ++mount_count;
  return 0;
}

void runtime_file_unmount(const char *guest_prefix) {
  if (guest_prefix == nullptr) return;
  std::lock_guard<std::mutex> lock(file_mutex);
  for (size_t i = 0; i < mount_count; ++i) {
    if (strcmp(mounts[i].guest, guest_prefix) == 0) {
      // The last entry fills the gap. The order of the table carries no meaning, as the
      // translation chooses by prefix length.
      mounts[i] = mounts[--mount_count];
      return;
    }
  }
}

void runtime_file_configure(const char *game_folder, const char *user_dir) {
  {
    std::lock_guard<std::mutex> lock(file_mutex);
    // Done in its own block so that the lock is released before runtime_file_mount, which takes it
    // again.
    copy_text(user_root, sizeof user_root, user_dir);
  }
  runtime_file_mount("/app0", game_folder);
  runtime_file_mount("/hostapp", game_folder);
  // The user folder must come before the folders inside it. The results are not examined, so
  // folders left from an earlier run are simply used again.
  mkdir(user_dir, 0755);
  for (const char *name : {"temp0", "download0", "data"}) {
    char host[FILE_HOST_PATH_MAX + 1];
    char guest[16];
    snprintf(host, sizeof host, "%s/%s", user_dir, name);
    snprintf(guest, sizeof guest, "/%s", name);
    mkdir(host, 0755);
    runtime_file_mount(guest, host);
  }
}

// Gives the buffer itself and not a copy, so a later configure call changes the text behind the
// pointer.
const char *runtime_file_user_dir(void) { return user_root; }

int runtime_file_open(const char *guest_path, int32_t flags, int32_t mode) {
  char host[FILE_PATH_MAX + 1];
  // Any flag that could change a file is refused on game paths before the host is asked, so
  // "/app0" stays read-only even where the host's permissions would allow writing.
  if (changes(flags) && file_is_game_path(guest_path)) return -EROFS;
  const int refused = runtime_file_translate(guest_path, host, sizeof host);
  if (refused != 0) return -refused;
  // The alias works on the host path, after the mount has been chosen, so its names are compared
  // with host file names.
  apply_alias(host, sizeof host);
  const int fd = open(host, host_flags(flags), mode == 0 ? 0644 : mode);
  if (fd < 0) {
    // Saved at once, because the printing below may change errno.
    const int error = errno;
    if (error == ENOENT) {
      not_found.fetch_add(1, std::memory_order_relaxed);
      printf("Runtime: open(%s) -> not found\n", guest_path);
    }
    return -error;
  }
  struct stat st {};
  listing *directory = nullptr;
  // A folder's names are read in full at open time. Entries added or removed later do not disturb
  // a guest that is partway through the list.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) directory = list_directory(fd);
  if (strcasestr(guest_path, ".xpps") != nullptr && xpps_printed.fetch_add(1) < 600)
    printf("Runtime: open %s -> %s\n", guest_path, host);

  int guest_fd = -1;
  {
    std::lock_guard<std::mutex> lock(file_mutex);
    // Takes the lowest free slot from 3 up, as the first three numbers stand for the host's own
    // streams.
    for (int i = 3; i < FILE_DESCRIPTORS; ++i) {
      descriptor &d = descriptors[i];
      if (d.in_use.load(std::memory_order_relaxed)) continue;
      d.host = fd;
      d.directory = directory;
      d.position = 0;
      copy_text(d.path, sizeof d.path, guest_path);
      // Stored last and with release order: host_fd reads the slot without the lock and must not
      // see it in use before the host descriptor is filled in.
      d.in_use.store(1, std::memory_order_release);
      guest_fd = i;
      ++opened;
      break;
    }
  }
  // The table is full, so no slot owns the host descriptor or the listing and both are released
  // here.
  if (guest_fd < 0) {
    close(fd);
    delete directory;
    return -EMFILE;
  }
  trace_open(guest_path, host, guest_fd, fd);
  return guest_fd;
}

int runtime_file_close(int fd) {
  // The standard streams report success but stay open, since the runner itself prints to them.
  if (fd >= 0 && fd <= 2) return 0;
  if (fd < 0 || fd >= FILE_DESCRIPTORS) return -EBADF;
  int host;
  listing *directory;
  {
    std::lock_guard<std::mutex> lock(file_mutex);
    descriptor &d = descriptors[fd];
    if (!d.in_use.load(std::memory_order_relaxed)) return -EBADF;
    // The host descriptor and the listing are taken out of the slot under the lock. Of two
    // simultaneous closes one gets them and the other finds the slot free and answers EBADF, so
    // neither resource is released twice.
    host = d.host;
    directory = d.directory;
    d.directory = nullptr;
    d.host = -1;
    d.in_use.store(0, std::memory_order_release);
  }
  close(host);
  delete directory;
  return 0;
}

int64_t runtime_file_read(int fd, void *buffer, uint64_t size) {
  return read_into(fd, buffer, size, -1);
}

int64_t runtime_file_pread(int fd, void *buffer, uint64_t size, int64_t offset) {
  // read_into takes a negative offset as "use the file's position", so one coming from the guest
  // has to be refused here.
  if (offset < 0) return -EINVAL;
  return read_into(fd, buffer, size, offset);
}

int64_t runtime_file_write(int fd, const void *buffer, uint64_t size) {
  const int host = host_fd(fd);
  if (host < 0) return -EBADF;
  const int64_t result = write_from(host, buffer, size, -1);
  if (result >= 0) writes.fetch_add(1, std::memory_order_relaxed);
  return result;
}

int64_t runtime_file_lseek(int fd, int64_t offset, int whence) {
  if (fd < 3 || fd >= FILE_DESCRIPTORS) return -EBADF;
  std::lock_guard<std::mutex> lock(file_mutex);
  descriptor &d = descriptors[fd];
  if (!d.in_use.load(std::memory_order_relaxed)) return -EBADF;
  if (whence < 0 || whence > 2) return -EINVAL;
  if (d.directory != nullptr) {
    // On a folder the offset is an entry index, and setting it absolutely is the one form allowed.
    // An index past the end is accepted and the next listing call returns 0 bytes.
    if (whence != 0 || offset < 0) return -EINVAL;
    d.position = static_cast<uint64_t>(offset);
    return offset;
  }
  const off_t result = lseek(d.host, offset, whence);
  return result < 0 ? -errno : result;
}

int runtime_file_stat(const char *guest_path, guest_stat *record) {
  char host[FILE_PATH_MAX + 1];
  const int refused = runtime_file_translate(guest_path, host, sizeof host);
  if (refused != 0) return -refused;
  if (record == nullptr) return -EFAULT;
  struct stat st;
  if (stat(host, &st) != 0) return -errno;
  // The record is built in the runner's memory and handed over in one guarded copy, so a bad guest
  // pointer yields EFAULT.
  guest_stat out;
  stat_record(st, &out);
  return guest_copy_out(record, &out, sizeof out) ? 0 : -EFAULT;
}

int runtime_file_fstat(int fd, guest_stat *record) {
  const int host = host_fd(fd);
  if (host < 0) return -EBADF;
  if (record == nullptr) return -EFAULT;
  struct stat st;
  if (fstat(host, &st) != 0) return -errno;
  guest_stat out;
  stat_record(st, &out);
  return guest_copy_out(record, &out, sizeof out) ? 0 : -EFAULT;
}

// Packs as many whole records as fit, each with a 4-byte number, 2-byte record length, 1-byte
// type, 1-byte name length and the name. A result of 0 means the end of the list.
int64_t runtime_file_getdents(int fd, void *buffer, uint64_t size, int64_t *position) {
  if (fd < 3 || fd >= FILE_DESCRIPTORS) return -EBADF;
  std::lock_guard<std::mutex> lock(file_mutex);
  descriptor &d = descriptors[fd];
  if (!d.in_use.load(std::memory_order_relaxed)) return -EBADF;
  if (d.directory == nullptr) return -EINVAL;
  if (buffer == nullptr) return -EFAULT;
  if (size < 512) return -EINVAL;
  if (!guest_range_ok(buffer, size)) return -EFAULT;
  const listing &list = *d.directory;
  if (position != nullptr) {
    // The guest receives the entry index from before this call, which it can pass to lseek to read
    // the same entries again.
    const int64_t before = static_cast<int64_t>(d.position);
    if (!guest_copy_out(position, &before, sizeof before)) return -EFAULT;
  }
  std::string out;
  uint64_t at = d.position;
  for (; at < list.offsets.size(); ++at) {
    const char *name = list.text.data() + list.offsets[at];
    size_t length = strlen(name);
    // The length has to fit the single byte it is stored in.
    if (length > 255) length = 255;
    // Eight header bytes, the name and its NUL, rounded up to a multiple of 8: a 5-letter name
    // needs 14 and takes 16, an 8-letter one needs 17 and takes 24.
    const size_t record = (length + 16) & ~static_cast<size_t>(7);
    // The largest record is 264 bytes and the buffer has at least 512, so the first one fits and
    // an empty result cannot come from lack of space.
    if (out.size() + record > size) break;
    const size_t start = out.size();
    // Growing with zeros supplies both the name's NUL and the padding after it.
    out.resize(start + record, '\0');
    const uint32_t number = static_cast<uint32_t>(at + 1);
    const uint16_t record_length = static_cast<uint16_t>(record);
    memcpy(&out[start], &number, 4);
    memcpy(&out[start + 4], &record_length, 2);
    out[start + 6] = static_cast<char>(list.types[at]);
    out[start + 7] = static_cast<char>(length);
    memcpy(&out[start + 8], name, length);
  }
  if (!guest_copy_out(buffer, out.data(), out.size())) return -EFAULT;
  // Moved on after the copy has succeeded, so a call that fails with EFAULT skips no entries.
  d.position = at;
  return static_cast<int64_t>(out.size());
}

}  // extern "C"

// ---- console and POSIX flavours of the guest calls ----

namespace {

int64_t pwrite_op(int fd, const void *buffer, uint64_t size, int64_t offset) {
  const int host = host_fd(fd);
  if (host < 0) return -EBADF;
  // A negative offset would make write_from use the file's position, so it is refused first.
  if (offset < 0) return -EINVAL;
  return write_from(host, buffer, size, offset);
}

int64_t fsync_op(int fd) {
  const int host = host_fd(fd);
  if (host < 0) return -EBADF;
  return ok_or_errno(fsync(host));
}

int64_t ftruncate_op(int fd, int64_t length) {
  const int host = host_fd(fd);
  if (host < 0) return -EBADF;
  return ok_or_errno(ftruncate(host, length));
}

// Guest path texts come from guest memory: read them before anything else.
#define GUEST_PATH(name, guest)           \
  char name[FILE_PATH_MAX + 1];           \
  if ((guest) == nullptr) return -ENOENT; \
  if (int bad = guest_text_in(name, sizeof name, (guest))) return -bad;

int64_t open_op(const char *guest, int32_t flags, int32_t mode) {
  // The path is copied once, and the checks and the host call then work on that copy, unaffected
  // if the guest changes its own text meanwhile.
  GUEST_PATH(path, guest);
  return runtime_file_open(path, flags, mode);
}

int64_t stat_op(const char *guest, guest_stat *record) {
  GUEST_PATH(path, guest);
  return runtime_file_stat(path, record);
}

int64_t reachability_op(const char *guest) {
  GUEST_PATH(path, guest);
  char host[FILE_PATH_MAX + 1];
  if (int refused = runtime_file_translate(path, host, sizeof host)) return -refused;
  struct stat st;
  return ok_or_errno(stat(host, &st));
}

int64_t access_op(const char *guest, int32_t mode) {
  GUEST_PATH(path, guest);
  char host[FILE_PATH_MAX + 1];
  if (int refused = runtime_file_translate(path, host, sizeof host)) return -refused;
  // Keeps the read, write and execute bits; a mode of 0 asks whether the file exists.
  return ok_or_errno(access(host, mode & 7));
}

int64_t mkdir_op(const char *guest, int32_t mode) {
  GUEST_PATH(path, guest);
  char host[FILE_PATH_MAX + 1];
  if (int refused = changeable(path, host, sizeof host)) return refused;
  return ok_or_errno(mkdir(host, mode == 0 ? 0755 : static_cast<mode_t>(mode)));
}

int64_t rmdir_op(const char *guest) {
  GUEST_PATH(path, guest);
  char host[FILE_PATH_MAX + 1];
  if (int refused = removable(path, host, sizeof host)) return refused;
  return ok_or_errno(rmdir(host));
}

int64_t unlink_op(const char *guest) {
  GUEST_PATH(path, guest);
  char host[FILE_PATH_MAX + 1];
  if (int refused = removable(path, host, sizeof host)) return refused;
  return ok_or_errno(unlink(host));
}

int64_t truncate_op(const char *guest, int64_t length) {
  GUEST_PATH(path, guest);
  char host[FILE_PATH_MAX + 1];
  if (int refused = changeable(path, host, sizeof host)) return refused;
  return ok_or_errno(truncate(host, length));
}

int64_t rename_op(const char *guest_old, const char *guest_new) {
  GUEST_PATH(from, guest_old);
  GUEST_PATH(to, guest_new);
  char host_from[FILE_PATH_MAX + 1], host_to[FILE_PATH_MAX + 1];
  // Both ends are tested: the source because it disappears, the target because a rename can
  // replace what is there. If both are refused, the source's error is the one returned.
  if (int refused = removable(from, host_from, sizeof host_from)) return refused;
  if (int refused = removable(to, host_to, sizeof host_to)) return refused;
  return ok_or_errno(rename(host_from, host_to));
}

#undef GUEST_PATH

// The thin wrappers below give the calls the 64-bit result type that the flavours template matches
// on.
int64_t close_op(int fd) { return runtime_file_close(fd); }
int64_t read_op(int fd, void *b, uint64_t n) { return runtime_file_read(fd, b, n); }
int64_t pread_op(int fd, void *b, uint64_t n, int64_t o) { return runtime_file_pread(fd, b, n, o); }
int64_t write_op(int fd, const void *b, uint64_t n) { return runtime_file_write(fd, b, n); }
int64_t lseek_op(int fd, int64_t o, int32_t w) { return runtime_file_lseek(fd, o, w); }
int64_t fstat_op(int fd, guest_stat *r) { return runtime_file_fstat(fd, r); }
// The game's size is an int: a negative one is below the smallest size.
int64_t getdents_op(int fd, void *b, int32_t n, int64_t *p) {
  // Passing 0 makes the call fail the minimum-size test; converted directly, a negative size would
  // turn into a huge unsigned one.
  return runtime_file_getdents(fd, b, n < 0 ? 0 : static_cast<uint64_t>(n), p);
}

// The console flavour answers 0x80020000 | the guest errno (sign-extended);
// the POSIX flavour -1 with the guest errno set.
int64_t to_console(int64_t result) {
  if (result >= 0) return result;
  const uint32_t code =
      0x80020000u | static_cast<uint32_t>(runtime_guest_errno(static_cast<int>(-result)));
  // Going through a signed 32-bit value fills the upper half with ones: a guest errno of 2 gives
  // 0x80020002, returned as 0xFFFFFFFF80020002.
  return static_cast<int32_t>(code);
}

int64_t to_posix(int64_t result) {
  if (result >= 0) return result;
  *runtime_errno() = runtime_guest_errno(static_cast<int>(-result));
  return -1;
}

// Left without a body, so an operation that does not return int64_t fails to compile.
template <auto Op>
struct flavours;
template <typename... A, int64_t (*Op)(A...)>
struct flavours<Op> {
  // Takes the operation's exact parameter list, so its address can stand in the table as the
  // guest's entry point and the error conversion is built in.
  static int64_t console(A... a) { return to_console(Op(a...)); }
  static int64_t posix(A... a) { return to_posix(Op(a...)); }
};

template <auto Op>
void *console() {
  return reinterpret_cast<void *>(&flavours<Op>::console);
}
template <auto Op>
void *posix() {
  return reinterpret_cast<void *>(&flavours<Op>::posix);
}

// Pairs each guest name with an entry point. Both flavours of a call run the same operation and
// differ just in how a failure is reported.
const runtime_function file_functions[] = {
    {"sceKernelOpen", console<open_op>()},
    {"open", posix<open_op>()},
    {"_open", posix<open_op>()},
    {"sceKernelClose", console<close_op>()},
    {"close", posix<close_op>()},
    {"_close", posix<close_op>()},
    {"sceKernelRead", console<read_op>()},
    {"read", posix<read_op>()},
    {"_read", posix<read_op>()},
    {"sceKernelPread", console<pread_op>()},
    {"pread", posix<pread_op>()},
    {"sceKernelWrite", console<write_op>()},
    {"write", posix<write_op>()},
    {"_write", posix<write_op>()},
    {"sceKernelPwrite", console<pwrite_op>()},
    {"pwrite", posix<pwrite_op>()},
    {"sceKernelLseek", console<lseek_op>()},
    {"lseek", posix<lseek_op>()},
    {"sceKernelFstat", console<fstat_op>()},
    {"fstat", posix<fstat_op>()},
    {"sceKernelStat", console<stat_op>()},
    {"stat", posix<stat_op>()},
    {"sceKernelGetdirentries", console<getdents_op>()},
    {"getdirentries", posix<getdents_op>()},
    {"sceKernelRename", console<rename_op>()},
    {"rename", posix<rename_op>()},
    {"sceKernelFtruncate", console<ftruncate_op>()},
    {"ftruncate", posix<ftruncate_op>()},
    {"sceKernelTruncate", console<truncate_op>()},
    {"truncate", posix<truncate_op>()},
    {"sceKernelFsync", console<fsync_op>()},
    {"fsync", posix<fsync_op>()},
    {"sceKernelCheckReachability", console<reachability_op>()},
    {"access", posix<access_op>()},
    {"sceKernelMkdir", console<mkdir_op>()},
    {"mkdir", posix<mkdir_op>()},
    {"sceKernelRmdir", console<rmdir_op>()},
    {"rmdir", posix<rmdir_op>()},
    {"sceKernelUnlink", console<unlink_op>()},
    {"unlink", posix<unlink_op>()},
};
// Adding or dropping an entry stops the build until the count is changed as well, which catches
// accidental edits.
static_assert(sizeof file_functions / sizeof file_functions[0] == 40);

}  // namespace

size_t file_table_size(void) { return sizeof file_functions / sizeof file_functions[0]; }
const runtime_function *file_table(void) { return file_functions; }

extern "C" {

void *runtime_file_resolve(const char *name) {
  return runtime_lookup(file_functions, file_table_size(), name);
}

void runtime_file_report(void) {
  size_t opened_now;
  {
    std::lock_guard<std::mutex> lock(file_mutex);
    // Copied under the lock and printed after its release. The other figures are loaded one by
    // one, so the line may mix slightly different moments while files are in use.
    opened_now = opened;
  }
  printf(
      "Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu, read "
      "errors=%zu\n",
      opened_now, reads.load(), bytes_read.load(), writes.load(), not_found.load(),
      read_errors.load());
}

}  // extern "C"

int own_file_kept(const char *path, const Common::FS::GuardedFile &file, bool writing) {
  if (file.Refused())
    printf("Runtime: %s is %s, not a regular file; %s\n", path, Common::FS::FileRefusalText(file),
           writing ? "not written" : "treated as missing");
  // Set after the printing, which could change errno. The caller finds 0 for an opened file,
  // EINVAL for a refused one, and otherwise the error kept from the open.
  errno = file.IsOpen() ? 0 : file.Refused() ? EINVAL : file.error;
  return file.fd;
}

namespace {

// Takes over the descriptor: on success it belongs to the stream and fclose closes it, on failure
// it is closed here.
FILE *own_file_stream(int fd, const char *mode) {
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, mode);
  if (f == nullptr) {
    // Kept across close, so the caller sees why fdopen failed.
    const int error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

}  // namespace

int own_file_open(const char *path, bool writable) {
  return own_file_kept(path, Common::FS::OpenRegularForRead(path, writable), writable);
}

FILE *own_file_read(const char *path, const char *mode) {
  return own_file_stream(own_file_open(path), mode);
}

int own_file_create(const char *path, Common::FS::WriteMode mode, bool readable) {
  return own_file_kept(path, Common::FS::OpenRegularForWrite(path, mode, readable), true);
}

FILE *own_file_write(const char *path, const char *mode) {
  // The first letter decides: "a" and "ab" append, while any other mode empties an existing file.
  const bool append = mode[0] == 'a';
  return own_file_stream(own_file_create(path, append ? Common::FS::WriteMode::Append
                                                      : Common::FS::WriteMode::Truncate),
                         mode);
}

int own_file_temporary(const char *path) {
  return own_file_kept(path, Common::FS::CreateTemporaryFile(path), true);
}
