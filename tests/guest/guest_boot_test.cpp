// The runner boots the guest programs of this folder for real: every loader
// rule with its exact message, the patch file, import resolution and its
// trap, and the process lifecycle seen from a guest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace guest_boot_test {
namespace {

using testing_support::BuiltProgram;
using testing_support::ProcessResult;
using testing_support::RunProgram;

// Set during static initialisation from paths the build supplies, so the tests run the programs of
// this build, whatever the current directory holds.
const std::string runner = BuiltProgram("runner");
const std::string guest_dir = TOVI_GUEST_DIR;

std::string Guest(const std::string &name) { return guest_dir + "/" + name + ".bin"; }

// The fixed options come first and the caller's follow, so a test adds to this command line but
// cannot drop anything from it. The result is returned unchecked, because many tests expect a
// failing status.
ProcessResult Boot(const std::string &image, const std::vector<std::string> &options = {},
                   const std::vector<std::string> &env = {}) {
  std::vector<std::string> args = {runner, image, "--timeout", "0", "--cpu-only"};
  args.insert(args.end(), options.begin(), options.end());
  return RunProgram(args, env);
}

// Runs the image builder script through the Python interpreter the build found. A failure shows
// only in the returned status, so a caller has to check that before it relies on a file mkboot
// should have written.
ProcessResult Mkboot(const std::vector<std::string> &options) {
  std::vector<std::string> args = {TOVI_PYTHON, TOVI_MKBOOT};
  args.insert(args.end(), options.begin(), options.end());
  return RunProgram(args);
}

// The length test has to come first. With a text shorter than the tail the subtraction would wrap
// around and compare would throw instead of giving false.
bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Offsets of one image as mkboot laid it out (<image>.layout).
struct Layout {
  // Stays 0 when the layout has no such line, which is also the state after a file that could not
  // be opened.
  uint64_t image_size = 0;
  // One row per line, in file order. The tests use a segment row as offset, then size, and a
  // relocation row as slot offset, then kind; the remaining numbers are stored but not read here.
  std::vector<std::vector<uint64_t>> segments, relocations;
  // Name to image offset, not an address: a test adds a base itself when it needs a pointer. A
  // name that occurs twice keeps the later offset.
  std::map<std::string, uint64_t> symbols;

  // Reads one record per line, chosen by its first word, and passes over lines it does not know.
  // Numbers are read as decimal, the stream's default, so a value written as 0x10 would come out
  // as 0. A file that cannot be opened gives an empty layout without an error, and the tests
  // notice it only when they look something up.
  explicit Layout(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string what;
      fields >> what;
      if (what == "image_size") {
        fields >> image_size;
      } else if (what == "segment" || what == "reloc") {
        // The keyword fixes the row length, 3 for a segment and 4 for a relocation. The vector
        // starts as zeros, so a short line still gives a full row that can be indexed.
        std::vector<uint64_t> v(what == "segment" ? 3 : 4);
        for (uint64_t &x : v) fields >> x;
        (what == "segment" ? segments : relocations).push_back(v);
      } else if (what == "symbol") {
        std::string name;
        uint64_t offset;
        fields >> name >> offset;
        symbols[name] = offset;
      }
    }
  }
};

// --- loader validation --------------------------------------------------

