// The blob store in a scratch cache folder: saves from many threads land
// byte-exact, Close runs the queued writes, a killed writer leaves only whole
// blobs (its temporaries removed by the next Open), a write refused by the
// file size limit is logged and the writer goes on, folder naming, prefetch
// modes, and a folder of hostile entries (directories, FIFOs, oversized and
// linked files, names that would leave the folder) read without a stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"

namespace vk_blob_store_test {

namespace fs = std::filesystem;
using Storage::BlobType;
using Storage::DataBase;

// A cache user folder of the test's own, the game's serial filled in.
class BlobStoreTest : public ::testing::Test {
public:
    void SetUp() override {
        char pattern[] = "/tmp/tovi_blob_store_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root);
        auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
        elf->filled = true;
        elf->serial = "QPRT07351";
        unsetenv("ORVANE_CACHE_NAME");
    }
    void TearDown() override {
        db.Close();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path Folder() const {
        return root / "QPRT07351";
    }

    static std::vector<u8> Pattern(size_t size, u8 seed) {
        std::vector<u8> bytes(size);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<u8>(seed + i * 7);
        }
        return bytes;
    }

    static std::vector<u8> FileBytes(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    static void WriteFile(const fs::path& path, const std::vector<u8>& bytes) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    fs::path root;
    DataBase db;
};

TEST_F(BlobStoreTest, SavesFromEightThreadsAreByteExactAfterClose) {
    db.Open(false);
    ASSERT_TRUE(db.IsOpen());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_TRUE(
                    db.Save(BlobType::Meta, name,
                            Pattern(100 + static_cast<size_t>(i * 37), static_cast<u8>(t))));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    db.Close();
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 40; ++i) {
            const fs::path path =
                Folder() / ("t" + std::to_string(t) + "_" + std::to_string(i) + ".meta");
            EXPECT_EQ(FileBytes(path),
                      Pattern(100 + static_cast<size_t>(i * 37), static_cast<u8>(t)))
                << path;
        }
    }
    EXPECT_EQ(db.FailedWrites(), 0u);
}

// Saves from four threads while four others load, list and count the same
// blobs (run under ThreadSanitizer by scripts/tsan.sh): every load gives
// nothing or a whole blob, never a part of one.
TEST_F(BlobStoreTest, ConcurrentSavesAndLoads) {
    db.Open(false);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                db.Save(BlobType::Meta, "c" + std::to_string(i % 8),
                        Pattern(2000 + static_cast<size_t>(t) * 100, static_cast<u8>(t)));
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<u8> out;
            while (!done.load()) {
                for (int i = 0; i < 8; ++i) {
                    db.Load(BlobType::Meta, "c" + std::to_string(i), out);
                    const bool whole = out.empty() || (out.size() >= 2000 && out.size() <= 2300 &&
                                                       out == Pattern(out.size(), out[0]));
                    torn += whole ? 0 : 1;
                }
                (void)db.CountBlobs(BlobType::Meta);
                db.ForEachBlob(BlobType::Meta, [](std::vector<u8>&&) {});
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads[t].join();
    }
    db.Flush();
    done = true;
    for (size_t t = 4; t < threads.size(); ++t) {
        threads[t].join();
    }
    EXPECT_EQ(torn.load(), 0);
    db.Close();
    EXPECT_EQ(db.FailedWrites(), 0u);
}

TEST_F(BlobStoreTest, SaveThenCloseLeavesTheBlobOnDisk) {
    db.Open(false);
    ASSERT_TRUE(db.Save(BlobType::Spv, "0x0000000000001234_3", std::vector<u32>{1, 2, 3}));
    db.Close();
    EXPECT_EQ(FileBytes(Folder() / "0x0000000000001234_3.spv").size(), 12u);
    // Closed: nothing is queued, loads leave their output alone.
    EXPECT_FALSE(db.Save(BlobType::Meta, "later", std::vector<u8>{1}));
    std::vector<u8> out{9};
    db.Load(BlobType::Meta, "later", out);
    EXPECT_EQ(out, std::vector<u8>{9});
    EXPECT_EQ(db.CountBlobs(BlobType::Spv), 0u);
    EXPECT_TRUE(db.SidecarPath("seed-stamp.bin").empty());
}

