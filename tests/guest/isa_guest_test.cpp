// The instruction rewrite on a real guest: the guest runs every rewritable
// instruction kind and prints results and flags; mkboot made rewrite tables
// for its image. Rewritten runs must print what the unrewritten run prints;
// a site the rewrite cannot emulate stops the run before anything is
// patched; broken tables are refused whole with their message.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runner/isa.h"
#include "support/subprocess.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::ProcessResult;
using testing_support::RunProgram;
using testing_support::ScratchPath;

using Bytes = std::vector<uint8_t>;

const std::string guest_dir = TOVI_GUEST_DIR;
// Built from guest_dir, so it must stay below it: namespace-scope objects of one source file are
// initialised in the order they are written, and the other order would read a string that does not
// exist yet.
const std::string image_path = guest_dir + "/isa.bin";

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector and no
// error, so a missing table shows up later, in the caller's own checks.
Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the previous content, which lets the loops below reuse one path for one table after
// another. The stream is a temporary that closes at the end of the statement, so the bytes are in
// the file before a loader or another process opens it.
void WriteFile(const std::string &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The image bytes: the boot file's last "image size" bytes.
Bytes ImageBytes() {
  // The boot file holds the image size as a 64-bit number at byte 8, in the host's byte order.
  // Counting back from the end skips whatever precedes the image: a file of 5000 bytes with a size
  // of 4096 gives bytes 904 to 4999. The size must not exceed the file's length.
  const Bytes boot = ReadFile(image_path);
  uint64_t size = 0;
  memcpy(&size, boot.data() + 8, 8);
  return Bytes(boot.end() - static_cast<ptrdiff_t>(size), boot.end());
}

// Two lowercase digits per byte, high half first, so 0xAB gives "ab". This is the form sha256sum
// prints, which lets the digests be compared as text.
std::string Hex(const uint8_t *data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += "0123456789abcdef"[data[i] >> 4];
    out += "0123456789abcdef"[data[i] & 15];
  }
  return out;
}

// Lets a Table release its isa_table on every way out of a test, including the early return of a
// failed ASSERT. std::unique_ptr does not call the deleter for a null pointer, so a refused table
// needs no special handling.
struct TableDeleter {
  void operator()(isa_table *t) const { isa_table_free(t); }
};
using Table = std::unique_ptr<isa_table, TableDeleter>;

// Gives a null Table when isa_table_load refuses the file; callers assert on that before they
// touch the sites.
Table Load(const std::string &path) { return Table(isa_table_load(path.c_str())); }

// Runs the isa image in the runner as a separate process and returns its status and both output
// streams. The options in extra follow the common ones. The rewritten runs pass
// TOVI_ISA_REWRITE=value in env, while the runs taken as native pass the bare variable name.
ProcessResult Boot(const std::vector<std::string> &extra, const std::vector<std::string> &env) {
  std::vector<std::string> args = {BuiltProgram("runner"), image_path, "--timeout", "0",
                                   "--cpu-only"};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunProgram(args, env);
}

// What the guest printed: the lines between the runner's entry line and the
// guest's last line.
std::string GuestOutput(const std::string &out) {
  const size_t entered = out.find("Entering original x86-64 code");
  const size_t done = out.find("guest: done\n");
  if (entered == std::string::npos || done == std::string::npos) return "<no guest output>";
  // Starts after the newline that ends the entry line, so nothing the runner wrote on that line
  // takes part in a comparison. The length is measured to the end of the 12 bytes of "guest:
  // done\n", so the guest's last line is part of the result.
  const size_t start = out.find('\n', entered) + 1;
  return out.substr(start, done + strlen("guest: done\n") - start);
}

// Sets the CPU lacks other than SSE4A (which the guest checks itself), as
// names; empty when the guest's instructions all run natively here.
std::string MissingNativeSets() {
  uint32_t words[3];
  cpu_feature_words(words);
  char names[128] = "";
  // Clearing the SSE4A bit keeps a CPU that lacks nothing else usable for the native run. The
  // names are then written again from the reduced mask, because the first call worked from the
  // CPU's full feature words and could name SSE4A too.
  const uint32_t missing =
      cpu_missing_rewritable(words, names, sizeof names) & ~uint32_t{ISA_SET_SSE4A};
  if (missing == 0) return "";
  cpu_set_names(missing, names, sizeof names);
  return names;
}

