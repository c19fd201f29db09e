#include "source/source_file.hpp"

#include "linux/system_calls.hpp"
#include "source/file_identity.hpp"
#include "text/escape.hpp"
#include "text/messages.hpp"

#include <cerrno>
#include <fcntl.h>

namespace tarnwick {

namespace {

// O_NONBLOCK: a FIFO without a writer cannot stall the open. O_NOCTTY: a terminal is refused,
// never made the controlling one.
constexpr int SourceFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

} // namespace

Result<UniqueFd> openSourceFileAt(int folder, const char* name, const std::string& path) {
    UniqueFd fd(retryOnInterrupt([&] { return ::openat(folder, name, SourceFlags); }));
    if (!fd) // a socket cannot be opened at all
        return errno == ENXIO ? failure(refusalMessage(SourceNotRegular, path)) : osFailure(errno);
    const auto status = statusOf(fd.get());
    if (!status)
        return std::unexpected(status.error());
    if (!status->regular)
        return failure(refusalMessage(SourceNotRegular, path));
    return fd;
}

Result<UniqueFd> openSourceFile(const std::string& path) {
    return openSourceFileAt(AT_FDCWD, path.c_str(), path);
}

Result<UniqueFd> openSourceFileIfPresent(const std::string& path) {
    auto opened = openSourceFile(path);
    if (!opened && opened.error().osError() == ENOENT)
        return UniqueFd();
    return opened;
}

} // namespace tarnwick
