#pragma once

// --show-state: a state file's record as a person reads it, on standard output.

#include "state/state_file.hpp"

#include <string>
#include <string_view>

namespace tarnwick {

// Every field of `shown`, read from the state file at `statePath`, one a line.
std::string stateListing(std::string_view statePath, const StateFile::Inspected& shown);

// `time` in UTC as ISO 8601 to the second, such as "2025-03-01T12:00:05Z".
std::string utcTimestamp(timespec time);

} // namespace tarnwick
