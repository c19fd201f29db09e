#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick {

// A reading of CLOCK_MONOTONIC (steady_clock on Linux), nanosecond resolution.
using Instant = std::chrono::steady_clock::time_point;

inline Instant monotonicNow() {
    return std::chrono::steady_clock::now();
}

// Adds a whole number of seconds to instants; a sum beyond the clock's range saturates, so a
// line with such a delay is simply never due. Built once, so stamping a line costs no division.
class ReleaseDelay {
  public:
    explicit ReleaseDelay(std::uint64_t seconds) {
        constexpr std::uint64_t maxSeconds = INT64_MAX / 1'000'000'000;
        nanos_ =
            seconds > maxSeconds ? INT64_MAX : static_cast<std::int64_t>(seconds) * 1'000'000'000;
    }
    Instant after(Instant now) const {
        const std::int64_t at = now.time_since_epoch().count();
        return at > INT64_MAX - nanos_ ? Instant::max() : now + Instant::duration(nanos_);
    }

  private:
    std::int64_t nanos_;
};

} // namespace tarnwick
