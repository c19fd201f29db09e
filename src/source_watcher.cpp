/*
 * Watches a path with inotify on a thread of its own and passes changes to a callback as
 * ChangeEvents. launch() opens the inotify instance and an eventfd, then starts readRecords(),
 * which polls both; watch() adds the kernel's watch and stores the path that events will carry.
 * The two sides meet in State, where a mutex covers the path and its folder flag. stop() requests
 * the stop and writes the eventfd to end the poll, but does not wait for the thread. The text
 * helpers quote paths so that error messages show unusual bytes as escapes.
 */
#include "source_watcher.hpp"

#include "utf8.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarnwick {

// The thread holds a reference to this object, so it lives on the heap, where its address stays
// the same when the watcher is moved.
struct SourceWatcher::State {
    UniqueFd inotify;
    // readRecords() polls this but never reads it, so once written it stays readable and is
    // noticed even if the thread was not in poll() at that moment.
    UniqueFd stopFd;
    WatchCallback callback;
    std::mutex mutex; // guards the fields below, set by watch() while the thread may read
    std::string path;
    bool isDirectory = false;
};

namespace {

bool isPrintable(char32_t c) {
    // Control characters: C0, DEL and C1. 0x9F is escaped, 0xA0 is not.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return false;
    // Invisible formatting characters that would hide what a path really holds.
    return c != 0xAD && !(c >= 0x200B && c <= 0x200F) && !(c >= 0x2028 && c <= 0x202E) &&
           !(c >= 0x2060 && c <= 0x2064) && c != 0xFEFF;
}

// Length of the valid UTF-8 character at the start of `bytes`, 0 when there is none.
std::size_t characterLength(std::string_view bytes, char32_t& code) {
    // The caller must pass at least one byte. A stray continuation byte such as 0x80 is given
    // length 2 here and then refused by the check below.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length > bytes.size() || !isValidUtf8(bytes.substr(0, length)))
        return 0;
    // The mask strips the length bits of the lead byte. For "é", bytes C3 A9, it is 0x7F >> 2 =
    // 0x1F, which leaves 3; shifting that by 6 and adding 0x29 gives 0xE9.
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        code = (code << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    return length;
}

// `prefix` and the value in lower-case hexadecimal, at least `width` digits.
std::string hexEscape(std::string_view prefix, std::uint32_t value, int width) {
    // A 32-bit value needs at most 8 digits and the callers pass widths of 0 and 2, so this is
    // room enough. Value 7 gives "07" at width 2 and "7" at width 0.
    char digits[16];
    const int length = std::snprintf(digits, sizeof digits, "%0*x", width, value);
    return std::string(prefix) + std::string(digits, static_cast<std::size_t>(length));
}

} // namespace

std::string quotePath(std::string_view path) {
    std::string quoted = "\"";
    while (!path.empty()) {
        char32_t code = 0;
        const std::size_t length = characterLength(path, code);
        // Only one byte is dropped, so a valid character right behind a bad byte is still
        // recognised: bytes FF 41 give \xffA.
        if (length == 0) {
            quoted += hexEscape("\\x", static_cast<unsigned char>(path[0]), 2);
            path.remove_prefix(1);
            continue;
        }
        // Escaping the backslash as well keeps a real one apart from the escapes added here.
        if (code == '"' || code == '\\')
            quoted += {'\\', static_cast<char>(code)};
        else if (code == '\n')
            quoted += "\\n";
        else if (code == '\r')
            quoted += "\\r";
        else if (code == '\t')
            quoted += "\\t";
        else if (!isPrintable(code))
            quoted += hexEscape("\\u{", code, 0) + "}";
        else
            quoted += path.substr(0, length);
        path.remove_prefix(length);
    }
    return quoted + "\"";
}

// With one path the result reads: No path was found. about ["/var/log/app.log"]. Without paths the
// message stays as it is.
std::string watchErrorMessage(std::string_view message, const std::vector<std::string>& paths) {
    std::string text(message);
    if (paths.empty())
        return text;
    text += " about [";
    for (std::size_t i = 0; i < paths.size(); ++i)
        text += (i ? ", " : "") + quotePath(paths[i]);
    return text + "]";
}

std::vector<ChangeEvent> eventsForRecord(std::uint32_t mask, std::uint32_t nameLength,
                                         const std::string& path, bool isDirectory) {
    std::vector<ChangeEvent> events;
    // An overflow means that records were lost, for no path in particular, so the event has no
    // path and its rescan flag is set.
    if (mask & IN_Q_OVERFLOW) {
        events.push_back({ChangeKind::other, ChangeDetail::none, {}, true});
        return events;
    }
    // Records about entries of a watched folder: the relay follows a file, not a folder's entries.
    if (nameLength > 0)
        return events;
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
    // The table fixes the order of events when several bits are set: IN_MOVE_SELF with IN_ATTRIB
    // gives the rename first, then the metadata change.
    for (const auto& mapping : table) {
        if (!(mask & mapping.bit))
            continue;
        ChangeDetail detail = mapping.detail;
        if (mapping.bit == IN_DELETE_SELF && isDirectory)
            detail = ChangeDetail::folderEntry;
        events.push_back({mapping.kind, detail, {path}, false});
    }
    return events;
}

Result<SourceWatcher> SourceWatcher::launch(WatchCallback callback) {
    auto state = std::make_unique<State>();
    state->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!state->inotify)
        return osFailure(errno);
    state->stopFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->stopFd)
        return osFailure(errno);
    state->callback = std::move(callback);
    // The thread gets a reference to the object itself, not to the local unique_ptr, which is
    // moved from as soon as the thread exists.
    State& shared = *state;
    // jthread's constructor throws system_error when no thread can be started. State is then freed
    // on return, with no thread using it.
    try {
        std::jthread thread([&shared](std::stop_token stop) { readRecords(shared, stop); });
        return SourceWatcher(std::move(state), std::move(thread));
    } catch (const std::system_error& error) {
        return osFailure(error.code().value());
    }
}

