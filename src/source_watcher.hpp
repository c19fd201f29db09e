#pragma once

#include "event_channel.hpp"
#include "relay_error.hpp"
#include "unique_fd.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick {

// IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_OPEN | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE
// | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF: the relay's own reads (IN_ACCESS,
// IN_CLOSE_NOWRITE) raise nothing.
inline constexpr std::uint32_t SourceWatchMask = 0xFEE;

using WatchResult = std::expected<ChangeEvent, RelayError>;
// Runs on the watcher's thread, one result at a time, in order. It may block; once `stop` is
// requested it must return promptly.
using WatchCallback = std::move_only_function<void(WatchResult, std::stop_token stop)>;

// The events one inotify record of the watched path stands for, in their fixed order.
// `path` is the watched path; `isDirectory` was recorded when the watch was made.
std::vector<ChangeEvent> eventsForRecord(std::uint32_t mask, std::uint32_t nameLength,
                                         const std::string& path, bool isDirectory);

// "message" alone, or "message about [\"path\", ...]" with each path escaped.
std::string watchErrorMessage(std::string_view message, const std::vector<std::string>& paths);
// A path in double quotes, with quotes, backslashes, non-printable characters and bytes that
// are not UTF-8 written as escapes.
std::string quotePath(std::string_view path);

// An inotify instance and the thread that reads it.
class SourceWatcher {
  public:
    static Result<SourceWatcher> launch(WatchCallback callback);
    SourceWatcher(SourceWatcher&&) noexcept;
    SourceWatcher& operator=(SourceWatcher&&) = delete;
    ~SourceWatcher();

    // One non-recursive watch on `path`, made absolute against the working directory.
    Result<void> watch(std::string_view path);
    // Asks the thread to end; destroying the watcher also waits for it.
    void stop();

  private:
    struct State;
    SourceWatcher(std::unique_ptr<State> state, std::jthread thread);
    static void readRecords(State& state, std::stop_token stop);

    std::unique_ptr<State> state_;
    std::jthread thread_; // after the state it reads, so it ends first
};

// The relay's callback: watcher errors are dropped, events go into the channel, and an event
// the relay no longer wants is dropped too.
WatchCallback forwardEvent(EventSender sender);

} // namespace tarnwick
