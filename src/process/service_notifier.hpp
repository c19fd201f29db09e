#pragma once

// Readiness and status for a service manager (systemd's notification protocol), sent only when
// the manager asked for them by setting NOTIFY_SOCKET: one datagram per notice on a local socket
// of the manager's, "READY=1", "STATUS=..." or "STOPPING=1". The address is taken as a socket
// address and nothing else: it is never opened as a file, and one that is not a usable local
// socket address means no notifier. Sending never waits: a notice the socket cannot take at
// once is dropped.

#include "linux/unique_fd.hpp"
#include "relay/relay_observer.hpp"

#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

namespace tarnwick {

// Where NOTIFY_SOCKET says to send: an absolute path, or an abstract address after '@'.
struct NotifyAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The address `text` names, or none when it names no local socket we can send to (empty,
// relative, too long, or holding a zero byte).
std::optional<NotifyAddress> notifyAddress(std::string_view text);

class ServiceNotifier final : public RelayObserver {
  public:
    // A notifier when NOTIFY_SOCKET names a local socket address, none otherwise.
    static std::optional<ServiceNotifier> fromEnvironment();

    void ready() override;
    void status(const RelayStatus& status) override;
    void stopping() override;

  private:
    ServiceNotifier(UniqueFd socket, const NotifyAddress& to)
        : socket_(std::move(socket)), to_(to) {}
    void send(std::string_view message) const;

    UniqueFd socket_;
    NotifyAddress to_;
};

} // namespace tarnwick
