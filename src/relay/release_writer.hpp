#pragma once

// The thread that writes release batches, and the state file's records between them.
//
// The relay hands a batch over as soon as it has queued lines and no batch is in flight, with
// the instant the batch falls due. This thread sleeps until that instant on an absolute timer
// and writes the batch (open, lock, writes, one fdatasync, close) straight from the queue's
// storage: the due instant costs one wake-up and no hand-off, and the relay reads on meanwhile.
// One batch at a time: the next is handed over once the relay has collected this one, so bytes
// reach the file in queue order. Records are built by the relay from what collected batches
// made durable and stored here, ahead of a batch not yet due; a newer one replaces one not yet
// stored.

#include "destination/destination_file.hpp"
#include "queue/release_queue.hpp"
#include "relay/followed_files.hpp"
#include "runtime/clock.hpp"
#include "runtime/parker.hpp"
#include "state/state_file.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/uio.h>
#include <thread>
#include <vector>

namespace tarnwick {

class ReleaseWriter {
  public:
    // `relay` is woken when a batch has been written or a record could not be stored.
    [[nodiscard]] static Result<std::unique_ptr<ReleaseWriter>>
    launch(Clock& clock, Parker& relay, const std::string& path, StateFile* state,
           std::optional<DestinationRecord> destination);
    ReleaseWriter(const ReleaseWriter&) = delete;
    ReleaseWriter& operator=(const ReleaseWriter&) = delete;
    // A batch being written is finished first; one not yet due is never written. It reads the
    // queue's storage: the writer must end before the queue does.
    ~ReleaseWriter();

    // The calls below are the relay thread's.

    // A batch has been handed over and not yet collected.
    bool running() const { return running_; }
    // The batch is written, or failed; or a record could not be stored.
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // Writes `taken` once `dueAt` has come. `sources`: every file being read, none of which the
    // destination may be.
    void start(const ReleaseQueue& queue, const TakenText& taken, Instant dueAt,
               const FollowedFiles& sources);
    // The batch in flight, as it was taken.
    const TakenText& taken() const { return taken_; }
    // Once finished: the batch's outcome (its text is then free in the queue), or a record's
    // failure.
    [[nodiscard]] Result<void> collect(ReleaseQueue& queue);
    // Stores `record` with the destination as the last collected batch left it.
    void store(StateRecord record);
    // The destination as the last collected batch left it.
    const std::optional<DestinationRecord>& destination() const { return destination_; }

  private:
    ReleaseWriter(Clock& clock, Parker parker, Parker& relay, const std::string& path,
                  StateFile* state, std::optional<DestinationRecord> destination);
    void serve(std::stop_token stop);

    Clock& clock_;
    Parker parker_; // where this thread sleeps
    Parker& relay_;
    const std::string& path_;
    StateFile* state_;
    std::optional<DestinationRecord> destination_;
    bool running_ = false;
    TakenText taken_;

    std::mutex mutex_;                  // guards what follows, down to the thread
    std::vector<iovec> pieces_;         // reused from batch to batch
    std::vector<FileIdentity> sources_; // likewise
    std::optional<Instant> dueAt_;      // a batch waits to be written
    std::optional<Result<void>> outcome_;
    std::optional<DestinationRecord> written_;
    std::optional<StateRecord> record_;
    std::optional<RelayError> recordFailure_;
    std::atomic<bool> finished_{false};
    std::jthread thread_; // last: started once everything it uses exists
};

} // namespace tarnwick
