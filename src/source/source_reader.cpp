#include "source/source_reader.hpp"

#include "linux/system_calls.hpp"
#include "source/source_file.hpp"
#include "text/messages.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

constexpr std::size_t ScratchBytes = 64 * 1024;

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
                                          SourceEncoding encoding) {
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return osFailure(errno);
    SourceReader reader(std::move(file), encoding);
    reader.offset_ = offset;
    return reader;
}

Result<void> SourceReader::positionAtEnd() {
    const off_t end = ::lseek(file_.get(), 0, SEEK_END);
    if (end < 0)
        return osFailure(errno);
    offset_ = static_cast<std::uint64_t>(end);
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

Result<IngestEnd> SourceReader::ingest(ReleaseQueue& queue, std::uint64_t delaySecs,
                                       const Clock& clock) {
    struct stat status;
    if (::fstat(file_.get(), &status) < 0)
        return osFailure(errno);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size < offset_) {
        lastTruncation_ = {size, offset_};
        if (::lseek(file_.get(), 0, SEEK_SET) < 0)
            return osFailure(errno);
        offset_ = 0;
        ++truncations_;
        utf8_ = {};
        continuing_ = dropping_ = false;
        droppedBytes_ = 0;
    }

    const ReleaseDelay delay(delaySecs);
    Instant stamp{};
    for (std::uint64_t read = 0;;) {
        if (dropping_) {
            auto dropped = discardSome();
            if (!dropped)
                return std::unexpected(std::move(dropped.error()));
            if (*dropped == 0)
                return IngestEnd::endOfFile;
            read += *dropped;
            if (read >= IngestSliceBytes)
                return IngestEnd::moreToRead; // nothing of the dropped line is held
            continue;
        }
        const std::span<char> space = queue.readSpace(SourceReadBytes);
        if (space.empty()) {
            if (continuing_) {
                if (auto settled = settle(queue, stamp); !settled)
                    return std::unexpected(std::move(settled.error()));
                return IngestEnd::waitingForRoom;
            }
            // The unfinished line cannot fit, or no room is left for the next one: either is
            // read to its end and dropped whole.
            droppedBytes_ = queue.openBytes();
            queue.dropOpen(droppedBytes_);
            dropping_ = true;
            continue;
        }
        const ssize_t count = readRetrying(file_.get(), space.data(), space.size());
        if (count < 0)
            return osFailure(errno);
        if (count == 0) {
            if (auto settled = settle(queue, stamp); !settled)
                return std::unexpected(std::move(settled.error()));
            return IngestEnd::endOfFile;
        }
        stamp = delay.after(clock.now());
        const auto length = static_cast<std::size_t>(count);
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
                return IngestEnd::moreToRead;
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

Result<std::size_t> SourceReader::discardSome() {
    if (!scratch_)
        scratch_ = std::make_unique_for_overwrite<char[]>(ScratchBytes);
    const ssize_t count = readRetrying(file_.get(), scratch_.get(), ScratchBytes);
    if (count < 0)
        return osFailure(errno);
    if (count == 0) {
        // Nothing of a next line was there to drop: the next line may well fit.
        if (droppedBytes_ == 0)
            dropping_ = false;
        return 0;
    }
    const auto length = static_cast<std::size_t>(count);
    offset_ += length;
    const auto* feed = static_cast<const char*>(std::memchr(scratch_.get(), '\n', length));
    const std::size_t taken = feed ? static_cast<std::size_t>(feed - scratch_.get()) + 1 : length;
    // Dropped text is still checked: it is part of the source.
    if (!binary_ && !utf8_.feed({scratch_.get(), taken}))
        return failure(std::string(InvalidUtf8));
    droppedBytes_ += taken;
    if (feed) {
        dropping_ = false;
        droppedBytes_ = 0;
        if (auto moved = seekBack(length - taken); !moved)
            return std::unexpected(std::move(moved.error()));
    }
    return taken;
}

} // namespace tarnwick
