#pragma once

// The thread that writes release batches, and the state file's records between them.
//
// The relay hands queued runs over as soon as they are queued, with their release instants,
// and tops the hand-over up on the wake-ups it has anyway (each read). This thread sleeps until
// the oldest run it holds is due, on an absolute timer, then writes every run due by then as one
// batch (open, lock, writes, one fdatasync, close) straight from the queue's storage, and sleeps
// until the next. A release thus costs one wake-up and no hand-off, and under a steady stream
// the relay is not woken for every batch either: it collects what was written when it next
// wakes, and is woken when this thread runs dry, when the relay waits for room, on a failure,
// and, with a state file, while a written batch waits to be collected, once RecordLagLimit has
// passed since the last collection, so the record never lags the destination by more, however
// quiet the sources are. Without one there is no record to keep up, and the status follows at
// the relay's next wake.
// Bytes reach the file in queue order. Records are built by the relay from what collected
// batches made durable and stored here, between batches; a newer one replaces one not yet
// stored. A record this thread would store in time at a wake-up it has anyway (the next batch)
// costs no wake-up of its own.

#include "destination/destination_file.hpp"
#include "queue/release_queue.hpp"
#include "relay/followed_files.hpp"
#include "runtime/clock.hpp"
#include "runtime/parker.hpp"
#include "state/state_file.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <sys/uio.h>
#include <thread>
#include <vector>

namespace tarnwick {

// What was read is recorded within this of its reading, and records are built at most about
// twice as often. Each record is a write and an fdatasync of the state file: a second keeps
// them a small part of a steady stream's cost, and after a kill -9 only lines read in the last
// second before it are read again as new (they are due a delay after the restart).
inline constexpr auto RecordInterval = std::chrono::milliseconds(1000);
// How long written batches may wait for the relay to collect them into a record when it has not
// woken for anything else. The destination check at a restart makes the lag harmless; under a
// steady stream the relay's reads collect far sooner, and a limit well above their spacing keeps
// this wake-up from racing them.
inline constexpr auto RecordLagLimit = std::chrono::milliseconds(3000);

// How many runs the writer holds ahead of their instants: seconds of a stream of single-line
// appends, so that the relay's own wake-ups keep it topped up.
inline constexpr std::size_t WriterRunCapacity = 4096;

// What batches made durable since the relay last collected.
struct WrittenProgress {
    // How far the destination now holds each file (and content) the batches came from.
    std::array<SourceMark, MaxTakenMarks> marks{};
    std::size_t markCount = 0;
    // The release instant of the oldest run still held, if any.
    std::optional<Instant> nextDue;

    std::span<const SourceMark> reach() const { return {marks.data(), markCount}; }
};

class ReleaseWriter {
  public:
    // `relay` is woken when the writer needs it (see above).
    [[nodiscard]] static Result<std::unique_ptr<ReleaseWriter>>
    launch(Clock& clock, Parker& relay, const std::string& path, StateFile* state,
           std::optional<DestinationRecord> destination);
    ReleaseWriter(const ReleaseWriter&) = delete;
    ReleaseWriter& operator=(const ReleaseWriter&) = delete;
    // A batch being written is finished first; runs not yet due are never written. It reads
    // the queue's storage: the writer must end before the queue does.
    ~ReleaseWriter();

    // The calls below are the relay thread's.

    // Whether it holds as many runs as it can take; until the next collection.
    bool full() const { return full_; }
    // A batch has been written, or a failure ended the writer: collect() has news.
    bool progressed() const { return progressed_.load(); }
    // Takes the queue's oldest runs, as many as it has room for. `sources`: every file being
    // read, none of which the destination may be. Gives the release instant of the oldest run
    // held.
    std::optional<Instant> handOver(ReleaseQueue& queue, const FollowedFiles& sources);
    // What was written since the last collection (its text is then free in the queue), or the
    // failure of a batch or of a record.
    [[nodiscard]] Result<WrittenProgress> collect(ReleaseQueue& queue);
    // What the relay would be woken for, said before it sleeps: `room`, it waits for room in
    // the queue, so every batch wakes it; `more`, runs wait in the queue that the writer had no
    // room for, so it is woken once half of what it holds is written.
    void wants(bool room, bool more) {
        wantRoom_.store(room);
        wantMore_.store(more);
    }
    // Held, it writes nothing more: a batch being written is finished before this returns, and
    // no other is begun until it is released; runs handed over meanwhile wait. Released, it
    // writes what fell due meanwhile at once, in order. Records are stored either way.
    void hold(bool held);
    // Held only: drops every run it holds and every run still in `queue`, never to be written;
    // their text is free in the queue at once. Collect first: what was written stays written.
    // True when a line feed that is no source's was among them (see NoSourceFile): the line it
    // was to end is still open in the destination.
    [[nodiscard]] bool discardHeld(ReleaseQueue& queue);
    // Stores `record` as store() does, at once, and returns once it is durable: false when
    // storing failed (the failure is collected as any other).
    [[nodiscard]] bool storeDurably(StateRecord record);
    // Stores `record` with the destination as the last collected batch left it, by `storeBy`:
    // the thread is woken for it only when it would not look at it by then anyway.
    void store(StateRecord record, Instant storeBy);
    // The destination as the last collected batch left it.
    const std::optional<DestinationRecord>& destination() const { return destination_; }

