#pragma once

// --hold=FILE, --release=FILE and --discard=FILE: the operator's hold on the writing of the run
// that keeps state file FILE. The hold is placed or lifted beside FILE (see state/hold_file.hpp);
// while a run holds FILE, the command waits until the run's record says it has taken the change, so
// that once it returns the run writes nothing more (or writes again). --discard=FILE, only
// while held and with the run running, places a request beside FILE that the run removes once
// it has dropped what waited and recorded that durably.

#include "linux/relay_error.hpp"
#include "process/command_line.hpp"

#include <chrono>
#include <string>

namespace tarnwick {

// How long the command waits for the running tarnwick to take a hold, a release or a discard:
// it does so within a few milliseconds, unless it is stopped or starved.
inline constexpr auto WindowTakenDeadline = std::chrono::seconds(10);

// What to print on standard output once done, or why it could not be done.
[[nodiscard]] Result<std::string> controlWindow(const ControlWindow& command);

} // namespace tarnwick
