/*
 * Hands taken text to the blocking pool as one batch and settles it with the queue afterwards.
 * start() fills the members the job works from, and collect() awaits the job and frees the text on
 * success. Between the two, pieces_, sources_ and record_ belong to the job and must not be
 * touched.
 */
#include "relay/release_batch.hpp"

#include "text/messages.hpp"

#include <algorithm>

namespace tarnwick {

BatchInFlight::~BatchInFlight() {
    if (job_)
        runtime_.await(*job_);
}

void BatchInFlight::start(const ReleaseQueue& queue, const TakenText& taken,
                          const FollowedFiles& sources, std::optional<StateRecord> record) {
    pieces_.clear();
    queue.piecesOf(taken, pieces_);
    sources_.clear();
    for (const FollowedFile& file : sources.all())
        sources_.push_back(file.record.file.identity);
    record_ = std::move(record);
    // The record is stored after writeBatch succeeds, so it cannot claim text the destination
    // lacks.
    job_.emplace(runtime_.pool().submitOrStop<Result<void>>(
        [this, pieces = std::span<const iovec>(pieces_)] -> Result<void> {
            auto written = writeBatch(path_, sources_, pieces);
            if (!written)
                return std::unexpected(std::move(written.error()));
            destination_ = DestinationRecord{written->identity, written->size};
            if (!record_)
                return {};
            record_->destination = destination_;
            return state_->store(*record_);
        }));
}

Result<void> BatchInFlight::collect(ReleaseQueue& queue) {
    auto outcome = runtime_.await(*job_);
    job_.reset();
    if (!outcome)
        return failure(std::string(BackgroundTaskFailed));
    // A failed write or store leaves the text taken but unfinished in the queue.
    if (*outcome)
        queue.finishTaken();
    return std::move(*outcome);
}

StateRecord recordOf(const FollowedFiles& files) {
    StateRecord record;
    record.sourcePath = files.absoluteSource;
    for (const auto& file : files.all()) {
        SourceFileRecord recorded = file.record;
        // The size does not shrink below the recorded one: 500 recorded with the reader at 300
        // stays 500, and none recorded gives 300.
        recorded.size = std::max(recorded.size.value_or(0), file.reader.position());
        record.sources.push_back(recorded);
    }
    return record;
}

} // namespace tarnwick
