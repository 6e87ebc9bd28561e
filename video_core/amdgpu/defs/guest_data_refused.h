// The refusal of guest data no stage of this renderer can be built from: a
// descriptor or shader subroutine whose values have no translation. It is
// thrown where the value is met (inside translation or a stage's
// specialization) and caught by the pipeline cache's program lookup, which
// refuses the stage with the message: the draw or dispatch is skipped, the
// process goes on. It is one of the refusals of common/refusal.h.
#pragma once

#include <string>

#include "common/refusal.h"

namespace AmdGpu {

class GuestDataRefused : public Common::Refusal {
public:
    explicit GuestDataRefused(const std::string& what) : Common::Refusal(what) {}
};

} // namespace AmdGpu
