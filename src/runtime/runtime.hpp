#pragma once

// The relay's runtime: the parker its thread sleeps in and the pool for its blocking work.

#include "linux/relay_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/parker.hpp"

#include <expected>
#include <memory>

namespace tarnwick {

// What the relay runs on: the parker its thread sleeps in, and the pool that does its
// blocking file work. Nothing here wakes up on its own.
class Runtime {
  public:
    // Fails with the operating system's error when its resources cannot be had.
    [[nodiscard]] static Result<std::unique_ptr<Runtime>> build();

    Parker& parker() { return parker_; }
    BlockingPool& pool() { return pool_; }

    template <class T> std::optional<T> await(Job<T>& job) { return job.wait(parker_); }

  private:
    explicit Runtime(Parker parker) : parker_(std::move(parker)), pool_(parker_) {}
    Parker parker_;
    BlockingPool pool_; // after the parker: its threads wake the parker until they are joined
};

} // namespace tarnwick