// mkboot breaks exactly one rule per image (tests/guest/CMakeLists.txt).
const std::map<std::string, std::string> broken_images = {
    {"signature", "bad boot file signature"},
    {"truncated-header", "truncated boot file"},
    {"truncated-relocations", "truncated boot file"},
    {"capabilities", "unknown runtime capabilities"},
    {"image-size-zero", "boot file limits exceeded"},
    {"image-size-large", "boot file limits exceeded"},
    {"segment-count-zero", "boot file limits exceeded"},
    {"segment-count-large", "boot file limits exceeded"},
    {"entry-outside", "boot file limits exceeded"},
    {"relocation-count", "boot file limits exceeded"},
    {"import-count", "boot file limits exceeded"},
    {"module-count-zero", "invalid module count"},
    {"module-count-large", "invalid module count"},
    {"main-tls-memory-below-file", "invalid eboot TLS metadata"},
    {"main-tls-memory-large", "invalid eboot TLS metadata"},
    {"main-tls-offset", "invalid eboot TLS metadata"},
    {"main-tls-file-size", "invalid eboot TLS metadata"},
    {"main-tls-alignment", "invalid eboot TLS metadata"},
    {"main-tls-alignment-large", "invalid eboot TLS metadata"},
    {"module-start", "invalid linked module metadata"},
    {"module-size-zero", "invalid linked module metadata"},
    {"module-size", "invalid linked module metadata"},
    {"module-init-before", "invalid linked module metadata"},
    {"module-init-after", "invalid linked module metadata"},
    {"module-tls-offset", "invalid linked module metadata"},
    {"module-tls-memory-large", "invalid linked module metadata"},
    {"module-tls-memory-past-image", "invalid linked module metadata"},
    {"module-tls-memory-below-file", "invalid linked module metadata"},
    {"module-tls-id-1", "invalid linked module metadata"},
    {"module-tls-id-8", "invalid linked module metadata"},
    {"binding-count", "invalid binding count"},
    {"binding-outside-modules", "invalid native binding"},
    {"binding-import-index", "invalid native binding"},
    {"binding-kind", "invalid native binding"},
    {"binding-duplicate", "invalid native binding"},
    {"segment-offset", "bad segment"},
    {"segment-size", "bad segment"},
    {"segment-unaligned", "bad segment"},
    {"segment-flags", "bad segment"},
    {"import-names-truncated", "truncated import names"},
    {"import-name-unterminated", "unterminated import name"},
    {"relocation-outside-segments", "bad relocation"},
    {"relocation-slot-past-segment", "bad relocation"},
    {"relocation-kind", "bad relocation"},
    {"relocation-base-addend", "bad relocation"},
    {"relocation-function-index", "bad relocation"},
    {"relocation-function-addend", "bad relocation"},
    {"relocation-data-index", "bad relocation"},
    {"relocation-data-addend", "bad relocation"},
    {"module-init-unmapped", "unmapped module metadata"},
    {"module-tls-unmapped", "unmapped module metadata"},
    {"procparam-unmapped", "unmapped procparam"},
    {"binding-unmapped", "unmapped native export"},
    {"binding-not-executable", "native function is not executable"},
    {"image-short", "incorrect memory image size"},
    {"image-extra-byte", "incorrect memory image size"},
    {"binding-kind-mismatch", "native export kind/range mismatch"},
    {"entry-not-executable", "entry is not executable"},
    {"module-init-not-executable", "module init is not executable"},
};

// The message must be the last line of stderr, since other output may come before it, and the
// missing entry line on stdout shows that the image was refused before guest code ran. The checks
// are not fatal, so one run reports every rule that went wrong.
TEST(GuestBoot, EveryBrokenRuleGivesItsMessage) {
  for (const auto &[rule, message] : broken_images) {
    const ProcessResult r = Boot(guest_dir + "/breaks/" + rule + ".bin");
    EXPECT_EQ(r.status, 1) << rule << "\n" << r.out << r.err;
    EXPECT_TRUE(EndsWith(r.err, "ERROR: " + message + "\n")) << rule << ": " << r.err;
    EXPECT_FALSE(Contains(r.out, "Entering original")) << rule;
  }
}

