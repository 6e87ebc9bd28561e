/*
 * Keeps pipeline-cache blobs as one file each in a single folder. Opening checks the folder,
 * clears leftovers and starts one worker; a save only queues its bytes, and the worker writes them
 * to a temporary file that it renames into place. Loads look first in the `kept` map, which a
 * prefetch may fill, and then on disk, so a blob still in the queue is not found yet. One mutex
 * covers the queue, the stop flag and `writing`. The map has no lock, so no other thread may use
 * it while it is filled or dropped.
 */
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/file_open.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"

namespace Storage {

namespace {

// Each prefetch reader has its own chunk, so reading files only to discard them takes 16 * 64 KiB
// = 1 MiB of buffers in all.
constexpr size_t BlobStoreReaders = 16;
constexpr size_t BlobStoreChunk = 64 * 1024;

// "ab12" as Spv gives "ab12.spv". The same text is the name on disk and the key in `kept`, so both
// must be built alike.
std::string BlobStoreFileName(BlobType type, std::string_view name) {
    return fmt::format("{}.{}", name, GetBlobFileExtension(type));
}

// Whether a listed entry's extension (".meta") ends with the type's.
bool BlobStoreMatches(const std::filesystem::path& path, BlobType type) {
    // The last extension decides, so a temporary such as "ab12.spv.4711.blob-tmp" does not match
    // and a half-written file is not taken for a blob.
    return path.extension().native().ends_with(GetBlobFileExtension(type));
}

// A regular file (a link counts when it leads to one) and its size; false
// for anything else or when it cannot be examined.
bool BlobStoreRegularFile(const std::filesystem::path& path, u64& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = static_cast<u64>(st.st_size);
    return true;
}

// Every listed entry of the folder; false (with what was listed so far)
// when the folder cannot be listed.
bool BlobStoreList(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out) {
    std::error_code ec;
    std::filesystem::directory_iterator it{folder, ec};
    if (ec) {
        return false;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return false;
        }
        out.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the test inside it runs; the error is caught here.
    return !ec;
}

// Writes until nothing is left, as one write may take less than asked: of 100 bytes it may take
// 60, and the next round offers the other 40. `error` is set only on failure, and what was written
// by then stays in the file for the caller to remove.
bool BlobStoreWriteAll(int fd, const u8* data, size_t size, int& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// These texts are part of the names on disk, so a changed one no longer finds the files stored
// under the old one.
std::string_view GetBlobFileExtension(BlobType type) {
    switch (type) {
    case BlobType::Meta:
        return "meta";
    case BlobType::Spv:
        return "spv";
    case BlobType::Key:
        return "key";
    case BlobType::Bin:
        return "bin";
    }
    UNREACHABLE_MSG("Blob type {}", static_cast<u32>(type));
}

// Used for the folder and for blob names. With no dot and no slash allowed, a name can neither
// climb out of its folder nor bring its own extension, and 128 characters leave room for the
// extension and the temporary's suffix.
bool ValidStoreName(std::string_view name) {
    if (name.empty() || name.size() > 128) {
        return false;
    }
    for (const char c : name) {
        // Spelled-out ranges do not depend on the locale, and bytes outside ASCII fail them.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// An override is used as it stands, without the suffix, so both binding modes then share one
// folder. Otherwise serial "ABC123" with native bindings gives "ABC123_native_bindings_v1".
std::string CacheFolderName(std::string_view serial, bool native_bindings,
                            std::string_view override_name) {
    if (!override_name.empty()) {
        return std::string{override_name};
    }
    return fmt::format("{}{}", serial, native_bindings ? "_native_bindings_v1" : "");
}

// Only the first character counts: "25" is mode 2, and an empty text is mode 0, like an unset
// variable.
int PrefetchMode(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    switch (value[0]) {
    case '1':
        return 1;
    case '2':
        return 2;
    case '3':
        return 3;
    default:
        return 0;
    }
}

// Destroying a thread that was not joined would end the process, so the worker is stopped here if
// the owner did not do it.
DataBase::~DataBase() {
    Close();
}

// Each failure returns before `open` is set, which leaves the store closed: saves are then refused
// and loads do nothing.
void DataBase::Open(bool native_bindings) {
    if (IsOpen()) {
        return;
    }
    const char* override_env = std::getenv("ORVANE_CACHE_NAME");
    const std::string_view override_name = override_env != nullptr ? override_env : "";
    std::string name;
    if (!override_name.empty()) {
        name = CacheFolderName({}, native_bindings, override_name);
        LOG_INFO(Render, "Pipeline cache name from ORVANE_CACHE_NAME: {}", name);
    } else {
        name = CacheFolderName(Common::Singleton<Common::ElfInfo>::Instance()->GameSerial(),
                               native_bindings, {});
    }
    // The name comes from the environment or the game's own files: it names
    // one folder inside the cache folder, never a path out of it.
    if (!ValidStoreName(name)) {
        LOG_ERROR(Render,
                  "Pipeline cache: the folder name \"{}\" is not a plain name; the shader cache "
                  "is off for this run",
                  name);
        return;
    }
    const std::filesystem::path path =
        Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / name;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::is_directory(status)) {
        // Looking up a missing folder may leave an error code behind; only a failure to create the
        // folder should count below.
        ec.clear();
        std::filesystem::create_directories(path, ec);
    }
    std::vector<std::filesystem::path> listed;
    // The listing itself is dropped; it only shows that the folder can be read.
    if (ec || !BlobStoreList(path, listed)) {
        LOG_ERROR(Render,
                  "Pipeline cache: the folder {} cannot be made or listed ({}); the shader cache "
                  "is off for this run",
                  Common::FS::PathToUTF8String(path), ec ? ec.message() : "listing failed");
        return;
    }
    cache_path = path;
    // Must come before the worker starts, because leftovers bearing this process's own number are
    // removed too and could otherwise be files it is writing.
    RemoveTemporaries();
    {
        std::scoped_lock lock{queue_mutex};
        // An earlier Close leaves the flag set, and a new worker would then quit as soon as it
        // found the queue empty.
        stop_requested = false;
    }
    worker = std::thread([this] { ProcessIO(); });
    // Set last, when `cache_path` and the worker are ready for callers that test IsOpen.
    open.store(true, std::memory_order_release);
}

// Blocks until the worker has written what is queued. A second call finds the store closed and
// returns.
void DataBase::Close() {
    if (!IsOpen()) {
        return;
    }
    {
        std::scoped_lock lock{queue_mutex};
        // Set under the mutex, so the change cannot fall between the worker's test and its wait,
        // where the wake-up would be lost.
        stop_requested = true;
    }
    queue_cv.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
    open.store(false, std::memory_order_release);
    LOG_INFO(Render, "Cache dumped");
}

// A failed listing is not reported; the entries it did give are still handled.
void DataBase::RemoveTemporaries() {
    std::vector<std::filesystem::path> listed;
    BlobStoreList(cache_path, listed);
    for (const auto& path : listed) {
        const std::string name = path.filename().string();
        if (!name.ends_with(TemporarySuffix)) {
            continue;
        }
        // "<file>.<pid>.blob-tmp": another process sharing the folder may be
        // writing it; left while that process lives.
        const std::string stem = name.substr(0, name.size() - TemporarySuffix.size());
        const size_t dot = stem.rfind('.');
        if (dot != std::string::npos) {
            char* end = nullptr;
            // For "ab.spv.4711.blob-tmp" the stem is "ab.spv.4711" and the text after its last dot
            // is 4711. A name without a whole positive number there belongs to no process and is
            // removed.
            const long pid = std::strtol(stem.c_str() + dot + 1, &end, 10);
            // Signal 0 sends nothing and only asks whether the process exists; EPERM means that it
            // does, under another user. The number must be positive because kill takes 0 and
            // negative values as groups of processes. This process's own number can only come from
            // an earlier process that had it, so that file goes.
            if (end != stem.c_str() + dot + 1 && *end == '\0' && pid > 0 &&
                pid != static_cast<long>(::getpid()) &&
                (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
                continue;
            }
        }
        std::error_code ec;
        // With the error code a file that cannot be removed stays and does not throw.
        std::filesystem::remove(path, ec);
    }
}

bool DataBase::Save(BlobType type, std::string name, std::vector<u8>&& bytes) {
    return Queue(type, std::move(name), std::move(bytes));
}

// Words are stored as their bytes in memory, so the files carry the byte order of the host; 3
// words become 12 bytes.
bool DataBase::Save(BlobType type, std::string name, std::vector<u32>&& words) {
    std::vector<u8> bytes(words.size() * sizeof(u32));
    if (!bytes.empty()) {
        // The data pointer of an empty vector may be null, which memcpy must not be given.
        std::memcpy(bytes.data(), words.data(), bytes.size());
    }
    return Queue(type, std::move(name), std::move(bytes));
}

// True means accepted, not stored: a write that fails later shows only in `failed_writes` and the
// log. False means that nothing was queued.
bool DataBase::Queue(BlobType type, std::string&& name, std::vector<u8>&& bytes) {
    if (!IsOpen()) {
        return false;
    }
    (void)GetBlobFileExtension(type);
    if (!ValidStoreName(name)) {
        LOG_ERROR(Render, "Pipeline cache: blob name \"{}\" refused (not a plain name)", name);
        return false;
    }
    // The readers use the same limit, so whatever is accepted here can be loaded again; a blob of
    // exactly the limit passes.
    if (bytes.size() > MaxBlobBytes) {
        LOG_ERROR(Render, "Pipeline cache: blob {} of {} bytes refused (the limit is {})",
                  BlobStoreFileName(type, name), bytes.size(), MaxBlobBytes);
        return false;
    }
    {
        std::scoped_lock lock{queue_mutex};
        // The path has no extension yet; RunWrite adds it from the type.
        queue.push_back(WriteTask{cache_path / name, type, std::move(bytes)});
    }
    queue_cv.notify_one();
    return true;
}

// An empty queue is not enough, because the worker takes a task out before writing it; `writing`
// covers that gap. Blobs queued during the wait prolong it, and a failed write counts as finished.
void DataBase::Flush() {
    std::unique_lock lock{queue_mutex};
    idle_cv.wait(lock, [this] { return queue.empty() && !writing; });
}

// The single worker takes tasks in queue order, so of two saves under one name the later one ends
// up on disk.
void DataBase::ProcessIO() {
    Common::SetCurrentThreadName("orvane:PipelineCacheIO");
    // A file size limit makes write fail with EFBIG on this thread instead of
    // ending the process with SIGXFSZ.
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &xfsz, nullptr);
    std::unique_lock lock{queue_mutex};
    while (true) {
        queue_cv.wait(lock, [this] { return !queue.empty() || stop_requested; });
        // Queued writes run before a stop: what play compiled reaches disk.
        if (queue.empty()) {
            break;
        }
        WriteTask task = std::move(queue.front());
        queue.pop_front();
        // Set under the same lock as the pop, so Flush cannot see an empty queue while this task
        // is still unwritten.
        writing = true;
        // The disk work runs unlocked, so a thread that saves does not wait for it.
        lock.unlock();
        RunWrite(task);
        lock.lock();
        writing = false;
        if (queue.empty()) {
            idle_cv.notify_all();
        }
    }
    idle_cv.notify_all();
}

// Runs on the worker without the lock. The blob's own name is touched only by the rename, after
// the bytes are written and the file is closed, so a failure before that leaves an older blob as
// it was.
void DataBase::RunWrite(const WriteTask& task) {
    std::filesystem::path final_path = task.path;
    final_path += ".";
    final_path += GetBlobFileExtension(task.type);
    // Named after this process: two processes on one folder never write
    // into one temporary file.
    std::filesystem::path temporary = final_path;
    temporary += fmt::format(".{}{}", ::getpid(), TemporarySuffix);
    const std::string shown = final_path.filename().string();

    // Made afresh, never through a link planted at the temporary name; the
    // rename replaces whatever is at the blob's name without following it.
    const Common::FS::GuardedFile file = Common::FS::CreateTemporaryFile(temporary.c_str());
    const int fd = file.fd;
    int error = 0;
    bool ok = fd >= 0;
    if (!ok) {
        // A refusal is logged with the text of EEXIST; the other failures bring their own error
        // number.
        error = file.Refused() ? EEXIST : file.error;
    } else {
        ok = BlobStoreWriteAll(fd, task.bytes.data(), task.bytes.size(), error);
        // Closing can report a write error that came late. It always runs, but its error counts
        // only if the writing went well, so the first cause is the one logged.
        if (::close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        // Both names are in one folder, so the rename is a single step: a reader finds the old
        // blob or the whole new one.
        if (ok && ::rename(temporary.c_str(), final_path.c_str()) != 0) {
            ok = false;
            error = errno;
        }
    }
    if (!ok) {
        // Without a descriptor this call made no temporary, and a file at that name is not its own
        // to remove.
        if (fd >= 0) {
            ::unlink(temporary.c_str());
        }
        failed_writes.fetch_add(1, std::memory_order_relaxed);
        LOG_ERROR(Render, "Pipeline cache: blob {} ({} bytes) not stored: {}", shown,
                  task.bytes.size(), std::strerror(error));
    }
}

namespace {

// Reads a whole regular file of at most MaxBlobBytes; why it cannot be read
// otherwise (empty when it was read).
std::string BlobStoreReadFile(const std::filesystem::path& path, std::vector<u8>& out) {
    out.clear();
    const Common::FS::GuardedFile file = Common::FS::OpenRegularForRead(path.c_str());
    if (file.refusal == Common::FS::FileRefusal::Missing ||
        file.refusal == Common::FS::FileRefusal::Failed) {
        return std::strerror(file.error);
    }
    if (!file.IsOpen() || file.size > MaxBlobBytes) {
        if (file.IsOpen()) {
            ::close(file.fd);
        }
        return fmt::format("not a regular file of at most {} bytes", MaxBlobBytes);
    }
    const int fd = file.fd;
    // The size is the one found at opening; bytes added to the file later are not read.
    out.resize(static_cast<size_t>(file.size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that shrank meanwhile gives what it still held.
    out.resize(done);
    return {};
}

// For the prefetch readers, which drop an unreadable file without an error line. An empty reason
// means that it was read.
bool BlobStoreReadFileQuiet(const std::filesystem::path& path, std::vector<u8>& out) {
    return BlobStoreReadFile(path, out).empty();
}

} // namespace

bool DataBase::ReadWholeFile(const std::filesystem::path& path, std::vector<u8>& out) {
    const std::string why = BlobStoreReadFile(path, out);
    if (!why.empty()) {
        LOG_ERROR(Render, "Pipeline cache: {} cannot be read ({}); skipped",
                  Common::FS::PathToUTF8String(path), why);
        out.clear();
        return false;
    }
    return true;
}

// A closed store leaves `out` untouched; otherwise `out` is replaced, and it is empty for a
// refused name, a missing blob or a failed read.
void DataBase::Load(BlobType type, std::string_view name, std::vector<u8>& out) const {
    if (!IsOpen()) {
        return;
    }
    const std::string file_name = BlobStoreFileName(type, name);
    if (!ValidStoreName(name)) {
        out.clear();
        return;
    }
    if (const auto* entry = Prefetched(file_name)) {
        // Copied, so that the entry can serve further loads.
        out = *entry;
        return;
    }
    // A blob never stored is no error: it reads as empty.
    struct stat st {};
    const std::filesystem::path path = cache_path / file_name;
    // lstat looks at the entry itself: a link that leads nowhere is not "missing" here and goes on
    // to the read, which logs it.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        out.clear();
        return;
    }
    ReadWholeFile(path, out);
}

void DataBase::Load(BlobType type, std::string_view name, std::vector<u32>& out) const {
    if (!IsOpen()) {
        return;
    }
    std::vector<u8> bytes;
    Load(type, name, bytes);
    // Bytes that do not fill a word are dropped: 10 bytes give 2 words and lose the last 2.
    out.resize(bytes.size() / sizeof(u32));
    if (!out.empty()) {
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(u32));
    }
}

// Calls `fn` on the calling thread, in whatever order the folder lists its entries. An unreadable
// blob is logged and skipped, so `fn` may run fewer times than CountBlobs says.
void DataBase::ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& fn) const {
    if (!IsOpen()) {
        return;
    }
    std::vector<std::filesystem::path> listed;
    if (!BlobStoreList(cache_path, listed)) {
        LOG_ERROR(Render,
                  "Pipeline cache: the folder {} cannot be listed; stored {} blobs are "
                  "skipped",
                  Common::FS::PathToUTF8String(cache_path), GetBlobFileExtension(type));
    }
    for (const auto& path : listed) {
        if (!BlobStoreMatches(path, type)) {
            continue;
        }
        const std::string file_name = path.filename().string();
        if (const auto* entry = Prefetched(file_name)) {
            // `fn` takes the vector over, so it gets a copy and the kept entry stays for later
            // loads.
            fn(std::vector<u8>{*entry});
            continue;
        }
        std::vector<u8> bytes;
        if (ReadWholeFile(path, bytes)) {
            fn(std::move(bytes));
        }
    }
}

size_t DataBase::CountBlobs(BlobType type) const {
    if (!IsOpen()) {
        return 0;
    }
    const std::string_view extension = GetBlobFileExtension(type);
    // Both keeping modes hold metas and keys, so the map can answer for them. SPIR-V is kept only
    // in mode 3 and Bin in neither, so those are counted on disk.
    if (!kept.empty() && (type == BlobType::Meta || type == BlobType::Key)) {
        size_t count = 0;
        for (const auto& [name, bytes] : kept) {
            if (name.ends_with(extension)) {
                ++count;
            }
        }
        return count;
    }
    std::vector<std::filesystem::path> listed;
    BlobStoreList(cache_path, listed);
    size_t count = 0;
    for (const auto& path : listed) {
        count += BlobStoreMatches(path, type) ? 1 : 0;
    }
    return count;
}

void DataBase::Prefetch(const std::function<void(u64, u64)>& progress) {
    Prefetch(progress, PrefetchMode(std::getenv("ORVANE_CACHE_PREFETCH")));
}

// Mode 1 only reads the files, so that the system's file cache has them when they are loaded; mode
// 2 also keeps keys and metas in `kept`, and mode 3 SPIR-V as well. Another mode or a closed store
// gives an empty report.
PrefetchReport DataBase::Prefetch(const std::function<void(u64, u64)>& progress, int mode) {
    if (!IsOpen() || mode < 1 || mode > 3) {
        return {};
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::filesystem::path> listed;
    BlobStoreList(cache_path, listed);
    std::vector<std::filesystem::path> files;
    // Each file's size when listed: a file larger than a blob can be is
    // never a blob, and is not read (a sparse file of 2^40 bytes would hold
    // the boot for minutes).
    std::vector<u64> sizes;
    for (auto& path : listed) {
        u64 size = 0;
        if (BlobStoreRegularFile(path, size)) {
            files.push_back(std::move(path));
            sizes.push_back(size);
        }
    }
    // Bytes and not vector<bool>: the readers change different entries at the same time, which
    // packed bits would not allow.
    std::vector<u8> keep(files.size(), 0);
    std::vector<std::vector<u8>> buffers;
    if (mode >= 2) {
        buffers.resize(files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            // `auto` makes a copy here, which is needed because the path that extension() returns
            // is gone after this statement.
            const auto extension = files[i].extension().native();
            keep[i] =
                extension == ".key" || extension == ".meta" || (mode == 3 && extension == ".spv");
        }
    }
    // Each fetch_add gives one index to one reader, so `buffers[i]` and `keep[i]` need no lock.
    // Every reader also takes one index past the end before it stops: 10 files and 16 readers
    // leave it at 26, hence the clamp for the progress call.
    std::atomic<size_t> next{0};
    std::atomic<u64> bytes_read{0};
    std::vector<std::thread> readers;
    readers.reserve(BlobStoreReaders);
    for (size_t t = 0; t < BlobStoreReaders; ++t) {
        readers.emplace_back([&] {
            std::vector<u8> chunk(BlobStoreChunk);
            for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
                if (keep[i]) {
                    // Quietly: a file that cannot be read is simply not kept.
                    std::vector<u8>& buffer = buffers[i];
                    u64 size = 0;
                    // Measured again, as the file may have changed since it was listed.
                    if (!BlobStoreRegularFile(files[i], size) || size > MaxBlobBytes) {
                        keep[i] = 0;
                        continue;
                    }
                    if (BlobStoreReadFileQuiet(files[i], buffer)) {
                        bytes_read.fetch_add(buffer.size());
                    } else {
                        buffer.clear();
                        keep[i] = 0;
                    }
                    continue;
                }
                if (sizes[i] > MaxBlobBytes) {
                    continue;
                }
                const int fd = Common::FS::OpenRegularForRead(files[i].c_str()).fd;
                if (fd < 0) {
                    continue;
                }
                // At most a blob's bytes, also of a file that grows while
                // it is read.
                u64 left = MaxBlobBytes;
                ssize_t n;
                // The bytes are discarded; the gain is that the system now has them cached.
                while (left > 0 &&
                       (n = ::read(fd, chunk.data(), std::min<u64>(chunk.size(), left))) > 0) {
                    bytes_read.fetch_add(static_cast<u64>(n));
                    left -= static_cast<u64>(n);
                }
                ::close(fd);
            }
        });
    }
    if (progress) {
        // Counts files handed out, not files finished, and the last call may fall short of the
        // total, so `progress` must not wait for a final full count.
        while (next.load() < files.size()) {
            progress(std::min(next.load(), files.size()), files.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The readers use this function's locals by reference, and the buffers are complete only after
    // the join.
    for (auto& reader : readers) {
        reader.join();
    }
    if (mode >= 2) {
        kept.reserve(kept.size() + files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            if (keep[i]) {
                // A name already in the map keeps its old bytes, so a second prefetch adds entries
                // but refreshes none.
                kept.try_emplace(files[i].filename().string(), std::move(buffers[i]));
            }
        }
        LOG_INFO(Render, "Pipeline cache prefetch: {} files kept in memory ({})", kept.size(),
                 mode == 3 ? "keys, metas, SPIR-V" : "keys, metas");
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    LOG_INFO(Render, "Pipeline cache prefetch: {} files, {} MB read on {} threads in {} ms",
             files.size(), bytes_read.load() >> 20, BlobStoreReaders, ms);
    return {files.size(), bytes_read.load(), BlobStoreReaders, mode >= 2 ? kept.size() : 0};
}

// The pointer stays good while other entries are added, but not after FinishPreload. Saving does
// not update the map, so a name saved again still loads its earlier bytes until the map is
// dropped.
const std::vector<u8>* DataBase::Prefetched(const std::string& file_name) const {
    if (kept.empty()) {
        return nullptr;
    }
    const auto it = kept.find(file_name);
    return it != kept.end() ? &it->second : nullptr;
}

void DataBase::FinishPreload() {
    // Swapping with an empty map gives the memory back at once, whereas clear() may keep the
    // bucket array. Later loads go to disk.
    std::unordered_map<std::string, std::vector<u8>>{}.swap(kept);
}

// An empty path means that the store is closed. The file is neither created nor looked for.
std::filesystem::path DataBase::SidecarPath(std::string_view file_name) const {
    if (!IsOpen()) {
        return {};
    }
    return cache_path / file_name;
}

} // namespace Storage
