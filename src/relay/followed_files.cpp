#include "relay/followed_files.hpp"

#include "relay/notices.hpp"
#include "source/file_identity.hpp"
#include "source/source_file.hpp"
#include "state/source_folder.hpp"
#include "text/messages.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace tarnwick {

bool FollowedFiles::operatorMode() const {
    return settings_.follow == FollowMode::name || settings_.statePath.has_value();
}

Result<void> FollowedFiles::follow(SourceReader reader, const SourceFileRecord& record,
                                   bool readNow) {
    auto followed = followBefore(files_.end(), std::move(reader), record, readNow);
    if (!followed)
        return std::unexpected(std::move(followed.error()));
    return {};
}

Result<std::list<FollowedFile>::iterator>
FollowedFiles::followBefore(std::list<FollowedFile>::iterator next, SourceReader reader,
                            const SourceFileRecord& record, bool readNow) {
    auto watch = watcher_->watchOpenFile(reader.descriptor(), settings_.source);
    if (!watch)
        return std::unexpected(std::move(watch.error()));
    reader.setFileNumber(nextNumber_);
    return files_.emplace(next, std::move(reader), *watch, nextNumber_++, record, readNow);
}

Result<std::optional<std::uint64_t>>
FollowedFiles::readOnFromCopy(std::list<FollowedFile>::iterator file,
                              const SourceFileRecord& before, std::uint64_t reached) {
    auto folder =
        SourceFolder::scan(settings_.source, std::span(&before, 1), file->record.file.identity);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    CandidateFile* copy = findCopy(folder->files, before.file, true);
    if (!copy)
        return std::nullopt;
    const KnownFile known = knownAs(*copy);
    // What was read after the copy was taken is in the queue but in no file: the copy is read
    // and held only as far as it reaches, so a restart neither reads it again nor looks past its
    // end. Its recorded size still counts it, so that a restart finding those lines in the
    // destination knows them for ours.
    const std::uint64_t copied = copy->status.size;
    auto reader = SourceReader::resume(folder->take(*copy), std::min(reached, copied),
                                       settings_.encoding, known.fingerprint);
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    // The destination holds the copy's bytes as far as it held the file's before.
    auto followed =
        followBefore(file, std::move(*reader),
                     {known, std::min(before.offset, copied), std::max(reached, copied)}, true);
    if (!followed)
        return std::unexpected(std::move(followed.error()));
    (*followed)->retireAt = clock_.now() + RotationGracePeriod;
    (*followed)->continues = std::pair(file->number, file->truncations - 1);
    (*followed)->continuesReadTo = std::max(reached, copied);
    // The copy holds the very bytes that were read: they keep their readings.
    (*followed)->reads = file->reads;
    return copied - std::min(reached, copied);
}

void FollowedFiles::keepUnwrittenContents(std::list<FollowedFile>::iterator file,
                                          const SourceFileRecord& before, std::uint64_t readIn) {
    if (before.offset >= readIn)
        return;
    // No file to read and no watch of its own: the kernel would give it the file's, and
    // forgetting it would end the file's.
    SourceReader reader = SourceReader::readOut(readIn, settings_.encoding);
    reader.setFileNumber(nextNumber_);
    SourceFileRecord kept = before;
    kept.size = std::max(before.size.value_or(0), readIn);
    auto gone = files_.emplace(file, std::move(reader), WatchId::none, nextNumber_++,
                               std::move(kept), false);
    gone->closing = true;
    gone->continues = std::pair(file->number, file->truncations - 1);
    gone->continuesReadTo = readIn;
    gone->reads = file->reads;
}

void FollowedFiles::resumeReads(std::span<const ReadRange> ranges) {
    FollowedFile& file = newest();
    const ReleaseDelay delay(settings_.delaySecs);
    for (const ReadRange& range : ranges) {
        if (!file.reader.claimRecorded(
                queue_, delay.after(Instant(Instant::duration(range.readNanos))), range.end))
            break;
        file.reads.note(range.end, range.readNanos);
    }
    readInPending_ = queue_.overflowing();
}

void FollowedFiles::reached(const SourceMark& mark) {
    for (auto& file : files_) {
        if (file.number == mark.file && mark.generation == file.truncations)
            file.record.offset = mark.offset;
        else if (file.continues && file.continues->first == mark.file &&
                 file.continues->second == mark.generation) {
            // Never past the copy's end (where its reader starts, at most): the rest is in no file.
            const std::uint64_t copyEnd = file.reader.position();
            file.record.offset = std::min(mark.offset, copyEnd);
            // What was read past the copy's end counts in its size only until it is written:
            // then the destination holds it, and a copy gone at a restart lost none of it.
            if (mark.offset > copyEnd && file.record.size)
                file.record.size =
                    copyEnd + file.continuesReadTo - std::min(mark.offset, file.continuesReadTo);
        } else
            continue;
        file.reads.dropThrough(file.record.offset);
    }
}

