#pragma once

// The release batch in flight, at most one: every line due at its instant, written by one job
// on the blocking pool (open, writes, one fdatasync, close) straight from the queue's storage,
// while the relay goes on reading. The next batch starts only after it has finished, so bytes
// reach the file in queue order. With a state file, the job stores the record once the batch
// is durable.

#include "destination/destination_file.hpp"
#include "queue/release_queue.hpp"
#include "relay/followed_files.hpp"
#include "runtime/runtime.hpp"
#include "state/state_file.hpp"

#include <optional>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace tarnwick {

class BatchInFlight {
  public:
    BatchInFlight(Runtime& runtime, const std::string& path, StateFile* state,
                  std::optional<DestinationRecord> destination)
        : runtime_(runtime), path_(path), state_(state), destination_(destination) {}
    BatchInFlight(const BatchInFlight&) = delete;
    BatchInFlight& operator=(const BatchInFlight&) = delete;
    // The job reads the queue's storage: it must end before the queue does.
    ~BatchInFlight();

    bool running() const { return job_.has_value(); }
    bool finished() const { return job_ && job_->finished(); }
    // The destination as the last batch left it; only while none runs.
    const std::optional<DestinationRecord>& destination() const { return destination_; }

    // Writes `taken`; `record`, when given, is stored once the batch is durable, with the
    // destination as the batch left it.
    // `sources`: every file being read, none of which the destination may be.
    void start(const ReleaseQueue& queue, const TakenText& taken, const FollowedFiles& sources,
               std::optional<StateRecord> record);
    // Only once finished.
    [[nodiscard]] Result<void> collect(ReleaseQueue& queue);

  private:
    Runtime& runtime_;
    const std::string& path_;
    StateFile* state_;                  // only the job uses it once the relay has set up
    std::vector<iovec> pieces_;         // reused from batch to batch
    std::vector<FileIdentity> sources_; // likewise
    std::optional<StateRecord> record_;
    std::optional<DestinationRecord> destination_;
    std::optional<Job<Result<void>>> job_;
};

// The record of `files` as the destination will hold them once the batch being started is
// written (each file's fingerprint is kept current as it is read).
StateRecord recordOf(const FollowedFiles& files);

} // namespace tarnwick
