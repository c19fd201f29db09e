#pragma once

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "source/open_checks.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <sys/uio.h>

namespace tarnwick {

// A destination as a batch left it.
struct WrittenFile {
    FileIdentity identity;
    std::uint64_t size = 0;
};

// The largest piece one write call is given.
inline constexpr std::size_t MaxWriteChunk = 2'097'152;

// The destination, open for one release batch. Every call blocks: a batch runs as one job on
// the blocking pool, never on the relay's thread. Moving it moves the descriptor.
class DestinationFile {
  public:
    // Append mode, created with mode 0666 less the umask when missing; only a regular file that
    // is not the source, symbolic links followed only when trusted (see openDestinationFile).
    [[nodiscard]] static Result<DestinationFile> openForAppend(const std::string& path,
                                                               FileIdentity source);

    // Writes all of `text` at the end of the file, in calls of at most MaxWriteChunk bytes.
    [[nodiscard]] Result<void> append(std::span<const char> text);
    // fdatasync; and, when the open created the file, a sync of its folder so the file's name
    // survives a crash too.
    [[nodiscard]] Result<void> sync();
    // Which file it is and how long, as after the last append.
    [[nodiscard]] Result<WrittenFile> describe() const;

  private:
    DestinationFile(UniqueFd fd, std::string createdIn)
        : fd_(std::move(fd)), createdIn_(std::move(createdIn)) {}

    UniqueFd fd_;
    std::string createdIn_; // the folder to sync, when this open created the file
};

// One release batch: open, every piece appended in order, one sync, close. Gives the
// destination as the batch left it.
[[nodiscard]] Result<WrittenFile> writeBatch(const std::string& path, FileIdentity source,
                                             std::span<const iovec> pieces);

} // namespace tarnwick
