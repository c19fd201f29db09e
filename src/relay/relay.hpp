#pragma once

// Everything one run of the relay holds, released in reverse order when it ends. The cycle is in
// relay_loop.cpp, the two ways of setting up in relay_setup.cpp.

#include "queue/release_queue.hpp"
#include "relay/followed_files.hpp"
#include "relay/relay_loop.hpp"
#include "relay/release_writer.hpp"
#include "relay/status_report.hpp"
#include "source/event_channel.hpp"
#include "source/source_watcher.hpp"
#include "state/state_file.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace tarnwick {

class Relay {
  public:
    Relay(Runtime& runtime, const RelaySettings& settings, const RelayEnvironment& environment);
    RelayError run();

  private:
    enum class Wake { change, handOver, batchDone, retire, path, stop };

    // relay_setup.cpp
    [[nodiscard]] Result<void> setUp();
    [[nodiscard]] Result<void> setUpFromPlan();
    [[nodiscard]] Result<void> startWatcher();
    [[nodiscard]] Result<void> launchWriter(std::optional<DestinationRecord> destination);

    // relay_loop.cpp
    Wake await();
    bool flipCoin();
    [[nodiscard]] Result<void> handleChange();
    [[nodiscard]] Result<void> apply(const ChangeEvent& event);
    void storeRecord();
    [[nodiscard]] Result<void> collectWritten();
    void handOver();

    Runtime& runtime_;
    const RelaySettings& settings_;
    Clock& clock_;
    std::stop_token stop_;
    std::uint64_t coinState_;
    bool byName_ = false;
    std::optional<StateFile> state_;
    std::optional<EventReceiver> receiver_;
    std::optional<SourceWatcher> watcher_;
    Instant lastRecorded_{};
    ReleaseQueue queue_;
    FollowedFiles files_;                   // reads into the queue
    std::unique_ptr<ReleaseWriter> writer_; // after the queue, whose storage it reads
    StatusReport report_;
};

} // namespace tarnwick
