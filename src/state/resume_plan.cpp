#include "state/resume_plan.hpp"

#include "linux/system_calls.hpp"
#include "text/messages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

constexpr int SourceOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct Identity {
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t size;
    bool regular;
};

[[nodiscard]] Result<Identity> identify(int fd) {
    struct stat status;
    if (::fstat(fd, &status) < 0)
        return osFailure(errno);
    return Identity{static_cast<std::uint64_t>(status.st_dev),
                    static_cast<std::uint64_t>(status.st_ino),
                    static_cast<std::uint64_t>(status.st_size), S_ISREG(status.st_mode) != 0};
}

bool sameInode(const Identity& identity, const SourceFileRecord& recorded) {
    return identity.device == recorded.device && identity.inode == recorded.inode;
}

// Opens `path`; no file there is an empty descriptor, not an error.
[[nodiscard]] Result<UniqueFd> openIfPresent(const std::string& path, int flags) {
    const int fd = retryOnInterrupt([&] { return ::open(path.c_str(), flags); });
    if (fd < 0 && errno != ENOENT)
        return osFailure(errno);
    return UniqueFd(fd);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The regular file in `folder` with the recorded device and inode, opened; empty when none.
// Entries are checked before and after opening, since another user may swap them meanwhile.
[[nodiscard]] Result<UniqueFd> findInFolder(const std::string& folder,
                                            const SourceFileRecord& recorded) {
    UniqueFd dir(retryOnInterrupt(
        [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir)
        return errno == ENOENT ? Result<UniqueFd>(UniqueFd()) : osFailure(errno);
    DIR* stream = ::fdopendir(::dup(dir.get()));
    if (!stream)
        return osFailure(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, &::closedir);
    // Every entry is looked at: on some file systems (overlayfs) the inode number readdir
    // reports is not the one stat reports.
    while (const dirent* entry = ::readdir(stream)) {
        struct stat status;
        if (::fstatat(dir.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) < 0 ||
            !S_ISREG(status.st_mode) ||
            static_cast<std::uint64_t>(status.st_dev) != recorded.device)
            continue;
        UniqueFd file(
            retryOnInterrupt([&] { return ::openat(dir.get(), entry->d_name, SourceOpenFlags); }));
        if (!file)
            continue;
        const auto opened = identify(file.get());
        if (opened && opened->regular && sameInode(*opened, recorded))
            return file;
    }
    return UniqueFd();
}

// A file read through a window of its bytes, for comparing long runs with few reads.
class WindowedFile {
  public:
    WindowedFile(int fd, std::uint64_t size) : fd_(fd), size_(size), window_(WindowBytes) {}

    // The bytes from `position` on that the window holds after at most one read; empty at
    // the end of the file.
    [[nodiscard]] Result<std::span<const std::byte>> at(std::uint64_t position) {
        if (position >= size_)
            return std::span<const std::byte>();
        if (position < base_ || position >= base_ + filled_) {
            const ssize_t got = retryOnInterrupt([&] {
                return ::pread(fd_, window_.data(), window_.size(), static_cast<off_t>(position));
            });
            if (got < 0)
                return osFailure(errno);
            base_ = position;
            filled_ = static_cast<std::size_t>(got);
        }
        const auto from = static_cast<std::size_t>(position - base_);
        return std::span<const std::byte>(window_).subspan(from, filled_ - from);
    }
    std::uint64_t size() const { return size_; }

  private:
    static constexpr std::size_t WindowBytes = std::size_t{256} << 10;
    int fd_;
    std::uint64_t size_;
    std::vector<std::byte> window_;
    std::uint64_t base_ = 0;
    std::size_t filled_ = 0;
};

// The end of the line starting at `position`: past its line feed, or the end of the file.
[[nodiscard]] Result<std::uint64_t> lineEnd(WindowedFile& file, std::uint64_t position) {
    for (;;) {
        const auto bytes = file.at(position);
        if (!bytes)
            return std::unexpected(bytes.error());
        if (bytes->empty())
            return position;
        if (const void* feed = std::memchr(bytes->data(), '\n', bytes->size()))
            return position +
                   static_cast<std::uint64_t>(static_cast<const std::byte*>(feed) - bytes->data()) +
                   1;
        position += bytes->size();
    }
}

[[nodiscard]] Result<bool> sameBytes(WindowedFile& a, std::uint64_t atA, WindowedFile& b,
                                     std::uint64_t atB, std::uint64_t length) {
    while (length > 0) {
        const auto left = a.at(atA);
        if (!left)
            return std::unexpected(left.error());
        const auto right = b.at(atB);
        if (!right)
            return std::unexpected(right.error());
        const std::uint64_t step = std::min<std::uint64_t>({length, left->size(), right->size()});
        if (step == 0 || std::memcmp(left->data(), right->data(), step) != 0)
            return false;
        atA += step;
        atB += step;
        length -= step;
    }
    return true;
}

// Whether the destination's bytes from `from` on are, line by line, the next bytes of the
// planned sources; each line is taken from the first source whose next bytes it is. On
// success the sources' starts move past what the destination already holds.
[[nodiscard]] Result<bool> surplusIsTheSources(int destination, std::uint64_t from,
                                               std::uint64_t size,
                                               std::vector<PlannedSource>& sources) {
    WindowedFile written(destination, size);
    std::vector<WindowedFile> files;
    std::vector<std::uint64_t> positions;
    for (const auto& source : sources) {
        const auto identity = identify(source.file.get());
        if (!identity)
            return std::unexpected(identity.error());
        files.emplace_back(source.file.get(), identity->size);
        positions.push_back(source.start);
    }
    for (std::uint64_t at = from; at < size;) {
        const auto end = lineEnd(written, at);
        if (!end)
            return std::unexpected(end.error());
        bool matched = false;
        for (std::size_t i = 0; i < files.size() && !matched; ++i) {
            if (files[i].size() - std::min(files[i].size(), positions[i]) < *end - at)
                continue;
            const auto same = sameBytes(written, at, files[i], positions[i], *end - at);
            if (!same)
                return std::unexpected(same.error());
            if (*same) {
                positions[i] += *end - at;
                matched = true;
            }
        }
        if (!matched)
            return false;
        at = *end;
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
        sources[i].start = positions[i];
        sources[i].identity.offset = positions[i];
    }
    return true;
}

std::string lostNotice(const SourceFileRecord& recorded, const std::string& sourcePath) {
    return lostSourceNotice(sourcePath, recorded.device, recorded.inode, recorded.offset);
}

[[nodiscard]] Result<void> checkDestination(const StateRecord& record,
                                            const std::string& destinationPath, ResumePlan& plan) {
    auto opened = openIfPresent(destinationPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!opened)
        return std::unexpected(opened.error());
    if (!*opened)
        return {};
    const auto now = identify(opened->get());
    if (!now)
        return std::unexpected(now.error());
    if (!now->regular)
        return {};
    // No destination recorded: none existed, so everything in it now came from a batch.
    std::uint64_t recordedSize = 0;
    if (const auto& recorded = record.destination) {
        if (recorded->device != now->device || recorded->inode != now->inode)
            return {}; // replaced: a fresh destination holds nothing of ours
        recordedSize = recorded->size;
    }
    if (now->size <= recordedSize)
        return {};
    const auto verified = surplusIsTheSources(opened->get(), recordedSize, now->size, plan.sources);
    if (!verified)
        return std::unexpected(verified.error());
    if (*verified) {
        plan.skipped = now->size - recordedSize;
        return {};
    }
    plan.notices.push_back(unexpectedGrowthNotice(destinationPath, now->size - recordedSize));
    return {};
}

} // namespace

Result<ResumePlan> planResume(const StateRecord& record, const std::string& sourcePath,
                              const std::string& destinationPath) {
    ResumePlan plan;
    auto current = openIfPresent(sourcePath, SourceOpenFlags);
    if (!current)
        return std::unexpected(current.error());
    plan.sourceMissing = !*current;
    std::optional<Identity> currentIdentity;
    if (*current) {
        const auto identity = identify(current->get());
        if (!identity)
            return std::unexpected(identity.error());
        currentIdentity = *identity;
    }

    for (const auto& recorded : record.sources) {
        UniqueFd file;
        bool atPath = false;
        if (currentIdentity && *current && sameInode(*currentIdentity, recorded)) {
            file = std::move(*current);
            atPath = true;
        } else {
            auto found = findInFolder(folderOf(sourcePath), recorded);
            if (!found)
                return std::unexpected(found.error());
            file = std::move(*found);
        }
        if (!file) {
            plan.notices.push_back(lostNotice(recorded, sourcePath));
            continue;
        }
        const auto identity = identify(file.get());
        if (!identity)
            return std::unexpected(identity.error());
        std::uint64_t start = recorded.offset;
        if (identity->size < recorded.offset) {
            plan.notices.push_back(truncationNotice(identity->size, recorded.offset));
            start = 0;
        } else {
            const auto same = sameFile(file.get(), recorded);
            if (!same)
                return std::unexpected(same.error());
            if (!*same) {
                // The inode was reused by another file: the recorded one is gone.
                plan.notices.push_back(lostNotice(recorded, sourcePath));
                if (atPath)
                    *current = std::move(file);
                continue;
            }
        }
        auto description = describeSourceFile(file.get(), start);
        if (!description)
            return std::unexpected(description.error());
        plan.sources.push_back({std::move(file), start, *description});
    }
    if (*current) {
        auto description = describeSourceFile(current->get(), 0);
        if (!description)
            return std::unexpected(description.error());
        plan.sources.push_back({std::move(*current), 0, *description});
    }
    if (auto checked = checkDestination(record, destinationPath, plan); !checked)
        return std::unexpected(checked.error());
    return plan;
}

Result<ResumePlan> planFreshStart(const std::string& sourcePath) {
    ResumePlan plan;
    auto current = openIfPresent(sourcePath, SourceOpenFlags);
    if (!current)
        return std::unexpected(current.error());
    if (!*current) {
        plan.sourceMissing = true;
        return plan;
    }
    const auto identity = identify(current->get());
    if (!identity)
        return std::unexpected(identity.error());
    auto description = describeSourceFile(current->get(), identity->size);
    if (!description)
        return std::unexpected(description.error());
    plan.sources.push_back({std::move(*current), identity->size, *description});
    return plan;
}

Result<StateRecord> startingRecord(const ResumePlan& plan, const std::string& sourcePath,
                                   const std::string& destinationPath) {
    StateRecord record;
    record.sourcePath = sourcePath;
    const std::size_t first =
        plan.sources.size() > MaxRecordedSources ? plan.sources.size() - MaxRecordedSources : 0;
    for (std::size_t i = first; i < plan.sources.size(); ++i)
        record.sources.push_back(plan.sources[i].identity);
    auto destination = openIfPresent(destinationPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!destination)
        return std::unexpected(destination.error());
    if (*destination) {
        const auto identity = identify(destination->get());
        if (!identity)
            return std::unexpected(identity.error());
        record.destination = DestinationRecord{identity->device, identity->inode, identity->size};
    }
    return record;
}

} // namespace tarnwick
