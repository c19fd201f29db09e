#pragma once

// The relay's runtime: the parker its one thread sleeps in, with the watcher's descriptor in
// view; it reads the sources and writes the batches alike.

#include "linux/relay_error.hpp"
#include "runtime/parker.hpp"

#include <expected>
#include <memory>

namespace tarnwick {

// What the relay runs on. Nothing here wakes up on its own.
class Runtime {
  public:
    // Fails with the operating system's error when its resources cannot be had.
    [[nodiscard]] static Result<std::unique_ptr<Runtime>> build();

    Parker& parker() { return parker_; }

  private:
    explicit Runtime(Parker parker) : parker_(std::move(parker)) {}
    Parker parker_;
};

} // namespace tarnwick
