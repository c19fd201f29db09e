#include "state/hold_file.hpp"

#include "linux/file_paths.hpp"
#include "linux/system_calls.hpp"
#include "linux/unique_fd.hpp"
#include "state/trusted_folder.hpp"
#include "text/messages.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

std::optional<HoldEntry> entryAt(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) < 0)
        return std::nullopt;
    return HoldEntry{S_ISREG(status.st_mode), status.st_uid, status.st_mode};
}

[[nodiscard]] Result<void> syncHoldFolder(const std::string& holdPath) {
    if (auto synced = syncFolder(folderOf(holdPath)); !synced)
        return failure(holdFileFailure(holdPath, synced.error().message()));
    return {};
}

} // namespace

std::string holdPathOf(const std::string& statePath) {
    return statePath + ".hold";
}

HoldVerdict judgeHold(const std::optional<HoldEntry>& entry, std::uint32_t user) {
    if (!entry)
        return HoldVerdict::none;
    if (!entry->regular || !trustedOwnerAndMode(entry->owner, entry->mode, user))
        return HoldVerdict::untrusted;
    return HoldVerdict::held;
}

HoldVerdict lookAtHold(const std::string& statePath, std::uint32_t user) {
    return judgeHold(entryAt(holdPathOf(statePath)), user);
}

Result<void> placeHold(const std::string& statePath, std::uint32_t user) {
    const std::string path = holdPathOf(statePath);
    // O_EXCL with O_NOFOLLOW: nothing already there is opened, a link least of all.
    UniqueFd file(retryOnInterrupt([&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!file) {
        const int error = errno;
        if (error != EEXIST)
            return failure(holdFileFailure(path, osErrorText(error)));
        if (lookAtHold(statePath, user) != HoldVerdict::held)
            return failure(holdFileUntrusted(path));
        return {};
    }
    // Root places it for the owner's runs: owned by root, it is trusted by them as it is.
    return syncHoldFolder(path);
}

Result<bool> liftHold(const std::string& statePath, std::uint32_t user) {
    const std::string path = holdPathOf(statePath);
    switch (lookAtHold(statePath, user)) {
    case HoldVerdict::none:
        return false;
    case HoldVerdict::untrusted:
        return failure(holdFileUntrusted(path));
    case HoldVerdict::held:
        break;
    }
    if (::unlink(path.c_str()) < 0) {
        if (errno == ENOENT)
            return false;
        return failure(holdFileFailure(path, osErrorText(errno)));
    }
    if (auto synced = syncHoldFolder(path); !synced)
        return std::unexpected(std::move(synced.error()));
    return true;
}

} // namespace tarnwick
