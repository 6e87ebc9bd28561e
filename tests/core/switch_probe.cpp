// Prints the value that one start-up switch constant took at load, named as
// in the switch table ("VideoCore::g_no_particles"); exit status 2 for an
// unknown name.
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/startup_switches.h"

int main(int argc, char** argv) {
    const std::map<std::string, std::function<std::string()>> constants = {
#define SWITCH(space, name, type, ...)                                                             \
    {#space "::" #name, [] { return fmt::format("{}", space::name); }},
#include "core/startup_switches.inc"
#undef SWITCH
    };
    if (argc != 2 || !constants.contains(argv[1])) {
        return 2;
    }
    std::printf("%s\n", constants.at(argv[1])().c_str());
    return 0;
}
