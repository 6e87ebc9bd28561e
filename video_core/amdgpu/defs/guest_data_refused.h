// The refusal of guest data no stage of this renderer can be built from: a
// descriptor or shader subroutine whose values have no translation. It is
// thrown where the value is met (inside translation or a stage's
// specialization) and caught by the pipeline cache's program lookup, which
// refuses the stage with the message: the draw or dispatch is skipped, the
// process goes on.
#pragma once

#include <stdexcept>

namespace AmdGpu {

class GuestDataRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace AmdGpu
