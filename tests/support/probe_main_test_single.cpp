// The one probe of a program, for probe_main_test: it runs whatever name the
// program is started through.
#include <cstdio>

#include "support/probe_main.h"

namespace probe_main_test_single {

TOVI_PROBE_MAIN(probe_main_single) {
    std::printf("single\n");
    return 4;
}

} // namespace probe_main_test_single
