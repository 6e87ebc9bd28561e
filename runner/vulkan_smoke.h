#pragma once

// "--vulkan-only": creates a device on the first GPU, fills a host-visible
// buffer with a transfer command and reads it back. Returns the exit status.
int runner_vulkan_smoke(void);
