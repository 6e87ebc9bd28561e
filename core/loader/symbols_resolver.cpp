/*
 * Keeps one process-wide list of symbol records, which AddSymbol extends and Resolve scans from
 * the front. All registration has to be finished before lookups begin, because nothing here locks
 * the list.
 */
#include "core/loader/symbols_resolver.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace Core::Loader {

namespace {

// Appended on the runner's main thread before any lookup; read-only after.
std::vector<SymbolRecord>& Table() {
    static std::vector<SymbolRecord> table;
    return table;
}

} // namespace

void SymbolsResolver::AddSymbol(const char* nid, const char* library, const char* module,
                                SymbolType /*type*/, u64 address) {
    Table().push_back(SymbolRecord{nid, library, module, address});
}

u32 SymbolsResolver::Count() {
    return static_cast<u32>(Table().size());
}

u64 SymbolsResolver::Resolve(const char* import_name) {
    const std::string_view name{import_name};
    // Without a '#', find returns npos and substr keeps the whole name; "abc#libX" gives "abc".
    const std::string_view key = name.substr(0, name.find('#'));
    for (const SymbolRecord& record : Table()) {
        if (record.nid == key) {
            return record.address;
        }
    }
    return 0;
}

const SymbolRecord& SymbolsResolver::At(u32 index) {
    // Throws std::out_of_range from Count() on; a later AddSymbol may invalidate the reference.
    return Table().at(index);
}

SymbolsResolver* GetSymbolsResolver() {
    static SymbolsResolver resolver;
    return &resolver;
}

} // namespace Core::Loader
