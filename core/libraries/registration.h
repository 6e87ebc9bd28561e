// Registrars of the console libraries the graphics library hosts. Each adds
// its records to the emulated-symbol table; the start-up entry points call
// them in this order: event queues and media player from
// tovigpu_register_kernel, graphics driver and video output from
// tovigpu_init. A library's own unit defines its registrar; until then the
// weak one in registration.cpp adds nothing.
#pragma once

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {
void RegisterEventQueue(Core::Loader::SymbolsResolver* sym);
}
namespace Libraries::AvPlayer {
void RegisterLib(Core::Loader::SymbolsResolver* sym);
}
namespace Libraries::GnmDriver {
void RegisterLib(Core::Loader::SymbolsResolver* sym);
}
namespace Libraries::VideoOut {
void RegisterLib(Core::Loader::SymbolsResolver* sym);
}
