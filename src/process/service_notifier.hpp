#pragma once

// Readiness and status for a service manager (systemd's notification protocol), sent only when
// the manager asked for them by setting NOTIFY_SOCKET. Built without libsystemd, there is never
// a notifier: the tool runs the same and says nothing.

#include "relay/relay_observer.hpp"

#include <optional>

namespace tarnwick {

class ServiceNotifier final : public RelayObserver {
  public:
    // A notifier when NOTIFY_SOCKET is set (and the tool can notify), none otherwise.
    static std::optional<ServiceNotifier> fromEnvironment();

    void ready() override;
    void status(const RelayStatus& status) override;
    void stopping() override;

  private:
    ServiceNotifier() = default;
};

} // namespace tarnwick
