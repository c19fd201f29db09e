/*
 * Keeps a set of inotify watches and turns the kernel's raw records into change events tagged with
 * the watch they belong to. The watch methods make their path absolute and hand add() a
 * subscription, which is filed in State under the descriptor the kernel returns. readEvents()
 * looks a record's descriptor up there, lets the subscriptions under it translate the record
 * through eventsForRecord() or entryEventForRecord(), and stamps the ids. State has no lock, so
 * calls on one watcher must not overlap. A watcher without an instance files its watches in the
 * same way, under made-up descriptors.
 */
#include "source/source_watcher.hpp"

#include "linux/file_paths.hpp"
#include "linux/system_calls.hpp"
#include "text/escape.hpp"
#include "text/messages.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

// One watch as add() files it. Its `id` stays `none` until add() succeeds, and `path` is shared
// with the events, so they can outlive the watch.
struct SourceWatcher::Subscription {
    WatchId id = WatchId::none;
    WatchedPath path;    // what its events carry
    bool folder = false; // reports the entry `name` of a watched folder, nothing else
    std::string name;
    bool isDirectory = false; // of a watched file, when the watch was made
};

struct SourceWatcher::State {
    UniqueFd inotify;
    // The kernel gives one descriptor per watched inode, so watches may share one.
    std::map<int, std::vector<Subscription>> subscriptions;
    // Ids start at 1 because add() increments before use, which leaves 0 for WatchId::none.
    // Without an instance the made-up descriptors come from this counter too.
    std::uint64_t lastId = 0;
    alignas(inotify_event) char buffer[64 * 1024];
};

void eventsForRecord(std::uint32_t mask, std::uint32_t nameLength, const WatchedPath& path,
                     bool isDirectory, std::vector<ChangeEvent>& events) {
    if (mask & IN_Q_OVERFLOW) {
        events.push_back({ChangeKind::other, ChangeDetail::none, {}, true});
        return;
    }
    // Records about entries of a watched folder: the relay follows a file, not a folder's entries.
    if (nameLength > 0)
        return;
    struct Mapping {
        std::uint32_t bit;
        ChangeKind kind;
        ChangeDetail detail;
    };
    static constexpr std::array table{
        Mapping{IN_MOVE_SELF, ChangeKind::modify, ChangeDetail::renameFrom},
        Mapping{IN_DELETE_SELF, ChangeKind::remove, ChangeDetail::fileEntry},
        Mapping{IN_MODIFY, ChangeKind::modify, ChangeDetail::data},
        Mapping{IN_CLOSE_WRITE, ChangeKind::access, ChangeDetail::closedWrite},
        Mapping{IN_ATTRIB, ChangeKind::modify, ChangeDetail::metadata},
        Mapping{IN_OPEN, ChangeKind::access, ChangeDetail::opened},
    };
    // Bits are tested in table order: a mask of IN_ATTRIB and IN_MODIFY gives data first, then
    // metadata. One record may thus add several events, or none, as for a bare IN_IGNORED.
    for (const auto& mapping : table) {
        if (!(mask & mapping.bit))
            continue;
        ChangeDetail detail = mapping.detail;
        if (mapping.bit == IN_DELETE_SELF && isDirectory)
            detail = ChangeDetail::folderEntry;
        events.push_back({mapping.kind, detail, path, false});
    }
}

std::optional<ChangeEvent> entryEventForRecord(std::uint32_t mask, const WatchedPath& path) {
    // The kernel sets IN_ISDIR when the entry is itself a folder. The two move cases do not use
    // this: their detail says which way the name moved.
    const ChangeDetail entry =
        mask & IN_ISDIR ? ChangeDetail::folderEntry : ChangeDetail::fileEntry;
    if (mask & IN_CREATE)
        return ChangeEvent{ChangeKind::create, entry, path, false};
    if (mask & IN_MOVED_TO)
        return ChangeEvent{ChangeKind::create, ChangeDetail::renameTo, path, false};
    if (mask & IN_DELETE)
        return ChangeEvent{ChangeKind::remove, entry, path, false};
    if (mask & IN_MOVED_FROM)
        return ChangeEvent{ChangeKind::remove, ChangeDetail::renameFrom, path, false};
    if (mask & IN_ATTRIB)
        return ChangeEvent{ChangeKind::modify, ChangeDetail::metadata, path, false};
    return std::nullopt;
}

