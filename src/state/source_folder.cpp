#include "state/source_folder.hpp"

#include "linux/file_paths.hpp"
#include "linux/folder_listing.hpp"
#include "linux/system_calls.hpp"
#include "source/source_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// "app.log.1", "app.log-20261215", "app.log.2.gz": the name rotation gives the source.
bool namedAsRotation(std::string_view entry, std::string_view base) {
    return entry.size() > base.size() + 1 && entry.starts_with(base) &&
           (entry[base.size()] == '.' || entry[base.size()] == '-');
}

// A compressed rotation is never read as the log: its first bytes tell, whatever its name.
bool startsCompressed(std::span<const std::byte> head) {
    static constexpr std::array<unsigned char, 2> Gzip = {0x1f, 0x8b};
    static constexpr std::array<unsigned char, 6> Xz = {0xfd, '7', 'z', 'X', 'Z', 0x00};
    static constexpr std::array<unsigned char, 3> Bzip2 = {'B', 'Z', 'h'};
    static constexpr std::array<unsigned char, 4> Zstd = {0x28, 0xb5, 0x2f, 0xfd};
    if (head.size() < 4)
        return false;
    const auto startsWith = [&](const auto& magic) {
        return head.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), head.begin(),
                          [](unsigned char m, std::byte b) { return std::byte{m} == b; });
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

// The birth `status` tells; none where the file system keeps no birth time.
std::optional<timespec> bornOf(const struct statx& status) {
    if ((status.stx_mask & STATX_BTIME) == 0)
        return std::nullopt;
    return timespec{static_cast<time_t>(status.stx_btime.tv_sec),
                    static_cast<long>(status.stx_btime.tv_nsec)};
}

[[nodiscard]] Result<std::optional<timespec>> birthOf(int fd) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) < 0) {
        if (errno == ENOSYS || errno == EINVAL)
            return std::optional<timespec>();
        return osFailure(errno);
    }
    return bornOf(status);
}

// An entry that cannot be opened because it is not ours to read: gone meanwhile, another user's,
// swapped for a link, or no regular file (a refusal of its own, with no errno).
bool notOurs(const RelayError& error) {
    switch (error.osError()) {
    case 0:
    case ENOENT:
    case EACCES:
    case EPERM:
    case ELOOP:
        return true;
    default:
        return false;
    }
}

// Whether the gzip file `name` says it holds no byte: its trailer ends with the size of what it
// packed (modulo 2^32), and an empty log rotated and compressed holds nothing to lose.
[[nodiscard]] Result<bool> packedNothing(int dir, const char* name, const std::string& path) {
    auto file = openSourceFileAt(dir, name, path);
    if (!file)
        return notOurs(file.error()) ? Result<bool>(false) : std::unexpected(file.error());
    const auto status = statusOf(file->get());
    if (!status)
        return std::unexpected(status.error());
    // A header (10 bytes), an empty block (2) and the trailer (8): no smaller gzip stream.
    if (status->size < 20)
        return false;
    std::array<std::byte, 4> size{};
    const auto got = readAt(file->get(), size, static_cast<off_t>(status->size - size.size()));
    if (!got)
        return std::unexpected(got.error());
    return *got == size.size() &&
           std::ranges::all_of(size, [](std::byte b) { return b == std::byte{0}; });
}

// A compressed rotation as a restart sees it, learnt without opening it: its identity, size and
// birth. None when it is no regular file, is gone meanwhile, or packed nothing (told by gzip's
// trailer, read only of a file born after the record `since`).
[[nodiscard]] Result<std::optional<CandidateFile>>
compressedRotation(int dir, const char* name, std::string path, const timespec& since) {
    struct statx status {};
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) < 0) {
        if (errno == ENOENT)
            return std::optional<CandidateFile>();
        return osFailure(errno);
    }
    if (!S_ISREG(status.stx_mode))
        return std::optional<CandidateFile>();
    CandidateFile file;
    file.path = std::move(path);
    file.status = {{::makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino},
                   status.stx_size,
                   true,
                   status.stx_nlink};
    file.born = bornOf(status);
    file.compressed = true;
    if (file.born && isEarlier(since, *file.born) && std::string_view(name).ends_with(".gz")) {
        const auto empty = packedNothing(dir, name, file.path);
        if (!empty)
            return std::unexpected(empty.error());
        if (*empty)
            return std::optional<CandidateFile>();
    }
    return std::optional(std::move(file));
}

} // namespace

Result<CandidateFile> candidateOf(int fd, std::string path) {
    auto status = statusOf(fd);
    if (!status)
        return std::unexpected(std::move(status.error()));
    std::vector<std::byte> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(status->size, FingerprintBytes)));
    const auto got = readAt(fd, head, 0);
    if (!got)
        return std::unexpected(got.error());
    head.resize(*got);
    auto born = birthOf(fd);
    if (!born)
        return std::unexpected(std::move(born.error()));
    return CandidateFile{std::move(path), *status, *born, false, false, std::move(head)};
}

namespace {

// When the folder's entries last changed, as its open descriptor says.
[[nodiscard]] Result<timespec> entriesChangedAt(int dir) {
    struct stat status;
    if (::fstat(dir, &status) < 0)
        return osFailure(errno);
    return status.st_ctim;
}

} // namespace

