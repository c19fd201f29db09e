#pragma once

// The inotify watcher: turns the kernel's records about watched files and folders into
// ChangeEvents. It has no thread: the relay's own thread sleeps with its descriptor in view and
// reads the records when they come.

#include "linux/relay_error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    // The watched path, absolute; none for a rescan. Shared with the watch, so reading an event
    // costs no allocation.
    std::shared_ptr<const std::string> path;
    bool rescan = false; // the kernel dropped events
    WatchId watch = WatchId::none;
};

using WatchedPath = std::shared_ptr<const std::string>;

// Adds to `events` the events one inotify record of the watched path stands for, in their fixed
// order. `path` is the watched path; `isDirectory` was recorded when the watch was made.
void eventsForRecord(std::uint32_t mask, std::uint32_t nameLength, const WatchedPath& path,
                     bool isDirectory, std::vector<ChangeEvent>& events);
// The event a record from a watched folder stands for when it concerns the entry `path`: a name
// coming in (IN_CREATE, IN_MOVED_TO) is a `create`, one leaving (IN_DELETE, IN_MOVED_FROM) a
// `remove`, a change of its owner or mode (IN_ATTRIB) a `modify`; nothing for other records.
std::optional<ChangeEvent> entryEventForRecord(std::uint32_t mask, const WatchedPath& path);

// An inotify instance and any number of watches on it. Every event carries the WatchId of the
// watch it came from and that watch's path, made absolute against the working directory when the
// watch was made.
class SourceWatcher {
  public:
    [[nodiscard]] static Result<SourceWatcher> create();
    // A watcher without an inotify instance, for when none is to be had: watches are kept (so
    // their ids and paths stay valid) but no event ever comes; its user looks on a timer.
    static SourceWatcher withoutInstance();
    SourceWatcher(SourceWatcher&&) noexcept;
    SourceWatcher& operator=(SourceWatcher&&) = delete;
    ~SourceWatcher();

    // Readable while records wait to be read; -1 without an instance.
    int descriptor() const;
    // Reads the records waiting now, if any, and adds the events they stand for to `events`, in
    // order. True when one read could not take them all, so more may wait. A failed read (other
    // than EINTR or EAGAIN) is the watcher's end.
    [[nodiscard]] Result<bool> readEvents(std::vector<ChangeEvent>& events);

    // The very file open as `fd`, whatever its names become (through /proc/self/fd); events
    // carry `displayPath`, which errors name too.
    [[nodiscard]] Result<WatchId> watchOpenFile(int fd, const std::string& displayPath);
    // The folder of `path`, reporting only the entry named like its last component, as `create`,
    // `remove` and `modify` events carrying `path` (absolute), which errors name too. The folder
    // itself moved away or removed is one `remove` event of detail `folderGone`.
    [[nodiscard]] Result<WatchId> watchFolderFor(const std::string& path);
    // One non-recursive watch on whatever `path` names now.
    [[nodiscard]] Result<WatchId> watch(std::string_view path);
    // Ends a watch; events already read may still carry its id.
    void unwatch(WatchId watch);

  private:
    struct State;
    explicit SourceWatcher(std::unique_ptr<State> state);
    struct Subscription;
    [[nodiscard]] Result<WatchId> add(const std::string& target, std::uint32_t mask,
                                      Subscription subscription);

    std::unique_ptr<State> state_;
};

} // namespace tarnwick
