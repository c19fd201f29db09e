#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick {

// A reading of CLOCK_MONOTONIC (steady_clock on Linux), nanosecond resolution.
using Instant = std::chrono::steady_clock::time_point;

inline Instant monotonicNow() {
    return std::chrono::steady_clock::now();
}

// now + delay; a delay beyond the clock's range saturates, so such a line is simply never due.
inline Instant releaseInstant(Instant now, std::uint64_t delaySecs) {
    using std::chrono::nanoseconds;
    constexpr std::int64_t nanosPerSecond = 1'000'000'000;
    const std::int64_t room =
        Instant::max().time_since_epoch().count() - now.time_since_epoch().count();
    if (delaySecs >= static_cast<std::uint64_t>(room / nanosPerSecond))
        return Instant::max();
    return now + nanoseconds(static_cast<std::int64_t>(delaySecs) * nanosPerSecond);
}

} // namespace tarnwick
