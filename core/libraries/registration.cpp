/*
 * Empty weak registrars let the start-up code link and call each library even when its own unit is
 * absent; a strong definition elsewhere replaces the weak one at link time.
 */
#include "core/libraries/registration.h"

namespace Libraries::Kernel {
__attribute__((weak)) void RegisterEventQueue(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::Kernel

namespace Libraries::AvPlayer {
__attribute__((weak)) void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::AvPlayer

namespace Libraries::GnmDriver {
__attribute__((weak)) void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::GnmDriver

namespace Libraries::VideoOut {
__attribute__((weak)) void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::VideoOut
