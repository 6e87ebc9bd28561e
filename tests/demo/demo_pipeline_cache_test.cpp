// The demo through the runner with its shader and pipeline cache on disk, on
// lavapipe under Xvfb with the validation layer: the first boot stores its
// metas, SPIR-V, pipeline records and the profile; a boot that exits after
// the warm-up loads every stored pipeline and leaves with status 0; a third
// boot compiles nothing at first use and shows the first boot's window
// pixel for pixel, as does a boot with the graphics pipelines built on four
// warm-up threads. Copies of the first boot's cache, damaged and joined by
// foreign blobs, each boot to their end with the counts of what was
// refused, and one of them to the first frame. On the demo's game folder
// (holding its image, whose shaders carry the code start and footer, and
// hostile shader files), a verify run writes the seed stamp, a rebuild run
// brings back a deleted SPIR-V blob word for word (also on four pre-pass
// threads) and shows the default route's window. The precompile at boot
// from a hostile dump folder boots to the same window, through the
// in-progress marker's recovery when a random code file stops a boot. A
// cache folder whose every file is cut, flipped, random, a folder, a named
// pipe, a link out of the user folder or a sparse 2 GiB file boots to the
// same window on each warm-up route, never writing through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/subprocess.h"
#include "support/xwd_capture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace demo_pipeline_cache_test {

namespace fs = std::filesystem;
using testing_support::BuiltProgram;
using testing_support::RunProgram;

std::string ReadText(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void WriteText(const fs::path& path, const std::string& bytes) {
    std::ofstream{path, std::ios::binary | std::ios::trunc} << bytes;
}

struct Boot {
    std::string script, out, err;
    testing_support::Capture capture;
    bool captured = false;
    std::string Log() const {
        return script + out + err;
    }
    bool Status0() const {
        return script.find("runner status 0\n") != std::string::npos;
    }
};

// The number logged after `label` (the first such line), or -1.
long Count(const std::string& log, const std::string& label) {
    const size_t at = log.find(label);
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtol(log.c_str() + at + label.size(), nullptr, 10);
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The shared folders: the demo's game folder with its image as eboot.bin
// and hostile shader files, and the first boot's user folder.
class DemoPipelineCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (std::string(TOVI_XVFB_RUN).empty()) {
            skip = "xvfb-run is not installed";
        } else if (RunProgram({"/bin/sh", "-c", "command -v xwd && command -v xdotool"}).status !=
                   0) {
            skip = "xwd or xdotool is not installed";
        } else if (!testing_support::VulkanAvailable(&why)) {
            skip = why;
        }
        if (!skip.empty()) {
            return;
        }
        root = testing_support::ScratchPath("demo_pipeline_cache");
        fs::remove_all(root);
        fs::create_directories(root);
        game = root / "app0";
        fs::copy(TOVI_DEMO_APP0, game, fs::copy_options::recursive);
        fs::copy_file(std::string(TOVI_GUEST_DIR) + "/demo.bin", game / "eboot.bin");
        // Hostile shader files: footers that claim lengths and distances
        // past their file, and a footer alone.
        std::string hostile(4096, '\0');
        for (size_t at = 64; at + 32 <= hostile.size(); at += 256) {
            std::memcpy(hostile.data() + at, "OrbShdr\x07\xff\xff\xff\x7f", 12);
        }
        WriteText(game / "hostile.bin", hostile);
        WriteText(game / "footer.sb", std::string("OrbShdr\x07", 8) + std::string(24, '\xff'));
        first = Run("first", root / "first_user", {});
    }

    // One boot on `user`; a boot that exits by itself (after the warm-up)
    // has no window to capture.
    static Boot Run(const std::string& name, const fs::path& user,
                    const std::vector<std::string>& extra) {
        const fs::path out = root / name;
        fs::create_directories(out);
        WriteText(out / "tovi.ini", "output_res=1280x720\n");
        const char* script = R"(
runner=$1 image=$2 app0=$3 out=$4 user=$5 close=$6 python=$7
"$runner" "$image" --app0 "$app0" --user "$user" --timeout 600 \
  >"$out/runner.out" 2>"$out/runner.err" &
pid=$!
i=0
while ! grep -q "demo: frame 2 on screen" "$out/runner.out" 2>/dev/null; do
  i=$((i+1)); [ $i -gt 6000 ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if kill -0 $pid 2>/dev/null; then
  wid=$(timeout 600 xdotool search --sync --onlyvisible --name '.+' | head -n 1)
  sleep 1
  xwd -silent -id "$wid" >"$out/window.xwd"
  "$python" "$close" "$wid"
fi
wait $pid
echo "runner status $?"
)";
        std::vector<std::string> env = {"TOVI_CONFIG=" + (out / "tovi.ini").string(),
                                        "SDL_VIDEO_DRIVER=x11",
                                        "TOVI_VK_VALIDATION=1",
                                        "TOVI_GPU_LOG=info",
                                        "TOVI_DEMO_TILING=linear",
                                        "TOVI_DEMO_EXIT",
                                        "TOVI_DEMO_FRAMES",
                                        "TOVI_DEMO_DRAWS",
                                        "TOVI_PIPELINE_CACHE",
                                        "ORVANE_CACHE_REBUILD",
                                        "ORVANE_EXIT_AFTER_WARMUP",
                                        "ORVANE_BOOT_SCREEN_MIN_MS=0"};
        env.insert(env.end(), extra.begin(), extra.end());
        const auto driven = RunProgram(
            {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1920x1080x24", "/bin/sh", "-c", script, "sh",
             BuiltProgram("runner"), std::string(TOVI_GUEST_DIR) + "/demo.bin", game.string(),
             out.string(), user.string(), TOVI_CLOSE_WINDOW, TOVI_PYTHON},
            env);
        Boot boot;
        boot.script = driven.out + driven.err;
        boot.out = ReadText(out / "runner.out");
        boot.err = ReadText(out / "runner.err");
        boot.captured = testing_support::ReadXwd((out / "window.xwd").string(), boot.capture);
        return boot;
    }

    // The store's folder of a user folder: its one game folder.
    static fs::path CacheOf(const fs::path& user) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator{user / "cache", ec}) {
            if (entry.is_directory()) {
                return entry.path();
            }
        }
        return {};
    }
    static std::vector<fs::path> Files(const fs::path& folder, const std::string& extension) {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator{folder, ec}) {
            if (entry.path().extension() == extension) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    // A copy of the first boot's user folder.
    static fs::path CopyOfFirst(const std::string& name) {
        const fs::path user = root / (name + "_user");
        fs::remove_all(user);
        fs::copy(root / "first_user", user, fs::copy_options::recursive);
        return user;
    }
    static void ExpectSameWindow(const Boot& boot) {
        ASSERT_TRUE(first.captured);
        ASSERT_TRUE(boot.captured) << boot.Log();
        ASSERT_EQ(boot.capture.width, first.capture.width);
        ASSERT_EQ(boot.capture.height, first.capture.height);
        EXPECT_TRUE(boot.capture.rgb == first.capture.rgb) << "the window differs";
    }

    static inline std::string skip;
    static inline fs::path root, game;
    static inline Boot first;
};

