// How the system opens its own files (common/file_open.h and the library's
// wrappers in io_file.h): what each kind of name at a file's place gives a
// read, a write, an append and a replacement; that none of them blocks on a
// named pipe; that a write never reaches a file outside through a link; and
// that a folder which is itself a link works as any folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "common/file_open.h"
#include "common/io_file.h"

namespace file_open_test {
namespace {

namespace fs = std::filesystem;
using Common::FS::FileRefusal;
using Common::FS::GuardedFile;
using Common::FS::WriteMode;

std::string ReadText(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream{path, std::ios::binary | std::ios::trunc} << text;
}

class FileOpen : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovi_file_open_XXXXXX";
        dir = mkdtemp(pattern);
        // What a planted link names: outside the folder the system writes.
        outside = dir / "outside";
        fs::create_directory(outside);
        WriteText(outside / "victim.txt", "outside bytes\n");
        folder = dir / "cache";
        fs::create_directory(folder);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Runs `call` on another thread; a call that blocks on a named pipe is
    // freed by opening every pipe of the folder here, and the test fails.
    template <typename Call>
    auto Bounded(const char* what, Call call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << what << " blocked";
            for (const auto& entry : fs::directory_iterator{folder}) {
                if (entry.is_fifo()) {
                    ::close(::open(entry.path().c_str(), O_RDWR | O_NONBLOCK));
                }
            }
        }
        return done.get();
    }

    fs::path dir, outside, folder;
};

// What is at the name before the call.
enum class Kind {
    Regular,
    Missing,
    Folder,
    Pipe,
    PipeWithReader,
    LinkToOutsideFile,
    LinkToPipe,
    DanglingLink,
    LinkToDevice,
};

struct KindCase {
    const char* name;
    Kind kind;
    FileRefusal read;    // OpenRegularForRead
    FileRefusal write;   // OpenRegularForWrite
    bool replaced;       // ReplaceFile leaves a regular file with the new bytes
    const char* warning; // what the Warning of a refused write calls it ("" none)
};

const KindCase kKinds[] = {
    {"regular", Kind::Regular, FileRefusal::None, FileRefusal::None, true, ""},
    {"missing", Kind::Missing, FileRefusal::Missing, FileRefusal::None, true, ""},
    {"folder", Kind::Folder, FileRefusal::NotRegular, FileRefusal::NotRegular, false, "a folder"},
    {"pipe", Kind::Pipe, FileRefusal::NotRegular, FileRefusal::NotRegular, true, "a named pipe"},
    {"pipe_with_reader", Kind::PipeWithReader, FileRefusal::NotRegular, FileRefusal::NotRegular,
     true, "a named pipe"},
    {"link_to_outside_file", Kind::LinkToOutsideFile, FileRefusal::None, FileRefusal::Link, true,
     "a symbolic link"},
    {"link_to_pipe", Kind::LinkToPipe, FileRefusal::NotRegular, FileRefusal::Link, true,
     "a symbolic link"},
    {"dangling_link", Kind::DanglingLink, FileRefusal::Missing, FileRefusal::Link, true,
     "a symbolic link"},
    {"link_to_device", Kind::LinkToDevice, FileRefusal::NotRegular, FileRefusal::Link, true,
     "a symbolic link"},
};

// Makes the name; a reader kept open on a pipe is returned (or -1).
int Plant(Kind kind, const fs::path& path, const fs::path& outside) {
    switch (kind) {
    case Kind::Regular:
        WriteText(path, "old bytes\n");
        break;
    case Kind::Missing:
        break;
    case Kind::Folder:
        fs::create_directory(path);
        break;
    case Kind::Pipe:
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Kind::PipeWithReader:
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    case Kind::LinkToOutsideFile:
        fs::create_symlink(outside / "victim.txt", path);
        break;
    case Kind::LinkToPipe:
        EXPECT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
        fs::create_symlink(outside / "pipe", path);
        break;
    case Kind::DanglingLink:
        fs::create_symlink(outside / "created.txt", path);
        break;
    case Kind::LinkToDevice:
        fs::create_symlink("/dev/null", path);
        break;
    }
    return -1;
}

