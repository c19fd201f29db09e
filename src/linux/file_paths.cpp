/*
 * Splits paths as text, makes them absolute and syncs folders. Only absolutePath and syncFolder
 * ask the system anything.
 */
#include "linux/file_paths.hpp"

#include "linux/system_calls.hpp"
#include "linux/unique_fd.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick {

// "/a/b" gives "/a" and "b", "/b" gives "/" and "b", "a/" gives "a" and "."; without a slash the
// folder is empty.
PathParts splitPath(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {"", std::string(path)};
    const std::string_view last = path.substr(slash + 1);
    return {slash == 0 ? "/" : std::string(path.substr(0, slash)),
            last.empty() ? "." : std::string(last)};
}

std::string folderOf(std::string_view path) {
    // Drops trailing slashes so "a/b/" gives "a", not "a/b"; the size check keeps "/" whole.
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    PathParts parts = splitPath(path);
    return parts.folder.empty() ? "." : std::move(parts.folder);
}

Result<std::string> absolutePath(std::string_view path) {
    if (path.starts_with('/'))
        return std::string(path);
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return osFailure(errno);
    return std::string(cwd) + "/" + std::string(path);
}

Result<void> syncFolder(const std::string& folder) {
    UniqueFd fd(retryOnInterrupt(
        [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd)
        return osFailure(errno);
    // EINVAL is let through because some file systems cannot sync a directory.
    if (retryOnInterrupt([&] { return ::fsync(fd.get()); }) < 0 && errno != EINVAL)
        return osFailure(errno);
    return {};
}

} // namespace tarnwick
