#pragma once

#include "destination_file.hpp"
#include "relay_error.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <string>

namespace tarnwick {

// The relay: follows the source, holds each line until it is due, and appends due lines to
// the destination in durable batches. It never ends by itself; run() returns only a failure.
class RelayLoop {
  public:
    RelayLoop(Runtime& runtime, std::string sourcePath, std::string destinationPath,
              std::uint64_t delaySecs);
    RelayError run();

  private:
    bool flipCoin();

    Runtime& runtime_;
    std::string sourcePath_;
    std::string destinationPath_;
    std::uint64_t delaySecs_;
    WriteBuffers writeBuffers_;
    std::uint64_t coinState_;
};

} // namespace tarnwick
