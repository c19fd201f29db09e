#pragma once

// The source's folder as a restart sees it: where rotation moved the recorded files, copies of
// them (copy-and-truncate leaves the recorded bytes in a copy under another inode), and files
// rotated from the path while the tool was stopped. Entries are opened as every source is (read
// only, no symbolic link, regular files only) and judged on the opened file, since another
// user may swap names meanwhile. An entry is passed over only for what says it is not ours
// (gone meanwhile, not ours to read, a link or no regular file); any other failure (no
// descriptor left, an I/O error) ends the scan as an error, never as a file not found. Entries
// named like a compressor's output are not opened at all: at a restart only their birth is
// looked at.
//
// What is learnt of each file is plain data (`CandidateFile`); which file is which is then
// decided on that data alone (state/candidate_files.hpp).

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "source/file_identity.hpp"
#include "state/candidate_files.hpp"
#include "state/state_file.hpp"

#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

struct SourceFolder {
    // The entries of the folder of `sourcePath` that are one of `recorded` by device and inode,
    // or named like the source with a rotation suffix ("app.log.1", "app.log-20261215"),
    // except the file at the path itself (`current`).
    // `recordedAt`: a restart's scan, whose record was stored then. It also lists the compressed
    // rotations, never opened: their birth is all a restart needs of them.
    [[nodiscard]] static Result<SourceFolder>
    scan(const std::string& sourcePath, std::span<const SourceFileRecord> recorded,
         std::optional<FileIdentity> current, std::optional<timespec> recordedAt = std::nullopt);
    // What `file` (an entry of this folder) was opened as; empty for a file that may not be read
    // (see mayBeRead).
    UniqueFd take(const CandidateFile& file);

    std::vector<CandidateFile> files;
    // descriptors[i] is files[i] opened, when files[i] may be read (mayBeRead).
    std::vector<UniqueFd> descriptors;
    // No entry of the folder was made, renamed or removed while it was listed.
    bool unchangedWhileListed = true;

  private:
    [[nodiscard]] static Result<SourceFolder> scanOnce(const std::string& sourcePath,
                                                       std::span<const SourceFileRecord> recorded,
                                                       std::optional<FileIdentity> current,
                                                       std::optional<timespec> recordedAt);
};

// What a restart learns of the open file `fd` found at `path`.
[[nodiscard]] Result<CandidateFile> candidateOf(int fd, std::string path);
// Where each of `recorded` is now (see whereRecordedFilesAre), for the source path and its
// folder as they are now.
[[nodiscard]] Result<std::vector<std::optional<std::string>>>
locateRecordedFiles(const std::string& sourcePath, std::span<const SourceFileRecord> recorded);

} // namespace tarnwick
