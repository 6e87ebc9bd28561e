#pragma once

#include "runner/options.h"

// Runs a boot image with the parsed options: from the CPU check to the jump
// into the game. Returns only on failure, with the exit status.
int runner_boot(const runner_options *options);