// Takes the output of an unrewritten run as the reference and compares three rewritten runs with
// it: the normal table, a table that uses breakpoints, and the normal table with just the EXTRQ
// sites selected. The reference comes from the same CPU, so CPU-dependent parts of the guest's
// output agree.
TEST(IsaGuest, RewrittenRunsPrintWhatTheNativeRunPrints) {
  const std::string missing = MissingNativeSets();
  if (!missing.empty())
    GTEST_SKIP() << "this CPU lacks " << missing
                 << ": the unrewritten run cannot serve as the reference";
  const ProcessResult native = Boot({}, {"TOVI_ISA_REWRITE"});
  ASSERT_EQ(native.status, 0) << native.out << native.err;
  const std::string expected = GuestOutput(native.out);
  // GuestOutput returns a short marker text when it cannot find the guest's lines. Requiring more
  // than 1000 bytes keeps two such markers from comparing equal further down and passing as a
  // match.
  ASSERT_GT(expected.size(), 1000u) << native.out;

  // The EXTRQ sites alone, as TOVI_ISA_REWRITE=sse4a rewrites them: on a
  // CPU with SSE4A the forced line, else the line of the missing set.
  const Table plain = Load(guest_dir + "/isa.kxisa");
  // This table is loaded to predict the runner's messages. Its site count also goes into the line
  // expected for isa_traps, so the two tables must describe the same number of sites.
  ASSERT_NE(plain, nullptr);
  unsigned extrq_jumps = 0, extrq_moved = 0;
  for (uint32_t i = 0; i < plain->count; ++i) {
    // The comparisons below add 0 or 1 to the counters. An EXTRQ site is expected to be a jump or
    // a relocation, which is why the message built from these counts ends in "0 int3".
    if (plain->sites[i].kind != ISA_EXTRQ) continue;
    extrq_jumps += plain->sites[i].mode == ISA_MODE_JUMP;
    extrq_moved += plain->sites[i].mode == ISA_MODE_RELOCATE;
  }
  const std::string extrq_sites = std::to_string(extrq_jumps + extrq_moved);
  uint32_t words[3];
  cpu_feature_words(words);
  // The wording depends on the CPU, the number of sites does not. With 3 jumps and 2 relocations,
  // a CPU without SSE4A must give "5 sites rewritten (3 jmp, 2 relocated, 0 int3), 0 skipped", and
  // a CPU with it the forced line with "5 sites, 0 skipped".
  const std::string sse4a_line =
      (cpu_missing_rewritable(words, nullptr, 0) & ISA_SET_SSE4A) == 0
          ? "ISA: forced rewrite of the SSE4A sites (TOVI_ISA_REWRITE=sse4a): " + extrq_sites +
                " sites, 0 skipped\n"
          : "ISA: CPU lacks SSE4A: " + extrq_sites + " sites rewritten (" +
                std::to_string(extrq_jumps) + " jmp, " + std::to_string(extrq_moved) +
                " relocated, 0 int3), 0 skipped\n";

  struct variant {
    const char *table;
    std::vector<uint8_t> modes;  // modes the table must hold at least once
    const char *setting;
    std::string line;  // what the runner says it rewrote
  };
  const variant variants[] = {
      {"isa",
       {ISA_MODE_JUMP, ISA_MODE_RELOCATE},
       "1",
       "ISA: forced rewrite of all " + std::to_string(plain->count) +
           " sites (TOVI_ISA_REWRITE=1), 0 skipped\n"},
      {"isa_traps",
       {ISA_MODE_TRAP},
       "1",
       "ISA: forced rewrite of all " + std::to_string(plain->count) +
           " sites (TOVI_ISA_REWRITE=1), 0 skipped\n"},
      {"isa", {}, "sse4a", sse4a_line},
  };
  // Each pass first checks that the table really contains the modes it is meant to exercise, then
  // runs the guest with it. Without the first check, a table built without relocations or
  // breakpoints would pass while leaving that path untested.
  for (const variant &v : variants) {
    const std::string path = guest_dir + "/" + v.table + ".kxisa";
    const Table table = Load(path);
    ASSERT_NE(table, nullptr) << path;
    for (uint8_t mode : v.modes) {
      unsigned with_mode = 0;
      for (uint32_t i = 0; i < table->count; ++i) with_mode += table->sites[i].mode == mode;
      // int{mode} makes the message show a number; a uint8_t would be streamed as a character.
      EXPECT_GT(with_mode, 0u) << v.table << " has no site of mode " << int{mode};
    }

    const ProcessResult r =
        Boot({"--isa-rewrite", path}, {std::string("TOVI_ISA_REWRITE=") + v.setting});
    EXPECT_EQ(r.status, 0) << v.table << r.out << r.err;
    EXPECT_NE(r.out.find(v.line), std::string::npos) << v.table << " " << v.setting << "\n"
                                                     << r.out;
    // Results and flags are compared as one text, so a single wrong flag in any emulated
    // instruction fails here. The runner's own lines differ between the runs, which is why both
    // sides go through GuestOutput.
    EXPECT_EQ(GuestOutput(r.out), expected) << v.table << " " << v.setting;
    // The report at exit lists executed sites (the guest runs EXTRQ only
    // where the CPU has it).
    EXPECT_NE(r.out.find("ISA: most executed sites:\n"), std::string::npos) << v.table << r.out;
    // Under sse4a the rewritten sites may have run zero times, so the report may have a heading
    // and no entries. Under "1" the guest certainly ran rewritten sites, so the heading must be
    // followed by an entry whose count does not begin with 0.
    if (strcmp(v.setting, "1") == 0) {
      EXPECT_TRUE(std::regex_search(r.out, std::regex("ISA: most executed sites:\n  0x[0-9a-f]+ "
                                                      "[a-z0-9]+ [1-9][0-9]*\n")))
          << v.table << r.out;
    }
  }
}

