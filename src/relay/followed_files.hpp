#pragma once

// The source files the relay reads: the one the path names and, when following the name, the
// files rotated away from it, each read out until it has been quiet for a grace period and then
// kept in the record until everything read from it has been written. How the path is followed
// (rotations adopted, a missing source waited for) is in followed_path.cpp.

#include "linux/instant.hpp"
#include "queue/read_instants.hpp"
#include "queue/release_queue.hpp"
#include "relay/relay_settings.hpp"
#include "runtime/clock.hpp"
#include "source/source_reader.hpp"
#include "source/source_watcher.hpp"
#include "state/state_file.hpp"
#include "text/messages.hpp"

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

namespace tarnwick {

// How long a file the path no longer names is still read after it last grew: a writer that has
// not reopened its log yet goes on appending to the renamed file meanwhile.
inline constexpr auto RotationGracePeriod = std::chrono::seconds(10);
// How long a file at the path may stay unreadable before a notice says the tool waits for it:
// logrotate makes a new log and hands it over moments later, which needs no word.
inline constexpr auto UnreadableNoticeAfter = std::chrono::seconds(10);
// How often the path's folder is looked for while it is gone (moved away or removed).
inline constexpr auto LostFolderRetry = std::chrono::seconds(1);

// One source file being read.
struct FollowedFile {
    FollowedFile(SourceReader reader_, WatchId watch_, std::uint32_t number_,
                 SourceFileRecord record_, bool readPending_)
        : reader(std::move(reader_)), watch(watch_), number(number_), record(std::move(record_)),
          readPending(readPending_) {}

    SourceReader reader;
    WatchId watch = WatchId::none;
    std::uint32_t number = 0; // how the queue's marks name it
    SourceFileRecord record;  // which file it is; `offset`: how far the destination holds it
    bool readPending = false; // an event asked for a read, or a slice was left
    bool waitingForRoom = false;
    bool heldBack = false;           // an older file's line is still open: read once it is ended
    std::optional<Instant> retireAt; // another file took its place at the path
    std::uint32_t truncations = 0;   // as last seen: marks of older contents are stale
    bool closing = false;            // read out; kept for the record until all of it is written
    // A copy read on after the file it was copied from was truncated: the queue's marks of that
    // file's contents before the truncation (its number, that generation) count for the copy.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> continues;
    // With `continues`: how far that file had been read when it was truncated, past the copy's
    // end when lines came between the copy and the truncation.
    std::uint64_t continuesReadTo = 0;
    // When the bytes the destination does not hold yet were read, for the record.
    ReadInstants reads;
};

// A file's bytes that wait: the destination holds it up to `offset`, and the bytes up to
// `taken` were read in or claimed.
struct WaitingBytes {
    FileIdentity identity;
    std::uint64_t offset = 0;
    std::uint64_t taken = 0;
};
// What a discard drops: of each file, the bytes between where the destination holds it and what
// was taken of it; a file with none waiting is not named.
[[nodiscard]] std::vector<DiscardedBytes> discardedParts(std::span<const WaitingBytes> files);

class FollowedFiles {
  public:
    FollowedFiles(const RelaySettings& settings, Clock& clock, ReleaseQueue& queue)
        : settings_(settings), clock_(clock), queue_(queue) {}

    // Set once the watcher runs.
    void watchWith(SourceWatcher& watcher) { watcher_ = &watcher; }
    WatchId folderWatch() const { return folderWatch_; }

    // Reads `reader` from now on, as the newest file; `readNow` when it may already hold text.
    [[nodiscard]] Result<void> follow(SourceReader reader, const SourceFileRecord& record,
                                      bool readNow);
    // The newest file resumes with bytes read before a restart: they are due at their recorded
    // readings plus the delay (at once when that has passed), read in as the overflow's are.
    void resumeReads(std::span<const ReadRange> ranges);
    // Where the destination will hold a file's text once a batch reaching `mark` is written.
    void reached(const SourceMark& mark);
    // Every file but the newest is read out, then closed.
    void retireAllButNewest();

