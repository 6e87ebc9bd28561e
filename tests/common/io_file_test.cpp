// IOFile and the user folders. Errors are logged and returned; user folders
// are built once per process, so those cases run in a child process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/io_file.h"
#include "common/path_util.h"
#include "support/subprocess.h"

namespace io_file_test {
namespace {

namespace fs = std::filesystem;
using Common::FS::FileAccessMode;
using Common::FS::FileType;
using Common::FS::IOFile;

// Gives each test its own empty folder under /tmp and deletes it afterwards, so tests can't see
// each other's files. UserPaths derives from it, which means a child process running one of those
// cases gets a second folder of its own besides the parent's.
class TempDir : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tovi_fs_XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

void WriteFile(const fs::path& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the bytes can be read on the next line. Existing content is truncated first.
    std::ofstream{path, std::ios::binary} << text;
}

std::string ReadFile(const fs::path& path) {
    // A file that can't be opened reads as an empty string here, so a comparison with expected
    // text fails instead of throwing.
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, {}};
}

// Modes and types are raw numbers so that the table can also hold pairs which have no mode string:
// mode 6 or type 2 gives an empty string. Type 0 adds the "b": mode 5 gives "a+b" with type 0 and
// "a+" with type 1.
TEST(IOFile, AccessModeStrings) {
    const struct {
        u32 mode;
        u32 type;
        const char* text;
    } cases[] = {
        {1, 0, "rb"}, {1, 1, "r"}, {2, 0, "r+b"}, {2, 1, "r+"}, {3, 0, "r+b"}, {3, 1, "r+"},
        {4, 0, "ab"}, {4, 1, "a"}, {5, 0, "a+b"}, {5, 1, "a+"}, {8, 0, "wb"},  {8, 1, "w"},
        {6, 0, ""},   {7, 1, ""},  {0, 0, ""},    {1, 2, ""},   {9, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(Common::FS::AccessModeString(static_cast<FileAccessMode>(c.mode),
                                                  static_cast<FileType>(c.type)),
                     c.text)
            << c.mode << "/" << c.type;
    }
}

TEST_F(TempDir, InvalidModesFailWithTheOpenError) {
    // The file exists, so a failed open can only come from the mode or type and not from a missing
    // path.
    const fs::path path = dir / "file.bin";
    WriteFile(path, "data");
    const struct {
        u32 mode;
        u32 type;
    } cases[] = {{6, 0}, {7, 0}, {1, 2}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        IOFile file;
        const int error =
            file.Open(path, static_cast<FileAccessMode>(c.mode), static_cast<FileType>(c.type));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(error, 0);
        EXPECT_FALSE(file.IsOpen());
        EXPECT_NE(err.find("GPU [Common.Filesystem] <Error>"), std::string::npos) << err;
        EXPECT_NE(err.find("Failed to open the file at path=" + path.string() + ", error_message="),
                  std::string::npos)
            << err;
    }
}

TEST_F(TempDir, WriteModeNeitherCreatesNorTruncates) {
    const fs::path missing = dir / "missing.bin";
    // The capture only keeps the output of the expected failure out of the test log; its text is
    // dropped unchecked.
    testing::internal::CaptureStderr();
    IOFile absent{missing, FileAccessMode::Write};
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(absent.IsOpen());
    EXPECT_FALSE(fs::exists(missing));

    const fs::path path = dir / "keep.bin";
    WriteFile(path, "0123456789");
    {
        // The inner scope destroys the IOFile before the content is read back. Two bytes written
        // at offset 0 leave the other eight, so "0123456789" becomes "ab23456789".
        IOFile file{path, FileAccessMode::Write};
        ASSERT_TRUE(file.IsOpen());
        file.WriteString("ab");
    }
    EXPECT_EQ(ReadFile(path), "ab23456789");
}

TEST_F(TempDir, SizeCountsBufferedWritesAndClosedFilesReportNothing) {
    const fs::path path = dir / "size.bin";
    IOFile file{path, FileAccessMode::Create};
    ASSERT_TRUE(file.IsOpen());
    const u32 words[3] = {1, 2, 3};
    // WriteSpan counts elements while GetSize and Tell count bytes: three u32 values return 3 but
    // occupy 12 bytes.
    EXPECT_EQ(file.WriteSpan(std::span<const u32>{words}), 3u);
    EXPECT_EQ(file.GetSize(), 12u);
    EXPECT_EQ(file.Tell(), 12);
    EXPECT_TRUE(file.SetSize(4));
    EXPECT_EQ(file.GetSize(), 4u);
    EXPECT_TRUE(file.Commit());
    file.Close();

    // On a closed file each of these calls returns zero, false or an empty string, and none of
    // them logs.
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.Seek(0));
    EXPECT_EQ(file.ReadString(4), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TempDir, ReadsWholeElementsAndShortStrings) {
    const fs::path path = dir / "read.bin";
    // The explicit length is needed because the literal contains zero bytes; without it the string
    // would end after the first byte. The 12 bytes are two little-endian u32 values, 1 and 2, then
    // "tail".
    WriteFile(path, std::string{"\x01\x00\x00\x00\x02\x00\x00\x00tail", 12});
    IOFile file{path.string(), FileAccessMode::Read};
    ASSERT_TRUE(file.IsOpen());
    u32 first = 0;
    EXPECT_TRUE(file.Read(first));
    EXPECT_EQ(first, 1u);
    // Four bytes before the end is offset 8. ReadString(100) then returns just the four bytes
    // left, and the next Seek must work again after that read reached the end.
    EXPECT_TRUE(file.Seek(-4, Common::FS::SeekOrigin::End));
    EXPECT_EQ(file.ReadString(100), "tail");
    EXPECT_TRUE(file.Seek(4, Common::FS::SeekOrigin::SetOrigin));
    // A zero move from the current position must stay at offset 4, where the second value starts.
    EXPECT_TRUE(file.Seek(0, Common::FS::SeekOrigin::CurrentPosition));
    u32 second = 0;
    EXPECT_TRUE(file.Read(second));
    EXPECT_EQ(second, 2u);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.Seek(-100, Common::FS::SeekOrigin::SetOrigin));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("Failed to seek the file at path=" + path.string() + ", offset=-100, origin=0"),
        std::string::npos)
        << err;
}

