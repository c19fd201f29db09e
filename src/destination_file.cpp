#include "destination_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace tarnwick {

namespace {

int openRetrying(const char* path, int flags) {
    int fd;
    do
        fd = ::open(path, flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

Result<DestinationFile> DestinationFile::openForAppend(const std::string& path) {
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
    // The common case is a file that exists; only a missing one takes the second call, which
    // also tells that this open made the file.
    if (int fd = openRetrying(path.c_str(), flags); fd >= 0)
        return DestinationFile(UniqueFd(fd), "");
    if (errno != ENOENT)
        return osFailure(errno);
    if (int fd = openRetrying(path.c_str(), flags | O_CREAT); fd >= 0)
        return DestinationFile(UniqueFd(fd), folderOf(path));
    return osFailure(errno);
}

Result<void> DestinationFile::append(std::span<const char> text) {
    while (!text.empty()) {
        const ssize_t written =
            ::write(fd_.get(), text.data(), std::min(text.size(), MaxWriteChunk));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return osFailure(errno);
        }
        if (written == 0)
            return failure("failed to write whole buffer");
        text = text.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> DestinationFile::sync() {
    int status;
    do
        status = ::fdatasync(fd_.get());
    while (status < 0 && errno == EINTR);
    if (status < 0)
        return osFailure(errno);
    if (createdIn_.empty())
        return {};
    UniqueFd folder(openRetrying(createdIn_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return osFailure(errno);
    do
        status = ::fsync(folder.get());
    while (status < 0 && errno == EINTR);
    // Some file systems cannot sync a folder; nothing more can be done for them.
    if (status < 0 && errno != EINVAL)
        return osFailure(errno);
    return {};
}

Result<void> writeBatch(const std::string& path, std::span<const iovec> pieces) {
    auto destination = DestinationFile::openForAppend(path);
    if (!destination)
        return std::unexpected(std::move(destination.error()));
    for (const iovec& piece : pieces) {
        if (auto appended =
                destination->append({static_cast<const char*>(piece.iov_base), piece.iov_len});
            !appended)
            return appended;
    }
    return destination->sync();
}

} // namespace tarnwick
