/*
 * Checks that an out-of-memory notice is shown once even when several threads ask for it together,
 * and that its text carries the requested size. A recording function replaces the real display and
 * stores what it gets in globals, which are read after the threads are joined. The replacement is
 * taken out again at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/out_of_memory.h"

namespace {

std::atomic<int> g_shown{0};
std::string g_title;
std::string g_text;

void RecordNotice(const char* title, const char* text) {
    ++g_shown;
    g_title = title;
    g_text = text;
}

TEST(OutOfMemoryNotice, ShownOnceWithTheSizeInMebibytes) {
    Common::ReleaseMode::SetNoticeShowerForTesting(&RecordNotice);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        // The 4,095 bytes above 512 MiB must vanish in the rounding, since the text says 512 MB.
        callers.emplace_back(
            [] { Common::ReleaseMode::ShowOutOfMemoryNotice((512ull << 20) + 4095); });
    }
    for (auto& t : callers) {
        t.join();
    }
    Common::ReleaseMode::ShowOutOfMemoryNotice(1ull << 30); // later calls show nothing
    EXPECT_EQ(g_shown, 1);
    EXPECT_EQ(g_title, "Valdrun Brann: out of memory");
    EXPECT_EQ(
        g_text.rfind("Windows could not give the game 512 MB of memory for the graphics card, "
                     "so the game has to close.\n\nWhat usually helps:\n",
                     0),
        0u);
    EXPECT_NE(g_text.find("\"Automatically manage paging file size\"\n- keep at least 20 GB free "
                          "on C:\n\nuser\\last_run.log has the details - please attach it to a "
                          "bug report."),
              std::string::npos);
    Common::ReleaseMode::SetNoticeShowerForTesting(nullptr);
}

} // namespace
