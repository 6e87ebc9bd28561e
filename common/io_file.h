// A small stdio-based file object, and the library's way to read and write
// its own files (common/file_open.h: reads never block and take only a
// regular file, writes never follow a link at the name). Errors are logged
// under "Common.Filesystem" and reported through return values, never
// thrown; only failed reads and writes of whole elements are fatal.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/assert.h"
#include "common/error.h"
#include "common/file_open.h"
#include "common/types.h"

namespace Common::FS {

enum class FileAccessMode : u32 {
    Read = 1,
    Write = 2,
    ReadWrite = 3,
    Append = 4,
    ReadAppend = 5,
    Create = 8,
};

enum class FileType : u32 {
    BinaryFile = 0,
    TextFile = 1,
};

// Accepted for the interface's sake and ignored.
enum class FileShareFlag : u32 {
    ShareNone = 0,
    ShareReadOnly = 1,
    ShareWriteOnly = 2,
    ShareReadWrite = 3,
};

enum class SeekOrigin : u32 {
    SetOrigin = 0,
    CurrentPosition = 1,
    End = 2,
};

// fopen mode for (mode, type); "" for combinations that have none.
const char* AccessModeString(FileAccessMode mode, FileType type);

// The files the library keeps in its folders (settings, the cache folder's
// blobs, lists, stamps and indexes, dumps, screenshots) and reads from the
// game folder go through these. A refusal (a named pipe, device, socket or
// folder at the name; a link at the name of a file to be written; a file
// larger than a reader takes) logs one Warning and reads as missing or
// leaves the file unwritten. Other failures stay quiet and keep errno for
// the caller's own message.

// What a reader takes unless it says otherwise: lists, stamps, indexes and
// settings are far smaller, so a larger file there is damage.
inline constexpr u64 MaxOwnFileBytes = u64{256} << 20;

// The regular file at `path` opened for reading (common/file_open.h).
GuardedFile OpenForReading(const std::filesystem::path& path);
// The whole contents of the regular file at `path` of at most `max_bytes`;
// nullopt when it is missing, unreadable or refused.
std::optional<std::string> ReadRegularFile(const std::filesystem::path& path,
                                           u64 max_bytes = MaxOwnFileBytes);
// A stdio stream ("rb", or "r" when not `binary`) of the regular file at
// `path`; null when it is missing, unreadable or refused.
std::FILE* OpenStreamForReading(const std::filesystem::path& path, bool binary = true);
// A stdio stream writing `path` ("wb"/"ab", or "w"/"a" when not `binary`);
// null when refused or the system says no.
std::FILE* OpenStreamForWriting(const std::filesystem::path& path, WriteMode mode,
                                bool binary = true);
// Appends `text` to `path` (created when missing); false as above.
bool AppendToFile(const std::filesystem::path& path, std::string_view text);
// Replaces the whole of `path` by `bytes` through the temporary file
// `temporary` ("<path>.tmp" when empty) renamed over it; false with errno
// set when it failed (a Warning when the temporary name was refused).
bool ReplaceFile(const std::filesystem::path& path, std::string_view bytes,
                 const std::filesystem::path& temporary = {});

class IOFile final {
public:
    IOFile() = default;
    explicit IOFile(const std::filesystem::path& path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    explicit IOFile(const std::string& path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    explicit IOFile(std::string_view path, FileAccessMode mode,
                    FileType type = FileType::BinaryFile,
                    FileShareFlag flag = FileShareFlag::ShareReadOnly);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;
    IOFile(IOFile&& other) noexcept;
    IOFile& operator=(IOFile&& other) noexcept;

    // Closes any open stream and opens `path`; returns the errno of the
    // attempt (0 when opened).
    int Open(const std::filesystem::path& path, FileAccessMode mode,
             FileType type = FileType::BinaryFile,
             FileShareFlag flag = FileShareFlag::ShareReadOnly);
    void Close();

    bool IsOpen() const {
        return file != nullptr;
    }
    const std::filesystem::path& GetPath() const {
        return file_path;
    }
    FileAccessMode GetAccessMode() const {
        return file_access_mode;
    }
    FileType GetType() const {
        return file_type;
    }

    bool Flush() const;
    // Flush, then fsync.
    bool Commit() const;
    bool SetSize(u64 size) const;
    // Flushes first, so buffered writes count; 0 when closed or on error.
    u64 GetSize() const;
    bool Seek(s64 offset, SeekOrigin origin = SeekOrigin::SetOrigin) const;
    s64 Tell() const;
    // Removes the path; the stream stays open.
    void Unlink();
    // The stream's descriptor (cached after the first call); -1 when closed.
    int GetFileMapping();

    // Up to `length` bytes; exactly the bytes read.
    std::string ReadString(u64 length) const;

    // Whole-element reads and writes; a stream error is fatal. Each returns
    // the number of elements transferred.
    template <typename T>
    std::size_t ReadRaw(void* data, std::size_t count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsOpen()) {
            return 0;
        }
        errno = 0;
        const std::size_t done = std::fread(data, sizeof(T), count, file);
        ASSERT_MSG(std::ferror(file) == 0, "Failed to read file, error = {}", GetLastErrorMsg());
        return done;
    }

    template <typename T>
    std::size_t WriteRaw(const void* data, std::size_t count) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsOpen()) {
            return 0;
        }
        errno = 0;
        const std::size_t done = std::fwrite(data, sizeof(T), count, file);
        ASSERT_MSG(std::ferror(file) == 0, "Failed to write to file, error = {}",
                   GetLastErrorMsg());
        return done;
    }

    template <typename T>
    std::size_t ReadSpan(std::span<T> data) const {
        return ReadRaw<T>(data.data(), data.size());
    }

    template <typename T>
    std::size_t WriteSpan(std::span<const T> data) const {
        return WriteRaw<T>(data.data(), data.size());
    }

    template <typename T>
    bool Read(T& object) const {
        return ReadRaw<T>(&object, 1) == 1;
    }

    template <typename T>
    bool Write(const T& object) const {
        return WriteRaw<T>(&object, 1) == 1;
    }

    std::size_t WriteString(std::string_view text) const {
        return WriteRaw<char>(text.data(), text.size());
    }

private:
    std::filesystem::path file_path;
    FileAccessMode file_access_mode{};
    FileType file_type{};
    std::FILE* file = nullptr;
    int file_mapping = 0;
};

} // namespace Common::FS
