#include "common/io_file.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/logging/log.h"

namespace Common::FS {

namespace {
std::string ErrnoMessage() {
    return std::generic_category().message(errno);
}
} // namespace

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
    Open(path, mode, type, flag);
}

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareFlag flag)
    : IOFile(std::filesystem::path{path}, mode, type, flag) {}

IOFile::~IOFile() {
    Close();
}

IOFile::IOFile(IOFile&& other) noexcept {
    *this = std::move(other);
}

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
    Close();
    file_path = path;
    file_access_mode = mode;
    file_type = type;
    file_mapping = 0;
    errno = 0;
    const char* fopen_mode = AccessModeString(mode, type);
    if (fopen_mode[0] == '\0') {
        // No stdio mode for this combination: the open fails like fopen does
        // for an invalid mode.
        errno = EINVAL;
    } else {
        file = std::fopen(path.c_str(), fopen_mode);
    }
    const int result = file == nullptr ? (errno != 0 ? errno : EINVAL) : 0;
    if (!IsOpen()) {
        errno = result;
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  path.string(), ErrnoMessage());
    }
    return result;
}

void IOFile::Close() {
    if (!IsOpen()) {
        file = nullptr;
        return;
    }
    errno = 0;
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
    const u64 size = std::filesystem::file_size(file_path, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Failed to retrieve the file size of path={}, ec_message={}",
                  file_path.string(), ec.message());
        return 0;
    }
    return size;
}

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
    if (file_mapping == 0) {
        file_mapping = fileno(file);
    }
    return file_mapping;
}

std::string IOFile::ReadString(u64 length) const {
    if (!IsOpen()) {
        return {};
    }
    std::string text(length, '\0');
    const std::size_t done = ReadRaw<char>(text.data(), length);
    text.resize(done);
    return text;
}

} // namespace Common::FS
