#pragma once

// What the relay tells whoever supervises it (a service manager), through an interface it is
// given: that it has set up, and how it is doing. It never waits for the observer to answer.

#include <cstdint>
#include <optional>

namespace tarnwick {

struct RelayStatus {
    // Text read and not yet durably written: waiting, or in the batch being written. The queue
    // keeps runs of text, one per read, not lines; counting lines would cost a scan of every
    // byte read, so the status tells bytes.
    std::uint64_t waitingBytes = 0;
    // Bytes left in the source files while the queue was full, not yet read in.
    std::uint64_t inSourceBytes = 0;
    // Until the oldest text still waiting falls due; none when nothing waits or it never will.
    std::optional<double> nextDueSecs;
    // Bytes written by completed batches since the start.
    std::uint64_t relayedBytes = 0;
    // How long ago the oldest text not yet written was read; the delay when nothing waits.
    double lagSecs = 0;
    // Since when (Unix time, seconds) the operator has held the writing; none while it writes.
    std::optional<std::int64_t> heldSince = {};
    friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

class RelayObserver {
  public:
    virtual ~RelayObserver() = default;
    // Once, when the source is open and watched, or, following the name, waited for.
    virtual void ready() = 0;
    // When something changed, at most once a second.
    virtual void status(const RelayStatus& status) = 0;
    // When the relay has ended, before its error is reported.
    virtual void stopping() = 0;
};

} // namespace tarnwick
