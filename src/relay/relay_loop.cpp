#include "relay/relay_loop.hpp"

#include "destination/destination_file.hpp"
#include "queue/release_queue.hpp"
#include "source/event_channel.hpp"
#include "source/open_checks.hpp"
#include "source/source_reader.hpp"
#include "source/source_watcher.hpp"
#include "state/resume_plan.hpp"
#include "state/state_file.hpp"
#include "text/messages.hpp"
#include "text/path_text.hpp"

#include <algorithm>
#include <list>
#include <optional>
#include <sys/random.h>
#include <sys/stat.h>
#include <vector>

namespace tarnwick {

namespace {

// How long a file the path no longer names is still read after it last grew: a writer that has
// not reopened its log yet goes on appending to the renamed file meanwhile.
constexpr auto RotationGracePeriod = std::chrono::seconds(10);
// How often, at most, a steady stream of batches writes the state file.
constexpr auto RecordInterval = std::chrono::milliseconds(100);

// One source file being read.
struct FollowedFile {
    SourceReader reader;
    WatchId watch = WatchId::none;
    std::uint32_t number = 0; // how the queue's marks name it
    SourceFileRecord record;  // which file it is; `offset`: how far the destination holds it
    bool readPending = false; // an event asked for a read, or a slice was left
    bool waitingForRoom = false;
    std::optional<Instant> retireAt; // another file took its place at the path
    std::uint32_t truncations = 0;   // as last seen: marks of older contents are stale
    bool closing = false;            // read out; kept for the record until all of it is written
};

// The release batch in flight, at most one: every line due at its instant, written by one job
// on the blocking pool (open, writes, one fdatasync, close) straight from the queue's storage,
// while the relay goes on reading. The next batch starts only after it has finished, so bytes
// reach the file in queue order. With a state file, the job records the batch once it is
// durable.
class BatchInFlight {
  public:
    BatchInFlight(Runtime& runtime, const std::string& path, StateFile* state,
                  std::optional<DestinationRecord> destination)
        : runtime_(runtime), path_(path), state_(state), destination_(destination) {}
    BatchInFlight(const BatchInFlight&) = delete;
    BatchInFlight& operator=(const BatchInFlight&) = delete;
    // The job reads the queue's storage: it must end before the queue does.
    ~BatchInFlight() {
        if (job_)
            runtime_.await(*job_);
    }

    bool running() const { return job_.has_value(); }
    bool finished() const { return job_ && job_->finished(); }
    // The destination as the last batch left it; only while none runs.
    const std::optional<DestinationRecord>& destination() const { return destination_; }

    // `record`, when given, is stored once the batch is durable, with the destination as the
    // batch left it.
    void start(const ReleaseQueue& queue, const TakenText& taken, FileIdentity source,
               std::optional<StateRecord> record) {
        pieces_.clear();
        queue.piecesOf(taken, pieces_);
        record_ = std::move(record);
        job_.emplace(runtime_.pool().submitOrStop<Result<void>>(
            [this, source, pieces = std::span<const iovec>(pieces_)] -> Result<void> {
                auto written = writeBatch(path_, source, pieces);
                if (!written)
                    return std::unexpected(std::move(written.error()));
                destination_ = DestinationRecord{written->identity.device, written->identity.inode,
                                                 written->size};
                if (!record_)
                    return {};
                record_->destination = destination_;
                return state_->store(*record_);
            }));
    }

    // Only once finished.
    [[nodiscard]] Result<void> collect(ReleaseQueue& queue) {
        auto outcome = runtime_.await(*job_);
        job_.reset();
        if (!outcome)
            return failure(std::string(BackgroundTaskFailed));
        if (*outcome)
            queue.finishTaken();
        return std::move(*outcome);
    }

  private:
    Runtime& runtime_;
    const std::string& path_;
    StateFile* state_;          // only the job uses it once the relay has set up
    std::vector<iovec> pieces_; // reused from batch to batch
    std::optional<StateRecord> record_;
    std::optional<DestinationRecord> destination_;
    std::optional<Job<Result<void>>> job_;
};

// Everything one run of the relay holds, released in reverse order when it ends.
class Relay {
  public:
    Relay(Runtime& runtime, const RelaySettings& settings, std::move_only_function<bool()> flipCoin)
        : runtime_(runtime), settings_(settings), flipCoin_(std::move(flipCoin)) {}