    // Reads what `file` holds into the queue; a truncation is announced and recorded.
    [[nodiscard]] Result<void> ingest(FollowedFile& file);
    // Following the name: whether the path now names another file than the one read. A new
    // file is relayed from its start; the one it replaced is read out, then closed.
    [[nodiscard]] Result<void> checkPath();
    // Says once that the source is missing and waited for.
    void noticeMissing();
    // A file is at the path that this user may not open yet (`reason`): it is waited for like
    // a missing one, and named in a notice only if it stays so for UnreadableNoticeAfter.
    void waitForReadable(const RelayError& reason);
    // Watches the folder of the path; while it does not exist (not made yet, moved away or
    // removed, at any depth), it is looked for once every LostFolderRetry instead.
    [[nodiscard]] Result<void> watchFolder();
    // The folder of the path was moved away or removed: the path is looked up afresh, and its
    // new folder watched once there is one.
    [[nodiscard]] Result<void> folderGone();
    // When the path must be looked at again without an event (a notice due, a lost folder).
    std::optional<Instant> nextPathCheck() const;
    // Does what nextPathCheck() asked for.
    [[nodiscard]] Result<void> checkPathOnTime();
    // Stops reading the files that have been quiet for the grace period.
    [[nodiscard]] Result<void> retireQuietFiles();
    // Drops the closed files that the destination holds in full.
    void forgetWrittenFiles();
    // A batch has made room: files waiting for it read on.
    void roomMade();
    // A lost notification: every open file may hold unread text.
    void readAll();
    // Reads claimed bytes into the queue, oldest first, while there is room: a slice at a time.
    [[nodiscard]] Result<void> readInClaims();
    bool readInPending() const { return readInPending_; }

    // The record of the files as far as collected batches made them durable (each file's
    // fingerprint is kept current as it is read).
    StateRecord record() const;

    // Drops every claim, and moves each file's record past what was taken of it: the queue's
    // text must have been dropped already. Gives what was dropped of each file.
    [[nodiscard]] Result<std::vector<DiscardedBytes>> discardWaiting();

    // Bytes claimed in the files while the queue was full and not read in yet.
    std::uint64_t leftInSource() const;

    bool readPending() const;
    // Whether a file waits for room in the queue.
    bool waitingForRoom() const;
    std::optional<Instant> earliestRetirement() const;
    FollowedFile* withWatch(WatchId watch);
    std::list<FollowedFile>& all() { return files_; }
    const std::list<FollowedFile>& all() const { return files_; }
    bool empty() const { return files_.empty(); }
    FollowedFile& newest() { return files_.back(); }

    // A new file or a truncation that the state file must learn of before the next batch.
    bool recordNow = false;
    // Bytes were read since the last record: their reading is to be recorded soon.
    bool readSinceRecord = false;
    // The source path made absolute at start-up, as notices and the record name it.
    std::string absoluteSource;

  private:
    // Watches and numbers `reader`, and follows it before `next` in the list.
    [[nodiscard]] Result<std::list<FollowedFile>::iterator>
    followBefore(std::list<FollowedFile>::iterator next, SourceReader reader,
                 const SourceFileRecord& record, bool readNow);
    // Following the name or keeping a record: the modes that look beyond the open file.
    bool operatorMode() const;
    // After `file` was truncated: a copy of its contents before (copy-and-truncate) is read on
    // from where reading had got, so only what was written between the copy and the
    // truncation is lost. Gives how many bytes beyond `reached` the copy holds; none when no
    // copy is found.
    [[nodiscard]] Result<std::optional<std::uint64_t>>
    readOnFromCopy(std::list<FollowedFile>::iterator file, const SourceFileRecord& before,
                   std::uint64_t reached);
    // After `file` was truncated with no copy to read on from: what had been read in and not
    // written yet is in the queue only. Its contents before keep an entry in the record until
    // that is written, so that a restart meanwhile names it lost: taking the new contents for
    // all there was would lose it untold.
    void keepUnwrittenContents(std::list<FollowedFile>::iterator file,
                               const SourceFileRecord& before, std::uint64_t readIn);
    // Whether an older file than `file`, still read, has a line open in the queue: a line is
    // never cut by another file's text, so `file` waits until that line is ended.
    bool olderLineOpen(const FollowedFile& file) const;
    // The files held back for an older file's open line read on.
    void releaseHeldBack();
    // Tells a truncation the reader of `file` has just met, and records it.
    [[nodiscard]] Result<void> afterTruncation(FollowedFile& file);
    FollowedFile* withNumber(std::uint32_t number);

    const RelaySettings& settings_;
    Clock& clock_;
    ReleaseQueue& queue_;
    SourceWatcher* watcher_ = nullptr;
    WatchId folderWatch_ = WatchId::none;
    std::list<FollowedFile> files_; // oldest first; the last is the one the path names
    std::uint32_t nextNumber_ = 0;
    bool missingNoticeGiven_ = false;
    bool readInPending_ = false; // claims wait and the queue may have room for them
    std::optional<Instant> unreadableNoticeAt_;
    std::string unreadableReason_;
    std::optional<Instant> folderRetryAt_;
};

} // namespace tarnwick
