#pragma once

#include "instant.hpp"
#include "relay_error.hpp"
#include "unique_fd.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick {

// Where the relay's thread sleeps: until woken by another thread, or until a deadline on
// CLOCK_MONOTONIC. A wake-up that comes while nobody sleeps is kept for the next park.
class Parker {
  public:
    static std::expected<Parker, int> create();
    void wake() noexcept;
    // Returns when woken, when `deadline` has passed (never before it), or spuriously;
    // the caller checks what it waits for again.
    void park(std::optional<Instant> deadline);

  private:
    explicit Parker(UniqueFd fd) : eventFd_(std::move(fd)) {}
    UniqueFd eventFd_;
};

// A job's end, shared by the thread that runs it and the thread that awaits it.
template <class T> class JobState {
  public:
    explicit JobState(Parker& parker) : parker_(&parker) {}
    bool finished() const { return status_.load(std::memory_order_acquire) != Status::pending; }
    void complete(T value) {
        value_.emplace(std::move(value));
        settle(Status::done);
    }
    void abandon() { settle(Status::abandoned); }
    std::optional<T> take() { return std::move(value_); }

  private:
    enum class Status { pending, done, abandoned };
    void settle(Status status) {
        status_.store(status, std::memory_order_release);
        parker_->wake();
    }
    Parker* parker_;
    std::optional<T> value_;
    std::atomic<Status> status_{Status::pending};
};

// A job handed to the pool; wait() gives its result, or nothing when the job could not finish.
template <class T> class Job {
  public:
    explicit Job(std::shared_ptr<JobState<T>> state) : state_(std::move(state)) {}
    bool finished() const { return state_->finished(); }
    std::optional<T> wait(Parker& parker) {
        while (!state_->finished())
            parker.park(std::nullopt);
        return state_->take();
    }

  private:
    std::shared_ptr<JobState<T>> state_;
};

// Threads for blocking work, started on demand up to a limit and kept for reuse; an idle
// thread sleeps until a job arrives. Destroying the pool waits for running jobs to finish
// and abandons those not yet started.
class BlockingPool {
  public:
    static constexpr std::size_t MaxThreads = 512;

    BlockingPool(Parker& parker, std::size_t maxThreads = MaxThreads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Fails with the error number when the job can have no thread to run on.
    template <class T> std::expected<Job<T>, int> submit(std::move_only_function<T()> work) {
        auto state = std::make_shared<JobState<T>>(*parker_);
        auto task = [state, work = std::move(work), guard = AbandonGuard<T>(state)]() mutable {
            state->complete(work());
            guard.ran = true;
        };
        if (int error = enqueue(std::move(task)))
            return std::unexpected(error);
        return Job<T>(std::move(state));
    }

    std::size_t threadCount();

  private:
    // Marks a job abandoned when its task is destroyed without having run.
    template <class T> struct AbandonGuard {
        explicit AbandonGuard(std::shared_ptr<JobState<T>> s) : state(std::move(s)) {}
        AbandonGuard(AbandonGuard&& other) noexcept
            : state(std::move(other.state)), ran(std::exchange(other.ran, true)) {}
        ~AbandonGuard() {
            if (!ran && state)
                state->abandon();
        }
        std::shared_ptr<JobState<T>> state;
        bool ran = false;
    };

    int enqueue(std::move_only_function<void()> task);
    void serve(std::stop_token stop);

    Parker* parker_;
    std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::move_only_function<void()>> tasks_;
    std::size_t idle_ = 0;
    std::vector<std::jthread> threads_;
};

} // namespace tarnwick
