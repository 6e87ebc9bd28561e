// The files the runner reads beside the boot image, read by its own code in
// the test process with no guest: the patch file "KXPATCH2" (over a host
// buffer that stands for the image), the content profile "KXCONT01" and the
// rewrite table "KXISA1". Each rule gives its message, and a cut at every
// byte and every byte flipped is refused with one error line or read, never
// a crash; so the sanitizer builds check them too (the runs through the
// runner are in tests/guest and tests/runner/content_test.cpp). A reader
// that refuses by ending the process reads in a child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runner/boot_image.h"
#include "runner/content.h"
#include "runner/isa.h"
#include "runner/loader.h"
#include "runner/patch_file.h"
#include "support/subprocess.h"

namespace boot_inputs_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The stream is a temporary, so it is flushed and closed when the statement ends and a reader
// started on the next line sees the whole file. Truncating matters because the tests write one
// path again and again: a shorter case must not keep the tail of a longer one. Empty bytes still
// create a file, of size 0.
void WriteFile(const std::string &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The bytes without their last `count`.
Bytes CutShort(Bytes b, size_t count) {
  // count must not exceed the size, or the unsigned subtraction wraps around to a huge length. The
  // parameter is a copy, so the caller's bytes stay whole.
  b.resize(b.size() - count);
  return b;
}

void Put64(Bytes &b, uint64_t v) {
  // Least significant byte first, whatever the host's order: 0x2008 becomes 08 20 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A refusal ends the process with status 1 and one "ERROR: " line, a read
// with status 0 and nothing on standard error; a sanitizer's report or a
// crash is neither.
bool ReadOrRefused(int status) {
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first and a death
  // by signal fails here. Status 1 alone does not prove a refusal; the callers pair this check
  // with kOneErrorLineAtMost on standard error.
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}
// Anchored at both ends, so the pattern must cover the whole of standard error: nothing, or a
// single line that starts with "ERROR: ". A second line or other text fails the match.
constexpr const char *kOneErrorLineAtMost = "^(ERROR: [^\n]*\n)?$";

// --- patch file -------------------------------------------------------------

constexpr uint64_t kSourceBase = 0x10000000;
// The end of the second segment, 0x2000 + 0x800, so kSourceBase + kImageSize is the first pointer
// past the image.
constexpr uint64_t kImageSize = 0x2800;

// Two segments, the second ending inside its last page, a base relocation at
// 0x2008 and an import slot at 0x2010.
struct PatchImage {
  // In whole 4096-byte pages the segments cover 0x0 to 0x1FFF and 0x2000 to 0x2FFF. The pages
  // touch, but the segments leave a gap from 0x1800 to 0x1FFF, which the cases below use: a patch
  // may write there, a pointer may not lead there.
  boot_segment segments[2] = {{0x0, 0x1800, 5}, {0x2000, 0x800, 6}};
  // The second field tells the base relocation (0) from the import slot (1). Each one covers 8
  // bytes, so a 4-byte patch at 0x200C hits half of the first.
  boot_relocation relocations[2] = {{0x2008, 0, 0x100, 0}, {0x2010, 1, 0, 0}};
  boot_tables tables{};
  Bytes memory = Bytes(0x3000, 0xEE);  // whole pages, as the loader maps them
  // The loader's global image pointer as it was before this object. Member initializers run before
  // the constructor's body, so the old value is kept before the body replaces it.
  uint8_t *saved = image;

  // The tables point at this object's own arrays and the global at its own buffer, so an instance
  // has to be used where it was made; a copy would still point into the first one.
  PatchImage() {
    tables.version = 5;
    tables.image_size = kImageSize;
    tables.segment_count = 2;
    tables.segments = segments;
    tables.relocation_count = 2;
    tables.relocations = relocations;
    // apply_patch_file is given the tables but no base address; this global tells it where the
    // image lies, and the rebased pointers are measured from it.
    image = memory.data();
  }
  ~PatchImage() { image = saved; }
  // offset + 8 must stay within the 0x3000 bytes. Copying avoids any demand on alignment.
  uint64_t Word(uint64_t offset) const {
    uint64_t v;
    memcpy(&v, memory.data() + offset, 8);
    return v;
  }
};

// The data and the length field are set apart so that a case can lie about the length: {0x100,
// {0}, 2} announces two bytes and supplies one. As ~0 is the marker for "use the real size", the
// largest false length is ~0 - 1.
struct PatchEntry {
  uint64_t offset;
  Bytes data;
  uint64_t length = ~0ull;  // the length field; ~0: the data's size
};

Bytes Pointer(uint64_t value) {
  Bytes b;
  Put64(b, value);
  return b;
}

// A 24-byte header (signature, source base, entry count), then for each entry its offset, its
// length and the data with no padding. Two entries of 8 and 1 bytes give 24 + 24 + 17 = 65 bytes.
// The signature must have at least 8 characters, since 8 are copied without looking for its end.
Bytes PatchBytes(const std::vector<PatchEntry> &entries, const char *signature = "KXPATCH2") {
  Bytes b(signature, signature + 8);
  Put64(b, kSourceBase);
  Put64(b, entries.size());
  for (const PatchEntry &e : entries) {
    Put64(b, e.offset);
    Put64(b, e.length == ~0ull ? e.data.size() : e.length);
    b.insert(b.end(), e.data.begin(), e.data.end());
  }
  return b;
}

// The file is named after the running test, so two patch tests do not share one. It must be called
// inside a test body, where current_test_info() is not null.
std::string PatchPath() {
  return testing_support::ScratchPath(
      testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(".patch"));
}

TEST(PatchFileReader, WritesEntriesAndRebasesThePointersInThem) {
  PatchImage host;
  const std::string path = PatchPath();
  // The first entry covers the base relocation exactly: the file holds 0x10000040, less the source
  // base that is 0x40, and the buffer's address is added. The second lies past the first segment's
  // end at 0x1800 but inside its last page.
  WriteFile(path, PatchBytes({{0x2008, Pointer(kSourceBase + 0x40)}, {0x1FFF, {0xAB}}}));
  testing::internal::CaptureStdout();
  apply_patch_file(path.c_str(), &host.tables);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Patches: 2 writes, 9 bytes applied, 1 pointers rebased\n");
  EXPECT_EQ(host.Word(0x2008), reinterpret_cast<uint64_t>(host.memory.data()) + 0x40);
  // The last page of a segment may be written past the segment's end.
  EXPECT_EQ(host.memory[0x1FFF], 0xAB);
  // The byte before the patched one and the import slot keep the 0xEE fill, so nothing beside the
  // entries was written.
  EXPECT_EQ(host.memory[0x1FFE], 0xEE);
  EXPECT_EQ(host.Word(0x2010), 0xEEEEEEEEEEEEEEEEull);
}

TEST(PatchFileReader, EveryRuleGivesItsMessage) {
  const Bytes long_data(4097, 0);
  // Some cases aim at one check each. Two bytes at 0x1FFF lie wholly in mapped pages but not in
  // those of one segment. An offset of 2^64 - 3 plus 8 bytes wraps around to 5, which a test of
  // the end alone would accept. The pointer to 0x1800 leads to the first byte after the first
  // segment, in the gap.
  const struct {
    const char *what;
    Bytes bytes;
    const char *message;
  } cases[] = {
      {"other signature", PatchBytes({}, "KXPATCH1"), "invalid patch file"},
      {"signature cut short", Bytes{'K', 'X', 'P', 'A'}, "invalid patch file"},
      {"count missing", CutShort(PatchBytes({}), 8), "truncated boot file"},
      {"entry missing",
       [] {
         Bytes b = PatchBytes({});
         // Byte 16 is the lowest byte of the entry count, after the signature and the source base.
         // The file now announces one entry and ends where it should begin.
         b[16] = 1;
         return b;
       }(),
       "truncated boot file"},
      {"length 0", PatchBytes({{0x100, {}}}), "bad patch entry"},
      {"length 4097", PatchBytes({{0x100, long_data}}), "bad patch entry"},
      {"length of all ones", PatchBytes({{0x100, {0}, ~0ull - 1}}), "bad patch entry"},
      {"past the segments' pages", PatchBytes({{0x3000, {0}}}), "bad patch entry"},
      {"between two segments' pages", PatchBytes({{0x1FFF, {0, 0}}}), "bad patch entry"},
      {"offset wrapping around", PatchBytes({{~0ull - 2, Bytes(8, 0)}}), "bad patch entry"},
      {"data cut short", PatchBytes({{0x100, {0}, 2}}), "bad patch entry"},
      {"half a pointer", PatchBytes({{0x200C, Bytes(4, 0)}}), "patch overlaps a relocation"},
      {"import slot", PatchBytes({{0x2010, Pointer(kSourceBase)}}), "patch overlaps a relocation"},
      {"pointer below base", PatchBytes({{0x2008, Pointer(kSourceBase - 8)}}),
       "patch writes a pointer outside the image"},
      {"pointer into a gap", PatchBytes({{0x2008, Pointer(kSourceBase + 0x1800)}}),
       "patch writes a pointer outside the image"},
      {"pointer past the image", PatchBytes({{0x2008, Pointer(kSourceBase + kImageSize)}}),
       "patch writes a pointer outside the image"},
  };
  const std::string path = PatchPath();
  for (const auto &c : cases) {
    WriteFile(path, c.bytes);
    // A refusal calls exit, so each case runs in a child. The exit(0) after the call makes a
    // wrongly accepted file end with status 0, which fails the match. The image is built in the
    // child as well, so the parent's global pointer is not touched.
    EXPECT_EXIT(
        {
          PatchImage host;
          apply_patch_file(path.c_str(), &host.tables);
          exit(0);
        },
        testing::ExitedWithCode(1), std::string("^ERROR: ") + c.message + "\n$")
        << c.what;
  }
  // The count says one entry and that entry is valid, so just the extra byte after it can be the
  // reason for the refusal.
  Bytes trailing = PatchBytes({{0x100, {1}}});
  trailing.push_back(0);
  WriteFile(path, trailing);
  EXPECT_EXIT(
      {
        PatchImage host;
        apply_patch_file(path.c_str(), &host.tables);
        exit(0);
      },
      testing::ExitedWithCode(1), "^ERROR: trailing data in patch file\n$");
  const std::string missing = path + ".absent";
  EXPECT_EXIT(
      {
        PatchImage host;
        apply_patch_file(missing.c_str(), &host.tables);
        exit(0);
      },
      testing::ExitedWithCode(1), "^ERROR: invalid patch file\n$");
}

TEST(PatchFileReader, EveryCutAndEveryFlippedByteIsRefusedOrApplied) {
  const Bytes good = PatchBytes({{0x2008, Pointer(kSourceBase + 0x40)}, {0x100, {1, 2, 3}}});
  const std::string path = PatchPath();
  // The count of 2 stands in the header, so each shorter prefix of the 67 bytes lacks something it
  // announces and must be refused, down to the empty file.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    WriteFile(path, Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)));
    EXPECT_EXIT(
        {
          PatchImage host;
          apply_patch_file(path.c_str(), &host.tables);
          exit(0);
        },
        testing::ExitedWithCode(1), "^ERROR: [^\n]*\n$")
        << "cut at " << cut;
  }
  for (size_t at = 0; at < good.size(); ++at) {
    Bytes flipped = good;
    flipped[at] ^= 0xFF;
    WriteFile(path, flipped);
    // A flip may leave a valid file: the first data byte of the second entry, 1, becomes 0xFE and
    // is simply written. Hence both outcomes are taken. The child captures its standard output to
    // keep the summary line of an applied patch out of the test's log.
    EXPECT_EXIT(
        {
          PatchImage host;
          testing::internal::CaptureStdout();
          apply_patch_file(path.c_str(), &host.tables);
          exit(0);
        },
        ReadOrRefused, kOneErrorLineAtMost)
        << "byte " << at << " flipped";
  }
}

// --- content profile --------------------------------------------------------

Bytes Profile(int32_t p0, const char *signature = "KXCONT01") {
  // 8 bytes of signature and five 32-bit values make 28 bytes, so the 27- and 29-byte cases miss
  // the right size by one on either side.
  Bytes b(signature, signature + 8);
  const int32_t values[5] = {p0, 1, 2, 3, -7};
  const auto *v = reinterpret_cast<const uint8_t *>(values);
  b.insert(b.end(), v, v + sizeof values);
  return b;
}

TEST(ContentProfileReader, ValidAndBrokenFiles) {
  const std::string path = testing_support::ScratchPath("reader_profile.bin");
  const std::string folder = testing_support::ScratchPath("reader_profile_folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const struct {
    const char *what;
    Bytes bytes;
    bool present;
    const char *err;  // null: read
  } cases[] = {
      {"missing file", {}, false, "ERROR: cannot open content profile\n"},
      {"empty", {}, true, "ERROR: invalid content profile\n"},
      {"27 bytes", CutShort(Profile(3), 1), true, "ERROR: invalid content profile\n"},
      {"29 bytes",
       [] {
         Bytes b = Profile(3);
         b.push_back('x');
         return b;
       }(),
       true, "ERROR: invalid content profile\n"},
      {"other signature", Profile(3, "KXCONT02"), true, "ERROR: invalid content profile\n"},
      {"first value 2", Profile(2), true, "ERROR: invalid or late content profile\n"},
      {"first value -1", Profile(-1), true, "ERROR: invalid or late content profile\n"},
      {"first value 1", Profile(1), true, nullptr},
      {"first value 3", Profile(3), true, nullptr},
  };
  for (const auto &c : cases) {
    // Both tests of the reader use this file name, and the "missing file" case needs it gone. The
    // present flag is needed because a missing and an empty file have the same empty bytes.
    unlink(path.c_str());
    if (c.present) WriteFile(path, c.bytes);
    if (c.err == nullptr) {
      EXPECT_EXIT(
          {
            content_read_profile(path.c_str());
            exit(0);
          },
          testing::ExitedWithCode(0), "^$")
          << c.what;
    } else {
      EXPECT_EXIT(
          {
            content_read_profile(path.c_str());
            exit(0);
          },
          testing::ExitedWithCode(1), std::string("^") + c.err + "$")
          << c.what;
    }
  }
  EXPECT_EXIT(
      {
        content_read_profile(folder.c_str());
        exit(0);
      },
      testing::ExitedWithCode(1), "^ERROR: cannot open content profile\n$")
      << "a folder: not a regular file, so treated as missing";
  unlink(path.c_str());
}

TEST(ContentProfileReader, EveryCutAndEveryFlippedByteIsRefusedOrRead) {
  const Bytes good = Profile(3);
  const std::string path = testing_support::ScratchPath("reader_profile.bin");
  // The size is fixed, so each length from 0 to 27 gets the same message, even those that hold the
  // full signature.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    WriteFile(path, Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)));
    EXPECT_EXIT(
        {
          content_read_profile(path.c_str());
          exit(0);
        },
        testing::ExitedWithCode(1), "^ERROR: invalid content profile\n$")
        << "cut at " << cut;
  }
  for (size_t at = 0; at < good.size(); ++at) {
    Bytes flipped = good;
    flipped[at] ^= 0xFF;
    WriteFile(path, flipped);
    EXPECT_EXIT(
        {
          content_read_profile(path.c_str());
          exit(0);
        },
        ReadOrRefused, kOneErrorLineAtMost)
        << "byte " << at << " flipped";
  }
  unlink(path.c_str());
}