TEST_F(DemoPipelineCache, TheSecondBootLoadsWhatTheFirstStored) {
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_TRUE(first.Status0()) << first.Log();
    EXPECT_EQ(vk_probe::MessengerLines(first.err, first.out), "");
    ASSERT_TRUE(first.captured) << first.Log();
    const fs::path cache = CacheOf(root / "first_user");
    ASSERT_FALSE(cache.empty());
    const size_t keys = Files(cache, ".key").size();
    EXPECT_GE(keys, 1u);
    EXPECT_GE(Files(cache, ".meta").size(), 2u);
    EXPECT_GE(Files(cache, ".spv").size(), 2u);
    EXPECT_EQ(fs::file_size(cache / "profile.bin"), 72u);
    EXPECT_NE(first.err.find("Compiling graphics pipeline"), std::string::npos);

    const fs::path user = root / "first_user";
    const Boot warm = Run("exit_after_warmup", user, {"ORVANE_EXIT_AFTER_WARMUP=1"});
    EXPECT_TRUE(warm.Status0()) << warm.Log();
    EXPECT_EQ(Count(warm.err, "Preloaded "), static_cast<long>(keys)) << warm.err;
    EXPECT_NE(warm.out.find("Shader cache: boot preload done (0 shaders checked); exiting as "
                            "ORVANE_EXIT_AFTER_WARMUP asks"),
              std::string::npos)
        << warm.out;
    EXPECT_EQ(warm.out.find("demo: frame 2 on screen"), std::string::npos);
    EXPECT_EQ(vk_probe::MessengerLines(warm.err, warm.out), "");

    const Boot third = Run("third", user, {});
    EXPECT_TRUE(third.Status0()) << third.Log();
    EXPECT_EQ(Count(third.err, "Preloaded "), static_cast<long>(keys)) << third.err;
    EXPECT_EQ(third.err.find("Compiling graphics pipeline"), std::string::npos) << third.err;
    EXPECT_FALSE(std::regex_search(third.err, std::regex{"Compiling [a-z]+ shader"})) << third.err;
    EXPECT_EQ(third.err.find("stale pipelines"), std::string::npos) << third.err;
    EXPECT_EQ(vk_probe::MessengerLines(third.err, third.out), "");
    ExpectSameWindow(third);

    const Boot parallel = Run("parallel", CopyOfFirst("parallel"),
                              {"ORVANE_PARALLEL_WARMUP=1", "ORVANE_WARMUP_THREADS=4"});
    EXPECT_TRUE(parallel.Status0()) << parallel.Log();
    EXPECT_NE(parallel.err.find("WarmUp: " + std::to_string(keys) +
                                " graphics pipelines built on 4 threads"),
              std::string::npos)
        << parallel.err;
    EXPECT_EQ(parallel.err.find("Compiling graphics pipeline"), std::string::npos);
    EXPECT_EQ(vk_probe::MessengerLines(parallel.err, parallel.out), "");
    ExpectSameWindow(parallel);
}

