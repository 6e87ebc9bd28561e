/*
 * Opens files through the guarded calls of common/file_open.h and turns the resulting descriptors
 * into whole-file contents, stdio streams or an IOFile. The free functions pass each opening
 * result through Reported, which logs refusals and leaves the cause in errno, and StreamOf then
 * hands the descriptor to stdio. ReplaceFile instead leaves the whole write to ReplaceFileContents
 * and reports a refusal itself. IOFile::Open follows the same path but also logs ordinary
 * failures. The other IOFile methods work on the stream that Open stored and return early when
 * there is none.
 */
#include "common/io_file.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/logging/log.h"
#include "common/path_util.h"

namespace Common::FS {

namespace {
// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failing call and this one.
std::string ErrnoMessage() {
    return std::generic_category().message(errno);
}

// The Warning of a refused name; errno becomes what a refusal stands for.
void ReportRefusal(const std::filesystem::path& path, const GuardedFile& file, bool writing) {
    LOG_WARNING(Common_Filesystem, "{} is {}, not a regular file; {}", PathToUTF8String(path),
                FileRefusalText(file), writing ? "not written" : "treated as missing");
    // Set after the log line, since logging may itself change errno. A link gives ELOOP, a folder
    // EISDIR, and a pipe, device or socket EINVAL.
    errno = file.refusal == FileRefusal::Link ? ELOOP
            : (file.type & S_IFMT) == S_IFDIR ? EISDIR
                                              : EINVAL;
}

// A refusal is reported; any other failure keeps its errno quietly.
GuardedFile Reported(const std::filesystem::path& path, GuardedFile file, bool writing) {
    // Both failure branches leave the cause in errno; a successful open leaves errno as it is.
    if (file.Refused()) {
        ReportRefusal(path, file, writing);
    } else if (!file.IsOpen()) {
        errno = file.error;
    }
    return file;
}

// Takes over the descriptor: fclose on the returned stream closes it, and a failed fdopen closes
// it here, so the caller never closes it after this call. With a file that is not open, errno
// stays as the caller left it.
std::FILE* StreamOf(const GuardedFile& file, const char* mode) {
    if (!file.IsOpen()) {
        return nullptr;
    }
    std::FILE* stream = ::fdopen(file.fd, mode);
    if (stream == nullptr) {
        const int error = errno;
        ::close(file.fd);
        errno = error;
    }
    return stream;
}

// How IOFile opens each access mode (common/file_open.h).
GuardedFile OpenGuarded(const std::filesystem::path& path, FileAccessMode mode) {
    switch (mode) {
    case FileAccessMode::Read:
        return OpenRegularForRead(path.c_str());
    case FileAccessMode::Write:
    // Write shares the open of ReadWrite, matching the "r+" that AccessModeString gives both.
    // Create is the mode that asks for truncation.
    case FileAccessMode::ReadWrite:
        return OpenRegularForRead(path.c_str(), true);
    case FileAccessMode::Append:
        return OpenRegularForWrite(path.c_str(), WriteMode::Append);
    case FileAccessMode::ReadAppend:
        return OpenRegularForWrite(path.c_str(), WriteMode::Append, true);
    case FileAccessMode::Create:
        return OpenRegularForWrite(path.c_str(), WriteMode::Truncate);
    }
    // Only for a value outside the enum; Open rejects those earlier, because AccessModeString has
    // no mode for them.
    return {};
}
} // namespace

GuardedFile OpenForReading(const std::filesystem::path& path) {
    return Reported(path, OpenRegularForRead(path.c_str()), false);
}

std::optional<std::string> ReadRegularFile(const std::filesystem::path& path, u64 max_bytes) {
    const GuardedFile file = OpenForReading(path);
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
    // exactly max_bytes is still accepted.
    if (file.size > max_bytes) {
        ::close(file.fd);
        LOG_WARNING(Common_Filesystem, "{} is larger than {} bytes; treated as missing",
                    PathToUTF8String(path), max_bytes);
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(file.size), '\0');
    size_t done = 0;
    bool ok = true;
    // One read may return less than was asked. For a size of 10, a first read of 6 leaves done at
    // 6 and the next asks for 4 at offset 6. The size known from the open is the limit, so bytes
    // added later are not picked up.
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file and keeps ok true, so the bytes so far are returned; a negative
        // count discards them and gives nullopt.
        ok = n >= 0;
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(file.fd);
    if (!ok) {
        return std::nullopt;
    }
    // A file that shrank meanwhile gives what it still held.
    bytes.resize(done);
    return bytes;
}

std::FILE* OpenStreamForReading(const std::filesystem::path& path, bool binary) {
    return StreamOf(OpenForReading(path), binary ? "rb" : "r");
}

std::FILE* OpenStreamForWriting(const std::filesystem::path& path, WriteMode mode, bool binary) {
    const GuardedFile file = Reported(path, OpenRegularForWrite(path.c_str(), mode), true);
    const bool append = mode == WriteMode::Append;
    // fdopen does not truncate for "w", so emptying the file is up to the WriteMode given to
    // OpenRegularForWrite.
    return StreamOf(file, binary ? (append ? "ab" : "wb") : (append ? "a" : "w"));
}

bool AppendToFile(const std::filesystem::path& path, std::string_view text) {
    const GuardedFile file =
        Reported(path, OpenRegularForWrite(path.c_str(), WriteMode::Append), true);
    if (!file.IsOpen()) {
        return false;
    }
    bool ok = WriteAll(file.fd, text.data(), text.size());
    // The errno of the write is kept across close, which may overwrite it. If the write succeeded
    // and close fails, the append counts as failed and errno is the one from close.
    const int error = errno;
    if (::close(file.fd) != 0 && ok) {
        return false;
    }
    errno = error;
    return ok;
}

bool ReplaceFile(const std::filesystem::path& path, std::string_view bytes,
                 const std::filesystem::path& temporary) {
    std::filesystem::path through = temporary;
    if (through.empty()) {
        // Appending to the path keeps the temporary in the same folder, "dir/list" giving
        // "dir/list.tmp", as a rename cannot cross file systems.
        through = path;
        through += ".tmp";
    }
    int error = 0;
    GuardedFile refused;
    if (ReplaceFileContents(path.c_str(), through.c_str(), bytes.data(), bytes.size(), error,
                            &refused)) {
        return true;
    }
    if (refused.Refused()) {
        ReportRefusal(through, refused, true);
    }
    // Comes last because ReportRefusal sets an errno of its own.
    errno = error;
    return false;
}

// The modes must suit the descriptors from OpenGuarded, as Open passes both to fdopen. Write gives
// "r+" rather than "w", which in stdio terms means an existing file whose contents are kept. Open
// takes an empty result as an invalid combination.
const char* AccessModeString(FileAccessMode mode, FileType type) {
    const bool binary = type == FileType::BinaryFile;
    if (type != FileType::BinaryFile && type != FileType::TextFile) {
        return "";
    }
    switch (mode) {
    case FileAccessMode::Read:
        return binary ? "rb" : "r";
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        return binary ? "r+b" : "r+";
    case FileAccessMode::Append:
        return binary ? "ab" : "a";
    case FileAccessMode::ReadAppend:
        return binary ? "a+b" : "a+";
    case FileAccessMode::Create:
        return binary ? "wb" : "w";
    }
    return "";
}

IOFile::IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type,
               FileShareFlag flag) {
    // The result is dropped, so a caller of the constructor learns of a failure through IsOpen.
    Open(path, mode, type, flag);
}

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::~IOFile() {
    Close();
}