    RelayError run();

  private:
    enum class Wake { change, release, batchDone, retire };

    [[nodiscard]] Result<void> setUp();
    [[nodiscard]] Result<void> setUpFromPlan();
    [[nodiscard]] Result<void> startWatcher();
    [[nodiscard]] Result<void> follow(SourceReader reader, SourceFileRecord record, bool readNow);
    Wake await();
    [[nodiscard]] Result<void> handleChange();
    [[nodiscard]] Result<void> apply(const ChangeEvent& event);
    [[nodiscard]] Result<void> ingest(FollowedFile& file);
    [[nodiscard]] Result<void> checkPath();
    [[nodiscard]] Result<void> retireQuietFiles();
    void forgetWrittenFiles();
    void startBatch();
    StateRecord currentRecord();
    FollowedFile* fileWithWatch(WatchId watch);
    FollowedFile* fileNumbered(std::uint32_t number);
    std::optional<Instant> earliestRetirement() const;

    Runtime& runtime_;
    const RelaySettings& settings_;
    std::move_only_function<bool()> flipCoin_;
    bool byName_ = false;
    std::string absoluteSource_;
    std::optional<StateFile> state_;
    std::optional<EventReceiver> receiver_;
    std::optional<SourceWatcher> watcher_;
    WatchId folderWatch_ = WatchId::none;
    std::list<FollowedFile> files_; // oldest first; the last is the one the path names
    std::uint32_t nextNumber_ = 0;
    bool missingNoticeGiven_ = false;
    // The state file must learn of a new file, or a truncation, before the next batch.
    bool recordNow_ = false;
    Instant lastRecorded_{};
    ReleaseQueue queue_;
    std::optional<BatchInFlight> batch_; // after the queue, whose storage it reads
};

// The channel and the watcher that feeds it.
Result<void> Relay::startWatcher() {
    auto [sender, receiver] = EventChannel::create(runtime_.parker());
    receiver_.emplace(std::move(receiver));
    auto watcher = SourceWatcher::launch(forwardEvent(std::move(sender)));
    if (!watcher)
        return std::unexpected(std::move(watcher.error()));
    watcher_.emplace(std::move(*watcher));
    return {};
}

// The classic start: the source opened and watched, then placed at its end; with a state file
// or following the name, the plan decides where each file starts.
Result<void> Relay::setUp() {
    byName_ = settings_.follow == FollowMode::name;
    if (settings_.statePath || byName_)
        return setUpFromPlan();
    auto reader = SourceReader::open(settings_.source, settings_.encoding);
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    if (auto started = startWatcher(); !started)
        return started;
    const auto identity = identityOf(reader->descriptor());
    if (!identity)
        return std::unexpected(std::move(identity.error()));
    SourceFileRecord record;
    record.device = identity->device;
    record.inode = identity->inode;
    if (auto followed = follow(std::move(*reader), record, false); !followed)
        return followed;
    if (auto positioned = files_.back().reader.positionAtEnd(); !positioned)
        return positioned;
    batch_.emplace(runtime_, settings_.destination, nullptr, std::nullopt);
    return {};
}

Result<void> Relay::setUpFromPlan() {
    auto absolute = absolutePath(settings_.source);
    if (!absolute)
        return std::unexpected(std::move(absolute.error()));
    absoluteSource_ = std::move(*absolute);
    std::optional<StateRecord> recorded;
    std::optional<DestinationRecord> recordedDestination;
    if (settings_.statePath) {
        auto loaded = StateFile::open(*settings_.statePath, absoluteSource_);
        if (!loaded)
            return std::unexpected(std::move(loaded.error()));
        if (*loaded) {
            state_.emplace(std::move((*loaded)->file));
            recorded = std::move((*loaded)->record);
        }
    }
    auto plan = recorded ? planResume(*recorded, settings_.source, settings_.destination)
                         : planFreshStart(settings_.source);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    if (plan->sourceMissing && !byName_)
        return osFailure(ENOENT);
    if (settings_.statePath) {
        // The plan is recorded before anything is read, so a crash before the first batch
        // loses nothing appended after the start, and forgets no file the plan chose.
        auto initial = startingRecord(*plan, absoluteSource_, settings_.destination);
        if (!initial)
            return std::unexpected(std::move(initial.error()));
        recordedDestination = initial->destination;
        if (state_) {
            if (auto stored = state_->store(std::move(*initial)); !stored)
                return stored;
        } else {
            auto created = StateFile::create(*settings_.statePath, std::move(*initial));
            if (!created)
                return std::unexpected(std::move(created.error()));
            state_.emplace(std::move(*created));
        }
    }
    for (const auto& notice : plan->notices)
        writeStandardError(notice + "\n");

    if (auto started = startWatcher(); !started)
        return started;
    if (byName_) {
        auto folder = watcher_->watchFolderFor(settings_.source);
        if (!folder)
            return std::unexpected(std::move(folder.error()));
        folderWatch_ = *folder;
    }
    for (auto& planned : plan->sources) {
        auto reader =
            SourceReader::resume(std::move(planned.file), planned.start, settings_.encoding);
        if (!reader)
            return std::unexpected(std::move(reader.error()));
        // Read at once: whatever was appended since the plan, or while the tool was stopped.
        if (auto followed = follow(std::move(*reader), planned.identity, true); !followed)
            return followed;
    }
    // Every file but the one the path names is read out, then closed.
    for (auto file = files_.begin(); file != files_.end() && std::next(file) != files_.end();
         ++file)
        file->retireAt = monotonicNow() + RotationGracePeriod;
    if (plan->sourceMissing) {
        writeStandardError(waitingForSourceNotice(absoluteSource_) + "\n");
        missingNoticeGiven_ = true;
    }
    // The path may have changed before its folder was watched.
    if (byName_) {
        if (auto checked = checkPath(); !checked)
            return checked;
    }
    batch_.emplace(runtime_, settings_.destination, state_ ? &*state_ : nullptr,
                   recordedDestination);
    return {};
}

Result<void> Relay::follow(SourceReader reader, SourceFileRecord record, bool readNow) {
    auto watch = watcher_->watchOpenFile(reader.descriptor(), settings_.source);
    if (!watch)
        return std::unexpected(std::move(watch.error()));
    reader.setFileNumber(nextNumber_);
    files_.push_back(FollowedFile{std::move(reader), *watch, nextNumber_++, record, readNow, false,
                                  std::nullopt});
    return {};
}

FollowedFile* Relay::fileWithWatch(WatchId watch) {
    for (auto& file : files_)
        if (file.watch == watch)
            return &file;
    return nullptr;
}

FollowedFile* Relay::fileNumbered(std::uint32_t number) {
    for (auto& file : files_)
        if (file.number == number)
            return &file;
    return nullptr;
}

std::optional<Instant> Relay::earliestRetirement() const {
    std::optional<Instant> earliest;
    for (const auto& file : files_)
        if (file.retireAt && (!earliest || *file.retireAt < *earliest))
            earliest = file.retireAt;
    return earliest;
}

// Waits for what comes first: a change (an event, or a read left pending), the oldest line's
// release instant, the batch in flight finishing, or a rotated file's quiet time running out.
// A change and a due release that are both ready are served in the order of a fair coin.
Relay::Wake Relay::await() {
    const std::optional<Instant> nextReleaseAt = batch_->running() ? std::nullopt : queue_.front();
    const std::optional<Instant> retirement = earliestRetirement();
    std::optional<Instant> deadline = nextReleaseAt;
    if (retirement && (!deadline || *retirement < *deadline))
        deadline = retirement;
    for (;;) {
        if (batch_->finished())
            return Wake::batchDone;
        const Instant now = monotonicNow();
        if (retirement && *retirement <= now)
            return Wake::retire;
        const bool changeReady =
            receiver_->readiness() == EventReceiver::Readiness::ready ||
            std::any_of(files_.begin(), files_.end(), [](const auto& f) { return f.readPending; });
        const bool due = nextReleaseAt && *nextReleaseAt <= now;
        if (changeReady && (!due || flipCoin_()))
            return Wake::change;
        if (due)
            return Wake::release;
        runtime_.parker().park(deadline);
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
    for (auto& file : files_)
        if (file.readPending)
            return ingest(file);
    return {};
}

Result<void> Relay::apply(const ChangeEvent& event) {
    // A rescan means the kernel dropped events, perhaps the last modification.
    if (event.rescan) {
        for (auto& file : files_)
            file.readPending = !file.closing;
        return byName_ ? checkPath() : Result<void>{};
    }
    if (byName_ && event.watch == folderWatch_)
        return event.kind == ChangeKind::create ? checkPath() : Result<void>{};
    FollowedFile* file = fileWithWatch(event.watch);
    if (!file || file->closing || event.kind != ChangeKind::modify)
        return {};
    file->readPending = true;
    // A rename or a removal (its link count changes) may have taken the name from it.
    if (byName_ && event.detail != ChangeDetail::data && file == &files_.back())
        return checkPath();
    return {};
}

Result<void> Relay::ingest(FollowedFile& file) {
    const std::uint64_t before = file.reader.position();
    auto ingested = file.reader.ingest(queue_, settings_.delaySecs);
    if (!ingested)
        return std::unexpected(std::move(ingested.error()));
    file.readPending = *ingested == IngestEnd::moreToRead;
    file.waitingForRoom = *ingested == IngestEnd::waitingForRoom;
    if (file.reader.truncations() != file.truncations) {
        // The destination holds nothing of the new contents yet; say so at once, so that a
        // restart does not look for the old contents.
        file.truncations = file.reader.truncations();
        file.record.offset = 0;
        file.record.fingerprint = {};
        recordNow_ = state_.has_value();
    }
    if (file.retireAt && file.reader.position() != before)
        file.retireAt = monotonicNow() + RotationGracePeriod;
    return {};
}

// Following the name: whether the path now names another file than the one read. A new file
// is relayed from its start; the one it replaced is read out for a grace period, then closed.
Result<void> Relay::checkPath() {
    struct stat status;
    if (::stat(settings_.source.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return osFailure(errno);
        if (!missingNoticeGiven_ && !files_.empty()) {
            // Removed, not renamed: say once that the tool waits for it to come back.
            struct stat current;
            if (::fstat(files_.back().reader.descriptor(), &current) == 0 &&
                current.st_nlink == 0) {
                writeStandardError(waitingForSourceNotice(absoluteSource_) + "\n");
                missingNoticeGiven_ = true;
            }
        }
        return {};
    }
    if (!files_.empty() && files_.back().record.device == status.st_dev &&
        files_.back().record.inode == status.st_ino)
        return {};
    auto opened = openSourceFile(settings_.source);
    if (!opened)
        return opened.error().osError() == ENOENT ? Result<void>{}
                                                  : std::unexpected(std::move(opened.error()));
    auto record = describeSourceFile(opened->get(), 0);
    if (!record)
        return std::unexpected(std::move(record.error()));
    if (!files_.empty() && files_.back().record.device == record->device &&
        files_.back().record.inode == record->inode)
        return {};
    auto reader = SourceReader::resume(std::move(*opened), 0, settings_.encoding);
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    if (!files_.empty())
        files_.back().retireAt = monotonicNow() + RotationGracePeriod;
    missingNoticeGiven_ = false;
    // Recorded at once: a restart after a crash must know of this file to relay all of it.
    recordNow_ = state_.has_value();
    return follow(std::move(*reader), *record, true);
}

// A replaced file is closed once it has been quiet for the grace period and everything read
// from it has been written.
Result<void> Relay::retireQuietFiles() {
    const Instant now = monotonicNow();
    for (auto& file : files_) {
        if (!file.retireAt || *file.retireAt > now)
            continue;
        if (auto read = ingest(file); !read)
            return read;
        if (file.retireAt > now || file.readPending || file.waitingForRoom)
            continue;
        // Quiet: no more reading. Its record stays until all of it is written.
        watcher_->unwatch(file.watch);
        file.retireAt.reset();
        file.closing = true;
    }
    forgetWrittenFiles();
    return {};
}

void Relay::forgetWrittenFiles() {
    if (batch_->running())
        return;
    std::erase_if(files_, [](const FollowedFile& file) {
        return file.closing && file.record.offset >= file.reader.position();
    });
}

void Relay::startBatch() {
    const TakenText taken = queue_.takeDue(monotonicNow());
    // How far the destination will hold each file once this batch is written.
    for (const SourceMark& mark : taken.reach())
        if (FollowedFile* file = fileNumbered(mark.file);
            file && mark.generation == file->truncations)
            file->record.offset = mark.offset;
    FileIdentity source{};
    if (!files_.empty())
        source = {static_cast<dev_t>(files_.back().record.device),
                  static_cast<ino_t>(files_.back().record.inode)};
    // A record that lags by a few batches is made exact at the next start (the destination's
    // surplus is checked against the sources), so under a steady stream it is written every
    // RecordInterval, not after every batch; always when the queue has drained, so an idle
    // tool's record is exact, and at once after a new file or a truncation.
    const Instant now = monotonicNow();
    std::optional<StateRecord> record;
    if (state_ && (recordNow_ || queue_.isEmpty() || now - lastRecorded_ >= RecordInterval)) {
        record = currentRecord();
        lastRecorded_ = now;
        recordNow_ = false;
    }
    batch_->start(queue_, taken, source, std::move(record));
}

// The sources as the destination will hold them once the batch being started is written.
StateRecord Relay::currentRecord() {
    StateRecord record;
    record.sourcePath = absoluteSource_;
    for (auto& file : files_) {
        // A file fingerprinted while shorter is fingerprinted again as it grows.
        if (file.record.fingerprint.length < FingerprintBytes)
            if (auto print = fingerprintOf(file.reader.descriptor()))
                file.record.fingerprint = *print;
        record.sources.push_back(file.record);
    }
    if (record.sources.size() > MaxRecordedSources)
        record.sources.erase(record.sources.begin(), record.sources.end() - MaxRecordedSources);
    return record;
}

RelayError Relay::run() {
    if (auto ready = setUp(); !ready)
        return std::move(ready.error());
    for (;;) {
        if (recordNow_ && !batch_->running()) {
            // Rare (a rotation or a truncation), so written here, on the relay's thread.
            StateRecord record = currentRecord();
            record.destination = batch_->destination();
            if (auto stored = state_->store(std::move(record)); !stored)
                return std::move(stored.error());
            recordNow_ = false;
        }
        switch (await()) {
        case Wake::batchDone:
            if (auto written = batch_->collect(queue_); !written)
                return std::move(written.error());
            for (auto& file : files_) {
                file.readPending = file.readPending || file.waitingForRoom;
                file.waitingForRoom = false;
            }
            forgetWrittenFiles();
            break;
        case Wake::retire:
            if (auto retired = retireQuietFiles(); !retired)
                return std::move(retired.error());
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

} // namespace

RelayLoop::RelayLoop(Runtime& runtime, RelaySettings settings)
    : runtime_(runtime), settings_(std::move(settings)) {
    if (::getrandom(&coinState_, sizeof coinState_, GRND_NONBLOCK) != sizeof coinState_)
        coinState_ = static_cast<std::uint64_t>(monotonicNow().time_since_epoch().count());
}

bool RelayLoop::flipCoin() {
    // splitmix64: a fair bit from a generator that belongs to this relay's thread.
    std::uint64_t z = (coinState_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return ((z ^ (z >> 31)) >> 63) != 0;
}

RelayError RelayLoop::run() {
    Relay relay(runtime_, settings_, [this] { return flipCoin(); });
    return relay.run();
}

} // namespace tarnwick
