// The patch file "KXPATCH2": byte ranges written over the loaded image, with
// the base relocations inside them rebased from the patch's source base.
#pragma once

#include "runner/boot_image.h"

// Applies the file to the image; every fault ends the process through fail().
void apply_patch_file(const char *path, const boot_tables *tables);
