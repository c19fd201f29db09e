/*
 * Feeds the lines of a growing file to the release queue, checking that they are UTF-8. ingest()
 * compares the file's size with the read position, then takes whole lines straight from the buffer
 * and leaves the rest to readLine(), which refills the buffer and builds a line piece by piece as
 * the queue's open line. Both share the buffer and its indexes; start_ == end_ means it is empty.
 * positionAtEnd() allocates the buffer, so it must succeed once before the first ingest().
 */
#include "source_reader.hpp"

#include "open_checks.hpp"
#include "utf8.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

Result<SourceReader> SourceReader::open(const std::string& path) {
    auto fd = openSourceFile(path);
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    return SourceReader(std::move(*fd));
}

Result<void> SourceReader::positionAtEnd() {
    if (!buffer_)
        buffer_ = std::make_unique_for_overwrite<char[]>(SourceBufferCapacity);
    if (::lseek(file_.get(), 0, SEEK_END) < 0)
        return osFailure(errno);
    // Bytes still buffered belong to the old position and would otherwise be queued as new lines.
    start_ = end_ = 0;
    return {};
}

Result<IngestEnd> SourceReader::ingest(ReleaseQueue& queue, std::uint64_t delaySecs) {
    const off_t offset = ::lseek(file_.get(), 0, SEEK_CUR);
    if (offset < 0)
        return osFailure(errno);
    // The descriptor's offset is ahead by what is buffered but not consumed: with offset 8192,
    // start_ 8000 and end_ 8192 the position is 8000.
    const auto position = static_cast<std::uint64_t>(offset) - (end_ - start_);
    struct stat status;
    if (::fstat(file_.get(), &status) < 0)
        return osFailure(errno);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size < position) {
        const std::string notice = "File truncation detected (size " + std::to_string(size) +
                                   " < position " + std::to_string(position) +
                                   "), resetting reader\n";
        writeStandardError(notice);
        if (::lseek(file_.get(), 0, SEEK_SET) < 0)
            return osFailure(errno);
        start_ = end_ = 0;
    }
    const ReleaseDelay delay(delaySecs);
    // `read` counts dropped lines too and is tested only between lines, so a slice can overrun
    // IngestSliceBytes by the rest of its last line.
    for (std::uint64_t read = 0;;) {
        if (read >= IngestSliceBytes)
            return IngestEnd::moreToRead;
        // Fast path: a whole line waiting in the buffer, the common case of a busy log.
        const char* from = buffer_.get() + start_;
        const auto* feed = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
        if (feed) {
            // The length includes the newline. An invalid line is not consumed here: it falls
            // through to readLine(), which meets the same bytes and returns the error.
            const std::size_t length = static_cast<std::size_t>(feed - from) + 1;
            if (start_ + length <= asciiEnd_ || isValidUtf8({from, length})) {
                // A line over the budget is dropped but still consumed, so reading goes on behind
                // it.
                if (!queue.wouldExceed(length))
                    queue.admit({from, length}, delay.after(monotonicNow()));
                start_ += length;
                read += length;
                continue;
            }
        }
        auto line = readLine(queue);
        if (!line)
            return std::unexpected(std::move(line.error()));
        if (line->length == 0)
            return IngestEnd::endOfFile;
        // At end of file a line without its newline still has a length and is queued as it stands.
        // What is appended to it later is queued apart.
        if (line->kept)
            queue.admitOpenLine(delay.after(monotonicNow()));
        read += line->length;
    }
}

Result<SourceReader::Line> SourceReader::readLine(ReleaseQueue& queue) {
    // Lives as long as the line, so it can join a character split between two reads.
    Utf8Validator utf8;
    Line line{0, true};
    for (;;) {
        if (start_ == end_) {
            ssize_t count;
            do
                count = ::read(file_.get(), buffer_.get(), SourceBufferCapacity);
            while (count < 0 && errno == EINTR);
            if (count < 0) {
                // Saved because abandonOpenLine() may change errno.
                const int error = errno;
                queue.abandonOpenLine();
                return osFailure(error);
            }
            start_ = 0;
            end_ = static_cast<std::size_t>(count);
            if (count == 0)
                break;
            // One scan per read, so the common all-ASCII line needs no validation of its own.
            asciiEnd_ = asciiPrefix({buffer_.get(), end_});
        }
        const char* from = buffer_.get() + start_;
        const std::size_t available = end_ - start_;
        const auto* feed = static_cast<const char*>(std::memchr(from, '\n', available));
        const std::size_t taken = feed ? static_cast<std::size_t>(feed - from) + 1 : available;
        // Plain ASCII still goes to the validator while a character is unfinished: an ASCII byte
        // after a lone 0xC3 is an error that skipping would hide.
        const bool plainAscii = start_ + taken <= asciiEnd_ && utf8.pendingBytes() == 0;
        if (!plainAscii && !utf8.feed({from, taken})) {
            queue.abandonOpenLine();
            return failure("stream did not contain valid UTF-8");
        }
        start_ += taken;
        line.length += taken;
        // The test takes the whole length so far, not this piece: with full reads, a 20000-byte
        // line starting at the buffer's front is tested at 8192, 16384 and 20000.
        if (line.kept) {
            // Once the line cannot fit, its bytes are no longer kept; it is read on to its end.
            if (queue.wouldExceed(line.length)) {
                queue.abandonOpenLine();
                line.kept = false;
            } else {
                queue.appendToOpenLine({from, taken});
            }
        }
        if (feed)
            return line;
    }
    // End of file. A character cut short by a writer still writing stays unread until the next
    // call, so it is never mistaken for invalid text.
    if (const std::size_t pending = utf8.pendingBytes()) {
        // The cast comes before the minus, as negating the unsigned value would wrap. The buffer
        // is empty here, so the next call rereads these bytes from the file. If "caf" and the
        // first byte of "é" were read, the length goes from 4 to 3.
        if (::lseek(file_.get(), -static_cast<off_t>(pending), SEEK_CUR) < 0) {
            const int error = errno;
            queue.abandonOpenLine();
            return osFailure(error);
        }
        line.length -= pending;
        if (line.kept)
            queue.shortenOpenLine(pending);
    }
    return line;
}

} // namespace tarnwick