// Checks the refusal twice: through the runner, where the guest must not be entered, and by
// calling isa_rewrite_apply on a private copy of the image, where the bytes can be inspected
// afterwards.
TEST(IsaGuest, SiteThatCannotBeEmulatedStopsBeforeAnythingIsPatched) {
  const std::string path = guest_dir + "/isa_mode3.kxisa";
  const ProcessResult r = Boot({"--isa-rewrite", path}, {"TOVI_ISA_REWRITE=1"});
  // 20 is the runner's status for this stop; it tells the stop from a guest that ran and failed or
  // was ended by a signal.
  EXPECT_EQ(r.status, 20) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("(^|\n)STOP: this CPU lacks [A-Z0-9., ]+ and 1 sites use encodings the "
                        "rewrite cannot emulate\n$")))
      << r.out;
  EXPECT_EQ(r.out.find("ISA: forced"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Entering"), std::string::npos) << r.out;

  // The same table applied to a copy of the image: not one byte changes,
  // neither in the image nor in the stub area. So for an EXTRQ site marked
  // as a breakpoint: a trap sees no vector registers and cannot emulate it.
  // The good table does patch.
  const Bytes image = ImageBytes();
  // "extrq breakpoint" is not a file name. It stands for the isa table, altered in memory below;
  // the other two names are loaded as they are.
  for (const char *name : {"isa_mode3", "extrq breakpoint", "isa"}) {
    const bool extrq_trap = strcmp(name, "extrq breakpoint") == 0;
    const Table table = Load(guest_dir + "/" + (extrq_trap ? "isa" : name) + ".kxisa");
    ASSERT_NE(table, nullptr) << name;
    // The mode is changed after loading, so the loader's checks are already past and
    // isa_rewrite_apply itself has to detect the combination. For the other two names the loop
    // condition is false from the start and the table stays untouched.
    for (uint32_t i = 0; extrq_trap && i < table->count; ++i)
      if (table->sites[i].kind == ISA_EXTRQ) table->sites[i].mode = ISA_MODE_TRAP;
    const size_t stubs = isa_stub_area_size(table.get());
    // Rounds the image size up to a whole 4096-byte page, so the stubs start on a page boundary
    // behind the image: 5000 becomes 8192, and 4096 stays 4096.
    const size_t rounded = (image.size() + 4095) & ~size_t{4095};
    // An anonymous mapping starts out filled with zeros, and the check for an untouched stub area
    // depends on that. The memory is writable but not executable, since the patched bytes are
    // compared here and not run.
    void *area =
        mmap(nullptr, rounded + stubs, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto *bytes = static_cast<uint8_t *>(area);
    memcpy(bytes, image.data(), image.size());
    isa_rewrite_result result;
    // ISA_SET_ALL selects the sites of every instruction set whatever this CPU supports, so the
    // expected counts are the same on any machine.
    isa_rewrite_apply(&result, table.get(), bytes, bytes + rounded, ISA_SET_ALL);
    const bool stubs_empty =
        std::all_of(bytes + rounded, bytes + rounded + stubs, [](uint8_t b) { return b == 0; });
    if (strcmp(name, "isa") != 0) {
      EXPECT_EQ(result.cannot_emulate, 1u);
      EXPECT_EQ(result.rewritten, 0u);
      EXPECT_EQ(memcmp(bytes, image.data(), image.size()), 0);
      EXPECT_TRUE(stubs_empty);
    } else {
      // The positive case shows that the checks above can fail: the same call with a good table
      // rewrites every site, alters the image copy and fills part of the stub area.
      EXPECT_EQ(result.rewritten, table->count);
      EXPECT_NE(memcmp(bytes, image.data(), image.size()), 0);
      EXPECT_FALSE(stubs_empty);
    }
    munmap(area, rounded + stubs);
  }
}

// A guest fault in a rewritten site is reported as the guest's fault at
// that site and ends with 128 + signal; with the table applied the report
// ends with the most executed sites.
TEST(IsaGuest, CrashReportEndsWithTheMostExecutedSites) {
  // The guest's lzcnt sits in a function that is not inlined, so three calls run one site and its
  // counter reaches 3. The movbe then loads through a null pointer and ends the process.
  const std::string missing = MissingNativeSets();
  const Table table = Load(guest_dir + "/isa_crash.kxisa");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->count, 2u);
  // Table records are sorted by offset, and the lzcnt function comes before the entry function in
  // this image. The assertions on the kinds confirm that order before the offsets go into the
  // expected text.
  const isa_site &lzcnt = table->sites[0], &movbe = table->sites[1];
  ASSERT_EQ(lzcnt.kind, ISA_LZCNT);
  ASSERT_EQ(movbe.kind, ISA_MOVBE_LOAD);
  // The movbe is expected with a count of 1 although its load faults, so an execution must be
  // counted before the access is made. The lzcnt line comes first because its count is higher.
  std::ostringstream expected_report;
  expected_report << "ISA: most executed sites:\n  0x" << std::hex << lzcnt.offset
                  << " lzcnt 3\n  0x" << movbe.offset << " movbe 1\n";

  struct crash_case {
    const char *setting;
    bool rewritten;
  };
  for (const crash_case &c : {crash_case{"0", false}, crash_case{"1", true}}) {
    // Leaves out just the unrewritten run on a CPU that lacks a set; there it would stop at the
    // lzcnt or movbe for another reason. The rewritten run is still checked.
    if (!c.rewritten && !missing.empty()) continue;  // needs the sets natively
    const ProcessResult r =
        RunProgram({BuiltProgram("runner"), guest_dir + "/isa_crash.bin", "--timeout", "0",
                    "--cpu-only", "--isa-rewrite", guest_dir + "/isa_crash.kxisa"},
                   {std::string("TOVI_ISA_REWRITE=") + c.setting});
    // SIGSEGV is 11 on Linux, so the status is 139. It must be the same with and without the
    // rewrite.
    EXPECT_EQ(r.status, 128 + SIGSEGV) << c.setting << r.err;
    // lzcnt of 1, 2 and 3: 63 + 62 + 62.
    EXPECT_NE(r.out.find("guest: leading zeros 0x00000000000000bb\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not reached"), std::string::npos) << r.out;
    // The fault is the guest's, at the site, whether the CPU or the
    // emulator made the access.
    std::ostringstream fault_line;
    // "(nil)" is how glibc's printf shows a null pointer with %p.
    fault_line << "Guest fault (signal " << std::dec << SIGSEGV << ") at guest offset 0x"
               << std::hex << movbe.offset << ", address (nil)";
    // The search text ends with a newline, so the unrewritten run must end its line right after
    // the address: an "emulating" remark there would fail the check.
    if (c.rewritten) fault_line << " While emulating site 0x" << movbe.offset << " (movbe)";
    EXPECT_NE(r.err.find(fault_line.str() + "\n"), std::string::npos) << c.setting << "\n" << r.err;
    const std::string report = expected_report.str();
    // The size is compared first because the subtraction is unsigned: with an error output shorter
    // than the report it would wrap to a huge position and compare would throw.
    const bool ends_with_report =
        r.err.size() >= report.size() &&
        r.err.compare(r.err.size() - report.size(), report.size(), report) == 0;
    // Checks both directions: the report must close the output of the rewritten run and must not
    // close that of the run with setting "0".
    EXPECT_EQ(ends_with_report, c.rewritten) << c.setting << "\n" << r.err;
  }
}

// Image bytes that no longer match their record: the site is skipped; a
// changed next instruction turns a relocation into a breakpoint, except for
// EXTRQ, which is skipped.
TEST(IsaGuest, ChangedBytesAreSkippedOrFallBackToABreakpoint) {
  // Damages three places in a copy of the image, one for each outcome, applies the table in this
  // process and checks the messages, the counts and the bytes left behind.
  const Table table = Load(guest_dir + "/isa.kxisa");
  ASSERT_NE(table, nullptr);
  const Bytes image = ImageBytes();
  const size_t rounded = (image.size() + 4095) & ~size_t{4095};
  const size_t stubs = isa_stub_area_size(table.get());
  void *area =
      mmap(nullptr, rounded + stubs, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  auto *bytes = static_cast<uint8_t *>(area);
  memcpy(bytes, image.data(), image.size());

  // -1 means not found yet. The indexes are signed and 64 bits wide so that they can hold both
  // that and any uint32_t site number.
  int64_t changed = -1, moved = -1, extrq = -1;
  for (uint32_t i = 0; i < table->count; ++i) {
    const isa_site &s = table->sites[i];
    if (s.mode == ISA_MODE_JUMP && changed < 0) changed = i;
    if (s.mode == ISA_MODE_RELOCATE && s.kind != ISA_EXTRQ && moved < 0) moved = i;
    // Has no "not found yet" condition, so this keeps the last relocated EXTRQ site, while the two
    // lines above keep the first of their kind. Which one is used does not matter to the test.
    if (s.mode == ISA_MODE_RELOCATE && s.kind == ISA_EXTRQ) extrq = i;
  }
  ASSERT_TRUE(changed >= 0 && moved >= 0 && extrq >= 0);
  // References into the table's own array: isa_rewrite_apply changes the mode of a site that falls
  // back, and m.mode shows the new value afterwards.
  isa_site &c = table->sites[changed], &m = table->sites[moved], &e = table->sites[extrq];
  // Offset 1 is inside the jump site's own instruction. A relocated site is 4 bytes long, so
  // offset 4 in the next two lines is the first byte of the instruction after it. XOR with 0xFF
  // changes all eight bits, so the byte is sure to differ from its record.
  bytes[c.offset + 1] ^= 0xFF;
  bytes[m.offset + 4] ^= 0xFF;
  bytes[e.offset + 4] ^= 0xFF;
  // Taken after the damage and before the rewrite. The comparisons at the end thus ask whether the
  // rewrite wrote anything, and do not trip over the bytes changed just above.
  const Bytes before(bytes, bytes + image.size());

  testing::internal::CaptureStdout();
  isa_rewrite_result result;
  isa_rewrite_apply(&result, table.get(), bytes, bytes + rounded, ISA_SET_ALL);
  const std::string out = testing::internal::GetCapturedStdout();
  auto hex = [](uint64_t v) {
    char text[32];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return std::string(text);
  };
  // Table order: the three lines sorted by site.
  std::vector<std::pair<uint64_t, std::string>> lines = {
      {c.offset,
       "ISA: site " + hex(c.offset) + " " + isa_kind_name(c.kind) + " skipped: bytes changed\n"},
      {m.offset, "ISA: site " + hex(m.offset) + " " + isa_kind_name(m.kind) +
                     ": next instruction changed, int3 fallback\n"},
      {e.offset, "ISA: site " + hex(e.offset) + " extrq skipped: next instruction changed\n"}};
  // Pairs sort by their first member, the offset. The order of the three sites in the image is not
  // known in advance, but messages come in table order, which is by rising offset.
  std::sort(lines.begin(), lines.end());
  // Compares the complete output, so a message about any other site fails too.
  EXPECT_EQ(out, lines[0].second + lines[1].second + lines[2].second);
  // The two skipped sites are the damaged jump and the EXTRQ. The fallback to a breakpoint still
  // counts as rewritten, so rewritten is the table's count less 2 and not less 3.
  EXPECT_EQ(result.skipped, 2u);
  EXPECT_EQ(result.breakpoints, 1u);
  EXPECT_EQ(result.rewritten, table->count - 2);
  EXPECT_EQ(m.mode, ISA_MODE_TRAP);
  // 0xCC is int3, the one-byte breakpoint instruction. One byte is enough to stop at the site, so
  // nothing after it needs to change.
  EXPECT_EQ(bytes[m.offset], 0xCC);
  // Covers the 3 remaining bytes of the site and the whole next instruction: with a next_length of
  // 3 that is 4 + 3 - 1 = 6 bytes, starting at offset 1. They must survive because the next
  // instruction now runs in place.
  EXPECT_EQ(memcmp(bytes + m.offset + 1, before.data() + m.offset + 1, 4 + m.next_length - 1), 0);
  EXPECT_EQ(memcmp(bytes + c.offset, before.data() + c.offset, c.length), 0);
  EXPECT_EQ(memcmp(bytes + e.offset, before.data() + e.offset, 4 + e.next_length), 0);
  munmap(area, rounded + stubs);
}

// Gets an independent digest from the system's sha256sum tool. Its output line starts with the 64
// hex digits. On failure the returned text cannot equal a digest, so the comparison fails and
// shows the tool's error.
std::string Sha256sum(const Bytes &data) {
  const std::string path = ScratchPath("isa_sha256_input");
  WriteFile(path, data);
  const ProcessResult r = RunProgram({"/usr/bin/sha256sum", path});
  std::remove(path.c_str());
  return r.status == 0 ? r.out.substr(0, 64) : "sha256sum failed: " + r.err;
}

TEST(IsaGuest, TableDigestIsTheImageSha256) {
  const Bytes image = ImageBytes();
  const Table table = Load(guest_dir + "/isa.kxisa");
  ASSERT_NE(table, nullptr);
  const std::string expected = Sha256sum(image);
  EXPECT_EQ(Hex(table->digest, 32), expected);
  uint8_t digest[32];
  isa_sha256(image.data(), image.size(), digest);
  EXPECT_EQ(Hex(digest, 32), expected);
  EXPECT_EQ(table->image_size, image.size());
  // isa_table_matches returns 0 for a match and 1 for a mismatch, like a comparison function and
  // unlike a bool.
  EXPECT_EQ(isa_table_matches(table.get(), image.data(), image.size()), 0);

  // One byte changed, or one byte less: no match.
  Bytes changed = image;
  // A single flipped bit in the middle of the image, far from both ends, must be noticed.
  changed[changed.size() / 2] ^= 1;
  EXPECT_EQ(isa_table_matches(table.get(), changed.data(), changed.size()), 1);
  EXPECT_EQ(isa_table_matches(table.get(), image.data(), image.size() - 1), 1);

  // The padding boundaries of the hash (55/56 bytes, whole blocks).
  std::mt19937 random(23);
  // SHA-256 appends one marker byte and an 8-byte length, then fills up to a multiple of 64. 55 +
  // 9 = 64 still fits one block and 56 needs a second; 119 and 120 are the same edge one block
  // later. The generator has a fixed seed, so each run hashes the same data.
  for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, 4097}) {
    Bytes data(length);
    for (uint8_t &b : data) b = static_cast<uint8_t>(random());
    isa_sha256(data.data(), data.size(), digest);
    EXPECT_EQ(Hex(digest, 32), Sha256sum(data)) << length << " bytes";
  }
}