  private:
    ReleaseWriter(Clock& clock, Parker parker, Parker& relay, const std::string& path,
                  StateFile* state, std::optional<DestinationRecord> destination);
    void serve(std::stop_token stop);
    // Under the lock: the runs due by `now` that the progress's marks have room for, as pieces
    // in `batch_`; gives how many runs.
    std::size_t prepareBatch(Instant now);
    // Under the lock: the first `runs` runs have been written.
    void retire(std::size_t runs, const std::optional<WrittenFile>& written);
    // Whether the relay must be woken after a batch.
    bool relayNeeded(Instant now) const;
    // Whether a record interval has passed since the last collection, with a record to keep.
    bool recordDue(Instant now) const;
    const QueuedRun& run(std::size_t index) const {
        return runs_[(runHead_ + index) % WriterRunCapacity];
    }

    Clock& clock_;
    Parker parker_; // where this thread sleeps
    Parker& relay_;
    const std::string& path_;
    StateFile* state_;
    std::optional<DestinationRecord> destination_; // the relay's
    bool full_ = false;                            // the relay's

    // Raw storage: a run's pages are touched only once runs are held there (`new QueuedRun[]`
    // would set every run's mark at once, 128 KiB for each instance).
    struct RunStorageDeleter {
        void operator()(QueuedRun* runs) const noexcept { ::operator delete(runs); }
    };

    std::mutex mutex_; // guards what follows, down to the thread
    std::unique_ptr<QueuedRun[], RunStorageDeleter> runs_; // a ring of WriterRunCapacity
    std::size_t runHead_ = 0;
    std::size_t runCount_ = 0;
    std::vector<iovec> pieces_; // the held text, oldest first, from `piecesHead_`
    std::size_t piecesHead_ = 0;
    std::uint64_t heldEnd_ = 0;              // queue position where the held text ends
    std::vector<iovec> batch_;               // the batch being written, reused
    std::vector<FileIdentity> sources_;      // as of the last hand-over
    std::vector<FileIdentity> batchSources_; // the batch's copy
    WrittenProgress progress_;
    std::uint64_t writtenEnd_ = 0; // queue position where the written text ends
    std::optional<DestinationRecord> written_;
    std::optional<RelayError> failure_;
    std::optional<StateRecord> record_;
    bool failed_ = false;
    bool awaitingCollection_ = false; // the progress has no room for another file's mark
    bool held_ = false;
    bool writing_ = false; // a batch is being written, outside the lock
    // Each record handed over is numbered; the number of the last one stored. A record that
    // replaces one not yet stored takes the next number.
    std::uint64_t recordsHanded_ = 0;
    std::uint64_t recordsStored_ = 0;
    // A batch or a record was written, or the writer failed: for a hold to wait for the batch
    // being written, and a discard for its record.
    std::condition_variable stored_;
    Instant lastCollected_;
    bool relayTold_ = false; // the relay was woken for the progress not yet collected
    // When the thread next looks at what it was given: the epoch while it is awake, none when it
    // sleeps until woken.
    std::optional<Instant> nextLook_{Instant{}};
    // Read by both threads without the lock: the relay says what it wants, then looks for
    // progress; the writer tells its progress, then looks at what the relay wants. Sequential
    // consistency makes one of them see the other, so no wake-up is missed.
    std::atomic<bool> progressed_{false};
    std::atomic<bool> wantRoom_{false};
    std::atomic<bool> wantMore_{false};
    std::jthread thread_; // last: started once everything it uses exists
};

} // namespace tarnwick
