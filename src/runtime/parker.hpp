#pragma once

// Where the relay's thread sleeps: until woken (by a stop asked for on another thread), until a
// deadline on CLOCK_MONOTONIC, or until a watched descriptor is readable. A wake-up that comes
// while nobody sleeps is kept for the next park. The deadline is an absolute timer, so the
// sleeper wakes at the instant itself, however long it took to go to sleep; a timer set for the
// same instant as the last park's is left as it is, so a park that a read ended early and that
// sleeps on until the same due instant costs no call to set it.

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
    UniqueFd timer_;               // a timerfd on CLOCK_MONOTONIC, set to the park's deadline
    UniqueFd instance_;            // epoll: the wake-up, the timer and the watched descriptor
    std::optional<Instant> armed_; // what the timer is set to; none when it is not set
    int watched_ = -1;
    bool readable_ = false;
};

} // namespace tarnwick
