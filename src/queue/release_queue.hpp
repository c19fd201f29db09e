#pragma once

#include "linux/instant.hpp"
#include "queue/block_ring.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <vector>

namespace tarnwick {

// The text the queue may hold: waiting, being written and being read in, all counted.
inline constexpr std::uint64_t MaxQueuedBytes = std::uint64_t{1} << 30;

// Where a run of queued text came from: the source file, as the relay numbers the files it
// reads, how often it had been truncated (offsets before and after a truncation are in
// different contents), and the offset in it just after the run's last byte.
struct SourceMark {
    std::uint64_t offset = 0;
    std::uint32_t file = 0;
    std::uint32_t generation = 0;
};
// The file of text that is no source's (the line feed ending a line whose rest is gone): its
// mark moves no file's offset.
inline constexpr std::uint32_t NoSourceFile = 0xFFFFFFFFU;

// Bookkeeping for a run of text whose lines share one release instant: one per read, not one
// per line.
struct QueuedRun {
    std::int64_t releaseNanos;
    std::uint64_t textEnd; // queue position just after the run's last byte
    SourceMark source;
};
static_assert(sizeof(QueuedRun) == 32);

// Bookkeeping gets a budget of its own, a sixteenth of the text's, so the whole queue stays
// within 1 GiB + 1/16 whatever the line lengths and the pattern of reads.
inline constexpr std::uint64_t MaxQueuedRuns = MaxQueuedBytes / 16 / sizeof(QueuedRun);

// Bytes left in a source file while the queue is full, up to `end.offset`, due at
// `releaseNanos`. They are read in, in order, as released text makes room.
struct OverflowClaim {
    std::int64_t releaseNanos;
    SourceMark end;
};
static_assert(sizeof(OverflowClaim) == 24);

// Claims of one file a few milliseconds apart become one, due at the later instant: a busy
// file's claims stay few and a byte is never due earlier than `delay` after it was seen.
inline constexpr std::int64_t ClaimMergeNanos = 5'000'000;

// The claims' own budget, a sixty-fourth of the text's.
inline constexpr std::uint64_t claimBudgetFor(std::uint64_t textBudget) {
    return std::max<std::uint64_t>(16, textBudget / 64 / sizeof(OverflowClaim));
}

// Spare storage kept for reuse once the queue has drained; the rest goes back to the system.
inline constexpr std::size_t DrainedReserveBlocks = 4;

// How many files one batch tells its reach into; a rotated file is read out beside the new one.
inline constexpr std::size_t MaxTakenMarks = 8;

// Text taken for one batch: queue positions [begin, end), and how far it reaches into each
// file (and content, across truncations) its runs came from: the last mark of each.
struct TakenText {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::array<SourceMark, MaxTakenMarks> marks{};
    std::size_t markCount = 0;

    std::span<const SourceMark> reach() const { return {marks.data(), markCount}; }

    std::uint64_t size() const { return end - begin; }
};

// Lines waiting for their release instant, oldest first, within a budget.
//
// When the budget is spent nothing is dropped: the source file still holds every byte, so the
// queue claims them there (the overflow) and they are read in as room is made, each with the
// release instant of the moment it was seen. While anything is claimed, every new byte is
// claimed too, so text leaves in the order it came.
//
// The text is the only copy a line ever has in the process: the reader reads into the queue's
// storage at the back (the open text, not yet admitted), admits it in runs that share a release
// instant, and a batch writes the taken text to the destination straight from that storage. Storage
// is 2 MiB blocks, reused while the queue is busy and given back, beyond a small reserve, when it
// drains.
class ReleaseQueue {
  public:
    explicit ReleaseQueue(std::uint64_t maxQueuedBytes = MaxQueuedBytes,
                          std::uint64_t maxQueuedRuns = MaxQueuedRuns)
        : maxQueuedBytes_(maxQueuedBytes), maxQueuedRuns_(maxQueuedRuns),
          maxClaims_(claimBudgetFor(maxQueuedBytes)) {}