// For overwrite: the read buffer is left as it is, so only the pages reads fill are touched
// (value-initialised, all 64 KiB of it would be zeroed in every instance).
Result<SourceWatcher> SourceWatcher::create() {
    // Members with initialisers still get them, so lastId is 0 and the map is empty; only the
    // buffer's bytes start out indeterminate.
    auto state = std::make_unique_for_overwrite<State>();
    // Non-blocking, so that readEvents() gets EAGAIN and returns false when nothing waits, instead
    // of putting its caller to sleep.
    state->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!state->inotify)
        return osFailure(errno);
    return SourceWatcher(std::move(state));
}

SourceWatcher SourceWatcher::withoutInstance() {
    return SourceWatcher(std::make_unique_for_overwrite<State>());
}

SourceWatcher::SourceWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as its unique_ptr needs. A moved-from watcher has a
// null state_, so the only thing left to do with it is to destroy it.
SourceWatcher::SourceWatcher(SourceWatcher&&) noexcept = default;
SourceWatcher::~SourceWatcher() = default;

int SourceWatcher::descriptor() const {
    return state_->inotify.get();
}

Result<WatchId> SourceWatcher::add(const std::string& target, std::uint32_t mask,
                                   Subscription subscription) {
    // IN_MASK_ADD: a second watch on the same inode keeps the first one's events coming.
    // Without an instance each watch is a key of its own that no record names.
    const int descriptor = state_->inotify ? ::inotify_add_watch(state_->inotify.get(),
                                                                 target.c_str(), mask | IN_MASK_ADD)
                                           : -static_cast<int>(state_->lastId + 1);
    if (state_->inotify && descriptor < 0) {
        // Saved first, since building the message strings may change errno.
        const int error = errno;
        const std::string message = error == ENOSPC   ? std::string(WatchLimitReached)
                                    : error == ENOENT ? std::string(NoPathFound)
                                                      : osErrorText(error);
        return std::unexpected(
            RelayError::withOsError(watchErrorMessage(message, {*subscription.path}), error));
    }
    // Only a successful add uses up an id. It replaces the WatchId::none that the callers pass as
    // a filler.
    subscription.id = static_cast<WatchId>(++state_->lastId);
    const WatchId id = subscription.id;
    // When the kernel returns a descriptor already in the map, as for two paths to one inode, this
    // joins the existing list and later records serve both watches.
    state_->subscriptions[descriptor].push_back(std::move(subscription));
    return id;
}

Result<WatchId> SourceWatcher::watchOpenFile(int fd, const std::string& displayPath) {
    auto absolute = absolutePath(displayPath);
    if (!absolute)
        return std::unexpected(std::move(absolute.error()));
    // Asked of the descriptor, not the path, since displayPath may by now name another file or
    // nothing.
    struct stat status;
    if (::fstat(fd, &status) < 0)
        return osFailure(errno);
    // The descriptor's link in /proc names the open file itself, even once renamed or removed.
    return add("/proc/self/fd/" + std::to_string(fd), SourceWatchMask,
               {WatchId::none,
                std::make_shared<const std::string>(std::move(*absolute)),
                false,
                {},
                S_ISDIR(status.st_mode)});
}

