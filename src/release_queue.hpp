#pragma once

#include "block_ring.hpp"
#include "instant.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr std::uint64_t MaxQueuedBytes = std::uint64_t{1} << 30;

namespace detail {
using TextRing = BlockRing<char>;
} // namespace detail

// A queued line's bytes, read in place: the queue is the only home a line's text ever has.
// Valid until the queue next takes in text.
class LineText {
  public:
    LineText(const detail::TextRing& ring, std::uint64_t begin, std::uint64_t length)
        : ring_(&ring), begin_(begin), length_(length) {}

    std::uint64_t size() const { return length_; }
    // The contiguous bytes from `offset` on; walk a line by adding each piece's size.
    std::string_view piece(std::uint64_t offset) const {
        auto run = ring_->run(begin_ + offset, length_ - offset);
        return {run.data(), run.size()};
    }
    std::string str() const;

  private:
    const detail::TextRing* ring_;
    std::uint64_t begin_;
    std::uint64_t length_;
};

struct PendingLine {
    Instant releaseAt;
    LineText text;
};

// Lines waiting for their release instant, oldest first, within a byte budget.
//
// Texts lie end to end in 2 MiB blocks; beside them a 12-byte index entry per line holds the
// release instant and the length. Storage grows block by block and is reused, never shrunk.
// A line is built in place at the back (the open line) while it is read, so the reader never
// assembles it elsewhere; admitting it makes it the newest entry.
class ReleaseQueue {
  public:
    explicit ReleaseQueue(std::uint64_t maxQueuedBytes = MaxQueuedBytes)
        : maxQueuedBytes_(maxQueuedBytes) {}

    bool isEmpty() const { return index_.size() == 0; }
    std::optional<Instant> front() const;
    std::uint64_t queuedBytes() const { return queuedBytes_; }
    // Whether a line of `length` bytes would take the queue over its budget.
    bool wouldExceed(std::uint64_t length) const { return length > maxQueuedBytes_ - queuedBytes_; }
    // The caller has made sure with wouldExceed that the line fits. Inline: once per line.
    void admit(std::string_view text, Instant releaseAt) {
        abandonOpenLine();
        text_.push({text.data(), text.size()});
        index_.push(IndexEntry{releaseAt.time_since_epoch().count(),
                               static_cast<std::uint32_t>(text.size())});
        queuedBytes_ += text.size();
    }
    // Only when not empty. The text stays readable until the queue next takes in text.
    PendingLine takeFront();
    // Takes every line due at `instant` (from the front, up to the first one that is not) and
    // gives their texts, end to end in queue order, as one run.
    LineText takeDue(Instant instant);
    // Drops every queued line unwritten (and any open line); keeps the storage.
    void discard();

    std::uint64_t openLineBytes() const { return text_.tail() - openBegin(); }
    void appendToOpenLine(std::string_view bytes) { text_.push({bytes.data(), bytes.size()}); }
    void shortenOpenLine(std::uint64_t bytes) { text_.popBack(bytes); }
    void abandonOpenLine() { text_.popBack(openLineBytes()); }
    // The caller has made sure with wouldExceed that the open line fits.
    void admitOpenLine(Instant releaseAt);

    std::size_t storageBytes() const { return text_.storageBytes() + index_.storageBytes(); }

  private:
    struct [[gnu::packed]] IndexEntry {
        std::int64_t releaseNanos;
        std::uint32_t length; // a line never exceeds the budget, at most 2^30 bytes
    };
    static_assert(sizeof(IndexEntry) == 12);

    std::uint64_t openBegin() const { return text_.head() + queuedBytes_; }

    detail::TextRing text_;
    BlockRing<IndexEntry> index_;
    std::uint64_t queuedBytes_ = 0;
    std::uint64_t maxQueuedBytes_;
};

} // namespace tarnwick
