// The boot sequence, from the checks after the command line to the jump into
// the game. Steps of families that are not part of this build yet are calls
// that do the least the sequence needs.
#include "runner/boot.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/boot_image.h"
#include "runner/families.h"
#include "runner/fault.h"
#include "runner/file.h"
#include "runner/game_hooks.h"
#include "runner/isa_boot.h"
#include "runner/lifecycle.h"
#include "runner/loader.h"
#include "runner/memory.h"
#include "runner/patch_file.h"
#include "runner/relocations.h"
#include "runner/sfo.h"
#include "runner/gpu_entry.h"

namespace {

// Takes a prepared boot file to running game code. runner_boot reads the tables, allocates and
// fills the image, starts graphics unless told not to, binds imports, relocates and patches the
// image, locks down its memory, runs the linked modules' initializers and jumps to the entry point
// on a new stack. The order matters: steps that write into the image come before
// set_final_protections, and guest code runs only after it. Much of the state, such as image,
// page_size and gpu_enabled, is global and is set along the way for later steps.
constexpr size_t guest_stack_size = 8u << 20;

// Fills the library's start-up record from the game's param.sfo and starts
// the graphics side.
void start_gpu(const runner_options *options, const boot_tables *t) {
  char sfo[4096];
  snprintf(sfo, sizeof sfo, "%s/sce_sys/param.sfo", options->app0 ? options->app0 : ".");
  // Static because params carries pointers to these strings, which then stay valid after this
  // function returns.
  static char title[128], title_id[16], app_ver[16];
  if (!sfo_value(sfo, "TITLE", title, sizeof title, nullptr)) strcpy(title, "Valdrun Brann");
  if (!sfo_value(sfo, "TITLE_ID", title_id, sizeof title_id, nullptr)) strcpy(title_id, "UNKNOWN");
  if (!sfo_value(sfo, "APP_VER", app_ver, sizeof app_ver, nullptr)) app_ver[0] = '\0';
  uint32_t attributes = 0;
  sfo_value(sfo, "ATTRIBUTE", nullptr, 0, &attributes);
  uint32_t sdk_version = 0;
  // The four bytes at offset 16 lie within the 64 bytes that boot_read_tables requires to be
  // mapped at procparam. Without a procparam the version stays 0.
  if (t->procparam != 0) memcpy(&sdk_version, image + t->procparam + 16, 4);

  GpuInitParams params{};
  params.title = title;
  params.title_id = title_id;
  params.user_dir = options->user_dir;
  params.sdk_version = sdk_version;
  params.attributes = attributes;
  params.width = 1920;
  params.height = 1080;
  params.image_base = reinterpret_cast<uint64_t>(image);
  params.game_dir = options->app0;
  params.app_ver = app_ver;
  params.image_size = t->image_size;
  // Later steps of runner_boot test this flag, so a CPU-only run skips the game hooks and the
  // marking of the main thread.
  gpu_enabled = 1;
  if (tovigpu_init(&params) != 0) fail("GPU initialization failed");
  printf("GPU: window and Vulkan presenter ready; SDK 0x%08x, %u HLE symbols\n", sdk_version,
         tovigpu_symbol_count());
}

void set_final_protections(const boot_tables *t, const import_binding_area *area) {
  protect(area->stubs, area->stubs_size, 1 | 4);
  // All access is removed first and then given back segment by segment, so gaps between segments
  // stay inaccessible. Sizes are rounded up to whole pages: with 4096-byte pages, 0x1234 becomes
  // 0x2000.
  protect(image, (t->image_size + page_size - 1) & ~(page_size - 1), 0);
  for (uint64_t i = 0; i < t->segment_count; ++i) {
    const boot_segment &s = t->segments[i];
    protect(image + s.offset, (s.size + page_size - 1) & ~(page_size - 1), s.flags);
  }
  if (!boot_executable_at(t, t->entry)) fail("entry is not executable");
  printf("Mapped %lu bytes, %lu segments; applied %lu relocations\n", t->image_size,
         t->segment_count, t->relocation_count);
}

// Works in two passes. The first registers the thread-local data of all modules; the main image's
// follows and the main thread is attached, all before the second pass runs any initializer, since
// those are guest code that may use thread-local variables.
void start_linked_modules(const boot_tables *t) {
  for (uint64_t m = 0; m < t->module_count; ++m) {
    const boot_module &mod = t->modules[m];
    if (!boot_executable_at(t, mod.init)) fail("module init is not executable");
    // Module id 0 marks a module without thread-local data.
    if (mod.tls_module_id != 0)
      runtime_set_module_tls(mod.tls_module_id, image + mod.tls_offset, mod.tls_file_size,
                             mod.tls_memory_size);
  }
  runtime_set_main_tls(image + t->tls_offset, t->tls_file_size, t->tls_memory_size,
                       t->tls_alignment);
  runtime_thread_attach_main();
  runtime_set_procparam(t->procparam != 0 ? image + t->procparam : nullptr);
  for (uint64_t m = 0; m < t->module_count; ++m) {
    const boot_module &mod = t->modules[m];
    printf("Starting linked module %lu at image offset 0x%lx; native bindings=%lu\n", m, mod.init,
           t->binding_count);
    using init_fn = int (*)(uint64_t, uint64_t, uint64_t);
    const int result = reinterpret_cast<init_fn>(image + mod.init)(0, 0, 0);
    printf("Module %lu initializer returned %d\n", m, result);
    // A result other than 0 ends the boot; later modules are not started.
    if (result != 0) fail("module initializer failed");
  }
}

}  // namespace