TEST_F(TempDir, MoveExchangesTheStream) {
    const fs::path path = dir / "move.bin";
    IOFile a{path, FileAccessMode::Create};
    IOFile b{std::move(a)};
    EXPECT_FALSE(a.IsOpen());
    EXPECT_TRUE(b.IsOpen());
    EXPECT_EQ(b.GetPath(), path);
    IOFile c;
    c = std::move(b);
    EXPECT_TRUE(c.IsOpen());
    EXPECT_GE(c.GetFileMapping(), 0);
    // Unlink removes the name only; the open stream stays usable, as POSIX keeps an unlinked file
    // until its last descriptor closes.
    c.Unlink();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(c.IsOpen());
}

TEST(Paths, ValidateLength) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Common::FS::ValidatePath(""));
    // The boundary lies between these two lengths: 1023 characters pass and 1024 are refused.
    EXPECT_TRUE(Common::FS::ValidatePath(std::string(1023, 'a')));
    EXPECT_FALSE(Common::FS::ValidatePath(std::string(1024, 'a')));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Input path is empty, path="), std::string::npos);
    EXPECT_NE(err.find("Input path is too long, path=aaa"), std::string::npos);
}

TEST_F(TempDir, DirectorySizeAddsRegularFiles) {
    EXPECT_EQ(Common::FS::GetDirectorySize(dir / "none"), 0u);
    fs::create_directories(dir / "a" / "b");
    WriteFile(dir / "one", "12345");
    WriteFile(dir / "a" / "b" / "two", "123");
    // 5 bytes in "one" plus 3 in the nested "two" make 8; the folders themselves add nothing.
    EXPECT_EQ(Common::FS::GetDirectorySize(dir), 8u);
}

void MakeGame(const fs::path& folder) {
    fs::create_directories(folder / "sce_sys");
    WriteFile(folder / "sce_sys" / "param.sfo", "x");
    WriteFile(folder / "eboot.bin", "x");
}

TEST_F(TempDir, FindGameByIdSearchesDownToTheDepth) {
    MakeGame(dir / "games" / "deep" / "CUSA00001");
    MakeGame(dir / "CUSA00002.zar");
    fs::create_directories(dir / "CUSA00003"); // not a game folder
    // Depth 0 covers the direct children of the start folder. Here "games" is at depth 0, "deep"
    // at 1 and the game at 2, so a limit of 2 finds it and 1 doesn't. A start folder that is
    // itself the game matches at depth 0, and -1 finds nothing.
    EXPECT_EQ(Common::FS::FindGameByID(dir, "CUSA00001", 2), dir / "games" / "deep" / "CUSA00001");
    EXPECT_EQ(Common::FS::FindGameByID(dir, "CUSA00001", 1), std::nullopt);
    EXPECT_EQ(Common::FS::FindGameByID(dir, "CUSA00002", 0), dir / "CUSA00002.zar");
    EXPECT_EQ(Common::FS::FindGameByID(dir, "CUSA00003", 3), std::nullopt);
    EXPECT_EQ(Common::FS::FindGameByID(dir / "games" / "deep" / "CUSA00001", "CUSA00001", 0),
              dir / "games" / "deep" / "CUSA00001");
    EXPECT_EQ(Common::FS::FindGameByID(dir, "CUSA00002", -1), std::nullopt);
}

