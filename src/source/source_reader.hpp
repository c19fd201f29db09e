#pragma once

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"
#include "queue/release_queue.hpp"
#include "runtime/clock.hpp"
#include "source/file_identity.hpp"
#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// The most one read asks for: the rest of the queue's current storage block.
inline constexpr std::size_t SourceReadBytes = StorageBlockBytes;
// How much one ingest reads before handing control back, at the next line's end, so due lines
// are written between slices of a large backlog.
inline constexpr std::uint64_t IngestSliceBytes = std::uint64_t{4} << 20;

// utf8: text is checked and a character split by the writer is held back; binary: any bytes.
enum class SourceEncoding { utf8, binary };

// A file found shorter than what had been taken of it.
struct Truncation {
    std::uint64_t size = 0;
    std::uint64_t position = 0; // what had been taken: read in, or claimed
    std::uint64_t readIn = 0;   // what had been read into the queue; the rest was claimed only
};

// endOfFile: everything there was has been taken (read in or claimed), or a claim read in whole.
// moreToRead: a slice was read and more waits. waitingForRoom: the queue has no room, and
// claims none either; call again once released text has made room.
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
    // A file already open, read from `offset` on. `head`: the fingerprint of its first bytes,
    // when known, so that the reader can go on with it as it reads (see headRead()); otherwise
    // they are read now.
    [[nodiscard]] static Result<SourceReader>
    resume(UniqueFd file, std::uint64_t offset, SourceEncoding encoding = SourceEncoding::utf8,
           std::optional<Fingerprint> head = std::nullopt);
    // Contents no file holds any more (truncated, with no copy): nothing is read, and what was
    // read of them, up to `offset`, is only counted.
    static SourceReader readOut(std::uint64_t offset, SourceEncoding encoding);
    // Skips everything already in the file.
    [[nodiscard]] Result<void> positionAtEnd();
    // Queues the text appended since the last call, up to the end of the file or a slice. A file
    // that became shorter than what was taken is read again from its start (see truncations()),
    // from the next call on: the call that finds the truncation reads nothing (moreToRead).
    //
    // Nothing is dropped: when the queue is full, or while it holds claims, the bytes are
    // claimed in the file instead (see ReleaseQueue), due `delay` after now, and read in by
    // readIn() as room is made. A line may then leave in parts; each part is due no earlier
    // than `delay` after it was seen.
    [[nodiscard]] Result<IngestEnd> ingest(ReleaseQueue& queue, std::uint64_t delaySecs,
                                           const Clock& clock = monotonicClock());
    // Reads the bytes of `claim` (this file's, the queue's oldest) into the queue, due at its
    // instant: endOfFile once all of it is in (the queue may then drop the claim), moreToRead
    // after a slice, waitingForRoom when the queue is full. A claim on contents since truncated
    // is read no more (endOfFile at once).
    [[nodiscard]] Result<IngestEnd> readIn(ReleaseQueue& queue, const OverflowClaim& claim);

    // Leaves the bytes up to `end` in the file, claimed, due at `releaseAt`: a restart gives
    // bytes read before it their recorded instants back this way. False when the claims' budget
    // is spent; the bytes are then read as new ones.
    bool claimRecorded(ReleaseQueue& queue, Instant releaseAt, std::uint64_t end);

    // The claimed bytes are dropped with their claims: reading goes on after them. Text that
    // follows in the file is read as new, a line cut there left in parts.
    [[nodiscard]] Result<void> skipClaimed();

    // How the queue's marks name this file.
    void setFileNumber(std::uint32_t number) { fileNumber_ = number; }
    // Offset after the last byte taken: read into the queue, or claimed there.
    std::uint64_t position() const { return claimed_; }
    // Offset of the next byte to read into the queue.
    std::uint64_t readPosition() const { return offset_; }
    int descriptor() const { return file_.get(); }
    // Whether the text taken last may end inside a line: the text queued last does (its writer
    // has not finished it yet), or text claimed in the source waits to be read in, and where it
    // ends is not known until then.
    bool lineOpen() const { return continuing_ || claimed_ > offset_; }
    // Whether the last byte taken is not a line feed, looked up in the file: what was taken may
    // have been dropped from the queue since. False when nothing was taken, or no file holds
    // the contents any more.
    [[nodiscard]] Result<bool> takenEndsInsideALine() const;
    // The fingerprint of the bytes this reader read from the file's start (or was given with
    // them), as it read them: unlike a look at the file afterwards, a truncation or a rewrite
    // cannot change it. None when reading began past bytes it does not know.
    const std::optional<Fingerprint>& headRead() const { return head_; }
    // How often the file was found truncated and read again from its start, and the last time.
    std::uint32_t truncations() const { return truncations_; }
    const Truncation& lastTruncation() const { return lastTruncation_; }

  private:
    SourceReader(UniqueFd file, SourceEncoding encoding)
        : file_(std::move(file)), binary_(encoding == SourceEncoding::binary) {}
    // A file shorter than what was taken is read again from its start.
    [[nodiscard]] Result<void> checkTruncation(std::uint64_t size);
    // Reads into the queue until `until`, or the end of the file if that comes first: every read
    // due at `fixed`, or `delay` after it was made.
    enum class ReadEnd { reached, slice, full };
    [[nodiscard]] Result<ReadEnd> readInto(ReleaseQueue& queue, std::uint64_t until,
                                           std::optional<Instant> fixed, ReleaseDelay delay,
                                           const Clock& clock);
    // Claims the bytes from what was taken up to `size`, due `delay` after now.
    IngestEnd claim(ReleaseQueue& queue, std::uint64_t size, ReleaseDelay delay,
                    const Clock& clock);
    // Queues the open text as a line part, holding back a character cut short at its end.
    [[nodiscard]] Result<void> settle(ReleaseQueue& queue, Instant releaseAt);
    [[nodiscard]] Result<void> seekBack(std::size_t count);
    // `bytes` were read at `at`: the fingerprint takes in those it lacks.
    void noteHead(std::uint64_t at, std::span<const char> bytes);

    UniqueFd file_;
    bool binary_;
    std::uint32_t fileNumber_ = 0;
    std::uint32_t truncations_ = 0;
    Truncation lastTruncation_;
    std::uint64_t offset_ = 0;  // the next byte to read into the queue
    std::uint64_t claimed_ = 0; // after the last byte taken; beyond offset_ while claims wait
    Utf8Validator utf8_;
    bool continuing_ = false; // the text queued last ends inside a line
    std::optional<Fingerprint> head_ = Fingerprint{fnv1a64({}), 0};
};

} // namespace tarnwick
