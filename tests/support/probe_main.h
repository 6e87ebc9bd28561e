// Probe programs of one folder can share one executable: each probe names
// its entry with TOVI_PROBE_MAIN(name) instead of defining main, and the
// shared program (tovi_probe_program in cmake/ToviTargets.cmake) runs the
// entry named by the link it was started through (argv[0]: tests/<name>).
// A program that holds a single probe runs it whatever its name.
#pragma once

namespace tovi_probe {

using Entry = int (*)(int argc, char** argv);

// Adds `entry` under `name` (called by TOVI_PROBE_MAIN's static initialiser).
bool Register(const char* name, Entry entry);

} // namespace tovi_probe

#define TOVI_PROBE_MAIN(name)                                                                      \
    static int ToviProbeMain_##name(int argc, char** argv);                                        \
    [[maybe_unused]] static const bool tovi_probe_registered_##name =                              \
        ::tovi_probe::Register(#name, ToviProbeMain_##name);                                       \
    static int ToviProbeMain_##name(int argc, char** argv)
