/*
 * Opens a folder and steps through its entries with readdir, holding two descriptors: one for
 * callers to reach the entries through, one that belongs to the stream.
 */
#include "linux/folder_listing.hpp"

#include "linux/system_calls.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace tarnwick {

FolderListing::FolderListing(UniqueFd folder, DIR* stream)
    : folder_(std::move(folder)), stream_(stream) {}

Result<std::optional<FolderListing>> FolderListing::open(const std::string& folderPath) {
    UniqueFd folder(retryOnInterrupt(
        [&] { return ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    // ENOENT alone counts as "no folder". A path that names something else fails through
    // O_DIRECTORY and is reported as an error.
    if (!folder)
        return errno == ENOENT ? Result<std::optional<FolderListing>>(std::nullopt)
                               : osFailure(errno);
    // The stream reads its own descriptor, so the folder's stays usable for the entries.
    UniqueFd duplicate(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate)
        return osFailure(errno);
    DIR* stream = ::fdopendir(duplicate.get());
    if (!stream)
        return osFailure(errno);
    // fdopendir takes the descriptor over only when it succeeds, so up to here the UniqueFd still
    // closes it on failure.
    static_cast<void>(duplicate.release()); // closed with the stream
    return std::optional<FolderListing>(FolderListing(std::move(folder), stream));
}

Result<const char*> FolderListing::next() {
    // readdir returns null both at the end and on error, and leaves errno untouched at the end;
    // clearing it first tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream_.get());
    if (!entry)
        return errno != 0 ? osFailure(errno) : Result<const char*>(nullptr);
    return entry->d_name;
}

} // namespace tarnwick