TEST_F(BlobStoreTest, ATenByteBlobLoadsAsTwoWords) {
    db.Open(false);
    ASSERT_TRUE(db.Save(BlobType::Bin, "profile", Pattern(10, 1)));
    db.Flush();
    std::vector<u32> words;
    db.Load(BlobType::Bin, "profile", words);
    EXPECT_EQ(words.size(), 2u);
    std::vector<u8> bytes;
    db.Load(BlobType::Bin, "profile", bytes);
    EXPECT_EQ(bytes, Pattern(10, 1));
    EXPECT_EQ(db.CountBlobs(BlobType::Bin), 1u);
}

TEST_F(BlobStoreTest, FolderNames) {
    struct Case {
        const char* serial;
        bool native;
        const char* override_name;
        const char* folder;
    };
    const Case cases[] = {
        {"QPRT07351", false, "", "QPRT07351"},
        {"QPRT07351", true, "", "QPRT07351_native_bindings_v1"},
        {"QPRT07351", false, "mine", "mine"},
        {"QPRT07351", true, "mine", "mine"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Storage::CacheFolderName(c.serial, c.native, c.override_name), c.folder);
        if (c.override_name[0] != '\0') {
            setenv("ORVANE_CACHE_NAME", c.override_name, 1);
        } else {
            setenv("ORVANE_CACHE_NAME", "", 1); // empty: the serial's name
        }
        DataBase store;
        store.Open(c.native);
        EXPECT_EQ(store.SidecarPath("x.txt"), root / c.folder / "x.txt") << c.folder;
        EXPECT_EQ(store.SidecarPath(""), root / c.folder / "");
        // A second Open changes nothing.
        setenv("ORVANE_CACHE_NAME", "other", 1);
        store.Open(!c.native);
        EXPECT_EQ(store.SidecarPath("x.txt"), root / c.folder / "x.txt");
        store.Close();
    }
}

// Names from the environment, the game's files or a caller never leave the
// cache folder: the store stays closed (one Error) or the blob is refused.
TEST_F(BlobStoreTest, NamesThatWouldLeaveTheFolderAreRefused) {
    for (const char* name : {"../escape", "a/b", "..", ".", "x.y", "/abs"}) {
        setenv("ORVANE_CACHE_NAME", name, 1);
        testing::internal::CaptureStderr();
        DataBase store;
        store.Open(false);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(store.IsOpen()) << name;
        EXPECT_NE(err.find("is not a plain name; the shader cache is off"), std::string::npos)
            << err;
    }
    unsetenv("ORVANE_CACHE_NAME");
    Common::Singleton<Common::ElfInfo>::Instance()->serial = "../../etc";
    DataBase bad_serial;
    bad_serial.Open(false);
    EXPECT_FALSE(bad_serial.IsOpen());
    Common::Singleton<Common::ElfInfo>::Instance()->serial = "QPRT07351";

    db.Open(false);
    for (const char* name : {"../x", "a/b", "", "x.meta", "a\\b"}) {
        EXPECT_FALSE(db.Save(BlobType::Meta, name, std::vector<u8>{1})) << name;
        std::vector<u8> out{1};
        db.Load(BlobType::Meta, name, out);
        EXPECT_TRUE(out.empty()) << name;
    }
    db.Close();
    EXPECT_FALSE(fs::exists(root / "x.meta"));
}

