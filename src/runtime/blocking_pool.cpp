/*
 * Runs queued jobs on threads that are added only when the idle ones cannot cover the queue. The
 * task queue and idle count are shared under one mutex, and destroying a Task settles its signal,
 * so the place where a Task dies decides when its waiter is woken.
 */
#include "runtime/blocking_pool.hpp"

#include <pthread.h>
#include <system_error>

namespace tarnwick {

BlockingPool::BlockingPool(Parker& parker, std::size_t maxThreads)
    : parker_(&parker), maxThreads_(maxThreads) {}

BlockingPool::~BlockingPool() {
    std::deque<Task> unstarted;
    {
        std::lock_guard lock(mutex_);
        // Emptied before the stop requests: a stopped wait still reports work while tasks remain,
        // and serve() would run them.
        unstarted.swap(tasks_);
        for (auto& thread : threads_)
            thread.request_stop();
    }
    unstarted.clear();
    threads_.clear(); // joins: running jobs finish first
}

std::size_t BlockingPool::threadCount() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

int BlockingPool::enqueue(Task task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    // A notified thread counts as idle until it wakes, so the whole queue is compared: one idle
    // thread and two tasks start another thread.
    if (idle_ >= tasks_.size()) {
        ready_.notify_one();
        return 0;
    }
    if (threads_.size() < maxThreads_) {
        try {
            threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
        } catch (const std::system_error& error) {
            // With other threads alive the job stays queued for one of them; with none, nobody
            // would run it.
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
