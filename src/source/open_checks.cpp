#include "source/open_checks.hpp"

#include "linux/system_calls.hpp"
#include "text/messages.hpp"
#include "text/path_text.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string_view>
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
constexpr int DestinationFlags =
    O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
constexpr int SourceFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

std::unexpected<RelayError> refusal(std::string_view what, const std::string& path) {
    return failure(refusalMessage(what, path));
}

int openAt(int folder, const char* name, int flags, mode_t mode = 0) {
    return retryOnInterrupt([&] { return ::openat(folder, name, flags, mode); });
}

[[nodiscard]] Result<struct stat> statusOf(int fd) {
    struct stat status;
    if (::fstat(fd, &status) < 0)
        return osFailure(errno);
    return status;
}

// "a/b/c" -> {"a/b", "c"}; "c" -> {"", "c"}; "/c" -> {"/", "c"}; "a/" -> {"a", "."}.
std::pair<std::string, std::string> splitLast(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"", path};
    std::string last = path.substr(slash + 1);
    return {slash == 0 ? "/" : path.substr(0, slash), last.empty() ? "." : last};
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

[[nodiscard]] Result<OpenedDestination> checkedDestination(UniqueFd fd, bool created,
                                                           std::string folder,
                                                           const std::string& path,
                                                           FileIdentity source) {
    auto status = statusOf(fd.get());
    if (!status)
        return std::unexpected(std::move(status.error()));
    if (!S_ISREG(status->st_mode))
        return refusal(DestinationNotRegular, path);
    if (FileIdentity{status->st_dev, status->st_ino} == source)
        return refusal(DestinationIsSource, path);
    return OpenedDestination{std::move(fd), created, created ? std::move(folder) : std::string()};
}

} // namespace

Result<FileIdentity> identityOf(int fd) {
    auto status = statusOf(fd);
    if (!status)
        return std::unexpected(std::move(status.error()));
    return FileIdentity{status->st_dev, status->st_ino};
}

Result<UniqueFd> openSourceFile(const std::string& path) {
    UniqueFd fd(openAt(AT_FDCWD, path.c_str(), SourceFlags));
    if (!fd) // a socket cannot be opened at all
        return errno == ENXIO ? refusal(SourceNotRegular, path) : osFailure(errno);
    auto status = statusOf(fd.get());
    if (!status)
        return std::unexpected(std::move(status.error()));
    if (!S_ISREG(status->st_mode))
        return refusal(SourceNotRegular, path);
    return fd;
}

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
Result<OpenedDestination> openDestinationFile(const std::string& path, FileIdentity source) {
    Folder folder;
    std::string name = path;
    int hops = 0;
    for (int races = 0;; ++races) {
        if (races > MaxRaces)
            return osFailure(EEXIST);
        // The common case: an existing plain file, one open and one fstat.
        if (UniqueFd fd(openAt(folder.get(), name.c_str(), DestinationFlags)); fd)
            return checkedDestination(std::move(fd), false, {}, path, source);
        const int error = errno;
        if (error == ENXIO) // a FIFO without a reader, a socket, a device without a driver
            return refusal(DestinationNotRegular, path);
        if (error == ENOENT) {
            // O_EXCL: "created" is true only when this very call made the file.
            UniqueFd fd(
                openAt(folder.get(), name.c_str(), DestinationFlags | O_CREAT | O_EXCL, 0666));
            if (fd)
                return checkedDestination(std::move(fd), true,
                                          joined(folder.path, splitLast(name).first), path, source);
            if (errno != EEXIST)
                return osFailure(errno);
            continue; // made by someone else meanwhile: look again
        }
        if (error != ELOOP)
            return osFailure(error);

        // A symbolic link as the last component: judge it through a descriptor of its own.
        auto [folderPart, last] = splitLast(name);
        if (!folderPart.empty()) {
            UniqueFd inner(
                openAt(folder.get(), folderPart.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!inner)
                return osFailure(errno);
            folder = Folder{std::move(inner), joined(folder.path, folderPart)};
        }
        name = std::move(last);
        UniqueFd link(openAt(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!link) {
            if (errno == ENOENT)
                continue; // removed meanwhile: look again
            return osFailure(errno);
        }
        auto status = statusOf(link.get());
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
        name.assign(target, static_cast<std::size_t>(length));
        --races; // following a link is progress, not a race
    }
}

} // namespace tarnwick
