#include "relay_loop.hpp"

#include "destination_file.hpp"
#include "event_channel.hpp"
#include "fatal_stop.hpp"
#include "open_checks.hpp"
#include "release_queue.hpp"
#include "source_reader.hpp"
#include "source_watcher.hpp"

#include <optional>
#include <sys/random.h>
#include <vector>

namespace tarnwick {

namespace {

// The release batch in flight, at most one: every line due at its instant, written by one job
// on the blocking pool (open, writes, one fdatasync, close) straight from the queue's storage,
// while the relay goes on reading. The next batch starts only after it has finished, so bytes
// reach the file in queue order.
class BatchInFlight {
  public:
    BatchInFlight(Runtime& runtime, const std::string& path, FileIdentity source)
        : runtime_(runtime), path_(path), source_(source) {}
    BatchInFlight(const BatchInFlight&) = delete;
    BatchInFlight& operator=(const BatchInFlight&) = delete;
    // The job reads the queue's storage: it must end before the queue does.
    ~BatchInFlight() {
        if (job_)
            runtime_.await(*job_);
    }

    bool running() const { return job_.has_value(); }
    bool finished() const { return job_ && job_->finished(); }

    void start(ReleaseQueue& queue, Instant batchInstant) {
        pieces_.clear();
        queue.piecesOf(queue.takeDue(batchInstant), pieces_);
        auto job = runtime_.pool().submit<Result<void>>(
            [path = &path_, source = source_,
             pieces = std::span<const iovec>(pieces_)] -> Result<void> {
                auto written = writeBatch(*path, source, pieces);
                if (!written)
                    return std::unexpected(std::move(written.error()));
                return {};
            });
        if (!job)
            fatalStop("OS can't spawn worker thread: " +
                      std::string(errorDescription(job.error())));
        job_.emplace(std::move(*job));
    }

    // Only once finished.
    Result<void> collect(ReleaseQueue& queue) {
        auto outcome = runtime_.await(*job_);
        job_.reset();
        if (!outcome)
            return failure("background task failed");
        if (*outcome)
            queue.finishTaken();
        return std::move(*outcome);
    }

  private:
    Runtime& runtime_;
    const std::string& path_;
    FileIdentity source_;
    std::vector<iovec> pieces_; // reused from batch to batch
    std::optional<Job<Result<void>>> job_;
};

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
    auto reader = SourceReader::open(settings_.source, settings_.encoding);
    if (!reader)
        return std::move(reader.error());
    auto [sender, receiver] = EventChannel::create(runtime_.parker());
    auto watcher = SourceWatcher::launch(forwardEvent(std::move(sender)));
    if (!watcher)
        return std::move(watcher.error());
    if (auto watched = watcher->watchOpenFile(reader->descriptor(), settings_.source); !watched)
        return std::move(watched.error());
    const auto source = identityOf(reader->descriptor());
    if (!source)
        return std::move(source.error());
    ReleaseQueue queue;
    if (auto positioned = reader->positionAtEnd(); !positioned)
        return std::move(positioned.error());
    BatchInFlight batch(runtime_, settings_.destination, *source);

    // Set while a large backlog is read in slices: the rest is a change still to be handled.
    bool readPending = false;
    // Set while a line partly queued waits in the file for room in the queue.
    bool waitingForRoom = false;
    for (;;) {
        if (batch.finished()) {
            if (auto written = batch.collect(queue); !written)
                return std::move(written.error());
            readPending = readPending || waitingForRoom;
            waitingForRoom = false;
        }
        const std::optional<Instant> nextReleaseAt = batch.running() ? std::nullopt : queue.front();
        bool releaseDue = false;
        bool changeChosen = false;
        while (!releaseDue && !changeChosen && !batch.finished()) {
            const bool changeReady =
                readPending || receiver.readiness() == EventReceiver::Readiness::ready;
            const bool due = nextReleaseAt && *nextReleaseAt <= monotonicNow();
            if (changeReady && (!due || flipCoin()))
                changeChosen = true;
            else if (due)
                releaseDue = true;
            else
                runtime_.parker().park(nextReleaseAt);
        }
        if (changeChosen) {
            if (!readPending) {
                auto received = *receiver.tryReceive();
                if (!received) // the watcher has failed and ended
                    return std::move(received.error());
                const ChangeEvent& event = *received;
                // A rescan means the kernel dropped events, perhaps the last modification.
                if (event.kind != ChangeKind::modify && !event.rescan)
                    continue;
            }
            auto ingested = reader->ingest(queue, settings_.delaySecs);
            if (!ingested)
                return std::move(ingested.error());
            readPending = *ingested == IngestEnd::moreToRead;
            waitingForRoom = *ingested == IngestEnd::waitingForRoom;
        } else if (releaseDue) {
            batch.start(queue, monotonicNow());
        }
    }
}

} // namespace tarnwick
