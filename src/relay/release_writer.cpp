#include "relay/release_writer.hpp"

#include "linux/fatal_stop.hpp"

#include <algorithm>
#include <pthread.h>
#include <sys/prctl.h>
#include <system_error>

namespace tarnwick {

namespace {

// The held text is at most the queue's budget: one piece per storage block it spans, and one
// more where it starts inside a block.
constexpr std::size_t MaxHeldPieces = MaxQueuedBytes / StorageBlockBytes + 2;

// Notes `mark` as the farthest its file (and content) is reached; false when the progress has
// no room for one more file.
bool note(WrittenProgress& progress, const SourceMark& mark) {
    std::size_t at = 0;
    while (at < progress.markCount && (progress.marks[at].file != mark.file ||
                                       progress.marks[at].generation != mark.generation))
        ++at;
    if (at == progress.marks.size())
        return false;
    progress.marks[at] = mark;
    progress.markCount = std::max(progress.markCount, at + 1);
    return true;
}

} // namespace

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
      destination_(destination),
      runs_(static_cast<QueuedRun*>(::operator new(WriterRunCapacity * sizeof(QueuedRun)))),
      lastCollected_(clock.now()) {
    pieces_.reserve(MaxHeldPieces);
    batch_.reserve(MaxHeldPieces);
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

std::optional<Instant> ReleaseWriter::handOver(ReleaseQueue& queue, const FollowedFiles& sources) {
    std::unique_lock lock(mutex_);
    const bool wasEmpty = runCount_ == 0;
    while (runCount_ < WriterRunCapacity && !queue.isEmpty()) {
        const std::size_t tail = (runHead_ + runCount_) % WriterRunCapacity;
        const std::size_t room = std::min(WriterRunCapacity - runCount_, WriterRunCapacity - tail);
        runCount_ += queue.takeRuns({runs_.get() + tail, room});
    }
    full_ = runCount_ == WriterRunCapacity;
    // The new text joins the held pieces; text that goes on in the same block goes on in the
    // same piece.
    const std::size_t first = pieces_.size();
    queue.piecesOf(heldEnd_, queue.takenEnd(), pieces_);
    heldEnd_ = queue.takenEnd();
    if (first > piecesHead_ && first < pieces_.size()) {
        iovec& last = pieces_[first - 1];
        if (static_cast<char*>(last.iov_base) + last.iov_len == pieces_[first].iov_base) {
            last.iov_len += pieces_[first].iov_len;
            pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(first));
        }
    }
    sources_.clear();
    for (const FollowedFile& file : sources.all())
        sources_.push_back(file.record.file.identity);
    if (runCount_ == 0)
        return std::nullopt;
    const Instant front(Instant::duration(run(0).releaseNanos));
    if (wasEmpty)
        nextLook_ = std::min(nextLook_.value_or(front), front);
    lock.unlock();
    // A thread holding runs already sleeps until the oldest, which is older than these; an
    // idle one sleeps on until the new oldest is due: handing it over costs no wake-up.
    if (wasEmpty)
        parker_.wakeAt(front);
    return front;
}

Result<WrittenProgress> ReleaseWriter::collect(ReleaseQueue& queue) {
    std::unique_lock lock(mutex_);
    progressed_.store(false);
    if (failure_)
        return std::unexpected(std::move(*std::exchange(failure_, std::nullopt)));
    WrittenProgress progress = std::exchange(progress_, {});
    lastCollected_ = clock_.now();
    if (runCount_ > 0)
        progress.nextDue = Instant(Instant::duration(run(0).releaseNanos));
    if (written_)
        destination_ = written_;
    queue.finish(writtenEnd_);
    full_ = runCount_ == WriterRunCapacity;
    const bool resume = std::exchange(awaitingCollection_, false);
    lock.unlock();
    if (resume)
        parker_.wake();
    return progress;
}

void ReleaseWriter::hold(bool held) {
    {
        std::unique_lock lock(mutex_);
        held_ = held;
        stored_.wait(lock, [this] { return !writing_; });
    }
    parker_.wake();
}

bool ReleaseWriter::discardHeld(ReleaseQueue& queue) {
    std::lock_guard lock(mutex_);
    bool lineEnd = false;
    for (std::size_t at = 0; at < runCount_; ++at)
        lineEnd = lineEnd || run(at).source.file == NoSourceFile;
    std::array<QueuedRun, 64> dropped;
    while (!queue.isEmpty()) {
        const std::size_t taken = queue.takeRuns(dropped);
        for (std::size_t at = 0; at < taken; ++at)
            lineEnd = lineEnd || dropped[at].source.file == NoSourceFile;
    }
    heldEnd_ = queue.takenEnd();
    writtenEnd_ = heldEnd_;
    runHead_ = 0;
    runCount_ = 0;
    pieces_.clear();
    piecesHead_ = 0;
    full_ = false;
    queue.finish(writtenEnd_);
    return lineEnd;
}

bool ReleaseWriter::storeDurably(StateRecord record) {
    record.destination = destination_;
    std::unique_lock lock(mutex_);
    record_ = std::move(record);
    const std::uint64_t number = ++recordsHanded_;
    parker_.wake();
    stored_.wait(lock, [&] { return failed_ || recordsStored_ >= number; });
    return !failed_;
}

void ReleaseWriter::store(StateRecord record, Instant storeBy) {
    record.destination = destination_;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        record_ = std::move(record);
        ++recordsHanded_;
        wake = !nextLook_ || *nextLook_ > storeBy;
    }
    if (wake)
        parker_.wake();
}

