// The blob store's writes and reads beside the same bytes copied with
// memcpy, written with fopen/fwrite/fclose and read with fread, and the
// shader index's scan of a generated 256 MiB game folder beside plain
// sequential reads of the same files, in one run. The ratios are the
// figures to watch: the store pays one temporary file and one rename per
// blob over fwrite; the scan should stay close to reading the bytes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/persistence/vk_shader_index.h"

namespace vk_pipeline_store_benchmark {

namespace {

namespace fs = std::filesystem;

// Files handled in one timed iteration. At 64 KiB a blob that is 4 MiB a round, so a single slow
// file operation weighs little.
constexpr size_t BlobsPerRound = 64;

// A scratch cache folder for the whole run.
const fs::path& ScratchRoot() {
    static const fs::path root = [] {
        char pattern[] = "/tmp/tovi_store_bench_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            // Leaves before the exit handler is registered, so the shared /tmp is not handed to
            // remove_all.
            return fs::path{"/tmp"};
        }
        // Removed at exit, after the store (made later) has closed.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(ScratchRoot(), ec);
        });
        return fs::path{made};
    }();
    return root;
}

// Opens the store on the first call and returns the same one afterwards. The library may run a
// benchmark function several times to settle on an iteration count, and the check keeps those runs
// from opening it again. Cache folder and game info are set before Open.
Storage::DataBase& OpenStore() {
    static Storage::DataBase db;
    if (!db.IsOpen()) {
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, ScratchRoot());
        auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
        elf->filled = true;
        elf->serial = "BENCH0001";
        db.Open(false);
    }
    return db;
}

// A repeatable pattern instead of zeros. 31 is odd, so all 256 byte values occur before it
// repeats; i = 9 gives 279, stored as 23.
std::vector<u8> Bytes(size_t size) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<u8>(i * 31);
    }
    return bytes;
}

std::string BlobName(size_t i) {
    return "b" + std::to_string(i);
}

// Flush is inside the timed loop, so writes that Save has merely queued are paid for in the round
// that made them. The names repeat from round to round, so later rounds save over existing blobs.
void BM_StoreSave(benchmark::State& state) {
    Storage::DataBase& db = OpenStore();
    const std::vector<u8> bytes = Bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (size_t i = 0; i < BlobsPerRound; ++i) {
            // The copy is part of the measured time, because Save is given a vector of its own.
            db.Save(Storage::BlobType::Key, BlobName(i), std::vector<u8>{bytes});
        }
        db.Flush();
    }
    state.SetBytesProcessed(state.iterations() * BlobsPerRound * state.range(0));
}

