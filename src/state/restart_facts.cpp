/*
 * Collects what a restart is decided from: the source file at the path, the candidates in its
 * folder, the destination, and the recorded destination if it now has another name. Each one found
 * is kept twice, as facts (identity, size) and as an open descriptor, so the bytes read later come
 * from the file that was judged, even if names change meanwhile. `gather` must succeed first; the
 * read methods then serve `decideRestart` through those descriptors.
 */
#include "state/restart_facts.hpp"

#include "destination/destination_file.hpp"
#include "linux/file_paths.hpp"
#include "linux/folder_listing.hpp"
#include "linux/system_calls.hpp"
#include "source/source_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace tarnwick {

namespace {

// The recorded destination under another name in the destination's folder: a regular file with
// its device and inode, opened read only and never through a link. None when it is not there;
// what cannot be opened is not ours to read and is passed over, since the destination at the
// path is judged either way.
[[nodiscard]] Result<UniqueFd> openMovedDestination(const std::string& destinationPath,
                                                    const FileIdentity& recorded) {
    const std::string folderPath = folderOf(destinationPath);
    auto listing = FolderListing::open(folderPath);
    if (!listing)
        return std::unexpected(std::move(listing.error()));
    if (!*listing)
        return UniqueFd();
    const int dir = (*listing)->descriptor();
    for (;;) {
        auto name = (*listing)->next();
        if (!name)
            return std::unexpected(std::move(name.error()));
        if (*name == nullptr)
            return UniqueFd();
        struct stat status;
        // Judged by lstat before it is opened, so links and other files are never opened here. An
        // entry that vanished since it was listed fails the call and is passed over like any other
        // mismatch.
        if (::fstatat(dir, *name, &status, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(status.st_mode) ||
            FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                         static_cast<std::uint64_t>(status.st_ino)} != recorded)
            continue;
        auto file = openSourceFileAt(dir, *name, folderPath + "/" + *name);
        if (!file)
            return UniqueFd();
        // The name may have been given to another file between the look and the open, so the
        // identity is checked again on the descriptor itself.
        const auto opened = statusOf(file->get());
        if (!opened || opened->identity != recorded)
            return UniqueFd();
        return std::move(*file);
    }
}

} // namespace

Result<GatheredRestart> GatheredRestart::gather(const StateRecord& record,
                                                const std::string& sourcePath,
                                                const std::string& destinationPath,
                                                std::optional<timespec> recordedAt) {
    GatheredRestart gathered;
    auto current = openSourceFileIfPresent(sourcePath);
    std::optional<FileIdentity> currentIdentity;
    if (!current) {
        // A new log that logrotate hands over only after making it: waited for, as missing.
        if (current.error().osError() != EACCES)
            return std::unexpected(std::move(current.error()));
        // The error is kept as a fact and no file is marked `atPath`, so `decideRestart` reports
        // the source as missing instead of the start failing.
        gathered.facts.sourceUnreadable = std::move(current.error());
    } else if (*current) {
        auto found = candidateOf(current->get(), sourcePath);
        if (!found)
            return std::unexpected(std::move(found.error()));
        found->atPath = true;
        currentIdentity = found->status.identity;
        // `facts.files` and `files` grow in step: a planned file's index in the first picks its
        // descriptor in the second. Adding to one alone would make `readFile` read the wrong file.
        gathered.facts.files.push_back(std::move(*found));
        gathered.files.push_back(std::move(*current));
    }
    auto folder = SourceFolder::scan(sourcePath, record.sources, currentIdentity, recordedAt);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    for (std::size_t i = 0; i < folder->files.size(); ++i) {
        gathered.facts.files.push_back(std::move(folder->files[i]));
        gathered.files.push_back(std::move(folder->descriptors[i]));
    }
    auto opened = openDestinationFile(destinationPath, {}, DestinationAccess::read);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    // With nothing at the path the fact stays unset, and no uncounted bytes are looked for there.
    if (opened->fd) {
        const auto status = statusOf(opened->fd.get());
        if (!status)
            return std::unexpected(status.error());
        gathered.facts.destination = DestinationFacts{status->identity, status->size};
        gathered.destination = std::move(opened->fd);
    }
    // Searched for only when the path no longer names the recorded file: recorded as inode 7 with
    // inode 9 there now, the folder is searched for 7. A destination merely cut shorter keeps its
    // identity and is not searched for.
    if (record.destination &&
        (!gathered.facts.destination ||
         gathered.facts.destination->identity != record.destination->identity)) {
        auto moved = openMovedDestination(destinationPath, record.destination->identity);
        if (!moved)
            return std::unexpected(std::move(moved.error()));
        if (*moved) {
            const auto status = statusOf(moved->get());
            if (!status)
                return std::unexpected(status.error());
            gathered.facts.movedDestination = DestinationFacts{status->identity, status->size};
            gathered.movedDestination = std::move(*moved);
        }
    }
    return gathered;
}

// `file` is an index into `facts.files` and is not checked against its size.
Result<std::size_t> GatheredRestart::readFile(std::size_t file, std::uint64_t offset,
                                              std::span<std::byte> into) {
    return readAt(files[file].get(), into, static_cast<off_t>(offset));
}

// To be called only when `facts.destination` is set; otherwise there is no descriptor to read
// from.
Result<std::size_t> GatheredRestart::readDestination(std::uint64_t offset,
                                                     std::span<std::byte> into) {
    return readAt(destination.get(), into, static_cast<off_t>(offset));
}

// Likewise only when `facts.movedDestination` is set.
Result<std::size_t> GatheredRestart::readMovedDestination(std::uint64_t offset,
                                                          std::span<std::byte> into) {
    return readAt(movedDestination.get(), into, static_cast<off_t>(offset));
}

} // namespace tarnwick
