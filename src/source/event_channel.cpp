/*
 * Passes items from one thread to another through a fixed ring guarded by a mutex that both ends
 * share. The sender sleeps on a condition variable when the ring is full, while the receiver
 * sleeps in its parker, so the two directions are woken differently. Each end marks itself gone on
 * destruction, then wakes the other.
 */
#include "source/event_channel.hpp"

namespace tarnwick {

namespace detail {
struct ChannelState {
    ChannelState(Parker& p, std::size_t capacity) : parker(&p), ring(capacity) {}

    // Not owned: it must outlive the sender, whose destructor wakes it.
    Parker* parker;
    std::mutex mutex;
    std::condition_variable_any spaceFreed;
    std::vector<WatchResult> ring;
    std::size_t first = 0;
    std::size_t count = 0;
    bool senderGone = false;
    bool receiverGone = false;
};
} // namespace detail

std::pair<EventSender, EventReceiver> EventChannel::create(Parker& parker, std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState>(parker, capacity);
    return {EventSender(state), EventReceiver(state)};
}

EventSender::~EventSender() {
    // A moved-from end holds no state and must not close the channel.
    if (!state_)
        return;
    {
        std::lock_guard lock(state_->mutex);
        state_->senderGone = true;
    }
    state_->parker->wake();
}

std::expected<void, WatchResult> EventSender::send(WatchResult item, std::stop_token stop) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.spaceFreed.wait(lock, stop, [&] { return s.receiverGone || s.count < s.ring.size(); });
    // A stop ends the wait with the ring still full; if there is room, the item is sent even after
    // a stop request.
    if (s.receiverGone || s.count == s.ring.size())
        return std::unexpected(std::move(item));
    // The slot after the newest item, wrapping round: with 4 slots, first 3 and count 2, it is (3
    // + 2) % 4 = 1.
    s.ring[(s.first + s.count) % s.ring.size()] = std::move(item);
    const bool wasEmpty = s.count++ == 0;
    lock.unlock();
    // A receiver finding events waiting does not sleep, so only the first one needs a wake-up.
    if (wasEmpty)
        s.parker->wake();
    return {};
}

EventReceiver::~EventReceiver() {
    if (!state_)
        return;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiverGone = true;
    }
    state_->spaceFreed.notify_all();
}

EventReceiver::Readiness EventReceiver::readiness() const {
    std::lock_guard lock(state_->mutex);
    // Checked before senderGone, so items queued before the sender went, such as its final
    // failure, are still received.
    if (state_->count > 0)
        return Readiness::ready;
    return state_->senderGone ? Readiness::closed : Readiness::empty;
}

std::optional<WatchResult> EventReceiver::tryReceive() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.count == 0)
        return std::nullopt;
    WatchResult item = std::move(s.ring[s.first]);
    s.first = (s.first + 1) % s.ring.size();
    --s.count;
    lock.unlock();
    s.spaceFreed.notify_one();
    return item;
}

} // namespace tarnwick
