// The main of a program that holds several probes: it runs the probe named
// by the program's file name (see probe_main.h).
#include "support/probe_main.h"

#include <cstdio>
#include <cstring>

namespace tovi_probe {
namespace {

struct Registered {
    const char* name;
    Entry entry;
};

// Filled by static initialisers, so a fixed table with no constructor of
// its own: it is zero before any of them runs.
constexpr int kMaxProbes = 32;
Registered g_probes[kMaxProbes];
int g_count;

} // namespace

bool Register(const char* name, Entry entry) {
    if (g_count == kMaxProbes) {
        std::fprintf(stderr, "probe: more than %d probes in one program\n", kMaxProbes);
        return false;
    }
    g_probes[g_count++] = {name, entry};
    return true;
}

} // namespace tovi_probe

int main(int argc, char** argv) {
    using namespace tovi_probe;
    const char* self = argc > 0 && argv[0] ? argv[0] : "";
    const char* slash = std::strrchr(self, '/');
    const char* name = slash ? slash + 1 : self;
    if (g_count == 1) {
        return g_probes[0].entry(argc, argv);
    }
    for (int i = 0; i < g_count; ++i) {
        if (std::strcmp(g_probes[i].name, name) == 0) {
            return g_probes[i].entry(argc, argv);
        }
    }
    std::fprintf(stderr, "probe: no probe named \"%s\" in this program; it holds:", name);
    for (int i = 0; i < g_count; ++i) {
        std::fprintf(stderr, " %s", g_probes[i].name);
    }
    std::fprintf(stderr, "\n");
    return 2;
}
