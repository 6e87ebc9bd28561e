/*
 * Searches the raw bytes of a game folder's files for shader footers and maps the hash in each
 * accepted footer to the file, offset and length of its code. BuildShaderIndex lists and sorts the
 * files, takes over what a stored index still describes, lets worker threads scan the rest, merges
 * their maps and writes the index back. ReadShaderCode later loads one shader's words from a
 * location found that way, checking them against the footer when given a hash. In the Vulkan
 * namespace, GameShaderIndex builds one index for the whole process on first use, and
 * GameShaderIdentity looks hashes up in it.
 */
#include "video_core/renderer_vulkan/persistence/vk_shader_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include <SDL3/SDL_init.h>
#include <xxhash.h>

#include "common/elf_info.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/persistence/vk_boot_progress.h"

namespace VideoCore {

namespace {

constexpr char ShaderIndexMagic[4] = {'S', 'H', 'I', 'X'};
// ShaderLocation is stored as its raw bytes, so a change to its layout, or to the order or width
// of any other stored value, needs a new number here. An index with another version is rejected
// and every file is scanned again.
constexpr u32 ShaderIndexVersion = 3;
constexpr char ShaderFooterTag[7] = {'O', 'r', 'b', 'S', 'h', 'd', 'r'};
// Bytes read per round, 32 MiB. Each worker that scans a file holds one buffer of this size plus
// the kept tail, so eight workers take about 258 MiB.
constexpr size_t ShaderScanChunk = 0x2000000;
// Tail carried from one round to the next: the 0x40000 bytes a footer may look back for its code
// start, plus 64 for a footer cut by the chunk's end. It must stay larger than ShaderScanBack by
// at least 31, or a footer found early in the next round could not look back the full distance.
constexpr size_t ShaderScanKeep = 0x40040;
constexpr size_t ShaderScanBuffer = ShaderScanChunk + ShaderScanKeep;
constexpr size_t ShaderScanBack = 0x40000;
// Directory links are followed during the walk, so this limit is also what ends a walk through
// links that lead back to a parent folder.
constexpr int ShaderScanMaxDepth = 17;

using ShaderMap = tsl::robin_map<u64, ShaderLocation>;

struct ShaderScanFile {
    std::filesystem::path path;
    u64 size{};
};

// Copies the value out because footers and code starts can lie at any byte offset, where a direct
// cast could be a misaligned access. The caller makes sure sizeof(T) bytes are there.
template <typename T>
T ShaderScanLoad(const u8* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

// Keeps the location with the lower file number.
void ShaderScanMerge(ShaderMap& into, u64 hash, const ShaderLocation& location) {
    // Workers finish in no fixed order, so picking by file number rather than by arrival gives the
    // same result on every run. With a hash found in files 7 and 3, the entry ends up pointing at
    // 3 whichever arrives first.
    const auto [it, inserted] = into.try_emplace(hash, location);
    if (!inserted && location.file < it->second.file) {
        it.value() = location;
    }
}

// Lives on BuildShaderIndex's stack and is used by all workers through a reference, so the workers
// must be joined before it goes away. The two vectors behind the pointers are not changed while
// workers run. The counters are atomic; `results` is guarded by `mutex` until the joins.
struct ShaderScanShared {
    const std::vector<u32>* to_read{};
    const std::vector<ShaderScanFile>* files{};
    std::atomic<size_t> next{0};
    std::atomic<u64> bytes_done{0};
    std::atomic<size_t> files_done{0};
    std::atomic<u64> records{0};
    std::atomic<u64> without_start{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::vector<ShaderMap> results;
};

// Scans one file's footers into `found` (first occurrence of a hash wins).
void ShaderScanOneFile(u32 number, const std::filesystem::path& path, std::unique_ptr<u8[]>& buffer,
                       ShaderMap& found, u64& records, u64& without_start) {
    // A file that cannot be opened adds no shaders, and the worker still counts it as done, so the
    // waiting thread is not left hanging.
    const Common::FS::GuardedFile file = Common::FS::OpenForReading(path);
    if (!file.IsOpen()) {
        return;
    }
    const int fd = file.fd;
    // The buffer is made on a worker's first file and never zero-filled:
    // only bytes read into it are looked at.
    if (!buffer) {
        buffer.reset(new u8[ShaderScanBuffer]);
    }
    // `n` is the count of valid bytes in the buffer, `next` the first position not yet tried as a
    // footer, and `base` the file offset of the buffer's first byte. A buffer position plus `base`
    // is therefore a file offset.
    size_t n = 0;
    size_t next = 0;
    u64 base = 0;
    while (true) {
        size_t got = 0;
        // read() may return less than asked, so the loop goes on until the chunk is full. A short
        // chunk afterwards means the end of the file or a read error; either way the bytes already
        // read are still scanned before the outer loop ends.
        while (got < ShaderScanChunk) {
            const ssize_t r = ::read(fd, buffer.get() + n + got, ShaderScanChunk - got);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        n += got;
        if (n >= 32) {
            // Last position at which a 32-byte footer fits completely. Later positions wait for
            // the next round.
            const size_t last = n - 32;
            size_t p = next;
            while (p <= last) {
                // memchr skips quickly to the next candidate letter, so the full tag compare runs
                // at few positions.
                const void* hit = std::memchr(buffer.get() + p, 'O', last + 1 - p);
                if (hit == nullptr) {
                    break;
                }
                p = static_cast<size_t>(static_cast<const u8*>(hit) - buffer.get());
                const u8* footer = buffer.get() + p;
                if (std::memcmp(footer, ShaderFooterTag, sizeof(ShaderFooterTag)) == 0) {
                    ++records;
                    // Walks back byte by byte from 8 bytes before the footer to find the code
                    // start. A match needs the start word and a second word that gives exactly
                    // this distance: a value of 15 means 15 * 8 + 8 = 128 bytes from start to
                    // footer. The distance test rejects start words that belong to other data or
                    // to an earlier shader.
                    const size_t lowest = p > ShaderScanBack ? p - ShaderScanBack : 0;
                    bool have_start = false;
                    size_t c = p >= 8 ? p - 8 : 0;
                    while (true) {
                        if (ShaderScanLoad<u32>(buffer.get() + c) == ShaderCodeStartWord &&
                            u64{p - c} == u64{ShaderScanLoad<u32>(buffer.get() + c + 4)} * 8 + 8) {
                            have_start = true;
                            break;
                        }
                        if (c == lowest) {
                            break;
                        }
                        --c;
                    }
                    // The upper 24 bits hold the code length in bytes and bits 2 to 5 the type.
                    // For m = 0x8004 the length is 0x80 = 128 and the type is 1. The tests demand
                    // a length that is not zero, is a multiple of 4 (bits 8 and 9 clear) and fits
                    // between code start and footer.
                    const u32 m = ShaderScanLoad<u32>(footer + 8);
                    if ((m & 0x300) == 0 && m >= 0x100 && have_start && p - c >= (m >> 8)) {
                        const u64 hash = ShaderScanLoad<u64>(footer + 16);
                        found.try_emplace(hash,
                                          ShaderLocation{number, 0, base + c, m >> 8, (m >> 2) & 15,
                                                         ShaderScanLoad<u32>(footer + 24), 0});
                    } else {
                        ++without_start;
                    }
                }
                ++p;
            }
            // Remembers how far the search came, so that a footer inside the carried tail is not
            // counted a second time.
            next = std::max(next, last + 1);
        }
        if (got < ShaderScanChunk) {
            break;
        }
        // After a first full chunk, n = 0x2000000 and drop = 0x1FBFFC0. `next` moves from
        // 0x1FFFFE1 to 0x40021, which leaves more than the 0x40000 bytes of look-back before it.
        // `base` must grow by the same amount, or later offsets would point too early in the file.
        const size_t drop = n - ShaderScanKeep;
        std::memmove(buffer.get(), buffer.get() + drop, ShaderScanKeep);
        base += drop;
        next -= std::min(next, drop);
        n = ShaderScanKeep;
    }
    ::close(fd);
}

void ShaderScanWorker(ShaderScanShared& shared) {
    std::unique_ptr<u8[]> buffer;
    ShaderMap mine;
    u64 records = 0;
    u64 without_start = 0;
    const auto& to_read = *shared.to_read;
    // The shared counter hands each position of `to_read` to one worker. Threads that run past the
    // end just stop, so there may be more threads than files.
    for (size_t i = shared.next.fetch_add(1); i < to_read.size(); i = shared.next.fetch_add(1)) {
        const u32 number = to_read[i];
        const ShaderScanFile& file = (*shared.files)[number];
        ShaderMap found;
        ShaderScanOneFile(number, file.path, buffer, found, records, without_start);
        // `found` holds one file's hits and `mine` those of all files this worker took. Keeping
        // both local means the lock is needed just once for the results, at the end.
        for (const auto& [hash, location] : found) {
            ShaderScanMerge(mine, hash, location);
        }
        shared.bytes_done.fetch_add(file.size);
        if (shared.files_done.fetch_add(1) + 1 == to_read.size()) {
            // The waiting thread holds this mutex from its check of `files_done` until it sleeps.
            // Taking it here keeps the notification from falling between the two.
            std::scoped_lock lock{shared.mutex};
            shared.all_done.notify_all();
        }
    }
    shared.records.fetch_add(records);
    shared.without_start.fetch_add(without_start);
    std::scoped_lock lock{shared.mutex};
    shared.results.push_back(std::move(mine));
}

// A checked little-endian reader of the index file.
class ShaderIndexReader {
public:
    // `bytes` must stay declared before `file`, since members are initialized in that order and
    // the stream copies its text from it. A file that could not be read gives an empty stream, and
    // Good() tells that case apart through the empty optional.
    explicit ShaderIndexReader(const std::filesystem::path& path)
        : bytes{Common::FS::ReadRegularFile(path)}, file{bytes.value_or("")} {}
    // Fills the value's bytes as they stand in the file, without conversion, so T must be
    // trivially copyable. False means too few bytes were left.
    template <typename T>
    bool Get(T& value) {
        return static_cast<bool>(file.read(reinterpret_cast<char*>(&value), sizeof(T)));
    }
    bool GetText(std::string& text, u32 length) {
        text.resize(length);
        return static_cast<bool>(file.read(text.data(), length));
    }
    bool Good() const {
        return bytes && file.good();
    }

private:
    std::optional<std::string> bytes;
    std::istringstream file;
};

struct StoredShaderIndex {
    std::vector<std::pair<std::string, u64>> files;
    std::vector<std::pair<u64, ShaderLocation>> shaders;
};

// Reads the fields in the order WriteShaderIndex puts them. On false `out` may be partly filled
// and has to be thrown away.
bool ReadStoredShaderIndex(const std::filesystem::path& path, StoredShaderIndex& out) {
    ShaderIndexReader reader{path};
    if (!reader.Good()) {
        return false;
    }
    char magic[4];
    u32 version;
    u64 scanned_files, scanned_bytes, newest;
    u32 file_count;
    if (!reader.Get(magic) || std::memcmp(magic, ShaderIndexMagic, 4) != 0 ||
        !reader.Get(version) || version != ShaderIndexVersion || !reader.Get(scanned_files) ||
        !reader.Get(scanned_bytes) || !reader.Get(newest) || !reader.Get(file_count) ||
        file_count > ShaderIndexMaxEntries) {
        return false;
    }
    for (u32 i = 0; i < file_count; ++i) {
        u32 length;
        std::string text;
        u64 size;
        // The length is checked against its limit before GetText resizes the string, so a damaged
        // file cannot ask for a huge allocation.
        if (!reader.Get(length) || length > ShaderIndexMaxPath || !reader.GetText(text, length) ||
            !reader.Get(size)) {
            return false;
        }
        out.files.emplace_back(std::move(text), size);
    }
    u32 shader_count;
    if (!reader.Get(shader_count) || shader_count > ShaderIndexMaxEntries) {
        return false;
    }
    for (u32 i = 0; i < shader_count; ++i) {
        u64 hash;
        ShaderLocation location;
        // Rejecting file numbers outside the list lets BuildShaderIndex use location.file as an
        // index into its mapping without another check.
        if (!reader.Get(hash) || !reader.Get(location) || location.file >= file_count) {
            return false;
        }
        out.shaders.emplace_back(hash, location);
    }
    return true;
}

// Writes the index under a temporary name and renames it into place: a
// crash leaves the old index or the new one, never half of one.
bool WriteShaderIndex(const std::filesystem::path& path, const ShaderIndex& index,
                      const std::vector<ShaderScanFile>& files,
                      const std::filesystem::path& game_folder, u64 scanned_bytes, u64 newest) {
    bool ok;
    {
        std::ostringstream out;
        // Writes sizeof(value) bytes, so the argument's type decides the width in the file. The
        // casts to u32 and the u64 at the calls are part of the format.
        const auto put = [&out](const auto& value) {
            out.write(reinterpret_cast<const char*>(&value), sizeof(value));
        };
        out.write(ShaderIndexMagic, 4);
        put(ShaderIndexVersion);
        put(u64{files.size()});
        put(scanned_bytes);
        put(newest);
        put(static_cast<u32>(files.size()));
        for (const ShaderScanFile& file : files) {
            // Paths are stored relative to the game folder, so the index still matches after the
            // whole folder has been moved.
            const std::string relative = file.path.lexically_relative(game_folder).generic_string();
            put(static_cast<u32>(relative.size()));
            out.write(relative.data(), static_cast<std::streamsize>(relative.size()));
            put(file.size);
        }
        put(static_cast<u32>(index.shaders.size()));
        for (const auto& [hash, location] : index.shaders) {
            ShaderLocation stored = location;
            // The struct goes out as raw bytes. Clearing the padding makes equal locations give
            // equal bytes.
            stored.padding0 = 0;
            stored.padding1 = 0;
            put(hash);
            put(stored);
        }
        // Through "shader-index.bin.tmp", never a link planted at either name.
        ok = out.good() && Common::FS::ReplaceFile(path, out.view());
    }
    return ok;
}

double ShaderScanMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

// An empty `index_path` means no stored index is read or written. `progress` may be empty;
// otherwise it is called on the calling thread with bytes finished and bytes to read. It may not
// be called at all, for example when the stored index fits.
ShaderIndex BuildShaderIndex(const std::filesystem::path& game_folder,
                             const std::filesystem::path& index_path,
                             const std::function<void(u64, u64)>& progress) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ShaderScanFile> files;
    u64 scanned_bytes = 0;
    u64 newest = 0;
    {
        std::error_code ec;
        using Options = std::filesystem::directory_options;
        std::filesystem::recursive_directory_iterator it{
            game_folder, Options::follow_directory_symlink | Options::skip_permission_denied, ec};
        const std::filesystem::recursive_directory_iterator end;
        while (!ec && it != end) {
            // Errors of a single entry go into their own code, so that entry is passed over and
            // the walk continues. An error in `ec` ends the walk, and the files found up to then
            // are used.
            std::error_code entry_ec;
            const auto status = it->status(entry_ec);
            // Direct children of the game folder have depth 0. A directory at depth 15 is still
            // entered, one at depth 16 is not.
            if (!entry_ec && std::filesystem::is_directory(status) &&
                it.depth() + 1 >= ShaderScanMaxDepth) {
                it.disable_recursion_pending();
            }
            if (!entry_ec && std::filesystem::is_regular_file(status)) {
                const u64 size = it->file_size(entry_ec);
                if (!entry_ec && size >= 64) {
                    const auto written = std::filesystem::last_write_time(it->path(), entry_ec);
                    if (!entry_ec) {
                        newest =
                            std::max(newest, static_cast<u64>(written.time_since_epoch().count()));
                    }
                    files.push_back({it->path(), size});
                    scanned_bytes += size;
                }
            }
            it.increment(ec);
        }
    }
    // A file's number is its place in this sorted list. Sorting makes the numbers, and with them
    // the choice between duplicate shaders, independent of the order in which the system lists
    // directories.
    std::sort(files.begin(), files.end(),
              [](const ShaderScanFile& a, const ShaderScanFile& b) { return a.path < b.path; });
    ShaderIndex index;
    index.files.reserve(files.size());
    for (const auto& file : files) {
        index.files.push_back(file.path);
    }

    std::vector<u32> to_read;
    bool reuse_decided = false;
    if (!index_path.empty()) {
        StoredShaderIndex stored;
        if (ReadStoredShaderIndex(index_path, stored)) {
            std::unordered_map<std::string, u32> by_path;
            for (u32 i = 0; i < files.size(); ++i) {
                by_path.emplace(files[i].path.lexically_relative(game_folder).generic_string(), i);
            }
            constexpr u32 Gone = ~0u;
            // Translates stored file numbers into current ones. If stored file 3 now sorts to
            // place 5, mapping[3] is 5 and its shaders are renumbered to 5.
            std::vector<u32> mapping(stored.files.size(), Gone);
            std::vector<u8> matched(files.size(), 0);
            size_t matched_count = 0;
            for (size_t i = 0; i < stored.files.size(); ++i) {
                const auto found = by_path.find(stored.files[i].first);
                // A stored file counts as unchanged when its relative path and size both match.
                // `matched` keeps two stored entries from claiming the same file.
                if (found != by_path.end() && files[found->second].size == stored.files[i].second &&
                    !matched[found->second]) {
                    mapping[i] = found->second;
                    matched[found->second] = 1;
                    ++matched_count;
                }
            }
            u64 kept = 0;
            u64 dropped = 0;
            for (const auto& [hash, location] : stored.shaders) {
                const u32 file = mapping[location.file];
                if (file == Gone) {
                    ++dropped;
                    continue;
                }
                ShaderLocation renumbered = location;
                renumbered.file = file;
                index.shaders.try_emplace(hash, renumbered);
                ++kept;
            }
            // The stored list and the folder agree file for file, so the index is complete and is
            // returned without scanning or writing.
            if (matched_count == stored.files.size() && files.size() == stored.files.size()) {
                LOG_INFO(
                    Render_Vulkan, "ShaderScan: index {} read: {} shaders in {} files ({:.0f} ms)",
                    index_path.string(), index.shaders.size(), files.size(), ShaderScanMs(start));
                return index;
            }
            // The index keeps one location per hash. If that location's file is gone or changed,
            // another unchanged file may hold the same shader without the index knowing it, so
            // partial reuse is allowed just when no stored shader was lost.
            if (dropped == 0) {
                for (u32 i = 0; i < files.size(); ++i) {
                    if (!matched[i]) {
                        to_read.push_back(i);
                    }
                }
                LOG_INFO(Render_Vulkan,
                         "ShaderScan: index {} kept {} shaders of the unchanged files; reading "
                         "the {} new or changed files of {}",
                         index_path.string(), kept, to_read.size(), files.size());
                reuse_decided = true;
            } else {
                LOG_INFO(Render_Vulkan,
                         "ShaderScan: index {} does not fit this game folder ({} shaders sat in "
                         "files that are gone or changed); reading every file",
                         index_path.string(), dropped);
            }
        }
    }
    // Reached with reuse undecided when there is no usable index or it does not fit. Shaders kept
    // so far are cleared because every file is scanned again.
    if (!reuse_decided) {
        index.shaders.clear();
        to_read.resize(files.size());
        for (u32 i = 0; i < files.size(); ++i) {
            to_read[i] = i;
        }
    }

    u64 bytes_to_read = 0;
    for (const u32 i : to_read) {
        bytes_to_read += files[i].size;
    }
    // Half the hardware threads, held between 2 and 8: 12 give 6, 32 give 8.
    // hardware_concurrency() may return 0 when the count is unknown, which gives 2.
    const u32 threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    ShaderScanShared shared;
    shared.to_read = &to_read;
    shared.files = &files;
    if (!to_read.empty()) {
        std::vector<std::thread> workers;
        for (u32 t = 0; t < threads; ++t) {
            workers.emplace_back([&shared] { ShaderScanWorker(shared); });
        }
        // Progress every 100 ms until the last file is done (the wait ends
        // early then).
        std::unique_lock lock{shared.mutex};
        while (shared.files_done.load() < to_read.size()) {
            shared.all_done.wait_for(lock, std::chrono::milliseconds(100));
            if (progress) {
                // The lock is released during the callback so that a slow one does not hold up
                // workers handing in their results.
                lock.unlock();
                progress(shared.bytes_done.load(), bytes_to_read);
                lock.lock();
            }
        }
        lock.unlock();
        // The last file being done does not mean the results are in: workers push their maps after
        // that. The joins make sure all maps are there and allow reading them without the lock.
        for (auto& worker : workers) {
            worker.join();
        }
    }
    // The merge also runs against shaders kept from the stored index, so a new file that sorts
    // earlier takes over a shader it shares with an old one.
    for (const ShaderMap& result : shared.results) {
        for (const auto& [hash, location] : result) {
            ShaderScanMerge(index.shaders, hash, location);
        }
    }
    u64 cs = 0, ps = 0, vs = 0, other = 0;
    for (const auto& [hash, location] : index.shaders) {
        switch (location.type) {
        case 4:
            ++cs;
            break;
        case 0:
            ++ps;
            break;
        case 1:
            ++vs;
            break;
        default:
            ++other;
            break;
        }
    }
    bool saved = false;
    // A failed write changes nothing but the log line; the caller still gets the full index.
    if (!index_path.empty()) {
        saved = WriteShaderIndex(index_path, index, files, game_folder, scanned_bytes, newest);
    }
    LOG_INFO(Render_Vulkan,
             "ShaderScan: {} of {} files read ({} of {} MiB), {} records ({} without a code "
             "start) -> {} shaders (cs {}, ps {}, vs {}, other {}) on {} threads in {:.0f} ms; "
             "index {}",
             to_read.size(), files.size(), bytes_to_read >> 20, scanned_bytes >> 20,
             shared.records.load(), shared.without_start.load(), index.shaders.size(), cs, ps, vs,
             other, threads, ShaderScanMs(start), saved ? index_path.string() : "not saved");
    return index;
}

// Returns the code as 32-bit words, or an empty vector on any failure. An `expected_hash` of 0
// skips the footer check, and then just the range is verified.
std::vector<u32> ReadShaderCode(const ShaderIndex& index, const ShaderLocation& location,
                                u64 expected_hash) {
    if (location.file >= index.files.size() || location.length == 0 || location.length % 4 != 0) {
        return {};
    }
    const Common::FS::GuardedFile file = Common::FS::OpenForReading(index.files[location.file]);
    if (!file.IsOpen()) {
        return {};
    }
    const int fd = file.fd;
    std::vector<u32> words;
    // The file may have changed since it was indexed: nothing is read or
    // reserved beyond what it holds now.
    const u64 size = file.size;
    // pread may deliver less than asked, so it is repeated until `length` bytes are in. A return
    // of 0 before that means the file ended early and counts as failure.
    const auto read_at = [fd](void* out, u64 length, u64 offset) {
        u64 done = 0;
        while (done < length) {
            const ssize_t n = ::pread(fd, static_cast<u8*>(out) + done, length - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<u64>(n);
        }
        return true;
    };
    // The offset is compared first so that the subtraction cannot wrap, and the sum of offset and
    // length, which could overflow, is never formed.
    bool ok = location.offset <= size && location.length <= size - location.offset;
    if (ok) {
        words.resize(location.length / 4);
        ok = read_at(words.data(), location.length, location.offset);
    }
    if (ok && expected_hash != 0) {
        // Finds the footer by the same rule as the scan: with words[1] = 15 it lies 128 bytes
        // after the code start. Tag, hash, check value and length must all agree with the index.
        // The hash compared is the one stored in the footer, not one computed from the words.
        ok = words.size() >= 2 && words[0] == ShaderCodeStartWord;
        u8 footer[32];
        if (ok) {
            const u64 at = location.offset + u64{words[1]} * 8 + 8;
            ok = at <= size && size - at >= sizeof(footer) && read_at(footer, sizeof(footer), at);
        }
        ok = ok && std::memcmp(footer, ShaderFooterTag, sizeof(ShaderFooterTag)) == 0 &&
             ShaderScanLoad<u64>(footer + 16) == expected_hash &&
             ShaderScanLoad<u32>(footer + 24) == location.check &&
             (ShaderScanLoad<u32>(footer + 8) >> 8) == location.length;
    }
    ::close(fd);
    if (!ok) {
        return {};
    }
    return words;
}

// Hashes the bytes of the running program's file with XXH3 in steps of 1 MiB, so the whole file is
// not held in memory. Returns 0 if it cannot be found, opened or fully read, so callers should
// take 0 as "no hash". Linux appends " (deleted)" to this link's target once the file has been
// removed, and opening that name normally fails.
u64 ExecutableHash() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return 0;
    }
    const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    std::vector<u8> chunk(1 << 20);
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        XXH3_64bits_update(state, chunk.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    const u64 hash = ok ? XXH3_64bits_digest(state) : 0;
    XXH3_freeState(state);
    return hash;
}

u64 CompactProcessHeap() {
    return 0;
}

} // namespace VideoCore

namespace Vulkan {

namespace {

// Written once inside the call_once below and just read afterwards, which is why readers need no
// lock.
VideoCore::ShaderIndex g_game_shader_index;
std::once_flag g_game_shader_index_once;

} // namespace

// The first call blocks for the whole build, and threads calling meanwhile wait until it is
// finished. The reference stays valid for the rest of the process.
const VideoCore::ShaderIndex& GameShaderIndex() {
    std::call_once(g_game_shader_index_once, [] {
        // BuildShaderIndex calls the progress function on the thread that called it, so this
        // answer holds for every progress call. Progress is drawn just when that is the main
        // thread, and a first call from another thread builds the index silently.
        const bool main_thread = SDL_IsMainThread();
        const std::filesystem::path folder =
            Common::Singleton<Common::ElfInfo>::Instance()->game_folder;
        const std::filesystem::path index_path =
            Common::Singleton<Storage::DataBase>::Instance()->SidecarPath("shader-index.bin");
        g_game_shader_index =
            VideoCore::BuildShaderIndex(folder, index_path, [main_thread](u64 done, u64 total) {
                if (main_thread) {
                    ShowBootProgress("Reading the game's shader files (first start), MB",
                                     done >> 20, total >> 20, true, 0.15f);
                }
            });
    });
    return g_game_shader_index;
}

// May trigger the index build. On false the outputs are left untouched; on true both pointers are
// written and must not be null.
bool GameShaderIdentity(u64 hash, u32* check, u32* length) {
    const VideoCore::ShaderIndex& index = GameShaderIndex();
    const auto it = index.shaders.find(hash);
    if (it == index.shaders.end()) {
        return false;
    }
    *check = it->second.check;
    *length = it->second.length;
    return true;
}

} // namespace Vulkan
