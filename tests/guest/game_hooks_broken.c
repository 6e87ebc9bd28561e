/* game_hooks.c with the hooks' code changed so that none may match. */
#define HOOKS_BROKEN 1
#include "game_hooks.c"
