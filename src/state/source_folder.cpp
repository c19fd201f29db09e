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

// None where the file system keeps no birth time.
[[nodiscard]] Result<std::optional<timespec>> birthOf(int fd) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) < 0) {
        if (errno == ENOSYS || errno == EINVAL)
            return std::optional<timespec>();
        return osFailure(errno);
    }
    if ((status.stx_mask & STATX_BTIME) == 0)
        return std::optional<timespec>();
    return timespec{static_cast<time_t>(status.stx_btime.tv_sec),
                    static_cast<long>(status.stx_btime.tv_nsec)};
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

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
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

bool isKnownAs(const CandidateFile& file, const KnownFile& known) {
    if (file.status.identity != known.identity)
        return false;
    // Known while it held nothing (or found truncated): no bytes to agree on, whatever hash
    // the record carries for them.
    if (known.fingerprint.length == 0)
        return true;
    const std::size_t length = std::min<std::size_t>(known.fingerprint.length, FingerprintBytes);
    return file.head.size() >= length &&
           fnv1a64(std::span(file.head).first(length)) == known.fingerprint.hash;
}

KnownFile knownAs(const CandidateFile& file) {
    return {file.status.identity,
            {fnv1a64(file.head), static_cast<std::uint32_t>(file.head.size())}};
}

Result<SourceFolder> SourceFolder::scan(const std::string& sourcePath,
                                        std::span<const SourceFileRecord> recorded,
                                        std::optional<FileIdentity> current) {
    SourceFolder folder;
    const std::string folderPath = folderOf(sourcePath);
    const std::string base = splitPath(sourcePath).name;
    auto listing = FolderListing::open(folderPath);
    if (!listing)
        return std::unexpected(std::move(listing.error()));
    if (!*listing)
        return folder;
    const int dir = (*listing)->descriptor();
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
        // compressed rotations costs no descriptors.
        if (namedCompressed(name))
            continue;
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
        // A compressed file is never read: its descriptor is not kept.
        folder.descriptors.push_back(found->compressed ? UniqueFd() : std::move(*file));
        folder.files.push_back(std::move(*found));
    }
    return folder;
}

UniqueFd SourceFolder::take(const CandidateFile& file) {
    return std::move(descriptors[static_cast<std::size_t>(&file - files.data())]);
}

CandidateFile* holderOf(std::span<CandidateFile> files, const FileIdentity& identity) {
    for (auto& candidate : files)
        if (!candidate.taken && !candidate.compressed && !candidate.atPath &&
            candidate.status.identity == identity)
            return &candidate;
    return nullptr;
}

CandidateFile* findCopy(std::span<CandidateFile> files, const KnownFile& recorded, bool newest) {
    // Recorded with no bytes, a file is known by its inode alone: any file would match.
    if (recorded.fingerprint.length == 0)
        return nullptr;
    const auto better = [newest](const CandidateFile& candidate, const CandidateFile& chosen) {
        if (newest && candidate.born && chosen.born)
            return before(*chosen.born, *candidate.born);
        return candidate.status.size > chosen.status.size;
    };
    CandidateFile* chosen = nullptr;
    for (auto& candidate : files) {
        if (candidate.taken || candidate.compressed || candidate.atPath ||
            candidate.status.identity.device != recorded.identity.device ||
            (chosen && !better(candidate, *chosen)))
            continue;
        if (isKnownAs(candidate, {candidate.status.identity, recorded.fingerprint}))
            chosen = &candidate;
    }
    return chosen;
}

namespace {

// Whether the rotation named `a` is older than the one named `b`, by name alone: a numbered
// rotation is older the higher its number ("app.log.2" before "app.log.1"); a dated one the
// earlier it sorts ("app.log-20261001" before "app.log-20261002").
bool olderByName(const std::string& a, const std::string& b) {
    const auto number = [](const std::string& path) -> std::optional<std::uint64_t> {
        const auto dot = path.rfind('.');
        if (dot == std::string::npos)
            return std::nullopt;
        std::uint64_t value = 0;
        const char* end = path.data() + path.size();
        const auto [stop, error] = std::from_chars(path.data() + dot + 1, end, value);
        if (error != std::errc() || stop != end)
            return std::nullopt;
        return value;
    };
    const auto numberA = number(a);
    const auto numberB = number(b);
    if (numberA && numberB)
        return *numberA > *numberB;
    return a < b;
}

} // namespace

std::vector<CandidateFile*> bornAfter(std::span<CandidateFile> files, const timespec& since) {
    std::vector<CandidateFile*> found;
    for (auto& candidate : files)
        // Not before: file times tick coarsely, and a file made in the very tick the record was
        // stored is newer than it (a file the record no longer names was born long before).
        if (!candidate.taken && !candidate.compressed && !candidate.atPath && candidate.born &&
            !before(*candidate.born, since))
            found.push_back(&candidate);
    // Files made in one tick of the file times (rotations while stopped, one after another) are
    // told apart by their names.
    std::sort(found.begin(), found.end(), [](const CandidateFile* a, const CandidateFile* b) {
        if (before(*a->born, *b->born) || before(*b->born, *a->born))
            return before(*a->born, *b->born);
        return olderByName(a->path, b->path);
    });
    return found;
}

CandidateFile* copyBeforeARewrite(std::span<CandidateFile> files, const KnownFile& recorded,
                                  const CandidateFile& atPath,
                                  std::span<const SourceFileRecord> records,
                                  const timespec& since) {
    if (recorded.fingerprint.length == 0)
        return nullptr;
    for (CandidateFile* copy : bornAfter(files, since)) {
        const FileIdentity& identity = copy->status.identity;
        if (identity.device != recorded.identity.device ||
            std::any_of(records.begin(), records.end(),
                        [&](const SourceFileRecord& r) { return r.file.identity == identity; }) ||
            !isKnownAs(*copy, {identity, recorded.fingerprint}))
            continue;
        // A file only grows until it is truncated, and a copy holds what the file held then.
        const std::size_t common = std::min(copy->head.size(), atPath.head.size());
        const bool parted = !std::ranges::equal(std::span(copy->head).first(common),
                                                std::span(atPath.head).first(common));
        return copy->status.size > atPath.status.size || parted ? copy : nullptr;
    }
    return nullptr;
}

std::vector<std::optional<std::string>>
whereRecordedFilesAre(std::span<const SourceFileRecord> recorded,
                      std::span<const CandidateFile> files) {
    std::vector<std::optional<std::string>> where(recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i)
        for (const CandidateFile& file : files)
            if (!file.compressed && isKnownAs(file, recorded[i].file)) {
                where[i] = file.path;
                break;
            }
    return where;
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
