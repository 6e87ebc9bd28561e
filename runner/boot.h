#pragma once

#include "runner/options.h"

// Runs a boot image with the parsed options: from the CPU check to the jump
// into the game. Returns only on failure, with the exit status.
int runner_boot(const runner_options *options);

// The content profile, the mounts of the file family and the save-data
// title (runner/boot_files.cpp); 0, or the exit status after a message.
int runner_configure_files(const runner_options *options);
