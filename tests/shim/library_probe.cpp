// Reaches into the loaded libtovigpu.so the way nothing else can: through the
// library's own symbol table (nm), since everything but the entry points is
// hidden. Linked like the runner, so the library is loaded by the dynamic
// linker at start with the runner's exports.
//
//   library_probe switch <name>   prints the byte value of a bool constant
//   library_probe log <message>   writes one Info line through the logger
//   library_probe text            starts the library (tovigpu_init) and
//                                 reads the window's text entry through the
//                                 exported text-input calls ("ready" once
//                                 the entry is open)
//
// Exit status 2 when the symbol is not in the library.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "interface/tovigpu_api.h"
#include "tests/support/event_bound.h"

namespace {

// Address in this process of the first defined symbol of the loaded library
// whose demangled name starts with `prefix` (clones such as ".cold" skipped).
void *LibrarySymbol(const std::string &prefix) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&tovigpu_symbol_count), &info) == 0) return nullptr;
  const std::string command = std::string("nm -C --defined-only '") + info.dli_fname + "'";
  FILE *nm = popen(command.c_str(), "r");
  if (nm == nullptr) return nullptr;
  char line[4096];
  void *found = nullptr;
  while (found == nullptr && fgets(line, sizeof line, nm) != nullptr) {
    unsigned long long value = 0;
    char type = 0;
    int consumed = 0;
    if (sscanf(line, "%llx %c %n", &value, &type, &consumed) < 2) continue;
    std::string_view name(line + consumed);
    while (!name.empty() && name.back() == '\n') name.remove_suffix(1);
    if (name.substr(0, prefix.size()) != prefix) continue;
    if (name.find("[clone") != std::string_view::npos) continue;
    found = static_cast<char *>(info.dli_fbase) + value;
  }
  pclose(nm);
  return found;
}

}  // namespace

namespace Common::Log {
enum class Level : int { Trace, Debug, Info, Warning, Error, Critical };
}

int TextThroughTheLibrary() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  char text[8];
  printf("before init: begin=%d poll=%d\n", tovigpu_text_input_begin("x", "Name"),
         tovigpu_text_input_poll(text, sizeof text));
  GpuInitParams params{};
  params.title = "Tovi window probe";
  params.width = 800;
  params.height = 600;
  tovigpu_init(&params);
  printf("begin=%d\n", tovigpu_text_input_begin("x", nullptr));
  printf("ready\n");
  int state = 0;
  for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(10) &&
                   (state = tovigpu_text_input_poll(text, 3)) == 0;
       ++i)
    usleep(10000);
  printf("cut=%s state=%d\n", text, state);
  tovigpu_text_input_poll(text, sizeof text);
  printf("text=%s state=%d\n", text, state);
  // Buffers of 512, 1 and 0 bytes: the whole text, the terminating zero
  // alone, nothing.
  char big[512];
  memset(big, '#', sizeof big);
  const int big_state = tovigpu_text_input_poll(big, sizeof big);
  char one[2] = {'#', '#'};
  const int one_state = tovigpu_text_input_poll(one, 1);
  char none[1] = {'#'};
  const int none_state = tovigpu_text_input_poll(none, 0);
  printf("sizes big=%s/%d one=%d%c/%d none=%c/%d\n", big, big_state, one[0], one[1], one_state,
         none[0], none_state);
  // As the runner does before exit: the library's threads end before the
  // process's static objects go.
  tovigpu_shutdown();
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "text") return TextThroughTheLibrary();
  if (argc != 3) return 2;
  const std::string what = argv[1];
  if (what == "switch") {
    const auto *value = static_cast<const unsigned char *>(LibrarySymbol(argv[2]));
    if (value == nullptr) return 2;
    printf("%u\n", *value);
    return 0;
  }
  if (what == "log") {
    using WriteFn = void (*)(std::string_view, Common::Log::Level, const char *, int, const char *,
                             std::string);
    auto write = reinterpret_cast<WriteFn>(LibrarySymbol("Common::Log::Write("));
    if (write == nullptr) return 2;
    write("Frontend", Common::Log::Level::Info, "/somewhere/probe.cpp", 7, "Probe", argv[2]);
    return 0;
  }
  return 2;
}
