#include "state/state_file.hpp"

#include "linux/system_calls.hpp"
#include "state/trusted_folder.hpp"
#include "text/escape.hpp"
#include "text/messages.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnwick {

namespace {

std::span<const char> asChars(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A look by a command lasts microseconds; a run holds its lock until it ends.
constexpr int LockAttempts = 50;
constexpr auto LockAttemptInterval = std::chrono::milliseconds(20);

// One run at a time per state file: two would each relay every line. The lock goes with the
// descriptor, so a killed run leaves none behind. A command that asks whether a run is there
// (--hold, --release, --discard) holds a shared lock for an instant: a start in that instant
// waits it out instead of taking the command for a run.
[[nodiscard]] Result<void> lockForTheRun(int fd, const std::string& path) {
    for (int attempt = 1;; ++attempt) {
        if (retryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0)
            return {};
        if (errno != EWOULDBLOCK)
            return failure(stateFileFailure(path, osErrorText(errno)));
        if (attempt == LockAttempts)
            return failure(stateFileMessage(path, StateFileInUse));
        std::this_thread::sleep_for(LockAttemptInterval);
    }
}

} // namespace

namespace {

// Whether the regular file at the state file's name is locked by a run; what cannot be opened
// is not.
bool lockedByARun(const UniqueFd& file) {
    struct stat status;
    if (!file || ::fstat(file.get(), &status) < 0 || !S_ISREG(status.st_mode))
        return false;
    return retryOnInterrupt([&] { return ::flock(file.get(), LOCK_SH | LOCK_NB); }) < 0 &&
           errno == EWOULDBLOCK;
}

bool heldByAnotherRun(const TrustedFolder& folder) {
    return lockedByARun(UniqueFd(folder.openFile(O_RDONLY | O_NONBLOCK)));
}

// A run reads and locks; a look only reads; a control reads for the file's owner or root.
enum class Access { run, look, control };

struct Opened {
    UniqueFd file;
    StateRecord record;
    timespec modified{}; // the file's mtime as it was read: when the last record was stored
    std::uint32_t owner = 0;
    std::optional<TrustedFolder> folder; // a run's and a control's
};

// The state file at `path` with its newest intact record, through every refusal; nothing there
// is nullopt. A run opens it for writing, in its trusted folder, and holds its lock; a look only
// reads and prints, so it opens any file the caller can, whoever owns it or its folders.
[[nodiscard]] Result<std::optional<Opened>> openState(const std::string& path, Access access) {
    std::optional<TrustedFolder> folder;
    if (access == Access::run) {
        auto trusted = TrustedFolder::open(path);
        if (!trusted)
            return std::unexpected(std::move(trusted.error()));
        if (!trusted->present())
            return std::optional<Opened>();
        folder.emplace(std::move(*trusted));
    }
    // O_NONBLOCK: a FIFO placed at the path must not stall the start-up; it is refused below.
    const int flags = (access == Access::run ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK;
    UniqueFd file(folder ? folder->openFile(flags) : retryOnInterrupt([&] {
        return ::open(path.c_str(), flags | O_CLOEXEC);
    }));
    if (!file) {
        const int error = errno;
        if (error == ENOENT)
            return std::optional<Opened>();
        if (error == ELOOP)
            return failure(stateFileMessage(path, StateFileIsLink));
        return failure(stateFileFailure(path, osErrorText(error)));
    }
    struct stat status;
    if (::fstat(file.get(), &status) < 0)
        return failure(stateFileFailure(path, osErrorText(errno)));
    // Opened for reading only, a folder gets this far; refused as opening it to write would.
    if (S_ISDIR(status.st_mode))
        return failure(stateFileFailure(path, osErrorText(EISDIR)));
    if (!S_ISREG(status.st_mode))
        return failure(stateFileMessage(path, StateFileNotRegular));
    if (folder) {
        if (auto trusted = folder->checkFile(status); !trusted)
            return std::unexpected(trusted.error());
        if (auto locked = lockForTheRun(file.get(), path); !locked)
            return std::unexpected(locked.error());
    }
    // A control steers the owner's runs: it is root's or the owner's, on a file in a folder
    // that a run of the owner would trust, and the very file found there.
    if (access == Access::control) {
        if (::geteuid() != 0 && ::geteuid() != status.st_uid)
            return failure(stateFileMessage(path, StateFileForeignOwner));
        auto trusted = TrustedFolder::open(path, status.st_uid);
        if (!trusted)
            return std::unexpected(std::move(trusted.error()));
        UniqueFd there(trusted->present() ? trusted->openFile(O_RDONLY | O_NONBLOCK) : -1);
        struct stat found;
        if (!there || ::fstat(there.get(), &found) < 0 || found.st_dev != status.st_dev ||
            found.st_ino != status.st_ino)
            return failure(stateFileMessage(path, StateFolderUntrusted));
        if (auto checked = trusted->checkFile(status); !checked)
            return std::unexpected(checked.error());
        folder.emplace(std::move(*trusted));
    }

    std::vector<std::byte> bytes(2 * StateSlotSize);
    const auto got = readAt(file.get(), bytes, 0);
    if (!got)
        return failure(stateFileFailure(path, got.error().message()));
    bytes.resize(*got);

    auto newest = decodeStateFile(bytes, path);
    if (!newest)
        return std::unexpected(std::move(newest.error()));
    return std::optional<Opened>(Opened{std::move(file), std::move(*newest), status.st_mtim,
                                        status.st_uid, std::move(folder)});
}

} // namespace

Result<std::optional<StateFile::Loaded>> StateFile::open(const std::string& path,
                                                         std::string_view sourcePath) {
    auto opened = openState(path, Access::run);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    if (!*opened)
        return std::optional<Loaded>();
    StateRecord& newest = (*opened)->record;
    if (newest.sourcePath != sourcePath)
        return failure(stateFileMessage(path, stateFileOtherSource(newest.sourcePath, sourcePath)));
    const std::uint64_t sequence = newest.sequence;
    return std::optional<Loaded>(
        Loaded{StateFile(path, std::move((*opened)->file), sequence, std::move(*(*opened)->folder)),
               std::move(newest), (*opened)->modified});
}

Result<StateFile::Inspected> StateFile::read(const std::string& path) {
    auto opened = openState(path, Access::look);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    if (!*opened)
        return failure(stateFileFailure(path, osErrorText(ENOENT)));
    return Inspected{std::move((*opened)->record), (*opened)->modified, (*opened)->owner};
}

Result<StateFile::Controlled> StateFile::control(const std::string& path) {
    auto opened = openState(path, Access::control);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    if (!*opened)
        return failure(stateFileFailure(path, osErrorText(ENOENT)));
    return Controlled{std::move((*opened)->record), (*opened)->owner,
                      std::move(*(*opened)->folder)};
}

bool StateFile::inUse(const std::string& path) {
    // Only a lock is looked at: nothing read from the file is acted on.
    return lockedByARun(UniqueFd(retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); })));
}

