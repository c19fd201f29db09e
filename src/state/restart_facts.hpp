#pragma once

// What a restart with a state file needs to know of the disk, gathered in one place as plain
// data: each file the source's path or folder holds that may be ours (identity, size, birth,
// first bytes, compressed or not) and the destination (identity and size). Bytes beyond the
// first ones are read only on demand, through `RestartBytes`, since what the destination holds
// beyond the record is compared with the sources only as far as it goes.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "source/file_identity.hpp"
#include "state/source_folder.hpp"
#include "state/state_file.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

struct DestinationFacts {
    FileIdentity identity;
    std::uint64_t size = 0;
};

struct RestartFacts {
    // The file the source path names (marked `atPath`) first when there is one, then the
    // folder's entries that may be recorded files or their rotations.
    std::vector<CandidateFile> files;
    // A file is at the path that this user may not open yet: why (it counts as missing).
    std::optional<RelayError> sourceUnreadable;
    // None when nothing is at the destination's path.
    std::optional<DestinationFacts> destination;
    // The recorded destination under another name in its folder, when the path no longer names
    // it (moved away, as a rotation of the copy does, while the tool was stopped): batches
    // written into it after the last record are there, past the recorded size.
    std::optional<DestinationFacts> movedDestination;
};

// The gathered files' bytes, read on demand.
class RestartBytes {
  public:
    virtual ~RestartBytes() = default;
    // Up to `into.size()` bytes of `files[file]` from `offset`; fewer only at its end.
    [[nodiscard]] virtual Result<std::size_t> readFile(std::size_t file, std::uint64_t offset,
                                                       std::span<std::byte> into) = 0;
    [[nodiscard]] virtual Result<std::size_t> readDestination(std::uint64_t offset,
                                                              std::span<std::byte> into) = 0;
    [[nodiscard]] virtual Result<std::size_t> readMovedDestination(std::uint64_t offset,
                                                                   std::span<std::byte> into) = 0;
};

// The facts as found on the disk, with the descriptors they were learnt from: the files the
// decision picks are read through the very descriptors it judged. Only the files it may pick
// (mayBeRead) stay open, so a folder of hundreds of rotations costs a few descriptors.
class GatheredRestart final : public RestartBytes {
  public:
    // Source files are opened as the relay opens them (read only, never through a symbolic
    // link, only a regular file); the destination through the checks a batch makes. Fails only
    // on an operating-system error other than a missing file.
    // `recordedAt`: when the record was stored (see decideRestart).
    [[nodiscard]] static Result<GatheredRestart> gather(const StateRecord& record,
                                                        const std::string& sourcePath,
                                                        const std::string& destinationPath,
                                                        std::optional<timespec> recordedAt);

    Result<std::size_t> readFile(std::size_t file, std::uint64_t offset,
                                 std::span<std::byte> into) override;
    Result<std::size_t> readDestination(std::uint64_t offset, std::span<std::byte> into) override;
    Result<std::size_t> readMovedDestination(std::uint64_t offset,
                                             std::span<std::byte> into) override;

    RestartFacts facts;
    std::vector<UniqueFd> files; // files[i] is facts.files[i] opened, when it may be read
    UniqueFd destination;        // read only; empty when there is none
    UniqueFd movedDestination;   // read only; empty when none was found
};

} // namespace tarnwick
