#pragma once

// Where a thread of the relay sleeps: until woken by another thread, or until a deadline on
// CLOCK_MONOTONIC. A wake-up that comes while nobody sleeps is kept for the next park. The
// deadline is an absolute timer, so a thread preempted on its way to sleep does not sleep the
// longer for it.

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
    // Returns when woken, when `deadline` has passed (never before it), or spuriously;
    // the caller checks what it waits for again. True when a wake-up was taken.
    bool park(std::optional<Instant> deadline);

  private:
    Parker(WakeFd fd, UniqueFd timer) : wakeFd_(std::move(fd)), timer_(std::move(timer)) {}
    WakeFd wakeFd_;
    UniqueFd timer_; // a timerfd on CLOCK_MONOTONIC, armed for an absolute deadline
};

} // namespace tarnwick
