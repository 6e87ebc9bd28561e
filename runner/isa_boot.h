// The main sequence's steps for the CPU check and the instruction rewrite,
// in the order boot.cpp calls them.
#pragma once

#include <cstdint>

// CPU check and rewrite mode (TOVI_ISA_REWRITE); ends the run with 20 when a
// fatal set is missing or a needed rewrite cannot be done.
void isa_boot_check(const char *rewrite_table);
// Loads the table when the mode wants it; the page-rounded stub area size to
// place behind the image (0 without a table).
uint64_t isa_boot_load(void);
// Checks the loaded table against the image; a mismatch drops it.
void isa_boot_match(const uint8_t *image, uint64_t image_size);
// Rewrites the sites in the mask, prints the result and installs the report.
void isa_boot_apply(uint8_t *image, uint8_t *stubs);

// "--cpu-features": 20 when a fatal set is missing (after its STOP line),
// else prints "CPU: missing ..." or "CPU: complete" and returns 0.
int runner_cpu_features(void);