SourceWatcher::SourceWatcher(std::unique_ptr<State> state, std::jthread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}
SourceWatcher::SourceWatcher(SourceWatcher&&) noexcept = default;
SourceWatcher::~SourceWatcher() {
    // Joining is left to thread_, whose own destructor waits for readRecords() to return.
    stop();
}

void SourceWatcher::stop() {
    // A moved-from watcher has neither state nor thread, so there is nothing to stop.
    if (!state_ || !thread_.joinable())
        return;
    thread_.request_stop();
    const std::uint64_t one = 1;
    // The stop request alone would not wake a poll() that has no timeout. The result can be
    // ignored: a full counter makes this write fail with EAGAIN, and then the eventfd is readable
    // anyway.
    [[maybe_unused]] auto written = ::write(state_->stopFd.get(), &one, sizeof one);
}

Result<void> SourceWatcher::watch(std::string_view path) {
    std::string absolute(path);
    // A relative path is only joined to the working directory, not normalised: "../a.log" in
    // "/srv/x" becomes "/srv/x/../a.log".
    if (!path.starts_with('/')) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return osFailure(errno);
        absolute = std::string(cwd) + "/" + absolute;
    }
    // Taken before the kernel's watch is added: a record may arrive at once, and readRecords()
    // must then wait until path and isDirectory are set.
    std::lock_guard lock(state_->mutex);
    if (::inotify_add_watch(state_->inotify.get(), absolute.c_str(), SourceWatchMask) < 0) {
        const int error = errno;
        const std::string message = error == ENOSPC   ? "OS file watch limit reached."
                                    : error == ENOENT ? "No path was found."
                                                      : osErrorText(error);
        return failure(watchErrorMessage(message, {absolute}));
    }
    struct stat status;
    if (::stat(absolute.c_str(), &status) < 0)
        return osFailure(errno);
    state_->path = std::move(absolute);
    state_->isDirectory = S_ISDIR(status.st_mode);
    return {};
}

void SourceWatcher::readRecords(State& state, std::stop_token stop) {
    pthread_setname_np(pthread_self(), "tarnwick-watch");
    alignas(inotify_event) char buffer[64 * 1024];
    std::array<pollfd, 2> waits{pollfd{state.inotify.get(), POLLIN, 0},
                                pollfd{state.stopFd.get(), POLLIN, 0}};
    while (!stop.stop_requested()) {
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            // Errors go to the callback and the loop goes on; only a stop ends it. EINTR is not
            // reported.
            if (errno != EINTR)
                state.callback(std::unexpected(RelayError::fromErrno(errno)), stop);
            continue;
        }
        // Looked at before the records, so that a stop wins when both are ready.
        if (waits[1].revents)
            return;
        const ssize_t length = ::read(state.inotify.get(), buffer, sizeof buffer);
        if (length < 0) {
            if (errno != EINTR && errno != EAGAIN)
                state.callback(std::unexpected(RelayError::fromErrno(errno)), stop);
            continue;
        }
        // Copied once per read and unlocked before the callbacks, so a slow callback does not hold
        // up watch(), and one that calls watch() does not deadlock.
        std::unique_lock lock(state.mutex);
        const std::string path = state.path;
        const bool isDirectory = state.isDirectory;
        lock.unlock();
        // A stop is noticed between records; the events of a record already begun are still
        // delivered.
        for (ssize_t offset = 0; offset < length && !stop.stop_requested();) {
            inotify_event record;
            std::memcpy(&record, buffer + offset, sizeof record);
            offset += static_cast<ssize_t>(sizeof record + record.len);
            for (auto& event : eventsForRecord(record.mask, record.len, path, isDirectory))
                state.callback(std::move(event), stop);
        }
    }
}

WatchCallback forwardEvent(EventSender sender) {
    // Only events are sent on; an error result ends here. The lambda owns the sender, and is
    // mutable so that send() can be called on it as non-const.
    return [sender = std::move(sender)](WatchResult result, std::stop_token stop) mutable {
        if (result)
            (void)sender.send(std::move(*result), stop);
    };
}

} // namespace tarnwick
