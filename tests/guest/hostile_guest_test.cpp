// The runner boots hostile guest programs, one per family: each case calls
// with a pointer the game may not use that way (read-only, unmapped, running
// off its mapping, garbage) or a garbage, foreign or stale handle, and must
// answer its code; the family's normal calls still succeed afterwards in the
// same process, and the run ends by the guest's own exit, never a signal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace hostile_guest_test {
namespace {

using testing_support::BuiltProgram;
using testing_support::ProcessResult;
using testing_support::RunProgram;

// Holds the expected answers of the hostile guest programs and compares them with what the
// programs print. Each test hands a guest's name and its table of cases to one helper, which
// starts the runner on that guest in a process of its own, requires a normal end and looks for one
// output line per case. Tests that touch files also build a scratch folder, pass it to the runner
// as mounts and look at it again afterwards. A case name is the only link between a table row and
// a guest call, so both sides must spell it alike.
struct expected_case {
  const char *name;
  uint64_t result;
};

// The kernel codes are 0x80020000 plus the FreeBSD error number: EFAULT is 14, hence 0x8002000e,
// and EINVAL is 22, hence 0x80020016. POSIX-style calls return -1 instead, which the guest prints
// as the unsigned 32-bit word 0xffffffff.
constexpr uint64_t KERNEL_EFAULT = 0x8002000e, KERNEL_EINVAL = 0x80020016,
                   KERNEL_ESRCH = 0x80020003, KERNEL_EACCES = 0x8002000d, POSIX_FAIL = 0xffffffff;
// EDELETED has the same value as EACCES above, so the two names tell the reader which meaning
// applies, while the comparison cannot tell them apart. EAGAIN and ENAMETOOLONG are FreeBSD's 35
// and 63; Linux numbers them differently, so the host's errno constants would not do here.
constexpr uint64_t KERNEL_ENOENT = 0x80020002, KERNEL_EBADF = 0x80020009, KERNEL_EBUSY = 0x80020010,
                   KERNEL_EEXIST = 0x80020011, KERNEL_EMFILE = 0x80020018,
                   KERNEL_EFBIG = 0x8002001b, KERNEL_EROFS = 0x8002001e,
                   KERNEL_ENAMETOOLONG = 0x8002003f, KERNEL_EPERM = 0x80020001,
                   KERNEL_EDELETED = 0x8002000d, KERNEL_ENOMEM = 0x8002000c,
                   KERNEL_EAGAIN = 0x80020023;

// A scratch folder with a game folder holding "data/hello.txt", a user
// folder and a folder for an extra mount; removed with everything in it.
struct scratch_folders {
  // All four are host paths. The last three lie below root, so removing root removes everything.
  std::string root, game, user, extra;
  scratch_folders() {
    // A writable array is needed, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/tovi-hostile-XXXXXX";
    root = mkdtemp(pattern);
    game = root + "/game", user = root + "/user", extra = root + "/extra";
    // The order matters: mkdir creates one level at a time, so the game folder has to exist before
    // its "data" folder.
    for (const std::string &dir : {game, game + "/data", user, extra}) mkdir(dir.c_str(), 0755);
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a guest starts. It is 13 bytes long, the number the case "normal read" expects;
    // changing the text changes that case and the check of its letters.
    std::ofstream(game + "/data/hello.txt") << "hello, guest\n";
  }
  // Runs when the test body ends, also when a check has failed, and takes along what the guest
  // wrote.
  ~scratch_folders() {
    const std::string command = "rm -rf '" + root + "'";
    // EXPECT_EQ is used because an ASSERT would return from the function, which GoogleTest does
    // not allow in a destructor.
    EXPECT_EQ(system(command.c_str()), 0);
  }
  // The game folder becomes /app0 and the extra folder becomes /extra. The user folder holds the
  // writable mounts, so the guest's /temp0 is user + "/temp0" on the host.
  std::vector<std::string> arguments() const {
    return {"--app0", game, "--user", user, "--mount", "/extra=" + extra};
  }
};

// Runs one guest once and checks the whole table against that single output. The program name has
// no ending and must be seven letters, a separator and the family, as in "hostile_ajm", because
// the closing line is worked out from it. Arguments and environment may be left out for guests
// that need no folders or settings.
void ExpectCases(const std::string &program, const std::vector<expected_case> &cases,
                 const std::vector<std::string> &arguments = {},
                 const std::vector<std::string> &environment = {}) {
  std::vector<std::string> command = {BuiltProgram("runner"),
                                      std::string(TOVI_GUEST_DIR) + "/" + program + ".bin",
                                      "--timeout", "0", "--cpu-only"};
  // The caller's arguments come after the fixed ones, so the runner and the guest's binary keep
  // their places at the front.
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ProcessResult r = RunProgram(command, environment);
  // Stops here on any other status, because a guest that ended early would only produce a long
  // list of missing lines. This also catches status 3, with which a guest leaves when its test
  // pages cannot be mapped. Both outputs are added to the message to show how far it came.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Turns "hostile_ajm" into "hostile ajm: done": the first seven characters, a space in place of
  // the separator, then the rest. The guest prints that line last, so finding it shows that the
  // program reached its end.
  EXPECT_NE(r.out.find(program.substr(0, 7) + " " + program.substr(8) + ": done\n"),
            std::string::npos)
      << r.out;
  // Each line is looked up in the whole output, so the table does not have to follow the order of
  // the guest's calls. The Ajm table, for one, lists "instance destroy twice" last although the
  // guest makes that call before it finalizes the context.
  for (const expected_case &c : cases) {
    // The value, the punctuation and the terminator take 22 bytes, which leaves 138 for a name.
    // snprintf would cut off a longer one together with its value.
    char line[160];
    // Sixteen digits with leading zeros, as the guest prints them: EFAULT becomes
    // 0x000000008002000e. The newline is part of the search, so the value must also end there.
    snprintf(line, sizeof line, "%s: 0x%016" PRIx64 "\n", c.name, c.result);
    // Does not stop at the first mismatch, so one run reports every case that differs.
    EXPECT_NE(r.out.find(line), std::string::npos) << "expected " << line << r.out;
  }
}

// Covers the calls that map, reserve, protect, query and release memory. The rows fall into three
// groups: pointers to bad memory, lengths and addresses at the edges of 64 bits, and normal calls
// that must still work after all the refusals.
TEST(HostileGuests, Memory) {
  // The lengths show which check answers. 2^63 is a multiple of the 16384-byte page and gets
  // ENOMEM, while ~0 and a page plus one byte are not multiples and get EINVAL. Direct memory
  // differs again: a length of ~0, or an end below the start, gets EAGAIN, as a search that found
  // no room. An unmap over the runner's own memory answers 0, so the row after it is needed to
  // show that the memory is still there.
  ExpectCases("hostile_memory",
              {
                  {"allocate out read-only", KERNEL_EFAULT},
                  {"allocate out unmapped", KERNEL_EFAULT},
                  {"map flexible in/out read-only", KERNEL_EFAULT},
                  {"map flexible in/out unmapped", KERNEL_EFAULT},
                  {"map flexible in/out garbage", KERNEL_EFAULT},
                  {"map direct in/out unmapped", KERNEL_EFAULT},
                  {"reserve in/out read-only", KERNEL_EFAULT},
                  {"query protection start read-only", KERNEL_EFAULT},
                  {"query protection protection unmapped", KERNEL_EFAULT},
                  {"virtual query record past the mapping", KERNEL_EFAULT},
                  {"virtual query record read-only", KERNEL_EFAULT},
                  {"virtual query short record", KERNEL_EINVAL},
                  {"batch entries unmapped", KERNEL_EFAULT},
                  {"batch entries running off the mapping", KERNEL_EFAULT},
                  {"batch processed out read-only", KERNEL_EFAULT},
                  {"direct memory type unallocated", KERNEL_EACCES},
                  {"map flexible length 0", KERNEL_EINVAL},
                  {"map flexible length 2^63", KERNEL_ENOMEM},
                  {"map flexible length ~0", KERNEL_EINVAL},
                  {"map flexible length one byte past a page", KERNEL_EINVAL},
                  {"map fixed at the last page of the address space", KERNEL_EINVAL},
                  {"map fixed wrapping past 2^64", KERNEL_EINVAL},
                  // The runner's own data is no place for the game's memory.
                  {"map fixed over the runner's memory", KERNEL_ENOMEM},
                  {"mprotect the runner's memory", KERNEL_EINVAL},
                  // Nothing of the game's there: nothing is unmapped.
                  {"munmap the runner's memory", 0},
                  {"runner's memory still there", 0},
                  {"mprotect length ~0", KERNEL_EINVAL},
                  {"mprotect wrapping past 2^64", KERNEL_EINVAL},
                  {"mprotect protection 0x40", KERNEL_EINVAL},
                  {"munmap length ~0", KERNEL_EINVAL},
                  {"munmap wrapping past 2^64", KERNEL_EINVAL},
                  {"munmap unaligned", KERNEL_EINVAL},
                  {"reserve alignment 3", KERNEL_EINVAL},
                  {"allocate length ~0", KERNEL_EAGAIN},
                  {"allocate end below start", KERNEL_EAGAIN},
                  {"allocate alignment 2^63", KERNEL_EINVAL},
                  {"batch count -1", KERNEL_EINVAL},
                  {"batch count 2^31-1 over one page", KERNEL_EINVAL},
                  {"rw page still writable", 0},
                  {"normal map flexible", 0},
                  {"normal virtual query", 0},
                  {"normal release", 0},
                  {"normal allocate", 0},
                  {"normal memory type", 0},
                  {"normal batch", 0},
              });
}

// Covers thread attributes, creation, names, priorities, keys and once controls. Besides bad
// pointers it uses threads that have already been joined, which must be recognised as gone instead
// of being looked up in released memory.
TEST(HostileGuests, Threads) {
  // The code tells what was wrong. A bad out pointer or name gives EFAULT, a bad attribute handle
  // EINVAL and an unknown thread ESRCH. A joined thread is answered by call: ESRCH for a priority
  // or name change, EINVAL for a second join or a detach. Two odd values are accepted: a stack
  // size of ~0 is stored without complaint, while 0 is refused, and reading a key far out of range
  // gives 0, the answer for no value.
  ExpectCases("hostile_threads", {
                                     {"attribute init out read-only", KERNEL_EFAULT},
                                     {"attribute init out unmapped", KERNEL_EFAULT},
                                     {"attribute handle unmapped", KERNEL_EINVAL},
                                     {"attribute handle garbage", KERNEL_EINVAL},
                                     {"create out read-only", KERNEL_EFAULT},
                                     {"create out unmapped", KERNEL_EFAULT},
                                     {"create name unmapped", KERNEL_EFAULT},
                                     {"create name running off the mapping", KERNEL_EFAULT},
                                     {"rename name unmapped", KERNEL_EFAULT},
                                     {"rename garbage thread", KERNEL_ESRCH},
                                     {"getprio out read-only", KERNEL_EFAULT},
                                     {"key create out read-only", KERNEL_EFAULT},
                                     {"once control read-only", KERNEL_EFAULT},
                                     {"once control unmapped", KERNEL_EFAULT},
                                     {"once control garbage", KERNEL_EINVAL},
                                     {"normal create", 0},
                                     {"normal join", 0},
                                     {"setprio after join", KERNEL_ESRCH},
                                     {"rename after join", KERNEL_ESRCH},
                                     {"join twice", KERNEL_EINVAL},
                                     {"detach after join", KERNEL_EINVAL},
                                     // The main thread is the host's: not a joinable one.
                                     {"join self", KERNEL_ESRCH},
                                     {"join garbage thread", KERNEL_ESRCH},
                                     {"detach garbage thread", KERNEL_ESRCH},
                                     {"setspecific key -1", KERNEL_EINVAL},
                                     {"setspecific key 2^31-1", KERNEL_EINVAL},
                                     {"getspecific key 2^31-1", 0},
                                     {"key delete -1", KERNEL_EINVAL},
                                     {"attribute init for sizes", 0},
                                     {"stack size ~0", 0},
                                     {"stack size 0", KERNEL_EINVAL},
                                     {"attribute destroy for sizes", 0},
                                     {"attribute destroy twice", KERNEL_EINVAL},
                                     {"normal attribute init", 0},
                                     {"normal create with attribute", 0},
                                     {"normal join with value", 0},
                                     {"normal thread value", 7},
                                     {"normal attribute destroy", 0},
                                     {"normal once", 0},
                                     {"normal key create", 0},
                                     {"normal rename", 0},
                                 });
}

// Puts together two lists, one generated from combinations of places and calls and one written out
// by hand, and checks both against a single run of the guest. Slots that hold a mutex, condition
// or lock answer EINVAL for a bad address, while other pointers answer EFAULT, which is why the
// loops below are split.
TEST(HostileGuests, SynchronisationObjects) {
  // Every slot and pointer parameter at addresses no mapping can hold, and
  // handles forged with a kind's tag: each refused.
  std::deque<std::string> names;
  // The entries keep bare pointers into names, so names must live until ExpectCases has returned.
  // It has to be a deque: adding at its end leaves the strings already there in place, whereas a
  // growing vector would move them, and a short string carries its characters along, leaving the
  // pointers dangling.
  std::vector<expected_case> generated;
  const auto expect = [&](std::string name, uint64_t result) {
    // The text is moved into names first and the pointer taken from the stored copy; the parameter
    // no longer holds the name after the move.
    names.push_back(std::move(name));
    generated.push_back({names.back().c_str(), result});
  };
  // Four places with five slots and seven pointers each give 48 rows. The names are glued together
  // exactly as the guest prints them, for example "kernel half mutex lock slot", which is why the
  // second part starts with a space.
  for (const char *where :
       {"kernel half", "first non-canonical", "last non-canonical", "top of user space"}) {
    // These parameters are the game's own variables that hold a handle. An address that cannot be
    // read counts as an invalid object here, so the answer is EINVAL.
    for (const char *slot : {" mutex lock slot", " mutex init slot", " cond signal slot",
                             " rwlock lock slot", " rwlock destroy slot"})
      expect(std::string(where) + slot, KERNEL_EINVAL);
    // Here the object is named by other means and only an extra pointer is bad: an out value, a
    // name or a timeout. That is reported as EFAULT.
    for (const char *pointer :
         {" sema create out", " sema create name", " sema wait timeout", " flag create out",
          " flag poll out", " flag wait out", " flag wait timeout"})
      expect(std::string(where) + pointer, KERNEL_EFAULT);
  }
  // Sixteen rows, four forged handles for each of four calls. Each handle carries the right tag
  // for its kind, so the tag alone must not be enough to accept it. A name reads, for example,
  // "mutex lock forged handle, next generation".
  for (const char *forged : {"next generation", "index never used", "index in a part never made",
                             "index past the end"}) {
    for (const char *call : {"mutex lock forged handle, ", "mutex unlock forged handle, ",
                             "rwlock write forged handle, ", "rwlock destroy forged handle, "})
      expect(std::string(call) + forged, KERNEL_EINVAL);
  }
  // Rows that fit no pattern. The first six show an id being reused: the old id keeps answering
  // ESRCH while the new semaphore can be polled once, is then EBUSY, and can be deleted. The rows
  // about the mapping's last bytes draw the line exactly: a value that just fits is written, one
  // byte further is EFAULT. In the toggler rows a page comes and goes during the calls, and the
  // count of answers that are neither success nor a refusal must be 0.
  for (const expected_case &c : std::vector<expected_case>{
           {"sema create in a deleted one's place", 0},
           {"sema signal stale id after reuse", KERNEL_ESRCH},
           {"sema poll stale id after reuse", KERNEL_ESRCH},
           {"sema poll the new one", 0},
           {"sema poll the new one again", KERNEL_EBUSY},
           {"sema delete the new one", 0},
           {"sema signal id 0", KERNEL_ESRCH},
           {"sema poll id 0xFFFFFFFF", KERNEL_ESRCH},
           {"flag poll id 0", KERNEL_ESRCH},
           {"flag poll out in the mapping's last bytes", 0},
           {"flag pattern in the mapping's last bytes", 1},
           {"flag wait out one byte past the mapping", KERNEL_EFAULT},
           {"sema wait timeout one byte past the mapping", KERNEL_EFAULT},
           {"flag poll after the refused calls", 0},
           {"sema poll after the refused calls", 0},
           {"sema signal after the refused calls", 0},
           {"toggler start", 0},
           {"toggler end", 0},
           {"page mapped and unmapped meanwhile", 1},
           {"answers other than success or a refusal", 0},
       })
    generated.push_back(c);
  // Follows objects through their whole life. A handle of the wrong kind, a destroyed one and an
  // old one whose place has been taken again all answer EINVAL. Deleting an object somebody waits
  // on depends on the kind: semaphores and event flags are deleted and their waiters wake with
  // EDELETED, whereas a condition with a waiter or a mutex held by another thread stays and
  // answers EBUSY. An unlock by a thread that does not hold the mutex is EPERM.
  std::vector<expected_case> cases = {
      {"mutex init slot unmapped", KERNEL_EINVAL},
      {"mutex init slot read-only", KERNEL_EINVAL},
      {"mutex lock slot unmapped", KERNEL_EINVAL},
      {"mutex lock garbage word", KERNEL_EINVAL},
      {"mutex unlock garbage word", KERNEL_EINVAL},
      {"mutex destroy garbage word", KERNEL_EINVAL},
      {"mutex init garbage attribute", KERNEL_EINVAL},
      {"attribute settype garbage", KERNEL_EINVAL},
      {"attribute destroy garbage", KERNEL_EINVAL},
      {"attribute init out read-only", KERNEL_EFAULT},
      {"cond init slot unmapped", KERNEL_EINVAL},
      {"cond signal garbage word", KERNEL_EINVAL},
      {"rwlock init slot unmapped", KERNEL_EINVAL},
      {"rwlock lock garbage word", KERNEL_EINVAL},
      {"cond init", 0},
      {"rwlock init", 0},
      {"mutex init", 0},
      {"mutex lock on a condition", KERNEL_EINVAL},
      {"mutex destroy on a condition", KERNEL_EINVAL},
      {"mutex lock on a rwlock", KERNEL_EINVAL},
      {"cond signal on a mutex", KERNEL_EINVAL},
      {"cond wait on two conditions", KERNEL_EINVAL},
      {"rwlock lock on a mutex", KERNEL_EINVAL},
      {"mutex destroy", 0},
      {"mutex lock destroyed", KERNEL_EINVAL},
      {"mutex destroy twice", KERNEL_EINVAL},
      {"mutex lock stale handle", KERNEL_EINVAL},
      {"mutex unlock stale handle", KERNEL_EINVAL},
      {"cond destroy", 0},
      {"cond signal stale handle", KERNEL_EINVAL},
      {"cond destroy stale handle", KERNEL_EINVAL},
      {"rwlock destroy", 0},
      {"rwlock lock stale handle", KERNEL_EINVAL},
      {"mutex init in a destroyed one's place", 0},
      {"mutex lock stale handle after reuse", KERNEL_EINVAL},
      {"rwlock init in a destroyed one's place", 0},
      {"rwlock write stale handle after reuse", KERNEL_EINVAL},
      {"rwlock unlock stale handle after reuse", KERNEL_EINVAL},
      {"rwlock destroy stale handle after reuse", KERNEL_EINVAL},
      {"reused mutex try lock", 0},
      {"reused mutex unlock", 0},
      {"reused rwlock try write", 0},
      {"reused rwlock unlock", 0},
      {"reused mutex destroy", 0},
      {"reused rwlock destroy", 0},
      {"sema create out read-only", KERNEL_EFAULT},
      {"sema create name unmapped", KERNEL_EFAULT},
      {"flag create out unmapped", KERNEL_EFAULT},
      {"flag create name running off the mapping", KERNEL_EFAULT},
      {"normal flag create", 0},
      {"flag poll out read-only", KERNEL_EFAULT},
      {"flag wait timeout unmapped", KERNEL_EFAULT},
      {"normal sema create", 0},
      {"sema wait timeout read-only", KERNEL_EFAULT},
      {"sema create initial -1", KERNEL_EINVAL},
      {"sema create maximum below initial", KERNEL_EINVAL},
      {"sema create attribute 3", KERNEL_EINVAL},
      {"sema create largest maximum", 0},
      {"sema signal past the maximum", KERNEL_EINVAL},
      {"sema signal -1", KERNEL_EINVAL},
      {"sema wait need 0", KERNEL_EINVAL},
      {"sema wait need INT_MIN", KERNEL_EINVAL},
      {"sema wait garbage id", KERNEL_ESRCH},
      {"sema delete", 0},
      {"sema delete twice", KERNEL_ESRCH},
      {"sema signal deleted", KERNEL_ESRCH},
      {"flag wait bits 0", KERNEL_EINVAL},
      {"flag wait mode AND and OR", KERNEL_EINVAL},
      {"flag wait garbage id", KERNEL_ESRCH},
      {"flag create attribute 0x30", KERNEL_EINVAL},
      {"sema create for a waiter", 0},
      {"sema delete while a thread waits", 0},
      {"sema waiter woken by the delete", KERNEL_EDELETED},
      {"sema wait after the delete", KERNEL_ESRCH},
      {"flag create for a waiter", 0},
      {"flag delete while a thread waits", 0},
      {"flag waiter woken by the delete", KERNEL_EDELETED},
      {"flag delete twice", KERNEL_ESRCH},
      {"mutex init for a holder", 0},
      {"mutex destroy while another thread holds it", KERNEL_EBUSY},
      {"mutex unlock by a thread that does not hold it", KERNEL_EPERM},
      {"holder unlocks", 0},
      {"cond init for a waiter", 0},
      {"cond destroy while a thread waits", KERNEL_EBUSY},
      {"cond signal the waiter", 0},
      {"cond waiter woken by the signal", 0},
      {"mutex destroy after the holder left", 0},
      {"cond destroy after the waiter left", 0},
      {"mutex init for rounds of waits", 0},
      {"cond init for rounds of waits", 0},
      {"mutex destroys that won over the waits", 0},
      {"waits that failed while the destroys ran", 0},
      {"mutex destroy after the rounds", 0},
      {"cond destroy after the rounds", 0},
      {"normal mutex init", 0},
      {"normal mutex lock", 0},
      {"normal mutex unlock", 0},
      {"normal mutex destroy", 0},
      {"normal static mutex lock", 0},
      {"normal static mutex unlock", 0},
      {"normal cond signal", 0},
      {"normal rwlock lock", 0},
      {"normal rwlock unlock", 0},
      {"normal sema wait", 0},
      {"normal sema signal", 0},
      {"normal sema delete", 0},
      {"normal flag wait", 0},
      {"normal flag pattern", 1},
      {"normal flag delete", 0},
  };
  // Copies the pointers and not the text, so the strings in names are still the ones being used.
  cases.insert(cases.end(), generated.begin(), generated.end());
  // One run answers both lists, so the normal calls in the table are made in a process that has
  // also been through the generated refusals.
  ExpectCases("hostile_sync", cases);
}

// Covers clocks, sleeping, signal masks and sysctl. The same kind of mistake has two spellings
// here, depending on whether the call reports kernel codes or follows the POSIX habit of returning
// -1.
TEST(HostileGuests, TimeAndKernel) {
  // The clock pair shows the difference: a read-only out record gives EFAULT from one call and
  // 0xffffffff from its POSIX twin. Nanoseconds must be below 10^9, so exactly 10^9 is the first
  // value refused, and negative parts are refused as well. A request for ~0 random bytes into one
  // page must fail and not fill what it can. A sysctl name length of 2^32 - 1 is the exception
  // that answers 0.
  ExpectCases("hostile_kernel", {
                                    {"clock gettime out read-only", KERNEL_EFAULT},
                                    {"clock gettime out unmapped", KERNEL_EFAULT},
                                    {"clock gettime out running off the mapping", KERNEL_EFAULT},
                                    {"posix clock gettime out read-only", POSIX_FAIL},
                                    {"nanosleep request unmapped", KERNEL_EFAULT},
                                    {"gettimeofday out read-only", KERNEL_EFAULT},
                                    {"sigprocmask set unmapped", POSIX_FAIL},
                                    {"sigprocmask old read-only", POSIX_FAIL},
                                    {"sigemptyset read-only", POSIX_FAIL},
                                    {"sysctl name unmapped", POSIX_FAIL},
                                    {"sysctl size unmapped", POSIX_FAIL},
                                    {"sysctl buffer read-only", POSIX_FAIL},
                                    {"nanosleep 10^9 nanoseconds", KERNEL_EINVAL},
                                    {"nanosleep -1 seconds", KERNEL_EINVAL},
                                    {"nanosleep -1 nanoseconds", KERNEL_EINVAL},
                                    {"clock gettime id 20", KERNEL_EINVAL},
                                    {"clock gettime id -1", KERNEL_EINVAL},
                                    {"sysctl random bytes of ~0 into one page", POSIX_FAIL},
                                    {"sysctl random bytes read-only", POSIX_FAIL},
                                    {"sysctl name length 2^32-1", 0},
                                    {"normal clock gettime", 0},
                                    {"normal clock is set", 0},
                                    {"normal nanosleep", 0},
                                    {"normal sigprocmask", 0},
                                    {"normal sysctl", 0},
                                });
}

// Covers the Ajm batches and the MP3 header parser. A bad pointer can show up in three places: as
// the code of the call, as a null position from a builder, or only later in the result word of a
// job whose batch was started without complaint.
TEST(HostileGuests, Ajm) {
  // The code for a bad parameter, which is also the answer for memory that cannot be used. It gets
  // a name because it occurs often; the other codes appear once or a few times and stand in the
  // table as numbers.
  constexpr uint64_t INVALID = 0x80930005;
  // Builders have no code to return, so a row of 0 means null there and success elsewhere. A
  // result word of 4 is the job's own refusal, next to a batch start that answers 0. The stale
  // cases are told apart by what is gone: 0x80930002 for the context, 0x80930003 for the instance
  // and 0x80930004 for the batch. A garbage value and a released one get the same answer in each
  // of them.
  ExpectCases("hostile_ajm", {
                                 {"initialize out read-only", INVALID},
                                 {"initialize out unmapped", INVALID},
                                 {"normal initialize", 0},
                                 {"normal register MP3", 0},
                                 {"instance create out read-only", INVALID},
                                 {"normal instance create", 0},
                                 {"inline builder position read-only", 0},
                                 {"inline builder data unmapped", 0},
                                 {"inline builder copy out read-only", 0},
                                 {"control builder running off the mapping", 0},
                                 {"run builder position unmapped", 0},
                                 {"split builder inputs unmapped", 0},
                                 {"batch start stream unmapped", INVALID},
                                 {"batch start stream running off the mapping", INVALID},
                                 {"batch start id out read-only", INVALID},
                                 {"batch with a bad run input", 0},
                                 {"bad run input result word", 4},
                                 {"normal batch wait", 0},
                                 // The header alone parses; nothing past the mapping is read.
                                 {"mp3 parse 4 bytes before the end, length 0xFFFFFFFF", 0},
                                 {"mp3 parse stream unmapped", INVALID},
                                 {"mp3 parse out read-only", INVALID},
                                 {"batch wait twice", 0x80930004},
                                 {"batch wait id 257", 0x80930004},
                                 {"batch wait garbage context", 0x80930002},
                                 {"batch start length 2^32-8 over one page", INVALID},
                                 {"batch start length 12", 0x80930011},
                                 {"batch with a run input wrapping past 2^64", 0},
                                 {"wrapping run input result word", 4},
                                 {"wrapping run input batch wait", 0},
                                 {"batch with a run input of 2^32-16 bytes", 0},
                                 {"huge run input result word", 4},
                                 {"huge run input batch wait", 0},
                                 {"batch with a read-only run output", 0},
                                 {"read-only run output batch wait", 0},
                                 {"batch with empty run buffers", 0},
                                 {"empty run buffers batch wait", 0},
                                 {"mp3 parse length 0", INVALID},
                                 {"mp3 parse length 3", INVALID},
                                 {"mp3 parse wrapping past 2^64", INVALID},
                                 {"instance create codec 24", INVALID},
                                 {"instance create unregistered codec", 0x8093000a},
                                 {"instance destroy garbage id", 0x80930003},
                                 {"normal instance destroy", 0},
                                 {"normal finalize", 0},
                                 {"finalize twice", 0x80930002},
                                 {"instance create after finalize", 0x80930002},
                                 {"instance destroy twice", 0x80930003},
                             });
}

// Covers creating, using and deleting a video decoder, including a delete while another thread is
// decoding. The order of the life cycle matters, as the rows after each delete use a handle that
// was good a moment before.
TEST(HostileGuests, VideoDecoder) {
  // The access unit has two codes of its own, one for its address and one for its size, so a
  // failed decode tells which of the two was refused. Other bad pointers share the argument code.
  constexpr uint64_t ARGUMENT = 0x80c1000f, HANDLE = 0x80c10003, AU_POINTER = 0x80c1000a,
                     AU_SIZE = 0x80c10009;
  // Sizes are judged by themselves: 0, 2^31 and ~0 bytes give the size code, while a unit that
  // wraps past 2^64 gives the pointer code. A delete must also clear the caller's handle, which
  // has a row of its own. The rows that say something "does not wrap", "ended by codes" or
  // "clears" are yes-or-no checks made in the guest, with 0 for a good outcome.
  ExpectCases("hostile_videodec", {
                                      {"query config unmapped", ARGUMENT},
                                      {"query resource running off the mapping", ARGUMENT},
                                      {"create control read-only", ARGUMENT},
                                      {"create control unmapped", ARGUMENT},
                                      {"flush garbage handle", HANDLE},
                                      {"reset garbage handle", HANDLE},
                                      {"delete garbage handle", HANDLE},
                                      {"normal create", 0},
                                      {"decode access unit running off the mapping", AU_POINTER},
                                      {"decode picture record unmapped", ARGUMENT},
                                      {"normal delete", 0},
                                      {"delete clears the handle", 0},
                                      {"flush after delete", HANDLE},
                                      {"reset after delete", HANDLE},
                                      {"delete after delete", HANDLE},
                                      {"query largest picture and references", 0},
                                      {"largest frame does not wrap", 0},
                                      {"normal create for the edges", 0},
                                      {"decode access unit of 0 bytes", AU_SIZE},
                                      {"decode access unit of 2^31 bytes", AU_SIZE},
                                      {"decode access unit of ~0 bytes", AU_SIZE},
                                      {"decode access unit wrapping past 2^64", AU_POINTER},
                                      {"delete for the edges", 0},
                                      {"create for a decoding thread", 0},
                                      {"decoding thread", 0},
                                      // The other thread's calls take turns with the delete
                                      // and then find the decoder gone.
                                      {"delete while another thread decodes", 0},
                                      {"decoding thread ended by codes", 0},
                                      {"normal query", 0},
                                      {"normal create again", 0},
                                      {"normal flush", 0},
                                      {"normal delete again", 0},
                                  });
}

// Covers several small services in one guest: user, system parameters, clock ticks, pad, audio,
// dialogs and text entry. Each has its own range of codes, so a row also shows which service gave
// the answer.
TEST(HostileGuests, ServicesAndClock) {
  // Only codes that occur in several rows, or need a name to be understood, are listed. For audio
  // a port that was closed and a number that was never a port are two different answers, hence two
  // constants.
  constexpr uint64_t USER_BAD = 0x80960005, SYSTEM_BAD = 0x80a10003, RTC_NULL = 0x80b50002,
                     PAD_ARGUMENT = 0x80920001, PAD_HANDLE = 0x80920003,
                     AUDIO_NOT_OPEN = 0x80260001, AUDIO_HANDLE = 0x80260003,
                     AUDIO_POINTER = 0x80260004, DIALOG_NULL = 0x80b8000d, IME_BAD = 0x80bc0004,
                     IME_NOT_FINISHED = 0x80bc0101;
  // Success is not always 0. Opening the pad returns its handle, 1, also when it is opened again
  // after a close, and an audio output returns 0x200, that is 512. A read-only buffer is fine for
  // audio, which only reads it, but is refused for text entry, which has to write into it. The
  // empty braces after the table are the arguments, so that the environment can follow; it turns
  // audio off and keeps SDL from using its HIDAPI joystick drivers.
  ExpectCases("hostile_services",
              {
                  {"initial user out read-only", USER_BAD},
                  {"initial user out unmapped", USER_BAD},
                  {"user name running off the mapping", USER_BAD},
                  {"system parameter out read-only", SYSTEM_BAD},
                  {"current tick out read-only", RTC_NULL},
                  {"current tick out running off the mapping", RTC_NULL},
                  {"pad read before init", PAD_HANDLE},
                  {"pad init", 0},
                  {"pad open user -5", PAD_ARGUMENT},
                  {"pad open index 2^31-1", PAD_ARGUMENT},
                  {"pad open", 1},
                  {"pad read state garbage handle", PAD_HANDLE},
                  {"pad read state out read-only", PAD_ARGUMENT},
                  {"pad read state out running off the mapping", PAD_ARGUMENT},
                  {"pad read count -1", PAD_ARGUMENT},
                  {"pad read count 65", PAD_ARGUMENT},
                  {"pad read records unmapped", PAD_ARGUMENT},
                  {"pad information out read-only", PAD_ARGUMENT},
                  {"pad light bar colour unmapped", PAD_ARGUMENT},
                  {"pad vibration running off the mapping", PAD_ARGUMENT},
                  {"pad close", 0},
                  {"pad read state after close", PAD_HANDLE},
                  {"pad close twice", PAD_HANDLE},
                  {"normal pad open again", 1},
                  {"normal pad read state", 0},
                  {"audio init", 0},
                  {"audio open length 0", 0x80260006},
                  {"audio open length 2^32-256", 0x80260006},
                  {"audio open format 0xff", 0x80260007},
                  {"audio open type -1", 0x8026000a},
                  // The user is not looked at.
                  {"audio open user -5", 0},
                  {"audio output garbage handle", AUDIO_HANDLE},
                  {"audio output buffer unmapped", AUDIO_POINTER},
                  {"audio output buffer running off the mapping", AUDIO_POINTER},
                  // Samples are only read.
                  {"audio output buffer read-only", 0x200},
                  {"audio outputs count 0", 0x80260005},
                  {"audio outputs count 2^32-1", 0x80260005},
                  {"audio outputs entries running off the mapping", AUDIO_POINTER},
                  {"audio volume array running off the mapping", AUDIO_POINTER},
                  {"audio volume -1", 0x80260009},
                  {"audio state out read-only", AUDIO_POINTER},
                  {"audio close", 0},
                  {"audio output after close", AUDIO_NOT_OPEN},
                  {"audio close twice", AUDIO_NOT_OPEN},
                  {"normal audio open", 0},
                  {"normal audio output", 0x200},
                  {"normal audio close", 0},
                  {"msg dialog init", 0},
                  {"msg dialog open parameter unmapped", DIALOG_NULL},
                  {"msg dialog open parameter running off the mapping", DIALOG_NULL},
                  {"msg dialog open", 0},
                  {"msg dialog result read-only", DIALOG_NULL},
                  {"normal msg dialog result", 0},
                  {"msg dialog terminate", 0},
                  {"msg dialog terminate twice", 0x80b80003},
                  {"save dialog init", 0},
                  // The names end where the game's memory does.
                  {"save dialog names running off the mapping", 0},
                  {"save dialog items unmapped", DIALOG_NULL},
                  {"save dialog open", 0},
                  {"save dialog result name buffer read-only", DIALOG_NULL},
                  {"save dialog result name buffer running off the mapping", DIALOG_NULL},
                  {"normal save dialog result", 0},
                  {"save dialog terminate", 0},
                  // A text buffer that could never receive the text.
                  {"text entry buffer read-only", IME_BAD},
                  {"text entry result read-only", IME_NOT_FINISHED},
                  {"text entry term", 0},
                  {"text entry buffer of 2^32-1 units at the edge", IME_BAD},
                  {"text entry result", IME_NOT_FINISHED},
                  {"text entry term again", 0},
                  {"text entry buffer unmapped", IME_BAD},
                  {"normal initial user", 0},
                  {"normal user", 1},
                  {"normal user name", 0},
                  {"normal system parameter", 0},
                  {"normal current tick", 0},
                  {"normal tick is set", 0},
              },
              {}, {"TOVI_AUDIO=none", "SDL_JOYSTICK_HIDAPI=0"});
}

// Checks the answers of the file calls and then, from the host's side, that no root was really
// moved or removed. The second part is needed because a call could answer a refusal and still have
// changed the disk.
TEST(HostileGuests, FilesAndMounts) {
  // Must live until the last check below, since its destructor deletes the folders being looked
  // at.
  const scratch_folders folders;
  // Two refusals protect the roots: writable mounts answer EBUSY, while anything in the game
  // folder answers EROFS because it is read-only. Leaving a mount by dot-dot is EACCES, but a path
  // that belongs to no mount is ENOENT. The two counts of descriptors must agree: 1021 files could
  // be opened and the same number must close again. After that the file is read once more from the
  // start and gives its 13 bytes.
  ExpectCases("hostile_files",
              {
                  {"mkdir in temp0", 0},
                  {"rename temp0 root with a trailing slash", KERNEL_EBUSY},
                  {"rename temp0 root with doubled slashes", KERNEL_EBUSY},
                  {"rename temp0 root spelled with a dot", KERNEL_EBUSY},
                  {"rename onto the download0 root", KERNEL_EBUSY},
                  {"rename onto the data root with a trailing slash", KERNEL_EBUSY},
                  {"rmdir data root", KERNEL_EBUSY},
                  {"rmdir temp0 root spelled with a dot", KERNEL_EINVAL},
                  {"rmdir extra mount root", KERNEL_EBUSY},
                  {"unlink download0 root", KERNEL_EBUSY},
                  {"rename extra mount root", KERNEL_EBUSY},
                  {"rename app0", KERNEL_EROFS},
                  {"rename hostapp with a trailing slash", KERNEL_EROFS},
                  {"rmdir app0", KERNEL_EROFS},
                  {"rename into app0", KERNEL_EROFS},
                  {"rename a relative game path", KERNEL_EROFS},
                  {"mkdir over the temp0 root", KERNEL_EEXIST},
                  {"open dot-dot out of temp0", KERNEL_EACCES},
                  {"open dot-dot out of temp0 with a trailing slash", KERNEL_EACCES},
                  {"stat dot-dot at the start of a relative path", KERNEL_EACCES},
                  {"open an absolute host path", KERNEL_ENOENT},
                  {"open the root", KERNEL_ENOENT},
                  {"mkdir three dots is a name", 0},
                  {"rmdir three dots", 0},
                  {"open path unmapped", KERNEL_EFAULT},
                  {"open path garbage", KERNEL_EFAULT},
                  {"open path wrapping past 2^64", KERNEL_EFAULT},
                  {"open path running off the mapping", KERNEL_EFAULT},
                  {"rename new path running off the mapping", KERNEL_EFAULT},
                  {"mkdir empty path", KERNEL_ENOENT},
                  {"mkdir 255-byte name", 0},
                  {"mkdir 256-byte name", KERNEL_ENAMETOOLONG},
                  {"open path of 1100 bytes", KERNEL_ENAMETOOLONG},
                  {"read descriptor -1", KERNEL_EBADF},
                  {"read descriptor 1024", KERNEL_EBADF},
                  {"read descriptor 0x7fffffff", KERNEL_EBADF},
                  {"lseek descriptor 2", KERNEL_EBADF},
                  {"close descriptor -5", KERNEL_EBADF},
                  {"close", 0},
                  {"close twice", KERNEL_EBADF},
                  {"read closed descriptor", KERNEL_EBADF},
                  {"fstat closed descriptor", KERNEL_EBADF},
                  {"getdirentries closed descriptor", KERNEL_EBADF},
                  {"read into read-only memory", KERNEL_EFAULT},
                  {"read into unmapped memory", KERNEL_EFAULT},
                  {"read running off the mapping", KERNEL_EFAULT},
                  {"read size 2^63", KERNEL_EINVAL},
                  {"read size ~0", KERNEL_EFAULT},
                  {"read wrapping past 2^64", KERNEL_EFAULT},
                  {"pread negative offset", KERNEL_EINVAL},
                  {"pread offset near 2^63", KERNEL_EINVAL},
                  {"read size 0", 0},
                  // The refused reads left the file position where it was.
                  {"read after the refusals", 5},
                  {"lseek whence 3", KERNEL_EINVAL},
                  {"lseek before the start", KERNEL_EINVAL},
                  {"fstat record read-only", KERNEL_EFAULT},
                  {"fstat record running off the mapping", KERNEL_EFAULT},
                  {"write to a read-only descriptor", KERNEL_EBADF},
                  {"stat record unmapped", KERNEL_EFAULT},
                  {"close the read file", 0},
                  {"write from unmapped memory", KERNEL_EFAULT},
                  {"write size 2^63", KERNEL_EINVAL},
                  {"write wrapping past 2^64", KERNEL_EFAULT},
                  {"ftruncate negative", KERNEL_EINVAL},
                  {"truncate to 2^62", KERNEL_EFBIG},
                  // The bytes before the unmapped page are written, as the host's own
                  // write does.
                  {"write running off the mapping", 8},
                  {"close the written file", 0},
                  {"getdirentries size 2^31-1 into a small buffer", KERNEL_EFAULT},
                  {"getdirentries negative size", KERNEL_EINVAL},
                  {"lseek a directory back to its start", 0},
                  {"getdirentries into read-only memory", KERNEL_EFAULT},
                  {"getdirentries position read-only", KERNEL_EFAULT},
                  {"lseek a directory negative", KERNEL_EINVAL},
                  {"lseek a directory past its end", 1ull << 40},
                  {"getdirentries past the end", 0},
                  {"lseek a directory to its start", 0},
                  {"normal getdirentries", 0},
                  {"close the directory", 0},
                  {"descriptors taken", 1021},
                  {"open with every descriptor taken", KERNEL_EMFILE},
                  {"descriptors closed", 1021},
                  {"normal read", 13},
                  {"normal read bytes", 0},
                  {"normal close", 0},
                  {"normal rename", 0},
                  {"normal rmdir", 0},
                  {"normal stat of the temp0 root", 0},
              },
              folders.arguments());
  // The roots are where they were.
  for (const std::string &root : {folders.user + "/temp0", folders.user + "/download0",
                                  folders.user + "/data", folders.extra, folders.game + "/data"}) {
    // The word struct is needed because the function stat has the same name. The record is fresh
    // for each root, though only the return value is used.
    struct stat st {};
    // Goes on after a missing root, so that all five are reported, each with its path.
    EXPECT_EQ(stat(root.c_str(), &st), 0) << root;
  }
}

// Follows save data from before it is initialised until after it is terminated, with bad requests
// at every stage. Afterwards the test opens up the view from the host and measures the memory file
// the guest left behind.
TEST(HostileGuests, SaveData) {
  // Three of these codes are about state and not about parameters: the library was not
  // initialised, the save is not mounted, or it is mounted already. The code for no memory is what
  // a read gives before the memory has been set up.
  constexpr uint64_t BAD = 0x809f0000, NOT_INITIALISED = 0x809f0001, NOT_MOUNTED = 0x809f0004,
                     EXISTS = 0x809f0007, NOT_FOUND = 0x809f0008, BAD_USER = 0x809f0011,
                     NO_MEMORY = 0x809f0012;
  // The saves land in the user folder, which has to be there still when the memory file is
  // measured after the run.
  const scratch_folders folders;
  // The row with the value 7 is a count of refused names and not a code. Offset and size are
  // checked together for the memory calls, so an offset of 1 with a size of ~0 is refused although
  // their sum wraps to 0. Writing 0 bytes exactly at the end is allowed. Growing the memory to 256
  // MiB must keep what was there: the byte 0x5a, written while it was small, is read again after
  // the growth, next to 0x77 at the new end.
  ExpectCases("hostile_savedata",
              {
                  {"mount before initialise", NOT_INITIALISED},
                  {"memory setup before initialise", NOT_INITIALISED},
                  {"terminate before initialise", NOT_INITIALISED},
                  {"initialise", 0},
                  {"mount request unmapped", BAD},
                  {"mount request running off the mapping", BAD},
                  {"mount result read-only", BAD},
                  {"mount result running off the mapping", BAD},
                  {"mount name unmapped", BAD},
                  {"mount name running off the mapping", BAD},
                  {"mount names that leave the folder refused", 7},
                  {"mount title leaving the user folder", BAD},
                  {"mount title with a separator", BAD},
                  {"mount title unmapped", BAD},
                  {"mount user -5", BAD_USER},
                  {"mount user INT_MIN", BAD_USER},
                  {"normal mount", 0},
                  {"normal mount point", 0},
                  {"mount it twice", EXISTS},
                  {"rename the save root", KERNEL_EBUSY},
                  {"rename onto the save root", KERNEL_EBUSY},
                  {"rmdir the save root", KERNEL_EBUSY},
                  {"open dot-dot out of the save", KERNEL_EACCES},
                  {"unmount /savedata16", NOT_FOUND},
                  {"unmount /savedata-1", NOT_FOUND},
                  {"unmount /savedata00", NOT_FOUND},
                  {"unmount mount point unmapped", NOT_FOUND},
                  {"set param mount point unmapped", NOT_MOUNTED},
                  {"set param type 5", BAD},
                  {"set param type ~0", BAD},
                  {"set param whole record of 1327 bytes", BAD},
                  {"set param whole record running off the mapping", BAD},
                  {"set param user value of 3 bytes", BAD},
                  {"set param title unmapped", BAD},
                  {"set param title of 2^63 bytes", 0},
                  {"set param detail of size 0", 0},
                  {"icon of 2^63 bytes", BAD},
                  {"icon running off the mapping", BAD},
                  {"icon record unmapped", BAD},
                  {"icon on an unmounted point", NOT_MOUNTED},
                  {"search names running off the mapping", BAD},
                  {"search names wrapping past 2^64", BAD},
                  {"search pattern unmapped", BAD},
                  {"search result read-only", BAD},
                  {"memory get before setup", NO_MEMORY},
                  {"memory setup of 0 bytes", BAD},
                  {"memory setup of 2^63 bytes", BAD},
                  {"memory setup of ~0 bytes", BAD},
                  {"memory setup parameter unmapped", BAD},
                  {"normal memory setup", 0},
                  {"memory get negative offset", BAD},
                  {"memory get past the end", BAD},
                  {"memory get offset 1 size ~0", BAD},
                  {"memory get offset 2^63-1", BAD},
                  {"memory get into read-only memory", BAD},
                  {"memory get running off the mapping", BAD},
                  {"memory set from unmapped memory", BAD},
                  {"memory set running off the mapping", BAD},
                  {"memory set wrapping past 2^64", BAD},
                  {"memory set of 0 bytes at the end", 0},
                  {"delete name unmapped", BAD},
                  {"delete name leaving the folder", BAD},
                  {"delete request running off the mapping", BAD},
                  {"normal set param", 0},
                  {"normal memory set", 0},
                  {"normal memory get", 0},
                  {"normal memory byte", 0x5a},
                  {"memory setup of 256 MiB", 0},
                  {"memory set at the end of 256 MiB", 0},
                  {"memory get at the end of 256 MiB", 0},
                  {"memory byte at the end of 256 MiB", 0x77},
                  {"earlier memory byte kept", 0x5a},
                  {"normal unmount", 0},
                  {"unmount twice", NOT_FOUND},
                  {"set param after unmount", NOT_MOUNTED},
                  {"normal terminate", 0},
              },
              folders.arguments());
  // A change to a large memory the game barely used keeps its file sparse.
  struct stat st {};
  // An ASSERT, because the two checks after it would read an empty record if the file did not
  // exist.
  ASSERT_EQ(stat((folders.user + "/savedata/1/UNKNOWN.memory/memory.dat").c_str(), &st), 0);
  // 1 << 28 is 268435456 bytes, the 256 MiB of the guest's last memory setup. The file has to show
  // the full size even though hardly anything was written to it.
  EXPECT_EQ(st.st_size, 1 << 28);
  // The size alone cannot show holes, so this looks at the space really taken. st_blocks counts
  // units of 512 bytes whatever the file system's own block size is. The limit of 16 MiB is far
  // above what a few written bytes need and far below 256 MiB, so it fails if the whole memory is
  // written out on a change.
  EXPECT_LT(st.st_blocks * 512, 16 << 20);
}

}  // namespace
}  // namespace hostile_guest_test