// Keeps the table and mkboot in step in both directions. A rule that mkboot gains fails the
// lookup, and a table entry that mkboot no longer lists makes the two counts differ.
TEST(GuestBoot, EveryRuleOfMkbootIsTested) {
  const ProcessResult r = Mkboot({"list-breaks"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string rule;
  size_t count = 0;
  while (std::getline(lines, rule)) {
    EXPECT_TRUE(broken_images.count(rule)) << "untested rule " << rule;
    ++count;
  }
  EXPECT_EQ(count, broken_images.size());
}

// A cut boot image stops the real runner with a loader error, never a crash:
// in the signature, in the header, at the end of the tables, at the image's
// first byte and one byte short of the end. The runner's loader test reads
// every cut in process.
TEST(GuestBoot, TruncatedImagesEndInALoaderError) {
  std::ifstream in(Guest("modular_v5"), std::ios::binary);
  // The extra parentheses around the first iterator keep this a variable; without them the line
  // would declare a function. The file is opened in binary mode so that the size and the cut
  // positions are exact byte counts.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Also stops the test when the image could not be read: with no bytes, the size calculations
  // below would wrap around to huge cut positions.
  ASSERT_GT(bytes.size(), 4096u);
  // The memory image is the tail of the boot file, so its first byte lies image_size bytes before
  // the end. Everything before that point is header and tables.
  const size_t image_at = bytes.size() - Layout(Guest("modular_v5") + ".layout").image_size;
  const std::string cut_path = testing_support::ScratchPath("cut.bin");
  // The third cut is 8 + 24 + 4 = 36 bytes, inside the header and not on an 8-byte boundary. Each
  // item has to be a size_t, because the list must have a single element type. The complete file
  // is left out, as it would boot.
  for (size_t cut : {size_t{0}, size_t{5}, size_t{8 + 3 * 8 + 4}, image_at - 1, image_at,
                     image_at + 1, bytes.size() - 1}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the runner opens the file. Opening it also empties it, so nothing of an earlier, longer or
    // shorter cut remains.
    std::ofstream(cut_path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(cut));
    const ProcessResult r = Boot(cut_path);
    EXPECT_EQ(r.status, 1) << "cut at " << cut << ": " << r.err;
    // Only the prefix is required, because the cuts run into different loader checks and so end in
    // different messages.
    EXPECT_TRUE(Contains(r.err, "ERROR: ")) << "cut at " << cut << ": " << r.err;
  }
  unlink(cut_path.c_str());
}

TEST(GuestBoot, MissingBootFile) {
  const ProcessResult r = Boot("/nonexistent/boot.bin");
  EXPECT_EQ(r.status, 1);
  // Compares all of stderr, so the runner may print nothing else, such as the image address,
  // before it finds that the file cannot be opened.
  EXPECT_EQ(r.err, "ERROR: cannot open boot file; run prepare.py first\n");
}

// --- runs ---------------------------------------------------------------

TEST(GuestBoot, HelloRunsToExit) {
  const ProcessResult r = Boot(Guest("hello"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "Guest image at 0x")) << r.err;
  // The literals join into one string, so these lines must follow each other directly. The offset
  // is left open at the end because it depends on how the guest was linked.
  EXPECT_TRUE(Contains(r.out,
                       "Mapped 16384 bytes, 4 segments; applied 2 relocations\n"
                       "Entering original x86-64 code at guest offset 0x"))
      << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "guest: hello\n"
                       "Runtime: _init_env returned (verified libc implementation: RET)\n"
                       "Runtime: guest requested exit(0)\n"
                       "Runtime: _init_env=1, atexit=0, __cxa_atexit=0, registered handlers=0\n"
                       "Runtime: static guards acquired=0, released=0\n"))
      << r.out;
  // The graphics library's line of refusals (all zero without its start),
  // and none of its draw path's lines.
  EXPECT_TRUE(EndsWith(r.out,
                       "GPU: refused guest values: draws skipped=0, dispatches skipped=0, compute "
                       "queue maps refused=0, precompiled programs skipped=0, variants not "
                       "built=0\n"
                       "Runtime: memory operations=0\n"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "Runtime: GPU ")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Starting linked module"));  // none without modules
}

// The guest's own line appears before the stop, so an import nobody serves does not prevent the
// start; it traps when it is called. This image lacks exit as well, as CheckImports shows, but
// only the import reached first is named. The _init_env count stays 0 because the call was never
// served.
TEST(GuestBoot, VersionOneStopsAtItsFirstImport) {
  const ProcessResult r = Boot(Guest("hello_v1"));
  EXPECT_EQ(r.status, 20);
  EXPECT_TRUE(Contains(r.out,
                       "guest: hello\n"
                       "STOP: first unsupported PS4 import: bzQExy189ZI#libc (index 0)\n"
                       "API: _init_env\n"
                       "Caller return offset: 0x"))
      << r.out;
  EXPECT_TRUE(
      Contains(r.out, "Runtime: _init_env=0, atexit=0, __cxa_atexit=0, registered handlers=0\n"));
  EXPECT_TRUE(EndsWith(
      r.out, "Original guest entry instructions executed; game initialization is incomplete.\n"))
      << r.out;
}

TEST(GuestBoot, RelocationKinds) {
  const ProcessResult r = Boot(Guest("relocations"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out,
                       "text a\ntext b\n"        // base relocations
                       "eboot.bin\neboot.bin\n"  // data import, and with addend 8
                       "canary low byte 0x0000000000000000\n"
                       "canary set 0x0000000000000001\n"
                       "argument count 0x0000000000000001\n"
                       "/app0/eboot.bin\n"))
      << r.out;
}

// A guest has to leave through exit. Returning from the entry is an error of the runner with
// status 1, and stdout ends at the guest's last line, without the summary that a normal exit
// prints.
TEST(GuestBoot, EntryThatReturns) {
  const ProcessResult r = Boot(Guest("returns"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(EndsWith(r.out, "returning\n")) << r.out;
  EXPECT_TRUE(EndsWith(r.err, "ERROR: entry unexpectedly returned\n")) << r.err;
}

// An unserved data import does not stop the loader; the fault comes at the first access. That the
// guest's line is the last output shows it was loaded and running by then. The status is 128 + 11
// = 139.
TEST(GuestBoot, UnservedDataImportFaultsWhenTouched) {
  const ProcessResult r = Boot(Guest("data_placeholder"));
  EXPECT_EQ(r.status, 128 + SIGSEGV);
  EXPECT_TRUE(EndsWith(r.out, "reading an unserved data import\n")) << r.out;
}

// The three format versions must behave alike, so they share one set of expectations. The
// initializer has to run and return before the entry is reached. The guest then calls into the
// module (2 + 3 = 5) and reads its data (0x2a is 42), and finally stops on purpose at an import
// that no module supplies, hence status 20.
TEST(GuestBoot, LinkedModulesInEveryVersion) {
  for (const char *image : {"modular_v3", "modular_v4", "modular_v5"}) {
    const ProcessResult r = Boot(Guest(image));
    EXPECT_EQ(r.status, 20) << image << r.err;
    // A regular expression is needed only for the offset, which changes with the layout of the
    // image. The block below has no such value and is compared as plain text.
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("Starting linked module 0 at image offset "
                                            "0x[0-9a-f]+; native bindings=2\n"
                                            "module initializer ran\n"
                                            "Module 0 initializer returned 0\n"
                                            "Entering original x86-64 code at guest offset 0x")))
        << image << r.out;
    EXPECT_TRUE(
        Contains(r.out,
                 "mod_add(2, 3) = 0x0000000000000005\n"
                 "mod_value = 0x000000000000002a\n"
                 "Runtime: process finalizer callback reached\n"
                 "procparam recorded\n"
                 "STOP: first unsupported PS4 import: yvZ73uQUqrk#libSceGnmDriver (index 1)\n"
                 "API: name not resolved; see analysis.json import_name_hints\n"))
        << image << r.out;
  }
}

// When the unserved call comes from inside a linked module, the report gains a line with the
// module's number, its name and the offset within it. The parentheses and the plus sign are
// escaped because they are literal characters of that line.
TEST(GuestBoot, TrapNamesTheLinkedModuleOfTheCaller) {
  const ProcessResult r = Boot(Guest("trap_in_module"));
  EXPECT_EQ(r.status, 20);
  EXPECT_TRUE(std::regex_search(
      r.out,
      std::regex(
          "calling into the module\n"
          "STOP: first unsupported PS4 import: yvZ73uQUqrk#libSceGnmDriver \\(index \\d+\\)\n"
          "API: name not resolved; see analysis.json import_name_hints\n"
          "Caller return offset: 0x[0-9a-f]+; first argument: 0x[0-9a-f]+\n"
          "Caller in linked module 0 \\(libc.prx\\): \\+0x[0-9a-f]+\n"
          "Runtime: _init_env=0")))
      << r.out;
}

// The same image stops elsewhere in this mode. With its module bound it gets as far as the
// libSceGnmDriver call; here the module is not even started, and the first call into libModular
// already traps.
TEST(GuestBoot, StrictImportsBindNothing) {
  const ProcessResult r = Boot(Guest("modular_v5"), {"--strict-imports"});
  EXPECT_EQ(r.status, 20);
  EXPECT_FALSE(Contains(r.out, "Starting linked module"));
  EXPECT_TRUE(
      Contains(r.out, "STOP: first unsupported PS4 import: besgmlov3cg#libModular (index 4)\n"))
      << r.out;
}

// The initializer's result is printed before the runner gives up, so the log shows the value that
// caused the error.
TEST(GuestBoot, FailingModuleInitializer) {
  const ProcessResult r = Boot(Guest("modular_failing"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out, "Module 0 initializer returned 1\n")) << r.out;
  EXPECT_TRUE(EndsWith(r.err, "ERROR: module initializer failed\n")) << r.err;
}

// The whole of stdout is compared, so the report must be the only output and the guest must not
// run. The status is 1 as soon as something is missing. Lines follow the import order: in the
// strict case libSceGnmDriver is second and besgmlov3cg fifth, matching the index 1 and index 4
// that the traps print in the tests above.
TEST(GuestBoot, CheckImports) {
  const struct {
    std::string image;
    std::vector<std::string> options;
    int status;
    std::string out;
  } cases[] = {
      {"hello", {}, 0, "Imports: 0 missing\n"},
      {"modular_v5",
       {},
       1,
       "MISSING: yvZ73uQUqrk#libSceGnmDriver (name not resolved; see analysis.json "
       "import_name_hints)\n"
       "Imports: 1 missing\n"},
      {"modular_v5",
       {"--strict-imports"},
       1,
       "MISSING: q9UKsg+GTZY#libModular (name not resolved; see analysis.json import_name_hints)\n"
       "MISSING: yvZ73uQUqrk#libSceGnmDriver (name not resolved; see analysis.json "
       "import_name_hints)\n"
       "MISSING: 959qrazPIrg#libkernel (sceKernelGetProcParam)\n"
       "MISSING: uMei1W9uyNo#libc (exit)\n"
       "MISSING: besgmlov3cg#libModular (name not resolved; see analysis.json import_name_hints)\n"
       "Imports: 5 missing\n"},
      {"hello_v1",
       {},
       1,
       "MISSING: bzQExy189ZI#libc (_init_env)\nMISSING: uMei1W9uyNo#libc (exit)\nImports: 2 "
       "missing\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> options = {"--check-imports"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    // Without the CPU check: a host that lacks a set the rewrite serves
    // (SSE4A on Intel) would add its own lines to the report.
    const ProcessResult r = Boot(Guest(c.image), options, {"TOVI_CPU_CHECK=0"});
    EXPECT_EQ(r.status, c.status) << c.image;
    EXPECT_EQ(r.out, c.out) << c.image;
  }
}

// --- lifecycle ----------------------------------------------------------

TEST(GuestBoot, ExitHandlersNewestFirstThenExitStatus) {
  // Handlers 3 and 1 run at the finalize step and must not run again at exit, where the remaining
  // ones follow newest first: plain, 4, 2. The summary counts registrations, not handlers still
  // waiting, so it gives 1 + 4 = 5.
  const ProcessResult r = Boot(Guest("lifecycle"));
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_FALSE(Contains(r.out, "atexit(null) was accepted"));
  EXPECT_TRUE(Contains(r.out,
                       "finalize A\nhandler 3\nhandler 1\nexit\n"
                       "Runtime: guest requested exit(7)\n"
                       "handler plain\nhandler 4\nhandler 2\n"
                       "Runtime: _init_env=0, atexit=1, __cxa_atexit=4, registered handlers=5\n"))
      << r.out;
}

// The second acquire succeeds because abort left the guard open, and the third one is refused
// after release, which leaves the guard word at 1. The second guard is acquired twice without a
// release, and that ends the process before the guest's last line.
TEST(GuestBoot, StaticInitGuards) {
  const ProcessResult r = Boot(Guest("guards"));
  EXPECT_EQ(r.status, 21);
  EXPECT_TRUE(Contains(r.out,
                       "acquired\nacquired again after abort\ninitialised\n"
                       "guard word 0x0000000000000001\nentering own initialiser again\n"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "not stopped"));
  // Cuts off whatever stderr holds before the stop line and compares the rest to its end, so
  // nothing may follow it. This stop is reported on stderr, unlike the import traps, which are
  // read from stdout.
  EXPECT_EQ(r.err.substr(r.err.find("STOP")),
            "STOP: recursive/concurrent static initialization is not supported yet\n");
}

// The guest reports its own failed checks as text, so they are looked for apart from the status.
// The operation count shows that the runtime served the calls; the hello guest, which makes none,
// ends with 0.
TEST(GuestBoot, MemoryPrimitives) {
  const ProcessResult r = Boot(Guest("memory"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Contains(r.out, "FAILED")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Runtime: memory operations=5\n")) << r.out;
}

TEST(GuestBoot, DemoRunsToItsExit) {
  // The user folder goes under the test's temporary directory, which keeps the demo's files out of
  // the source and build trees.
  const ProcessResult r = Boot(
      TOVI_DEMO_IMAGE, {"--app0", TOVI_DEMO_APP0, "--user", testing::TempDir() + "tovi-demo-user"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "demo: linked module initialised\n")) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Runtime: guest requested exit(0)\n"
                       "demo: exit handler ran\n"
                       "Runtime: _init_env=1, atexit=0, __cxa_atexit=1, registered handlers=1\n"))
      << r.out;
}

// --- patch file ---------------------------------------------------------

class PatchFile : public testing::Test {
 protected:
  // The address at which the patch file claims the image was loaded. Pointers in a patch are
  // written relative to it, and the runner moves them to the real load address, so it need not
  // match where the image ends up.
  static constexpr uint64_t source_base = 0x10000000;
  Layout layout{Guest("patched") + ".layout"};
  // Named after the running test, so that tests run in parallel as separate processes do not
  // overwrite each other's patch file.
  std::string path = testing_support::ScratchPath(
      testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(".patch"));
  // Runs even when a fatal assertion ended the test early. The result of unlink is ignored, as a
  // test may stop before the file exists.
  void TearDown() override { unlink(path.c_str()); }

  // Writes the value as 16 hex digits, lowest byte first, the way x86-64 stores a pointer in
  // memory. For example 0x10000008 becomes 0800001000000000.
  static std::string Pointer(uint64_t value) {
    char hex[17];
    std::string out;
    for (int i = 0; i < 8; ++i) {
      snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
      out += hex;
    }
    return out;
  }

  // The form mkboot takes for one write: the image offset in decimal, a colon, then the bytes in
  // hex, so offset 64 with ab gives 64:ab.
  std::string Entry(uint64_t offset, const std::string &hex) {
    return std::to_string(offset) + ":" + hex;
  }

  // Builds the patch file, then boots the patched guest with it. mkboot has to succeed even for
  // the malformed files that Rules asks for, since it is the runner that must refuse them. The
  // check is not fatal because the fatal form cannot be used in a function that returns a value.
  ProcessResult Run(const std::vector<std::string> &mkboot_args) {
    std::vector<std::string> args = {"patch", "-o", path, "--base", std::to_string(source_base)};
    args.insert(args.end(), mkboot_args.begin(), mkboot_args.end());
    const ProcessResult made = Mkboot(args);
    EXPECT_EQ(made.status, 0) << made.err;
    return Boot(Guest("patched"), {"--patches", path});
  }

  // A name missing from the layout makes at() throw, which fails the test instead of patching
  // offset 0.
  uint64_t slot() { return layout.symbols.at("text_slot"); }
  // Finds the slot of the first relocation of kind 1, which Rules uses as its import slot. It
  // gives 0 when the image has none, so the patched guest has to keep at least one such import.
  uint64_t function_slot() {
    for (const auto &r : layout.relocations)
      if (r[1] == 1) return r[0];
    return 0;
  }
};

TEST_F(PatchFile, RebasesPointersItWrites) {
  // The pointer is written as if the image lay at source_base. The guest can print the new text
  // only if the runner moved that pointer to the real address, and the summary confirms one
  // rebased pointer among the 8 bytes.
  const ProcessResult r =
      Run({Entry(slot(), Pointer(source_base + layout.symbols.at("patched_text")))});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Patches: 1 writes, 8 bytes applied, 1 pointers rebased\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "patched text\n")) << r.out;
}

