#pragma once

// The source's folder as a restart sees it: where rotation moved the recorded files, copies of
// them (copy-and-truncate leaves the recorded bytes in a copy under another inode), and files
// rotated from the path while the tool was stopped. Entries are opened as every source is (read
// only, no symbolic link, regular files only) and judged on the opened file, since another
// user may swap names meanwhile.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "source/file_identity.hpp"
#include "state/state_file.hpp"

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

struct FolderFile {
    std::string path;
    UniqueFd file;
    FileStatus status;
    std::optional<timespec> born; // where the file system keeps a birth time
    bool compressed = false;      // named like a compressor's output, or starts like its stream
    bool taken = false;           // planned already
};

class SourceFolder {
  public:
    // The entries of the folder of `sourcePath` that are one of `recorded` by device and inode,
    // or named like the source with a rotation suffix ("app.log.1", "app.log-20261215"),
    // except the file at the path itself (`current`).
    [[nodiscard]] static Result<SourceFolder> scan(const std::string& sourcePath,
                                                   std::span<const SourceFileRecord> recorded,
                                                   std::optional<FileIdentity> current);

    // The file that has `identity` (device and inode) now, not yet taken: the recorded file,
    // or, its first bytes telling otherwise, it rewritten in place or a newer file given its
    // inode number. Never a compressed file.
    FolderFile* holderOf(const FileIdentity& identity);
    // A copy of the recorded file: another inode that starts with its recorded first bytes, not
    // yet taken; the longest where several do. A copy may hold less than was read of the file:
    // the writer went on between the copy and the truncation.
    [[nodiscard]] Result<FolderFile*> findCopy(const KnownFile& recorded);
    // The files named like rotations of the source and born after `since` (or in its tick), not
    // taken and not compressed, oldest first. Nothing where the file system keeps no birth time.
    std::vector<FolderFile*> bornAfter(const timespec& since);

  private:
    std::vector<FolderFile> files_;
};

} // namespace tarnwick