// The members start from their defaults, so the swap leaves `other` closed.
IOFile::IOFile(IOFile&& other) noexcept {
    *this = std::move(other);
}

// Swaps instead of closing: the stream held here before moves to `other` and stays open until that
// object is closed, reopened or destroyed.
IOFile& IOFile::operator=(IOFile&& other) noexcept {
    std::swap(file_path, other.file_path);
    std::swap(file_access_mode, other.file_access_mode);
    std::swap(file_type, other.file_type);
    std::swap(file, other.file);
    std::swap(file_mapping, other.file_mapping);
    return *this;
}

int IOFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                 FileShareFlag /*flag*/) {
    // Runs before file_path changes, so an error while closing is logged under the old path.
    Close();
    file_path = path;
    file_access_mode = mode;
    file_type = type;
    // Drops the cached descriptor, which belonged to the previous stream.
    file_mapping = 0;
    errno = 0;
    const char* fopen_mode = AccessModeString(mode, type);
    bool refused = false;
    if (fopen_mode[0] == '\0') {
        // No stdio mode for this combination: the open fails like fopen does
        // for an invalid mode.
        errno = EINVAL;
    } else {
        // Never blocking on what is at the name, never writing through a
        // link there (common/file_open.h).
        const GuardedFile opened = OpenGuarded(path, mode);
        refused = opened.Refused();
        if (refused) {
            ReportRefusal(path, opened, mode != FileAccessMode::Read);
        } else {
            // StreamOf leaves errno alone when nothing was opened, so this value reaches the
            // result below.
            errno = opened.error;
        }
        file = StreamOf(opened, fopen_mode);
    }
    // EINVAL stands in when errno is zero, so a failed open never returns 0, which means success.
    const int result = file == nullptr ? (errno != 0 ? errno : EINVAL) : 0;
    // A refusal already has its Warning and gets no second message.
    if (!IsOpen() && !refused) {
        errno = result;
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  path.string(), ErrnoMessage());
    }
    // Restored because logging may have changed errno.
    errno = result;
    return result;
}

