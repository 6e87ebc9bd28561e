// The GnmDriver registration against the console's record list
// (gnmdriver_entry_points.txt): every record in order with its library and
// module, the stubs' answers and log lines, per-library counts, the
// records registered twice, and the three small answers. Runs with
// TOVI_GPU_LOG=trace.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/registration.h"
#include "core/loader/symbols_resolver.h"
#include "video_core/amdgpu/cp/liverpool.h"

namespace {

using Core::Loader::SymbolsResolver;

// Reads the expected records from a text list and walks them side by side with the symbol table
// that one registration call fills. The suite's setup notes how many symbols exist beforehand,
// registers the library once, and both tests then share that result. Record number i must sit at
// that starting count plus i, so list order is part of what is checked. Records whose kind is a
// known stub are also called through their registered address, and their answer and captured log
// line are compared.
struct Record {
  std::string library, nid, name, kind;
};

// A list that cannot be opened yields an empty vector, not an error; the caller's check for 254
// records is what turns that into a failure.
std::vector<Record> Records() {
  std::vector<Record> records;
  std::ifstream in(TOVI_GNM_RECORDS);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("//", 0) == 0 || line.empty()) continue;
    std::istringstream fields(line);
    Record r;
    // Fields are split on whitespace. A line with fewer than four leaves the rest empty, and a
    // kind that kStubKinds lacks is simply not called.
    fields >> r.library >> r.nid >> r.name >> r.kind;
    records.push_back(r);
  }
  return records;
}

// The stub kinds: level and answer (void kinds answer nothing).
struct StubKind {
  const char *level;
  const char *message;
  // False selects a call through a void function pointer, and value is then never compared.
  bool returns;
  u32 value;
};
// Keys are case-sensitive: "tV" answers 0x80D13FFF while "tv" answers nothing. A kind missing here
// marks a record whose binding is checked but which the loop does not call.
const std::map<std::string, StubKind> kStubKinds = {
    {"tX", {"Trace", "called", true, 0x8EEE00FF}},   {"t0", {"Trace", "called", true, 0}},
    {"tV", {"Trace", "called", true, 0x80D13FFF}},   {"tI", {"Trace", "called", true, 0x80000000}},
    {"tR", {"Trace", "called", true, 0x80D1500F}},   {"tC", {"Trace", "called", true, 0x80D15001}},
    {"tM", {"Trace", "called", true, 0xFFFFFFFF}},   {"t8", {"Trace", "called", true, 0x800000}},
    {"tv", {"Trace", "called", false, 0}},           {"e0", {"Error", "(STUBBED) called", true, 0}},
    {"sv", {"Trace", "(STUBBED) called", false, 0}},
};

class GnmRegistration : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must be read before RegisterLib: the table is shared by the process and may already hold
    // other symbols, so the records start at this index and not at 0.
    first = SymbolsResolver::Count();
    Libraries::GnmDriver::RegisterLib(Core::Loader::GetSymbolsResolver());
  }
  static void TearDownTestSuite() { AmdGpu::liverpool.reset(); }
  static inline u32 first = 0;
};

TEST_F(GnmRegistration, EveryRecordInOrderAndEveryStubAnswers) {
  const auto records = Records();
  // Both counts are asserted, not just expected, so the loop's At(first + i) stays within the
  // symbols this registration added.
  ASSERT_EQ(records.size(), 254u);
  ASSERT_EQ(SymbolsResolver::Count() - first, 254u);
  std::map<std::string, int> per_library;
  std::map<std::string, u64> address_of;
  int stubs = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record &r = records[i];
    const auto &got = SymbolsResolver::At(first + static_cast<u32>(i));
    EXPECT_EQ(got.nid, r.nid) << r.name;
    EXPECT_EQ(got.library, r.library) << r.name;
    EXPECT_EQ(got.module, "libSceGnmDriver") << r.name;
    ASSERT_NE(got.address, 0u) << r.name;
    ++per_library[r.library];
    // A name listed twice binds the same code under both libraries.
    const auto [it, fresh] = address_of.emplace(r.name, got.address);
    // The library count above already includes the repeat, but the stub is not called or counted a
    // second time.
    if (!fresh) {
      EXPECT_EQ(it->second, got.address) << r.name;
      continue;
    }
    const auto kind = kStubKinds.find(r.kind);
    if (kind == kStubKinds.end()) continue;
    ++stubs;
    testing::internal::CaptureStderr();
    u32 answer = 0;
    if (kind->second.returns) {
      // The call passes no arguments whatever the symbol's own parameters are, which works only
      // for kinds that read none.
      answer = reinterpret_cast<u32 (*)()>(got.address)();
    } else {
      reinterpret_cast<void (*)()>(got.address)();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (kind->second.returns) {
      EXPECT_EQ(answer, kind->second.value) << r.name;
    }
    const std::string line = std::string("GPU [Lib.GnmDriver] <") + kind->second.level + "> ";
    EXPECT_EQ(err.rfind(line, 0), 0u) << r.name << ": " << err;
    // The space before the name and the colon after it keep a longer name that merely contains
    // this one from matching.
    EXPECT_NE(err.find(" " + r.name + ": " + kind->second.message + "\n"), std::string::npos)
        << r.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << r.name << ": " << err;
  }
  EXPECT_EQ(stubs, 183);
  // The counts add up to the 254 records, and comparing whole maps also fails on a library name
  // that is not expected here.
  const std::map<std::string, int> expected = {{"libSceGnmDriver", 238},
                                               {"libSceGnmDebugModuleReset", 1},
                                               {"libSceGnmDebugReset", 2},
                                               {"libSceGnmDriverCompat", 2},
                                               {"libSceGnmDriverResourceRegistration", 8},
                                               {"libSceGnmGetGpuCoreClockFrequency", 1},
                                               {"libSceGnmWaitFreeSubmit", 2}};
  EXPECT_EQ(per_library, expected);
  // Either library name of a record listed twice resolves to the same code.
  EXPECT_EQ(SymbolsResolver::Resolve("Fwvh++m9IQI#libSceGnmGetGpuCoreClockFrequency"),
            reinterpret_cast<u64>(&Libraries::GnmDriver::sceGnmGetGpuCoreClockFrequency));
  EXPECT_EQ(SymbolsResolver::Resolve("HlTPoZ-oY7Y#libSceGnmDriver"),
            reinterpret_cast<u64>(&Libraries::GnmDriver::sceGnmDrawIndex));
}

TEST_F(GnmRegistration, SmallAnswers) {
  using namespace Libraries::GnmDriver;
  EXPECT_EQ(sceGnmGetGpuCoreClockFrequency(), 800'000'000u);
  EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
  // Asked twice on purpose: the address must stay the same from call to call.
  EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
  testing::internal::CaptureStderr();
  // The mask comes back unchanged, and the log shows it in decimal, so 0x3F appears as 63.
  EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(0, 0x3F), 0x3F);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("<Info>"), std::string::npos) << err;
  EXPECT_NE(err.find("called, logical_cu_mask: 63\n"), std::string::npos) << err;
  EXPECT_NE(AmdGpu::liverpool, nullptr);
}

}  // namespace
