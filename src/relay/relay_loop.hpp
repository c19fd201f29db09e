#pragma once

// The relay: follows the source, holds each line until it is due, and appends due lines to
// the destination in durable batches, reading and writing on one thread.
// It never ends by itself; run() returns only a failure (or, for tests, a requested stop).

#include "linux/relay_error.hpp"
#include "queue/release_queue.hpp"
#include "relay/relay_observer.hpp"
#include "relay/relay_settings.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <stop_token>

namespace tarnwick {

// What the relay runs with besides the command line. The tool gives it the monotonic clock; tests
// give it a clock they move, so that hours of delay take milliseconds.
struct RelayEnvironment {
    Clock* clock = &monotonicClock();
    // A stop requested here ends run() with RelayStopped.
    std::stop_token stop;
    // Told of readiness and status when given; the relay never waits for it.
    RelayObserver* observer = nullptr;
};

// The message run() ends with when its stop token asked it to.
inline constexpr std::string_view RelayStopped = "relay stopped";

class RelayLoop {
  public:
    RelayLoop(Runtime& runtime, RelaySettings settings, RelayEnvironment environment = {});
    RelayError run();

  private:
    Runtime& runtime_;
    RelaySettings settings_;
    RelayEnvironment environment_;
};

} // namespace tarnwick
