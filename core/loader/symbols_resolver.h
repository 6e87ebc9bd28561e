// The library's table of emulated console functions, filled by the
// libraries' registration functions and searched by NID when the runner
// resolves imports it could not bind itself.
#pragma once

#include <string>

#include "common/types.h"

namespace Core::Loader {

enum class SymbolType : u32 {
    Unknown = 0,
    Function = 1,
    Object = 2,
};

struct SymbolRecord {
    std::string nid;
    std::string library;
    std::string module;
    u64 address;
};

// Every pointer to a SymbolsResolver leads to the same process-wide table;
// the object itself holds nothing.
class SymbolsResolver {
public:
    // Appends {nid, library, module, address}; the type is not kept and
    // duplicates are allowed (the earlier record answers).
    void AddSymbol(const char* nid, const char* library, const char* module, SymbolType type,
                   u64 address);

    // Number of records.
    static u32 Count();

    // Address for an import name "NID#library" (or a bare NID): the first
    // record whose NID equals the text before the first '#'; 0 when none.
    static u64 Resolve(const char* import_name);

    // Record `index` in insertion order (for diagnostics and tests).
    static const SymbolRecord& At(u32 index);
};

// The table the registration functions are handed.
SymbolsResolver* GetSymbolsResolver();

} // namespace Core::Loader
