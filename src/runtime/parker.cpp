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

// Sets `timer` to fire at `at` on CLOCK_MONOTONIC, which the steady clock is (never before it),
// or, with none, disarms it. Setting it also clears an expiry not yet read, so a timer that
// fired is never read: the next park sets it afresh, or returns at once when its deadline is
// the one that passed.
bool arm(int timer, std::optional<Instant> at) {
    itimerspec when{};
    if (at) {
        const auto nanos = at->time_since_epoch().count();
        when.it_value.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    }
    return ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

} // namespace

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
    if (deadline == Instant::max())
        deadline.reset();
    if (deadline && *deadline <= monotonicNow())
        return false;
    int timeoutMs = -1;
    if (deadline != armed_) {
        armed_ = deadline;
        // Cannot fail for a valid instant; should it, a timeout of whole milliseconds, rounded
        // up, still never ends the park early.
        if (!arm(timer_.get(), deadline)) {
            armed_.reset();
            if (deadline)
                timeoutMs = static_cast<int>(std::clamp<std::int64_t>(
                    ((*deadline - monotonicNow()).count() + 999'999) / 1'000'000, 0, INT_MAX));
        }
    }
    epoll_event events[3];
    // Interrupted or not, the caller checks again: a spurious return is allowed.
    const int ready = ::epoll_wait(instance_.get(), events, 3, timeoutMs);
    bool woken = false;
    for (int at = 0; at < ready; ++at) {
        switch (events[at].data.u32) {
        case wakeUp:
            woken = true;
            break;
        case timer:
            break; // never read: see arm()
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
