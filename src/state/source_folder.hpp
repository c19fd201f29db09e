#pragma once

// The source's folder as a restart sees it: where rotation moved the recorded files, copies of
// them (copy-and-truncate leaves the recorded bytes in a copy under another inode), and files
// rotated from the path while the tool was stopped. Entries are opened as every source is (read
// only, no symbolic link, regular files only) and judged on the opened file, since another
// user may swap names meanwhile. An entry is passed over only for what says it is not ours
// (gone meanwhile, not ours to read, a link or no regular file); any other failure (no
// descriptor left, an I/O error) ends the scan as an error, never as a file not found. Entries
// named like a compressor's output are not opened at all.
//
// What is learnt of each file is plain data (`CandidateFile`); which file is which is then
// decided on that data alone, so the decisions are the same whether the facts came from a disk
// or from a test's table.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "source/file_identity.hpp"
#include "state/state_file.hpp"

#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

// A file a restart may read, as it was found.
struct CandidateFile {
    std::string path;
    FileStatus status;
    std::optional<timespec> born; // where the file system keeps a birth time
    bool compressed = false;      // named like a compressor's output, or starts like its stream
    bool atPath = false;          // the file the source path names
    std::vector<std::byte> head;  // its first min(size, FingerprintBytes) bytes
    bool taken = false;           // planned already
};

// Whether `file` is `known`, judged on its first bytes as found: the same device and inode, and
// the recorded first bytes (none when it was recorded empty).
[[nodiscard]] bool isKnownAs(const CandidateFile& file, const KnownFile& known);
// `file` as a record knows it: its identity and the fingerprint of its first bytes.
[[nodiscard]] KnownFile knownAs(const CandidateFile& file);

// The folder's file that has `identity` (device and inode) now, not yet taken: the recorded
// file, or, its first bytes telling otherwise, it rewritten in place or a newer file given its
// inode number. Never a compressed file, nor the file at the path.
CandidateFile* holderOf(std::span<CandidateFile> files, const FileIdentity& identity);
// A copy of the recorded file: another inode that starts with its recorded first bytes, not
// yet taken; the longest where several do. A copy may hold less than was read of the file:
// the writer went on between the copy and the truncation.
// `newest`: the one born last where several do and birth times are kept, as when a truncation
// was just seen: its copy was taken just before it, and a short recorded start (a line's first
// bytes) may match older copies too.
CandidateFile* findCopy(std::span<CandidateFile> files, const KnownFile& recorded,
                        bool newest = false);
// The files named like rotations of the source and born after `since` (or in its tick), not
// taken and not compressed, oldest first. Nothing where the file system keeps no birth time.
std::vector<CandidateFile*> bornAfter(std::span<CandidateFile> files, const timespec& since);
// The first copy of `recorded` taken since `since` (born after it: the copy of the text that was
// recorded), when it shows that `atPath`, with the recorded inode and first bytes still, was
// truncated and written again after the copy: the copy holds more than `atPath` does now, or
// their first bytes part. A record that knew fewer bytes than a fingerprint takes is matched by
// new text that begins as the old did. Files `records` names are never taken for a copy.
CandidateFile* copyBeforeARewrite(std::span<CandidateFile> files, const KnownFile& recorded,
                                  const CandidateFile& atPath,
                                  std::span<const SourceFileRecord> records, const timespec& since);

struct SourceFolder {
    // The entries of the folder of `sourcePath` that are one of `recorded` by device and inode,
    // or named like the source with a rotation suffix ("app.log.1", "app.log-20261215"),
    // except the file at the path itself (`current`).
    [[nodiscard]] static Result<SourceFolder> scan(const std::string& sourcePath,
                                                   std::span<const SourceFileRecord> recorded,
                                                   std::optional<FileIdentity> current);
    // What `file` (an entry of this folder) was opened as.
    UniqueFd take(const CandidateFile& file);

    std::vector<CandidateFile> files;
    std::vector<UniqueFd> descriptors; // descriptors[i] is files[i] opened
};

// What a restart learns of the open file `fd` found at `path`.
[[nodiscard]] Result<CandidateFile> candidateOf(int fd, std::string path);
// Where each of `recorded` is now among `files` (the file at the path and the folder's
// entries), found as a restart finds it: a file that is not compressed and has the recorded
// device, inode and first bytes; nullopt for a file that is gone (removed, compressed, or its
// inode given to another file).
[[nodiscard]] std::vector<std::optional<std::string>>
whereRecordedFilesAre(std::span<const SourceFileRecord> recorded,
                      std::span<const CandidateFile> files);
// The same, for the source path and its folder as they are now.
[[nodiscard]] Result<std::vector<std::optional<std::string>>>
locateRecordedFiles(const std::string& sourcePath, std::span<const SourceFileRecord> recorded);

} // namespace tarnwick