// --- rewrite table ----------------------------------------------------------

constexpr uint64_t kTableImageSize = 0x1000;

// Zeroing the record first leaves next_length and the next bytes empty, which suits sites that
// carry no following instruction. ISA_NO_REGISTER marks the operands the site does not use.
isa_site Site(uint64_t offset, uint8_t kind, uint8_t mode, uint8_t length) {
  isa_site s{};
  s.offset = offset;
  s.length = length;
  s.kind = kind;
  s.size = 32;
  s.mode = mode;
  s.destination = 0;
  s.source1 = 1;
  s.source2 = ISA_NO_REGISTER;
  s.base = ISA_NO_REGISTER;
  s.index = ISA_NO_REGISTER;
  s.scale = 1;
  return s;
}

// A jump site, a relocated one (its next instruction "mov rax, rcx") and an
// EXTRQ breakpoint.
Bytes TableBytes() {
  // The offsets must rise from record to record, or the reader refuses the table as not sorted.
  std::vector<isa_site> sites = {Site(0x100, ISA_LZCNT, ISA_MODE_JUMP, 5),
                                 Site(0x200, ISA_MOVBE_LOAD, ISA_MODE_RELOCATE, 4),
                                 Site(0x300, ISA_EXTRQ, ISA_MODE_TRAP, 4)};
  sites[1].next_length = 3;
  const uint8_t mov[] = {0x48, 0x89, 0xC8};
  memcpy(sites[1].next, mov, sizeof mov);
  // A 64-byte header with the magic at 0, the image size at 8 and the site count at 48, the rest
  // zero; then three records of 64 bytes, 256 bytes in all. The byte positions in the broken cases
  // below rest on this layout.
  Bytes b(64, 0);
  memcpy(b.data(), "KXISA1\0\0", 8);
  memcpy(b.data() + 8, &kTableImageSize, 8);
  const uint32_t count = static_cast<uint32_t>(sites.size());
  memcpy(b.data() + 48, &count, 4);
  const auto *s = reinterpret_cast<const uint8_t *>(sites.data());
  b.insert(b.end(), s, s + sites.size() * sizeof(isa_site));
  return b;
}