int runner_boot(const runner_options *options) {
  isa_boot_check(options->isa_rewrite);
  if (const int status = runner_configure_files(options)) return status;

  if (tovigpu_register_kernel != nullptr) tovigpu_register_kernel();

  // Must be set before the tables are read, because segment offsets are checked against it, and it
  // drives the rounding below.
  page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(&runner_boot), &self) != 0)
    exe_base = reinterpret_cast<uintptr_t>(self.dli_fbase);
  runtime_signals_install(options->timeout_seconds);

  FILE *boot = own_file_read(options->boot_path);
  if (boot == nullptr) fail("cannot open boot file; run prepare.py first");
  static boot_tables tables;
  boot_tables *t = &tables;
  boot_read_tables(boot, options->strict_imports, t);
  const bool native = boot_native_bindings(t, options->strict_imports);
  // The loader's globals take over the counts and modules, while names still points into the
  // table's own allocation, which therefore must not be freed.
  import_count = t->import_count;
  names = t->names;
  module_count = t->module_count;
  memcpy(modules, t->modules, sizeof modules);

  // Asked for before the allocation, because this many bytes are added behind the image and handed
  // to isa_boot_apply as image + rounded. Starting that area on a page boundary keeps it clear of
  // the image's protection changes.
  const uint64_t stub_area = isa_boot_load();
  const size_t rounded = (t->image_size + page_size - 1) & ~(page_size - 1);
  image = static_cast<uint8_t *>(allocate(rounded + stub_area));
  image_size = t->image_size;
  image_size_for_watchdog = t->image_size;
  fprintf(stderr, "Guest image at %p (%zu bytes)\n", static_cast<void *>(image),
          static_cast<size_t>(t->image_size));
  boot_read_image(boot, t, image);
  fclose(boot);
  memory_note_image(reinterpret_cast<uint64_t>(image), t->image_size);
  isa_boot_match(image, t->image_size);

  if (!options->cpu_only) start_gpu(options, t);

  import_binding_area area;
  build_import_area(t->import_count, &area);
  apply_relocations(t, &area, native);
  if (options->check_imports) check_imports(t, native);
  // Patches follow the relocations, so a relocation cannot overwrite patched bytes.
  if (options->patches != nullptr) apply_patch_file(options->patches, t);

  if (gpu_enabled) game_hooks_apply(t->segments, t->segment_count);
  isa_boot_apply(image, image + rounded);
  // The red-zone guard's digest belongs to the supported game build; without
  // it the guard is skipped.
  const char *digest = getenv("TOVI_REDZONE_DIGEST");
  game_hooks_redzone_guard(t->segments, t->segment_count,
                           digest != nullptr ? strtoull(digest, nullptr, 16) : 0);

  // Nothing after this may count on writing to the image, except where a segment's own flags allow
  // it.
  set_final_protections(t, &area);
  if (native) start_linked_modules(t);

  printf("Entering original x86-64 code at guest offset 0x%lx\n", t->entry);
  entered_game = 1;
  if (gpu_enabled) tovigpu_mark_game_main_thread();
  static const char eboot_path[] = "/app0/eboot.bin";
  // Laid out like a C argument block: a count of 1, one pointer to the path, and a null end
  // marker. It is static because the game reads it after the jump.
  static uint64_t arguments[3] = {1, reinterpret_cast<uint64_t>(eboot_path), 0};
  uint8_t *stack = static_cast<uint8_t *>(runtime_low_map(guest_stack_size, 3 /* read+write */));
  if (stack == nullptr) fail("cannot allocate guest main stack");
  // The stack grows down, so entry starts near the top of the mapping. Stepping back 64 bytes
  // leaves room above and keeps the 16-byte alignment x86-64 code expects.
  enter_on_stack(image + t->entry, arguments, guest_exit, stack + guest_stack_size - 64);
  fail("entry unexpectedly returned");
}