TEST_F(PatchFile, MayReachIntoTheLastPageOfASegment) {
  const auto &last = layout.segments.back();
  // Offset plus size is the first byte after the segment's contents. With a segment at 0x8000 of
  // size 0x123 that is 0x8123, still within its last page, so the write is accepted. The guest
  // does not use this byte and prints its original text.
  const ProcessResult r = Run({Entry(last[0] + last[1], "ab")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Patches: 1 writes, 1 bytes applied, 0 pointers rebased\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "original text\n"));
}

// Relocation slots are not checked against each other, so one entry may
// cover any number of them; here 601 copies of one slot. The source base is
// the image base, so rebasing adds nothing however often it runs.
TEST_F(PatchFile, ManySlotsInOneEntry) {
  const std::string image = testing_support::ScratchPath("repeated.bin");
  // The 600 repeats join the slot's own relocation, which makes the 601 that the summary must
  // report.
  const ProcessResult made = Mkboot({"image", "-o", image, "--version", "2", "--repeat-relocation",
                                     "text_slot:600", guest_dir + "/patched.so"});
  ASSERT_EQ(made.status, 0) << made.err;
  // This first boot serves only to learn the load address, which becomes the patch's source base
  // below.
  const ProcessResult first = Boot(image);
  ASSERT_EQ(first.status, 0) << first.err;
  std::smatch base;
  // The match refers to the text of first.err rather than copying it, so that result has to stay
  // alive and unchanged until the last use of base.
  ASSERT_TRUE(std::regex_search(first.err, base, std::regex("Guest image at (0x[0-9a-f]+)")))
      << first.err;
  const uint64_t image_base = std::stoull(base[1], nullptr, 16);

  // Run is not used here because it fixes both the source base and the image, and this test needs
  // its own of each.
  std::vector<std::string> args = {
      "patch",
      "-o",
      path,
      "--base",
      std::to_string(image_base),
      Entry(slot(), Pointer(image_base + layout.symbols.at("patched_text")))};
  ASSERT_EQ(Mkboot(args).status, 0);
  const ProcessResult r = Boot(image, {"--patches", path});
  // Everything below depends on both boots using the same address. If the image moved, the
  // difference would no longer be 0, and adding it 601 times would ruin the pointer, so the test
  // stops here with a clear reason.
  ASSERT_TRUE(Contains(r.err, base[0])) << "the image moved: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Patches: 1 writes, 8 bytes applied, 601 pointers rebased\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "patched text\n")) << r.out;
  unlink(image.c_str());
}

