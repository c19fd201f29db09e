// Following the name: the path is looked at on every event in its folder (and on a timer while
// a notice is due or the folder is lost); a new file there is adopted, and the one it replaced is
// read out until it has been quiet for the grace period. A missing or unreadable source is waited
// for, and said once.

#include "relay/followed_files.hpp"
#include "relay/notices.hpp"
#include "source/file_identity.hpp"
#include "source/source_file.hpp"
#include "text/messages.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tarnwick {
void FollowedFiles::noticeMissing() {
    if (missingNoticeGiven_)
        return;
    printNotice(waitingForSourceNotice(absoluteSource));
    missingNoticeGiven_ = true;
}

Result<void> FollowedFiles::checkPath() {
    // The entry itself: a symbolic link put at the path is never taken for what it points to.
    struct stat status;
    if (::lstat(settings_.source.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return osFailure(errno);
        // Removed, not renamed: say once that the tool waits for it to come back.
        if (!files_.empty()) {
            const auto current = statusOf(files_.back().reader.descriptor());
            if (current && current->links == 0)
                noticeMissing();
        }
        return {};
    }
    const FileIdentity atPath{static_cast<std::uint64_t>(status.st_dev),
                              static_cast<std::uint64_t>(status.st_ino)};
    // A file already read is never read twice, whichever of ours the path names.
    const auto followed = [&](const FileIdentity& identity) {
        return std::ranges::any_of(files_, [&](const FollowedFile& file) {
            return file.record.file.identity == identity;
        });
    };
    if (followed(atPath))
        return {};
    // A file this user may not read yet, or a symbolic link (never followed), may be replaced
    // by one it can read: waited for, never the end of the run.
    auto opened = openSourceFileIfPresent(settings_.source);
    if (!opened && (opened.error().osError() == EACCES || opened.error().osError() == ELOOP)) {
        waitForReadable(opened.error());
        return {};
    }
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    if (!*opened)
        return {};
    auto known = knowFile(opened->get());
    if (!known)
        return std::unexpected(std::move(known.error()));
    if (followed(known->identity))
        return {};
    auto reader = SourceReader::resume(std::move(*opened), 0, settings_.encoding);
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    if (!files_.empty())
        files_.back().retireAt = clock_.now() + RotationGracePeriod;
    missingNoticeGiven_ = false;
    unreadableNoticeAt_.reset();
    // Recorded at once: a restart after a crash must know of this file to relay all of it.
    recordNow = true;
    return follow(std::move(*reader), {*known, 0, std::nullopt}, true);
}

void FollowedFiles::waitForReadable(const RelayError& reason) {
    unreadableReason_ = reason.message();
    if (!unreadableNoticeAt_)
        unreadableNoticeAt_ = clock_.now() + UnreadableNoticeAfter;
}

Result<void> FollowedFiles::watchFolder() {
    auto folder = watcher_->watchFolderFor(settings_.source);
    if (!folder) {
        // Not there yet: looked for again shortly. Anything else is a real failure.
        const int error = folder.error().osError();
        if (error != ENOENT && error != ENOTDIR)
            return std::unexpected(std::move(folder.error()));
        folderRetryAt_ = clock_.now() + LostFolderRetry;
        return {};
    }
    folderWatch_ = *folder;
    folderRetryAt_.reset();
    return {};
}

Result<void> FollowedFiles::folderGone() {
    watcher_->unwatch(folderWatch_);
    folderWatch_ = WatchId::none;
    folderRetryAt_ = clock_.now();
    return checkPathOnTime();
}

std::optional<Instant> FollowedFiles::nextPathCheck() const {
    if (unreadableNoticeAt_ && folderRetryAt_)
        return std::min(*unreadableNoticeAt_, *folderRetryAt_);
    return unreadableNoticeAt_ ? unreadableNoticeAt_ : folderRetryAt_;
}

Result<void> FollowedFiles::checkPathOnTime() {
    const Instant now = clock_.now();
    if (folderRetryAt_ && *folderRetryAt_ <= now) {
        if (auto watched = watchFolder(); !watched)
            return watched;
        if (folderRetryAt_)
            return {};
        if (auto checked = checkPath(); !checked)
            return checked;
    }
    if (unreadableNoticeAt_ && *unreadableNoticeAt_ <= now) {
        unreadableNoticeAt_ = Instant::max(); // said once, until a file is adopted
        printNotice(sourceUnreadableNotice(absoluteSource, UnreadableNoticeAfter.count(),
                                           unreadableReason_));
    }
    return {};
}

Result<void> FollowedFiles::retireQuietFiles() {
    const Instant now = clock_.now();
    for (auto& file : files_) {
        // A file waiting for room is read on once a batch has made some, however long that
        // takes: a line partly queued is never cut short.
        if (!file.retireAt || *file.retireAt > now || file.waitingForRoom)
            continue;
        if (auto read = ingest(file); !read)
            return read;
        if (file.retireAt > now || file.readPending || file.waitingForRoom)
            continue;
        // Quiet: no more reading. Its record stays until all of it is written.
        watcher_->unwatch(file.watch);
        file.retireAt.reset();
        file.closing = true;
        releaseHeldBack();
    }
    return {};
}

} // namespace tarnwick