Result<StateFile> StateFile::create(const std::string& path, StateRecord initial) {
    initial.sequence = 1;
    auto slot = encodeStateSlot(initial);
    if (!slot)
        return std::unexpected(slot.error());
    auto folder = TrustedFolder::open(path);
    if (!folder)
        return std::unexpected(folder.error());
    if (!folder->present())
        return failure(stateFileFailure(path, osErrorText(ENOENT)));
    // Built whole under a temporary name, then linked into place: the state file appears
    // complete or not at all, and an existing file (or link) at the path is never replaced.
    auto temporary = folder->createTemporary();
    if (!temporary)
        return std::unexpected(temporary.error());
    const std::string& name = temporary->first;
    UniqueFd& file = temporary->second;
    auto failWith = [&](const std::string& reason) -> Result<StateFile> {
        folder->remove(name);
        return failure(stateFileFailure(path, reason));
    };
    // Locked before it has its name, so no other run can take it first.
    if (auto locked = lockForTheRun(file.get(), path); !locked) {
        folder->remove(name);
        return std::unexpected(locked.error());
    }
    std::vector<std::byte> bytes(2 * StateSlotSize, std::byte{0});
    std::copy(slot->begin(), slot->end(), bytes.begin() + StateSlotSize);
    if (auto written = writeAll(file.get(), asChars(bytes), SIZE_MAX, 0); !written)
        return failWith(written.error().message());
    if (retryOnInterrupt([&] { return ::fsync(file.get()); }) < 0)
        return failWith(osErrorText(errno));
    if (const int error = folder->linkIntoPlace(name); error != 0) {
        // Another run that started at the same moment found no state file either and linked
        // its own first: while it runs, this one is a second run on the same state file.
        if (error == EEXIST && heldByAnotherRun(*folder))
            return failure(stateFileMessage(path, StateFileInUse));
        return failure(stateFileFailure(path, osErrorText(error)));
    }
    if (auto synced = folder->sync(); !synced)
        return std::unexpected(synced.error());
    return StateFile(path, std::move(file), initial.sequence, std::move(*folder));
}

Result<void> StateFile::store(StateRecord record) {
    record.sequence = sequence_ + 1;
    auto slot = encodeStateSlot(record);
    if (!slot)
        return std::unexpected(slot.error());
    const auto offset = static_cast<off_t>((record.sequence % 2) * StateSlotSize);
    if (auto written = writeAll(file_.get(), asChars(*slot), SIZE_MAX, offset); !written)
        return failure(stateFileFailure(path_, written.error().message()));
    if (retryOnInterrupt([&] { return ::fdatasync(file_.get()); }) < 0)
        return failure(stateFileFailure(path_, osErrorText(errno)));
    sequence_ = record.sequence;
    return {};
}

} // namespace tarnwick
