#include "relay/release_writer.hpp"

#include "linux/fatal_stop.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <system_error>

namespace tarnwick {

Result<std::unique_ptr<ReleaseWriter>>
ReleaseWriter::launch(Clock& clock, Parker& relay, const std::string& path, StateFile* state,
                      std::optional<DestinationRecord> destination) {
    auto parker = Parker::create();
    if (!parker)
        return std::unexpected(std::move(parker.error()));
    return std::unique_ptr<ReleaseWriter>(
        new ReleaseWriter(clock, std::move(*parker), relay, path, state, destination));
}

ReleaseWriter::ReleaseWriter(Clock& clock, Parker parker, Parker& relay, const std::string& path,
                             StateFile* state, std::optional<DestinationRecord> destination)
    : clock_(clock), parker_(std::move(parker)), relay_(relay), path_(path), state_(state),
      destination_(destination) {
    try {
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    } catch (const std::system_error& error) {
        threadStartFailed(error.code().value());
    }
}

ReleaseWriter::~ReleaseWriter() {
    thread_.request_stop();
    parker_.wake();
    thread_.join();
}

void ReleaseWriter::start(const ReleaseQueue& queue, const TakenText& taken, Instant dueAt,
                          const FollowedFiles& sources) {
    taken_ = taken;
    running_ = true;
    {
        std::lock_guard lock(mutex_);
        pieces_.clear();
        queue.piecesOf(taken, pieces_);
        sources_.clear();
        for (const FollowedFile& file : sources.all())
            sources_.push_back(file.record.file.identity);
        dueAt_ = dueAt;
    }
    // The thread sleeps on until the batch is due: handing it over costs no wake-up.
    parker_.wakeAt(dueAt);
}

Result<void> ReleaseWriter::collect(ReleaseQueue& queue) {
    std::lock_guard lock(mutex_);
    finished_.store(false, std::memory_order_relaxed);
    if (recordFailure_)
        return std::unexpected(std::move(*std::exchange(recordFailure_, std::nullopt)));
    if (!outcome_)
        return {};
    const Result<void> outcome = std::move(*std::exchange(outcome_, std::nullopt));
    running_ = false;
    if (!outcome)
        return outcome;
    destination_ = written_;
    queue.finishTaken();
    return {};
}

void ReleaseWriter::store(StateRecord record) {
    record.destination = destination_;
    {
        std::lock_guard lock(mutex_);
        record_ = std::move(record);
    }
    parker_.wake();
}

void ReleaseWriter::serve(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "tarnwick-write");
    // Woken at the due instant itself, not within the default 50 us of slack after it.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(mutex_);
    // After a failure nothing more is written or synced: the relay ends with it.
    for (bool failed = false; !stop.stop_requested() && !failed;) {
        if (record_) {
            const StateRecord record = std::move(*std::exchange(record_, std::nullopt));
            lock.unlock();
            auto stored = state_->store(record);
            lock.lock();
            if (!stored) {
                failed = true;
                recordFailure_ = std::move(stored.error());
                finished_.store(true, std::memory_order_release);
                relay_.wake();
            }
            continue;
        }
        std::optional<Instant> deadline;
        if (dueAt_) {
            if (clock_.now() >= *dueAt_) {
                dueAt_.reset();
                lock.unlock();
                auto written = writeBatch(path_, sources_, pieces_);
                lock.lock();
                if (written) {
                    written_ = DestinationRecord{written->identity, written->size};
                    outcome_.emplace();
                } else {
                    failed = true;
                    outcome_.emplace(std::unexpected(std::move(written.error())));
                }
                finished_.store(true, std::memory_order_release);
                relay_.wake();
                continue;
            }
            deadline = dueAt_;
        }
        lock.unlock();
        clock_.park(parker_, deadline);
        lock.lock();
    }
}

} // namespace tarnwick
