/*
 * Moves due text from the queue to the destination and keeps what the last batch learned about
 * that file. writeDue() refreshes destination_ when the write describes the file, and store() puts
 * it into the record it saves.
 */
#include "relay/release_writer.hpp"

#include <array>

namespace tarnwick {

namespace {

// The taken text is at most the queue's budget: one piece per storage block it spans, and one
// more where it starts inside a block.
constexpr std::size_t MaxBatchPieces = MaxQueuedBytes / StorageBlockBytes + 2;

} // namespace

ReleaseWriter::ReleaseWriter(const std::string& path, StateFile* state,
                             std::optional<DestinationRecord> destination)
    : path_(path), state_(state), destination_(destination) {
    // clear() keeps this capacity, so batches within the bound need no allocation here.
    pieces_.reserve(MaxBatchPieces);
}

Result<TakenText> ReleaseWriter::writeDue(ReleaseQueue& queue, Instant now,
                                          const FollowedFiles& sources) {
    const TakenText taken = queue.takeDue(now);
    // With nothing due, the destination is not even opened.
    if (taken.size() == 0)
        return taken;
    pieces_.clear();
    queue.piecesOf(taken, pieces_);
    sources_.clear();
    for (const FollowedFile& file : sources.all())
        sources_.push_back(file.record.file.identity);
    auto written =
        writeBatch(path_, sources_, pieces_, state_ ? AfterBatch::describe : AfterBatch::close);
    if (!written)
        return std::unexpected(std::move(written.error()));
    // The pieces point into the queue's storage, so it is freed after the write; a failed write
    // returns above with the text unfreed.
    queue.finish(taken.end);
    if (*written)
        destination_ = DestinationRecord{(*written)->identity, (*written)->size};
    return taken;
}

bool ReleaseWriter::discardHeld(ReleaseQueue& queue) {
    bool lineEnd = false;
    std::array<QueuedRun, 64> dropped;
    // Runs are taken at most 64 at a time, so 130 need at least three passes; one hit keeps
    // lineEnd true through the rest.
    while (!queue.isEmpty()) {
        const std::size_t taken = queue.takeRuns(dropped);
        for (std::size_t at = 0; at < taken; ++at)
            lineEnd = lineEnd || dropped[at].source.file == NoSourceFile;
    }
    queue.finish(queue.takenEnd());
    return lineEnd;
}

Result<void> ReleaseWriter::store(StateRecord record) {
    // Replaces any destination the caller's record carried. state_ must not be null here.
    record.destination = destination_;
    return state_->store(record);
}

} // namespace tarnwick
