// Helpers for the writer's tests: spirv-val, module parsing and running a
// compute module on a Vulkan device (lavapipe here).
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace sirit_testing {

struct Validation {
    bool ran{};         // spirv-val was found and run
    bool valid{};       // it accepted the module
    std::string output; // its messages
};

// Runs spirv-val on the words for the given target environment.
Validation Validate(const std::vector<u32>& words, const std::string& target_env = "vulkan1.1");

// (opcode, words) of each instruction after the header.
struct ParsedInst {
    u32 opcode;
    std::vector<u32> words;
};
std::vector<ParsedInst> Parse(const std::vector<u32>& words);

// Runs the compute module's "main" with one storage buffer of `count` u32 at
// set 0 binding 0, `groups` workgroups in x; returns the buffer. Empty with
// `why` set when no device can run it.
std::vector<u32> RunCompute(const std::vector<u32>& words, u32 count, u32 groups, std::string* why);

} // namespace sirit_testing