TEST_F(FileOpen, EachKindOfNameReadWrittenAndReplaced) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder / c.name;
        const int reader = Plant(c.kind, path, outside);

        const GuardedFile read =
            Bounded("the read", [&] { return Common::FS::OpenRegularForRead(path.c_str()); });
        EXPECT_EQ(read.refusal, c.read);
        EXPECT_EQ(read.IsOpen(), c.read == FileRefusal::None);
        if (read.IsOpen()) {
            ::close(read.fd);
        }
        if (c.kind == Kind::Pipe || c.kind == Kind::LinkToPipe) {
            EXPECT_EQ(read.type, static_cast<mode_t>(S_IFIFO));
        }

        // The library's whole-file read: refused kinds read as missing,
        // with a Warning.
        testing::internal::CaptureStderr();
        const auto bytes =
            Bounded("the whole-file read", [&] { return Common::FS::ReadRegularFile(path); });
        const std::string read_log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bytes.has_value(), c.read == FileRefusal::None);
        if (c.read == FileRefusal::NotRegular) {
            EXPECT_NE(read_log.find("GPU [Common.Filesystem] <Warning>"), std::string::npos)
                << read_log;
            EXPECT_NE(read_log.find(path.string() + " is "), std::string::npos) << read_log;
            EXPECT_NE(read_log.find(", not a regular file; treated as missing"), std::string::npos)
                << read_log;
        } else {
            EXPECT_EQ(read_log, "");
        }

        const GuardedFile write = Bounded("the write", [&] {
            return Common::FS::OpenRegularForWrite(path.c_str(), WriteMode::Truncate);
        });
        EXPECT_EQ(write.refusal, c.write);
        if (write.IsOpen()) {
            EXPECT_TRUE(Common::FS::WriteAll(write.fd, "new", 3));
            ::close(write.fd);
            EXPECT_EQ(ReadText(path), "new");
        }

        testing::internal::CaptureStderr();
        const bool appended =
            Bounded("the append", [&] { return Common::FS::AppendToFile(path, "+more"); });
        const std::string append_log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(appended, c.write == FileRefusal::None);
        if (appended) {
            EXPECT_EQ(ReadText(path), "new+more");
        }
        if (c.warning[0] != '\0') {
            EXPECT_NE(append_log.find(path.string() + " is " + c.warning +
                                      ", not a regular file; not written"),
                      std::string::npos)
                << append_log;
        }

        const bool replaced =
            Bounded("the replacement", [&] { return Common::FS::ReplaceFile(path, "replaced"); });
        EXPECT_EQ(replaced, c.replaced);
        if (c.replaced) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            EXPECT_EQ(ReadText(path), "replaced");
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path{path} += ".tmp")));

        // Nothing outside changed, nothing was created there.
        EXPECT_EQ(ReadText(outside / "victim.txt"), "outside bytes\n");
        EXPECT_FALSE(fs::exists(outside / "created.txt"));
        if (reader >= 0) {
            ::close(reader);
        }
        std::error_code ec;
        fs::remove_all(path, ec);
        fs::remove(outside / "pipe", ec);
    }
}

// The temporary file of a replacement is made afresh: a link planted at its
// name is removed, not written through.
TEST_F(FileOpen, ALinkAtTheTemporaryNameIsNotFollowed) {
    const fs::path path = folder / "seed-stamp.bin";
    fs::create_symlink(outside / "victim.txt", fs::path{path} += ".tmp");
    ASSERT_TRUE(Common::FS::ReplaceFile(path, "stamp"));
    EXPECT_EQ(ReadText(path), "stamp");
    EXPECT_EQ(ReadText(outside / "victim.txt"), "outside bytes\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path{path} += ".tmp")));

    // A folder there cannot be removed: refused, nothing written.
    fs::create_directory(folder / "list.txt.tmp");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Common::FS::ReplaceFile(folder / "list.txt", "list"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("list.txt.tmp is a folder, not a regular file; not written"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(folder / "list.txt"));
}

// A file far larger than a reader takes (sparse: nothing is on disk) is
// refused from its size, without being read.
TEST_F(FileOpen, ASparseTwoGibFileIsRefusedFromItsSize) {
    const fs::path path = folder / "precompile-retired.txt";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ::close(fd);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Common::FS::ReadRegularFile(path).has_value());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(path.string() + " is larger than 268435456 bytes; treated as missing"),
              std::string::npos)
        << log;
    // A reader that says it takes more reads it.
    const fs::path small = folder / "small.txt";
    WriteText(small, std::string(1000, 'x'));
    EXPECT_FALSE(Common::FS::ReadRegularFile(small, 999).has_value());
    EXPECT_EQ(Common::FS::ReadRegularFile(small, 1000).value_or("").size(), 1000u);
}