// User folders are built once per process: each case runs its body in a
// fresh child of this program, with its own environment.
bool InChild() {
    return std::getenv("TOVI_PATHS_CHILD") != nullptr;
}

// Reruns this same executable with a filter for one UserPaths test. The first variable makes
// InChild true, so the child runs the body instead of spawning again; the second tells it the
// parent's folder.
void RunInChild(const char* test, const fs::path& dir, std::vector<std::string> env) {
    env.push_back("TOVI_PATHS_CHILD=1");
    env.push_back("TOVI_PATHS_DIR=" + dir.string());
    const auto child = testing_support::RunProgram(
        {"/proc/self/exe", std::string{"--gtest_filter=UserPaths."} + test}, env);
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    // A filter that matches no test can still exit with 0, so the count of passed tests catches a
    // misspelt name.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

class UserPaths : public TempDir {};

TEST_F(UserPaths, BuildsFolders) {
    if (!InChild()) {
        RunInChild("BuildsFolders", dir, {"TOVI_GPU_USER_DIR=" + (dir / "u").string()});
        return;
    }
    const fs::path user{std::getenv("TOVI_GPU_USER_DIR")};
    EXPECT_EQ(Common::FS::GetUserPath(Common::FS::PathType::UserDir), user);
    // The index is the PathType number; entry 0 is a filler, as the loop starts at 1. The first
    // number past the table, 19, must throw.
    const char* folders[] = {"",        "log",         "screenshots",   "shader",         "temp",
                             "data",    "sys_modules", "download",      "captures",       "cheats",
                             "patches", "game_data",   "custom_trophy", "custom_configs", "cache",
                             "fonts",   "trophy",      "home",          "custom_modules"};
    for (u32 type = 1; type < 19; ++type) {
        const auto& path = Common::FS::GetUserPath(static_cast<Common::FS::PathType>(type));
        EXPECT_EQ(path, user / folders[type]);
        EXPECT_TRUE(fs::is_directory(path)) << path;
    }
    EXPECT_THROW(Common::FS::GetUserPath(static_cast<Common::FS::PathType>(19)), std::out_of_range);

    const fs::path notice = user / "custom_trophy" / "Notice.txt";
    EXPECT_EQ(ReadFile(notice), Common::FS::kCustomTrophyNotice);
    EXPECT_EQ(ReadFile(notice).size(), 615u);
    // Built once: a second call neither rebuilds nor rewrites.
    WriteFile(notice, "edited");
    fs::remove(user / "log");
    Common::FS::GetUserPath(Common::FS::PathType::LogDir);
    EXPECT_EQ(ReadFile(notice), "edited");
    EXPECT_FALSE(fs::exists(user / "log"));

    testing::internal::CaptureStderr();
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, user / "nowhere");
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find(
            "Filesystem object at new_path=" + (user / "nowhere").string() + " is not a directory"),
        std::string::npos);
    // The refused path left the old setting in place. The next call succeeds because "cache" was
    // created with the other user folders.
    EXPECT_EQ(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir), user / "shader");
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, user / "cache");
    EXPECT_EQ(Common::FS::GetUserPathString(Common::FS::PathType::ShaderDir),
              (user / "cache").string());
}

TEST_F(UserPaths, EmptyVariableMeansUserUnderTheWorkingDirectory) {
    if (!InChild()) {
        RunInChild("EmptyVariableMeansUserUnderTheWorkingDirectory", dir, {"TOVI_GPU_USER_DIR="});
        // Checked in the parent after the child has exited: the child's TearDown deletes only its
        // own temporary folder, so what it built under this one is still here.
        EXPECT_TRUE(fs::is_directory(dir / "user" / "custom_trophy"));
        return;
    }
    const fs::path cwd{std::getenv("TOVI_PATHS_DIR")};
    // The working directory has to change before the first GetUserPath call, because the folders
    // are built once and later changes would come too late.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(Common::FS::GetUserPath(Common::FS::PathType::UserDir), cwd / "user");
}

} // namespace
} // namespace io_file_test
