#pragma once

// Where reading starts after a restart with a state file, and the record that describes it.
// The facts are gathered from the disk (state/restart_facts.hpp), the plan decided on them alone
// (state/restart_decision.hpp, where its rules are), and the decision applied here: the chosen
// files handed over open, the destination's half-written tail cut back. Ending a line whose rest
// is gone is left to the caller, which may not write yet (a run that starts held).
//
// Source files and the destination are opened as the relay opens them: a source read only,
// never through a symbolic link, and only a regular file; the destination through the same
// checks as a batch makes, symbolic links followed only when trusted.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "state/state_file.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct PlannedSource {
    UniqueFd file;
    std::uint64_t start = 0;   // the offset reading starts at
    SourceFileRecord identity; // device, inode and fingerprint as opened, offset = start
};

struct ResumePlan {
    // In the order to relay: rotated files being read out first, the file at the path last.
    std::vector<PlannedSource> sources;
    // Nothing is at the source path: the caller waits for it (or fails, following the
    // descriptor) and relays it from its start when it appears.
    bool sourceMissing = false;
    // Set with sourceMissing when a file is there that this user may not open yet (a new log
    // that logrotate hands over only after making it): why it could not be opened.
    std::optional<RelayError> sourceUnreadable;
    // A recorded file was found nowhere (compressed or removed while the tool was stopped).
    bool recordedFileGone = false;
    // The destination ends inside a line whose rest is in no file any more: a line feed ends it
    // before anything else is written (see endOrphanLine).
    bool endLine = false;
    // Lines for standard error, without their line feed, in the order they arose.
    std::vector<std::string> notices;
};

// The plan for `record` (as read from the state file) with the source at `sourcePath` and the
// destination at `destinationPath`. Fails only on an operating-system error other than a
// missing file.
// `recordedAt`: when the record was stored (the state file's modification time); files named
// like rotations of the source and born after it are relayed whole, oldest first, before the
// file at the path.
[[nodiscard]] Result<ResumePlan> planResume(const StateRecord& record,
                                            const std::string& sourcePath,
                                            const std::string& destinationPath,
                                            std::optional<timespec> recordedAt = std::nullopt);

// Appends the line feed that ends a line whose rest is in no file, durable before a record
// counts it.
[[nodiscard]] Result<void> endOrphanLine(const std::string& destinationPath);

// The plan without a record: the file at the path from its end, as a fresh start relays only
// what is appended afterwards; `sourceMissing` when nothing is there.
[[nodiscard]] Result<ResumePlan> planFreshStart(const std::string& sourcePath);

// The record describing `plan` as it starts; store it before reading, so that a file first
// seen at this start is known to the next one.
// Each planned file at its start offset, oldest first; the destination as it is now (none when
// missing), synced first, with its folder, so the record counts no byte a power cut can take.
[[nodiscard]] Result<StateRecord> startingRecord(const ResumePlan& plan,
                                                 const std::string& sourcePath,
                                                 const std::string& destinationPath);

} // namespace tarnwick