// A cache folder that is itself a link (the user moved it elsewhere) is
// read and written as any folder: only a link at a file's own name is
// refused.
TEST_F(FileOpen, AFolderThatIsALinkWorks) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path linked = dir / "linked_cache";
    fs::create_directory_symlink(elsewhere, linked);

    EXPECT_TRUE(Common::FS::AppendToFile(linked / "precompile-failed.txt", "00000000000000aa\n"));
    EXPECT_TRUE(Common::FS::ReplaceFile(linked / "seed-stamp.bin", "SSTP"));
    std::FILE* stream =
        Common::FS::OpenStreamForWriting(linked / "rebuild-inprogress.txt", WriteMode::Truncate);
    ASSERT_NE(stream, nullptr);
    std::fputs("trace\n", stream);
    std::fclose(stream);
    Common::FS::IOFile dump{linked / "dump.bin", Common::FS::FileAccessMode::Create};
    ASSERT_TRUE(dump.IsOpen());
    dump.WriteString("dump");
    dump.Close();

    EXPECT_EQ(ReadText(elsewhere / "precompile-failed.txt"), "00000000000000aa\n");
    EXPECT_EQ(ReadText(elsewhere / "seed-stamp.bin"), "SSTP");
    EXPECT_EQ(ReadText(elsewhere / "rebuild-inprogress.txt"), "trace\n");
    EXPECT_EQ(ReadText(elsewhere / "dump.bin"), "dump");
    EXPECT_EQ(Common::FS::ReadRegularFile(linked / "seed-stamp.bin").value_or(""), "SSTP");
    std::FILE* read = Common::FS::OpenStreamForReading(linked / "precompile-failed.txt", false);
    ASSERT_NE(read, nullptr);
    std::fclose(read);
}

// IOFile opens the same way: a named pipe is refused for reading without
// blocking, a link is refused for writing, each with one Warning and no
// open-error line.
TEST_F(FileOpen, IOFileRefusesAPipeAndALink) {
    const fs::path pipe = folder / "shader-index.bin";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path link = folder / "dump.spv";
    fs::create_symlink(outside / "victim.txt", link);
    const struct {
        fs::path path;
        Common::FS::FileAccessMode mode;
        const char* what;
    } cases[] = {
        {pipe, Common::FS::FileAccessMode::Read,
         "a named pipe, not a regular file; treated as "
         "missing"},
        {pipe, Common::FS::FileAccessMode::Create, "a named pipe, not a regular file; not written"},
        {link, Common::FS::FileAccessMode::Create,
         "a symbolic link, not a regular file; not written"},
        {link, Common::FS::FileAccessMode::Append,
         "a symbolic link, not a regular file; not written"},
        {link, Common::FS::FileAccessMode::ReadWrite,
         "a symbolic link, not a regular file; not written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        const bool opened = Bounded("IOFile::Open", [&] {
            Common::FS::IOFile file;
            return file.Open(c.path, c.mode) == 0 && file.IsOpen();
        });
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(opened);
        EXPECT_NE(log.find("<Warning>"), std::string::npos) << log;
        EXPECT_NE(log.find(c.path.string() + " is " + c.what), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed to open the file"), std::string::npos) << log;
    }
    EXPECT_EQ(ReadText(outside / "victim.txt"), "outside bytes\n");
    // A link to a regular file is read as that file.
    Common::FS::IOFile read{link, Common::FS::FileAccessMode::Read};
    ASSERT_TRUE(read.IsOpen());
    EXPECT_EQ(read.ReadString(64), "outside bytes\n");
}

} // namespace
} // namespace file_open_test