// Damage to a copy of the first boot's cache, each boot exiting after the
// warm-up with status 0 and the counts of what it refused.
struct Damage {
    const char* name;
    void (*apply)(const fs::path& cache);
    std::vector<std::string> env;
    int preloaded_less; // pipelines fewer than the first boot stored
    int damaged;        // -1: no damaged-entries line
    int stale;          // -1: no stale line
    const char* line;   // a line the boot logs (may be empty)
};

void CutFile(const fs::path& path, size_t size) {
    std::string bytes = ReadText(path);
    bytes.resize(std::min(bytes.size(), size));
    WriteText(path, bytes);
}

fs::path FirstOf(const fs::path& folder, const std::string& extension) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator{folder, ec}) {
        if (entry.path().extension() == extension &&
            entry.path().filename().string().rfind("c_", 0) != 0) {
            return entry.path();
        }
    }
    return {};
}

// A compute record whose meta carries the guess mark and is cut short.
void AddDamagedGuess(const fs::path& cache) {
    std::string record;
    const u32 words[2] = {4, 1};
    record.append(reinterpret_cast<const char*>(words), 8);
    const u64 key = 0xaa;
    record.append(reinterpret_cast<const char*>(&key), 8);
    const u64 no_counts = 0;
    record.append(reinterpret_cast<const char*>(&no_counts), 8);
    WriteText(cache / "c_0x00000000000000aa.key", record);
    const u32 meta[2] = {0x80000004u, 4};
    WriteText(cache / "0x00000000000000aa.meta",
              std::string(reinterpret_cast<const char*>(meta), 8) + "abc");
}

void AddForeignBlobs(const fs::path& cache) {
    WriteText(cache / "g_0xdeadbeef00000000.key", "abc");
    const u32 short_graphics[2] = {4, 0};
    WriteText(cache / "g_0xdeadbeef00000001.key",
              std::string(reinterpret_cast<const char*>(short_graphics), 8) +
                  std::string(100, '\x01'));
    WriteText(cache / "0xdeadbeef00000002.meta", std::string(100, '\xff'));
    WriteText(cache / "0xdeadbeef00000003_0.spv", std::string(64, '\x03'));
    fs::create_directory(cache / "folder.key");
    fs::create_symlink("/dev/zero", cache / "zero.key");
}

const Damage kDamages[] = {
    {"truncated_spv",
     [](const fs::path& c) { CutFile(FirstOf(c, ".spv"), fs::file_size(FirstOf(c, ".spv")) / 2); },
     {},
     1,
     -1,
     1,
     "is not a whole SPIR-V module"},
    {"record_version_3",
     [](const fs::path& c) {
         const fs::path key = FirstOf(c, ".key");
         std::string bytes = ReadText(key);
         bytes[0] = 3;
         WriteText(key, bytes);
     },
     {},
     1,
     -1,
     1,
     ""},
    {"meta_cut_after_8_bytes",
     [](const fs::path& c) { CutFile(FirstOf(c, ".meta"), 8); },
     {},
     1,
     1,
     1,
     ""},
    {"damaged_guessed_meta",
     AddDamagedGuess,
     {"ORVANE_PRELOAD_GUESSES", "ORVANE_SIM_RAM_MB"},
     0,
     1,
     1,
     "WarmUp: precompiled compute pipelines loaded last 1 (not loaded 1)"},
    {"guess_skipped_at_16_gib",
     AddDamagedGuess,
     {"ORVANE_PRELOAD_GUESSES", "ORVANE_SIM_RAM_MB=16384"},
     0,
     -1,
     1,
     "WarmUp: 1 guessed compute permutations not preloaded (RAM 16384 MB < 24 GB"},
    {"guess_built_at_24_gib",
     AddDamagedGuess,
     {"ORVANE_PRELOAD_GUESSES", "ORVANE_SIM_RAM_MB=24576"},
     0,
     1,
     1,
     "loaded last 1 (not loaded 1)"},
    {"guess_skipped_by_switch",
     AddDamagedGuess,
     {"ORVANE_PRELOAD_GUESSES=0", "ORVANE_SIM_RAM_MB=65536"},
     0,
     -1,
     1,
     "guessed compute permutations not preloaded"},
    {"key_copied_under_another_name",
     [](const fs::path& c) { fs::copy_file(FirstOf(c, ".key"), c / "g_0x0000000000000001.key"); },
     {},
     0,
     -1,
     1,
     ""},
    {"foreign_blobs", AddForeignBlobs, {}, 0, 2, 2, "zero.key cannot be read"},
};

