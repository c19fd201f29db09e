/*
 * Holds stop signals back so that a thread can send the stopping notice before the process ends by
 * the signal. The thread polls a signal descriptor and a wake descriptor; a signal leads to the
 * notice and then the default action, while the destructor's wake makes it return.
 */
#include "process/stop_signals.hpp"

#include "linux/fatal_stop.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tarnwick {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaddset(&set, number);
    return set;
}

// The signal's own end: default action, delivered to this thread, the only one that no longer
// blocks it.
[[noreturn]] void endBy(int number) {
    ::signal(number, SIG_DFL);
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, number);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(number);
    fatalStop("a stop signal did not end the process");
}

} // namespace

StopSignals::StopSignals(ServiceNotifier& notifier) {
    const sigset_t set = stopSignals();
    // Both descriptors are made before the mask changes, so a failure here leaves the signals
    // unblocked.
    auto quit = WakeFd::create();
    UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!quit || !signals)
        return;
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return;
    signals_ = std::move(signals);
    quit_.emplace(std::move(*quit));
    const int signalFd = signals_.get();
    const int quitFd = quit_->get();
    try {
        thread_ = std::jthread([&notifier, signalFd, quitFd] {
            ::pthread_setname_np(::pthread_self(), "stop-signals");
            pollfd watched[2] = {{signalFd, POLLIN, 0}, {quitFd, POLLIN, 0}};
            for (;;) {
                if (retryOnInterrupt([&] { return ::poll(watched, 2, -1); }) < 0)
                    fatalStop("cannot wait for stop signals");
                // Quit goes first: with both ready, the thread returns without reading the signal.
                if (watched[1].revents != 0)
                    return;
                signalfd_siginfo received;
                // Anything but one whole record sends the thread back to poll.
                if (::read(signalFd, &received, sizeof received) != sizeof received)
                    continue;
                notifier.stopping();
                endBy(static_cast<int>(received.ssi_signo));
            }
        });
    } catch (const std::system_error& error) {
        threadStartFailed(error.code().value());
    }
}

StopSignals::~StopSignals() {
    // No thread means the constructor gave up early, and quit_ may be empty.
    if (!thread_.joinable())
        return;
    // The poll has no timeout, so without this wake the join could wait forever.
    quit_->wake();
    thread_.join();
}

} // namespace tarnwick
