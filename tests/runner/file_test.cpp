// Files and mounts: path translation, the read-only game folder, hostile
// paths, descriptors and their limit, guest buffers the guest does not own,
// directory listings and stat records, called through the family's exports
// and its name table as the game's imports reach them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/file.h"
#include "runner/imports.h"
#include "runner/lifecycle.h"
#include "runner/nid_tables.h"
#include "interface/runtime_api.h"

namespace file_test {
namespace {

std::string MakeTemp() {
  // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/tovi-file-XXXXXX";
  const char *made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  return made != nullptr ? made : "/tmp";
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with real contents fails
// instead of stopping the test.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Finds a function by name in the family's table and casts it to the signature F. The compiler
// cannot check that cast, so F has to match the real parameters. A name that is not in the table
// is recorded as a test failure.
template <typename F>
F *FileCall(const char *name) {
  for (size_t i = 0; i < file_table_size(); ++i)
    if (strcmp(file_table()[i].name, name) == 0)
      return reinterpret_cast<F *>(file_table()[i].function);
  ADD_FAILURE() << name << " is not in the file table";
  return nullptr;
}

// A game folder and a user folder, mounted as the runner's main does.
class Files : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The user folder is only named here, because configuring
  // creates it, and the outside folder is a sibling of both, so none of the configured mounts
  // covers it.
  void SetUp() override {
    root = MakeTemp();
    game = root + "/game";
    user = root + "/user";
    outside = root + "/outside";
    mkdir(game.c_str(), 0755);
    mkdir((game + "/data").c_str(), 0755);
    mkdir((game + "/sce_sys").c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    WriteFile(game + "/data/a.bin", "game bytes");
    WriteFile(outside + "/secret", "host secret");
    // Sets up five prefixes: /app0 and /hostapp on the game folder, and /temp0, /download0 and
    // /data under the user folder. The mount count in MountTableRules depends on starting from
    // exactly these.
    runtime_file_configure(game.c_str(), user.c_str());
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + root + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // Hands back the host path and stores the result code: 0, or a positive error number, whereas
  // the open call returns its errors negated. The zeroed buffer makes a path that was never
  // written read as empty.
  std::string Translate(const char *guest, int *result) {
    char out[1024] = {};
    *result = runtime_file_translate(guest, out, sizeof out);
    return out;
  }
  std::string root, game, user, outside;
};

TEST_F(Files, ConfigureCreatesTheUserAreas) {
  for (const char *name : {"temp0", "download0", "data"}) {
    struct stat st;
    ASSERT_EQ(stat((user + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_STREQ(runtime_file_user_dir(), user.c_str());
}

// {guest path, result, host path relative to the temporary root or null}.
struct translate_case {
  const char *guest;
  // 0 for success, 2 for no such path, 13 for permission denied.
  int result;
  // Null means that only the result code is compared, since a refused path has no host form to
  // check.
  const char *host;
};

TEST_F(Files, TranslationTable) {
  // Mounts a prefix that lies inside /app0, so that two prefixes match the same guest path. The
  // host folder is never created, which shows that translation does not need its target to exist.
  ASSERT_EQ(runtime_file_mount("/app0/sce_sys", (root + "/sys").c_str()), 0);
  const translate_case cases[] = {
      {"/app0/data/a.bin", 0, "/game/data/a.bin"},
      {"/app0", 0, "/game"},
      {"/hostapp/x", 0, "/game/x"},
      {"data/a.bin", 0, "/game/data/a.bin"},             // relative: the game folder
      {"/app0/sce_sys/param.sfo", 0, "/sys/param.sfo"},  // longest prefix
      {"/app0/sce_sysx", 0, "/game/sce_sysx"},           // a prefix ends at "/"
      {"/temp0/t", 0, "/user/temp0/t"},
      {"/download0", 0, "/user/download0"},
      {"/app0//data///a.bin", 0, "/game/data/a.bin"},  // repeated separators
      {"//app0/sce_sys/k", 0, "/sys/k"},
      {"/app0/..x", 0, "/game/..x"},  // ordinary names
      {"/app0/a..b/...", 0, "/game/a..b/..."},
      {"/app0/../x", 13, nullptr},
      {"../x", 13, nullptr},
      {"/app0/data/..", 13, nullptr},
      {"/temp0/a/../../../outside/secret", 13, nullptr},
      {"/app0//..//x", 13, nullptr},
      {"/APP0/data/a.bin", 2, nullptr},  // no case folding
      {"/nowhere/x", 2, nullptr},
      {"", 2, nullptr},
      {nullptr, 2, nullptr},
  };
  for (const translate_case &c : cases) {
    // Starts at -1, which no case expects, so a result that was never stored would fail.
    int result = -1;
    const std::string host = Translate(c.guest, &result);
    EXPECT_EQ(result, c.result) << (c.guest ? c.guest : "(null)");
    if (c.host != nullptr) {
      EXPECT_EQ(host, root + c.host) << c.guest;
    }
  }
}

TEST_F(Files, LongPathsAreRefusedNotCut) {
  // 6 + 1100 characters cannot fit the 1024-byte buffer in Translate. The answer must be 36, the
  // host's "name too long", because a shortened path could name a different file.
  const std::string long_path = "/app0/" + std::string(1100, 'a');
  int result = 0;
  Translate(long_path.c_str(), &result);
  EXPECT_EQ(result, 36);
  // The guest path itself is 16 characters, and its host form under the temporary folder is longer
  // still, so it cannot fit here.
  char small[16];
  EXPECT_EQ(runtime_file_translate("/app0/data/a.bin", small, sizeof small), 36);
}

TEST_F(Files, SymbolicLinksDoNotLeadOutOfTheMount) {
  ASSERT_EQ(symlink(outside.c_str(), (user + "/temp0/out").c_str()), 0);
  // A relative target is resolved from the folder holding the link: two steps up from user/temp0
  // is the temporary root, and from there it enters the outside folder.
  ASSERT_EQ(symlink("../../outside/secret", (user + "/temp0/relative").c_str()), 0);
  // The target does not exist yet. Opening this link with the create flag would make the file
  // outside the mount, so a missing target must not count as harmless.
  ASSERT_EQ(symlink((outside + "/new").c_str(), (user + "/temp0/dangling").c_str()), 0);
  ASSERT_EQ(symlink("/", (user + "/temp0/rootlink").c_str()), 0);
  mkdir((user + "/temp0/inner").c_str(), 0755);
  ASSERT_EQ(symlink("inner", (user + "/temp0/inside").c_str()), 0);
  // The accepted case through "inside" keeps the link's name in the host path: links are followed
  // to decide whether the path stays in the mount, not to rewrite it.
  const translate_case cases[] = {
      {"/temp0/out/secret", 13, nullptr},
      {"/temp0/out", 13, nullptr},
      {"/temp0/relative", 13, nullptr},
      {"/temp0/dangling", 13, nullptr},  // a create would follow it
      {"/temp0/out/missing/deeper", 13, nullptr},
      {"/temp0/rootlink/etc/passwd", 13, nullptr},
      {"/temp0/inside/file", 0, "/user/temp0/inside/file"},
      {"/temp0/new/file", 0, "/user/temp0/new/file"},
  };
  for (const translate_case &c : cases) {
    int result = -1;
    const std::string host = Translate(c.guest, &result);
    EXPECT_EQ(result, c.result) << c.guest;
    if (c.host != nullptr) {
      EXPECT_EQ(host, root + c.host) << c.guest;
    }
  }
  // Nothing was created outside.
  EXPECT_EQ(runtime_file_open("/temp0/dangling", 0x201, 0), -EACCES);
  // The error code alone would not show that the file had not been created before the refusal, so
  // the host folder is checked as well.
  EXPECT_NE(access((outside + "/new").c_str(), F_OK), 0);
  EXPECT_EQ(runtime_file_open("/temp0/relative", 0, 0), -EACCES);
}

TEST_F(Files, MountTableRules) {
  // 48 entries: the 5 of configure plus 43.
  for (int i = 0; i < 43; ++i)
    ASSERT_EQ(runtime_file_mount(("/m" + std::to_string(i)).c_str(), root.c_str()), 0) << i;
  // The table is full at 48, so a new prefix is refused.
  EXPECT_EQ(runtime_file_mount("/one_more", root.c_str()), -1);
  // An existing prefix is replaced even with the table full.
  EXPECT_EQ(runtime_file_mount("/m3", game.c_str()), 0);
  int result = -1;
  EXPECT_EQ(Translate("/m3/data", &result), game + "/data");
  // Removing a prefix makes its paths unknown again (2) and frees the slot that /one_more takes
  // below.
  runtime_file_unmount("/m3");
  Translate("/m3/data", &result);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(runtime_file_mount("/one_more", root.c_str()), 0);
  EXPECT_EQ(runtime_file_mount(std::string(64, 'p').c_str(), root.c_str()), -1);
  // Frees a slot first, so the 512-character refusal comes from the length and not from a full
  // table, and the 511-character path has room.
  runtime_file_unmount("/m4");
  EXPECT_EQ(runtime_file_mount("/long", std::string(512, 'h').c_str()), -1);
  EXPECT_EQ(runtime_file_mount("/ok", std::string(511, 'h').c_str()), 0);
}

// {guest path, guest open flags, expected result}.
struct open_case {
  const char *path;
  // These are the guest's flag values, not the host's: create is 0x200 here and truncate 0x400.
  int32_t flags;
  int result;  // >= 0: a descriptor; else minus the host errno
};

TEST_F(Files, TheGameFolderIsReadOnly) {
  // Asking to write is not the only reason for refusal. 0x8, 0x200, 0x400 and 0x800 leave the two
  // low access bits at 0, which is read-only, and are still refused. A plain read of a missing
  // game file reports that it is missing, not that the folder is read-only.
  const open_case cases[] = {
      {"data/a.bin", 0, 0},
      {"/app0/data/a.bin", 0, 0},
      {"data/a.bin", 1, -EROFS},
      {"data/a.bin", 2, -EROFS},
      {"/app0/data/a.bin", 3, -EROFS},
      {"/app0/data/a.bin", 0x8, -EROFS},
      {"/app0/new", 0x200, -EROFS},
      {"/hostapp/data/a.bin", 0x400, -EROFS},
      {"/app0/data/a.bin", 0x800, -EROFS},
      {"//app0/data/a.bin", 1, -EROFS},
      {"/app0/missing", 0, -ENOENT},
      {"/temp0/new", 0x201, 0},
  };
  for (const open_case &c : cases) {
    const int fd = runtime_file_open(c.path, c.flags, 0);
    // A 0 in the table stands for any valid descriptor, and those start at 3.
    if (c.result == 0) {
      EXPECT_GE(fd, 3) << c.path;
      EXPECT_EQ(runtime_file_close(fd), 0);
    } else {
      EXPECT_EQ(fd, c.result) << c.path << " flags " << c.flags;
    }
  }
  // Shows that the truncate flag 0x400 was refused before it could empty the file.
  EXPECT_EQ(ReadFile(game + "/data/a.bin"), "game bytes");
  // Changing calls on game paths, through the console flavour.
  using path_call = int64_t(const char *);
  // 0x1E is 30, read-only file system. The cast to 32 bits makes the value negative, and widening
  // keeps the sign, so it equals the 64-bit return value.
  const int64_t rofs = static_cast<int32_t>(0x8002001E);
  EXPECT_EQ(FileCall<path_call>("sceKernelUnlink")("/app0/data/a.bin"), rofs);
  EXPECT_EQ(FileCall<path_call>("sceKernelRmdir")("/app0/data"), rofs);
  EXPECT_EQ(FileCall<int64_t(const char *, int32_t)>("sceKernelMkdir")("/app0/d", 0), rofs);
  EXPECT_EQ(FileCall<int64_t(const char *, int64_t)>("sceKernelTruncate")("data/a.bin", 0), rofs);
  // Rename has two paths and either one can lie in the game folder. Here it is the target; the
  // source was created by the last open case, so the refusal is not about a missing file.
  EXPECT_EQ(
      FileCall<int64_t(const char *, const char *)>("sceKernelRename")("/temp0/new", "/app0/x"),
      rofs);
  EXPECT_EQ(FileCall<int64_t(const char *, const char *)>("sceKernelRename")("/app0/data/a.bin",
                                                                             "/temp0/y"),
            rofs);
  EXPECT_EQ(ReadFile(game + "/data/a.bin"), "game bytes");
}

TEST_F(Files, MountRootsCannotBeMovedOrRemoved) {
  using path_call = int64_t(const char *);
  using rename_call = int64_t(const char *, const char *);
  // 0x10 is 16, device or resource busy.
  const int64_t busy = static_cast<int32_t>(0x80020010);
  // The calls run while this array is being filled, in the order written, and the loop below only
  // compares. The spellings with a trailing or doubled slash must be recognised as the same mount
  // roots.
  const struct {
    const char *what;
    int64_t result;
  } cases[] = {
      {"rename /temp0", FileCall<rename_call>("sceKernelRename")("/temp0", "/download0/t")},
      {"rename /temp0/", FileCall<rename_call>("sceKernelRename")("/temp0/", "/download0/t")},
      {"rename onto /data", FileCall<rename_call>("sceKernelRename")("/download0", "/data")},
      {"rmdir /download0", FileCall<path_call>("sceKernelRmdir")("/download0")},
      {"rmdir //data", FileCall<path_call>("sceKernelRmdir")("//data")},
      {"unlink /temp0", FileCall<path_call>("sceKernelUnlink")("/temp0")},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, busy) << c.what;
  // Checks the host folders after the refused calls, since a busy code would mean little if a
  // folder had already moved.
  for (const char *name : {"temp0", "download0", "data"}) {
    struct stat st {};
    EXPECT_EQ(stat((user + "/" + name).c_str(), &st), 0) << name;
  }
  // What is inside a mount still moves.
  EXPECT_EQ(FileCall<int64_t(const char *, int32_t)>("sceKernelMkdir")("/temp0/d", 0), 0);
  // The two areas are separate mounts but share one user folder on the host, so a rename from one
  // to the other works.
  EXPECT_EQ(FileCall<rename_call>("sceKernelRename")("/temp0/d", "/download0/d"), 0);
  EXPECT_EQ(FileCall<path_call>("sceKernelRmdir")("/download0/d"), 0);
}

TEST_F(Files, ConsoleAndPosixFlavours) {
  using open_call = int64_t(const char *, int32_t, int32_t);
  EXPECT_EQ(FileCall<open_call>("sceKernelOpen")("/app0/missing", 0, 0),
            static_cast<int32_t>(0x80020002));
  // Same failure as above in the POSIX flavour: -1 is returned and the error number 2 goes to the
  // runtime's errno.
  EXPECT_EQ(FileCall<open_call>("open")("/app0/missing", 0, 0), -1);
  EXPECT_EQ(*runtime_errno(), 2);
  EXPECT_EQ(FileCall<open_call>("_open")("../x", 0, 0), -1);
  EXPECT_EQ(*runtime_errno(), 13);
  // Name too long is the console's 63, not the host's 36.
  const std::string long_path = "/app0/" + std::string(1100, 'a');
  // 0x3F is 63, so the host's 36 has to be converted before the code is built.
  EXPECT_EQ(FileCall<open_call>("sceKernelOpen")(long_path.c_str(), 0, 0),
            static_cast<int32_t>(0x8002003F));
  EXPECT_EQ(FileCall<int64_t(int)>("sceKernelClose")(77), static_cast<int32_t>(0x80020009));
  EXPECT_EQ(FileCall<int64_t(int)>("close")(2), 0);
  // Imports reach the family through the chain.
  runtime_start(1);
  // The resolved import must be the very pointer held in the table, so tests that call through the
  // table exercise what a game reaches.
  EXPECT_EQ(runtime_resolve("1G3lF1Gg1k8#libkernel", 0),
            reinterpret_cast<void *>(FileCall<open_call>("sceKernelOpen")));
  EXPECT_NE(runtime_resolve("wuCroIGjt2g#libScePosix", 0), nullptr);  // open
}

// Every row of the family binds the import of its name through the whole
// chain (no family asked earlier takes it), in both library spellings.
TEST(FileTable, EveryRowIsReachedByItsImport) {
  runtime_start(1);
  // Counts the rows matched to an import. A row whose name has no entry in the import list never
  // reaches the comparisons in the loop, so only the final count can reveal it.
  size_t bound = 0;
  for (size_t i = 0; i < export_nids_count; ++i) {
    for (size_t row = 0; row < file_table_size(); ++row) {
      if (strcmp(export_nids[i].function, file_table()[row].name) != 0) continue;
      EXPECT_EQ(runtime_resolve(export_nids[i].import_name, 0), file_table()[row].function)
          << export_nids[i].function;
      // Keeps the part before '#' and swaps the library: "1G3lF1Gg1k8#libkernel" becomes
      // "1G3lF1Gg1k8#libScePosix".
      std::string posix = export_nids[i].import_name;
      posix = posix.substr(0, posix.find('#')) + "#libScePosix";
      EXPECT_EQ(runtime_resolve(posix.c_str(), 0), file_table()[row].function) << posix;
      ++bound;
    }
  }
  EXPECT_EQ(bound, file_table_size());
}

TEST_F(Files, ReadWriteSeekAndStat) {
  const int fd = runtime_file_open("/temp0/f.bin", 0x602, 0);  // create, truncate, read-write
  ASSERT_GE(fd, 3);
  EXPECT_EQ(runtime_file_write(fd, "0123456789", 10), 10);
  // From position 2, four bytes are "2345" and the position becomes 6. The pread at 7 returns
  // "789" without moving it, so the next read gets the four bytes left, 6 to 9, and the one after
  // gets 0.
  EXPECT_EQ(runtime_file_lseek(fd, 2, 0), 2);
  char buffer[16] = {};
  EXPECT_EQ(runtime_file_read(fd, buffer, 4), 4);
  EXPECT_STREQ(buffer, "2345");
  EXPECT_EQ(runtime_file_pread(fd, buffer, 3, 7), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(runtime_file_read(fd, buffer, 16), 4);  // short at the end
  EXPECT_EQ(runtime_file_read(fd, buffer, 16), 0);
  // 3 is not one of the three origins: start (0), current position (1) and end (2).
  EXPECT_EQ(runtime_file_lseek(fd, 0, 3), -EINVAL);
  // One byte back from the end of a 10-byte file is 9.
  EXPECT_EQ(runtime_file_lseek(fd, -1, 2), 9);
  guest_stat st{};
  EXPECT_EQ(runtime_file_fstat(fd, &st), 0);
  struct stat host {};
  ASSERT_EQ(stat((user + "/temp0/f.bin").c_str(), &host), 0);
  EXPECT_EQ(st.size, 10);
  // The guest record has narrower fields than the host's, so the host values are cut to the same
  // width before comparing.
  EXPECT_EQ(st.mode, static_cast<uint16_t>(host.st_mode));
  EXPECT_EQ(st.inode, static_cast<uint32_t>(host.st_ino));
  EXPECT_EQ(st.modification[0], host.st_mtim.tv_sec);
  // The birth time is filled from the host's change time.
  EXPECT_EQ(st.birth[0], host.st_ctim.tv_sec);
  EXPECT_EQ(st.block_size, static_cast<uint32_t>(host.st_blksize));
  EXPECT_EQ(runtime_file_fstat(fd, nullptr), -EFAULT);
  EXPECT_EQ(runtime_file_close(fd), 0);
  // A closed descriptor is refused by a second close and by a read, with the same bad-descriptor
  // error.
  EXPECT_EQ(runtime_file_close(fd), -EBADF);
  EXPECT_EQ(runtime_file_read(fd, buffer, 1), -EBADF);
  EXPECT_EQ(runtime_file_stat("/temp0/f.bin", &st), 0);
  EXPECT_EQ(st.size, 10);
  EXPECT_EQ(runtime_file_stat("/temp0/none", &st), -ENOENT);
  EXPECT_EQ(ReadFile(user + "/temp0/f.bin"), "0123456789");
}

TEST_F(Files, GuestBuffersTheGuestDoesNotOwn) {
  const int fd = runtime_file_open("data/a.bin", 0, 0);
  ASSERT_GE(fd, 3);
  // Two pages that allow no access at all. The read-only page below covers the other case: a read
  // has to store into the buffer, so memory that can only be read is refused too.
  void *none = mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char *read_only =
      static_cast<char *>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(none, MAP_FAILED);
  ASSERT_NE(read_only, MAP_FAILED);
  EXPECT_EQ(runtime_file_read(fd, none, 4), -EFAULT);
  EXPECT_EQ(runtime_file_read(fd, read_only, 4), -EFAULT);
  EXPECT_EQ(runtime_file_read(fd, reinterpret_cast<void *>(16), 4), -EFAULT);
  // The start is 0xFFFFFFFFFFFFFFFD and adding 8 wraps round to 5, so a check that only compared
  // the end address would see a small, harmless-looking range.
  EXPECT_EQ(runtime_file_pread(fd, reinterpret_cast<void *>(~0ull - 2), 8, 0), -EFAULT);  // wraps
  // The buffer is the read-only page, yet the answer is EINVAL and not EFAULT, so the offset error
  // takes precedence over the buffer error.
  EXPECT_EQ(runtime_file_pread(fd, read_only, 4, INT64_MAX - 1), -EINVAL);  // offset + size wraps
  // The failed reads consumed nothing.
  char buffer[16] = {};
  // The position is still 0: had a refused read reached the file, these bytes would not be "game".
  EXPECT_EQ(runtime_file_read(fd, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "game");
  EXPECT_EQ(runtime_file_fstat(fd, static_cast<guest_stat *>(none)), -EFAULT);
  EXPECT_EQ(runtime_file_stat("data/a.bin", reinterpret_cast<guest_stat *>(read_only)), -EFAULT);
  runtime_file_close(fd);
  const int out = runtime_file_open("/temp0/w", 0x201, 0);
  // A write loads from the buffer, so here the memory must be readable.
  EXPECT_EQ(runtime_file_write(out, none, 4), -EFAULT);
  runtime_file_close(out);
  // Guest path texts in memory the guest does not own.
  using open_call = int64_t(const char *, int32_t, int32_t);
  EXPECT_EQ(FileCall<open_call>("sceKernelOpen")(static_cast<const char *>(none), 0, 0),
            static_cast<int32_t>(0x8002000E));
  // A text that runs into an unreadable page.
  char *two = static_cast<char *>(
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // Makes the second page unreadable, so a text without a NUL in the first page runs into it.
  mprotect(two + 4096, 4096, PROT_NONE);
  memset(two, 'a', 4096);
  EXPECT_EQ(FileCall<open_call>("sceKernelOpen")(two + 4000, 0, 0),
            static_cast<int32_t>(0x8002000E));
  // The path is 16 characters and fills offsets 4080 to 4095. It names a real file, but its end
  // cannot be read, so it must be refused.
  memcpy(two + 4080, "/app0/data/a.bin", 16);  // NUL-less up to the page end
  EXPECT_EQ(FileCall<open_call>("sceKernelOpen")(two + 4080, 0, 0),
            static_cast<int32_t>(0x8002000E));
  // Ten characters and a NUL take offsets 4079 to 4089, six bytes short of the unreadable page.
  // The path must be accepted, so the check may not demand readable memory far beyond the NUL.
  memcpy(two + 4079, "data/a.bin", 11);  // ends with its NUL just before the page end
  const int64_t good = FileCall<open_call>("sceKernelOpen")(two + 4079 + 0, 0, 0);
  EXPECT_GE(good, 3);
  munmap(two, 8192);
  munmap(none, 8192);
  munmap(read_only, 4096);
}

TEST_F(Files, LargeReadsComeInChunks) {
  std::string big(10 << 20, '\0');
  // i * 7 alone would repeat every 256 bytes. The shifted term grows by one every 8 KiB, so
  // neighbouring blocks differ and a chunk stored one block off shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 13));
  WriteFile(user + "/temp0/big", big);
  const int fd = runtime_file_open("/temp0/big", 0, 0);
  // Asks for 100 bytes more than the file holds. The read must report the file's size, and the
  // first byte after the data must keep its 'x'.
  std::vector<char> into(big.size() + 100, 'x');
  EXPECT_EQ(runtime_file_read(fd, into.data(), into.size()), static_cast<int64_t>(big.size()));
  EXPECT_EQ(memcmp(into.data(), big.data(), big.size()), 0);
  EXPECT_EQ(into[big.size()], 'x');
  runtime_file_close(fd);
}

// A chunk shorter than asked ends the read: a pipe that has 100 bytes gives
// those 100 at once instead of waiting for the rest.
TEST_F(Files, AShortChunkEndsTheRead) {
  ASSERT_EQ(mkfifo((user + "/temp0/pipe").c_str(), 0644), 0);
  // Opening a pipe for writing waits until someone opens it for reading, so the writer needs its
  // own thread; the open below lets it go on.
  std::thread writer([&] {
    const int fd = open((user + "/temp0/pipe").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, std::string(100, 'p').data(), 100), 100);
    usleep(300000);  // still open while the reader has its 100 bytes
    close(fd);
  });
  const int fd = runtime_file_open("/temp0/pipe", 0, 0);
  ASSERT_GE(fd, 3);
  std::vector<char> into(8 << 20);
  EXPECT_EQ(runtime_file_read(fd, into.data(), into.size()), 100);
  // The thread must be joined before its object is destroyed, or the program is terminated.
  writer.join();
  runtime_file_close(fd);
}

// Opens are traced for sound files and for files in the mods folder; the
// trace never changes the result.
TEST_F(Files, OpenTraces) {
  mkdir((game + "/sound").c_str(), 0755);
  WriteFile(game + "/sound/bgm.at9", std::string(42, 's'));
  setenv("TOVI_AUDIO_TRACE", "1", 1);
  setenv("TOVI_MOD_TRACE", "1", 1);
  // The data folder plays the mods folder, so a.bin lies in it and the sound file does not.
  setenv("TOVI_MODS_DIR", (game + "/data").c_str(), 1);
  // Captures only the two opens, and the checks wait until capturing has ended.
  testing::internal::CaptureStdout();
  const int sound = runtime_file_open("/app0/sound/bgm.at9", 0, 0);
  const int modded = runtime_file_open("data/a.bin", 0, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(sound, 3);
  EXPECT_GE(modded, 3);
  EXPECT_NE(out.find("Audio trace: open(/app0/sound/bgm.at9) -> fd " + std::to_string(sound) +
                     ", 42 bytes\n"),
            std::string::npos)
      << out;
  // The trace prints the resolved host path, so the expected text is resolved too, in case the
  // temporary folder is reached through a link.
  char real[PATH_MAX];
  ASSERT_NE(realpath((game + "/data/a.bin").c_str(), real), nullptr);
  EXPECT_NE(out.find("Mods: open data/a.bin -> " + std::string(real) + "\n"), std::string::npos)
      << out;
  // The sound file is outside the mods folder and must leave no such line.
  EXPECT_EQ(out.find("Mods: open /app0/sound"), std::string::npos) << out;
}

TEST_F(Files, DescriptorLimit) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The limit under test is the guest's, so the host must allow clearly more than 1021 open files,
  // or its own limit would be met first.
  if (limit.rlim_max < 1100) GTEST_SKIP() << "the host allows only " << limit.rlim_max << " files";
  limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> fds;
  // Numbers 3 to 1023 make 1021 descriptors, handed out in rising order.
  for (int i = 0; i < 1021; ++i) {
    const int fd = runtime_file_open("data/a.bin", 0, 0);
    ASSERT_EQ(fd, 3 + i);
    fds.push_back(fd);
  }
  EXPECT_EQ(runtime_file_open("data/a.bin", 0, 0), -EMFILE);  // the 1022nd
  runtime_file_close(500);
  EXPECT_EQ(runtime_file_open("data/a.bin", 0, 0), 500);  // the lowest free one
  // 500 was closed and given out again, so the list still names it once and this loop closes it
  // with the others.
  for (int fd : fds) runtime_file_close(fd);
}

TEST_F(Files, DirectoryListing) {
  mkdir((user + "/temp0/dir").c_str(), 0755);
  mkdir((user + "/temp0/dir/sub").c_str(), 0755);
  WriteFile(user + "/temp0/dir/file", "x");
  // This link leads to a file and is listed with the file type 8. The next one has no target and
  // is listed as a link, type 10.
  symlink("file", (user + "/temp0/dir/link").c_str());
  symlink("missing", (user + "/temp0/dir/broken").c_str());
  const int fd = runtime_file_open("/temp0/dir", 0, 0);
  ASSERT_GE(fd, 3);
  std::vector<uint8_t> buffer(512);
  // 512 bytes is the smallest buffer accepted.
  EXPECT_EQ(runtime_file_getdents(fd, buffer.data(), 511, nullptr), -EINVAL);
  EXPECT_EQ(runtime_file_getdents(fd, nullptr, 512, nullptr), -EFAULT);
  std::vector<std::pair<std::string, int>> seen;
  std::vector<int64_t> positions;
  uint32_t number = 0;
  for (;;) {
    int64_t position = -1;
    const int64_t n = runtime_file_getdents(fd, buffer.data(), buffer.size(), &position);
    ASSERT_GE(n, 0);
    positions.push_back(position);  // the listing position before the call
    if (n == 0) break;
    for (int64_t at = 0; at < n;) {
      uint32_t file_number;
      uint16_t length;
      // The fields are copied out because a record is only a run of bytes in the buffer.
      memcpy(&file_number, &buffer[at], 4);
      memcpy(&length, &buffer[at + 4], 2);
      const uint8_t type = buffer[at + 6], name_length = buffer[at + 7];
      const std::string name(reinterpret_cast<char *>(&buffer[at + 8]), name_length);
      // Numbers start at 1 and rise by one per record across calls.
      EXPECT_EQ(file_number, ++number);
      // Eight header bytes, the name and a NUL, rounded up to 8: "broken" gives (6 + 16) & ~7 =
      // 16.
      EXPECT_EQ(length, (name_length + 16) & ~7);
      EXPECT_EQ(buffer[at + 8 + name_length], 0);
      seen.emplace_back(name, type);
      at += length;
    }
  }
  // Six records of 16 bytes are 96, so one call returns them and starts at position 0. The second
  // starts at 6 and returns 0.
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 6}));
  // The host's listing order is not fixed, so the entries are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::string, int>> expected = {
      {".", 4}, {"..", 4}, {"broken", 10}, {"file", 8}, {"link", 8}, {"sub", 4}};
  EXPECT_EQ(seen, expected);
  // Seeking to 0 restarts the listing; other seeks of a directory are refused.
  EXPECT_EQ(runtime_file_lseek(fd, 1, 1), -EINVAL);
  EXPECT_EQ(runtime_file_lseek(fd, -1, 0), -EINVAL);
  EXPECT_EQ(runtime_file_lseek(fd, 0, 0), 0);
  EXPECT_GT(runtime_file_getdents(fd, buffer.data(), buffer.size(), nullptr), 0);
  // A file is not a directory.
  const int file = runtime_file_open("/temp0/dir/file", 0, 0);
  EXPECT_EQ(runtime_file_getdents(file, buffer.data(), buffer.size(), nullptr), -EINVAL);
  // 3000 lies beyond the highest descriptor, 1023, so this checks the range and not just an unused
  // number.
  EXPECT_EQ(runtime_file_getdents(3000, buffer.data(), buffer.size(), nullptr), -EBADF);
  runtime_file_close(file);
  runtime_file_close(fd);
}

TEST_F(Files, FileAlias) {
  WriteFile(game + "/data/b.bin", "alias bytes");
  // Entries are split at ';'. The first has no '=' and must do no harm. Both others match A.BIN
  // when case is ignored, and the earlier one wins, giving b.bin.
  setenv("TOVI_FILE_ALIAS", "x.bin;a.bin=b.bin;A.BIN=c.bin", 1);
  const int fd = runtime_file_open("data/A.BIN", 0, 0);  // case-insensitive: b.bin
  ASSERT_GE(fd, 3);
  char buffer[32] = {};
  EXPECT_EQ(runtime_file_read(fd, buffer, sizeof buffer), 11);
  EXPECT_STREQ(buffer, "alias bytes");
  runtime_file_close(fd);
  // With the alias target gone, the open falls back to the name asked for: the read returns the 10
  // bytes of "game bytes" instead of the 11 of "alias bytes".
  unlink((game + "/data/b.bin").c_str());
  const int plain = runtime_file_open("data/a.bin", 0, 0);  // no b.bin: a.bin itself
  EXPECT_EQ(runtime_file_read(plain, buffer, sizeof buffer), 10);
  runtime_file_close(plain);
}

}  // namespace
}  // namespace file_test
