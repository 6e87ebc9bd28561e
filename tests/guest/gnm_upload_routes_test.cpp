// The upload and readback routes behind their switches through the real
// runner: deferred uploads (ORVANE_DEFERRED_PROTECT, read by the recording
// thread) in the barrier form and in the transfer form
// (ORVANE_TRANSFER_COALESCE, which also records the command processor's
// buffer copies as grouped transfers), with the deferred-copy census
// (ORVANE_DEFERRED_COPY_CENSUS); and the readback early cut
// (ORVANE_READBACK_EARLY_CUT) over the offloaded read road, armed by each
// prepared read window and taken by the dispatch tails (1) or by the back's
// late calls (2, the A2 executor). Each route leaves the guest lines of the
// default route (what the guests read back and checked, their pixel
// checksums), and its statistics lines count what the run did.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "guest/gnm_guest_run.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace gnm_upload_routes_test {
namespace {

using gnm_guest_test::CanRun;
using gnm_guest_test::RunGuest;

// The guest's own lines: what it read, checked and summed, without the
// runner's lines between them.
std::string GuestLines(const std::string &out) {
  const size_t begin = out.find("Entering original x86-64 code");
  const size_t end = out.find("Runtime: guest requested exit");
  std::istringstream in(out.substr(begin == std::string::npos ? 0 : begin,
                                   end == std::string::npos ? std::string::npos : end - begin));
  std::string lines;
  std::string line;
  std::getline(in, line);  // the entry line itself
  while (std::getline(in, line)) {
    if (line.rfind("Runtime:", 0) == 0 || line.rfind("GPU:", 0) == 0) continue;
    lines += line + "\n";
  }
  return lines;
}

void ExpectClean(const testing_support::ProcessResult &run) {
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("STOP:"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
  EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
}

// The numbers of a line matched by `pattern` (one group per number); empty
// when the line is missing.
std::vector<unsigned long long> Numbers(const std::string &err, const std::string &pattern) {
  std::smatch m;
  std::vector<unsigned long long> numbers;
  if (!std::regex_search(err, m, std::regex(pattern))) return numbers;
  for (size_t i = 1; i < m.size(); ++i) numbers.push_back(std::strtoull(m[i].str().c_str(), 0, 10));
  return numbers;
}

struct Guest {
  const char *image;
  const char *guest_case;
  std::vector<std::string> env;
  bool cp_copies;  // the command processor copies buffers on the GPU
};

// A dispatch guest (its results read back by the CPU), a draw guest whose
// DMA copies read the drawn target, and textured frames whose pixels are
// summed.
const std::vector<Guest> &Guests() {
  static const std::vector<Guest> guests = {
      {"gnm_compute", "", {"TOVI_READBACKS=2", "TOVI_READBACK_LINEAR=1"}, false},
      {"gnm_readback", "dma", {"TOVI_READBACK_LINEAR=1"}, true},
      {"gnm_readback", "memo", {"TOVI_READBACK_LINEAR=1"}, false},
  };
  return guests;
}

testing_support::ProcessResult RunRoute(const Guest &guest, const std::vector<std::string> &route) {
  std::vector<std::string> env = guest.env;
  env.insert(env.end(), {"ORVANE_ASYNC_RECORDING=1", "TOVI_VK_VALIDATION=1",
                         "TOVI_VK_VALIDATION_SYNC=1", "TOVI_GPU_LOG=info"});
  env.insert(env.end(), route.begin(), route.end());
  return RunGuest(guest.image, guest.guest_case, {}, TOVI_DEMO_APP0, env);
}

bool Has(const std::vector<std::string> &route, const std::string &entry) {
  for (const std::string &e : route) {
    if (e == entry) return true;
  }
  return false;
}

const char *const kForms =
    "TransferForms \\(at the report\\): buffer copies ([0-9]+) as transfers, ([0-9]+) between "
    "barriers \\| deferred uploads ([0-9]+) as transfers, ([0-9]+) between barriers";
const char *const kCensus =
    "DeferredCopyCensus: copies=([0-9]+) bytes=([0-9]+) upload_ahead=([0-9]+) "
    "unreadable=([0-9]+) \\| bound=([0-9]+) changed=([0-9]+) copied_after_label=([0-9]+) "
    "changed_after_label=([0-9]+) max_labels_between=([0-9]+) \\(at the report\\)";

// Deferred uploads in both forms, the census over them and the grouped
// buffer copies, on the recording worker and behind the split command
// processor: the guests read, check and sum what they do on the default
// route, with the validation layer's synchronisation checks silent; the
// report counts the uploads and copies of each form and the census counts
// every deferred copy, each window hashed.
TEST(GnmUploadRoutes, DeferredUploadsAndGroupedTransfersLeaveTheDefaultRoutesBytes) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> routes = {
      {"ORVANE_DEFERRED_PROTECT=1"},
      {"ORVANE_DEFERRED_PROTECT=1", "ORVANE_DEFERRED_COPY_CENSUS=1"},
      {"ORVANE_TRANSFER_COALESCE=1"},
      {"ORVANE_DEFERRED_PROTECT=1", "ORVANE_DEFERRED_COPY_CENSUS=1", "ORVANE_TRANSFER_COALESCE=1"},
      {"ORVANE_DEFERRED_PROTECT=1", "ORVANE_DEFERRED_COPY_CENSUS=1", "ORVANE_TRANSFER_COALESCE=1",
       "ORVANE_CP_SPLIT=2"},
  };
  for (const Guest &guest : Guests()) {
    SCOPED_TRACE(std::string(guest.image) + " " + guest.guest_case);
    const auto reference = RunRoute(guest, {});
    ExpectClean(reference);
    EXPECT_EQ(reference.err.find("TransferForms"), std::string::npos) << reference.err;
    EXPECT_EQ(reference.err.find("DeferredCopyCensus"), std::string::npos) << reference.err;
    for (const std::vector<std::string> &route : routes) {
      std::string name;
      for (const std::string &e : route) name += e + " ";
      SCOPED_TRACE(name);
      const auto run = RunRoute(guest, route);
      ExpectClean(run);
      EXPECT_EQ(GuestLines(run.out), GuestLines(reference.out));
      const bool deferred = Has(route, "ORVANE_DEFERRED_PROTECT=1");
      const bool coalesce = Has(route, "ORVANE_TRANSFER_COALESCE=1");
      const std::vector<unsigned long long> forms = Numbers(run.err, kForms);
      ASSERT_EQ(forms.size(), 4u) << run.err;
      // Every copy and deferred upload took the form its switch names.
      EXPECT_EQ(forms[coalesce ? 1 : 0], 0u) << run.err;
      EXPECT_EQ(forms[coalesce ? 3 : 2], 0u) << run.err;
      if (guest.cp_copies) {
        EXPECT_GT(forms[coalesce ? 0 : 1], 0u) << run.err;
      }
      if (deferred) {
        EXPECT_GT(forms[coalesce ? 2 : 3], 0u) << run.err;
      } else {
        EXPECT_EQ(forms[2] + forms[3], 0u) << run.err;
      }
      const std::vector<unsigned long long> census = Numbers(run.err, kCensus);
      if (!Has(route, "ORVANE_DEFERRED_COPY_CENSUS=1")) {
        EXPECT_TRUE(census.empty()) << run.err;
        continue;
      }
      ASSERT_EQ(census.size(), 9u) << run.err;
      const unsigned long long copies = census[0], bytes = census[1], bound = census[4];
      EXPECT_GT(copies, 0u) << run.err;
      EXPECT_GE(bytes, copies) << run.err;
      // Each deferred upload carries at least one copy, each copy lies in
      // its call's range, and the guest's bytes are readable.
      EXPECT_GE(copies, forms[2] + forms[3]) << run.err;
      EXPECT_EQ(bound, copies) << run.err;
      EXPECT_EQ(census[3], 0u) << run.err;
    }
  }
}

// The readback early cut over the offloaded read road: each read window the
// preparation publishes is armed, a dispatch that writes it asks for the
// cut, and the cut is taken at the dispatch's end (mode 1, also behind the
// split command processor) or before the A2 executor's next record (mode
// 2). The dispatch guest and the arena guest read back the default route's
// words, and the cut line counts cuts.
TEST(GnmUploadRoutes, TheReadbackEarlyCutLeavesTheDefaultRoutesBytes) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  struct Row {
    std::vector<std::string> route;
    bool cuts;  // the route takes cuts
  };
  const std::vector<Row> rows = {
      {{"ORVANE_READBACK_OFFLOAD=1"}, false},
      {{"ORVANE_READBACK_OFFLOAD=1", "ORVANE_READBACK_EARLY_CUT=1"}, true},
      {{"ORVANE_READBACK_OFFLOAD=1", "ORVANE_READBACK_EARLY_CUT=1", "ORVANE_CP_SPLIT=2"}, true},
      {{"ORVANE_READBACK_OFFLOAD=1", "ORVANE_READBACK_EARLY_CUT=2", "ORVANE_CP_SPLIT=2",
        "ORVANE_A2=1"},
       true},
      // Mode 2 without a late caller arms and asks, and nothing cuts.
      {{"ORVANE_READBACK_OFFLOAD=1", "ORVANE_READBACK_EARLY_CUT=2"}, false},
  };
  struct Image {
    const char *image;
    std::vector<std::string> env;
  };
  const std::vector<Image> images = {
      {"gnm_compute", {"TOVI_READBACKS=2", "TOVI_READBACK_LINEAR=1"}},
      {"gnm_arena", {"TOVI_READBACKS=2", "TOVI_GUEST_FRAMES=40"}},
  };
  const std::regex cut_line("q7 readback early cuts \\(cumulative\\): ([0-9]+)");
  for (const Image &image : images) {
    SCOPED_TRACE(image.image);
    std::vector<std::string> env = image.env;
    env.insert(env.end(), {"TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info"});
    const auto reference = RunGuest(image.image, "", {}, TOVI_DEMO_APP0, env);
    ExpectClean(reference);
    for (const Row &row : rows) {
      std::string name;
      for (const std::string &e : row.route) name += e + " ";
      SCOPED_TRACE(name);
      std::vector<std::string> route_env = env;
      route_env.insert(route_env.end(), row.route.begin(), row.route.end());
      const auto run = RunGuest(image.image, "", {}, TOVI_DEMO_APP0, route_env);
      ExpectClean(run);
      EXPECT_EQ(GuestLines(run.out), GuestLines(reference.out));
      std::smatch m;
      const bool found = std::regex_search(run.err, m, cut_line);
      EXPECT_EQ(found, row.cuts) << run.err;
      if (found) {
        EXPECT_GE(std::stoull(m[1].str()), 1u) << run.err;
      }
      EXPECT_EQ(run.err.find("q7c early cut deferred"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace gnm_upload_routes_test
