#pragma once

// The blocking pool: threads for the relay's blocking file work, and the jobs handed to them.
// A job that can have no thread is reported by submit(), or ends the process through
// submitOrStop(), the way every failed thread start ends.

#include "linux/fatal_stop.hpp"
#include "linux/relay_error.hpp"
#include "runtime/parker.hpp"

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

// A job's end as seen by whoever awaits it.
class JobSignal {
  public:
    explicit JobSignal(Parker& parker) : parker_(&parker) {}
    bool finished() const { return status_.load(std::memory_order_acquire) != Status::pending; }
    bool ran() const { return status_.load(std::memory_order_acquire) == Status::done; }
    void settle(bool ran) {
        status_.store(ran ? Status::done : Status::abandoned, std::memory_order_release);
        parker_->wake();
    }

  private:
    enum class Status { pending, done, abandoned };
    Parker* parker_;
    std::atomic<Status> status_{Status::pending};
};

template <class T> struct JobState : JobSignal {
    using JobSignal::JobSignal;
    std::optional<T> value; // written by the job before it is settled
};

// A job handed to the pool; wait() gives its result, or nothing when the job could not finish.
template <class T> class Job {
  public:
    explicit Job(std::shared_ptr<JobState<T>> state) : state_(std::move(state)) {}
    bool finished() const { return state_->finished(); }
    std::optional<T> wait(Parker& parker) {
        while (!state_->finished())
            parker.park(std::nullopt);
        if (!state_->ran())
            return std::nullopt;
        return std::move(state_->value);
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

    // Fails with the operating system's error when the job can have no thread to run on.
    template <class T> [[nodiscard]] Result<Job<T>> submit(std::move_only_function<T()> work) {
        auto state = std::make_shared<JobState<T>>(*parker_);
        Task task{[state, work = std::move(work)]() mutable { state->value.emplace(work()); },
                  state};
        if (int error = enqueue(std::move(task)))
            return osFailure(error);
        return Job<T>(std::move(state));
    }
    // The job, or a fatal stop naming the system's error when it can have no thread: the relay
    // cannot go on without its blocking work.
    template <class T> Job<T> submitOrStop(std::move_only_function<T()> work) {
        auto job = submit<T>(std::move(work));
        if (!job)
            threadStartFailed(job.error().osError());
        return std::move(*job);
    }

    std::size_t threadCount();

  private:
    // A job's work and its signal; settled as abandoned if destroyed before it ran.
    struct Task {
        std::move_only_function<void()> run;
        std::shared_ptr<JobSignal> signal;
        bool ran = false;

        Task(std::move_only_function<void()> r, std::shared_ptr<JobSignal> s)
            : run(std::move(r)), signal(std::move(s)) {}
        Task(Task&& other) noexcept
            : run(std::move(other.run)), signal(std::move(other.signal)), ran(other.ran) {}
        ~Task() {
            if (signal)
                signal->settle(ran);
        }
    };

    int enqueue(Task task);
    void serve(std::stop_token stop);

    Parker* parker_;
    std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<Task> tasks_;
    std::size_t idle_ = 0;
    std::vector<std::jthread> threads_;
};

} // namespace tarnwick
