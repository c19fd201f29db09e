#pragma once

// Which of the files a restart found is which, decided on what was learnt of them alone (plain
// data, `CandidateFile`), so the decisions are the same whether the facts came from a disk
// (state/source_folder.hpp) or from a test's table: the recorded file under its inode, a copy
// that copy-and-truncate left, the files rotated from the path since the record.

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
// Whether `records[which]`, the file at the path, recorded while it held fewer bytes than a
// fingerprint takes, was truncated after the record with its copy compressed before the restart
// (copy-and-truncate with compress, or two with delaycompress). Its first bytes cannot tell: the
// record knew none, or so few that text written after the truncation may begin alike (a line
// number, a date). The folder does: more compressed rotations of the source born after the record
// (not in its tick) than uncompressed ones. Each rotation makes one copy and compresses at most
// one: at once (compress), or the copy before it (delaycompress, whose newest copy, uncompressed,
// is read whole). When another recorded file is gone, the compressed one may be it (the file
// renamed away before this one was made): then two compressed rotations born since this file was
// are needed, as only copy-and-truncate makes them while one file stays at the path. What was
// written to the file after the record and copied away is lost. Nothing shows whether a
// compressed rotation packed nothing, or is a copy being read out compressed since: then no more
// than that is said.
[[nodiscard]] bool truncatedIntoACompressedCopy(std::span<const CandidateFile> files,
                                                std::span<const SourceFileRecord> records,
                                                std::size_t which, const timespec& since);

// Whether a restart may read `file` (an uncompressed one): one of `recorded` by device and inode,
// one that starts with the first bytes one of them was recorded with (a copy), or, at a restart
// whose record was stored at `recordedAt`, one born since (rotated while stopped). Every file
// holderOf, findCopy, bornAfter and copyBeforeARewrite pick is such a file: only these are kept
// open while the restart is decided.
[[nodiscard]] bool mayBeRead(const CandidateFile& file, std::span<const SourceFileRecord> recorded,
                             std::optional<timespec> recordedAt);

// Where each of `recorded` is now among `files` (the file at the path and the folder's
// entries), found as a restart finds it: a file that is not compressed and has the recorded
// device, inode and first bytes; nullopt for a file that is gone (removed, compressed, or its
// inode given to another file).
[[nodiscard]] std::vector<std::optional<std::string>>
whereRecordedFilesAre(std::span<const SourceFileRecord> recorded,
                      std::span<const CandidateFile> files);

// Whether file time `a` is before `b`.
[[nodiscard]] bool isEarlier(const timespec& a, const timespec& b);

} // namespace tarnwick
