// The probes' folder of compiled GLSL: what it keeps comes back whole, a
// damaged file, or one that is no regular file, is no file and is replaced
// (and never stops a reader), writers of one digest at once leave one whole
// file that their readers always find, and a folder that cannot be written or
// a full disk loses nothing but the keeping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "support/spirv_store.h"
#include "support/subprocess.h"

namespace {

using testing_support::SpirvFolderStore;
using Digest = Vulkan::GlslWordStore::Digest;

constexpr Digest kDigest = {0x0123'4567'89ab'cdefull, 0xfedc'ba98'7654'3210ull};
const std::vector<u32> kWords = {0x07230203, 0x00010300, 0x00080001, 12, 0, 0x20011, 1};

std::vector<char> ReadFile(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void WriteFile(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(SpirvFolderStore, KeepsWordsUnderTheirDigestAlone) {
    const std::string folder = testing_support::ScratchPath("spirv-store-keeps") + "/a/b";
    // Empty at the start, also when the test runs again in one process.
    std::filesystem::remove_all(folder);
    SpirvFolderStore store{folder};
    EXPECT_FALSE(store.Load(kDigest));
    store.Save(kDigest, kWords);
    EXPECT_EQ(store.Load(kDigest), kWords);
    EXPECT_FALSE(store.Load({kDigest[0], kDigest[1] + 1}));
    EXPECT_FALSE(store.Load({kDigest[0] + 1, kDigest[1]}));
    // Another store on the folder (another process) finds it.
    EXPECT_EQ(SpirvFolderStore{folder}.Load(kDigest), kWords);
    // A later save replaces it.
    const std::vector<u32> other = {0x07230203, 0x00010300, 0, 5, 0};
    store.Save(kDigest, other);
    EXPECT_EQ(store.Load(kDigest), other);
    // Only the file itself stays: no temporary is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{folder},
                            std::filesystem::directory_iterator{}),
              1);
}

TEST(SpirvFolderStore, ADamagedFileIsNoFileAndTheNextSaveReplacesIt) {
    const std::string folder = testing_support::ScratchPath("spirv-store-damage");
    SpirvFolderStore store{folder};
    store.Save(kDigest, kWords);
    const std::string path = store.PathOf(kDigest);
    const std::vector<char> whole = ReadFile(path);
    ASSERT_EQ(whole.size(), SpirvFolderStore::kHeaderBytes + kWords.size() * sizeof(u32));
    const auto set_word64 = [](std::vector<char>& bytes, std::size_t index, u64 value) {
        std::memcpy(bytes.data() + index * sizeof(u64), &value, sizeof(value));
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<char>&)> damage;
    };
    const Case cases[] = {
        {"empty", [](std::vector<char>& b) { b.clear(); }},
        {"a header cut short", [](std::vector<char>& b) { b.resize(20); }},
        {"the words cut short", [](std::vector<char>& b) { b.pop_back(); }},
        {"a byte after the words", [](std::vector<char>& b) { b.push_back(0); }},
        {"another magic", [&](std::vector<char>& b) { set_word64(b, 0, 0x1234); }},
        {"another digest's file", [&](std::vector<char>& b) { set_word64(b, 2, 7); }},
        {"a count beyond the bound",
         [&](std::vector<char>& b) { set_word64(b, 3, SpirvFolderStore::kMaxWords + 1); }},
        {"a count whose bytes wrap to the header's end",
         [&](std::vector<char>& b) {
             set_word64(b, 3, u64{1} << 62);
             b.resize(SpirvFolderStore::kHeaderBytes);
         }},
        {"a count of more words than there are",
         [&](std::vector<char>& b) { set_word64(b, 3, kWords.size() + 1); }},
        {"a word changed",
         [](std::vector<char>& b) { b[SpirvFolderStore::kHeaderBytes + 13] ^= 1; }},
        {"another checksum", [&](std::vector<char>& b) { set_word64(b, 4, 0); }},
        {"the reserved word set", [&](std::vector<char>& b) { set_word64(b, 5, 1); }},
    };
    for (const Case& c : cases) {
        std::vector<char> bytes = whole;
        c.damage(bytes);
        WriteFile(path, bytes);
        EXPECT_FALSE(store.Load(kDigest)) << c.what;
        store.Save(kDigest, kWords);
        EXPECT_EQ(store.Load(kDigest), kWords) << c.what;
    }
}

