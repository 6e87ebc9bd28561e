// The runner boots hostile guest programs, one per family: each case calls
// with a pointer the game may not use that way (read-only, unmapped, running
// off its mapping, garbage) or a garbage, foreign or stale handle, and must
// answer its code; the family's normal calls still succeed afterwards in the
// same process, and the run ends by the guest's own exit, never a signal.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::ProcessResult;
using testing_support::RunProgram;

struct expected_case {
  const char *name;
  uint64_t result;
};

constexpr uint64_t KERNEL_EFAULT = 0x8002000e, KERNEL_EINVAL = 0x80020016,
                   KERNEL_ESRCH = 0x80020003, KERNEL_EACCES = 0x8002000d, POSIX_FAIL = 0xffffffff;

void ExpectCases(const std::string &program, const std::vector<expected_case> &cases) {
  const ProcessResult r =
      RunProgram({BuiltProgram("runner"), std::string(TOVI_GUEST_DIR) + "/" + program + ".bin",
                  "--timeout", "0", "--cpu-only"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(program.substr(0, 7) + " " + program.substr(8) + ": done\n"),
            std::string::npos)
      << r.out;
  for (const expected_case &c : cases) {
    char line[160];
    snprintf(line, sizeof line, "%s: 0x%016" PRIx64 "\n", c.name, c.result);
    EXPECT_NE(r.out.find(line), std::string::npos) << "expected " << line << r.out;
  }
}

TEST(HostileGuests, Memory) {
  ExpectCases("hostile_memory", {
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
                                    {"normal map flexible", 0},
                                    {"normal virtual query", 0},
                                    {"normal release", 0},
                                    {"normal allocate", 0},
                                    {"normal memory type", 0},
                                    {"normal batch", 0},
                                });
}

TEST(HostileGuests, Threads) {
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

TEST(HostileGuests, SynchronisationObjects) {
  ExpectCases("hostile_sync", {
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
                                  {"sema create out read-only", KERNEL_EFAULT},
                                  {"sema create name unmapped", KERNEL_EFAULT},
                                  {"flag create out unmapped", KERNEL_EFAULT},
                                  {"flag create name running off the mapping", KERNEL_EFAULT},
                                  {"normal flag create", 0},
                                  {"flag poll out read-only", KERNEL_EFAULT},
                                  {"flag wait timeout unmapped", KERNEL_EFAULT},
                                  {"normal sema create", 0},
                                  {"sema wait timeout read-only", KERNEL_EFAULT},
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
                              });
}

TEST(HostileGuests, TimeAndKernel) {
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
                                    {"normal clock gettime", 0},
                                    {"normal clock is set", 0},
                                    {"normal nanosleep", 0},
                                    {"normal sigprocmask", 0},
                                    {"normal sysctl", 0},
                                });
}

TEST(HostileGuests, Ajm) {
  constexpr uint64_t INVALID = 0x80930005;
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
                                 {"normal instance destroy", 0},
                                 {"normal finalize", 0},
                             });
}

TEST(HostileGuests, VideoDecoder) {
  constexpr uint64_t ARGUMENT = 0x80c1000f, HANDLE = 0x80c10003, AU_POINTER = 0x80c1000a;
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
                                      {"normal query", 0},
                                      {"normal create again", 0},
                                      {"normal flush", 0},
                                      {"normal delete again", 0},
                                  });
}

TEST(HostileGuests, ServicesAndClock) {
  constexpr uint64_t USER_BAD = 0x80960005, SYSTEM_BAD = 0x80a10003, RTC_NULL = 0x80b50002;
  ExpectCases("hostile_services", {
                                      {"initial user out read-only", USER_BAD},
                                      {"initial user out unmapped", USER_BAD},
                                      {"user name running off the mapping", USER_BAD},
                                      {"system parameter out read-only", SYSTEM_BAD},
                                      {"current tick out read-only", RTC_NULL},
                                      {"current tick out running off the mapping", RTC_NULL},
                                      {"normal initial user", 0},
                                      {"normal user", 1},
                                      {"normal user name", 0},
                                      {"normal system parameter", 0},
                                      {"normal current tick", 0},
                                      {"normal tick is set", 0},
                                  });
}

}  // namespace
