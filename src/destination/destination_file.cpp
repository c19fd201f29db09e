#include "destination/destination_file.hpp"

#include "linux/system_calls.hpp"
#include "text/messages.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

Result<DestinationFile> DestinationFile::openForAppend(const std::string& path,
                                                       FileIdentity source) {
    auto opened = openDestinationFile(path, source);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    return DestinationFile(std::move(opened->fd), std::move(opened->folder));
}

Result<void> DestinationFile::append(std::span<const char> text) {
    while (!text.empty()) {
        const ssize_t written = retryOnInterrupt(
            [&] { return ::write(fd_.get(), text.data(), std::min(text.size(), MaxWriteChunk)); });
        if (written < 0)
            return osFailure(errno);
        if (written == 0)
            return failure(std::string(ShortWrite));
        text = text.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> DestinationFile::sync() {
    if (retryOnInterrupt([&] { return ::fdatasync(fd_.get()); }) < 0)
        return osFailure(errno);
    if (createdIn_.empty())
        return {};
    UniqueFd folder(retryOnInterrupt(
        [&] { return ::open(createdIn_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!folder)
        return osFailure(errno);
    const int status = retryOnInterrupt([&] { return ::fsync(folder.get()); });
    // Some file systems cannot sync a folder; nothing more can be done for them.
    if (status < 0 && errno != EINVAL)
        return osFailure(errno);
    return {};
}

Result<WrittenFile> DestinationFile::describe() const {
    struct stat status;
    if (::fstat(fd_.get(), &status) < 0)
        return osFailure(errno);
    return WrittenFile{{status.st_dev, status.st_ino}, static_cast<std::uint64_t>(status.st_size)};
}

Result<WrittenFile> writeBatch(const std::string& path, FileIdentity source,
                               std::span<const iovec> pieces) {
    auto destination = DestinationFile::openForAppend(path, source);
    if (!destination)
        return std::unexpected(std::move(destination.error()));
    for (const iovec& piece : pieces) {
        if (auto appended =
                destination->append({static_cast<const char*>(piece.iov_base), piece.iov_len});
            !appended)
            return std::unexpected(std::move(appended.error()));
    }
    if (auto synced = destination->sync(); !synced)
        return std::unexpected(std::move(synced.error()));
    return destination->describe();
}

} // namespace tarnwick
