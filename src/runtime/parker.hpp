#pragma once

// Where the relay's thread sleeps: until woken by another thread, or until a deadline on
// CLOCK_MONOTONIC. A wake-up that comes while nobody sleeps is kept for the next park.

#include "linux/instant.hpp"
#include "linux/relay_error.hpp"
#include "linux/system_calls.hpp"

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
    explicit Parker(WakeFd fd) : wakeFd_(std::move(fd)) {}
    WakeFd wakeFd_;
};

} // namespace tarnwick
