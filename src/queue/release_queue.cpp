/*
 * Moves text through three stages: open bytes read in at the back, admitted runs waiting for their
 * instant, and taken text that keeps its storage until it is finished. Taking removes runs but no
 * text, so the bytes still count against the budget until finish() frees them. Claims are a
 * separate queue of byte ranges left in the files, and hold no text.
 */
#include "queue/release_queue.hpp"

#include "linux/fatal_stop.hpp"

#include <algorithm>

namespace tarnwick {

std::optional<Instant> ReleaseQueue::front() const {
    if (isEmpty())
        return std::nullopt;
    return Instant(Instant::duration(runs_.at(runs_.head()).releaseNanos));
}

std::span<char> ReleaseQueue::readSpace(std::size_t limit) {
    // Taken but unfinished text still counts here, so a slow writer holds back reading even when
    // no run waits.
    const std::uint64_t room = maxQueuedBytes_ - text_.size();
    // Two runs in hand: one for the lines this read completes, one for a part of a line that
    // must be queued when reading pauses.
    if (room == 0 || runs_.size() + 2 > maxQueuedRuns_)
        return {};
    const std::span<char> free = text_.space();
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>({free.size(), static_cast<std::uint64_t>(limit), room}));
    text_.prepareFill(size);
    return free.first(size);
}

void ReleaseQueue::admitRun(const QueuedRun& run) {
    // admit() has already moved admittedEnd_ forward, so the second test catches a count larger
    // than the open bytes.
    if (runs_.size() >= maxQueuedRuns_ || admittedEnd_ > text_.tail())
        fatalStop("text was admitted beyond the queue's budget");
    runs_.push(run);
}

TakenText ReleaseQueue::takeDue(Instant instant) {
    const std::int64_t limit = instant.time_since_epoch().count();
    TakenText taken;
    // Each take starts where the last one ended, so a take that finds nothing due is an empty
    // range and leaves takenEnd_ as it was.
    taken.begin = taken.end = takenEnd_;
    // A block of runs at a time, so the scan is a tight loop over contiguous memory.
    for (std::uint64_t left = runs_.size(); left > 0;) {
        const auto block = runs_.run(runs_.head(), left);
        std::size_t due = 0;
        bool full = false;
        for (; due < block.size() && block[due].releaseNanos <= limit; ++due) {
            const SourceMark& mark = block[due].source;
            std::size_t at = 0;
            while (at < taken.markCount && (taken.marks[at].file != mark.file ||
                                            taken.marks[at].generation != mark.generation))
                ++at;
            // A file beyond what the marks tell waits for the next take: its reach must not
            // go untold.
            full = at == taken.marks.size();
            if (full)
                break;
            // A later run's mark replaces the earlier one: runs reaching file 1 at 100, file 2 at
            // 50 and file 1 at 180 leave two marks, 180 and 50.
            taken.marks[at] = mark;
            taken.markCount = std::max(taken.markCount, at + 1);
            taken.end = block[due].textEnd;
        }
        runs_.popFront(due);
        // A block used up only in part means the next run is not due or has no free mark; going on
        // would take text out of order.
        if (full || due < block.size())
            break;
        left -= due;
    }
    takenEnd_ = taken.end;
    return taken;
}

std::size_t ReleaseQueue::takeRuns(std::span<QueuedRun> into) {
    std::size_t count = 0;
    while (count < into.size() && runs_.size() > 0) {
        // The ring hands out one contiguous stretch, perhaps shorter than asked for, so the loop
        // comes back for the rest.
        const auto block =
            runs_.run(runs_.head(), std::min<std::uint64_t>(into.size() - count, runs_.size()));
        std::copy(block.begin(), block.end(), into.begin() + static_cast<std::ptrdiff_t>(count));
        runs_.popFront(block.size());
        count += block.size();
    }
    if (count > 0)
        takenEnd_ = into[count - 1].textEnd;
    return count;
}

void ReleaseQueue::piecesOf(std::uint64_t begin, std::uint64_t end,
                            std::vector<iovec>& pieces) const {
    for (std::uint64_t at = begin; at < end;) {
        const auto piece = text_.run(at, end - at);
        // An iovec has no const form because reads use it too; the cast is for that type, and the
        // text is only to be written out from here.
        pieces.push_back({const_cast<char*>(piece.data()), piece.size()});
        at += piece.size();
    }
}

void ReleaseQueue::finish(std::uint64_t end) {
    // Positions only grow, so the difference is a byte count: head 100 and end 160 free 60 bytes.
    // An end before the head would wrap round.
    text_.popFront(end - text_.head());
    if (text_.size() == 0) {
        text_.trimSpares(DrainedReserveBlocks);
        runs_.trimSpares(0);
    }
}

bool ReleaseQueue::claim(Instant releaseAt, SourceMark end) {
    const std::int64_t nanos = releaseAt.time_since_epoch().count();
    if (claims_.size() > 0) {
        OverflowClaim& last = claims_.back();
        const bool sameText = last.end.file == end.file && last.end.generation == end.generation;
        // Out of budget, a claim of the same file still joins the last one, later than a few
        // milliseconds: late rather than lost.
        if (sameText &&
            (nanos - last.releaseNanos <= ClaimMergeNanos || claims_.size() >= maxClaims_)) {
            // The merged instant moves forward, never back, and the next claim is measured from
            // it: claims at 0, 4 and 8 ms all join.
            last.releaseNanos = std::max(last.releaseNanos, nanos);
            last.end = end;
            return true;
        }
    }
    if (claims_.size() >= maxClaims_)
        return false;
    claims_.push(OverflowClaim{nanos, end});
    return true;
}

void ReleaseQueue::popClaim() {
    claims_.popFront(1);
    if (claims_.size() == 0)
        claims_.trimSpares(0);
}

std::string ReleaseQueue::copy(std::uint64_t begin, std::uint64_t end) const {
    std::string bytes;
    bytes.reserve(end - begin);
    for (std::uint64_t at = begin; at < end;) {
        const auto piece = text_.run(at, end - at);
        bytes.append(piece.data(), piece.size());
        at += piece.size();
    }
    return bytes;
}

bool ReleaseQueue::push(std::string_view text, Instant releaseAt, SourceMark source) {
    // Subtracting from the budget, rather than adding to the text's size, keeps a huge length from
    // overflowing the test.
    if (text.size() > maxQueuedBytes_ - text_.size() || runs_.size() + 2 > maxQueuedRuns_)
        return false;
    text_.push({text.data(), text.size()});
    // Admits all open bytes, so any read in earlier but not yet admitted would take this instant
    // and source too.
    admit(openBytes(), releaseAt, source);
    return true;
}

} // namespace tarnwick
