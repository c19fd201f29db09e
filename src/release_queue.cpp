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

void ReleaseQueue::admit(std::string_view text, Instant releaseAt) {
    abandonOpenLine();
    if (wouldExceed(text.size()))
        fatalStop("a line was admitted beyond the queue's budget");
    text_.push({text.data(), text.size()});
    index_.push(
        IndexEntry{releaseAt.time_since_epoch().count(), static_cast<std::uint32_t>(text.size())});
    queuedBytes_ += text.size();
}

void ReleaseQueue::admitOpenLine(Instant releaseAt) {
    const std::uint64_t length = openLineBytes();
    if (wouldExceed(length))
        fatalStop("a line was admitted beyond the queue's budget");
    index_.push(
        IndexEntry{releaseAt.time_since_epoch().count(), static_cast<std::uint32_t>(length)});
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

LineText ReleaseQueue::takeDue(Instant instant) {
    const std::int64_t limit = instant.time_since_epoch().count();
    const std::uint64_t begin = text_.head();
    std::uint64_t length = 0;
    while (index_.size() > 0 && index_.at(index_.head()).releaseNanos <= limit) {
        length += index_.at(index_.head()).length;
        index_.popFront(1);
    }
    text_.popFront(length);
    queuedBytes_ -= length;
    return LineText(text_, begin, length);
}

void ReleaseQueue::discard() {
    index_.clear();
    text_.clear();
    queuedBytes_ = 0;
}

} // namespace tarnwick
