#pragma once

// The operator's hold on a run's writing: a file FILE.hold beside the state file FILE. While it
// is there, a run on FILE writes nothing to the destination; it reads on, within its memory, and
// leaves the rest in the source. Being a file, the hold outlasts the run: a run started while it
// is there starts held. It steers the run as the state file does, so it is trusted only as the
// state file is: a regular file, not a link, of the run's user or root, writable by no one else.

#include "linux/relay_error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// "FILE.hold" for the state file FILE.
std::string holdPathOf(const std::string& statePath);

// What is at a hold's path, as lstat(2) saw it.
struct HoldEntry {
    bool regular = false;
    std::uint32_t owner = 0;
    std::uint32_t mode = 0;
};

enum class HoldVerdict { none, held, untrusted };

// Whether `entry` (none: nothing there) holds the runs of `user`.
[[nodiscard]] HoldVerdict judgeHold(const std::optional<HoldEntry>& entry, std::uint32_t user);

// The hold beside the state file `statePath`, judged for the runs of `user`. What cannot be
// looked at is no hold: the run writes as it did.
[[nodiscard]] HoldVerdict lookAtHold(const std::string& statePath, std::uint32_t user);

// Places the hold beside `statePath` for the runs of `user`, durably; a hold already there is
// kept. Something else at its path is refused, and left as it is.
[[nodiscard]] Result<void> placeHold(const std::string& statePath, std::uint32_t user);

// Lifts the hold beside `statePath`, durably; false when there was none. Something else at its
// path is refused, and left as it is.
[[nodiscard]] Result<bool> liftHold(const std::string& statePath, std::uint32_t user);

} // namespace tarnwick
