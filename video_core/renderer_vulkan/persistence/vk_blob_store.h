// Storage::DataBase: the per-game store of the shader and pipeline cache.
// Every stored item (a blob) is one plain file "<name>.<extension>" in one
// folder per game inside the user folder "cache". Writes run in order on
// one I/O thread, "orvane:PipelineCacheIO", so that compiling threads never
// wait for the disk; reads are synchronous. Other files kept in the same
// folder (lists, indexes) are reached through SidecarPath.
//
// The folder is outside input: a blob file may be cut short, damaged or
// replaced by anything. The store never trusts it further than its size: a
// file that is not a regular file, or larger than MaxBlobBytes, is refused
// with an Error line. A blob is written under a temporary name
// ("<file>.<pid>.blob-tmp", an extension no blob type matches) and renamed
// into place, so no reader meets a half-written blob, two processes on one
// folder never share a temporary file, and a crash leaves at most a
// temporary file, which the next Open removes once its process is gone. The cache is optional: a
// folder that cannot be made or listed turns the store off for the run, a write that fails is
// logged and dropped, and no file-system exception leaves the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Storage {

enum class BlobType : u32 {
    Meta = 0, // one compiled permutation's description
    Spv = 1,  // the SPIR-V words of one permutation
    Key = 2,  // one pipeline: its key and what rebuilds it
    Bin = 3,  // raw bytes (the pipeline cache profile)
};

// The type's file extension, without the dot.
std::string_view GetBlobFileExtension(BlobType type);

// Suffix of a blob being written; no blob type's extension matches it.
inline constexpr std::string_view TemporarySuffix = ".blob-tmp";
// Largest blob the store reads or writes: anything larger in the folder is
// not a blob this system wrote.
inline constexpr u64 MaxBlobBytes = u64{256} << 20;

// Whether `name` may name a blob or a folder of the store: 1 to 128
// characters of letters, digits, '_' and '-'. Never a path, never a dot.
bool ValidStoreName(std::string_view name);

// The game folder name: `override_name` when it is not empty, else the
// serial, with "_native_bindings_v1" for the native-bindings variant.
std::string CacheFolderName(std::string_view serial, bool native_bindings,
                            std::string_view override_name);

// The ORVANE_CACHE_PREFETCH mode of a value: 1, 2 or 3 from its first
// character, 0 (no prefetch) for anything else or null.
int PrefetchMode(const char* value);

// What one prefetch did (also logged).
struct PrefetchReport {
    u64 files{};
    u64 bytes{};
    u64 threads{};
    u64 kept{};
};

class DataBase {
public:
    DataBase() = default;
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    // Opens the game's folder (created when missing) and starts the I/O
    // thread; does nothing when already open. A folder that cannot be named,
    // made or listed leaves the store closed with one Error line.
    void Open(bool native_bindings);
    // Runs every write already queued, stops the I/O thread and closes the
    // store: a blob handed to Save is on disk (or its failure logged) after
    // Close.
    void Close();
    bool IsOpen() const {
        return open.load(std::memory_order_acquire);
    }

    // Queue a blob's write; false (nothing queued) when the store is closed
    // or the name is not a store name.
    bool Save(BlobType type, std::string name, std::vector<u8>&& bytes);
    bool Save(BlobType type, std::string name, std::vector<u32>&& words);
    // Waits until every write queued so far has run.
    void Flush();

    // A blob's bytes (from the kept table when prefetched); `out` untouched
    // when the store is closed, empty when the blob cannot be read (with an
    // Error line) or does not exist (without).
    void Load(BlobType type, std::string_view name, std::vector<u8>& out) const;
    // In 32-bit words: size / 4 words, bytes past the last word dropped.
    void Load(BlobType type, std::string_view name, std::vector<u32>& out) const;

    // Calls `fn` with the bytes of every blob of the type in the folder, in
    // the folder's order; files that cannot be read are skipped (with an
    // Error line). Nothing when the store is closed.
    void ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& fn) const;
    size_t CountBlobs(BlobType type) const;

    // Reads the folder ahead on 16 threads (ORVANE_CACHE_PREFETCH 1, 2, 3);
    // `progress` (may be empty) gets (files done, files in all).
    void Prefetch(const std::function<void(u64, u64)>& progress);
    PrefetchReport Prefetch(const std::function<void(u64, u64)>& progress, int mode);
    // The kept bytes of a file name ("<name>.<extension>"), or null.
    const std::vector<u8>* Prefetched(const std::string& file_name) const;
    // Empties the kept table.
    void FinishPreload();

    // `file_name` inside the cache folder while open (an empty name gives the
    // folder with a trailing separator); an empty path when closed.
    std::filesystem::path SidecarPath(std::string_view file_name) const;

    // Writes that failed since the store was made (tests).
    u64 FailedWrites() const {
        return failed_writes.load(std::memory_order_relaxed);
    }

    // Reads a whole regular file of at most MaxBlobBytes; false with an Error
    // line naming it otherwise.
    static bool ReadWholeFile(const std::filesystem::path& path, std::vector<u8>& out);

private:
    struct WriteTask {
        std::filesystem::path path; // without the extension's dot
        BlobType type;
        std::vector<u8> bytes;
    };

    bool Queue(BlobType type, std::string&& name, std::vector<u8>&& bytes);
    void ProcessIO();
    void RunWrite(const WriteTask& task);
    void RemoveTemporaries();

    std::thread worker;
    std::filesystem::path cache_path;
    std::atomic<bool> open{false};

    mutable std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::condition_variable idle_cv;
    std::deque<WriteTask> queue;
    bool stop_requested{};
    bool writing{};
    std::atomic<u64> failed_writes{0};

    std::unordered_map<std::string, std::vector<u8>> kept;
};

} // namespace Storage
