// What the start-up asks of the fault monitor: the reporter it starts once
// per process, and the flag of the game's main thread. The periodic reports
// are not part of this build: the reporter starts no thread.
#pragma once

namespace Common::FaultMonitor {

// Set on the game's main thread by tovigpu_mark_game_main_thread.
inline thread_local bool t_is_game_main = false;

class Reporter {
public:
    Reporter() = default;
};

} // namespace Common::FaultMonitor