void IOFile::Close() {
    if (!IsOpen()) {
        file = nullptr;
        return;
    }
    errno = 0;
    // fclose writes out what is still buffered, so a failure here can mean lost data. It is only
    // logged, and the stream is gone either way, hence the null below. Callers that need to know
    // use Flush or Commit first.
    if (std::fclose(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to close the file at path={}, ec_message={}",
                  file_path.string(), ErrnoMessage());
    }
    file = nullptr;
    file_mapping = 0;
}

bool IOFile::Flush() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to flush the file at path={}, ec_message={}",
                  file_path.string(), ErrnoMessage());
        return false;
    }
    return true;
}

bool IOFile::Commit() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    // The order matters: fflush hands the stdio buffer to the kernel, and only then can fsync push
    // those bytes to storage. A failed flush skips the fsync.
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to commit the file at path={}, ec_message={}",
                  file_path.string(), ErrnoMessage());
        return false;
    }
    return true;
}

bool IOFile::SetSize(u64 size) const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (ftruncate(fileno(file), static_cast<off_t>(size)) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to resize the file at path={}, size={}, ec_message={}",
                  file_path.string(), size, ErrnoMessage());
        return false;
    }
    return true;
}

u64 IOFile::GetSize() const {
    if (!IsOpen()) {
        return 0;
    }
    std::fflush(file);
    std::error_code ec;
    // Asks by path, not through the stream. A result of 0 can mean an empty file, a closed object
    // or a failed lookup, and only the last is logged.
    const u64 size = std::filesystem::file_size(file_path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  file_path.string(), ec.message());
        return 0;
    }
    return size;
}

// The offset is signed and counts from the origin: -4 from End in a 10-byte file lands at 6.
bool IOFile::Seek(s64 offset, SeekOrigin origin) const {
    if (!IsOpen()) {
        return false;
    }
    int whence = SEEK_SET;
    switch (origin) {
    case SeekOrigin::SetOrigin:
        whence = SEEK_SET;
        break;
    case SeekOrigin::CurrentPosition:
        whence = SEEK_CUR;
        break;
    case SeekOrigin::End:
        whence = SEEK_END;
        break;
    default:
        UNREACHABLE_MSG("Impossible SeekOrigin {}", static_cast<u32>(origin));
    }
    errno = 0;
    if (fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        LOG_ERROR(Common_Filesystem,
                  "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  file_path.string(), offset, static_cast<u32>(origin), ErrnoMessage());
        return false;
    }
    return true;
}

// A closed file gives 0, the same as the start of a file, while a failing ftello gives -1.
s64 IOFile::Tell() const {
    if (!IsOpen()) {
        return 0;
    }
    errno = 0;
    return static_cast<s64>(ftello(file));
}

void IOFile::Unlink() {
    if (!IsOpen()) {
        return;
    }
    errno = 0;
    if (unlink(file_path.c_str()) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to unlink the file at path={}, ec_message={}",
                  file_path.string(), ErrnoMessage());
    }
}

int IOFile::GetFileMapping() {
    if (!IsOpen()) {
        return -1;
    }
    // Zero marks "not fetched yet". The stream keeps ownership of the descriptor, so callers must
    // not close it, and it is valid only until Close or the next Open.
    if (file_mapping == 0) {
        file_mapping = fileno(file);
    }
    return file_mapping;
}

std::string IOFile::ReadString(u64 length) const {
    if (!IsOpen()) {
        return {};
    }
    // The full length is allocated before reading. With 5 bytes left and a length of 16, ReadRaw
    // returns 5 and the string is cut to 5.
    std::string text(length, '\0');
    const std::size_t done = ReadRaw<char>(text.data(), length);
    text.resize(done);
    return text;
}

} // namespace Common::FS
