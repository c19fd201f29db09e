#pragma once

// Where reading starts after a restart with a state file, decided from the record and the
// gathered facts alone: which source files to relay, in which order, from which offsets, what
// of the destination to cut back, and what to tell the operator.
//
// - The path still names a recorded file: it resumes at the recorded offset; when it is now
//   shorter than that it was truncated and is read from its start, with the truncation notice;
//   so it is when a copy taken since the record (copy-and-truncate while stopped) holds more
//   than it or begins otherwise, and the copy is read on from the recorded offset.
// - A recorded file the path no longer names (rotated while stopped) is looked for among the
//   entries of the source's folder by device, inode and fingerprint: found, its rest is
//   relayed; gone (compressed, removed, or its inode reused), one notice says what was lost.
// - The file at the path that is none of the recorded ones is relayed from its start, last.
// - A destination that is still the recorded file and longer than recorded holds a batch
//   written after the last record: when those extra bytes are, line by line, the sources' next
//   bytes, the offsets move past them; otherwise nothing is skipped and a notice says so.

#include "linux/relay_error.hpp"
#include "state/destination_surplus.hpp"
#include "state/restart_facts.hpp"
#include "state/state_file.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// Bytes at the destination's end that are to go before anything is read: the destination is
// cut back to `to` bytes, then `notice` is told (none when empty).
struct DestinationCut {
    std::uint64_t to = 0;
    std::string notice;
};

struct RestartDecision {
    // In the order to relay: rotated files being read out first, the file at the path last.
    std::vector<PlannedStart> sources;
    // Nothing (readable) is at the source path.
    bool sourceMissing = false;
    // A recorded file was found nowhere (compressed or removed while the tool was stopped).
    bool recordedFileGone = false;
    // Lines for standard error, without their line feed, in the order they arose.
    std::vector<std::string> notices;
    std::optional<DestinationCut> cut;
    // The destination ends inside a line whose rest no file holds any more (its file gone or
    // truncated while the tool was stopped): a line feed ends it before anything is read, so
    // the next file's first line starts on a line of its own.
    bool endLine = false;
};

// `recordedAt`: when the record was stored (the state file's modification time); files named
// like rotations of the source and born after it are relayed whole, oldest first, before the
// file at the path. Fails only when `bytes` cannot be read.
[[nodiscard]] Result<RestartDecision> decideRestart(const StateRecord& record, RestartFacts facts,
                                                    RestartBytes& bytes,
                                                    const std::string& sourcePath,
                                                    const std::string& destinationPath,
                                                    std::optional<timespec> recordedAt);

} // namespace tarnwick
