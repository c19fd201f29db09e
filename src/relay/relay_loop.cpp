// The relay's cycle: wait for what comes first, serve it, wait again. One thread reads the
// sources and writes the due batches: a batch due is written before anything more is read, so a
// burst is read a slice at a time (IngestSliceBytes) between batches, and a batch or a record
// that is slow to sync delays reading, never a due line: what comes meanwhile waits in the
// source, due a delay after it is read.

#include "relay/notices.hpp"
#include "relay/relay.hpp"
#include "state/hold_file.hpp"
#include "text/messages.hpp"

#include <ctime>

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
      files_(settings, clock_, queue_), report_(environment.observer, queue_, settings.delaySecs) {}

// Waits for what comes first: a batch falling due, a change (an event, or a read left pending),
// a record due, or a rotated file's quiet time running out. A due batch is served first: the
// reading it waits for is bounded by a slice, the batch is not.
Relay::Wake Relay::await() {
    const std::optional<Instant> due = writer_->nextDue(queue_);
    const std::optional<Instant> retirement = files_.earliestRetirement();
    const std::optional<Instant> pathCheck = files_.nextPathCheck();
    const std::optional<Instant> recordBy = recordDeadline();
    std::optional<Instant> deadline = due;
    for (const auto& other : {retirement, pathCheck, recordBy, nextPoll_})
        if (other && (!deadline || *other < *deadline))
            deadline = other;
    for (;;) {
        if (stop_.stop_requested())
            return Wake::stop;
        const Instant now = clock_.now();
        report_.leftInSource(queue_.overflowing() ? files_.leftInSource() : 0);
        const std::optional<Instant> wakeBy = report_.update(now, deadline);
        if (due && *due <= now)
            return Wake::release;
        if (retirement && *retirement <= now)
            return Wake::retire;
        if (pathCheck && *pathCheck <= now)
            return Wake::path;
        if (recordBy && *recordBy <= now)
            return Wake::record;
        if (nextPoll_ && *nextPoll_ <= now)
            return Wake::poll;
        if (eventsWaiting() || files_.readPending())
            return Wake::change;
        // Recorded while awake rather than on a timer of its own: under a steady stream a
        // read's wake-up stores the record about twice an interval.
        if (const std::optional<Instant> from = recordFrom(); from && *from <= now)
            return Wake::record;
        clock_.park(runtime_.parker(), wakeBy);
        recordsWaiting_ = recordsWaiting_ || runtime_.parker().readable();
    }
}

bool Relay::eventsWaiting() const {
    return nextEvent_ < events_.size() || recordsWaiting_;
}

// One event at a time, so due batches are written between them in a burst.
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
    if (event.watch == holdWatch_ && holdWatch_ != WatchId::none)
        return checkHold();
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
        if (auto held = checkHold(); !held)
            return held;
        if (auto discarded = checkDiscard(); !discarded)
            return discarded;
    }
    files_.readAll();
    return byName_ ? files_.checkPath() : Result<void>{};
}

// The record of what written batches made durable: nothing more, since each batch is synced
// before its reach is taken in.
Result<void> Relay::storeRecord() {
    StateRecord record = files_.record();
    record.boot = boot_;
    record.heldSince = heldSince_;
    lastRecorded_ = clock_.now();
    files_.recordNow = false;
    files_.readSinceRecord = false;
    readSince_.reset();
    writtenSince_.reset();
    return writer_->store(std::move(record));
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
    if (auto held = checkHold(); !held)
        return held;
    return checkDiscard();
}

