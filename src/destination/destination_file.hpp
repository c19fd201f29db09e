#pragma once

// The destination: how it is opened, in every mode, and how one release batch is written.
//
// Nothing another user can place at its path gets served: it must be a regular file, opening
// never blocks, it is never the source, and a symbolic link at its path is followed only when
// it belongs to this process's effective user or to root. Each refusal is one RelayError
// naming the path.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "queue/block_ring.hpp"
#include "source/file_identity.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <sys/uio.h>

namespace tarnwick {

// The largest piece one write call is given: one block of the queue's storage.
inline constexpr std::size_t MaxWriteChunk = StorageBlockBytes;

enum class DestinationAccess {
    // Write only, appending; created with mode 0666 less the umask when missing.
    append,
    // Read only, to look at what it holds; nothing there is an empty descriptor.
    read,
};

struct OpenedDestination {
    UniqueFd fd;
    // The folder that holds the file's name when this very open created it (it then needs a
    // sync); empty otherwise.
    std::string createdIn;
};

// Runs once per batch: a plain existing file costs one open and one fstat.
// `sources`: the files being read, none of which the destination may be.
[[nodiscard]] Result<OpenedDestination>
openDestinationFile(const std::string& path, std::span<const FileIdentity> sources,
                    DestinationAccess access = DestinationAccess::append);

// Whether batches will be able to create the destination: its folder exists, and this process
// may create files in it, unless the destination is already there to be appended to. For the
// modes an operator runs as a service, so a wrong path fails at start-up rather than when the
// first line falls due; the batch itself still checks everything it opens.
[[nodiscard]] Result<void> checkDestinationFolder(const std::string& path);

// A destination as a batch left it.
struct WrittenFile {
    FileIdentity identity;
    std::uint64_t size = 0;
};

// The destination, open for one release batch. Every call blocks the relay's thread, which then
// reads nothing: what comes meanwhile waits in the source. Moving it moves the descriptor.
class DestinationFile {
  public:
    [[nodiscard]] static Result<DestinationFile>
    openForAppend(const std::string& path, std::span<const FileIdentity> sources);

    // Writes all of `text` at the end of the file, as appendLines does.
    [[nodiscard]] Result<void> append(std::span<const char> text);
    // Waits until no other batch holds the file: two runs writing one destination take turns
    // by batch, never mixing their lines.
    [[nodiscard]] Result<void> lockForTheBatch();
    // Writes the text of `pieces` at the end of the file, in calls of at most MaxWriteChunk
    // bytes that each end at a line end, so a writer that takes no lock can come between two
    // calls only between lines; only a line longer than a call is written in parts.
    [[nodiscard]] Result<void> appendLines(std::span<const iovec> pieces);
    // fdatasync; and, when the open created the file, a sync of its folder so the file's name
    // survives a crash too.
    [[nodiscard]] Result<void> sync();
    // Which file it is and how long, as after the last append.
    [[nodiscard]] Result<WrittenFile> describe() const;

  private:
    DestinationFile(UniqueFd fd, std::string createdIn)
        : fd_(std::move(fd)), createdIn_(std::move(createdIn)) {}

    UniqueFd fd_;
    std::string createdIn_;
};

// Whether a batch reads back the destination as it left it: only a record needs that, so a run
// without one saves a system call per batch.
enum class AfterBatch { describe, close };

// One release batch: open, lock, every piece appended in order, one sync, close (which
// unlocks). Gives the destination as the batch left it when asked to describe it.
[[nodiscard]] Result<std::optional<WrittenFile>>
writeBatch(const std::string& path, std::span<const FileIdentity> sources,
           std::span<const iovec> pieces, AfterBatch after = AfterBatch::describe);

} // namespace tarnwick
