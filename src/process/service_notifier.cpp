#include "process/service_notifier.hpp"

#include "linux/system_calls.hpp"
#include "process/state_listing.hpp"
#include "text/messages.hpp"

#include <cstddef>
#include <cstdlib>
#include <string>

namespace tarnwick {

std::optional<NotifyAddress> notifyAddress(std::string_view text) {
    NotifyAddress to;
    to.address.sun_family = AF_UNIX;
    const bool abstract = text.starts_with('@');
    // An abstract name may hold any bytes after its leading zero; a path may hold none, and
    // needs room for its ending zero.
    const std::size_t room = sizeof to.address.sun_path - (abstract ? 0 : 1);
    if (text.size() < 2 || text.size() > room ||
        (!abstract && (text.front() != '/' || text.find('\0') != std::string_view::npos)))
        return std::nullopt;
    text.copy(to.address.sun_path, text.size());
    if (abstract)
        to.address.sun_path[0] = '\0';
    // An abstract name is exactly its bytes; a path ends at its terminating zero.
    to.length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
    return to;
}

std::optional<ServiceNotifier> ServiceNotifier::fromEnvironment() {
    const char* variable = std::getenv("NOTIFY_SOCKET");
    if (variable == nullptr)
        return std::nullopt;
    const auto to = notifyAddress(variable);
    if (!to)
        return std::nullopt;
    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        return std::nullopt;
    return ServiceNotifier(std::move(socket), *to);
}

// A notice that cannot be sent at once (the manager gone, a full socket) is dropped: the relay
// goes on, and the manager learns of a real failure from the exit.
void ServiceNotifier::send(std::string_view message) const {
    (void)retryOnInterrupt([&] {
        return ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to_.address), to_.length);
    });
}

void ServiceNotifier::ready() {
    send(NotifyReady);
}

void ServiceNotifier::status(const RelayStatus& status) {
    if (status.heldSince) {
        const std::string since = utcTimestamp({static_cast<time_t>(*status.heldSince), 0});
        send(std::string(NotifyStatusPrefix) + heldServiceStatus(since, status.waitingBytes,
                                                                 status.inSourceBytes,
                                                                 status.relayedBytes));
        return;
    }
    send(std::string(NotifyStatusPrefix) + serviceStatus(status.waitingBytes, status.inSourceBytes,
                                                         status.nextDueSecs, status.relayedBytes,
                                                         status.lagSecs));
}

void ServiceNotifier::stopping() {
    send(NotifyStopping);
}

} // namespace tarnwick
