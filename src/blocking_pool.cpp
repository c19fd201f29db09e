/*
 * Runs queued tasks on worker threads, and lets a waiting thread sleep on an eventfd until a job
 * settles or a deadline passes. A task enters through enqueue, and serve takes it out under mutex_
 * but runs it unlocked; settling the job's state then writes to the eventfd. Tasks may still wake
 * the Parker while the pool is being destroyed, so the Parker must outlive it.
 */
#include "blocking_pool.hpp"

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>

namespace tarnwick {

std::expected<Parker, int> Parker::create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return std::unexpected(errno);
    return Parker(UniqueFd(fd));
}

void Parker::wake() noexcept {
    const std::uint64_t one = 1;
    // Cannot fail short of the counter's 2^64 limit; EINTR does not apply to a non-blocking fd.
    [[maybe_unused]] auto written = ::write(eventFd_.get(), &one, sizeof one);
}

void Parker::park(std::optional<Instant> deadline) {
    pollfd entry{eventFd_.get(), POLLIN, 0};
    timespec timeout{};
    timespec* limit = nullptr;
    if (deadline && *deadline != Instant::max()) {
        const auto left = *deadline - monotonicNow();
        // Returning here leaves the eventfd unread, so a pending wake-up still ends the next park
        // at once.
        if (left.count() <= 0)
            return;
        // The kernel sleeps at least this long, so the wake-up never precedes the deadline.
        timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        limit = &timeout;
    }
    if (::ppoll(&entry, 1, limit, nullptr) > 0) {
        std::uint64_t count;
        // One read resets the counter to zero, so several wakes end a single park; unread, it
        // would end every later one immediately.
        [[maybe_unused]] auto drained = ::read(eventFd_.get(), &count, sizeof count);
    }
}

BlockingPool::BlockingPool(Parker& parker, std::size_t maxThreads)
    : parker_(&parker), maxThreads_(maxThreads) {}

BlockingPool::~BlockingPool() {
    std::deque<Task> unstarted;
    {
        std::lock_guard lock(mutex_);
        // The stoppable wait still reports work while tasks_ has entries, so stopping alone would
        // let workers run the whole queue first.
        unstarted.swap(tasks_);
        for (auto& thread : threads_)
            thread.request_stop();
    }
    unstarted.clear();
    // Must run without mutex_, which each worker locks again after its job before it can exit.
    threads_.clear(); // joins: running jobs finish first
}

std::size_t BlockingPool::threadCount() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

int BlockingPool::enqueue(Task task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    // Queued tasks may already be promised to idle threads: with one idle and two queued, another
    // thread is needed.
    if (idle_ >= tasks_.size()) {
        ready_.notify_one();
        return 0;
    }
    if (threads_.size() < maxThreads_) {
        try {
            threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
        } catch (const std::system_error& error) {
            // With other threads alive the task stays queued for them; with none, it is still the
            // last entry, and is taken back.
            if (threads_.empty()) {
                tasks_.pop_back();
                return error.code().value();
            }
        }
    }
    return 0;
}

void BlockingPool::serve(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "tarnwick-pool");
    std::optional<Task> done;
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        // Announced only once this thread counts as idle, so the next job finds it free.
        done.reset();
        const bool gotWork = ready_.wait(lock, stop, [this] { return !tasks_.empty(); });
        --idle_;
        if (!gotWork)
            return;
        done.emplace(std::move(tasks_.front()));
        tasks_.pop_front();
        lock.unlock();
        done->run();
        done->ran = true;
        lock.lock();
    }
}

} // namespace tarnwick
