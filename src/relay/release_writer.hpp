#pragma once

// Writing due text: every run due by an instant goes to the destination as one batch (open,
// lock, writes, one fdatasync, close), straight from the queue's storage, and the state file's
// records are stored here too.
//
// It runs on the relay's thread, called when the oldest queued run falls due: the relay sleeps
// on an absolute timer set for that instant, so a batch is as punctual as a thread of its own
// would be, and costs one wake-up and no hand-off. While a batch is written nothing is read: the
// text waits in the source files, and its due instant counts from when it is read. Bytes reach
// the file in queue order; a record is built by the relay from what written batches made durable,
// never from more.

#include "destination/destination_file.hpp"
#include "queue/release_queue.hpp"
#include "relay/followed_files.hpp"
#include "state/state_file.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace tarnwick {

// What was read is recorded within this of its reading, and records are built at most about
// twice as often. Each record is a write and an fdatasync of the state file: a second keeps
// them a small part of a steady stream's cost, and after a kill -9 only lines read in the last
// second before it are read again as new (they are due a delay after the restart).
inline constexpr auto RecordInterval = std::chrono::milliseconds(1000);
// How long what written batches made durable may wait to be recorded when no other wake-up
// records it. The destination check at a restart makes the lag harmless; under a steady stream
// the reads' wake-ups record far sooner, and a limit well above their spacing keeps this
// deadline from costing a wake-up of its own.
inline constexpr auto RecordLagLimit = std::chrono::milliseconds(3000);

class ReleaseWriter {
  public:
    // `state`: where records are stored, when the relay keeps one; `destination`: the
    // destination as the last record knew it.
    ReleaseWriter(const std::string& path, StateFile* state,
                  std::optional<DestinationRecord> destination);

    // When the next batch falls due: the oldest queued run's release instant; none while held
    // or when nothing waits.
    std::optional<Instant> nextDue(const ReleaseQueue& queue) const {
        return held_ ? std::nullopt : queue.front();
    }
    // Writes every run due by `now` as one batch and frees its text in the queue. Gives how far
    // the destination now holds each file the batch came from; a batch tells at most
    // MaxTakenMarks files, so due text of more files is left for the next. `sources`: every file
    // being read, none of which the destination may be.
    [[nodiscard]] Result<TakenText> writeDue(ReleaseQueue& queue, Instant now,
                                             const FollowedFiles& sources);
    // Held, nothing is written, however long its runs have been due; released, everything that
    // fell due meanwhile is written at once, in order.
    void hold(bool held) { held_ = held; }
    // Held only: drops every run in `queue`, never to be written; their text is free at once.
    // True when a line feed that is no source's was among them (see NoSourceFile): the line it
    // was to end is still open in the destination.
    [[nodiscard]] static bool discardHeld(ReleaseQueue& queue);
    // Stores `record` with the destination as the last batch left it; durable on return.
    [[nodiscard]] Result<void> store(StateRecord record);
    // The destination as the last batch left it.
    const std::optional<DestinationRecord>& destination() const { return destination_; }

  private:
    const std::string& path_;
    StateFile* state_;
    std::optional<DestinationRecord> destination_;
    bool held_ = false;
    std::vector<iovec> pieces_;         // the batch's text, reused
    std::vector<FileIdentity> sources_; // the batch's sources, reused
};

} // namespace tarnwick
