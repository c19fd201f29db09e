#include "runtime/parker.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// What each registered descriptor is called in the instance's events.
enum Registered : std::uint32_t { wakeUp, timer, watched };

bool add(int instance, int fd, Registered as) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = as;
    return ::epoll_ctl(instance, EPOLL_CTL_ADD, fd, &event) == 0;
}

} // namespace

// The descriptors stay registered in one epoll instance: a park is one call that looks only at
// what is ready, not a poll that registers with every descriptor and unregisters again.
Result<Parker> Parker::create() {
    auto fd = WakeFd::create();
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer)
        return osFailure(errno);
    UniqueFd instance(::epoll_create1(EPOLL_CLOEXEC));
    if (!instance || !add(instance.get(), fd->get(), wakeUp) ||
        !add(instance.get(), timer.get(), Registered::timer))
        return osFailure(errno);
    return Parker(std::move(*fd), std::move(timer), std::move(instance));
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

Result<void> Parker::watchForReading(int fd) {
    if (watched_ >= 0)
        (void)::epoll_ctl(instance_.get(), EPOLL_CTL_DEL, watched_, nullptr);
    watched_ = -1;
    if (fd < 0)
        return {};
    if (!add(instance_.get(), fd, watched))
        return osFailure(errno);
    watched_ = fd;
    return {};
}

bool Parker::park(std::optional<Instant> deadline) {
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
    epoll_event events[3];
    // Interrupted or not, the caller checks again: a spurious return is allowed.
    int ready = ::epoll_pwait2(instance_.get(), events, 3, limit, nullptr);
    if (ready < 0 && errno == ENOSYS) // before Linux 5.11: whole milliseconds, rounded up
        ready = ::epoll_wait(
            instance_.get(), events, 3,
            limit ? static_cast<int>(std::min<std::int64_t>(
                        (timeout.tv_sec * 1'000'000'000LL + timeout.tv_nsec + 999'999) / 1'000'000,
                        INT_MAX))
                  : -1);
    bool woken = false;
    for (int at = 0; at < ready; ++at) {
        switch (events[at].data.u32) {
        case wakeUp:
            woken = true;
            break;
        case timer: {
            std::uint64_t expirations = 0;
            [[maybe_unused]] const auto got =
                ::read(timer_.get(), &expirations, sizeof expirations);
            break;
        }
        default:
            // An error or hang-up on the watched descriptor counts as readable: its reader
            // learns why.
            readable_ = true;
            break;
        }
    }
    if (woken)
        wakeFd_.drain();
    return woken || readable_;
}

} // namespace tarnwick
