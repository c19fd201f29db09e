#include "source/source_reader.hpp"

#include "linux/system_calls.hpp"
#include "source/source_file.hpp"
#include "text/messages.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

ssize_t readRetrying(int fd, char* into, std::size_t size) {
    return retryOnInterrupt([&] { return ::read(fd, into, size); });
}

} // namespace

Result<SourceReader> SourceReader::open(const std::string& path, SourceEncoding encoding) {
    auto fd = openSourceFile(path);
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    return SourceReader(std::move(*fd), encoding);
}

Result<SourceReader> SourceReader::resume(UniqueFd file, std::uint64_t offset,
                                          SourceEncoding encoding,
                                          std::optional<Fingerprint> head) {
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return osFailure(errno);
    SourceReader reader(std::move(file), encoding);
    reader.offset_ = reader.claimed_ = offset;
    // Reading starts past bytes the reader did not read: their fingerprint is the one given, or
    // taken now, before any of what follows is read.
    if (const auto known = std::min<std::uint64_t>(offset, FingerprintBytes); known > 0) {
        if (head && head->length >= known) {
            reader.head_ = head;
        } else {
            auto first = fingerprintOfFirst(reader.file_.get(), static_cast<std::size_t>(known));
            if (!first)
                return std::unexpected(std::move(first.error()));
            reader.head_ = *first;
        }
    }
    // Resumed inside a line (a partial line relayed before the stop): the line is open until its
    // end is read, so that a newer file's text waits for it as it would had the tool not stopped.
    if (offset > 0) {
        std::array<std::byte, 1> last{};
        const auto got = readAt(reader.file_.get(), last, static_cast<off_t>(offset - 1));
        if (!got)
            return std::unexpected(got.error());
        reader.continuing_ = *got == 1 && last[0] != std::byte{'\n'};
    }
    return reader;
}

SourceReader SourceReader::readOut(std::uint64_t offset, SourceEncoding encoding) {
    SourceReader reader(UniqueFd(), encoding);
    reader.offset_ = reader.claimed_ = offset;
    reader.head_.reset();
    return reader;
}

Result<bool> SourceReader::takenEndsInsideALine() const {
    if (claimed_ == 0 || !file_)
        return false;
    std::array<std::byte, 1> last{};
    const auto got = readAt(file_.get(), last, static_cast<off_t>(claimed_ - 1));
    if (!got)
        return std::unexpected(got.error());
    // Shorter than what was taken: truncated meanwhile, and the next read says so.
    return *got == 1 && last[0] != std::byte{'\n'};
}

Result<void> SourceReader::positionAtEnd() {
    const off_t end = ::lseek(file_.get(), 0, SEEK_END);
    if (end < 0)
        return osFailure(errno);
    offset_ = claimed_ = static_cast<std::uint64_t>(end);
    if (end > 0)
        head_.reset();
    return {};
}

Result<void> SourceReader::seekBack(std::size_t count) {
    if (count == 0)
        return {};
    if (::lseek(file_.get(), -static_cast<off_t>(count), SEEK_CUR) < 0)
        return osFailure(errno);
    offset_ -= count;
    return {};
}

void SourceReader::noteHead(std::uint64_t at, std::span<const char> bytes) {
    if (!head_ || head_->length >= FingerprintBytes || at > head_->length ||
        at + bytes.size() <= head_->length)
        return;
    const auto from = static_cast<std::size_t>(head_->length - at);
    const auto to =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), FingerprintBytes - at));
    head_->hash = fnv1a64(std::as_bytes(bytes.subspan(from, to - from)), head_->hash);
    head_->length = static_cast<std::uint32_t>(at + to);
}

Result<void> SourceReader::skipClaimed() {
    if (offset_ == claimed_)
        return {};
    if (::lseek(file_.get(), static_cast<off_t>(claimed_), SEEK_SET) < 0)
        return osFailure(errno);
    offset_ = claimed_;
    utf8_ = {};
    return {};
}

Result<void> SourceReader::checkTruncation(std::uint64_t size) {
    if (size >= claimed_)
        return {};
    lastTruncation_ = {size, claimed_, offset_};
    if (::lseek(file_.get(), 0, SEEK_SET) < 0)
        return osFailure(errno);
    offset_ = claimed_ = 0;
    head_ = Fingerprint{fnv1a64({}), 0};
    ++truncations_;
    utf8_ = {};
    continuing_ = false;
    return {};
}

Result<IngestEnd> SourceReader::ingest(ReleaseQueue& queue, std::uint64_t delaySecs,
                                       const Clock& clock) {
    struct stat status;
    if (::fstat(file_.get(), &status) < 0)
        return osFailure(errno);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::uint32_t truncationsBefore = truncations_;
    if (auto checked = checkTruncation(size); !checked)
        return std::unexpected(std::move(checked.error()));
    // The new contents wait for the next call: the caller learns of the truncation first, and
    // what a copy of the old contents still holds unread comes before them.
    if (truncations_ != truncationsBefore)
        return IngestEnd::moreToRead;
    const ReleaseDelay delay(delaySecs);
    if (queue.overflowing())
        return claim(queue, size, delay, clock);
    // Up to the size seen: a write after the look brings an event of its own, so the read that
    // would only find the end is not made.
    auto read = readInto(queue, size, std::nullopt, delay, clock);
    if (!read)
        return std::unexpected(std::move(read.error()));
    claimed_ = offset_;
    if (*read != ReadEnd::full)
        return *read == ReadEnd::slice ? IngestEnd::moreToRead : IngestEnd::endOfFile;
    // The queue is full: the rest stays in the file, claimed, and is read in as room is made.
    if (::fstat(file_.get(), &status) < 0)
        return osFailure(errno);
    return claim(queue, static_cast<std::uint64_t>(status.st_size), delay, clock);
}