Result<SourceFolder> SourceFolder::scan(const std::string& sourcePath,
                                        std::span<const SourceFileRecord> recorded,
                                        std::optional<FileIdentity> current,
                                        std::optional<timespec> recordedAt) {
    // A rotation renaming files while they are listed may hide one (listed under its old name,
    // gone by the look; or not listed under its new one): a listing during which the folder's
    // entries changed is made again, a few times at most.
    constexpr int Listings = 4;
    for (int listing = 1;; ++listing) {
        auto folder = scanOnce(sourcePath, recorded, current, recordedAt);
        if (!folder || folder->unchangedWhileListed || listing == Listings)
            return folder;
    }
}

Result<SourceFolder> SourceFolder::scanOnce(const std::string& sourcePath,
                                            std::span<const SourceFileRecord> recorded,
                                            std::optional<FileIdentity> current,
                                            std::optional<timespec> recordedAt) {
    SourceFolder folder;
    const std::string folderPath = folderOf(sourcePath);
    const std::string base = splitPath(sourcePath).name;
    auto listing = FolderListing::open(folderPath);
    if (!listing)
        return std::unexpected(std::move(listing.error()));
    if (!*listing)
        return folder;
    const int dir = (*listing)->descriptor();
    const auto before = entriesChangedAt(dir);
    if (!before)
        return std::unexpected(before.error());
    // Every entry is looked at: on some file systems (overlayfs) the inode number readdir
    // reports is not the one stat reports.
    for (;;) {
        auto entry = (*listing)->next();
        if (!entry)
            return std::unexpected(std::move(entry.error()));
        if (*entry == nullptr)
            break;
        const char* name = *entry;
        // Never read as the log, whatever it holds: not even opened, so a folder of hundreds of
        // compressed rotations costs no descriptors. A restart learns when each was made.
        if (namedCompressed(name)) {
            if (!recordedAt || !namedAsRotation(name, base))
                continue;
            auto found = compressedRotation(dir, name, folderPath + "/" + name, *recordedAt);
            if (!found)
                return std::unexpected(std::move(found.error()));
            if (*found) {
                folder.files.push_back(std::move(**found));
                folder.descriptors.emplace_back();
            }
            continue;
        }
        struct stat status;
        if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) < 0) {
            if (errno == ENOENT)
                continue; // removed since it was listed
            return osFailure(errno);
        }
        if (!S_ISREG(status.st_mode))
            continue;
        const FileIdentity identity{static_cast<std::uint64_t>(status.st_dev),
                                    static_cast<std::uint64_t>(status.st_ino)};
        if (current && identity == *current)
            continue;
        const bool isRecorded = std::any_of(recorded.begin(), recorded.end(), [&](const auto& r) {
            return r.file.identity == identity;
        });
        if (!isRecorded && !namedAsRotation(name, base))
            continue;
        std::string path = folderPath + "/" + name;
        auto file = openSourceFileAt(dir, name, path);
        if (!file) {
            // Skipped only when it is not ours to read: anything else (no descriptor left, an
            // I/O error) would make a file that is there look gone.
            if (notOurs(file.error()))
                continue;
            return std::unexpected(std::move(file.error()));
        }
        auto found = candidateOf(file->get(), std::move(path));
        if (!found)
            return std::unexpected(std::move(found.error()));
        found->compressed = startsCompressed(found->head);
        // Only a file that may be read keeps its descriptor (never a compressed one), so a
        // folder of hundreds of rotations costs a few: the others were judged, never to be read.
        const bool kept = !found->compressed && mayBeRead(*found, recorded, recordedAt);
        folder.descriptors.push_back(kept ? std::move(*file) : UniqueFd());
        folder.files.push_back(std::move(*found));
    }
    const auto after = entriesChangedAt(dir);
    if (!after)
        return std::unexpected(after.error());
    folder.unchangedWhileListed =
        before->tv_sec == after->tv_sec && before->tv_nsec == after->tv_nsec;
    return folder;
}

UniqueFd SourceFolder::take(const CandidateFile& file) {
    return std::move(descriptors[static_cast<std::size_t>(&file - files.data())]);
}

Result<std::vector<std::optional<std::string>>>
locateRecordedFiles(const std::string& sourcePath, std::span<const SourceFileRecord> recorded) {
    std::vector<CandidateFile> files;
    // A file at the path that cannot be opened (a link, another user's) is nothing recorded:
    // no run would read it.
    if (auto opened = openSourceFileIfPresent(sourcePath); opened && *opened) {
        auto found = candidateOf(opened->get(), sourcePath);
        if (!found)
            return std::unexpected(std::move(found.error()));
        found->atPath = true;
        files.push_back(std::move(*found));
    }
    auto folder = SourceFolder::scan(sourcePath, recorded,
                                     files.empty() ? std::nullopt
                                                   : std::optional(files.front().status.identity));
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    std::move(folder->files.begin(), folder->files.end(), std::back_inserter(files));
    return whereRecordedFilesAre(recorded, files);
}

} // namespace tarnwick
