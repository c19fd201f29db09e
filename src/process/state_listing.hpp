#pragma once

// --show-state: a state file's record as a person reads it, on standard output.

#include "state/state_file.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Every field of `shown`, read from the state file at `statePath`, one a line; with the name of
// its owner (`ownerName`, where the user has one), where each recorded file is now
// (`whereNow`, as locateRecordedFiles found them, or why they could not be looked up) and, when
// a hold is placed beside it, whether a run has taken it.
std::string stateListing(std::string_view statePath, const StateFile::Inspected& shown,
                         std::optional<std::string_view> ownerName,
                         const Result<std::vector<std::optional<std::string>>>& whereNow,
                         bool holdPlaced = false);

// The name of the user `uid`, where there is one (a transient service user has one only while
// its service runs).
std::optional<std::string> userName(std::uint32_t uid);

// `time` in UTC as ISO 8601 to the second, such as "2025-03-01T12:00:05Z".
std::string utcTimestamp(timespec time);

} // namespace tarnwick
