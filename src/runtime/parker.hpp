#pragma once

// Where a thread of the relay sleeps: until woken by another thread, or until a deadline on
// CLOCK_MONOTONIC. A wake-up that comes while nobody sleeps is kept for the next park. Another
// thread may also set a wake-up for an instant (wakeAt): an absolute timer, so the sleeper wakes
// at the instant itself, however long it took to go to sleep. One descriptor may be watched too
// (the relay's inotify instance): its becoming readable ends a park like a wake-up.

#include "linux/instant.hpp"
#include "linux/relay_error.hpp"
#include "linux/system_calls.hpp"
#include "linux/unique_fd.hpp"

#include <optional>

namespace tarnwick {

class Parker {
  public:
    [[nodiscard]] static Result<Parker> create();
    void wake() noexcept { wakeFd_.wake(); }
    // Wakes the parked thread at `at` (at once when that has passed), from any thread: a thread
    // told of a deadline this way sleeps through until it, with no wake-up to learn of it.
    void wakeAt(Instant at) noexcept;
    // Watches `fd` (not owned, or -1 for none) for reading from the next park on, in place of
    // the one watched before.
    [[nodiscard]] Result<void> watchForReading(int fd);
    // Returns when woken, when the watched descriptor is readable, when `deadline` has passed
    // (never before it), or spuriously; the caller checks what it waits for again. True when a
    // wake-up was taken or the watched descriptor was readable.
    bool park(std::optional<Instant> deadline);
    // Whether the watched descriptor was readable when the last park returned. The kernel keeps
    // saying so while anything waits, so a reader that stops short learns of the rest at the
    // next park.
    bool readable() const noexcept { return readable_; }

  private:
    Parker(WakeFd fd, UniqueFd timer, UniqueFd instance)
        : wakeFd_(std::move(fd)), timer_(std::move(timer)), instance_(std::move(instance)) {}
    WakeFd wakeFd_;
    UniqueFd timer_;    // a timerfd on CLOCK_MONOTONIC, set by wakeAt
    UniqueFd instance_; // epoll: the wake-up, the timer and the watched descriptor
    int watched_ = -1;
    bool readable_ = false;
};

} // namespace tarnwick
