#pragma once

// Where a thread of the relay sleeps: until woken by another thread, or until a deadline on
// CLOCK_MONOTONIC. A wake-up that comes while nobody sleeps is kept for the next park. Another
// thread may also set a wake-up for an instant (wakeAt): an absolute timer, so the sleeper wakes
// at the instant itself, however long it took to go to sleep.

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
    // Returns when woken, when `deadline` has passed (never before it), or spuriously;
    // the caller checks what it waits for again. True when a wake-up was taken.
    bool park(std::optional<Instant> deadline);

  private:
    Parker(WakeFd fd, UniqueFd timer) : wakeFd_(std::move(fd)), timer_(std::move(timer)) {}
    WakeFd wakeFd_;
    UniqueFd timer_; // a timerfd on CLOCK_MONOTONIC, set by wakeAt
};

} // namespace tarnwick