// The table's answer: loaded, or null with the one line it wrote.
struct Loaded {
  isa_table *table;
  std::string err;
};

// The capture surrounds just the load, so err holds the reader's own lines. The caller owns the
// table and must free it.
Loaded Load(const std::string &path) {
  testing::internal::CaptureStderr();
  isa_table *table = isa_table_load(path.c_str());
  return {table, testing::internal::GetCapturedStderr()};
}

TEST(RewriteTableReader, ReadsItsRecordsAndRefusesBrokenOnes) {
  const std::string path = testing_support::ScratchPath("reader.kxisa");
  WriteFile(path, TableBytes());
  Loaded good = Load(path);
  // An assertion, not an expectation, because the lines below read through the pointer.
  ASSERT_NE(good.table, nullptr) << good.err;
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(good.table->count, 3u);
  EXPECT_EQ(good.table->image_size, kTableImageSize);
  EXPECT_EQ(good.table->sites[2].kind, ISA_EXTRQ);
  isa_table_free(good.table);

  // Takes the bytes by value and returns the changed copy, so calls can be nested to change
  // several bytes and the good table stays as it is.
  const auto at = [](Bytes b, size_t offset, uint8_t value) {
    b[offset] = value;
    return b;
  };
  const Bytes table = TableBytes();
  // Record n starts at 64 + 64 * n. Setting byte 1 of record 2 to 0x10 turns its offset 0x300 into
  // 0x1000, the image size. Clearing byte 1 of record 1 turns 0x200 into 0, below record 0's
  // 0x100. Byte 49 of a record is the first byte of the next instruction; 0xE9 is a relative jump,
  // whose target depends on where it stands.
  const struct {
    const char *what;
    Bytes bytes;
    std::string err;
  } cases[] = {
      {"empty", {}, "ISA: not a KXISA1 table: " + path + "\n"},
      {"other magic", at(table, 5, '2'), "ISA: not a KXISA1 table: " + path + "\n"},
      {"count of all ones", at(at(at(at(table, 48, 0xFF), 49, 0xFF), 50, 0xFF), 51, 0xFF),
       "ISA: table has too many sites\n"},
      {"count past the end", at(table, 48, 4), "ISA: table size does not match its site count\n"},
      {"last record cut short", CutShort(table, 1),
       "ISA: table size does not match its site count\n"},
      {"kind 13", at(table, 64 + 9, 13), "ISA: invalid table record 0\n"},
      {"site past the image end", at(table, 64 * 3 + 1, 0x10), "ISA: invalid table record 2\n"},
      {"next instruction that cannot be moved", at(table, 128 + 49, 0xE9),
       "ISA: table record 1: its next instruction cannot be moved\n"},
      {"records out of order", at(table, 128 + 1, 0x00), "ISA: table records are not sorted\n"},
  };
  for (const auto &c : cases) {
    WriteFile(path, c.bytes);
    // This reader reports a refusal by returning null and does not end the process, so no child is
    // needed.
    const Loaded r = Load(path);
    EXPECT_EQ(r.table, nullptr) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    isa_table_free(r.table);
  }
  unlink(path.c_str());
}