// The report: at most 10 sites with a non-zero count, by decreasing count,
// equal counts by increasing offset.
TEST(IsaTable, ReportListsTheTenMostExecutedSites) {
  isa_site sites[13]{};
  // Twelve counters are non-zero, two more than the report shows. The zero at index 2 is left out,
  // and the two sites with count 1 fall behind the tenth place. The two nines, at indexes 1 and 4,
  // test the tie: 0x110 must come before 0x140.
  uint64_t counters[13] = {5, 9, 0, 1, 9, 2, 3, 4, 6, 7, 8, 1, 12};
  const uint8_t kinds[13] = {3, 4, 5, 6, 7, 8, 9, 1, 2, 12, 3, 4, 5};
  for (int i = 0; i < 13; ++i) {
    // Index 12, with the highest count, gets 0x100 + 0x10 * 12 = 0x1c0, the first line expected
    // below. The highest offset thus comes first, so output in table order would fail.
    sites[i].offset = 0x100 + 0x10 * i;
    sites[i].kind = kinds[i];
  }
  // Its arrays live on the stack, so it is a plain isa_table and not a Table, whose deleter would
  // pass it to isa_table_free.
  isa_table table{};
  table.count = 13;
  table.sites = sites;
  table.counters = counters;
  const std::string path = ScratchPath("isa_report.txt");
  FILE *out = fopen(path.c_str(), "w+");
  ASSERT_NE(out, nullptr);
  isa_rewrite_report(&table, out);
  // Closing flushes the buffered text; without it the read below could find the file empty or cut
  // short.
  fclose(out);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_EQ(text,
            "ISA: most executed sites:\n"
            "  0x1c0 andn 12\n"
            "  0x110 tzcnt 9\n"
            "  0x140 blsi 9\n"
            "  0x1a0 lzcnt 8\n"
            "  0x190 extrq 7\n"
            "  0x180 movbe 6\n"
            "  0x100 lzcnt 5\n"
            "  0x170 movbe 4\n"
            "  0x160 blsr 3\n"
            "  0x150 blsmsk 2\n");
}