void BM_MemcpyYardstick(benchmark::State& state) {
    const std::vector<u8> bytes = Bytes(static_cast<size_t>(state.range(0)));
    std::vector<u8> out(bytes.size());
    for (auto _ : state) {
        for (size_t i = 0; i < BlobsPerRound; ++i) {
            std::memcpy(out.data(), bytes.data(), bytes.size());
            // Without these two calls the compiler could drop the copies, as nothing reads out.
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * BlobsPerRound * state.range(0));
}

void BM_FwriteYardstick(benchmark::State& state) {
    const fs::path folder = ScratchRoot() / "fwrite";
    fs::create_directories(folder);
    const std::vector<u8> bytes = Bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (size_t i = 0; i < BlobsPerRound; ++i) {
            // Opening with "wb" truncates the file of the round before, so the folder stays at 64
            // files.
            FILE* file = std::fopen((folder / (BlobName(i) + ".key")).c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
    }
    state.SetBytesProcessed(state.iterations() * BlobsPerRound * state.range(0));
}

// The blobs are saved and flushed before the timed loop, so just the loads are measured. One
// output vector serves all of them and can keep its memory between loads.
void BM_StoreLoad(benchmark::State& state) {
    Storage::DataBase& db = OpenStore();
    const std::vector<u8> bytes = Bytes(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < BlobsPerRound; ++i) {
        db.Save(Storage::BlobType::Spv, BlobName(i), std::vector<u8>{bytes});
    }
    db.Flush();
    std::vector<u8> out;
    for (auto _ : state) {
        for (size_t i = 0; i < BlobsPerRound; ++i) {
            db.Load(Storage::BlobType::Spv, BlobName(i), out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * BlobsPerRound * state.range(0));
}

// Reads the very files the store wrote, so both read benchmarks touch the same data. This relies
// on the store keeping a Spv blob in a file named after it with ".spv" added; a change of that
// naming has to be followed here.
void BM_FreadYardstick(benchmark::State& state) {
    Storage::DataBase& db = OpenStore();
    const std::vector<u8> bytes = Bytes(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < BlobsPerRound; ++i) {
        db.Save(Storage::BlobType::Spv, BlobName(i), std::vector<u8>{bytes});
    }
    db.Flush();
    std::vector<u8> out(bytes.size());
    for (auto _ : state) {
        for (size_t i = 0; i < BlobsPerRound; ++i) {
            FILE* file = std::fopen(db.SidecarPath(BlobName(i) + ".spv").c_str(), "rb");
            benchmark::DoNotOptimize(std::fread(out.data(), 1, out.size(), file));
            std::fclose(file);
        }
    }
    state.SetBytesProcessed(state.iterations() * BlobsPerRound * state.range(0));
}

// Real time is used because waiting for files, and work on other threads, does not show in the CPU
// time of the benchmark's thread. All five take the same sizes, 4096 and 65536 bytes, so their
// rates can be set side by side.
BENCHMARK(BM_StoreSave)->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FwriteYardstick)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_MemcpyYardstick)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_StoreLoad)->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FreadYardstick)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A game folder of 16 files of 16 MiB, a shader every 64 KiB (the code
// start, its literal and a footer behind the code).
const fs::path& GameFolder() {
    // Built once, on the first call. The buffer is reused for all files, and from one file to the
    // next just the hashes in the footers change.
    static const fs::path folder = [] {
        const fs::path game = ScratchRoot() / "game";
        fs::create_directories(game);
        std::vector<u8> file(16 << 20);
        for (size_t i = 0; i < file.size(); ++i) {
            file[i] = static_cast<u8>(i * 13 + (i >> 9));
        }
        for (u32 f = 0; f < 16; ++f) {
            // 256 shaders a file, 4096 in all. The condition keeps the code and its footer inside
            // the buffer.
            for (size_t at = 0; at + 4096 <= file.size(); at += 64 << 10) {
                // The literal places the footer at (255 + 1) * 8 = 2048 bytes after the code
                // start.
                const u32 start[2] = {VideoCore::ShaderCodeStartWord, 255}; // footer 2048 on
                std::memcpy(file.data() + at, start, sizeof(start));
                u8* footer = file.data() + at + 2048;
                std::memcpy(footer, "OrbShdr", 7);
                // The code length of 2048 goes in from bit 8 up and a 4 from bit 2, giving
                // 0x80010.
                const u32 m = 2048u << 8 | 4u << 2;
                // File number in the high half and offset in the low half, so no two shaders share
                // a hash: offset 0x20000 in file 2 gives 0x0000000200020000.
                const u64 hash = (u64{f} << 32) | at;
                std::memcpy(footer + 8, &m, 4);
                std::memcpy(footer + 16, &hash, 8);
            }
            FILE* out = std::fopen((game / ("f" + std::to_string(f) + ".bin")).c_str(), "wb");
            std::fwrite(file.data(), 1, file.size(), out);
            std::fclose(out);
        }
        return game;
    }();
    return folder;
}

void BM_ShaderIndexScan(benchmark::State& state) {
    // Fetched before the loop, so generating the files is not timed.
    const fs::path& game = GameFolder();
    size_t shaders = 0;
    for (auto _ : state) {
        const VideoCore::ShaderIndex index = VideoCore::BuildShaderIndex(game, {}, {});
        shaders = index.shaders.size();
    }
    state.counters["shaders"] = static_cast<double>(shaders);
    // 16 files of 16 MiB, stated by hand; it must follow any change to GameFolder.
    state.SetBytesProcessed(state.iterations() * (int64_t{256} << 20));
}

void BM_SequentialReadYardstick(benchmark::State& state) {
    const fs::path& game = GameFolder();
    // Twice the size of a file, so the first fread can take a whole file and the next returns 0
    // and ends the loop.
    std::vector<u8> chunk(32 << 20);
    for (auto _ : state) {
        for (const auto& entry : fs::directory_iterator(game)) {
            FILE* file = std::fopen(entry.path().c_str(), "rb");
            while (std::fread(chunk.data(), 1, chunk.size(), file) > 0) {
                benchmark::DoNotOptimize(chunk.data());
            }
            std::fclose(file);
        }
    }
    state.SetBytesProcessed(state.iterations() * (int64_t{256} << 20));
}

// Both report bytes per second over the same 256 MiB, so the scan's extra cost shows directly
// against plain reading.
BENCHMARK(BM_ShaderIndexScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialReadYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

} // namespace vk_pipeline_store_benchmark
