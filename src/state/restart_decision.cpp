#include "state/restart_decision.hpp"

#include "text/messages.hpp"

#include <algorithm>
#include <span>
#include <utility>

namespace tarnwick {

namespace {

// What of a recorded file had been read and not relayed; none when the record does not know
// (an old one).
std::uint64_t unrelayedOf(const SourceFileRecord& recorded) {
    return recorded.size ? *recorded.size - std::min(*recorded.size, recorded.offset) : 0;
}

// What is known lost of a recorded file no longer found. The newest one was the file at the path
// and may have grown while the tool was stopped: its loss is always told. An older one had been
// rotated away and was being read out: only what had been read of it and not relayed is a loss
// for sure (a file relayed in full and compressed afterwards lost nothing).
// `relayedSince`: how much of that rest batches written after the last record hold (a stop ends
// the tool without storing one); only what lies beyond it is told as lost.
std::optional<std::string> lostNotice(const SourceFileRecord& recorded, bool newest,
                                      std::uint64_t relayedSince, const std::string& sourcePath) {
    const std::uint64_t unrelayed = unrelayedOf(recorded);
    if (!newest && recorded.size && unrelayed == relayedSince)
        return std::nullopt;
    return lostSourceNotice(sourcePath, recorded.file.identity.device, recorded.file.identity.inode,
                            recorded.offset + relayedSince,
                            unrelayed > relayedSince ? std::optional(unrelayed - relayedSince)
                                                     : std::nullopt);
}

// How much of each recorded file's unrelayed rest the destination's growth since the record
// holds. A rotated file's rest was read before its successor's text (unless the application still
// wrote to both), so batches hold the rests in record order: the growth goes to the oldest first,
// each byte to one file only.
std::vector<std::uint64_t> relayedSinceRecord(std::span<const SourceFileRecord> sources,
                                              std::uint64_t grown) {
    std::vector<std::uint64_t> relayed;
    relayed.reserve(sources.size());
    for (const auto& recorded : sources) {
        relayed.push_back(std::min(unrelayedOf(recorded), grown));
        grown -= relayed.back();
    }
    return relayed;
}

// How far the recorded destination grew after the record; none when it was replaced.
std::uint64_t grownSinceRecord(const StateRecord& record, const RestartFacts& facts) {
    if (!record.destination || !facts.destination ||
        facts.destination->identity != record.destination->identity)
        return 0;
    return facts.destination->size - std::min(facts.destination->size, record.destination->size);
}

[[nodiscard]] Result<void> checkDestination(const StateRecord& record, const RestartFacts& facts,
                                            RestartBytes& bytes, const std::string& destinationPath,
                                            RestartDecision& decision) {
    if (!facts.destination)
        return {};
    const DestinationFacts& now = *facts.destination;
    // No destination recorded: none existed, so everything in it now came from a batch.
    std::uint64_t recordedSize = 0;
    if (const auto& recorded = record.destination) {
        if (recorded->identity != now.identity)
            return {}; // replaced: a fresh destination holds nothing of ours
        recordedSize = recorded->size;
    }
    if (now.size <= recordedSize)
        return {};
    const auto surplus = judgeSurplus(bytes, facts.files, recordedSize, now.size, decision.sources);
    if (!surplus)
        return std::unexpected(surplus.error());
    switch (surplus->kind) {
    case Surplus::Kind::sources:
        return {};
    case Surplus::Kind::foreign:
        // A batch of a recorded file now gone cannot be checked against it: that is no other
        // writer, and the loss is told already.
        if (!decision.recordedFileGone)
            decision.notices.push_back(
                unexpectedGrowthNotice(destinationPath, now.size - recordedSize));
        return {};
    case Surplus::Kind::debris:
        break;
    }
    // Bytes no batch ever acknowledged, half-written: cut back to the last whole line of ours,
    // so the lines after it are written once, in order, and no zeros stay in the copy.
    decision.cut = DestinationCut{
        surplus->matchedEnd,
        crashDebrisNotice(destinationPath, now.size - surplus->matchedEnd, surplus->matchedEnd)};
    return {};
}

} // namespace

Result<RestartDecision> decideRestart(const StateRecord& record, RestartFacts facts,
                                      RestartBytes& bytes, const std::string& sourcePath,
                                      const std::string& destinationPath,
                                      std::optional<timespec> recordedAt) {
    RestartDecision decision;
    std::vector<CandidateFile>& files = facts.files;
    const auto indexOf = [&](const CandidateFile* file) {
        return static_cast<std::size_t>(file - files.data());
    };
    CandidateFile* current = nullptr;
    for (auto& file : files)
        if (file.atPath)
            current = &file;
    decision.sourceMissing = !current;

    // Each recorded file, in three passes so that no file is taken for one recorded file while
    // it is another's: the inode numbers of gone files are given to new ones (a copy, a newly
    // rotated file) at once.
    struct Found {
        CandidateFile* file = nullptr;
        std::uint64_t start = 0;
        CandidateFile* newText = nullptr; // what has its inode now, but other bytes: from 0
        bool resolved = false;            // under its recorded inode still
        bool atPath = false;              // found at the path: planned last, as the path's file is
        bool truncatedAtPath = false;     // the file at the path has its inode, with other bytes
    };
    std::vector<Found> found(record.sources.size());
    // 1. Whatever has the recorded inode now, at the path or moved into the folder, is the
    //    recorded file when its first bytes agree too.
    for (std::size_t i = 0; i < record.sources.size(); ++i) {
        const SourceFileRecord& recorded = record.sources[i];
        const bool atPath =
            current && !current->taken && current->status.identity == recorded.file.identity;
        CandidateFile* holder = atPath ? current : holderOf(files, recorded.file.identity);
        if (!holder)
            continue;
        if (!isKnownAs(*holder, recorded.file)) {
            found[i].truncatedAtPath = atPath;
            continue;
        }
        found[i].start = recorded.offset;
        if (holder->status.size < recorded.offset) {
            decision.notices.push_back(truncationNotice(holder->status.size, recorded.offset));
            found[i].start = 0;
        }
        holder->taken = true;
        found[i].file = holder;
        found[i].resolved = true;
        found[i].atPath = atPath;
    }
    // 2. The recorded bytes no longer under their inode: copy-and-truncate leaves them in a
    //    copy, read on from the recorded offset; otherwise they are lost.
    std::vector<std::uint64_t> relayedSince; // of each recorded file, once a loss is told
    for (std::size_t i = 0; i < record.sources.size(); ++i) {
        if (found[i].file)
            continue;
        if (CandidateFile* copy = findCopy(files, record.sources[i].file)) {
            copy->taken = true;
            // Copied, then truncated: what was written between the two is in neither file.
            // The truncation is told as a run that saw it would tell it.
            if (found[i].truncatedAtPath && current->status.size < copy->status.size)
                decision.notices.push_back(
                    truncationNotice(current->status.size, copy->status.size));
            found[i].file = copy;
            // A copy shorter than what the destination holds has nothing left to give.
            found[i].start = std::min(record.sources[i].offset, copy->status.size);
        } else {
            decision.recordedFileGone = true;
            if (relayedSince.empty())
                relayedSince = relayedSinceRecord(record.sources, grownSinceRecord(record, facts));
            if (auto lost = lostNotice(record.sources[i], i + 1 == record.sources.size(),
                                       relayedSince[i], sourcePath))
                decision.notices.push_back(std::move(*lost));
        }
    }
    // 3. What has a recorded inode now with other bytes is new text: truncated and written
    //    again, or another file given the number. The file at the path comes last, as ever.
    for (std::size_t i = 0; i < record.sources.size(); ++i) {
        if (found[i].resolved)
            continue;
        if (CandidateFile* holder = holderOf(files, record.sources[i].file.identity)) {
            holder->taken = true;
            found[i].newText = holder;
        }
    }
    // The file at the path is read last whichever recorded file it was: the relay takes the
    // newest file it reads for the path's, and an older one found there is a new file given
    // the inode of an empty one removed while the tool was stopped (identified by inode alone).
    // Planned in record order it would be read twice: once as planned, once as the path's.
    std::optional<PlannedStart> recordedAtPath;
    for (const Found& each : found) {
        if (each.atPath)
            recordedAtPath = PlannedStart{indexOf(each.file), each.start};
        else if (each.file)
            decision.sources.push_back({indexOf(each.file), each.start});
        if (each.newText)
            decision.sources.push_back({indexOf(each.newText), 0});
    }
    // Rotated from the path while the tool was stopped, after the record was stored: all of
    // each, oldest first, before the file the path names now.
    if (recordedAt) {
        for (CandidateFile* rotated : bornAfter(files, *recordedAt)) {
            rotated->taken = true;
            decision.sources.push_back({indexOf(rotated), 0});
        }
    }
    if (recordedAtPath)
        decision.sources.push_back(*recordedAtPath);
    else if (current)
        decision.sources.push_back({indexOf(current), 0});
    if (auto checked = checkDestination(record, facts, bytes, destinationPath, decision); !checked)
        return std::unexpected(checked.error());
    return decision;
}

} // namespace tarnwick
