/*
 * Opens the folder of a state file, refuses it unless it and the folders up to the root pass the
 * ownership and mode rules, and then works on names relative to the held descriptor. open() is the
 * way to get an object; the other methods use its folder_ and name_, so they are meant for a
 * folder that is present(). createTemporary and linkIntoPlace together give a finished file its
 * name, and sync makes that name durable. Methods returning int hand back a descriptor or an
 * errno, while those returning Result word the failure with the state file's path.
 */
#include "state/trusted_folder.hpp"

#include "linux/file_paths.hpp"
#include "linux/system_calls.hpp"
#include "text/messages.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace tarnwick {

bool trustedOwnerAndMode(std::uint32_t owner, std::uint32_t mode, std::uint32_t user) {
    // 022 is the write bit of group and others: mode 0644 passes, 0664 fails on 020.
    return (owner == user || owner == 0) && (mode & 022) == 0;
}

namespace {

// No one but the owner may change the names in it. Above the state file's own folder a sticky
// folder is as good: others may add names there, but never rename or remove ours.
bool trustedFolder(const struct stat& folder, bool above, uid_t user) {
    if (folder.st_uid != user && folder.st_uid != 0)
        return false;
    // Mode 01777 has 022 set, so it is refused for the state file's own folder and accepted for
    // one above it through the sticky bit.
    return (folder.st_mode & 022) == 0 || (above && (folder.st_mode & S_ISVTX) != 0);
}

} // namespace

Result<TrustedFolder> TrustedFolder::open(const std::string& filePath,
                                          std::optional<std::uint32_t> trustedUser) {
    const uid_t user = trustedUser.value_or(::geteuid());
    std::string_view trimmed = filePath;
    // Trailing slashes go before the split, so "/a/b//" is treated as "/a/b"; a lone "/" is kept.
    while (trimmed.size() > 1 && trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    const PathParts parts = splitPath(trimmed);
    const std::string folderPath = parts.folder.empty() ? "." : parts.folder;
    UniqueFd folder(retryOnInterrupt(
        [&] { return ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!folder) {
        // Only a folder that does not exist counts as absent. Another error, such as a denied
        // permission, is reported, so it cannot pass for a missing state file.
        if (errno == ENOENT)
            return TrustedFolder(filePath, parts.name, UniqueFd(), user);
        return failure(stateFileFailure(filePath, osErrorText(errno)));
    }
    const auto untrusted = [&] {
        return failure(stateFileMessage(filePath, StateFolderUntrusted));
    };
    struct stat status;
    if (::fstat(folder.get(), &status) < 0)
        return failure(stateFileFailure(filePath, osErrorText(errno)));
    if (!trustedFolder(status, false, user))
        return untrusted();
    // Up through "..", from the folder held rather than by its path: the folders checked are the
    // ones it is in, whatever links the path went through.
    UniqueFd at;
    int current = folder.get();
    for (;;) {
        UniqueFd parent(retryOnInterrupt(
            [&] { return ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
        if (!parent)
            return failure(stateFileFailure(filePath, osErrorText(errno)));
        struct stat above;
        if (::fstat(parent.get(), &above) < 0)
            return failure(stateFileFailure(filePath, osErrorText(errno)));
        // At the root ".." gives the root again, so meeting the device and inode just checked ends
        // the climb. Both are compared, since inode numbers repeat between file systems.
        if (above.st_dev == status.st_dev && above.st_ino == status.st_ino)
            break; // the root is its own parent
        if (!trustedFolder(above, true, user))
            return untrusted();
        status = above;
        // The move closes the folder held before and keeps this one open for as long as `current`
        // refers to it.
        at = std::move(parent);
        current = at.get();
    }
    return TrustedFolder(filePath, parts.name, std::move(folder), user);
}

int TrustedFolder::openFile(int flags) const {
    return retryOnInterrupt(
        [&] { return ::openat(folder_.get(), name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); });
}

Result<void> TrustedFolder::checkFile(const struct stat& file) const {
    if (file.st_uid != user_ && file.st_uid != 0)
        return failure(stateFileMessage(filePath_, StateFileForeignOwner));
    if ((file.st_mode & 022) != 0)
        return failure(stateFileMessage(filePath_, StateFileWritableByOthers));
    return {};
}

Result<std::pair<std::string, UniqueFd>> TrustedFolder::createTemporary() const {
    for (int attempt = 0;; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random)
            return failure(stateFileFailure(filePath_, osErrorText(errno)));
        // 64 bits take sixteen hexadecimal digits, plus the terminating zero.
        std::array<char, 17> suffix{};
        std::snprintf(suffix.data(), suffix.size(), "%016llx",
                      static_cast<unsigned long long>(random));
        std::string name = name_ + ".new-" + suffix.data();
        UniqueFd file(retryOnInterrupt([&] {
            return ::openat(folder_.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (file)
            return std::pair(std::move(name), std::move(file));
        // Only a name already taken is worth another draw; attempts 0 to 100 make 101 tries at
        // most.
        if (errno != EEXIST || attempt == 100)
            return failure(stateFileFailure(filePath_, osErrorText(errno)));
    }
}

int TrustedFolder::linkIntoPlace(const std::string& temporary) const {
    // A link fails with EEXIST where a rename would replace the file that is there.
    const int linked = ::linkat(folder_.get(), temporary.c_str(), folder_.get(), name_.c_str(), 0);
    // Saved before remove(), whose unlinkat may overwrite errno.
    const int error = linked < 0 ? errno : 0;
    remove(temporary);
    return error;
}

void TrustedFolder::remove(const std::string& name) const {
    ::unlinkat(folder_.get(), name.c_str(), 0);
}

int TrustedFolder::lookUp(const std::string& name, struct stat& status) const {
    return ::fstatat(folder_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) < 0 ? errno : 0;
}

int TrustedFolder::createExclusive(const std::string& name) const {
    return retryOnInterrupt([&] {
        return ::openat(folder_.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
}

int TrustedFolder::unlink(const std::string& name) const {
    return ::unlinkat(folder_.get(), name.c_str(), 0) < 0 ? errno : 0;
}

int TrustedFolder::syncNames() const {
    // fsync refuses an O_PATH descriptor such as folder_, so the folder is opened again through
    // "." for reading, which needs read permission on it.
    UniqueFd readable(retryOnInterrupt(
        [&] { return ::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!readable)
        return errno;
    // File systems that cannot sync a folder (EINVAL) are passed over: nothing more can be done.
    if (retryOnInterrupt([&] { return ::fsync(readable.get()); }) < 0 && errno != EINVAL)
        return errno;
    return 0;
}

Result<void> TrustedFolder::sync() const {
    if (const int error = syncNames(); error != 0)
        return failure(stateFileFailure(filePath_, osErrorText(error)));
    return {};
}

} // namespace tarnwick
