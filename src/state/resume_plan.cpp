/*
 * Turns the record of an earlier run, or the lack of one, into open source files with a start
 * offset each, and brings the destination to the point where writing continues. planResume gathers
 * the facts, has them judged, takes the chosen descriptors out of the gathered set and then cuts
 * the destination; planFreshStart looks only at the source path. startingRecord describes the
 * resulting plan, so it belongs after the cut and after endOrphanLine, which both change the size
 * it stores.
 */
#include "state/resume_plan.hpp"

#include "destination/destination_file.hpp"
#include "linux/file_paths.hpp"
#include "linux/system_calls.hpp"
#include "source/file_identity.hpp"
#include "source/source_file.hpp"
#include "state/restart_decision.hpp"
#include "state/restart_facts.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <utility>

namespace tarnwick {

namespace {

// `file` read from `start` (its end when none), as the record will know it.
[[nodiscard]] Result<PlannedSource> planned(UniqueFd file, std::optional<std::uint64_t> start) {
    const auto status = statusOf(file.get());
    if (!status)
        return std::unexpected(status.error());
    const auto fingerprint = fingerprintOf(file.get());
    if (!fingerprint)
        return std::unexpected(fingerprint.error());
    // With no start given, reading begins at the size measured above: a 500-byte file gets offset
    // 500, and bytes appended after that measurement are still read.
    const std::uint64_t from = start.value_or(status->size);
    return PlannedSource{
        std::move(file), from, {{status->identity, *fingerprint}, from, status->size}};
}

// Bytes no batch ever acknowledged, cut from the destination so that the lines after `cut.to`
// are written once, in order. Nothing is cut when the file was replaced since it was judged.
[[nodiscard]] Result<bool> cutDestination(const std::string& destinationPath,
                                          const FileIdentity& judged, const DestinationCut& cut) {
    auto writable = openDestinationFile(destinationPath, {}, DestinationAccess::append);
    if (!writable)
        return std::unexpected(writable.error());
    // The identity check and the truncation use this one descriptor, so a rename at the path
    // between the two cannot turn the cut on another file.
    const auto still = statusOf(writable->fd.get());
    if (!still)
        return std::unexpected(still.error());
    if (still->identity != judged)
        return false;
    // Shortens the file in place: with 1000 bytes and `cut.to` at 940, the last 60 go and the next
    // append lands at 940.
    if (retryOnInterrupt(
            [&] { return ::ftruncate(writable->fd.get(), static_cast<off_t>(cut.to)); }) < 0)
        return osFailure(errno);
    // The new length is made durable before the caller goes on; otherwise a power cut could bring
    // the removed tail back behind a record that no longer counts it.
    if (retryOnInterrupt([&] { return ::fdatasync(writable->fd.get()); }) < 0)
        return osFailure(errno);
    return true;
}

} // namespace

Result<ResumePlan> planResume(const StateRecord& record, const std::string& sourcePath,
                              const std::string& destinationPath,
                              std::optional<timespec> recordedAt) {
    auto gathered = GatheredRestart::gather(record, sourcePath, destinationPath, recordedAt);
    if (!gathered)
        return std::unexpected(std::move(gathered.error()));
    // Reads bytes through `gathered` on demand, so it has to run before the loop below moves
    // descriptors out of it.
    auto decision =
        decideRestart(record, gathered->facts, *gathered, sourcePath, destinationPath, recordedAt);
    if (!decision)
        return std::unexpected(std::move(decision.error()));
    ResumePlan plan;
    plan.sourceMissing = decision->sourceMissing;
    plan.sourceUnreadable = std::move(gathered->facts.sourceUnreadable);
    plan.recordedFileGone = decision->recordedFileGone;
    plan.notices = std::move(decision->notices);
    for (const PlannedStart& each : decision->sources) {
        // The descriptor leaves `gathered` here, so an index can be handed over only once.
        auto source = planned(std::move(gathered->files[each.file]), each.start);
        if (!source)
            return std::unexpected(std::move(source.error()));
        // Resumed where its text read ended inside a line whose start was discarded: still so.
        source->identity.endsInsideALine =
            std::ranges::any_of(record.sources, [&](const SourceFileRecord& recorded) {
                // Only the exact recorded offset keeps the mark: a file recorded at 300 but
                // restarted at 0, or given no start at all, compares unequal and begins unmarked.
                return recorded.endsInsideALine && recorded.offset == each.start &&
                       recorded.file.identity == source->identity.file.identity;
            });
        plan.sources.push_back(std::move(*source));
    }
    // Done once the sources are prepared, so an error on one of them returns with the destination
    // untouched.
    if (decision->cut) {
        auto cut =
            cutDestination(destinationPath, gathered->facts.destination->identity, *decision->cut);
        if (!cut)
            return std::unexpected(std::move(cut.error()));
        // A false result means another file now stands at the path: nothing was cut, so the notice
        // is dropped.
        if (*cut && !decision->cut->notice.empty())
            plan.notices.push_back(std::move(decision->cut->notice));
    }
    plan.endLine = decision->endLine;
    return plan;
}

// To be called once for a plan with `endLine` set: each call appends a line feed, and a second one
// would leave an empty line.
Result<void> endOrphanLine(const std::string& destinationPath) {
    auto writable = openDestinationFile(destinationPath, {}, DestinationAccess::append);
    if (!writable)
        return std::unexpected(writable.error());
    if (auto written = writeAll(writable->fd.get(), std::span<const char>("\n", 1)); !written)
        return written;
    if (retryOnInterrupt([&] { return ::fdatasync(writable->fd.get()); }) < 0)
        return osFailure(errno);
    return {};
}

Result<ResumePlan> planFreshStart(const std::string& sourcePath) {
    ResumePlan plan;
    auto current = openSourceFileIfPresent(sourcePath);
    if (!current && current.error().osError() == EACCES) {
        // A new log that logrotate hands over only after making it: waited for, as missing.
        plan.sourceUnreadable = std::move(current.error());
        plan.sourceMissing = true;
        return plan;
    }
    if (!current)
        return std::unexpected(current.error());
    // An empty descriptor without an error means that nothing is at the path.
    if (!*current) {
        plan.sourceMissing = true;
        return plan;
    }
    auto source = planned(std::move(*current), std::nullopt);
    if (!source)
        return std::unexpected(std::move(source.error()));
    plan.sources.push_back(std::move(*source));
    return plan;
}

Result<StateRecord> startingRecord(const ResumePlan& plan, const std::string& sourcePath,
                                   const std::string& destinationPath) {
    StateRecord record;
    record.sourcePath = sourcePath;
    // Copies the identities and leaves the descriptors in the plan; read ranges set by
    // carryReadInstants get into the record only if it ran before this.
    for (const auto& planned : plan.sources)
        record.sources.push_back(planned.identity);
    auto destination = openDestinationFile(destinationPath, {}, DestinationAccess::read);
    if (!destination)
        return std::unexpected(destination.error());
    if (destination->fd) {
        // A run killed between a batch's writes and its sync leaves bytes that a power cut can
        // still take: they are made durable, with the file's name, before a record counts them.
        if (retryOnInterrupt([&] { return ::fdatasync(destination->fd.get()); }) < 0)
            return osFailure(errno);
        if (auto synced = syncFolder(folderOf(destinationPath)); !synced)
            return std::unexpected(synced.error());
        // Asked of the open descriptor, so identity and size belong to the file just synced.
        const auto status = statusOf(destination->fd.get());
        if (!status)
            return std::unexpected(status.error());
        record.destination = DestinationRecord{status->identity, status->size};
    }
    return record;
}

} // namespace tarnwick
