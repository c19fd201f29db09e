/*
 * Places, checks and removes two marker files that sit beside a state file and differ only in
 * their suffix. A marker's existence is the whole message: nothing is written into it or read from
 * it. Placing and lifting both go through lookAt, which hands the entry's type, owner and mode to
 * judgeHold, and both sync the folder's names after changing them.
 */
#include "state/hold_file.hpp"

#include "linux/system_calls.hpp"
#include "linux/unique_fd.hpp"
#include "text/messages.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tarnwick {

namespace {

// Appended to the whole name, extension included: "relay.state" gives "relay.state.hold", so state
// files in one folder keep separate markers.
std::string suffixOf(WindowFile kind) {
    return kind == WindowFile::hold ? ".hold" : ".discard";
}

// Its name in the folder, and its path as the reports name it.
std::string nameOf(const TrustedFolder& folder, WindowFile kind) {
    return folder.name() + suffixOf(kind);
}

std::string pathOf(const TrustedFolder& folder, WindowFile kind) {
    return folder.filePath() + suffixOf(kind);
}

[[nodiscard]] Result<void> syncNames(const TrustedFolder& folder, WindowFile kind) {
    if (const int error = folder.syncNames(); error != 0)
        return failure(holdFileFailure(pathOf(folder, kind), osErrorText(error)));
    return {};
}

} // namespace

std::string holdPathOf(const std::string& statePath) {
    return statePath + suffixOf(WindowFile::hold);
}

std::string discardRequestPathOf(const std::string& statePath) {
    return statePath + suffixOf(WindowFile::discardRequest);
}

// Decides on plain facts without touching the disk; anything but a regular file, a directory or
// link for instance, is untrusted whoever owns it.
HoldVerdict judgeHold(const std::optional<HoldEntry>& entry, std::uint32_t user) {
    if (!entry)
        return HoldVerdict::none;
    if (!entry->regular || !trustedOwnerAndMode(entry->owner, entry->mode, user))
        return HoldVerdict::untrusted;
    return HoldVerdict::held;
}

HoldVerdict lookAt(const TrustedFolder& folder, WindowFile kind) {
    struct stat status;
    if (folder.lookUp(nameOf(folder, kind), status) != 0)
        return HoldVerdict::none;
    return judgeHold(HoldEntry{S_ISREG(status.st_mode), status.st_uid, status.st_mode},
                     folder.user());
}

Result<void> place(const TrustedFolder& folder, WindowFile kind) {
    // O_EXCL with O_NOFOLLOW: nothing already there is opened, a link least of all.
    const UniqueFd file(folder.createExclusive(nameOf(folder, kind)));
    if (!file) {
        // Saved first, since later calls may overwrite errno.
        const int error = errno;
        if (error != EEXIST)
            return failure(holdFileFailure(pathOf(folder, kind), osErrorText(error)));
        // Placing twice succeeds: an existing file serves as the marker if it passes the same
        // judgement.
        if (lookAt(folder, kind) != HoldVerdict::held)
            return failure(holdFileUntrusted(pathOf(folder, kind)));
        return {};
    }
    // Root places it for the owner's runs: owned by root, it is trusted by them as it is.
    return syncNames(folder, kind);
}

Result<bool> lift(const TrustedFolder& folder, WindowFile kind) {
    switch (lookAt(folder, kind)) {
    case HoldVerdict::none:
        return false;
    case HoldVerdict::untrusted:
        return failure(holdFileUntrusted(pathOf(folder, kind)));
    case HoldVerdict::held:
        break;
    }
    if (const int error = folder.unlink(nameOf(folder, kind)); error != 0) {
        // Removed by someone else since the look above: the same answer as finding none.
        if (error == ENOENT)
            return false;
        return failure(holdFileFailure(pathOf(folder, kind), osErrorText(error)));
    }
    // The name is already unlinked here, so after a failed sync a second lift finds nothing and
    // returns false.
    if (auto synced = syncNames(folder, kind); !synced)
        return std::unexpected(std::move(synced.error()));
    return true;
}

HoldVerdict lookAtHold(const std::string& statePath, std::uint32_t user) {
    auto folder = TrustedFolder::open(statePath, user);
    if (!folder || !folder->present())
        return HoldVerdict::none;
    return lookAt(*folder, WindowFile::hold);
}

} // namespace tarnwick