void FollowedFiles::retireAllButNewest() {
    for (auto file = files_.begin(); file != files_.end() && std::next(file) != files_.end();
         ++file)
        file->retireAt = clock_.now() + RotationGracePeriod;
}

bool FollowedFiles::olderLineOpen(const FollowedFile& file) const {
    for (const auto& older : files_) {
        if (&older == &file)
            return false;
        if (!older.closing && older.reader.lineOpen())
            return true;
    }
    return false;
}

void FollowedFiles::releaseHeldBack() {
    for (auto& file : files_) {
        file.readPending = file.readPending || file.heldBack;
        file.heldBack = false;
    }
}

Result<void> FollowedFiles::ingest(FollowedFile& file) {
    // After a rotation the application may still be finishing a line in the renamed file when
    // the new one gets its first: the new file's text waits for that line's end (or for the
    // renamed file to fall quiet), so no line is ever cut by another.
    if (operatorMode() && olderLineOpen(file)) {
        file.heldBack = true;
        file.readPending = false;
        return {};
    }
    const std::uint64_t before = file.reader.position();
    auto ingested = file.reader.ingest(queue_, settings_.delaySecs, clock_);
    if (auto told = afterTruncation(file); !told)
        return told;
    if (!ingested)
        return std::unexpected(std::move(ingested.error()));
    // A file is known by its first bytes: taken again while it is shorter than they are. What
    // was read is what they were; a look at the file afterwards may come after a truncation or
    // a copy-and-truncate, and find another text's first bytes or none (the next read sees the
    // truncation, and the copy is found by what was read).
    if (operatorMode() && file.record.file.fingerprint.length < FingerprintBytes &&
        file.reader.position() > file.record.file.fingerprint.length) {
        const auto& read = file.reader.headRead();
        if (read) {
            if (auto print = fingerprintAfterReading(file.reader.descriptor(), *read);
                print && print->length > file.record.file.fingerprint.length)
                file.record.file.fingerprint = *print;
        } else if (auto print = fingerprintOf(file.reader.descriptor());
                   print && print->length >=
                                std::min<std::uint64_t>(file.reader.position(), FingerprintBytes))
            file.record.file.fingerprint = *print;
    }
    const bool tookSome = file.reader.position() != before;
    // The rest of a line whose start was discarded has come: it waits, and is told lost as
    // such if its file goes before it is written.
    if (tookSome)
        file.record.endsInsideALine = false;
    if (settings_.statePath && tookSome) {
        // Read after every byte of this ingest: a restart that uses it is never early.
        file.reads.note(file.reader.position(), clock_.now().time_since_epoch().count());
        readSinceRecord = true;
    }
    file.readPending = *ingested == IngestEnd::moreToRead;
    file.waitingForRoom = *ingested == IngestEnd::waitingForRoom;
    if (file.retireAt && tookSome)
        file.retireAt = clock_.now() + RotationGracePeriod;
    if (!file.reader.lineOpen())
        releaseHeldBack();
    return {};
}

Result<void> FollowedFiles::afterTruncation(FollowedFile& file) {
    if (file.reader.truncations() == file.truncations)
        return {};
    const Truncation truncation = file.reader.lastTruncation();
    printNotice(truncationNotice(truncation.size, truncation.position));
    const SourceFileRecord previous = file.record;
    // The destination holds nothing of the new contents yet; say so at once, so that a
    // restart does not look for the old contents.
    file.truncations = file.reader.truncations();
    file.record.offset = 0;
    file.record.file.fingerprint = {};
    file.record.size = 0;
    recordNow = true;
    // Claimed bytes not yet read in went with the old contents, unless a copy holds them.
    std::uint64_t lost = truncation.position - truncation.readIn;
    if (operatorMode()) {
        const auto at = std::find_if(files_.begin(), files_.end(),
                                     [&](const FollowedFile& f) { return &f == &file; });
        auto copied = readOnFromCopy(at, previous, truncation.readIn);
        if (!copied)
            return std::unexpected(std::move(copied.error()));
        if (*copied)
            lost -= std::min(lost, **copied);
        else
            keepUnwrittenContents(at, previous, truncation.readIn);
    }
    file.reads.clear();
    if (lost > 0)
        printNotice(truncatedUnrelayedNotice(absoluteSource, previous.file.identity.device,
                                             previous.file.identity.inode, lost));
    return {};
}