TEST(RewriteTableReader, EveryCutAndEveryFlippedByteIsRefusedOrRead) {
  const Bytes good = TableBytes();
  const std::string path = testing_support::ScratchPath("reader.kxisa");
  for (size_t cut = 0; cut < good.size(); ++cut) {
    WriteFile(path, Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)));
    const Loaded r = Load(path);
    EXPECT_EQ(r.table, nullptr) << "cut at " << cut;
    EXPECT_EQ(r.err.rfind("ISA: ", 0), 0u) << "cut at " << cut;
    isa_table_free(r.table);
  }
  for (size_t at = 0; at < good.size(); ++at) {
    Bytes flipped = good;
    flipped[at] ^= 0xFF;
    WriteFile(path, flipped);
    const Loaded r = Load(path);
    if (r.table == nullptr) {
      EXPECT_EQ(r.err.rfind("ISA: ", 0), 0u) << "byte " << at << " flipped";
      // The first newline must also be the last character, so exactly one line was written. An
      // empty text would pass here, since find's npos equals 0 - 1; the check above rules that
      // out.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "byte " << at << " flipped";
    } else {
      EXPECT_EQ(r.err, "") << "byte " << at << " flipped";
      // What it read keeps every site inside the image it names.
      for (uint32_t i = 0; i < r.table->count; ++i) {
        EXPECT_LE(r.table->sites[i].offset + r.table->sites[i].length, r.table->image_size)
            << "byte " << at << " flipped";
      }
    }
    isa_table_free(r.table);
  }
  unlink(path.c_str());
}

}  // namespace
}  // namespace boot_inputs_test
