#pragma once

// Under a service manager, the signals that end the tool (SIGTERM, SIGINT, SIGHUP) are first
// told as STOPPING=1, then take their default action as ever: the process ends by the signal,
// silently, with nothing flushed or cleaned up. Without a notifier nothing of this exists and
// signals are left alone.

#include "linux/system_calls.hpp"
#include "linux/unique_fd.hpp"
#include "process/service_notifier.hpp"

#include <thread>

namespace tarnwick {

class StopSignals {
  public:
    // Blocks the signals in the calling thread, which every thread started later inherits, and
    // waits for them on a thread of its own. Call before any other thread is started. A watch
    // that cannot be set up is left out: the signals then act at once, untold.
    explicit StopSignals(ServiceNotifier& notifier);
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals();

  private:
    UniqueFd signals_;
    std::optional<WakeFd> quit_;
    std::jthread thread_; // after the descriptors it reads, so it ends first
};

} // namespace tarnwick
