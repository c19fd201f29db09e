#include "relay_loop.hpp"

#include "event_channel.hpp"
#include "open_checks.hpp"
#include "release_queue.hpp"
#include "source_reader.hpp"
#include "source_watcher.hpp"

#include <sys/random.h>

namespace tarnwick {

namespace {

// Appends every line due at `batchInstant`, with one open, one sync and one close.
Result<void> releaseBatch(ReleaseQueue& queue, Instant batchInstant, const std::string& path,
                          FileIdentity source, Runtime& runtime, WriteBuffers& buffers) {
    auto destination = DestinationFile::openForAppend(path, source, runtime, buffers);
    if (!destination)
        return std::unexpected(std::move(destination.error()));
    // The due lines lie end to end in the queue: their bytes go to the file as one run, in
    // large pieces, exactly as line-by-line appends would write them.
    const LineText due = queue.takeDue(batchInstant);
    for (std::uint64_t offset = 0; offset < due.size();) {
        const std::string_view piece = due.piece(offset);
        if (auto appended = destination->append(piece); !appended)
            return appended;
        offset += piece.size();
    }
    return destination->sync();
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
    auto reader = SourceReader::open(settings_.source);
    if (!reader)
        return std::move(reader.error());
    auto [sender, receiver] = EventChannel::create(runtime_.parker());
    auto watcher = SourceWatcher::launch(forwardEvent(std::move(sender)));
    if (!watcher)
        return std::move(watcher.error());
    if (auto watched = watcher->watchOpenFile(reader->descriptor(), settings_.source); !watched)
        return std::move(watched.error());
    auto source = identityOf(reader->descriptor());
    if (!source)
        return std::move(source.error());
    ReleaseQueue queue;
    if (auto positioned = reader->positionAtEnd(); !positioned)
        return std::move(positioned.error());

    // Set while a large backlog is read in slices: the rest is a change still to be handled.
    bool readPending = false;
    for (;;) {
        const std::optional<Instant> nextReleaseAt = queue.front();
        bool releaseDue = false;
        bool changeChosen = false;
        while (!releaseDue && !changeChosen) {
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
            continue;
        }
        if (auto released = releaseBatch(queue, monotonicNow(), settings_.destination, *source,
                                         runtime_, writeBuffers_);
            !released)
            return std::move(released.error());
    }
}

} // namespace tarnwick