    // Whether no admitted text waits to be taken.
    bool isEmpty() const { return runs_.size() == 0; }
    // The release instant of the oldest waiting run.
    std::optional<Instant> front() const;
    // Every byte held: waiting, taken and not yet finished, and open.
    std::uint64_t queuedBytes() const { return text_.size(); }
    std::uint64_t runCount() const { return runs_.size(); }
    // Admitted text not yet written: waiting, or taken and not yet finished.
    std::uint64_t waitingBytes() const { return admittedEnd_ - text_.head(); }
    // Every byte finished since the queue was made: what completed batches wrote.
    std::uint64_t writtenBytes() const { return text_.head(); }

    // Free storage at the back, contiguous, at most `limit` bytes; empty when the budget of
    // text or of runs is spent. Filling it and calling extend() makes the bytes open text.
    std::span<char> readSpace(std::size_t limit);
    void extend(std::size_t count) { text_.extend(count); }
    // Bytes read in but not yet admitted.
    std::uint64_t openBytes() const { return text_.tail() - admittedEnd_; }
    // The first `count` open bytes wait from now on, due at `releaseAt`. Inline: once per read.
    void admit(std::uint64_t count, Instant releaseAt, SourceMark source) {
        const std::int64_t nanos = releaseAt.time_since_epoch().count();
        admittedEnd_ += count;
        if (runs_.size() > 0 && runs_.back().releaseNanos == nanos &&
            runs_.back().source.file == source.file &&
            runs_.back().source.generation == source.generation) {
            runs_.back().textEnd = admittedEnd_;
            runs_.back().source = source;
            return;
        }
        admitRun(QueuedRun{nanos, admittedEnd_, source});
    }
    // Gives back the last `count` open bytes, as if they had never been read.
    void dropOpen(std::uint64_t count) { text_.popBack(count); }

    // Takes every run due at `instant`, oldest first, up to the first that is not or that comes
    // from one file more than MaxTakenMarks. The text stays in place until it is finished.
    TakenText takeDue(Instant instant);
    // Takes the oldest runs, as many as `into` holds, copying them there; gives how many. Their
    // text stays in place until it is finished.
    std::size_t takeRuns(std::span<QueuedRun> into);
    // Where the text taken so far ends.
    std::uint64_t takenEnd() const { return takenEnd_; }
    // The text [begin, end), taken, as pieces of at most one storage block each, appended to
    // `pieces`.
    void piecesOf(std::uint64_t begin, std::uint64_t end, std::vector<iovec>& pieces) const;
    void piecesOf(const TakenText& taken, std::vector<iovec>& pieces) const {
        piecesOf(taken.begin, taken.end, pieces);
    }
    // The taken text before `end` has been written; its storage is free. A drained queue gives
    // its storage back to the system, all but a small reserve.
    void finish(std::uint64_t end);
    void finishTaken() { finish(takenEnd_); }

    // Copies text out, for tests and tools.
    std::string copy(std::uint64_t begin, std::uint64_t end) const;
    // Queues a copy of `text` as one run, if it fits; for tests and tools.
    bool push(std::string_view text, Instant releaseAt, SourceMark source = {});
    // Queues the line feed that ends a line whose rest is in no file: no source's text.
    bool pushLineEnd(Instant releaseAt) { return push("\n", releaseAt, {0, NoSourceFile, 0}); }

    // Whether bytes wait in the source files: new ones must then be claimed, not read.
    bool overflowing() const { return claims_.size() > 0; }
    // Leaves `end.file`'s bytes up to `end.offset` in the file, due at `releaseAt`. False when
    // the claims' budget is spent and the claim joins no earlier one: the bytes stay unclaimed
    // until read-in frees some.
    bool claim(Instant releaseAt, SourceMark end);
    // The oldest claim, to be read in next.
    const OverflowClaim& frontClaim() const { return claims_.at(claims_.head()); }
    void popClaim();
    std::uint64_t claimCount() const { return claims_.size(); }

    std::size_t storageBytes() const {
        return text_.storageBytes() + runs_.storageBytes() + claims_.storageBytes();
    }

  private:
    void admitRun(const QueuedRun& run);

    BlockRing<char> text_; // head: first byte not yet written; tail: end of the open text
    BlockRing<QueuedRun> runs_;
    BlockRing<OverflowClaim> claims_;
    std::uint64_t admittedEnd_ = 0;
    std::uint64_t takenEnd_ = 0;
    std::uint64_t maxQueuedBytes_;
    std::uint64_t maxQueuedRuns_;
    std::uint64_t maxClaims_;
};

} // namespace tarnwick
