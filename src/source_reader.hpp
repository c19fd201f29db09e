#pragma once

#include "relay_error.hpp"
#include "release_queue.hpp"
#include "unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick {

inline constexpr std::size_t SourceBufferCapacity = 8192;
// How much one ingest reads before handing control back, so due lines are written between
// slices of a large backlog and the queue keeps reusing the same storage.
inline constexpr std::uint64_t IngestSliceBytes = std::uint64_t{4} << 20;

enum class IngestEnd { endOfFile, moreToRead };

// Follows the source through the descriptor opened at start-up: a renamed or unlinked source
// is read on to its end, and truncation is judged on that open file, never on the path.
class SourceReader {
  public:
    // Read only, refusing a symbolic link as the last component and anything but a regular file.
    static Result<SourceReader> open(const std::string& path);
    // The open source, for watching it and telling it apart from the destination.
    int descriptor() const { return file_.get(); }
    // Skips everything already in the file.
    Result<void> positionAtEnd();
    // Queues the lines appended since the last call, each due `delaySecs` after it was read,
    // up to the end of the file or, at a line's end, once a slice has been read: then the rest
    // waits for the next call. A file that became shorter than the read position is announced
    // on standard error and read again from its start.
    Result<IngestEnd> ingest(ReleaseQueue& queue, std::uint64_t delaySecs);

  private:
    struct Line {
        std::uint64_t length; // 0 at end of file
        bool kept;            // false when the line did not fit the queue's budget
    };

    explicit SourceReader(UniqueFd file) : file_(std::move(file)) {}
    // Reads one line into the queue's open line.
    Result<Line> readLine(ReleaseQueue& queue);

    UniqueFd file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;    // next unconsumed byte of the buffer
    std::size_t end_ = 0;      // bytes filled by the last read
    std::size_t asciiEnd_ = 0; // the buffer is plain ASCII up to here: nothing to validate
};

} // namespace tarnwick
