#include "destination/destination_file.hpp"

#include "linux/file_paths.hpp"
#include "linux/system_calls.hpp"
#include "text/messages.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// As many links as the kernel follows in one lookup; more is reported as it would report them.
constexpr int MaxLinkHops = 40;
// Times the destination may appear, vanish or change kind between two of our own calls before
// the last error is reported.
constexpr int MaxRaces = 8;

// O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of blocking the open.
// O_NOCTTY: a terminal named as destination is refused, never made the controlling one.
// O_NOFOLLOW: a symbolic link is followed below, by hand, only once its owner is known.
constexpr int LookupFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
constexpr int AppendFlags = O_WRONLY | O_APPEND | LookupFlags;
constexpr int ReadFlags = O_RDONLY | LookupFlags;

std::unexpected<RelayError> refusal(std::string_view what, const std::string& path) {
    return failure(refusalMessage(what, path));
}

int openAt(int folder, const char* name, int flags, mode_t mode = 0) {
    return retryOnInterrupt([&] { return ::openat(folder, name, flags, mode); });
}

[[nodiscard]] Result<struct stat> linkStatus(int fd) {
    struct stat status;
    if (::fstat(fd, &status) < 0)
        return osFailure(errno);
    return status;
}

// `relative` as seen from `folder`; an empty folder is the working directory.
std::string joined(const std::string& folder, const std::string& relative) {
    if (relative.empty())
        return folder.empty() ? "." : folder;
    if (folder.empty() || relative.starts_with('/'))
        return relative;
    return folder.ends_with('/') ? folder + relative : folder + "/" + relative;
}

// Where a name is being looked up: the working directory, or a folder opened on the way.
struct Folder {
    UniqueFd fd;
    std::string path; // for the directory sync after a create; empty for the working directory

    int get() const { return fd ? fd.get() : AT_FDCWD; }
};

[[nodiscard]] Result<OpenedDestination> checkedDestination(UniqueFd fd, std::string createdIn,
                                                           const std::string& path,
                                                           std::span<const FileIdentity> sources) {
    const auto status = statusOf(fd.get());
    if (!status)
        return std::unexpected(status.error());
    if (!status->regular)
        return refusal(DestinationNotRegular, path);
    if (std::find(sources.begin(), sources.end(), status->identity) != sources.end())
        return refusal(DestinationIsSource, path);
    return OpenedDestination{std::move(fd), std::move(createdIn)};
}

} // namespace