std::size_t ReleaseWriter::prepareBatch(Instant now) {
    const std::int64_t limit = now.time_since_epoch().count();
    WrittenProgress marks = progress_;
    std::size_t runs = 0;
    while (runs < runCount_ && run(runs).releaseNanos <= limit && note(marks, run(runs).source))
        ++runs;
    if (runs == 0)
        return 0;
    batch_.clear();
    std::uint64_t left = run(runs - 1).textEnd - writtenEnd_;
    for (std::size_t at = piecesHead_; left > 0; ++at) {
        iovec piece = pieces_[at];
        piece.iov_len = std::min<std::uint64_t>(piece.iov_len, left);
        left -= piece.iov_len;
        batch_.push_back(piece);
    }
    batchSources_ = sources_;
    return runs;
}

void ReleaseWriter::retire(std::size_t runs, const std::optional<WrittenFile>& written) {
    for (std::size_t at = 0; at < runs; ++at)
        (void)note(progress_, run(at).source); // prepareBatch made sure of the room
    const std::uint64_t end = run(runs - 1).textEnd;
    for (std::uint64_t left = end - writtenEnd_; left > 0;) {
        iovec& piece = pieces_[piecesHead_];
        if (piece.iov_len > left) {
            piece.iov_base = static_cast<char*>(piece.iov_base) + left;
            piece.iov_len -= left;
            break;
        }
        left -= piece.iov_len;
        ++piecesHead_;
    }
    // Written pieces go in bulk, so a long stream moves each piece once at most.
    if (piecesHead_ == pieces_.size() || piecesHead_ * 2 > pieces_.size()) {
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(piecesHead_));
        piecesHead_ = 0;
    }
    writtenEnd_ = end;
    runHead_ = (runHead_ + runs) % WriterRunCapacity;
    runCount_ -= runs;
    if (written)
        written_ = DestinationRecord{written->identity, written->size};
}

// Without a state file there is no record to keep up: the relay collects when it wakes anyway,
// and is woken only when it must act or when nothing is left to write (its status settles, and
// the written text is freed, before the tool goes idle).
bool ReleaseWriter::relayNeeded(Instant now) const {
    return failed_ || runCount_ == 0 || awaitingCollection_ || wantRoom_.load() ||
           (wantMore_.load() && runCount_ <= WriterRunCapacity / 2) || recordDue(now);
}

bool ReleaseWriter::recordDue(Instant now) const {
    return state_ != nullptr && now - lastCollected_ >= RecordLagLimit;
}

void ReleaseWriter::serve(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "tarnwick-write");
    // Woken at the due instant itself, not within the default 50 us of slack after it.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(mutex_);
    // After a failure nothing more is written or synced: the relay ends with it.
    while (!stop.stop_requested() && !failed_) {
        if (record_) {
            const StateRecord record = std::move(*std::exchange(record_, std::nullopt));
            const std::uint64_t number = recordsHanded_;
            lock.unlock();
            auto stored = state_->store(record);
            lock.lock();
            if (!stored) {
                failed_ = true;
                failure_ = std::move(stored.error());
                progressed_.store(true);
                relay_.wake();
            } else {
                recordsStored_ = number;
            }
            stored_.notify_all();
            continue;
        }
        std::optional<Instant> deadline;
        const Instant now = clock_.now();
        if (runCount_ > 0 && !awaitingCollection_ && !held_) {
            const Instant front(Instant::duration(run(0).releaseNanos));
            if (now < front) {
                deadline = front;
            } else if (const std::size_t runs = prepareBatch(now); runs > 0) {
                writing_ = true;
                lock.unlock();
                auto written = writeBatch(path_, batchSources_, batch_,
                                          state_ ? AfterBatch::describe : AfterBatch::close);
                lock.lock();
                writing_ = false;
                stored_.notify_all();
                if (written) {
                    retire(runs, *written);
                } else {
                    failed_ = true;
                    failure_ = std::move(written.error());
                }
                // Told before what the relay wants is looked at: see wants().
                progressed_.store(true);
                relayTold_ = relayNeeded(clock_.now());
                if (relayTold_)
                    relay_.wake();
                continue;
            } else {
                // Due text of one file too many for the progress: the relay collects first.
                awaitingCollection_ = true;
                progressed_.store(true);
                relayTold_ = true;
                relay_.wake();
            }
        }
        // Progress the relay was not woken for is told when the lag limit ends, even with
        // nothing due by then: otherwise the record could wait for the next batch.
        if (state_ != nullptr && progressed_.load() && !relayTold_) {
            const Instant tellAt = lastCollected_ + RecordLagLimit;
            if (now >= tellAt) {
                relayTold_ = true;
                relay_.wake();
            } else {
                deadline = std::min(deadline.value_or(tellAt), tellAt);
            }
        }
        nextLook_ = deadline;
        lock.unlock();
        clock_.park(parker_, deadline);
        lock.lock();
        nextLook_ = Instant{};
    }
}

} // namespace tarnwick
