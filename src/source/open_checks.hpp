#pragma once

// How the source and the destination are opened so that nothing another user can place at
// their paths gets served: both must be regular files, opening never blocks, the destination is
// never the source, and a symbolic link at the destination is followed only when it belongs to
// this process's effective user or to root. Each refusal is one RelayError naming the path.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"

#include <string>
#include <sys/types.h>

namespace tarnwick {

// Which file an open descriptor refers to, whatever names it has.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

[[nodiscard]] Result<FileIdentity> identityOf(int fd);

// Read only, without following a symbolic link as the last component; refuses anything but a
// regular file.
[[nodiscard]] Result<UniqueFd> openSourceFile(const std::string& path);

struct OpenedDestination {
    UniqueFd fd;
    bool created = false; // this open made the file (exclusive create), so its folder needs a sync
    std::string folder;   // the folder that holds the file's name, when created
};

// Write only, appending, created with mode 0666 less the umask when missing. Runs once per batch
// on a pool thread: a plain existing file costs one open and one fstat.
[[nodiscard]] Result<OpenedDestination> openDestinationFile(const std::string& path,
                                                            FileIdentity source);

} // namespace tarnwick