TEST_F(PatchFile, Rules) {
  // Two hex digits per byte, so this is an entry of 4097 bytes.
  const std::string long_data(2 * 4097, 'a');
  // Each case breaks one rule. Half a pointer writes 4 bytes from the middle of the 8-byte slot,
  // so it covers the slot only in part. The import slot is refused even for a whole, well-formed
  // pointer. The two pointer cases aim just outside the image: 8 bytes before its start, and at
  // image_size, the first offset after its end.
  const struct {
    std::string what;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"other signature", {"--signature", "KXPATCH1"}, "invalid patch file"},
      {"entry missing", {"--count", "1"}, "truncated boot file"},
      {"length 0", {Entry(slot(), "")}, "bad patch entry"},
      {"length 4097", {Entry(slot(), long_data)}, "bad patch entry"},
      {"outside segments", {Entry(layout.image_size, "00")}, "bad patch entry"},
      {"data cut short", {Entry(slot(), "00:8")}, "bad patch entry"},
      {"half a pointer", {Entry(slot() + 4, "00000000")}, "patch overlaps a relocation"},
      {"import slot",
       {Entry(function_slot(), Pointer(source_base))},
       "patch overlaps a relocation"},
      {"pointer below base",
       {Entry(slot(), Pointer(source_base - 8))},
       "patch writes a pointer outside the image"},
      {"pointer past segments",
       {Entry(slot(), Pointer(source_base + layout.image_size))},
       "patch writes a pointer outside the image"},
      {"trailing data", {"--tail", "00"}, "trailing data in patch file"},
  };
  for (const auto &c : cases) {
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(EndsWith(r.err, "ERROR: " + c.message + "\n")) << c.what << ": " << r.err;
    // A refused patch must end the run before the entry, so the guest never starts half patched.
    EXPECT_FALSE(Contains(r.out, "Entering original")) << c.what;
  }
}

TEST_F(PatchFile, UnreadableFiles) {
  // Four bytes, shorter than a signature such as KXPATCH1. A file too short to identify and a file
  // that does not exist must give the same message.
  std::ofstream(path, std::ios::binary) << "KXPA";
  for (const std::string &file : {path, std::string("/nonexistent/test.patch")}) {
    const ProcessResult r = Boot(Guest("patched"), {"--patches", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(EndsWith(r.err, "ERROR: invalid patch file\n")) << r.err;
  }
}

}  // namespace
}  // namespace guest_boot_test
