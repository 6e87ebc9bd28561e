// Two probes sharing one program, for probe_main_test: each prints its name
// and its arguments and ends with a status of its own.
#include <cstdio>

#include "support/probe_main.h"

namespace probe_main_test_probes {

int Echo(const char* probe, int argc, char** argv, int status) {
    std::printf("%s argc=%d", probe, argc);
    for (int i = 1; i < argc; ++i) {
        std::printf(" %s", argv[i]);
    }
    std::printf("\n");
    return status;
}

TOVI_PROBE_MAIN(probe_main_first) {
    return Echo("first", argc, argv, 0);
}

TOVI_PROBE_MAIN(probe_main_second) {
    return Echo("second", argc, argv, 5);
}

} // namespace probe_main_test_probes
