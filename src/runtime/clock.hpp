#pragma once

// Where the relay reads the time and waits for it. The tool runs on CLOCK_MONOTONIC; tests give
// the relay a clock of their own, so scheduling over hours is checked in milliseconds.

#include "linux/instant.hpp"
#include "runtime/parker.hpp"

#include <optional>

namespace tarnwick {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Sleeps in `parker` until woken, or until `deadline` on this clock has passed (never
    // before it), or spuriously; the caller checks what it waits for again.
    virtual void park(Parker& parker, std::optional<Instant> deadline) = 0;
};

class MonotonicClock final : public Clock {
  public:
    Instant now() const override { return monotonicNow(); }
    void park(Parker& parker, std::optional<Instant> deadline) override { parker.park(deadline); }
};

// The process's monotonic clock, which has no state of its own.
inline MonotonicClock& monotonicClock() {
    static MonotonicClock clock;
    return clock;
}

} // namespace tarnwick
