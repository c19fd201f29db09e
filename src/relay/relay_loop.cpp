// The relay's cycle: wait for what comes first, serve it, wait again.

#include "relay/notices.hpp"
#include "relay/relay.hpp"
#include "state/hold_file.hpp"
#include "text/messages.hpp"

#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// The relay learns of inotify records when it parks; a burst that keeps it from parking (a file
// read 2 MiB at a time) still looks for them after this many changes, so a rotation meanwhile
// is seen.
constexpr unsigned ChangesBetweenLooks = 16;

// The queue's bookkeeping gets a sixteenth of the text's budget, as the full-size queue does.
std::uint64_t runBudgetFor(std::uint64_t textBudget) {
    return std::max<std::uint64_t>(1, textBudget / 16 / sizeof(QueuedRun));
}

} // namespace

Relay::Relay(Runtime& runtime, const RelaySettings& settings, const RelayEnvironment& environment)
    : runtime_(runtime), settings_(settings), clock_(*environment.clock), stop_(environment.stop),
      queue_(settings.memoryBudget, runBudgetFor(settings.memoryBudget)),
      files_(settings, clock_, queue_), report_(environment.observer, queue_, settings.delaySecs) {
    if (::getrandom(&coinState_, sizeof coinState_, GRND_NONBLOCK) != sizeof coinState_)
        coinState_ = static_cast<std::uint64_t>(monotonicNow().time_since_epoch().count());
}

