#pragma once

#include "linux/relay_error.hpp"
#include "process/command_line.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>

namespace tarnwick {

// The relay: follows the source, holds each line until it is due, and appends due lines to
// the destination in durable batches, each written on the blocking pool while reading goes on.
// It never ends by itself; run() returns only a failure.
class RelayLoop {
  public:
    RelayLoop(Runtime& runtime, RelaySettings settings);
    RelayError run();

  private:
    bool flipCoin();

    Runtime& runtime_;
    RelaySettings settings_;
    std::uint64_t coinState_;
};

} // namespace tarnwick
