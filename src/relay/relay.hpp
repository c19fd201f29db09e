#pragma once

// Everything one run of the relay holds, released in reverse order when it ends. The cycle is in
// relay_loop.cpp, the two ways of setting up in relay_setup.cpp.

#include "linux/boot_id.hpp"
#include "queue/release_queue.hpp"
#include "relay/followed_files.hpp"
#include "relay/relay_loop.hpp"
#include "relay/release_writer.hpp"
#include "relay/status_report.hpp"
#include "source/source_watcher.hpp"
#include "state/state_file.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

namespace tarnwick {

// How often the files are looked at when no inotify instance is to be had: each look costs a
// wake-up, even when nothing changed.
inline constexpr auto PollInterval = std::chrono::seconds(1);

class Relay {
  public:
    Relay(Runtime& runtime, const RelaySettings& settings, const RelayEnvironment& environment);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    // The runtime outlives the relay: its parker stops watching the watcher's descriptor.
    ~Relay() { (void)runtime_.parker().watchForReading(-1); }
    RelayError run();

  private:
    enum class Wake { change, release, retire, path, record, poll, stop };

    // relay_setup.cpp
    [[nodiscard]] Result<void> setUp();
    [[nodiscard]] Result<void> setUpFromPlan();
    [[nodiscard]] Result<void> startWatcher();
    void makeWriter(std::optional<DestinationRecord> destination);

    // relay_loop.cpp
    Wake await();
    bool eventsWaiting() const;
    [[nodiscard]] Result<void> handleChange();
    [[nodiscard]] Result<void> apply(const ChangeEvent& event);
    // Every file may have changed, and the path may name another: a lost notification, or a
    // look on the timer when there is no inotify instance.
    [[nodiscard]] Result<void> lookAgain();
    // Stores the record as it now is, durably; what was read or written is counted as recorded
    // from now.
    [[nodiscard]] Result<void> storeRecord();
    // With a state file: whether the operator holds the writing (see hold_file.hpp), told to the
    // writer, the status and the record when it changed.
    [[nodiscard]] Result<void> watchHold();
    [[nodiscard]] Result<void> checkHold();
    // While held, a discard asked for beside the state file: what waits is dropped and that is
    // recorded durably, one notice names it, and the request is removed to say it was done.
    [[nodiscard]] Result<void> checkDiscard();
    // When what was read or written since the last record must be recorded: bytes read within
    // RecordInterval of their reading, written batches within RecordLagLimit of the first.
    std::optional<Instant> recordDeadline() const;
    // From when what was read or written since the last record is recorded at the end of a
    // wake-up, once nothing else waits to be served.
    std::optional<Instant> recordFrom() const;
    // Writes what is due by `now` as one batch, and takes in how far it reached.
    [[nodiscard]] Result<void> release(Instant now);

    Runtime& runtime_;
    const RelaySettings& settings_;
    Clock& clock_;
    std::stop_token stop_;
    bool byName_ = false;
    std::optional<StateFile> state_;
    std::optional<BootId> boot_; // the readings recorded are of this boot
    std::optional<SourceWatcher> watcher_;
    std::optional<Instant> nextPoll_; // when there is no inotify instance
    // Events read from the watcher and not yet applied, one per change handled.
    std::vector<ChangeEvent> events_;
    std::size_t nextEvent_ = 0;
    bool recordsWaiting_ = true;   // the watcher's descriptor may be readable: read it to know
    unsigned changesUnlooked_ = 0; // changes handled since the watcher's descriptor was read
    Instant lastRecorded_{};
    std::optional<Instant> readSince_; // when the first bytes not yet recorded were read, or before
    std::optional<Instant> writtenSince_; // when the first batch not yet recorded was written
    WatchId holdWatch_ = WatchId::none;
    WatchId discardWatch_ = WatchId::none;
    std::optional<std::int64_t> heldSince_; // Unix time the hold was taken; none while writing
    bool untrustedHoldTold_ = false;
    ReleaseQueue queue_;
    FollowedFiles files_;                 // reads into the queue
    std::optional<ReleaseWriter> writer_; // writes from the queue's storage
    StatusReport report_;
};

} // namespace tarnwick
