#pragma once

#include "linux/relay_error.hpp"
#include "runtime/parker.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

enum class ChangeKind { access, create, modify, remove, other };
enum class ChangeDetail {
    none,
    data,
    metadata,
    renameFrom,
    fileEntry,
    folderEntry,
    closedWrite,
    opened,
    renameTo,
    folderGone, // the watched folder itself was moved away or removed
};

// Which watch an event came from; `none` for what concerns every watch (a rescan).
enum class WatchId : std::uint64_t { none = 0 };

struct ChangeEvent {
    ChangeKind kind = ChangeKind::other;
    ChangeDetail detail = ChangeDetail::none;
    std::vector<std::string> paths;
    bool rescan = false; // the kernel dropped events
    WatchId watch = WatchId::none;
};

// What the watcher hands over: an event, or the failure that ended it.
using WatchResult = std::expected<ChangeEvent, RelayError>;

inline constexpr std::size_t EventChannelCapacity = 1024;

namespace detail {
struct ChannelState;
}

// Producer end; destroying it closes the channel once the queued events are taken.
class EventSender {
  public:
    explicit EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
    EventSender(EventSender&&) noexcept = default;
    EventSender& operator=(EventSender&&) noexcept = default;
    ~EventSender();

    // Waits while the channel is full. Hands the item back when the receiver has gone, or when
    // `stop` is requested while waiting.
    [[nodiscard]] std::expected<void, WatchResult> send(WatchResult item,
                                                        std::stop_token stop = {});

  private:
    std::shared_ptr<detail::ChannelState> state_;
};

// Consumer end, for one thread that sleeps in the given parker between events.
class EventReceiver {
  public:
    enum class Readiness { ready, empty, closed };

    explicit EventReceiver(std::shared_ptr<detail::ChannelState> state)
        : state_(std::move(state)) {}
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept = default;
    ~EventReceiver();

    // Whether an item waits; `closed` once the sender has gone and nothing is left.
    Readiness readiness() const;
    // The oldest item, freeing its place for a waiting sender.
    std::optional<WatchResult> tryReceive();

  private:
    std::shared_ptr<detail::ChannelState> state_;
};

// The bounded first-in-first-out channel from the watcher's thread to the relay, carrying events
// and the watcher's failure: the sender blocks while it is full, and a send wakes `parker` when
// the receiver may be sleeping in it.
struct EventChannel {
    static std::pair<EventSender, EventReceiver>
    create(Parker& parker, std::size_t capacity = EventChannelCapacity);
};

} // namespace tarnwick
