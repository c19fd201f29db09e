/*
 * Keeps texts and index entries in two rings that move in step: the text ring's head is the first
 * byte of the oldest entry, and taking lines removes their entries and bytes together. Text past
 * the first queuedBytes_ bytes is the open line, which gets an index entry only on admission.
 */
#include "release_queue.hpp"

#include "fatal_stop.hpp"

namespace tarnwick {

std::string LineText::str() const {
    std::string bytes;
    bytes.reserve(length_);
    for (std::uint64_t offset = 0; offset < length_;) {
        auto run = piece(offset);
        bytes += run;
        offset += run.size();
    }
    return bytes;
}

std::optional<Instant> ReleaseQueue::front() const {
    if (isEmpty())
        return std::nullopt;
    return Instant(Instant::duration(index_.at(index_.head()).releaseNanos));
}

void ReleaseQueue::admitOpenLine(Instant releaseAt) {
    const std::uint64_t length = openLineBytes();
    if (wouldExceed(length))
        fatalStop("a line was admitted beyond the queue's budget");
    index_.push(
        IndexEntry{releaseAt.time_since_epoch().count(), static_cast<std::uint32_t>(length)});
    // No text moves: counting the bytes as queued shifts openBegin() to the tail, which leaves an
    // empty open line.
    queuedBytes_ += length;
}

PendingLine ReleaseQueue::takeFront() {
    if (isEmpty())
        fatalStop("takeFront on an empty queue");
    const IndexEntry entry = index_.at(index_.head());
    index_.popFront(1);
    const std::uint64_t begin = text_.head();
    text_.popFront(entry.length);
    queuedBytes_ -= entry.length;
    return {Instant(Instant::duration(entry.releaseNanos)), LineText(text_, begin, entry.length)};
}

// Stops at the first entry not yet due, even if a later one is: with lengths 3, 4 and 5 due at 10,
// 20 and 30, an instant of 20 takes 7 bytes.
LineText ReleaseQueue::takeDue(Instant instant) {
    const std::int64_t limit = instant.time_since_epoch().count();
    const std::uint64_t begin = text_.head();
    std::uint64_t length = 0;
    // A run of entries at a time, so the scan is a tight loop over contiguous memory.
    for (std::uint64_t left = index_.size(); left > 0;) {
        const auto run = index_.run(index_.head(), left);
        std::size_t due = 0;
        while (due < run.size() && run[due].releaseNanos <= limit)
            length += run[due++].length;
        index_.popFront(due);
        if (due < run.size())
            break;
        left -= due;
    }
    text_.popFront(length);
    // Falls by as much as the text head advanced, so openBegin() stays put and a half-read line
    // survives.
    queuedBytes_ -= length;
    return LineText(text_, begin, length);
}

void ReleaseQueue::discard() {
    index_.clear();
    text_.clear();
    queuedBytes_ = 0;
}

} // namespace tarnwick
