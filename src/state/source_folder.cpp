#include "state/source_folder.hpp"

#include "linux/file_paths.hpp"
#include "linux/system_calls.hpp"
#include "source/source_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// "app.log.1", "app.log-20261215", "app.log.2.gz": the name rotation gives the source.
bool namedAsRotation(std::string_view entry, std::string_view base) {
    return entry.size() > base.size() + 1 && entry.starts_with(base) &&
           (entry[base.size()] == '.' || entry[base.size()] == '-');
}

// A compressed rotation is never read as the log: its first bytes tell, whatever its name.
bool startsCompressed(int fd) {
    std::array<unsigned char, 6> head{};
    const ssize_t got = retryOnInterrupt([&] { return ::pread(fd, head.data(), head.size(), 0); });
    if (got < 4)
        return false;
    static constexpr std::array<unsigned char, 2> Gzip = {0x1f, 0x8b};
    static constexpr std::array<unsigned char, 6> Xz = {0xfd, '7', 'z', 'X', 'Z', 0x00};
    static constexpr std::array<unsigned char, 3> Bzip2 = {'B', 'Z', 'h'};
    static constexpr std::array<unsigned char, 4> Zstd = {0x28, 0xb5, 0x2f, 0xfd};
    const auto startsWith = [&](const auto& magic) {
        return static_cast<std::size_t>(got) >= magic.size() &&
               std::equal(magic.begin(), magic.end(), head.begin());
    };
    return startsWith(Gzip) || startsWith(Xz) || startsWith(Bzip2) || startsWith(Zstd);
}

// What logrotate and the usual compressors name their output.
bool namedCompressed(std::string_view entry) {
    for (std::string_view suffix : {".gz", ".xz", ".bz2", ".zst", ".lz4", ".lzma", ".Z", ".zip"})
        if (entry.ends_with(suffix))
            return true;
    return false;
}

std::optional<timespec> birthOf(int fd) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) < 0 ||
        (status.stx_mask & STATX_BTIME) == 0)
        return std::nullopt;
    return timespec{static_cast<time_t>(status.stx_btime.tv_sec),
                    static_cast<long>(status.stx_btime.tv_nsec)};
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

} // namespace

Result<SourceFolder> SourceFolder::scan(const std::string& sourcePath,
                                        std::span<const SourceFileRecord> recorded,
                                        std::optional<FileIdentity> current) {
    SourceFolder folder;
    const std::string folderPath = folderOf(sourcePath);
    const std::string base = splitPath(sourcePath).name;
    UniqueFd dir(retryOnInterrupt(
        [&] { return ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir)
        return errno == ENOENT ? Result<SourceFolder>(std::move(folder)) : osFailure(errno);
    DIR* stream = ::fdopendir(::dup(dir.get()));
    if (!stream)
        return osFailure(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, &::closedir);
    // Every entry is looked at: on some file systems (overlayfs) the inode number readdir
    // reports is not the one stat reports.
    while (const dirent* entry = ::readdir(stream)) {
        struct stat status;
        if (::fstatat(dir.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) < 0 ||
            !S_ISREG(status.st_mode))
            continue;
        const FileIdentity identity{static_cast<std::uint64_t>(status.st_dev),
                                    static_cast<std::uint64_t>(status.st_ino)};
        if (current && identity == *current)
            continue;
        const bool isRecorded = std::any_of(recorded.begin(), recorded.end(), [&](const auto& r) {
            return r.file.identity == identity;
        });
        if (!isRecorded && !namedAsRotation(entry->d_name, base))
            continue;
        std::string path = folderPath + "/" + entry->d_name;
        auto file = openSourceFileAt(dir.get(), entry->d_name, path);
        if (!file)
            continue; // not ours to read, or swapped for something that is no file
        auto opened = statusOf(file->get());
        if (!opened)
            return std::unexpected(std::move(opened.error()));
        const bool compressed = namedCompressed(entry->d_name) || startsCompressed(file->get());
        const auto born = birthOf(file->get());
        folder.files_.push_back(
            {std::move(path), std::move(*file), *opened, born, compressed, false});
    }
    return folder;
}

FolderFile* SourceFolder::holderOf(const FileIdentity& identity) {
    for (auto& candidate : files_)
        if (!candidate.taken && !candidate.compressed && candidate.status.identity == identity)
            return &candidate;
    return nullptr;
}

Result<FolderFile*> SourceFolder::findCopy(const KnownFile& recorded) {
    // Recorded with no bytes, a file is known by its inode alone: any file would match.
    if (recorded.fingerprint.length == 0)
        return nullptr;
    FolderFile* fullest = nullptr;
    for (auto& candidate : files_) {
        if (candidate.taken || candidate.compressed ||
            candidate.status.identity.device != recorded.identity.device ||
            (fullest && candidate.status.size <= fullest->status.size))
            continue;
        const KnownFile asCopy{candidate.status.identity, recorded.fingerprint};
        const auto same = isKnownFile(candidate.file.get(), asCopy);
        if (!same)
            return std::unexpected(same.error());
        if (*same)
            fullest = &candidate;
    }
    return fullest;
}

std::vector<FolderFile*> SourceFolder::bornAfter(const timespec& since) {
    std::vector<FolderFile*> found;
    for (auto& candidate : files_)
        // Not before: file times tick coarsely, and a file made in the very tick the record was
        // stored is newer than it (a file the record no longer names was born long before).
        if (!candidate.taken && !candidate.compressed && candidate.born &&
            !before(*candidate.born, since))
            found.push_back(&candidate);
    std::sort(found.begin(), found.end(),
              [](const FolderFile* a, const FolderFile* b) { return before(*a->born, *b->born); });
    return found;
}

} // namespace tarnwick