bool Relay::flipCoin() {
    // splitmix64: a fair bit from a generator that belongs to this relay's thread.
    std::uint64_t z = (coinState_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return ((z ^ (z >> 31)) >> 63) != 0;
}

// Waits for what comes first: the writer's progress, a change (an event, or a read left
// pending), queued runs to hand to the writer, or a rotated file's quiet time running out. A
// change and a hand-over that are both ready are served in the order of a fair coin. The
// release instants themselves are the writer's to wait for.
Relay::Wake Relay::await() {
    const std::optional<Instant> retirement = files_.earliestRetirement();
    const std::optional<Instant> pathCheck = files_.nextPathCheck();
    const std::optional<Instant> recordBy = readsRecordedBy();
    std::optional<Instant> deadline = retirement;
    for (const auto& other : {pathCheck, recordBy, nextPoll_})
        if (other && (!deadline || *other < *deadline))
            deadline = other;
    for (;;) {
        if (stop_.stop_requested())
            return Wake::stop;
        // Said before the writer's progress is looked at: see ReleaseWriter::wants().
        writer_->wants(queue_.overflowing() || files_.waitingForRoom(),
                       writer_->full() && !queue_.isEmpty());
        if (writer_->progressed())
            return Wake::batchDone;
        const Instant now = clock_.now();
        report_.leftInSource(queue_.overflowing() ? files_.leftInSource() : 0);
        const std::optional<Instant> wakeBy = report_.update(now, deadline);
        if (retirement && *retirement <= now)
            return Wake::retire;
        if (pathCheck && *pathCheck <= now)
            return Wake::path;
        if (recordBy && *recordBy <= now)
            return Wake::record;
        if (nextPoll_ && *nextPoll_ <= now)
            return Wake::poll;
        const bool changeReady = eventsWaiting() || files_.readPending();
        const bool handOverReady = !writer_->full() && !queue_.isEmpty();
        if (changeReady && (!handOverReady || flipCoin()))
            return Wake::change;
        if (handOverReady)
            return Wake::handOver;
        // Recorded while awake rather than on a timer of its own: under a steady stream each
        // read's wake-up stores the record, and the writer stores it at its next batch.
        if (const std::optional<Instant> from = recordFrom(); from && *from <= now)
            return Wake::record;
        clock_.park(runtime_.parker(), wakeBy);
        recordsWaiting_ = recordsWaiting_ || runtime_.parker().readable();
    }
}

bool Relay::eventsWaiting() const {
    return nextEvent_ < events_.size() || recordsWaiting_;
}

// One event at a time, so reading the sources and handing over keep their turns in a burst.
Result<void> Relay::handleChange() {
    if (++changesUnlooked_ >= ChangesBetweenLooks)
        recordsWaiting_ = true;
    if (nextEvent_ == events_.size() && recordsWaiting_) {
        changesUnlooked_ = 0;
        events_.clear();
        nextEvent_ = 0;
        auto more = watcher_->readEvents(events_);
        if (!more)
            return std::unexpected(std::move(more.error()));
        // Records that come later make the descriptor readable at the next park.
        recordsWaiting_ = *more;
    }
    if (nextEvent_ < events_.size()) {
        if (auto applied = apply(events_[nextEvent_++]); !applied)
            return applied;
    }
    for (auto& file : files_.all())
        if (file.readPending)
            return files_.ingest(file);
    if (files_.readInPending())
        return files_.readInClaims();
    return {};
}

Result<void> Relay::apply(const ChangeEvent& event) {
    // A rescan means the kernel dropped events, perhaps the last modification.
    if (event.rescan)
        return lookAgain();
    if (event.watch == holdWatch_ && holdWatch_ != WatchId::none) {
        checkHold();
        return {};
    }
    if (event.watch == discardWatch_ && discardWatch_ != WatchId::none)
        return checkDiscard();
    if (byName_ && event.watch == files_.folderWatch()) {
        if (event.detail == ChangeDetail::folderGone)
            return files_.folderGone();
        // A name coming in, or the owner or mode of the one there changing (a new log handed
        // over to the reader), may give the path a file to read.
        return event.kind == ChangeKind::remove ? Result<void>{} : files_.checkPath();
    }
    FollowedFile* file = files_.withWatch(event.watch);
    if (!file || file->closing || event.kind != ChangeKind::modify)
        return {};
    file->readPending = true;
    // A rename or a removal (its link count changes) may have taken the name from it.
    if (byName_ && event.detail != ChangeDetail::data && file == &files_.newest())
        return files_.checkPath();
    return {};
}

Result<void> Relay::lookAgain() {
    if (state_) {
        checkHold();
        if (auto discarded = checkDiscard(); !discarded)
            return discarded;
    }
    files_.readAll();
    return byName_ ? files_.checkPath() : Result<void>{};
}

// The record of what collected batches made durable, stored by the writer between batches.
void Relay::storeRecord(Instant storeBy) {
    writer_->store(takeRecord(), storeBy);
}

StateRecord Relay::takeRecord() {
    StateRecord record = files_.record();
    record.boot = boot_;
    record.heldSince = heldSince_;
    lastRecorded_ = clock_.now();
    files_.recordNow = false;
    files_.readSinceRecord = false;
    readSince_.reset();
    collectedSinceRecord_ = false;
    return record;
}

// The hold's and the discard request's names are watched in the state file's folder, which may
// be the source's: the watcher then shares the kernel's watch between them and tells each its
// own events.
Result<void> Relay::watchHold() {
    auto watch = watcher_->watchFolderFor(holdPathOf(*settings_.statePath));
    if (!watch)
        return std::unexpected(std::move(watch.error()));
    holdWatch_ = *watch;
    auto discardWatch = watcher_->watchFolderFor(discardRequestPathOf(*settings_.statePath));
    if (!discardWatch)
        return std::unexpected(std::move(discardWatch.error()));
    discardWatch_ = *discardWatch;
    checkHold();
    return checkDiscard();
}

Result<void> Relay::checkDiscard() {
    const TrustedFolder& folder = state_->folder();
    if (!heldSince_ || lookAt(folder, WindowFile::discardRequest) != HoldVerdict::held)
        return {};
    // What batches wrote before the hold stays written: taken in before anything is dropped.
    if (auto collected = collectWritten(); !collected)
        return collected;
    const bool lineEnd = writer_->discardHeld(queue_);
    report_.writerHolds(std::nullopt);
    auto dropped = files_.discardWaiting();
    if (!dropped)
        return std::unexpected(std::move(dropped.error()));
    // The line feed a held start queued to end a line whose rest is gone is no waiting text:
    // queued again, ahead of whatever comes next.
    if (lineEnd)
        (void)queue_.pushLineEnd(clock_.now());
    // Durable before it is told and the request goes: a crash must not bring back what was said
    // to be dropped (a restart would read it again from the older record's offsets).
    if (!writer_->storeDurably(takeRecord()))
        return {}; // the failure is collected at the next wake-up, and ends the run
    printNotice(discardNotice(files_.absoluteSource, *dropped));
    files_.forgetWrittenFiles();
    auto lifted = lift(folder, WindowFile::discardRequest);
    return lifted ? Result<void>{} : Result<void>(std::unexpected(std::move(lifted.error())));
}

// The record tells the one who asked that the hold (or its release) has been taken: it is
// stored once the writer has finished any batch it was writing.
void Relay::checkHold() {
    const std::string& statePath = *settings_.statePath;
    const HoldVerdict verdict = lookAt(state_->folder(), WindowFile::hold);
    const bool untrusted = verdict == HoldVerdict::untrusted;
    if (untrusted && !untrustedHoldTold_)
        printNotice(untrustedHoldNotice(holdPathOf(statePath)));
    untrustedHoldTold_ = untrusted;
    const bool held = verdict == HoldVerdict::held;
    if (held == heldSince_.has_value())
        return;
    writer_->hold(held);
    heldSince_ = held ? std::optional<std::int64_t>(::time(nullptr)) : std::nullopt;
    report_.held(heldSince_);
    storeRecord(clock_.now());
}

// A restart in the same boot gives lines read before it their due instants back, as far as the
// record knows when they were read: so what was read is recorded within RecordInterval, even
// while nothing is written.
std::optional<Instant> Relay::readsRecordedBy() const {
    if (!state_ || !files_.readSinceRecord)
        return std::nullopt;
    return readSince_.value_or(lastRecorded_) + RecordInterval;
}

// Half an interval after the last record: reads about an interval apart are each recorded at
// their own wake-up, and a burst is recorded twice an interval at most.
std::optional<Instant> Relay::recordFrom() const {
    if (!state_ || !(files_.readSinceRecord || collectedSinceRecord_))
        return std::nullopt;
    return lastRecorded_ + RecordInterval / 2;
}

// Takes in what the writer has made durable since it was last asked.
Result<void> Relay::collectWritten() {
    auto progress = writer_->collect(queue_);
    if (!progress)
        return std::unexpected(std::move(progress.error()));
    report_.writerHolds(progress->nextDue);
    // How far the destination now holds each file.
    for (const SourceMark& mark : progress->reach())
        files_.reached(mark);
    files_.roomMade();
    files_.forgetWrittenFiles();
    // A record that lags by a few batches is made exact at the next start (the destination's
    // surplus is checked against the sources), so under a steady stream it is written with the
    // reads' records, not after every batch; at once when everything queued is written, so an
    // idle tool's record is exact.
    if (state_ && (files_.recordNow || queue_.waitingBytes() == 0))
        storeRecord(clock_.now());
    else
        collectedSinceRecord_ = state_.has_value();
    return {};
}

// Hands the queued runs to the writer at once: it sleeps until they are due.
void Relay::handOver() {
    report_.writerHolds(writer_->handOver(queue_, files_));
}

RelayError Relay::run() {
    std::stop_callback wakeOnStop(stop_, [this] { runtime_.parker().wake(); });
    if (auto ready = setUp(); !ready)
        return std::move(ready.error());
    report_.ready(clock_.now());
    for (;;) {
        // A new file or a truncation is recorded at once: a crash must not forget it.
        if (state_ && files_.recordNow)
            storeRecord(clock_.now());
        const Wake wake = await();
        const Instant woke = clock_.now(); // before anything is read
        switch (wake) {
        case Wake::stop:
            return RelayError(std::string(RelayStopped));
        case Wake::batchDone:
            if (auto collected = collectWritten(); !collected)
                return std::move(collected.error());
            break;
        case Wake::retire:
            if (auto retired = files_.retireQuietFiles(); !retired)
                return std::move(retired.error());
            files_.forgetWrittenFiles();
            break;
        case Wake::path:
            if (auto checked = files_.checkPathOnTime(); !checked)
                return std::move(checked.error());
            break;
        case Wake::record:
            // Collected progress alone has no deadline of its own: the writer's next wake-up.
            storeRecord(readsRecordedBy().value_or(clock_.now() + RecordInterval));
            break;
        case Wake::poll:
            nextPoll_ = clock_.now() + PollInterval;
            if (auto looked = lookAgain(); !looked)
                return std::move(looked.error());
            break;
        case Wake::change:
            if (auto changed = handleChange(); !changed)
                return std::move(changed.error());
            break;
        case Wake::handOver:
            handOver();
            break;
        }
        if (files_.readSinceRecord && !readSince_)
            readSince_ = woke;
    }
}

RelayLoop::RelayLoop(Runtime& runtime, RelaySettings settings, RelayEnvironment environment)
    : runtime_(runtime), settings_(std::move(settings)), environment_(std::move(environment)) {}

RelayError RelayLoop::run() {
    Relay relay(runtime_, settings_, environment_);
    return relay.run();
}

} // namespace tarnwick
