#pragma once

// The operator's hold on a run's writing: a file FILE.hold beside the state file FILE. While it
// is there, a run on FILE writes nothing to the destination; it reads on, within its memory, and
// leaves the rest in the source. Being a file, the hold outlasts the run: a run started while it
// is there starts held. It steers the run as the state file does, so it is trusted only as the
// state file is: a regular file, not a link, of the run's user or root, writable by no one else.
//
// While held, FILE.discard, trusted the same way, asks the running run to drop what waits; the
// run removes it once it has dropped it and recorded that durably.
//
// Both are looked up, made and removed in the state file's trusted folder, never by path: the
// folder judged is the one they are in, whatever is renamed meanwhile.

#include "linux/relay_error.hpp"
#include "state/trusted_folder.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// "FILE.hold" for the state file FILE.
std::string holdPathOf(const std::string& statePath);
// "FILE.discard" for the state file FILE.
std::string discardRequestPathOf(const std::string& statePath);

// What is at a hold's path, as lstat(2) saw it.
struct HoldEntry {
    bool regular = false;
    std::uint32_t owner = 0;
    std::uint32_t mode = 0;
};

enum class HoldVerdict { none, held, untrusted };

// Whether `entry` (none: nothing there) holds the runs of `user`.
[[nodiscard]] HoldVerdict judgeHold(const std::optional<HoldEntry>& entry, std::uint32_t user);

// The two files beside a state file that steer its runs.
enum class WindowFile { hold, discardRequest };

// The file of `kind` beside the state file of `folder`, judged for the runs of folder.user().
// What cannot be looked at is none: the run goes on as it did.
[[nodiscard]] HoldVerdict lookAt(const TrustedFolder& folder, WindowFile kind);

// Places it, durably; one already there is kept. Something else at its name is refused, and
// left as it is.
[[nodiscard]] Result<void> place(const TrustedFolder& folder, WindowFile kind);

// Removes it, durably; false when there was none. Something else at its name is refused, and
// left as it is.
[[nodiscard]] Result<bool> lift(const TrustedFolder& folder, WindowFile kind);

// The hold beside the state file `statePath`, judged for the runs of `user`, for those who hold
// no folder: none when the folder cannot be opened or is not trusted.
[[nodiscard]] HoldVerdict lookAtHold(const std::string& statePath, std::uint32_t user);

} // namespace tarnwick
