#pragma once

// The state file: a small durable record of how far the destination holds the source, so a
// restart (even after kill -9 or a power cut) resumes where the destination ends.
//
// The file holds two fixed-size slots written alternately (pwrite + fdatasync); the intact
// slot with the higher sequence number is the record. A slot torn by a crash fails its
// checksum and the other slot, one record older, is used. The file is created whole by
// writing a temporary file, syncing it, linking it into place without replacing anything and
// syncing the folder, so a crash never leaves a half-made state file behind. It is mode 0600,
// never reached through a symbolic link, and always a regular file. It is written only through
// `store` on a `StateFile` whose contents were read and accepted. The byte layout is described
// in docs/state-file.md.

#include "linux/boot_id.hpp"
#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "queue/read_instants.hpp"
#include "source/file_identity.hpp"
#include "state/trusted_folder.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <time.h>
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

class StateFile {
  public:
    struct Loaded;

    // Reads the state file at `path` and locks it for the run: a second run on it is refused.
    // No file there: nullopt, and the caller creates one at once. A file that cannot be read, is
    // damaged, has an unknown version or was recorded for a source other than `sourcePath` is an
    // error naming it, and the file is left untouched.
    [[nodiscard]] static Result<std::optional<Loaded>> open(const std::string& path,
                                                            std::string_view sourcePath);
    struct Inspected;
    // Reads the state file at `path` for a person to look at, or a test to wait on while a run
    // holds it: nothing is created or written, no lock is taken, any source and any owner are
    // accepted (nothing read is acted on), and a missing file is an error; otherwise the
    // refusals of open(): a symbolic link, anything but a regular file, a damaged record.
    [[nodiscard]] static Result<Inspected> read(const std::string& path);
    struct Controlled;
    // Reads the state file at `path` for --hold, --release or --discard: only root and the
    // file's owner may, and only a file a run of its owner would trust; nothing is written and
    // no lock is taken.
    [[nodiscard]] static Result<Controlled> control(const std::string& path);
    // Whether a run holds the state file at `path` now (it keeps its lock while it runs).
    [[nodiscard]] static bool inUse(const std::string& path);
    // Creates the state file holding `initial`, durably; fails if something is at `path`.
    [[nodiscard]] static Result<StateFile> create(const std::string& path, StateRecord initial);

    // Records `record` (its sequence is replaced by the next one); durable when it returns.
    [[nodiscard]] Result<void> store(StateRecord record);

    const std::string& path() const { return path_; }
    // The folder it is in, as it was trusted when the file was opened: what else the run looks
    // for beside it (the operator's hold) is looked up there.
    const TrustedFolder& folder() const { return folder_; }

  private:
    StateFile(std::string path, UniqueFd file, std::uint64_t sequence, TrustedFolder folder)
        : path_(std::move(path)), file_(std::move(file)), sequence_(sequence),
          folder_(std::move(folder)) {}

    std::string path_;
    UniqueFd file_;
    std::uint64_t sequence_; // of the last record read or stored
    TrustedFolder folder_;
};

struct StateFile::Loaded {
    StateFile file;
    StateRecord record;
    timespec modified{}; // the file's mtime, as it was read
};

struct StateFile::Inspected {
    StateRecord record;
    // The record holds no time of its own; the last store wrote the file then.
    timespec modified{};
    std::uint32_t owner = 0; // the file's user id
};

struct StateFile::Controlled {
    StateRecord record;
    std::uint32_t owner = 0; // the file's user id: the user its runs are
    // Its folder, trusted for the owner's runs: the hold is placed and lifted there.
    TrustedFolder folder;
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
