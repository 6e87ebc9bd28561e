// Opens the library's window on its thread and reports on standard output.
//   window_probe text    opens a text entry and prints its text and final
//                        state once it is accepted or cancelled
//   window_probe close   waits until the window thread ends the process
//   window_probe shape   prints the window's size as the presenter sees it
// "ready" is printed once the window exists.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "shim/settings.h"
#include "shim/window.h"
#include "tests/support/event_bound.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  setvbuf(stdout, nullptr, _IONBF, 0);
  Frontend::StartWindowThread("Tovi window probe", 800, 600);
  Frontend::WindowSDL *window = g_window.load();
  if (std::strcmp(argv[1], "text") == 0) {
    window->BeginTextInput("x", "Name");
    printf("ready\n");
    std::string text;
    int state = 0;
    for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(10) &&
                     (state = window->PollTextInput(text)) == 0;
         ++i)
      usleep(10000);
    printf("text=%s state=%d\n", text.c_str(), state);
    return 0;
  }
  if (std::strcmp(argv[1], "shape") == 0) {
    int width = 0, height = 0;
    const bool known = ToviShape::ScreenPixels(width, height);
    printf("pixels=%dx%d known=%d mode=%d\n", width, height, known ? 1 : 0,
           ToviSettings::Get().display_mode.load());
    _exit(0);  // the window stays until the process ends, as in the runner
  }
  printf("ready\n");
  for (;;) pause();
}
