// How the system opens the files it keeps in its own folders (settings,
// caches and their lists, stamps and indexes, dumps, screenshots, save data)
// and the files it reads from the game folder, so that no name there can
// hang the process or lead a write elsewhere:
// - A read opens the name with O_NONBLOCK | O_CLOEXEC and keeps the
//   descriptor only when fstat says it is a regular file: a named pipe, a
//   device, a socket or a folder at the name is refused and reads as
//   missing. A symbolic link to a regular file reads as that file.
// - A write opens the name with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and keeps
//   it only when it is a regular file, truncated after that check: a link
//   at the name is refused, never followed. A whole-file replacement writes
//   a temporary file, created here exclusively and never through a link,
//   and renames it over the name (which replaces a link there).
// A folder on the way that is a link (a cache folder the user moved
// elsewhere) is followed as in any path. O_NONBLOCK stays set on the
// descriptors handed out: it means nothing to a regular file.
//
// Nothing here logs and nothing needs more than the C library, so that the
// runner opens its files the same way as the graphics library; each reports
// a refusal in its own form (io_file.h for the library, runner/file.h for
// the runner).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Common::FS {

enum class FileRefusal : std::uint8_t {
    None,       // opened
    Missing,    // no such file, or a folder on the way is missing
    NotRegular, // a named pipe, device, socket or folder
    Link,       // a symbolic link at the name of a file to be written
    Failed,     // the system said no otherwise (error)
};

struct GuardedFile {
    int fd = -1;
    FileRefusal refusal = FileRefusal::Failed;
    int error = 0;          // errno of the failed call (Missing, Failed)
    mode_t type = 0;        // S_IFMT bits of what is there (NotRegular, Link)
    std::uint64_t size = 0; // the file's size when opened

    bool IsOpen() const {
        return fd >= 0;
    }
    // Refused because of what the name is, not because of an error.
    bool Refused() const {
        return refusal == FileRefusal::NotRegular || refusal == FileRefusal::Link;
    }
};

// What a name is when it is not a regular file, for messages.
inline const char* FileTypeText(mode_t type) {
    switch (type & S_IFMT) {
    case S_IFIFO:
        return "a named pipe";
    case S_IFDIR:
        return "a folder";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "something else";
    }
}

// Why `file` is not open: what the name is, or the system's text.
inline const char* FileRefusalText(const GuardedFile& file) {
    switch (file.refusal) {
    case FileRefusal::None:
        return "open";
    case FileRefusal::NotRegular:
    case FileRefusal::Link:
        return FileTypeText(file.type);
    case FileRefusal::Missing:
    case FileRefusal::Failed:
        break;
    }
    return std::strerror(file.error);
}

namespace Detail {

inline GuardedFile Failure(int error) {
    GuardedFile file;
    file.error = error;
    file.refusal = error == ENOENT || error == ENOTDIR ? FileRefusal::Missing : FileRefusal::Failed;
    return file;
}

// The opened descriptor when it is a regular file, else closed and refused.
inline GuardedFile KeepRegular(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return Failure(error);
    }
    GuardedFile file;
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        file.refusal = FileRefusal::NotRegular;
        file.type = st.st_mode & S_IFMT;
        return file;
    }
    file.fd = fd;
    file.refusal = FileRefusal::None;
    file.size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

// An open for writing failed: a link or another kind of file at the name
// is a refusal, anything else the system's error.
inline GuardedFile WriteFailure(const char* path, int error) {
    struct stat st {};
    if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        GuardedFile file;
        file.type = st.st_mode & S_IFMT;
        file.refusal = S_ISLNK(st.st_mode) ? FileRefusal::Link : FileRefusal::NotRegular;
        file.error = error;
        return file;
    }
    return Failure(error);
}

} // namespace Detail

// Opens `path` for reading, never blocking; only a regular file is kept.
// With `writable` it is opened for writing too (never created, and never
// through a link at the name).
inline GuardedFile OpenRegularForRead(const char* path, bool writable = false) {
    const int fd =
        ::open(path, (writable ? O_RDWR | O_NOFOLLOW : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return writable ? Detail::WriteFailure(path, errno) : Detail::Failure(errno);
    }
    return Detail::KeepRegular(fd);
}

enum class WriteMode : std::uint8_t {
    Truncate, // created, or emptied when it exists
    Append,   // created, or written at its end
    Keep,     // created, or kept as it is
};

// Opens `path` for writing (and reading with `readable`), never through a
// link at the name and never blocking; only a regular file is kept, and
// emptied only then.
inline GuardedFile OpenRegularForWrite(const char* path, WriteMode mode, bool readable = false) {
    int flags = (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (mode == WriteMode::Append) {
        flags |= O_APPEND;
    }
    const int fd = ::open(path, flags, 0644);
    if (fd < 0) {
        return Detail::WriteFailure(path, errno);
    }
    GuardedFile file = Detail::KeepRegular(fd);
    if (file.IsOpen() && mode == WriteMode::Truncate && file.size != 0) {
        if (::ftruncate(file.fd, 0) != 0) {
            const int error = errno;
            ::close(file.fd);
            return Detail::Failure(error);
        }
        file.size = 0;
    }
    return file;
}

// Creates `temporary` afresh for writing: a file or link left at that name
// (by a crash, or planted) is removed first, never followed.
inline GuardedFile CreateTemporaryFile(const char* temporary) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary, flags, 0644);
    if (fd < 0 && errno == EEXIST && ::unlink(temporary) == 0) {
        fd = ::open(temporary, flags, 0644);
    }
    if (fd < 0) {
        return Detail::WriteFailure(temporary, errno);
    }
    return Detail::KeepRegular(fd);
}

// Writes all `size` bytes at the descriptor's position; false with errno.
inline bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the whole of `path` by `size` bytes: written to `temporary`
// (CreateTemporaryFile) and renamed over `path`, so a reader finds the old
// file or the new one and a link at `path` is replaced, not followed. False
// with the errno in `error` (and no temporary file left) when it failed;
// `temporary_refused` (when given) then tells what was at the temporary
// name if that was refused.
inline bool ReplaceFileContents(const char* path, const char* temporary, const void* data,
                                std::size_t size, int& error,
                                GuardedFile* temporary_refused = nullptr) {
    const GuardedFile file = CreateTemporaryFile(temporary);
    if (!file.IsOpen()) {
        error = file.Refused() ? EEXIST : file.error;
        if (temporary_refused != nullptr && file.Refused()) {
            *temporary_refused = file;
        }
        return false;
    }
    bool ok = WriteAll(file.fd, data, size);
    error = ok ? 0 : errno;
    if (::close(file.fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary, path) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary);
    }
    return ok;
}

} // namespace Common::FS