TEST_F(DemoPipelineCache, DamagedAndForeignBlobsAreCountedAndSkipped) {
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_TRUE(first.Status0()) << first.Log();
    const long keys = static_cast<long>(Files(CacheOf(root / "first_user"), ".key").size());
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.name);
        const fs::path user = CopyOfFirst(d.name);
        d.apply(CacheOf(user));
        std::vector<std::string> env = d.env;
        env.emplace_back("ORVANE_EXIT_AFTER_WARMUP=1");
        const Boot boot = Run(d.name, user, env);
        EXPECT_TRUE(boot.Status0()) << boot.Log();
        EXPECT_NE(boot.out.find("Shader cache: boot preload done"), std::string::npos)
            << boot.Log();
        EXPECT_EQ(Count(boot.err, "Preloaded "), keys - d.preloaded_less) << boot.err;
        if (d.damaged < 0) {
            EXPECT_EQ(boot.out.find("damaged entries skipped"), std::string::npos) << boot.out;
        } else {
            EXPECT_NE(boot.out.find("Shader cache: " + std::to_string(d.damaged) +
                                    " damaged entries skipped (rebuilt when needed)"),
                      std::string::npos)
                << boot.out;
        }
        if (d.stale < 0) {
            EXPECT_EQ(boot.err.find("stale pipelines were found"), std::string::npos);
        } else {
            EXPECT_NE(boot.err.find(std::to_string(d.stale) + " stale pipelines were found"),
                      std::string::npos)
                << boot.err;
        }
        if (d.line[0] != '\0') {
            EXPECT_NE(boot.err.find(d.line), std::string::npos) << boot.err;
        }
        EXPECT_EQ(boot.Log().find("STOP:"), std::string::npos) << boot.Log();
        EXPECT_EQ(vk_probe::MessengerLines(boot.err, boot.out), "");
    }

    // Everything at once, to the first frame: the refused stages are
    // compiled at first use and the window is the first boot's.
    const fs::path user = CopyOfFirst("all_damage");
    const fs::path cache = CacheOf(user);
    kDamages[0].apply(cache);
    AddDamagedGuess(cache);
    AddForeignBlobs(cache);
    const Boot boot = Run("all_damage", user, {});
    EXPECT_TRUE(boot.Status0()) << boot.Log();
    EXPECT_NE(boot.out.find("demo: frame 2 on screen"), std::string::npos) << boot.Log();
    EXPECT_NE(boot.err.find("Compiling graphics pipeline"), std::string::npos) << boot.err;
    EXPECT_EQ(vk_probe::MessengerLines(boot.err, boot.out), "");
    ExpectSameWindow(boot);
}

// The rebuild from the game folder: a verify run writes the stamp; a
// deleted SPIR-V blob of a verified stage comes back word for word from a
// rebuild run, on the serial path and on four pre-pass threads, and the
// rebuild route shows the first boot's window.
TEST_F(DemoPipelineCache, RebuildFromTheGameFolder) {
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_TRUE(first.Status0()) << first.Log();
    const fs::path verified = CopyOfFirst("verify");
    const Boot verify =
        Run("verify", verified, {"ORVANE_CACHE_REBUILD=2", "ORVANE_EXIT_AFTER_WARMUP=1"});
    EXPECT_TRUE(verify.Status0()) << verify.Log();
    EXPECT_NE(verify.err.find("CacheRebuild: seed-stamp.bin written: "), std::string::npos)
        << verify.err;
    const fs::path cache = CacheOf(verified);
    ASSERT_TRUE(fs::exists(cache / "seed-stamp.bin")) << verify.err;
    EXPECT_EQ(vk_probe::MessengerLines(verify.err, verify.out), "");
    // Which stages verified equal: the stamp's stages that a rebuild may
    // bring back.
    const long shaders = Count(verify.err, "CacheRebuild: seed-stamp.bin written: ");
    ASSERT_GE(shaders, 1) << verify.err;

    const std::vector<fs::path> spvs = Files(cache, ".spv");
    for (const char* threads : {"0", "4"}) {
        SCOPED_TRACE(threads);
        const std::string name = std::string("rebuild_threads_") + threads;
        const fs::path user = root / (name + "_user");
        fs::remove_all(user);
        fs::copy(verified, user, fs::copy_options::recursive);
        const fs::path copy = CacheOf(user);
        for (const fs::path& spv : spvs) {
            fs::remove(copy / spv.filename());
        }
        const Boot boot = Run(name, user,
                              {"ORVANE_CACHE_REBUILD=1", "ORVANE_EXIT_AFTER_WARMUP=1",
                               std::string("ORVANE_CACHE_REBUILD_THREADS=") + threads});
        EXPECT_TRUE(boot.Status0()) << boot.Log();
        size_t back = 0;
        for (const fs::path& spv : spvs) {
            const fs::path rebuilt = copy / spv.filename();
            if (fs::exists(rebuilt)) {
                ++back;
                EXPECT_EQ(ReadText(rebuilt), ReadText(spv)) << spv.filename();
            }
        }
        EXPECT_GE(back, 1u) << boot.err;
        if (std::string(threads) == "4") {
            EXPECT_NE(boot.err.find("CacheRebuild: pre-pass on 4 threads"), std::string::npos)
                << boot.err;
        }
        EXPECT_EQ(vk_probe::MessengerLines(boot.err, boot.out), "");
    }

    const fs::path user = root / "rebuild_route_user";
    fs::remove_all(user);
    fs::copy(verified, user, fs::copy_options::recursive);
    const Boot route = Run("rebuild_route", user, {"ORVANE_CACHE_REBUILD=1"});
    EXPECT_TRUE(route.Status0()) << route.Log();
    EXPECT_EQ(vk_probe::MessengerLines(route.err, route.out), "");
    ExpectSameWindow(route);
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator{folder, ec}) {
        if (entry.is_regular_file()) {
            files[entry.path().filename().string()] = ReadText(entry.path());
        }
    }
    return files;
}

