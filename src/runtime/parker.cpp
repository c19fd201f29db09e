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

namespace {

// Arms `timer` to fire at `at` on CLOCK_MONOTONIC, which the steady clock is: never before it.
bool arm(int timer, Instant at) {
    const auto nanos = at.time_since_epoch().count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    return ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

} // namespace

void Parker::wakeAt(Instant at) noexcept {
    if (at <= monotonicNow() || !arm(timer_.get(), at))
        wake();
}

bool Parker::park(std::optional<Instant> deadline) {
    // The timer is watched too: another thread may have set it for the instant this thread
    // waits for (wakeAt).
    pollfd entries[3] = {
        {wakeFd_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}, {watched_, POLLIN, 0}};
    const nfds_t count = watched_ >= 0 ? 3 : 2;
    readable_ = false;
    timespec timeout{};
    timespec* limit = nullptr;
    if (deadline && *deadline != Instant::max()) {
        const auto left = (*deadline - monotonicNow()).count();
        if (left <= 0)
            return false;
        // The kernel sleeps at least this long, so the wake-up never precedes the deadline.
        timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
        limit = &timeout;
    }
    // Interrupted or not, the caller checks again: a spurious return is allowed.
    const int ready = ::ppoll(entries, count, limit, nullptr);
    if (ready <= 0)
        return false;
    if ((entries[1].revents & POLLIN) != 0) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const auto got = ::read(timer_.get(), &expirations, sizeof expirations);
    }
    // An error or hang-up on the watched descriptor counts as readable: its reader learns why.
    readable_ = count == 3 && entries[2].revents != 0;
    const bool woken = (entries[0].revents & POLLIN) != 0;
    if (woken)
        wakeFd_.drain();
    return woken || readable_;
}

} // namespace tarnwick
