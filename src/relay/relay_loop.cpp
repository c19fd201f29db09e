// The relay's cycle: wait for what comes first, serve it, wait again.

#include "relay/relay.hpp"

#include <sys/random.h>

namespace tarnwick {

namespace {

// How often, at most, a steady stream of batches writes the state file.
constexpr auto RecordInterval = std::chrono::milliseconds(100);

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

// Waits for what comes first: a change (an event, or a read left pending), the oldest line's
// release instant, the batch in flight finishing, or a rotated file's quiet time running out.
// A change and a due release that are both ready are served in the order of a fair coin.
Relay::Wake Relay::await() {
    const std::optional<Instant> nextReleaseAt = batch_->running() ? std::nullopt : queue_.front();
    const std::optional<Instant> retirement = files_.earliestRetirement();
    const std::optional<Instant> pathCheck = files_.nextPathCheck();
    std::optional<Instant> deadline = nextReleaseAt;
    for (const auto& other : {retirement, pathCheck})
        if (other && (!deadline || *other < *deadline))
            deadline = other;
    for (;;) {
        if (stop_.stop_requested())
            return Wake::stop;
        if (batch_->finished())
            return Wake::batchDone;
        const Instant now = clock_.now();
        const std::optional<Instant> wakeBy = report_.update(now, deadline);
        if (retirement && *retirement <= now)
            return Wake::retire;
        if (pathCheck && *pathCheck <= now)
            return Wake::path;
        const bool changeReady =
            receiver_->readiness() == EventReceiver::Readiness::ready || files_.readPending();
        const bool due = nextReleaseAt && *nextReleaseAt <= now;
        if (changeReady && (!due || flipCoin()))
            return Wake::change;
        if (due)
            return Wake::release;
        clock_.park(runtime_.parker(), wakeBy);
    }
}

Result<void> Relay::handleChange() {
    if (receiver_->readiness() == EventReceiver::Readiness::ready) {
        auto received = *receiver_->tryReceive();
        if (!received) // the watcher has failed and ended
            return std::unexpected(std::move(received.error()));
        if (auto applied = apply(*received); !applied)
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
    if (event.rescan) {
        files_.readAll();
        return byName_ ? files_.checkPath() : Result<void>{};
    }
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

// Rare (a rotation or a truncation), so written here, on the relay's thread.
Result<void> Relay::storeRecordNow() {
    StateRecord record = recordOf(files_);
    record.destination = batch_->destination();
    if (auto stored = state_->store(std::move(record)); !stored)
        return stored;
    files_.recordNow = false;
    return {};
}

void Relay::startBatch() {
    const TakenText taken = queue_.takeDue(clock_.now());
    // How far the destination will hold each file once this batch is written.
    for (const SourceMark& mark : taken.reach())
        files_.reached(mark);
    // A record that lags by a few batches is made exact at the next start (the destination's
    // surplus is checked against the sources), so under a steady stream it is written every
    // RecordInterval, not after every batch; always when the queue has drained, so an idle
    // tool's record is exact, and at once after a new file or a truncation.
    const Instant now = clock_.now();
    std::optional<StateRecord> record;
    if (state_ && (files_.recordNow || queue_.isEmpty() || now - lastRecorded_ >= RecordInterval)) {
        record = recordOf(files_);
        lastRecorded_ = now;
        files_.recordNow = false;
    }
    batch_->start(queue_, taken, files_, std::move(record));
}

RelayError Relay::run() {
    std::stop_callback wakeOnStop(stop_, [this] { runtime_.parker().wake(); });
    if (auto ready = setUp(); !ready)
        return std::move(ready.error());
    report_.ready(clock_.now());
    for (;;) {
        if (state_ && files_.recordNow && !batch_->running()) {
            if (auto stored = storeRecordNow(); !stored)
                return std::move(stored.error());
        }
        switch (await()) {
        case Wake::stop:
            return RelayError(std::string(RelayStopped));
        case Wake::batchDone:
            if (auto written = batch_->collect(queue_); !written)
                return std::move(written.error());
            files_.roomMade();
            files_.forgetWrittenFiles();
            break;
        case Wake::retire:
            if (auto retired = files_.retireQuietFiles(); !retired)
                return std::move(retired.error());
            if (!batch_->running())
                files_.forgetWrittenFiles();
            break;
        case Wake::path:
            if (auto checked = files_.checkPathOnTime(); !checked)
                return std::move(checked.error());
            break;
        case Wake::change:
            if (auto changed = handleChange(); !changed)
                return std::move(changed.error());
            break;
        case Wake::release:
            startBatch();
            break;
        }
    }
}

RelayLoop::RelayLoop(Runtime& runtime, RelaySettings settings, RelayEnvironment environment)
    : runtime_(runtime), settings_(std::move(settings)), environment_(std::move(environment)) {}

RelayError RelayLoop::run() {
    Relay relay(runtime_, settings_, environment_);
    return relay.run();
}

} // namespace tarnwick