Result<void> FollowedFiles::readInClaims() {
    // A slice at a time, as reading does, so that due lines are written meanwhile.
    const std::uint64_t start = queue_.queuedBytes();
    while (queue_.overflowing()) {
        const OverflowClaim claim = queue_.frontClaim();
        FollowedFile* file = withNumber(claim.end.file);
        if (!file) { // cannot be: a file is forgotten only once all it claimed is written
            queue_.popClaim();
            continue;
        }
        auto read = file->reader.readIn(queue_, claim);
        if (auto told = afterTruncation(*file); !told)
            return told;
        if (!read)
            return std::unexpected(std::move(read.error()));
        if (*read == IngestEnd::waitingForRoom) {
            readInPending_ = false;
            return {};
        }
        if (*read == IngestEnd::endOfFile)
            queue_.popClaim();
        if (queue_.queuedBytes() - start >= IngestSliceBytes) // nothing is freed meanwhile
            return {};
    }
    // All read in: the files are read again, not claimed. Whatever grew meanwhile was claimed,
    // but a character cut short at a claim's end is read again now.
    readInPending_ = false;
    for (auto& file : files_)
        file.readPending = file.readPending || !file.closing;
    return {};
}

void FollowedFiles::forgetWrittenFiles() {
    std::erase_if(files_, [](const FollowedFile& file) {
        return file.closing && file.record.offset >= file.reader.position();
    });
}

void FollowedFiles::roomMade() {
    readInPending_ = queue_.overflowing();
    for (auto& file : files_) {
        file.readPending = file.readPending || file.waitingForRoom;
        file.waitingForRoom = false;
    }
}

std::vector<DiscardedBytes> discardedParts(std::span<const WaitingBytes> files) {
    std::vector<DiscardedBytes> parts;
    for (const WaitingBytes& file : files)
        if (file.taken > file.offset)
            parts.push_back({file.identity.device, file.identity.inode, file.offset, file.taken});
    return parts;
}

Result<std::vector<DiscardedBytes>> FollowedFiles::discardWaiting() {
    while (queue_.claimCount() > 0)
        queue_.popClaim();
    std::vector<WaitingBytes> waiting;
    for (auto& file : files_) {
        if (auto skipped = file.reader.skipClaimed(); !skipped)
            return std::unexpected(std::move(skipped.error()));
        waiting.push_back({file.record.file.identity, file.record.offset, file.reader.position()});
    }
    for (auto& file : files_) {
        if (file.reader.position() > file.record.offset) {
            // A line whose start goes with the rest is one the destination holds nothing of.
            auto open = file.reader.takenEndsInsideALine();
            if (!open)
                return std::unexpected(std::move(open.error()));
            file.record.endsInsideALine = *open;
        }
        file.record.offset = std::max(file.record.offset, file.reader.position());
        file.reads.dropThrough(file.record.offset);
    }
    roomMade();
    recordNow = true;
    return discardedParts(waiting);
}

bool FollowedFiles::waitingForRoom() const {
    return std::ranges::any_of(files_,
                               [](const FollowedFile& file) { return file.waitingForRoom; });
}

void FollowedFiles::readAll() {
    for (auto& file : files_)
        file.readPending = !file.closing;
}

StateRecord FollowedFiles::record() const {
    StateRecord record;
    record.sourcePath = absoluteSource;
    for (const auto& file : files_) {
        SourceFileRecord recorded = file.record;
        recorded.size = std::max(recorded.size.value_or(0), file.reader.position());
        recorded.read.clear();
        for (const ReadRange& range : file.reads.ranges())
            if (range.end > recorded.offset && range.end <= *recorded.size)
                recorded.read.push_back(range);
        record.sources.push_back(std::move(recorded));
    }
    return record;
}

std::uint64_t FollowedFiles::leftInSource() const {
    std::uint64_t bytes = 0;
    for (const auto& file : files_)
        bytes += file.reader.position() - file.reader.readPosition();
    return bytes;
}

bool FollowedFiles::readPending() const {
    return readInPending_ ||
           std::any_of(files_.begin(), files_.end(), [](const auto& f) { return f.readPending; });
}

std::optional<Instant> FollowedFiles::earliestRetirement() const {
    std::optional<Instant> earliest;
    for (const auto& file : files_)
        if (file.retireAt && !file.waitingForRoom && (!earliest || *file.retireAt < *earliest))
            earliest = file.retireAt;
    return earliest;
}

FollowedFile* FollowedFiles::withNumber(std::uint32_t number) {
    for (auto& file : files_)
        if (file.number == number)
            return &file;
    return nullptr;
}

FollowedFile* FollowedFiles::withWatch(WatchId watch) {
    for (auto& file : files_)
        if (file.watch == watch)
            return &file;
    return nullptr;
}

} // namespace tarnwick
