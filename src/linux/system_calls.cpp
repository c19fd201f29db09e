/*
 * Wraps the raw read, write and eventfd calls so that callers see whole transfers or one error.
 * writeFully holds the loop for single buffers and reports by number; writeAll turns that number
 * into a RelayError. readAt and writeAllVectors run loops of their own under the same retry rule.
 */
#include "linux/system_calls.hpp"

#include "text/messages.hpp"

#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarnwick {

int writeFully(int fd, std::span<const char> bytes, std::size_t maxChunk,
               std::optional<off_t> offset) noexcept {
    while (!bytes.empty()) {
        const std::size_t size = std::min(bytes.size(), maxChunk);
        const ssize_t written = retryOnInterrupt([&] {
            // pwrite leaves the descriptor's own position alone, so the offset has to be moved on
            // by hand below.
            return offset ? ::pwrite(fd, bytes.data(), size, *offset)
                          : ::write(fd, bytes.data(), size);
        });
        if (written < 0)
            return errno;
        if (written == 0)
            return WroteNothing;
        // Advances by what was really written, not by what was asked: 10 bytes with maxChunk 4 go
        // out as 4, 4 and 2 if no call falls short.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        if (offset)
            *offset += written;
    }
    return 0;
}

Result<void> writeAll(int fd, std::span<const char> bytes, std::size_t maxChunk,
                      std::optional<off_t> offset) {
    const int outcome = writeFully(fd, bytes, maxChunk, offset);
    // WroteNothing is -1 and no errno value, so it must be told apart before osFailure looks up a
    // text.
    if (outcome == WroteNothing)
        return failure(std::string(ShortWrite));
    if (outcome != 0)
        return osFailure(outcome);
    return {};
}

Result<std::size_t> readAt(int fd, std::span<std::byte> bytes, off_t offset) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t got = retryOnInterrupt([&] {
            return ::pread(fd, bytes.data() + total, bytes.size() - total,
                           offset + static_cast<off_t>(total));
        });
        if (got < 0)
            return osFailure(errno);
        // End of file: the total so far is returned as a success, so callers must compare it with
        // the size they asked for.
        if (got == 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

Result<void> writeAllVectors(int fd, std::span<iovec> vectors) {
    while (!vectors.empty()) {
        const ssize_t written = retryOnInterrupt(
            [&] { return ::writev(fd, vectors.data(), static_cast<int>(vectors.size())); });
        if (written < 0)
            return osFailure(errno);
        if (written == 0)
            return failure(std::string(ShortWrite));
        // Uses up the vectors the kernel took. With lengths 5 and 8 and 7 bytes written, the first
        // is dropped, leaving 2; the second then starts 2 bytes further on with 6 to go.
        for (auto left = static_cast<std::size_t>(written); left > 0;) {
            if (left < vectors.front().iov_len) {
                vectors.front().iov_base = static_cast<char*>(vectors.front().iov_base) + left;
                vectors.front().iov_len -= left;
                break;
            }
            left -= vectors.front().iov_len;
            vectors = vectors.subspan(1);
        }
        // Empty vectors left at the front must go: a writev of nothing but those returns 0, which
        // would be taken for a failed write.
        while (!vectors.empty() && vectors.front().iov_len == 0)
            vectors = vectors.subspan(1);
    }
    return {};
}

Result<WakeFd> WakeFd::create() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd)
        return osFailure(errno);
    return WakeFd(std::move(fd));
}

void WakeFd::wake() const noexcept {
    const std::uint64_t one = 1;
    // Adds to the counter, so several wake-ups before a drain merge into one.
    [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeFd::drain() const noexcept {
    std::uint64_t count;
    // One read returns the whole count and resets it to zero; with none pending it fails at once,
    // which is as good as drained.
    [[maybe_unused]] const auto drained = ::read(fd_.get(), &count, sizeof count);
}

} // namespace tarnwick
