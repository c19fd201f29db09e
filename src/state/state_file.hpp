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
// `store` on a `StateFile` whose contents were read and accepted. What a record holds, and its
// bytes, are state/state_record.hpp's.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "state/state_record.hpp"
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

} // namespace tarnwick
