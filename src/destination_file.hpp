#pragma once

#include "open_checks.hpp"
#include "relay_error.hpp"
#include "runtime.hpp"
#include "unique_fd.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The largest piece one write call is given.
inline constexpr std::size_t MaxWriteChunk = 2'097'152;

// The two pieces a batch fills in turn: one is written while the other fills. Owned by the
// relay and lent to each batch, so their memory is reused from batch to batch.
class WriteBuffers {
  public:
    char* piece(std::size_t which);

  private:
    std::array<std::unique_ptr<char[]>, 2> pieces_;
};

// The destination, open for one release batch. Lines are copied into large pieces, and a piece
// is written on the blocking pool only when full or at sync(), so a batch costs one write call
// per 2 MiB whatever the number of lines. At most one write runs at a time; the bytes reach the
// file in the order they were appended.
class DestinationFile {
  public:
    // Append mode, created with mode 0666 less the umask when missing; opened by
    // openDestinationFile, which refuses what cannot be served safely.
    static Result<DestinationFile> openForAppend(const std::string& path, FileIdentity source,
                                                 Runtime& runtime, WriteBuffers& buffers);
    DestinationFile(DestinationFile&&) noexcept = default;
    DestinationFile& operator=(DestinationFile&&) = delete;
    // Waits for a write still running, then closes.
    ~DestinationFile();

    // Surfaces the failure of an earlier write, if one has finished.
    Result<void> append(std::string_view text);
    // Writes what is left, waits for it, then fdatasync; and, when the open created the file,
    // syncs the directory so the file's name survives a crash too.
    Result<void> sync();

  private:
    DestinationFile(UniqueFd fd, std::string createdIn, Runtime& runtime, WriteBuffers& buffers)
        : fd_(std::move(fd)), createdIn_(std::move(createdIn)), runtime_(&runtime),
          buffers_(&buffers) {}
    // Waits for the job in flight, if any, and gives its outcome.
    Result<void> collect();
    Result<void> writePiece();

    UniqueFd fd_;
    std::string createdIn_; // the directory to sync, when this open created the file
    Runtime* runtime_;
    WriteBuffers* buffers_;
    std::size_t current_ = 0; // which of the two pieces fills
    std::size_t filled_ = 0;
    std::optional<Job<Result<void>>> inFlight_; // a write or the sync; never more than one
};

} // namespace tarnwick
