#pragma once

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "queue/release_queue.hpp"
#include "runtime/clock.hpp"
#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick {

// The most one read asks for: the rest of the queue's current storage block.
inline constexpr std::size_t SourceReadBytes = StorageBlockBytes;
// How much one ingest reads before handing control back, at the next line's end, so due lines
// are written between slices of a large backlog.
inline constexpr std::uint64_t IngestSliceBytes = std::uint64_t{4} << 20;

// utf8: text is checked and a character split by the writer is held back; binary: any bytes.
enum class SourceEncoding { utf8, binary };

// A file found shorter than what had been read of it.
struct Truncation {
    std::uint64_t size = 0;
    std::uint64_t position = 0;
};

// endOfFile: everything there was has been read. moreToRead: a slice was read and more waits.
// waitingForRoom: a line partly queued goes on in the file and the queue is full; call again
// once released text has made room.
enum class IngestEnd { endOfFile, moreToRead, waitingForRoom };

// Reads one source file into the queue, through the descriptor opened at start-up: a renamed
// or unlinked source is read on to its end, and truncation is judged on that open file, never
// on the path.
//
// Bytes go from the kernel straight into the queue's storage. `clock` is read once per read:
// every line completed by a read is due `delay` after that reading, which comes after its bytes
// left the kernel, so no line is ever early. Text without a line feed at the end of the file is
// queued as a line of its own. Between two ingests the reader holds no unqueued text.
class SourceReader {
  public:
    // Read only, refusing a symbolic link as the last component and anything but a regular file.
    [[nodiscard]] static Result<SourceReader> open(const std::string& path,
                                                   SourceEncoding encoding = SourceEncoding::utf8);
    // A file already open, read from `offset` on.
    [[nodiscard]] static Result<SourceReader>
    resume(UniqueFd file, std::uint64_t offset, SourceEncoding encoding = SourceEncoding::utf8);
    // Skips everything already in the file.
    [[nodiscard]] Result<void> positionAtEnd();
    // Queues the text appended since the last call, up to the end of the file or a slice. A file
    // that became shorter than what was read is read again from its start (see truncations()).
    //
    // A line that does not fit the queue, and of which nothing is queued yet, is read to its
    // end and dropped whole. Once part of a line is queued, the rest is never dropped: reading
    // pauses (waitingForRoom) and the rest stays unread in the file until there is room.
    [[nodiscard]] Result<IngestEnd> ingest(ReleaseQueue& queue, std::uint64_t delaySecs,
                                           const Clock& clock = monotonicClock());

    // How the queue's marks name this file.
    void setFileNumber(std::uint32_t number) { fileNumber_ = number; }
    // Offset of the next byte to read.
    std::uint64_t position() const { return offset_; }
    int descriptor() const { return file_.get(); }
    // How often the file was found truncated and read again from its start, and the last time.
    std::uint32_t truncations() const { return truncations_; }
    const Truncation& lastTruncation() const { return lastTruncation_; }

  private:
    SourceReader(UniqueFd file, SourceEncoding encoding)
        : file_(std::move(file)), binary_(encoding == SourceEncoding::binary) {}
    // Queues the open text as a line part, holding back a character cut short at its end.
    [[nodiscard]] Result<void> settle(ReleaseQueue& queue, Instant releaseAt);
    // Reads and throws away part of a line that does not fit; 0 at the end of the file.
    [[nodiscard]] Result<std::size_t> discardSome();
    [[nodiscard]] Result<void> seekBack(std::size_t count);

    UniqueFd file_;
    bool binary_;
    std::uint32_t fileNumber_ = 0;
    std::uint32_t truncations_ = 0;
    Truncation lastTruncation_;
    std::uint64_t offset_ = 0;
    Utf8Validator utf8_;
    bool continuing_ = false;         // the text queued last ends inside a line
    bool dropping_ = false;           // a line that did not fit is being read to its end
    std::uint64_t droppedBytes_ = 0;  // of that line, so far
    std::unique_ptr<char[]> scratch_; // where dropped text is read
};

} // namespace tarnwick
