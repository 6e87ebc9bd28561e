// The graphics library's entry points as the runner calls them. They bind
// weakly: the runner program always links the library, while test programs
// may link the runner's objects without it (the entry points are then null).
#pragma once

#include "interface/tovigpu_api.h"

#pragma weak tovigpu_register_kernel
#pragma weak tovigpu_init
#pragma weak tovigpu_symbol_count
#pragma weak tovigpu_resolve
#pragma weak tovigpu_mark_game_main_thread
#pragma weak tovigpu_shutdown
#pragma weak tovigpu_report
#pragma weak tovigpu_cpu_write
#pragma weak tovigpu_text_input_begin
#pragma weak tovigpu_text_input_poll
#pragma weak tovigpu_choice_begin
#pragma weak tovigpu_choice_poll