// The gate and the stored profile: with the cache off by either switch or
// a SPIR-V variant switch on, nothing of the store is read or written (the
// boot compiles and plays); a profile of 71 bytes, or one differing in its
// first 65 bytes, closes the store and leaves its files as they were; a
// profile differing only in bytes 65 to 71 is this machine's.
TEST_F(DemoPipelineCache, GateAndProfileTable) {
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_TRUE(first.Status0()) << first.Log();
    const long keys = static_cast<long>(Files(CacheOf(root / "first_user"), ".key").size());
    struct Case {
        const char* name;
        std::vector<std::string> env;
        void (*profile)(std::string& bytes);
        const char* line; // logged; empty: no line expected
        bool loads;       // the stored pipelines are loaded
    };
    const Case cases[] = {
        {"cache_off", {"TOVI_PIPELINE_CACHE=0"}, nullptr, "", false},
        {"cache_skip",
         {"ORVANE_PIPELINE_CACHE_SKIP=1"},
         nullptr,
         "ORVANE_PIPELINE_CACHE_SKIP: the pipeline cache is neither read nor written this run",
         false},
        {"spirv_variant",
         {"ORVANE_SPIRV_COHERENT=1"},
         nullptr,
         "A SPIR-V variant flag is set: the pipeline cache is not used this run",
         false},
        {"profile_71_bytes",
         {},
         [](std::string& b) { b.resize(71); },
         "Pipeline cache profile has unexpected size (71 != 72). Ignoring the cache",
         false},
        {"profile_byte_24",
         {},
         [](std::string& b) { b[24] ^= 0x40; },
         "Pipeline cache isn't compatible with current system. Ignoring the cache",
         false},
        {"profile_bytes_65_to_71",
         {},
         [](std::string& b) {
             for (size_t i = 65; i < 72; ++i) {
                 b[i] = static_cast<char>(0x5A);
             }
         },
         "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path user = CopyOfFirst(c.name);
        const fs::path cache = CacheOf(user);
        if (c.profile != nullptr) {
            std::string bytes = ReadText(cache / "profile.bin");
            c.profile(bytes);
            WriteText(cache / "profile.bin", bytes);
        }
        const auto before = Snapshot(cache);
        const Boot boot = Run(c.name, user, c.env);
        EXPECT_TRUE(boot.Status0()) << boot.Log();
        EXPECT_NE(boot.out.find("demo: frame 2 on screen"), std::string::npos) << boot.Log();
        EXPECT_EQ(vk_probe::MessengerLines(boot.err, boot.out), "");
        if (c.line[0] != '\0') {
            EXPECT_NE(boot.err.find(c.line), std::string::npos) << boot.err;
        }
        if (c.loads) {
            EXPECT_EQ(Count(boot.err, "Preloaded "), keys) << boot.err;
            EXPECT_EQ(boot.err.find("Compiling graphics pipeline"), std::string::npos);
        } else {
            EXPECT_EQ(boot.err.find("Preloaded "), std::string::npos) << boot.err;
            EXPECT_NE(boot.err.find("Compiling graphics pipeline"), std::string::npos);
            // Nothing read into the cache, nothing written to it.
            EXPECT_TRUE(Snapshot(cache) == before) << "the store's files changed";
        }
        ExpectSameWindow(boot);
    }
}

// The precompile at boot through the real runner (ORVANE_PRECOMPILE=1) on a
// copy of the first boot's cache, from a hostile dump folder: manifest rows
// whose hashes name "../" and other folders, lengths past their file, 0 and
// 2^32-1, and code files of random words. The boot ends with status 0: the
// wholly random file fails the decoder's checks and is left out as not
// decodable like the others, never a stop nor a signal; it shows the first
// boot's window, and nothing outside the cache folder is written.
TEST_F(DemoPipelineCache, PrecompileFromAHostileDumpFolder) {
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_TRUE(first.Status0()) << first.Log();
    const fs::path dump = root / "precompile_dump";
    const fs::path outside = root / "precompile_outside";
    fs::remove_all(dump);
    fs::remove_all(outside);
    fs::create_directories(dump);
    fs::create_directories(outside);
    WriteText(outside / "00000000000000ee.bin", std::string(64, '\x01'));
    std::string manifest = "stage,shader_hash,code_length\n";
    manifest += "cs,../precompile_outside/00000000000000ee,64\n";
    manifest += "cs,/etc/passwd,64\n";
    manifest += "cs,00000000000000e1,4294967292\n";
    manifest += "cs,00000000000000e2,0\n";
    manifest += "cs,00000000000000e3,4294967295\n";
    WriteText(dump / "00000000000000e1.bin", std::string(64, '\x02'));
    std::mt19937 random{89};
    for (u64 hash = 0xF0; hash < 0xF6; ++hash) {
        std::string bytes(4 * (8 + random() % 56), '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        // All but the last start with an illegal encoding (refused before
        // the recompiler); the last is random throughout and fails the
        // decoder's checks.
        if (hash != 0xF5) {
            bytes[3] = static_cast<char>(0xD4);
        }
        char name[17];
        std::snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(hash));
        WriteText(dump / (std::string(name) + ".bin"), bytes);
        manifest += "cs," + std::string(name) + "," + std::to_string(bytes.size()) + "\n";
    }
    WriteText(dump / "manifest.csv", manifest);
    const auto listing = [&] {
        std::vector<std::pair<std::string, std::string>> files;
        for (const fs::path& folder : {dump, outside, game}) {
            for (const auto& entry : fs::recursive_directory_iterator{folder}) {
                if (entry.is_regular_file()) {
                    files.emplace_back(entry.path().string(), ReadText(entry.path()));
                }
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    };
    const auto before = listing();
    const fs::path user = CopyOfFirst("precompile");
    const std::vector<std::string> env = {"ORVANE_PRECOMPILE=1",
                                          "ORVANE_PRECOMPILE_DIR=" + dump.string()};
    const Boot boot = Run("precompile_0", user, env);
    ASSERT_TRUE(boot.Status0()) << boot.Log();
    EXPECT_EQ(boot.err.find("STOP: "), std::string::npos) << boot.err;
    EXPECT_NE(
        boot.err.find("Precompile: mode 1 dir " + dump.string() + " compute shaders in the list 7"),
        std::string::npos)
        << boot.err;
    EXPECT_NE(boot.err.find("Precompile compile: listed_new=7 "), std::string::npos) << boot.err;
    EXPECT_NE(boot.err.find("Precompile compile: 6 programs not decodable"), std::string::npos)
        << boot.err;
    EXPECT_EQ(vk_probe::MessengerLines(boot.err, boot.out), "");
    ExpectSameWindow(boot);
    EXPECT_TRUE(listing() == before) << "a file outside the cache folder changed";
    EXPECT_TRUE(ReadText(CacheOf(user) / "precompile-inprogress.txt").starts_with("done\n"));
}

// The cache folder damaged in each way, on its own boot each: every file
// (blobs, stamps, the shader index, the vs-format table and every side list)
// cut, flipped, replaced by random bytes, a folder, a named pipe, a link to a
// file outside the user folder or a sparse 2 GiB file, the profile alone
// replaced in the ways that make it missing, and pipes and links planted at
// each side-list name with a launch's stop left in the in-progress marker
// (so that the precompile's recovery appends to its list), and the shader
// index damaged with every SPIR-V blob gone (so that a rebuild reads the
// index, or scans the game folder again). Each boot, with
// the precompile on, reaches the demo's second frame and exits with status
// 0, shows the first boot's window, and leaves the file outside as it was:
// on the default warm-up, with ORVANE_CACHE_REBUILD=1 and with the
// graphics pipelines built on four warm-up threads.
class DemoDamagedCacheFolder : public DemoPipelineCache {
protected:
    // Every file the cache folder can hold beside the blobs, in the order a
    // damage is applied.
    static constexpr const char* kSideLists[] = {
        "precompile-suspect.txt",    "precompile-failed.txt",  "precompile-retired.txt",
        "precompile-inprogress.txt", "seed-graphics-keys.txt", "rebuild-differ.txt",
        "rebuild-inprogress.txt"};

    enum class Kind { Cut, Flipped, Random, Folder, Pipe, Link, Sparse };
    enum class Which { AllButProfile, Profile, SideListsButMarker, IndexWithoutSpirv };
    struct Case {
        const char* name;
        Kind kind;
        Which which;
        const char* line;         // a line every mode logs (may be empty)
        const char* rebuild_line; // a line the rebuild logs (may be empty)
    };

    // The first boot's cache with a verify run's stamp and index, every side
    // list present, and a stop on cs_0xf5 left in the marker; the dump folder
    // the precompile reads and the file outside that links name.
    static void MakeBase() {
        base = CopyOfFirst("damage_base");
        const Boot verify =
            Run("damage_base", base, {"ORVANE_CACHE_REBUILD=2", "ORVANE_EXIT_AFTER_WARMUP=1"});
        ASSERT_TRUE(verify.Status0()) << verify.Log();
        const fs::path cache = CacheOf(base);
        ASSERT_TRUE(fs::exists(cache / "seed-stamp.bin")) << verify.err;
        ASSERT_TRUE(fs::exists(cache / "shader-index.bin")) << verify.err;
        for (const char* list : kSideLists) {
            WriteText(cache / list, "00000000000000aa\n");
        }
        WriteText(cache / "seed-graphics-keys.txt", "g_0x00000000000000aa\n");
        WriteText(cache / "precompile-inprogress.txt", "00000000000000f5\n");
        if (!fs::exists(cache / "vs-formats.bin")) {
            WriteText(cache / "vs-formats.bin", std::string("VSFM\x03\0\0\0\0\0\0\0", 12));
        }
        dump = root / "damage_dump";
        fs::remove_all(dump);
        fs::create_directories(dump);
        WriteText(dump / "manifest.csv", "shader_hash,stage,code_length\n00000000000000e7,cs,64\n");
        outside = root / "damage_outside";
        fs::remove_all(outside);
        fs::create_directories(outside);
        std::mt19937 random{121};
        victim.assign(4096, '\0');
        for (char& byte : victim) {
            byte = static_cast<char>(random());
        }
        WriteText(outside / "victim.bin", victim);
    }

    static void Damage(const fs::path& path, Kind kind, std::mt19937& random) {
        std::string bytes = ReadText(path);
        switch (kind) {
        case Kind::Cut:
            bytes.resize(bytes.size() / 2);
            WriteText(path, bytes);
            return;
        case Kind::Flipped:
            for (size_t at = 0; at < bytes.size(); at += 7) {
                bytes[at] = static_cast<char>(bytes[at] ^ (1 << (at % 8)));
            }
            WriteText(path, bytes);
            return;
        case Kind::Random:
            for (char& byte : bytes) {
                byte = static_cast<char>(random());
            }
            WriteText(path, bytes);
            return;
        default:
            break;
        }
        fs::remove(path);
        switch (kind) {
        case Kind::Folder:
            fs::create_directory(path);
            break;
        case Kind::Pipe:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            break;
        case Kind::Link:
            fs::create_symlink(outside / "victim.bin", path);
            break;
        case Kind::Sparse: {
            std::FILE* file = std::fopen(path.c_str(), "wb");
            ASSERT_NE(file, nullptr) << path;
            ASSERT_EQ(::ftruncate(::fileno(file), off_t{2} << 30), 0) << path;
            std::fclose(file);
            break;
        }
        default:
            break;
        }
    }

    static void RunCases(const std::string& mode, const std::vector<std::string>& mode_env,
                         bool rebuild) {
        static const Case cases[] = {
            {"cut", Kind::Cut, Which::AllButProfile, "", ""},
            {"flipped", Kind::Flipped, Which::AllButProfile, "", ""},
            {"random", Kind::Random, Which::AllButProfile, "", ""},
            {"folder", Kind::Folder, Which::AllButProfile,
             "precompile-retired.txt is a folder, not a regular file; treated as missing",
             "seed-stamp.bin is a folder, not a regular file; treated as missing"},
            {"pipe", Kind::Pipe, Which::AllButProfile,
             "precompile-retired.txt is a named pipe, not a regular file; treated as missing",
             "seed-graphics-keys.txt is a named pipe, not a regular file; treated as missing"},
            {"link", Kind::Link, Which::AllButProfile,
             "precompile-inprogress.txt is not a regular file; the compile pass runs without its "
             "in-progress marker",
             ""},
            {"sparse", Kind::Sparse, Which::AllButProfile,
             "precompile-retired.txt is larger than 268435456 bytes; treated as missing",
             "vs-formats.bin is larger than 268435456 bytes; treated as missing"},
            {"profile_folder", Kind::Folder, Which::Profile, "", ""},
            {"profile_pipe", Kind::Pipe, Which::Profile, "", ""},
            {"profile_link", Kind::Link, Which::Profile, "", ""},
            {"profile_sparse", Kind::Sparse, Which::Profile, "", ""},
            {"pipes_at_the_side_lists", Kind::Pipe, Which::SideListsButMarker,
             "precompile-suspect.txt is a named pipe, not a regular file; not written", ""},
            {"links_at_the_side_lists", Kind::Link, Which::SideListsButMarker,
             "precompile-suspect.txt is a symbolic link, not a regular file; not written", ""},
            {"index_pipe", Kind::Pipe, Which::IndexWithoutSpirv, "",
             "shader-index.bin is a named pipe, not a regular file; treated as missing"},
            {"index_link", Kind::Link, Which::IndexWithoutSpirv, "", ""},
            {"index_sparse", Kind::Sparse, Which::IndexWithoutSpirv, "",
             "shader-index.bin is larger than 268435456 bytes; treated as missing"},
            {"index_random", Kind::Random, Which::IndexWithoutSpirv, "", ""},
        };
        std::mt19937 random{7};
        for (const Case& c : cases) {
            const std::string name = "damage_" + mode + "_" + c.name;
            SCOPED_TRACE(name);
            const fs::path user = root / (name + "_user");
            fs::remove_all(user);
            fs::copy(base, user, fs::copy_options::recursive);
            const fs::path cache = CacheOf(user);
            std::vector<fs::path> targets;
            for (const auto& entry : fs::directory_iterator{cache}) {
                const std::string file = entry.path().filename().string();
                const bool profile = file == "profile.bin";
                const bool side = std::ranges::find(kSideLists, file) != std::end(kSideLists);
                if (c.which == Which::IndexWithoutSpirv && entry.path().extension() == ".spv") {
                    fs::remove(entry.path());
                }
                if ((c.which == Which::AllButProfile && !profile) ||
                    (c.which == Which::Profile && profile) ||
                    (c.which == Which::SideListsButMarker && side &&
                     file != "precompile-inprogress.txt") ||
                    (c.which == Which::IndexWithoutSpirv && file == "shader-index.bin")) {
                    targets.push_back(entry.path());
                }
            }
            ASSERT_FALSE(targets.empty());
            for (const fs::path& target : targets) {
                Damage(target, c.kind, random);
            }
            std::vector<std::string> env = mode_env;
            env.emplace_back("ORVANE_PRECOMPILE=1");
            env.emplace_back("ORVANE_PRECOMPILE_DIR=" + dump.string());
            const Boot boot = Run(name, user, env);
            EXPECT_TRUE(boot.Status0()) << boot.Log();
            EXPECT_NE(boot.out.find("demo: frame 2 on screen"), std::string::npos) << boot.Log();
            EXPECT_EQ(boot.Log().find("STOP:"), std::string::npos) << boot.Log();
            EXPECT_EQ(vk_probe::MessengerLines(boot.err, boot.out), "");
            if (c.line[0] != '\0') {
                EXPECT_NE(boot.Log().find(c.line), std::string::npos) << boot.Log();
            }
            if (rebuild && c.rebuild_line[0] != '\0') {
                EXPECT_NE(boot.Log().find(c.rebuild_line), std::string::npos) << boot.Log();
            }
            ExpectSameWindow(boot);
            EXPECT_EQ(ReadText(outside / "victim.bin"), victim) << "the file outside changed";
            EXPECT_EQ(std::distance(fs::directory_iterator{outside}, fs::directory_iterator{}), 1)
                << "a file was made outside";
            fs::remove_all(user);
        }
    }

    static inline fs::path base, dump, outside;
    static inline std::string victim;
};

TEST_F(DemoDamagedCacheFolder, EachDamageBootsToTheSecondFrame) {
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_TRUE(first.Status0()) << first.Log();
    ASSERT_NO_FATAL_FAILURE(MakeBase());
    RunCases("default", {}, false);
}

TEST_F(DemoDamagedCacheFolder, EachDamageBootsToTheSecondFrameWithTheRebuild) {
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_TRUE(first.Status0()) << first.Log();
    ASSERT_NO_FATAL_FAILURE(MakeBase());
    RunCases("rebuild", {"ORVANE_CACHE_REBUILD=1"}, true);
}

TEST_F(DemoDamagedCacheFolder, EachDamageBootsToTheSecondFrameOnFourWarmUpThreads) {
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_TRUE(first.Status0()) << first.Log();
    ASSERT_NO_FATAL_FAILURE(MakeBase());
    RunCases("parallel", {"ORVANE_PARALLEL_WARMUP=1", "ORVANE_WARMUP_THREADS=4"}, false);
}

// A listed program of valid encodings with an instruction the recompiler
// has no translation for (S_WQM_B32) stopped the boot's precompile: it is
// skipped with an Error line, counted in the runtime report, and marked as
// the in-progress marker marks a program a launch died on: suspect after
// the first boot, never precompiled again after the second; the third boot
// passes over it. Every boot shows the first boot's window.
TEST_F(DemoPipelineCache, PrecompileSkipsAndMarksAProgramTheRecompilerRefuses) {
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_TRUE(first.Status0()) << first.Log();
    const fs::path dump = root / "precompile_refused";
    fs::remove_all(dump);
    fs::create_directories(dump);
    // s_wqm_b32 s20, s21; s_endpgm.
    const u32 words[2] = {0xBE940915u, 0xBF810000u};
    WriteText(dump / "00000000000000a1.bin",
              std::string(reinterpret_cast<const char*>(words), sizeof(words)));
    WriteText(dump / "manifest.csv", "stage,shader_hash,code_length\ncs,00000000000000a1,8\n");
    const fs::path user = CopyOfFirst("precompile_refused");
    const std::vector<std::string> env = {"ORVANE_PRECOMPILE=1",
                                          "ORVANE_PRECOMPILE_DIR=" + dump.string()};
    const char* const refused =
        "Precompile: cs_0xa1: Shader translation has failed; the program is skipped (refusal #";
    struct Step {
        const char* marked; // the Warning of the mark, "" for none
        const char* list;   // the list that holds the hash after the boot
        const char* report; // the runtime report's count
    };
    const Step steps[] = {
        {"Precompile: the recompiler refused cs_0xa1; suspect", "precompile-suspect.txt",
         "precompiled programs skipped=1"},
        {"Precompile: the recompiler refused cs_0xa1; the second time, it is never precompiled "
         "again",
         "precompile-failed.txt", "precompiled programs skipped=1"},
        {"", "precompile-failed.txt", "precompiled programs skipped=0"},
    };
    for (size_t n = 0; n < std::size(steps); ++n) {
        SCOPED_TRACE(n);
        const Step& step = steps[n];
        const Boot boot = Run("precompile_refused_" + std::to_string(n), user, env);
        ASSERT_TRUE(boot.Status0()) << boot.Log();
        EXPECT_EQ(boot.err.find("STOP: "), std::string::npos) << boot.err;
        EXPECT_NE(boot.out.find(step.report), std::string::npos) << boot.out;
        if (step.marked[0] != '\0') {
            EXPECT_NE(boot.err.find(refused), std::string::npos) << boot.err;
            EXPECT_NE(boot.err.find(step.marked), std::string::npos) << boot.err;
        } else {
            EXPECT_EQ(boot.err.find(refused), std::string::npos) << boot.err;
            EXPECT_NE(boot.err.find("failed_skipped=1"), std::string::npos) << boot.err;
        }
        EXPECT_NE(ReadText(CacheOf(user) / step.list).find("00000000000000a1"), std::string::npos);
        ExpectSameWindow(boot);
    }
}

} // namespace demo_pipeline_cache_test