TEST(SpirvFolderStore, WritersOfOneDigestAtOnceLeaveOneWholeFileTheirReadersAlwaysFind) {
    // Each thread has a store of its own on one folder, as the tests make
    // them; once a thread's save has renamed its file into place, the digest
    // always has a whole file, one writer's module, whatever the others
    // write. Module i holds 1024 + 512 i words of i + 1 after its magic.
    const std::string folder = testing_support::ScratchPath("spirv-store-writers");
    std::vector<std::vector<u32>> modules;
    for (u32 i = 0; i < 8; ++i) {
        std::vector<u32> words(1024 + i * 512, i + 1);
        words[0] = 0x07230203;
        modules.push_back(std::move(words));
    }
    const auto whole = [](const std::vector<u32>& words) {
        return words.size() >= 1024 && words.size() % 512 == 0 &&
               words.back() == (words.size() - 1024) / 512 + 1;
    };
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (const std::vector<u32>& words : modules) {
        threads.emplace_back([&folder, &words, &missing, &whole] {
            SpirvFolderStore store{folder};
            for (int round = 0; round < 200; ++round) {
                store.Save(kDigest, words);
                const std::optional<std::vector<u32>> read = store.Load(kDigest);
                if (!read || !whole(*read)) {
                    missing.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(missing.load(), 0);
    const std::optional<std::vector<u32>> last = SpirvFolderStore{folder}.Load(kDigest);
    ASSERT_TRUE(last);
    EXPECT_NE(std::find(modules.begin(), modules.end(), *last), modules.end());
    // No temporary is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{folder},
                            std::filesystem::directory_iterator{}),
              1);
}

TEST(SpirvFolderStore, AFolderThatCannotBeWrittenKeepsNothingAndSaysNothing) {
    // The folder's place is a file: neither the folder nor a file in it can be
    // made.
    const std::string blocker = testing_support::ScratchPath("spirv-store-blocker");
    WriteFile(blocker, {'x'});
    SpirvFolderStore store{blocker + "/store"};
    store.Save(kDigest, kWords);
    EXPECT_FALSE(store.Load(kDigest));
    EXPECT_EQ(ReadFile(blocker), std::vector<char>{'x'});
}

TEST(SpirvFolderStore, AFileThatIsNoRegularFileIsNoFileAndNeverBlocks) {
    const std::string folder = testing_support::ScratchPath("spirv-store-special");
    std::filesystem::create_directories(folder);
    SpirvFolderStore store{folder};
    const std::string path = store.PathOf(kDigest);
    struct Case {
        const char* what;
        std::function<void()> make;
        bool replaceable;
    };
    const Case cases[] = {
        {"a folder", [&] { std::filesystem::create_directory(path); }, false},
        {"a fifo without a writer", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, true},
        {"a link to a fifo",
         [&] {
             ASSERT_EQ(mkfifo((path + ".fifo").c_str(), 0600), 0);
             std::filesystem::create_symlink(path + ".fifo", path);
         },
         true},
        {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
         true},
        {"a link to nothing", [&] { std::filesystem::create_symlink(path + ".none", path); }, true},
        {"a link to itself", [&] { std::filesystem::create_symlink(path, path); }, true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        c.make();
        auto load = std::async(std::launch::async, [&] { return store.Load(kDigest); });
        // A load is a few system calls; this bound is far beyond any run.
        const bool finished = load.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!finished) {
            // Let the reader out of the fifo's open.
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                close(writer);
            }
        }
        EXPECT_TRUE(finished) << c.what;
        EXPECT_FALSE(load.get()) << c.what;
        if (c.replaceable) {
            store.Save(kDigest, kWords);
            EXPECT_EQ(store.Load(kDigest), kWords) << c.what;
        }
    }
}

// In a child: a save past a file size limit (a full disk's stand-in) keeps
// the old file and leaves no temporary beside it.
[[noreturn]] void SaveOnAFullDisk(const std::string& folder) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    SpirvFolderStore store{folder};
    std::vector<u32> big(8192, 7);
    big[0] = 0x07230203;
    store.Save(kDigest, big);
    const bool old_kept = store.Load(kDigest) == kWords;
    const auto files = std::distance(std::filesystem::directory_iterator{folder},
                                     std::filesystem::directory_iterator{});
    std::_Exit(old_kept && files == 1 ? 0 : 1);
}

TEST(SpirvFolderStore, AFullDiskKeepsTheOldFileAndLeavesNoTemporary) {
    const std::string folder = testing_support::ScratchPath("spirv-store-full");
    SpirvFolderStore{folder}.Save(kDigest, kWords);
    EXPECT_EXIT(SaveOnAFullDisk(folder), ::testing::ExitedWithCode(0), "");
}

} // namespace
