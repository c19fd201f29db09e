#include "process/service_notifier.hpp"
#include "text/messages.hpp"

#include <cstdlib>
#include <string>
#include <systemd/sd-daemon.h>

namespace tarnwick {

namespace {

// A notification that cannot be sent (the manager gone, a full socket) is dropped: the relay
// goes on, and the manager learns of a real failure from the exit.
void notify(const std::string& message) {
    ::sd_notify(0, message.c_str());
}

} // namespace

std::optional<ServiceNotifier> ServiceNotifier::fromEnvironment() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || socket[0] == '\0')
        return std::nullopt;
    return ServiceNotifier();
}

void ServiceNotifier::ready() {
    notify(std::string(NotifyReady));
}

void ServiceNotifier::status(const RelayStatus& status) {
    notify(std::string(NotifyStatusPrefix) + serviceStatus(status.waitingBytes,
                                                           status.inSourceBytes, status.nextDueSecs,
                                                           status.relayedBytes, status.lagSecs));
}

void ServiceNotifier::stopping() {
    notify(std::string(NotifyStopping));
}

} // namespace tarnwick
