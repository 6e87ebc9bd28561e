// Helpers used throughout the loader.
#pragma once

// Prints "ERROR: <message>" on standard error and exits with status 1.
[[noreturn]] void fail(const char *message);