// A folder that cannot be made turns the store off with one Error line; no
// exception leaves Open.
TEST_F(BlobStoreTest, AFolderThatCannotBeMadeTurnsTheStoreOff) {
    WriteFile(root / "QPRT07351", {1, 2, 3}); // a file where the folder goes
    testing::internal::CaptureStderr();
    db.Open(false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(db.IsOpen());
    EXPECT_NE(err.find("cannot be made or listed"), std::string::npos) << err;
    EXPECT_FALSE(db.Save(BlobType::Meta, "a", std::vector<u8>{1}));
}

// Entries of the folder that are not blobs this system wrote: skipped with
// an Error, never read past their size, never waited on.
TEST_F(BlobStoreTest, HostileEntriesAreSkipped) {
    db.Open(false);
    const fs::path folder = Folder();
    WriteFile(folder / "good.meta", {1, 2, 3});
    fs::create_directory(folder / "dir.meta");
    ASSERT_EQ(mkfifo((folder / "fifo.meta").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero.meta");
    {
        // Sparse: larger than any blob, without the disk space.
        const int fd = ::open((folder / "huge.meta").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(Storage::MaxBlobBytes + 1)), 0);
        ::close(fd);
    }
    fs::create_symlink(folder / "good.meta", folder / "link.meta");
    testing::internal::CaptureStderr();
    std::vector<std::vector<u8>> seen;
    db.ForEachBlob(BlobType::Meta, [&](std::vector<u8>&& bytes) { seen.push_back(bytes); });
    std::vector<u8> huge{1};
    db.Load(BlobType::Meta, "huge", huge);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(seen.size(), 2u); // good.meta and the link to it
    EXPECT_EQ(seen[0], (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(seen[1], (std::vector<u8>{1, 2, 3}));
    EXPECT_TRUE(huge.empty());
    EXPECT_NE(err.find("huge.meta cannot be read"), std::string::npos) << err;
    EXPECT_NE(err.find("fifo.meta cannot be read"), std::string::npos) << err;
    // Prefetch keeps only what it can read whole.
    const Storage::PrefetchReport report = db.Prefetch({}, 2);
    EXPECT_EQ(report.threads, 16u);
    EXPECT_NE(db.Prefetched("good.meta"), nullptr);
    EXPECT_EQ(db.Prefetched("huge.meta"), nullptr);
    EXPECT_EQ(db.Prefetched("zero.meta"), nullptr);
}

// The warm-up reads no file larger than a blob can be, in any mode: a
// sparse file of 2^40 bytes in the folder would have it read zeros for
// minutes while the boot waits, and no blob is ever read from such a file.
// Files of a blob's size are read as before, with or without an extension
// a mode keeps.
TEST_F(BlobStoreTest, PrefetchReadsNothingPastABlobsSize) {
    db.Open(false);
    const fs::path folder = Folder();
    WriteFile(folder / "small.meta", Pattern(5, 1));
    WriteFile(folder / "small.bin", Pattern(7, 2));
    const auto sparse = [&](const char* name, u64 size) {
        const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    };
    sparse("huge.bin", Storage::MaxBlobBytes + 1);
    sparse("huge.spv", Storage::MaxBlobBytes + 4096);
    sparse("empty.key", 0);
    struct Case {
        int mode;
        u64 kept;
    } cases[] = {{1, 0}, {2, 2}, {3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const Storage::PrefetchReport report = db.Prefetch({}, c.mode);
        EXPECT_EQ(report.files, 5u);
        EXPECT_EQ(report.bytes, 12u);
        EXPECT_EQ(report.kept, c.kept);
        EXPECT_EQ(db.Prefetched("huge.spv"), nullptr);
        db.FinishPreload();
    }
}

TEST_F(BlobStoreTest, PrefetchModes) {
    struct Case {
        const char* value;
        int mode;
    };
    const Case cases[] = {{"1", 1}, {"2", 2}, {"2x", 2}, {"3", 3},
                          {"0", 0}, {"4", 0}, {"", 0},   {nullptr, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(Storage::PrefetchMode(c.value), c.mode) << (c.value ? c.value : "(unset)");
    }
    db.Open(false);
    // An empty folder: no reader finds work.
    Storage::PrefetchReport report = db.Prefetch({}, 2);
    EXPECT_EQ(report.files, 0u);
    EXPECT_EQ(report.bytes, 0u);
    EXPECT_EQ(report.threads, 16u);

    db.Save(BlobType::Meta, "m", Pattern(5, 1));
    db.Save(BlobType::Key, "k", Pattern(6, 2));
    db.Save(BlobType::Spv, "s", Pattern(8, 3));
    db.Flush();
    WriteFile(Folder() / "seed-stamp.bin", Pattern(4, 4));
    report = db.Prefetch({}, 1);
    EXPECT_EQ(report.files, 4u);
    EXPECT_EQ(report.bytes, 23u);
    EXPECT_EQ(db.Prefetched("m.meta"), nullptr); // mode 1 keeps nothing

    report = db.Prefetch({}, 2);
    EXPECT_EQ(report.kept, 2u);
    ASSERT_NE(db.Prefetched("m.meta"), nullptr);
    EXPECT_EQ(db.Prefetched("s.spv"), nullptr);
    // Kept blobs are served from memory: a change on disk is not seen.
    WriteFile(Folder() / "m.meta", Pattern(5, 9));
    std::vector<u8> out;
    db.Load(BlobType::Meta, "m", out);
    EXPECT_EQ(out, Pattern(5, 1));
    EXPECT_EQ(db.CountBlobs(BlobType::Meta), 1u);
    EXPECT_EQ(db.CountBlobs(BlobType::Spv), 1u);
    db.FinishPreload();
    db.Load(BlobType::Meta, "m", out);
    EXPECT_EQ(out, Pattern(5, 9));

    report = db.Prefetch({}, 3);
    EXPECT_EQ(report.kept, 3u);
    EXPECT_NE(db.Prefetched("s.spv"), nullptr);
    db.FinishPreload();
    // Modes 0 and 4: nothing.
    EXPECT_EQ(db.Prefetch({}, 0).files, 0u);
    EXPECT_EQ(db.Prefetch({}, 4).files, 0u);
}

// A writer killed in the middle of a stream of writes leaves only whole
// blobs: each loads whole or is missing. The next Open removes what it left
// under temporary names.
TEST_F(BlobStoreTest, AKilledWriterLeavesOnlyWholeBlobs) {
    constexpr size_t BlobSize = 1 << 20;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DataBase store;
        store.Open(false);
        for (int i = 0;; ++i) {
            store.Save(BlobType::Key, "b" + std::to_string(i % 64), Pattern(BlobSize, u8(i % 64)));
            store.Flush();
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    size_t whole = 0;
    for (const auto& entry : fs::directory_iterator(Folder())) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".key")) {
            EXPECT_TRUE(name.ends_with(Storage::TemporarySuffix)) << name;
            continue;
        }
        const int i = std::stoi(name.substr(1));
        EXPECT_EQ(FileBytes(entry.path()), Pattern(BlobSize, u8(i))) << name;
        ++whole;
    }
    EXPECT_GT(whole, 0u);
    db.Open(false);
    for (const auto& entry : fs::directory_iterator(Folder())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(Storage::TemporarySuffix));
    }
    EXPECT_EQ(db.CountBlobs(BlobType::Key), whole);
}

// Temporaries of a process still running (another game sharing the folder)
// stay through Open; those of a process that is gone, or unnamed, go.
TEST_F(BlobStoreTest, OpenLeavesTheTemporariesOfLiveProcesses) {
    db.Open(false);
    db.Close();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string suffix{Storage::TemporarySuffix};
    const fs::path live = Folder() / ("a.key.1" + suffix);
    const fs::path gone = Folder() / ("b.key." + std::to_string(child) + suffix);
    const fs::path unnamed = Folder() / ("c.key" + suffix);
    for (const fs::path& path : {live, gone, unnamed}) {
        std::ofstream{path} << "x";
    }
    db.Open(false);
    EXPECT_TRUE(fs::exists(live));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(unnamed));
    fs::remove(live);
}

// A write refused by the file size limit: an Error naming the blob, its
// temporary file removed, and the writer goes on with the next blob.
// Run in a child: a store under a 1 MiB file size limit writes a 2 MiB and
// a small blob; exits 0 when the small one is whole and the big one left
// nothing.
[[noreturn]] void WriteUnderSizeLimit(const fs::path& folder) {
    const rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    DataBase store;
    store.Open(false);
    store.Save(BlobType::Key, "big", BlobStoreTest::Pattern(2 << 20, 1));
    store.Save(BlobType::Key, "small", BlobStoreTest::Pattern(100, 2));
    store.Close();
    bool temporary_left = false;
    for (const auto& entry : fs::directory_iterator(folder)) {
        temporary_left =
            temporary_left || entry.path().filename().string().ends_with(Storage::TemporarySuffix);
    }
    const bool ok =
        BlobStoreTest::FileBytes(folder / "small.key") == BlobStoreTest::Pattern(100, 2) &&
        !fs::exists(folder / "big.key") && !temporary_left && store.FailedWrites() == 1;
    std::fflush(stderr);
    _exit(ok ? 0 : 1);
}

// A write refused by the file size limit: an Error naming the blob, its
// temporary file removed, and the writer goes on with the next blob.
TEST_F(BlobStoreTest, AWriteRefusedByTheSizeLimitIsLoggedAndTheWriterGoesOn) {
    EXPECT_EXIT(WriteUnderSizeLimit(Folder()), ::testing::ExitedWithCode(0),
                "blob big.key \\(2097152 bytes\\) not stored: File too large");
}

} // namespace vk_blob_store_test
