#pragma once

// The inotify watcher: a thread that turns the kernel's records about watched files and folders
// into ChangeEvents for the relay.

#include "linux/relay_error.hpp"
#include "source/event_channel.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick {

// Runs on the watcher's thread, one result at a time, in order. It may block; once `stop` is
// requested it must return promptly.
using WatchCallback = std::move_only_function<void(WatchResult, std::stop_token stop)>;

// The events one inotify record of the watched path stands for, in their fixed order.
// `path` is the watched path; `isDirectory` was recorded when the watch was made.
std::vector<ChangeEvent> eventsForRecord(std::uint32_t mask, std::uint32_t nameLength,
                                         const std::string& path, bool isDirectory);
// The event a record from a watched folder stands for when it concerns the entry `path`: a name
// coming in (IN_CREATE, IN_MOVED_TO) is a `create`, one leaving (IN_DELETE, IN_MOVED_FROM) a
// `remove`, a change of its owner or mode (IN_ATTRIB) a `modify`; nothing for other records.
std::optional<ChangeEvent> entryEventForRecord(std::uint32_t mask, const std::string& path);

// An inotify instance, the thread that reads it, and any number of watches on it. Every event
// carries the WatchId of the watch it came from and that watch's path, made absolute against the
// working directory when the watch was made. A read of the instance that fails (other than
// EINTR or EAGAIN) is handed to the callback once, and the thread ends.
class SourceWatcher {
  public:
    // A thread that cannot be started is a fatal stop (see threadStartFailed).
    [[nodiscard]] static Result<SourceWatcher> launch(WatchCallback callback);
    SourceWatcher(SourceWatcher&&) noexcept;
    SourceWatcher& operator=(SourceWatcher&&) = delete;
    ~SourceWatcher();

    // The very file open as `fd`, whatever its names become (through /proc/self/fd); events
    // carry `displayPath`, which errors name too.
    [[nodiscard]] Result<WatchId> watchOpenFile(int fd, const std::string& displayPath);
    // The folder of `path`, reporting only the entry named like its last component, as `create`,
    // `remove` and `modify` events carrying `path` (absolute), which errors name too. The folder
    // itself moved away or removed is one `remove` event of detail `folderGone`.
    [[nodiscard]] Result<WatchId> watchFolderFor(const std::string& path);
    // One non-recursive watch on whatever `path` names now.
    [[nodiscard]] Result<WatchId> watch(std::string_view path);
    // Ends a watch; events already read may still arrive with its id.
    void unwatch(WatchId watch);
    // Asks the thread to end; destroying the watcher also waits for it.
    void stop();

  private:
    struct State;
    SourceWatcher(std::unique_ptr<State> state, std::jthread thread);
    struct Subscription;
    [[nodiscard]] Result<WatchId> add(const std::string& target, std::uint32_t mask,
                                      Subscription subscription);
    static void readRecords(State& state, std::stop_token stop);

    std::unique_ptr<State> state_;
    std::jthread thread_; // after the state it reads, so it ends first
};

// The relay's callback: events and the watcher's failure go into the channel; what the relay no
// longer wants is dropped.
WatchCallback forwardEvent(EventSender sender);

} // namespace tarnwick
