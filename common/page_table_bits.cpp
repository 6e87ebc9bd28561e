/*
 * Defines the process-wide atomic page-table width, which starts at 40.
 */
#include "common/page_table_bits.h"

namespace VideoCore {
std::atomic<u32> g_pt_auto_bits{40};
} // namespace VideoCore