Result<void> Relay::checkDiscard() {
    const TrustedFolder& folder = state_->folder();
    if (!heldSince_ || lookAt(folder, WindowFile::discardRequest) != HoldVerdict::held)
        return {};
    const bool lineEnd = ReleaseWriter::discardHeld(queue_);
    auto dropped = files_.discardWaiting();
    if (!dropped)
        return std::unexpected(std::move(dropped.error()));
    // The line feed a held start queued to end a line whose rest is gone is no waiting text:
    // queued again, ahead of whatever comes next.
    if (lineEnd)
        (void)queue_.pushLineEnd(clock_.now());
    // Durable before it is told and the request goes: a crash must not bring back what was said
    // to be dropped (a restart would read it again from the older record's offsets).
    if (auto stored = storeRecord(); !stored)
        return stored;
    printNotice(discardNotice(files_.absoluteSource, *dropped));
    files_.forgetWrittenFiles();
    auto lifted = lift(folder, WindowFile::discardRequest);
    return lifted ? Result<void>{} : Result<void>(std::unexpected(std::move(lifted.error())));
}

// The record tells the one who asked that the hold (or its release) has been taken: no batch is
// being written meanwhile, since batches are written on this thread.
Result<void> Relay::checkHold() {
    const std::string& statePath = *settings_.statePath;
    const HoldVerdict verdict = lookAt(state_->folder(), WindowFile::hold);
    const bool untrusted = verdict == HoldVerdict::untrusted;
    if (untrusted && !untrustedHoldTold_)
        printNotice(untrustedHoldNotice(holdPathOf(statePath)));
    untrustedHoldTold_ = untrusted;
    const bool held = verdict == HoldVerdict::held;
    if (held == heldSince_.has_value())
        return {};
    writer_->hold(held);
    heldSince_ = held ? std::optional<std::int64_t>(::time(nullptr)) : std::nullopt;
    report_.held(heldSince_);
    return storeRecord();
}

// A restart in the same boot gives lines read before it their due instants back, as far as the
// record knows when they were read: so what was read is recorded within RecordInterval, even
// while nothing is written. A record that lags the destination is made exact at the next start
// (the destination's surplus is checked against the sources), so written batches may wait
// longer for one.
std::optional<Instant> Relay::recordDeadline() const {
    if (!state_)
        return std::nullopt;
    std::optional<Instant> by;
    if (files_.readSinceRecord)
        by = readSince_.value_or(lastRecorded_) + RecordInterval;
    if (writtenSince_ && (!by || *writtenSince_ + RecordLagLimit < *by))
        by = *writtenSince_ + RecordLagLimit;
    return by;
}

// Half an interval after the last record: reads about an interval apart are each recorded at
// their own wake-up, and a burst is recorded twice an interval at most.
std::optional<Instant> Relay::recordFrom() const {
    if (!state_ || !(files_.readSinceRecord || writtenSince_))
        return std::nullopt;
    return lastRecorded_ + RecordInterval / 2;
}

Result<void> Relay::release(Instant now) {
    auto written = writer_->writeDue(queue_, now, files_);
    if (!written)
        return std::unexpected(std::move(written.error()));
    // How far the destination now holds each file.
    for (const SourceMark& mark : written->reach())
        files_.reached(mark);
    files_.roomMade();
    files_.forgetWrittenFiles();
    if (!state_)
        return {};
    // Under a steady stream the record is stored with the reads' records, not after every
    // batch; at once when everything queued is written, so an idle tool's record is exact.
    if (files_.recordNow || queue_.waitingBytes() == 0)
        return storeRecord();
    if (!writtenSince_)
        writtenSince_ = clock_.now();
    return {};
}

RelayError Relay::run() {
    // The only wake-up from another thread: a stop asked for.
    std::stop_callback wakeOnStop(stop_, [this] { runtime_.parker().wake(); });
    if (auto ready = setUp(); !ready)
        return std::move(ready.error());
    report_.ready(clock_.now());
    for (;;) {
        // A new file or a truncation is recorded at once: a crash must not forget it.
        if (state_ && files_.recordNow)
            if (auto stored = storeRecord(); !stored)
                return std::move(stored.error());
        const Wake wake = await();
        const Instant woke = clock_.now(); // before anything is read
        switch (wake) {
        case Wake::stop:
            return RelayError(std::string(RelayStopped));
        case Wake::release:
            if (auto released = release(woke); !released)
                return std::move(released.error());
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
            if (auto stored = storeRecord(); !stored)
                return std::move(stored.error());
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