// Offsets of the fields of a 64-byte site record.
enum : size_t {
  F_OFFSET = 0,
  F_LENGTH = 8,
  F_KIND = 9,
  F_SIZE = 10,
  F_MODE = 11,
  F_DESTINATION = 12,
  F_SOURCE1 = 13,
  F_SOURCE2 = 14,
  F_CHECKED = 15,
  F_BASE = 16,
  F_INDEX = 17,
  F_SCALE = 18,
  // The bytes of the next instruction follow this one, from 48 to 63, and fill the record to its
  // 64 bytes.
  F_NEXT_LENGTH = 47,
};

// A table file held as raw bytes, for tests that damage single fields. The 64-byte header has the
// magic at 0, the image size at 8, the image's SHA-256 at 16 and the record count at 48; record i
// starts at 64 * (i + 1).
struct TableBytes {
  Bytes b;
  const isa_site &site(uint32_t i) const {
    // Reads the record in place, which relies on isa_site having the same layout as a record in
    // the file. The reference ends with the next change of the vector's size.
    return *reinterpret_cast<const isa_site *>(b.data() + 64 * (i + 1));
  }
  // Read from the bytes each time, so it follows a count that a test has overwritten. The vector
  // must hold at least the 52 bytes up to the end of this field.
  uint32_t count() const {
    uint32_t n;
    memcpy(&n, b.data() + 48, 4);
    return n;
  }
  // The first record matching a predicate.
  uint32_t find(const std::function<bool(const isa_site &)> &want) const {
    for (uint32_t i = 0; i < count(); ++i)
      if (want(site(i))) return i;
    // ADD_FAILURE marks the test as failed and goes on; the ASSERT macros cannot be used here
    // because they return without a value. Record 0 is then a valid index for the caller.
    ADD_FAILURE() << "the table has no such record";
    return 0;
  }
  // A reference, so callers can both read and assign: the mode of record 0 is byte 64 + 11 = 75 of
  // the file.
  uint8_t &field(uint32_t i, size_t offset) { return b[64 * (i + 1) + offset]; }
  void set64(size_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }
  void set32(size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
  void set_offset(uint32_t i, uint64_t v) { set64(64 * (i + 1) + F_OFFSET, v); }
};

// Every case damages a fresh copy of one good table and expects one exact message, so what is
// tested is the damage named in the case.
TEST(IsaTable, BrokenTablesGiveTheirMessageAndLoadNothing) {
  const TableBytes good{ReadFile(guest_dir + "/isa.kxisa")};
  // The cases use records 0, 1, last and last - 1 and need sites of several sorts; a nearly empty
  // table would make them meaningless.
  ASSERT_GT(good.count(), 10u);
  const uint64_t image_size = ImageBytes().size();
  // The range cases move the last record because a larger offset there keeps the records sorted.
  // On an earlier record the same change would also break the order.
  const uint32_t last = good.count() - 1;
  const auto has_memory = [](const isa_site &s) { return s.base != ISA_NO_REGISTER; };
  const auto relocating = [](const isa_site &s) { return s.mode == ISA_MODE_RELOCATE; };
  // Kinds above ISA_BLSR, EXTRQ among them, are left out: they have rules of their own, and the
  // breakpoint case is meant to fail on the length of the site alone.
  const auto jumping = [](const isa_site &s) {
    return s.mode == ISA_MODE_JUMP && s.kind <= ISA_BLSR;
  };
  const auto extrq = [](const isa_site &s) { return s.kind == ISA_EXTRQ; };
  const std::string path = ScratchPath("broken.kxisa");
  const std::string record = "ISA: invalid table record ";

  struct broken {
    const char *what;
    std::function<void(TableBytes &)> change;
    std::string message;  // whole line on standard error
  };
  const broken cases[] = {
      {"empty file", [](TableBytes &t) { t.b.clear(); }, "ISA: not a KXISA1 table: " + path},
      {"header cut short", [](TableBytes &t) { t.b.resize(63); },
       "ISA: not a KXISA1 table: " + path},
      {"other magic", [](TableBytes &t) { t.b[5] = '2'; }, "ISA: not a KXISA1 table: " + path},
      {"magic not ended by zeros", [](TableBytes &t) { t.b[7] = 1; },
       "ISA: not a KXISA1 table: " + path},
      {"count above the limit", [](TableBytes &t) { t.set32(48, ISA_MAX_SITES + 1); },
       "ISA: table has too many sites"},
      {"count of all ones", [](TableBytes &t) { t.set32(48, 0xFFFFFFFFu); },
       "ISA: table has too many sites"},
      {"count past the end", [](TableBytes &t) { t.set32(48, t.count() + 1); },
       "ISA: table size does not match its site count"},
      {"last record cut short", [](TableBytes &t) { t.b.pop_back(); },
       "ISA: table size does not match its site count"},
      {"trailing byte", [](TableBytes &t) { t.b.push_back(0); },
       "ISA: table size does not match its site count"},
      {"offset at the image end", [&](TableBytes &t) { t.set_offset(last, image_size); },
       record + std::to_string(last)},
      {"patch running past the image end",
       [&](TableBytes &t) { t.set_offset(last, image_size - t.site(last).length + 1); },
       record + std::to_string(last)},
      {"offset wrapping around", [&](TableBytes &t) { t.set_offset(last, ~uint64_t{0} - 2); },
       record + std::to_string(last)},
      {"image smaller than the last site", [&](TableBytes &t) { t.set64(8, t.site(last).offset); },
       record + std::to_string(last)},
      {"relocated instruction past the image end",
       [&](TableBytes &t) {
         // The site's own 4 bytes still fit; the instruction after them ends one byte too far.
         // With an image of 4096 bytes and a next instruction of 3, the offset becomes 4090 and
         // the end 4090 + 4 + 3 = 4097. The expected message shows that this record is judged
         // before the order of the one after it.
         const uint32_t i = t.find(relocating);
         t.set_offset(i, image_size - 4 - t.site(i).next_length + 1);
       },
       record + std::to_string(good.find(relocating))},
      {"length 3", [](TableBytes &t) { t.field(0, F_LENGTH) = 3; }, record + "0"},
      {"length 16", [](TableBytes &t) { t.field(0, F_LENGTH) = 16; }, record + "0"},
      {"kind 0", [](TableBytes &t) { t.field(0, F_KIND) = 0; }, record + "0"},
      {"kind 13", [](TableBytes &t) { t.field(0, F_KIND) = 13; }, record + "0"},
      {"operand size 8", [](TableBytes &t) { t.field(0, F_SIZE) = 8; }, record + "0"},
      {"mode 4", [](TableBytes &t) { t.field(0, F_MODE) = 4; }, record + "0"},
      {"jump over 4 bytes",
       [&](TableBytes &t) { t.field(t.find(relocating), F_MODE) = ISA_MODE_JUMP; },
       record + std::to_string(good.find(relocating))},
      {"breakpoint over 5 bytes",
       [&](TableBytes &t) { t.field(t.find(jumping), F_MODE) = ISA_MODE_TRAP; },
       record + std::to_string(good.find(jumping))},
      {"relocation without a next instruction",
       [&](TableBytes &t) { t.field(t.find(relocating), F_NEXT_LENGTH) = 0; },
       record + std::to_string(good.find(relocating))},
      {"next instruction of 16 bytes",
       [&](TableBytes &t) { t.field(t.find(relocating), F_NEXT_LENGTH) = 16; },
       record + std::to_string(good.find(relocating))},
      {"destination register 16", [](TableBytes &t) { t.field(0, F_DESTINATION) = 16; },
       record + "0"},
      {"source register 254", [](TableBytes &t) { t.field(0, F_SOURCE1) = 254; }, record + "0"},
      {"second source register 16", [](TableBytes &t) { t.field(0, F_SOURCE2) = 16; },
       record + "0"},
      {"validated byte 3", [](TableBytes &t) { t.field(0, F_CHECKED) = 3; }, record + "0"},
      {"base register 16", [&](TableBytes &t) { t.field(t.find(has_memory), F_BASE) = 16; },
       record + std::to_string(good.find(has_memory))},
      {"index register 200", [](TableBytes &t) { t.field(0, F_INDEX) = 200; }, record + "0"},
      {"scale 3", [](TableBytes &t) { t.field(0, F_SCALE) = 3; }, record + "0"},
      {"scale 0 with an index",
       [](TableBytes &t) {
         // Both fields are set because record 0 may have no index register of its own, and the
         // case is about the combination.
         t.field(0, F_INDEX) = 1;
         t.field(0, F_SCALE) = 0;
       },
       record + "0"},
      {"extrq into memory", [&](TableBytes &t) { t.field(t.find(extrq), F_DESTINATION) = 255; },
       record + std::to_string(good.find(extrq))},
      {"extrq with a validated byte", [&](TableBytes &t) { t.field(t.find(extrq), F_CHECKED) = 1; },
       record + std::to_string(good.find(extrq))},
      {"half-precision conversion to emulate",
       [](TableBytes &t) { t.field(0, F_KIND) = ISA_VCVTPH2PS; }, record + "0"},
      {"two records at one offset", [](TableBytes &t) { t.set_offset(1, t.site(0).offset); },
       "ISA: table records are not sorted"},
      {"records in decreasing order",
       [&](TableBytes &t) { t.set_offset(last, t.site(last - 1).offset - 1); },
       "ISA: table records are not sorted"},
  };
  for (const broken &c : cases) {
    TableBytes t = good;
    c.change(t);
    WriteFile(path, t.b);
    testing::internal::CaptureStderr();
    isa_table *table = isa_table_load(path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(table, nullptr) << c.what;
    // The whole captured text must equal one line, so loading has to stop at the first problem and
    // report nothing else.
    EXPECT_EQ(err, c.message + "\n") << c.what;
    isa_table_free(table);
  }

  // No test writes this name, so opening fails. That has its own message, unlike an empty file,
  // which opens but is not a table.
  const std::string missing = ScratchPath("absent.kxisa");
  testing::internal::CaptureStderr();
  EXPECT_EQ(isa_table_load(missing.c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ISA: cannot open rewrite table " + missing + "\n");

  // The header alone: no sites, and it still matches an image of its size
  // and digest.
  TableBytes empty{Bytes(good.b.begin(), good.b.begin() + 64)};
  // The count must go down to 0 along with the records; the old count would fail the size check
  // tested above.
  empty.set32(48, 0);
  WriteFile(path, empty.b);
  const Table table = Load(path);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->count, 0u);
  const Bytes image = ImageBytes();
  EXPECT_EQ(isa_table_matches(table.get(), image.data(), image.size()), 0);
  std::remove(path.c_str());
}

// A 4-byte site's next instruction runs from the stub, at another address:
// a relative branch or an instruction-pointer-relative operand there would
// reach the wrong place, so a table relocating one is refused whole.
TEST(IsaTable, RelocatedInstructionsThatDependOnTheirAddressAreRefused) {
  const TableBytes good{ReadFile(guest_dir + "/isa.kxisa")};
  const auto relocating = [](const isa_site &s) { return s.mode == ISA_MODE_RELOCATE; };
  // The same relocated record carries every instruction below. Its other fields stay good, so only
  // the next instruction can decide whether the table loads.
  const uint32_t i = good.find(relocating);
  const std::string path = ScratchPath("relocating.kxisa");
  struct next_case {
    const char *what;
    Bytes bytes;
    bool movable;
  };
  // In 64-bit code a ModRM byte with mod 0 and rm 5, such as 0x05, 0x0D or 0x15, means an address
  // relative to the instruction pointer. The absolute [0x10] uses 0x04 0x25 instead and can move.
  // The [rip] cases repeat this behind different prefixes and opcode maps, where the ModRM byte
  // sits at different positions. The last three are incomplete instructions, which must be refused
  // as well.
  const next_case cases[] = {
      {"mov rbx, rax", {0x48, 0x89, 0xC3}, true},
      {"mov rax, [rbx + 8]", {0x48, 0x8B, 0x43, 0x08}, true},
      {"mov eax, [0x10] (absolute)", {0x8B, 0x04, 0x25, 0x10, 0, 0, 0}, true},
      {"vmovups xmm0, [rax + 16]", {0xC5, 0xF8, 0x10, 0x40, 0x10}, true},
      {"vzeroupper", {0xC5, 0xF8, 0x77}, true},
      {"vmovups zmm0, [rax + 64]", {0x62, 0xF1, 0x7C, 0x48, 0x10, 0x40, 0x01}, true},
      {"nop dword [rax]", {0x0F, 0x1F, 0x40, 0x00}, true},
      {"cpuid", {0x0F, 0xA2}, true},
      {"bswap rax", {0x48, 0x0F, 0xC8}, true},
      {"ret", {0xC3}, true},
      {"jmp rel8", {0xEB, 0xFE}, false},
      {"je rel8", {0x74, 0x00}, false},
      {"jrcxz", {0xE3, 0x00}, false},
      {"loop", {0xE2, 0xFE}, false},
      {"call rel32", {0xE8, 0, 0, 0, 0}, false},
      {"jmp rel32", {0xE9, 0, 0, 0, 0}, false},
      {"je rel32", {0x0F, 0x84, 0, 0, 0, 0}, false},
      {"xbegin", {0xC7, 0xF8, 0, 0, 0, 0}, false},
      {"mov rax, [rip]", {0x48, 0x8B, 0x05, 0, 0, 0, 0}, false},
      {"lea rcx, [rip + 16]", {0x48, 0x8D, 0x0D, 0x10, 0, 0, 0}, false},
      {"call [rip]", {0xFF, 0x15, 0, 0, 0, 0}, false},
      {"mov eax, [eip]", {0x67, 0x8B, 0x05, 0, 0, 0, 0}, false},
      {"movdqa xmm0, [rip]", {0x66, 0x0F, 0x6F, 0x05, 0, 0, 0, 0}, false},
      {"movbe eax, [rip]", {0x0F, 0x38, 0xF0, 0x05, 0, 0, 0, 0}, false},
      {"palignr xmm0, [rip], 1", {0x66, 0x0F, 0x3A, 0x0F, 0x05, 0, 0, 0, 0, 1}, false},
      {"vmovss xmm0, [rip]", {0xC5, 0xFA, 0x10, 0x05, 0, 0, 0, 0}, false},
      {"vbroadcastss xmm0, [rip]", {0xC4, 0xE2, 0x79, 0x18, 0x05, 0, 0, 0, 0}, false},
      {"vmovups zmm0, [rip]", {0x62, 0xF1, 0x7C, 0x48, 0x10, 0x05, 0, 0, 0, 0}, false},
      {"vfrczpd xmm0, [rip] (XOP)", {0x8F, 0xE9, 0x78, 0x81, 0x05, 0, 0, 0, 0}, false},
      {"a lone prefix", {0x48}, false},
      {"an opcode without its ModRM byte", {0x48, 0x8B}, false},
      {"a VEX prefix cut short", {0xC4, 0xE2}, false},
  };
  for (const next_case &c : cases) {
    TableBytes t = good;
    t.field(i, F_NEXT_LENGTH) = static_cast<uint8_t>(c.bytes.size());
    // Writes all 16 bytes, with zeros after the instruction, so nothing of the original one
    // remains. "jmp rel8" gives length 2 at byte 47 of the record, 0xEB and 0xFE at 48 and 49, and
    // zeros up to 63.
    for (size_t k = 0; k < 16; ++k)
      t.field(i, F_NEXT_LENGTH + 1 + k) = k < c.bytes.size() ? c.bytes[k] : 0;
    WriteFile(path, t.b);
    testing::internal::CaptureStderr();
    const Table table = Load(path);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.movable) {
      EXPECT_NE(table, nullptr) << c.what << ": " << err;
    } else {
      EXPECT_EQ(table, nullptr) << c.what;
      // Names the record and the reason, so a refusal for some other field of the record does not
      // pass.
      EXPECT_EQ(err, "ISA: table record " + std::to_string(i) +
                         ": its next instruction cannot be moved\n")
          << c.what;
    }
  }
  std::remove(path.c_str());
}

// Through the runner: a broken table, or one for other image bytes, changes
// nothing in the guest; the run goes on without a rewrite.
TEST(IsaGuest, BrokenOrForeignTablePatchesNothing) {
  if (!MissingNativeSets().empty())
    GTEST_SKIP() << "this CPU lacks " << MissingNativeSets() << ": the run needs the rewrite";
  const ProcessResult native = Boot({}, {"TOVI_ISA_REWRITE"});
  ASSERT_EQ(native.status, 0) << native.err;
  TableBytes broken{ReadFile(guest_dir + "/isa.kxisa")};
  // An offset equal to the image size is the first one outside the image, so record 0 fails its
  // range check and the loader refuses the table.
  broken.set_offset(0, ImageBytes().size());
  TableBytes foreign{ReadFile(guest_dir + "/isa.kxisa")};
  // Changes one bit in the first digest byte. Such a table is well formed and loads; it is turned
  // down later, when compared with the image, so its message is expected on standard output and
  // not on standard error.
  foreign.b[16] ^= 0x80;  // the digest
  TableBytes relative{ReadFile(guest_dir + "/isa.kxisa")};
  const uint32_t relocating =
      relative.find([](const isa_site &s) { return s.mode == ISA_MODE_RELOCATE; });
  // Turns the next instruction into a two-byte short jump. Its second byte stays what it was,
  // since the opcode alone makes it depend on its address.
  relative.field(relocating, F_NEXT_LENGTH) = 2;
  relative.field(relocating, F_NEXT_LENGTH + 1) = 0xEB;  // jmp rel8
  const std::string relative_err = "ISA: table record " + std::to_string(relocating) +
                                   ": its next instruction cannot be moved\n";
  // A table for other bytes is reported as such; on a CPU without SSE4A
  // the report says what that leaves (the guest checks SSE4A itself and
  // never runs an EXTRQ here).
  uint32_t words[3];
  cpu_feature_words(words);
  const char *foreign_out =
      (cpu_missing_rewritable(words, nullptr, 0) & ISA_SET_SSE4A) == 0
          ? "ISA: the rewrite table does not match the image; nothing is rewritten\n"
          : "CPU: lacks SSE4A and the rewrite table does not match the image: an EXTRQ would "
            "end the game\n";
  // Holds a reference and plain pointers, so the tables and relative_err must outlive the loop;
  // they are locals of the test and do.
  struct table_case {
    const char *what;
    const TableBytes &table;
    const char *err;
    const char *out;
  };
  const std::string path = ScratchPath("refused.kxisa");
  for (const table_case &c : {table_case{"broken", broken, "ISA: invalid table record 0\n", ""},
                              table_case{"relative", relative, relative_err.c_str(), ""},
                              table_case{"foreign", foreign, "", foreign_out}}) {
    WriteFile(path, c.table.b);
    // The forced setting is used on purpose: with a good table it would rewrite every site, so the
    // absence of the "ISA: forced" line below shows that the table was turned down.
    const ProcessResult r = Boot({"--isa-rewrite", path}, {"TOVI_ISA_REWRITE=1"});
    EXPECT_EQ(r.status, 0) << c.what << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << r.out;
    EXPECT_EQ(r.out.find("ISA: forced"), std::string::npos) << c.what << r.out;
    // The guest must also finish with the same output as the native run, which shows that a
    // refused table leaves a working image behind.
    EXPECT_EQ(GuestOutput(r.out), GuestOutput(native.out)) << c.what;
  }
  std::remove(path.c_str());
}

}  // namespace
