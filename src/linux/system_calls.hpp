#pragma once

// The Linux glue the modules share: system calls retried when a signal interrupts them, the one
// rule for writing a whole buffer, the eventfd one thread sleeps on and others write to wake it,
// and the inotify masks the watcher asks for.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/inotify.h>
#include <sys/uio.h>

namespace tarnwick {

// Runs `call` (a system call returning -1 and setting errno on failure) again for as long as a
// signal interrupts it; gives its last result with errno as it left it.
template <class Call> [[nodiscard]] auto retryOnInterrupt(Call&& call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// What writeFully gives when a call wrote nothing. A regular file or a pipe never does that for a
// non-empty buffer; trying again would spin, so it ends the write as a failure of its own.
inline constexpr int WroteNothing = -1;

// Writes all of `bytes` to `fd`, in calls of at most `maxChunk` bytes, with pwrite from
// `offset` on when one is given; goes on after a short write and retries an interrupted call.
// Gives 0, the errno of the call that failed, or WroteNothing. Allocates nothing, so the fatal
// stop can use it.
[[nodiscard]] int writeFully(int fd, std::span<const char> bytes, std::size_t maxChunk = SIZE_MAX,
                             std::optional<off_t> offset = std::nullopt) noexcept;
// writeFully with its failure as a RelayError: the OS error, or "failed to write whole buffer".
[[nodiscard]] Result<void> writeAll(int fd, std::span<const char> bytes,
                                    std::size_t maxChunk = SIZE_MAX,
                                    std::optional<off_t> offset = std::nullopt);

// Reads up to `bytes.size()` bytes at `offset` (pread), going on after short reads; fewer only
// at the end of the file.
[[nodiscard]] Result<std::size_t> readAt(int fd, std::span<std::byte> bytes, off_t offset);

// As writeAll, for the bytes of `vectors` in order, in one writev call when the kernel takes
// them all; `vectors` is used up as it goes.
[[nodiscard]] Result<void> writeAllVectors(int fd, std::span<iovec> vectors);

// A counter in the kernel (eventfd): wake() from any thread makes the descriptor readable until
// drain(), so a wake-up that comes while nobody sleeps is kept for the next poll.
class WakeFd {
  public:
    [[nodiscard]] static Result<WakeFd> create();
    // Cannot fail short of the counter's 2^64 limit; a non-blocking write is never interrupted.
    void wake() const noexcept;
    // Clears pending wake-ups; returns at once when there are none.
    void drain() const noexcept;
    int get() const { return fd_.get(); }

  private:
    explicit WakeFd(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// What the watcher asks inotify for. The relay's own reads (IN_ACCESS, IN_CLOSE_NOWRITE) raise
// nothing, so a quiet source costs no wake-ups.
inline constexpr std::uint32_t SourceWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_OPEN |
                                                 IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                                 IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// A name coming into or leaving a watched folder; a change of its entry's owner or mode (the
// file the tool could not open yet may now be readable: a watch on the file itself would need
// the very permission it lacks); and the folder itself moved away or removed, so the path's
// folder is looked up again.
inline constexpr std::uint32_t FolderWatchMask =
    IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The values the watcher uses; a changed header must not change them silently.
static_assert(SourceWatchMask == 0xFEE);
static_assert(FolderWatchMask == 0xFC4);

} // namespace tarnwick
