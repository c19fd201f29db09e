#pragma once

// When the relay tells its observer how it is doing. An idle relay must not wake for it, so a
// status goes out only on a wake the relay has anyway, at most once a second; a change made less
// than a second after the last report is reported by one wake at that second, if the relay
// would otherwise sleep past it. Nothing changed, nothing is sent and nothing wakes.

#include "linux/instant.hpp"
#include "queue/release_queue.hpp"
#include "relay/relay_observer.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnwick {

inline constexpr auto StatusInterval = std::chrono::seconds(1);

class StatusReport {
  public:
    // Without an observer every call is a test of one pointer.
    StatusReport(RelayObserver* observer, const ReleaseQueue& queue, std::uint64_t delaySecs)
        : observer_(observer), queue_(queue), delaySecs_(delaySecs) {}

    // The relay has set up: readiness, then the first status.
    void ready(Instant now);
    // On every pass of the relay's wait, with the deadline it would sleep until: reports a
    // change when the interval allows, and gives the deadline to sleep until instead.
    std::optional<Instant> update(Instant now, std::optional<Instant> deadline) {
        return observer_ ? pass(now, deadline) : deadline;
    }

    // How many bytes wait in the source files, not yet read in.
    void leftInSource(std::uint64_t bytes) { inSource_ = bytes; }
    // Since when (Unix time) the writing has been held; none while it writes.
    void held(std::optional<std::int64_t> since) { heldSince_ = since; }

    // The status as of `now`, and what it is compared by to tell a change.
    RelayStatus statusAt(Instant now) const;

  private:
    struct Shape {
        std::uint64_t waiting = 0;
        std::uint64_t inSource = 0;
        std::uint64_t relayed = 0;
        std::optional<Instant> front;
        std::optional<std::int64_t> heldSince;
        friend bool operator==(const Shape&, const Shape&) = default;
    };

    std::optional<Instant> pass(Instant now, std::optional<Instant> deadline);
    Shape shape() const;
    void send(Instant now, const Shape& shape);

    RelayObserver* observer_;
    const ReleaseQueue& queue_;
    std::uint64_t delaySecs_;
    std::uint64_t inSource_ = 0;
    std::optional<std::int64_t> heldSince_;
    std::optional<Shape> reported_;
    Instant reportedAt_{};
};

} // namespace tarnwick
