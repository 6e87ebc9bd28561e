/*
 * Checks that a symbol's address is found by the part of the key before the first '#', and that
 * all SymbolsResolver objects share one table. The tests add records through an object and read
 * them back through the static Count, At and Resolve. They remove nothing, so each measures Count
 * against its value beforehand and uses names of its own.
 */
#include <gtest/gtest.h>

#include "core/loader/symbols_resolver.h"

namespace core_symbols_resolver_test {
namespace {

using Core::Loader::SymbolsResolver;
using Core::Loader::SymbolType;

TEST(SymbolsResolver, ResolvesByNidAloneFirstRecordWins) {
    SymbolsResolver* table = Core::Loader::GetSymbolsResolver();
    const u32 before = SymbolsResolver::Count();
    table->AddSymbol("D0OdFMjp46I", "libkernel", "libkernel", SymbolType::Unknown, 0x1000);
    table->AddSymbol("D0OdFMjp46I", "libScePosix", "libkernel", SymbolType::Unknown, 0x2000);
    table->AddSymbol("abcdefghijk", "libSceGnmDriver", "libSceGnmDriver", SymbolType::Unknown,
                     0x3000);
    EXPECT_EQ(SymbolsResolver::Count(), before + 3);
    // A repeated NID is still stored as a record of its own; only the lookup prefers the earlier
    // one.
    EXPECT_EQ(SymbolsResolver::At(before + 1).library, "libScePosix");

    // Address 0 means not found.
    const struct {
        const char* name;
        u64 address;
    } cases[] = {
        {"D0OdFMjp46I#libkernel", 0x1000},
        {"D0OdFMjp46I", 0x1000},             // no library part
        {"D0OdFMjp46I#libScePosix", 0x1000}, // the earlier record answers
        {"D0OdFMjp46I#libSomethingElse", 0x1000},
        {"abcdefghijk#libSceGnmDriver#x", 0x3000},
        {"D0OdFMjp46", 0},   // prefix of a stored NID
        {"D0OdFMjp46IX", 0}, // stored NID is a prefix of the key
        {"#libkernel", 0},
        {"", 0},
        {"zzzzzzzzzzz#libkernel", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SymbolsResolver::Resolve(c.name), c.address) << c.name;
    }
}

TEST(SymbolsResolver, EveryPointerLeadsToTheSameTable) {
    SymbolsResolver other;
    // Read before adding, since the other test may already have filled the table.
    const u32 before = SymbolsResolver::Count();
    other.AddSymbol("0123456789A", "libSceVideoOut", "libSceVideoOut", SymbolType::Unknown, 0x77);
    EXPECT_EQ(SymbolsResolver::Count(), before + 1);
    EXPECT_EQ(SymbolsResolver::Resolve("0123456789A#libSceVideoOut"), 0x77u);
}

} // namespace
} // namespace core_symbols_resolver_test