// Each step looks `name` up in `folder` without following a final symbolic link. A link is
// opened itself (O_PATH), its owner read from that descriptor and its target read from the same
// descriptor, so the link judged is the link followed even if the name is swapped meanwhile; the
// target is then looked up from the folder that holds the link.
//
// Limits: links among the folders on the way (the destination's own folders and those of a
// target) are followed by the kernel under its own rules, not this one, so a user who can
// replace one of those folders still chooses where the file is; keep the destination's folders
// writable by trusted users only. Opening a device node (to learn that it is one) may have the
// effects its driver gives to an open.
Result<OpenedDestination> openDestinationFile(const std::string& path,
                                              std::span<const FileIdentity> sources,
                                              DestinationAccess access) {
    const int flags = access == DestinationAccess::append ? AppendFlags : ReadFlags;
    Folder folder;
    // The path itself until a link is followed: every batch opens the destination, and the
    // common case copies nothing.
    std::string followed;
    const std::string* name = &path;
    int hops = 0;
    for (int races = 0;; ++races) {
        if (races > MaxRaces)
            return osFailure(EEXIST);
        // The common case: an existing plain file, one open and one fstat.
        if (UniqueFd fd(openAt(folder.get(), name->c_str(), flags)); fd)
            return checkedDestination(std::move(fd), {}, path, sources);
        const int error = errno;
        if (error == ENXIO) // a FIFO without a reader, a socket, a device without a driver
            return refusal(DestinationNotRegular, path);
        if (error == ENOENT && access == DestinationAccess::read)
            return OpenedDestination{};
        if (error == ENOENT) {
            // O_EXCL: "created" is true only when this very call made the file.
            UniqueFd fd(openAt(folder.get(), name->c_str(), AppendFlags | O_CREAT | O_EXCL, 0666));
            if (fd)
                return checkedDestination(
                    std::move(fd), joined(folder.path, splitPath(*name).folder), path, sources);
            if (errno != EEXIST)
                return osFailure(errno);
            continue; // made by someone else meanwhile: look again
        }
        if (error != ELOOP)
            return osFailure(error);

        // A symbolic link as the last component: judge it through a descriptor of its own.
        auto [folderPart, last] = splitPath(*name);
        if (!folderPart.empty()) {
            UniqueFd inner(
                openAt(folder.get(), folderPart.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!inner)
                return osFailure(errno);
            folder = Folder{std::move(inner), joined(folder.path, folderPart)};
        }
        followed = std::move(last);
        name = &followed;
        UniqueFd link(openAt(folder.get(), followed.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!link) {
            if (errno == ENOENT)
                continue; // removed meanwhile: look again
            return osFailure(errno);
        }
        auto status = linkStatus(link.get());
        if (!status)
            return std::unexpected(std::move(status.error()));
        if (!S_ISLNK(status->st_mode))
            continue; // replaced meanwhile: look again
        if (status->st_uid != ::geteuid() && status->st_uid != 0)
            return refusal(ForeignSymbolicLink, path);
        if (++hops > MaxLinkHops)
            return osFailure(ELOOP);
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(link.get(), "", target, sizeof target);
        if (length < 0)
            return osFailure(errno);
        if (length == 0)
            return osFailure(ENOENT);
        if (static_cast<std::size_t>(length) == sizeof target)
            return osFailure(ENAMETOOLONG);
        followed.assign(target, static_cast<std::size_t>(length));
        --races; // following a link is progress, not a race
    }
}

Result<DestinationFile> DestinationFile::openForAppend(const std::string& path,
                                                       std::span<const FileIdentity> sources) {
    auto opened = openDestinationFile(path, sources);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    return DestinationFile(std::move(opened->fd), std::move(opened->createdIn));
}

Result<void> DestinationFile::append(std::span<const char> text) {
    const iovec whole{const_cast<char*>(text.data()), text.size()};
    return appendLines({&whole, 1});
}

Result<void> DestinationFile::sync() {
    if (retryOnInterrupt([&] { return ::fdatasync(fd_.get()); }) < 0)
        return osFailure(errno);
    if (createdIn_.empty())
        return {};
    return syncFolder(createdIn_);
}

Result<WrittenFile> DestinationFile::describe() const {
    const auto status = statusOf(fd_.get());
    if (!status)
        return std::unexpected(status.error());
    return WrittenFile{status->identity, status->size};
}

Result<void> DestinationFile::lockForTheBatch() {
    if (retryOnInterrupt([&] { return ::flock(fd_.get(), LOCK_EX); }) < 0)
        return osFailure(errno);
    return {};
}

Result<void> DestinationFile::appendLines(std::span<const iovec> pieces) {
    // Up to MaxWriteChunk bytes at a time, gathered across pieces (a line may span two blocks
    // of the queue) and cut after the last line feed among them.
    constexpr std::size_t MaxGathered = 16;
    std::size_t piece = 0;
    std::size_t skip = 0; // bytes of `pieces[piece]` already written
    while (piece < pieces.size()) {
        std::array<iovec, MaxGathered> gathered;
        std::size_t count = 0;
        std::size_t total = 0;
        bool allOfIt = false; // the rest of the batch fits: nothing to cut
        for (std::size_t at = piece, from = skip;
             at < pieces.size() && count < MaxGathered && total < MaxWriteChunk; ++at, from = 0) {
            const std::size_t length = std::min(pieces[at].iov_len - from, MaxWriteChunk - total);
            gathered[count++] = {static_cast<char*>(pieces[at].iov_base) + from, length};
            total += length;
            allOfIt = at + 1 == pieces.size() && length == pieces[at].iov_len - from;
        }
        // Cut after the last line feed, unless one line fills the whole chunk by itself.
        for (std::size_t i = count; !allOfIt && i-- > 0;) {
            const auto* base = static_cast<const char*>(gathered[i].iov_base);
            if (const void* feed = ::memrchr(base, '\n', gathered[i].iov_len)) {
                const auto kept =
                    static_cast<std::size_t>(static_cast<const char*>(feed) - base) + 1;
                for (std::size_t j = i + 1; j < count; ++j)
                    total -= gathered[j].iov_len;
                total -= gathered[i].iov_len - kept;
                gathered[i].iov_len = kept;
                count = i + 1;
                break;
            }
        }
        if (auto written = writeAllVectors(fd_.get(), std::span(gathered).first(count)); !written)
            return written;
        // More follows: the disk starts on what is written while the rest is, so the batch's
        // one fdatasync finds little left to do. Only a hint: the sync reports any failure.
        if (!allOfIt)
            ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        // Step past what was written.
        for (std::size_t left = total; left > 0;) {
            const std::size_t inPiece = pieces[piece].iov_len - skip;
            if (left < inPiece) {
                skip += left;
                break;
            }
            left -= inPiece;
            ++piece;
            skip = 0;
        }
        while (piece < pieces.size() && skip == pieces[piece].iov_len) {
            ++piece;
            skip = 0;
        }
    }
    return {};
}

Result<std::optional<WrittenFile>> writeBatch(const std::string& path,
                                              std::span<const FileIdentity> sources,
                                              std::span<const iovec> pieces, AfterBatch after) {
    auto destination = DestinationFile::openForAppend(path, sources);
    if (!destination)
        return std::unexpected(std::move(destination.error()));
    if (auto locked = destination->lockForTheBatch(); !locked)
        return std::unexpected(std::move(locked.error()));
    if (auto appended = destination->appendLines(pieces); !appended)
        return std::unexpected(std::move(appended.error()));
    if (auto synced = destination->sync(); !synced)
        return std::unexpected(std::move(synced.error()));
    if (after == AfterBatch::close)
        return std::nullopt;
    return destination->describe();
}

Result<void> checkDestinationFolder(const std::string& path) {
    const std::string folder = folderOf(path);
    struct stat status;
    if (::stat(folder.c_str(), &status) < 0) {
        const int error = errno;
        if (error == ENOENT)
            return failure(destinationFolderMissing(folder));
        return failure(destinationFolderNotWritable(folder, osErrorText(error)));
    }
    if (!S_ISDIR(status.st_mode))
        return failure(destinationFolderNotWritable(folder, osErrorText(ENOTDIR)));
    // The effective user's rights, as the open will be judged; a read-only mount (a service's
    // ProtectSystem=) answers EROFS here too.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return {};
    const int error = errno;
    // A destination made beforehand, writable in a folder that is not, is appended to as it is.
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0)
        return {};
    return failure(destinationFolderNotWritable(folder, osErrorText(error)));
}

} // namespace tarnwick
