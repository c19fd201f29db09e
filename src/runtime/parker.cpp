#include "runtime/parker.hpp"

#include <poll.h>

namespace tarnwick {

Result<Parker> Parker::create() {
    auto fd = WakeFd::create();
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    return Parker(std::move(*fd));
}

bool Parker::park(std::optional<Instant> deadline) {
    pollfd entry{wakeFd_.get(), POLLIN, 0};
    timespec timeout{};
    timespec* limit = nullptr;
    if (deadline && *deadline != Instant::max()) {
        const auto left = *deadline - monotonicNow();
        if (left.count() <= 0)
            return false;
        // The kernel sleeps at least this long, so the wake-up never precedes the deadline.
        timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        limit = &timeout;
    }
    // Interrupted or not, the caller checks again: a spurious return is allowed.
    if (::ppoll(&entry, 1, limit, nullptr) <= 0)
        return false;
    wakeFd_.drain();
    return true;
}

} // namespace tarnwick
