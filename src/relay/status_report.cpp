#include "relay/status_report.hpp"

namespace tarnwick {

namespace {

double secondsOf(Instant::duration span) {
    return std::chrono::duration<double>(span).count();
}

} // namespace

void StatusReport::ready(Instant now) {
    if (!observer_)
        return;
    observer_->ready();
    send(now, shape());
}

StatusReport::Shape StatusReport::shape() const {
    return {queue_.waitingBytes(), inSource_, queue_.writtenBytes(), queue_.front(), heldSince_};
}

RelayStatus StatusReport::statusAt(Instant now) const {
    const Shape current = shape();
    RelayStatus status{.waitingBytes = current.waiting,
                       .inSourceBytes = current.inSource,
                       .nextDueSecs = std::nullopt,
                       .relayedBytes = current.relayed,
                       .lagSecs = static_cast<double>(delaySecs_),
                       .heldSince = current.heldSince};
    // Instant::max() is a delay beyond the clock's range: never due, and read at no known time.
    if (current.front && *current.front != Instant::max()) {
        const double dueIn = secondsOf(*current.front - now);
        status.nextDueSecs = std::max(0.0, dueIn);
        // Due at read instant + delay, so the oldest waiting text was read delay - dueIn ago.
        status.lagSecs = static_cast<double>(delaySecs_) - dueIn;
    }
    return status;
}

void StatusReport::send(Instant now, const Shape& current) {
    observer_->status(statusAt(now));
    reported_ = current;
    reportedAt_ = now;
}

std::optional<Instant> StatusReport::pass(Instant now, std::optional<Instant> deadline) {
    const Shape current = shape();
    if (reported_ == current)
        return deadline;
    const Instant allowed = reportedAt_ + StatusInterval;
    if (now >= allowed) {
        send(now, current);
        return deadline;
    }
    return deadline && *deadline < allowed ? deadline : allowed;
}

} // namespace tarnwick
