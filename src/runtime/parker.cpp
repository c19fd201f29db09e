#include "runtime/parker.hpp"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tarnwick {

Result<Parker> Parker::create() {
    auto fd = WakeFd::create();
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer)
        return osFailure(errno);
    return Parker(std::move(*fd), std::move(timer));
}

bool Parker::park(std::optional<Instant> deadline) {
    pollfd entries[2] = {{wakeFd_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}};
    nfds_t watched = 1;
    timespec timeout{};
    timespec* limit = nullptr;
    if (deadline && *deadline != Instant::max()) {
        const auto at = deadline->time_since_epoch().count();
        const auto left = at - monotonicNow().time_since_epoch().count();
        if (left <= 0)
            return false;
        // The steady clock is CLOCK_MONOTONIC: the timer fires at the deadline, never before.
        itimerspec arm{};
        arm.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
        arm.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
        if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &arm, nullptr) == 0) {
            watched = 2;
        } else {
            // The kernel sleeps at least this long, so the wake-up never precedes the deadline.
            timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
            limit = &timeout;
        }
    }
    // Interrupted or not, the caller checks again: a spurious return is allowed.
    const int ready = ::ppoll(entries, watched, limit, nullptr);
    if (watched == 2 && (entries[1].revents & POLLIN) != 0) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const auto got = ::read(timer_.get(), &expirations, sizeof expirations);
    }
    if (ready <= 0 || (entries[0].revents & POLLIN) == 0)
        return false;
    wakeFd_.drain();
    return true;
}

} // namespace tarnwick
