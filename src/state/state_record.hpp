#pragma once

// What a state file records, and its bytes: two fixed-size slots, each holding one record under
// a checksum, the newer intact one the record (the layout is in docs/state-file.md). Encoding
// and decoding are pure, so what a fuzzer finds in the decoder is what a start-up would meet.

#include "linux/boot_id.hpp"
#include "linux/relay_error.hpp"
#include "queue/read_instants.hpp"
#include "source/file_identity.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

// Version 2 adds each file's size when recorded, version 3 when its unwritten bytes were read,
// version 4 since when the run has held its writing, version 5 which files' text read ends inside
// a line whose start a discard dropped; files of earlier versions are still read. Each is written
// only when it has something to say: a record without a hold or such a line is written as
// version 3, so a run that is never held writes the same bytes as before holds existed.
inline constexpr std::uint32_t StateFileVersion = 5;
inline constexpr std::size_t StateSlotSize = 8192;

// One source file: which file it is and the offset up to which the destination holds it.
struct SourceFileRecord {
    KnownFile file;
    std::uint64_t offset = 0;
    // How much of it had been read when recorded: it held at least that much. None in a
    // record of version 1.
    std::optional<std::uint64_t> size;
    // When the bytes after `offset` were read, oldest first, in the boot the record names; none
    // in a record before version 3 or when the reading is not known.
    std::vector<ReadRange> read = {};
    // Its text read ends inside a line that the destination holds nothing of, since a discard
    // dropped the line's start: its rest, when it comes, is relayed as a line of its own. A
    // restart that finds the file gone knows that rest lost, which the destination, ending on a
    // whole line, cannot tell. False once more of the file is read.
    bool endsInsideALine = false;
    friend bool operator==(const SourceFileRecord&, const SourceFileRecord&) = default;
};

// The destination as it was after the last recorded batch.
struct DestinationRecord {
    FileIdentity identity;
    std::uint64_t size = 0;
    friend bool operator==(const DestinationRecord&, const DestinationRecord&) = default;
};

struct StateRecord {
    std::uint64_t sequence = 0; // set by `store`
    // Absolute, as resolved against the working directory at start-up.
    std::string sourcePath;
    // Oldest first: a renamed-away file still being read out, then the current one.
    std::vector<SourceFileRecord> sources;
    // None when no destination existed: all of one found later came from a batch.
    std::optional<DestinationRecord> destination;
    // The boot the sources' read instants were taken in; none when it was not known.
    std::optional<BootId> boot = {};
    // Since when (Unix time, seconds) the run has written nothing, held by the operator; none
    // while it writes. It tells the one who asked for the hold that it has been taken.
    std::optional<std::int64_t> heldSince = {};
    friend bool operator==(const StateRecord&, const StateRecord&) = default;
};

// One slot's bytes for `record` under `version`, or an error when the record does not fit.
[[nodiscard]] Result<std::vector<std::byte>>
encodeStateSlot(const StateRecord& record, std::uint32_t version = StateFileVersion);

// The record in a state file's bytes as read from disk (both slots, or fewer bytes when the file
// is shorter): the newest intact slot, refused as open() refuses it, naming `path`. The one
// decoder of state files, so what a fuzzer finds here is what a start-up would meet.
[[nodiscard]] Result<StateRecord> decodeStateFile(std::span<const std::byte> bytes,
                                                  const std::string& path);

} // namespace tarnwick