Result<WatchId> SourceWatcher::watchFolderFor(const std::string& path) {
    auto absolute = absolutePath(path);
    if (!absolute)
        return std::unexpected(std::move(absolute.error()));
    // A view into *absolute, so it must not be used once that string is moved from below.
    // "/var/log/app/" is trimmed to "/var/log/app", which makes "app" the entry to look for; a
    // lone "/" keeps its slash. Only the view is trimmed: events carry *absolute as it was.
    std::string_view trimmed = *absolute;
    while (trimmed.size() > 1 && trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    PathParts parts = splitPath(trimmed);
    // Records name real entries, so a watch for "." or ".." could not match, and an empty name
    // would match records about the folder itself.
    if (parts.name.empty() || parts.name == "." || parts.name == "..")
        return failure(watchErrorMessage(osErrorText(EINVAL), {*absolute}));
    // IN_ONLYDIR makes the kernel refuse with ENOTDIR when the folder part names something else.
    return add(parts.folder, FolderWatchMask | IN_ONLYDIR,
               {WatchId::none, std::make_shared<const std::string>(std::move(*absolute)), true,
                std::move(parts.name), false});
}

Result<WatchId> SourceWatcher::watch(std::string_view path) {
    auto absolute = absolutePath(path);
    if (!absolute)
        return std::unexpected(std::move(absolute.error()));
    struct stat status;
    // A failed stat is no error here: isDirectory is then false, and add() reports what keeps the
    // path from being watched.
    const bool isDirectory = ::stat(absolute->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    return add(
        *absolute, SourceWatchMask,
        {WatchId::none, std::make_shared<const std::string>(*absolute), false, {}, isDirectory});
}

// Searches the lists one by one, since the map is keyed by descriptor and not by id. Ids are
// unique, so the first hit ends the search; an unknown id, or one whose watch the kernel already
// dropped, changes nothing.
void SourceWatcher::unwatch(WatchId watch) {
    for (auto at = state_->subscriptions.begin(); at != state_->subscriptions.end(); ++at) {
        auto& list = at->second;
        if (std::erase_if(list, [&](const Subscription& s) { return s.id == watch; }) == 0)
            continue;
        // The kernel's watch goes only with the last of the watches that share it.
        if (list.empty()) {
            // The kernel answers the removal with an IN_IGNORED record. By the time that is read
            // the key is gone, so readEvents() passes over it.
            if (state_->inotify)
                ::inotify_rm_watch(state_->inotify.get(), at->first);
            // This invalidates `at` and `list`; the return below keeps the loop from advancing a
            // dead iterator.
            state_->subscriptions.erase(at);
        }
        return;
    }
}

Result<bool> SourceWatcher::readEvents(std::vector<ChangeEvent>& events) {
    State& state = *state_;
    if (!state.inotify)
        return false;
    // The length also decides the final result: with a 16-byte header and NAME_MAX of 255 the
    // largest record is 272 bytes, so a read of more than 65264 of the 65536 bytes returns true.
    const ssize_t length = retryOnInterrupt(
        [&] { return ::read(state.inotify.get(), state.buffer, sizeof state.buffer); });
    if (length < 0) {
        if (errno == EAGAIN)
            return false;
        return osFailure(errno);
    }
    for (ssize_t offset = 0; offset < length;) {
        inotify_event record;
        // Copied out, so the record's alignment in the buffer does not matter. record.len counts
        // the name with its padding: for "app.log", padded to 16 bytes, the next record starts 32
        // bytes on.
        std::memcpy(&record, state.buffer + offset, sizeof record);
        const char* name = state.buffer + offset + sizeof record;
        offset += static_cast<ssize_t>(sizeof record + record.len);
        // Has to come before the lookup: an overflow record carries descriptor -1, which no watch
        // of a live instance has, so the loss would go unreported. Its event keeps WatchId::none.
        if (record.mask & IN_Q_OVERFLOW) {
            events.push_back({ChangeKind::other, ChangeDetail::none, {}, true});
            continue;
        }
        // Records may still be queued for a watch that has since ended; they find no key and are
        // dropped.
        const auto found = state.subscriptions.find(record.wd);
        if (found == state.subscriptions.end())
            continue;
        // The name is padded with null bytes, so strnlen finds its real end. With record.len 0 the
        // view is empty, which marks a record about the watched inode itself.
        const std::string_view entry(name, ::strnlen(name, record.len));
        for (const auto& subscription : found->second) {
            // Watches that share a descriptor share one kernel mask, so each kind must pass over
            // records the other asked for: a folder watch picks by name, a file watch drops
            // records that have one.
            if (subscription.folder) {
                // Other records about the folder, such as its own IN_ATTRIB, go on to the name
                // comparison and fail it, because subscription.name is never empty.
                const bool gone =
                    entry.empty() && (record.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) != 0;
                auto event = gone ? std::optional<ChangeEvent>(
                                        ChangeEvent{ChangeKind::remove, ChangeDetail::folderGone,
                                                    subscription.path, false})
                             : entry == subscription.name
                                 ? entryEventForRecord(record.mask, subscription.path)
                                 : std::nullopt;
                if (event) {
                    event->watch = subscription.id;
                    events.push_back(std::move(*event));
                }
                continue;
            }
            // `events` may already hold events of earlier records or calls, so only those from
            // this index on get this id.
            const std::size_t first = events.size();
            eventsForRecord(record.mask, record.len, subscription.path, subscription.isDirectory,
                            events);
            for (std::size_t i = first; i < events.size(); ++i)
                events[i].watch = subscription.id;
        }
        // The kernel has dropped this watch (its file is gone); its descriptor may be reused.
        if (record.mask & IN_IGNORED)
            state.subscriptions.erase(found);
    }
    // A read takes only whole records: when the room left could not hold the largest, more may
    // wait.
    return static_cast<std::size_t>(length) + sizeof(inotify_event) + NAME_MAX + 1 >
           sizeof state.buffer;
}

} // namespace tarnwick