IngestEnd SourceReader::claim(ReleaseQueue& queue, std::uint64_t size, ReleaseDelay delay,
                              const Clock& clock) {
    if (size <= claimed_)
        return IngestEnd::endOfFile;
    // The clock is read after the size: every byte claimed was there before the instant the
    // delay counts from.
    if (!queue.claim(delay.after(clock.now()), {size, fileNumber_, truncations_}))
        return IngestEnd::waitingForRoom;
    claimed_ = size;
    return IngestEnd::endOfFile;
}

bool SourceReader::claimRecorded(ReleaseQueue& queue, Instant releaseAt, std::uint64_t end) {
    if (end <= claimed_)
        return true;
    if (!queue.claim(releaseAt, {end, fileNumber_, truncations_}))
        return false;
    claimed_ = end;
    return true;
}

Result<IngestEnd> SourceReader::readIn(ReleaseQueue& queue, const OverflowClaim& claim) {
    if (claim.end.generation != truncations_)
        return IngestEnd::endOfFile; // those contents are gone; the truncation was told
    struct stat status;
    if (::fstat(file_.get(), &status) < 0)
        return osFailure(errno);
    if (auto checked = checkTruncation(static_cast<std::uint64_t>(status.st_size)); !checked)
        return std::unexpected(std::move(checked.error()));
    if (claim.end.generation != truncations_)
        return IngestEnd::endOfFile;
    const Instant due{Instant::duration(claim.releaseNanos)};
    auto read = readInto(queue, claim.end.offset, due, ReleaseDelay(0), monotonicClock());
    if (!read)
        return std::unexpected(std::move(read.error()));
    switch (*read) {
    case ReadEnd::reached:
        return IngestEnd::endOfFile;
    case ReadEnd::slice:
        return IngestEnd::moreToRead;
    case ReadEnd::full:
        break;
    }
    return IngestEnd::waitingForRoom;
}

Result<SourceReader::ReadEnd> SourceReader::readInto(ReleaseQueue& queue, std::uint64_t until,
                                                     std::optional<Instant> fixed,
                                                     ReleaseDelay delay, const Clock& clock) {
    Instant stamp = fixed.value_or(Instant{});
    for (std::uint64_t read = 0;;) {
        const std::uint64_t wanted = until - std::min(until, offset_);
        const std::span<char> space = wanted == 0
                                          ? std::span<char>()
                                          : queue.readSpace(static_cast<std::size_t>(
                                                std::min<std::uint64_t>(wanted, SourceReadBytes)));
        const ssize_t count =
            space.empty() ? 0 : readRetrying(file_.get(), space.data(), space.size());
        if (count < 0)
            return osFailure(errno);
        if (count == 0) {
            // The end of the file or of the claim, or a full queue: a part of a line read so
            // far is queued as such, and the rest follows it later.
            if (auto settled = settle(queue, stamp); !settled)
                return std::unexpected(std::move(settled.error()));
            return space.empty() && wanted != 0 ? ReadEnd::full : ReadEnd::reached;
        }
        if (!fixed)
            stamp = delay.after(clock.now());
        const auto length = static_cast<std::size_t>(count);
        noteHead(offset_, space.first(length));
        offset_ += length;
        read += length;
        if (!binary_ && !utf8_.feed({space.data(), length}))
            return failure(std::string(InvalidUtf8));
        queue.extend(length);
        if (const void* feed = ::memrchr(space.data(), '\n', length)) {
            const std::size_t after =
                length - static_cast<std::size_t>(static_cast<const char*>(feed) - space.data()) -
                1;
            queue.admit(queue.openBytes() - after, stamp,
                        {offset_ - after, fileNumber_, truncations_});
            continuing_ = false;
            // A slice ends at a line's end: the start of the next line is read again next time.
            if (read >= IngestSliceBytes) {
                if (auto moved = seekBack(after); !moved)
                    return std::unexpected(std::move(moved.error()));
                queue.dropOpen(after);
                utf8_ = {};
                return ReadEnd::slice;
            }
        }
    }
}

Result<void> SourceReader::settle(ReleaseQueue& queue, Instant releaseAt) {
    // A character cut short by a writer still writing is read again next time, so it is never
    // mistaken for invalid text.
    if (const std::size_t pending = utf8_.pendingBytes()) {
        if (auto moved = seekBack(pending); !moved)
            return moved;
        queue.dropOpen(pending);
        utf8_ = {};
    }
    if (const std::uint64_t open = queue.openBytes()) {
        queue.admit(open, releaseAt, {offset_, fileNumber_, truncations_});
        continuing_ = true;
    }
    return {};
}

} // namespace tarnwick
