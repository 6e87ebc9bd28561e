// Entry points of libtovigpu: plain C names beginning with `tovigpu_`,
// the only symbols the library exports. The library defines them, the
// runner calls them (runner/gpu_entry.h binds them weakly).
#pragma once

#include <cstddef>
#include <cstdint>

#define TOVIGPU_EXPORT extern "C" __attribute__((visibility("default")))

// The runner's process time as the library sees it through its binding to
// the runner's `runtime_` exports; used by diagnostics and the load test.
TOVIGPU_EXPORT uint64_t tovigpu_runtime_uptime_us(void);

// What the runner tells the library about the game at start-up.
struct GpuInitParams {
  const char *title;
  const char *title_id;
  const char *user_dir;
  uint32_t sdk_version;
  uint32_t attributes;
  uint32_t width;
  uint32_t height;
  uint64_t image_base;
  const char *game_dir;
  const char *app_ver;
  // Length of the loaded image at image_base.
  uint64_t image_size;
};

// Start-up entry points the runner calls, in this order.
TOVIGPU_EXPORT void tovigpu_register_kernel(void);
TOVIGPU_EXPORT int tovigpu_init(const GpuInitParams *params);
TOVIGPU_EXPORT uint32_t tovigpu_symbol_count(void);
// Host address of an emulated console symbol ("NID#library"), or null.
TOVIGPU_EXPORT void *tovigpu_resolve(const char *name);
// Offers a guest fault (signal machine context, fault address) to the
// registered fault handlers; 1 when one of them took it, else 0.
TOVIGPU_EXPORT int tovigpu_handle_fault(void *context, uint64_t fault_address);
// Marks the calling thread as the game's main thread; returns the flag.
TOVIGPU_EXPORT bool *tovigpu_mark_game_main_thread(void);
// Ends the GPU's work before the process exits: presenting stops, the
// present and command-processor threads end and the GPU is waited for.
// Called by the runner before exit(); later calls do nothing.
TOVIGPU_EXPORT void tovigpu_shutdown(void);
// The library's lines of the runner's final report on standard output:
// "Runtime: GPU ..." (the draws and dispatches the library skipped or
// bounded for the game's values) once tovigpu_init was called, then
// always "GPU: refused guest values: ..." (what it refused of the game's
// values where the hardware goes on, each logged with an Error line: draws
// and dispatches skipped, compute-queue mappings answered with an error,
// programs the boot-time precompiler skipped, GPU-direct or colour
// variants not built). Called by runtime_report.
TOVIGPU_EXPORT void tovigpu_report(void);
// Diagnostics. The runner calls the two reports from its signal handlers
// (bound weakly): the GPU state (the watchdog) and the guest-write log
// around the faulting registers (the fault report; context is the signal's
// user context). Both format on the stack and write with write(2); guest
// memory is read only through the kernel's checked copy.
TOVIGPU_EXPORT void tovigpu_dump_gpu_state(void);
TOVIGPU_EXPORT void tovigpu_dump_guest_writes(void *context);
// The submit-done count of the GPU trace.
TOVIGPU_EXPORT uint64_t tovigpu_frame_count(void);
// Offers a guest copy (source) or fill (fill byte, source null) to the
// library; non-zero when the library has done it.
TOVIGPU_EXPORT int tovigpu_cpu_write(void *destination, const void *source, int fill,
                                     uint64_t length);

// The on-screen text entry of the game's window, for the runner's text
// dialog. Begin: 0 without a window, else opens the entry with the initial
// text (null: empty) and title (null: "Text") and returns 1. Poll: 2 without
// a window, else copies the text so far (cut to size - 1 bytes and
// NUL-terminated; nothing when size is 0) and returns the entry's state:
// 0 editing, 1 accepted, 2 cancelled.
TOVIGPU_EXPORT int tovigpu_text_input_begin(const char *initial, const char *title);
TOVIGPU_EXPORT int tovigpu_text_input_poll(char *buffer, size_t size);
// The menu's choice list, for the runner's save-data dialog.
// Opens a choice list of count items (pictures: paths or null); 1, or 0 when
// count is below 1 or there is no window. The arrays may be released after.
TOVIGPU_EXPORT int tovigpu_choice_begin(const char *title, const char *const *items,
                                        const char *const *pictures, int count, int default_index);
// -1 while the list is open (and before any list), the chosen index, or -2
// when it was cancelled. A null item text shows as an empty item.
TOVIGPU_EXPORT int tovigpu_choice_poll(void);
// 1 while the menu, the text entry or a choice list takes the input (the
// runner then withholds pad and keyboard from the game), else 0.
TOVIGPU_EXPORT int tovigpu_overlay_captures_input(void);
