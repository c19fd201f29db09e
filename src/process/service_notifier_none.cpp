// Built without libsystemd: nothing to notify with, so there is never a notifier.

#include "process/service_notifier.hpp"

namespace tarnwick {

std::optional<ServiceNotifier> ServiceNotifier::fromEnvironment() {
    return std::nullopt;
}

void ServiceNotifier::ready() {}
void ServiceNotifier::status(const RelayStatus&) {}
void ServiceNotifier::stopping() {}

} // namespace tarnwick
