// The table generator refuses inconsistent instruction-set descriptions.
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace {

// Writes the given description to a scratch file, runs the generator on it and returns the text of
// its error stream. The exit status goes out through `status`, which must not be null.
std::string Generate(const std::string& isa_text, int* status) {
    // One folder per process: several checkouts may run this test at once.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("gcn_tables_generator_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string isa = (dir / "isa.txt").string();
    // The stream is a temporary that closes at the end of this statement, so the whole text is on
    // disk before the generator opens it.
    std::ofstream(isa) << isa_text;
    const auto run = testing_support::RunProgram(
        {GCN_PYTHON, GCN_GENERATOR, isa, (dir / "out.h").string(), (dir / "out.inc").string()});
    // Nothing is kept between calls: the folder's name depends only on the process, so the next
    // case uses the same path again.
    std::filesystem::remove_all(dir);
    *status = run.status;
    return run.err;
}

std::string Valid() {
    // The description is read afresh for each case, so one case's edit cannot reach the next.
    std::ifstream file(GCN_ISA);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(GcnTablesGenerator, RefusesInconsistentRows) {
    struct Case {
        std::string append;
        const char* message;
    };
    const Case cases[] = {
        {"  12 - 1 ScalarALU 2 1 Uint32 Uint32\n  12 - 1 ScalarALU 2 1 Uint32 Uint32\n",
         "row 12 given twice"},
        {"   0 S_ADD_U32 1 ScalarALU 2 1 Uint32 Uint32\n", "named twice"},
        {"  99 S_BEYOND 1 ScalarALU 2 1 Uint32 Uint32\n", "beyond the table"},
        {"  13 S_BADTYPE 1 ScalarALU 2 1 Uint33 Uint32\n", "unknown operand type"},
        {"  13 S_BADCAT 1 Scalar 2 1 Uint32 Uint32\n", "unknown category"},
        {"  13 S_MOV_B32 1 ScalarALU 2 1 Uint32 Uint32\n", "used twice"},
    };
    for (const Case& c : cases) {
        // Rows go into the SOP2 encoding, the first of the file.
        std::string isa = Valid();
        // The header line is 29 characters long with its newline, so the rows are inserted
        // directly below it. Text and number must change together.
        const auto at = isa.find("encoding SOP2 base 0 rows 45\n") + 29;
        isa.insert(at, c.append);
        int status = -1;
        const std::string err = Generate(isa, &status);
        EXPECT_NE(status, 0) << c.message;
        // The status alone would also accept a generator that failed for some other reason.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace
