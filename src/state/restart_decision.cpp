#include "state/restart_decision.hpp"

#include "text/messages.hpp"

#include <algorithm>
#include <array>
#include <limits>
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
// and may have grown while the tool was stopped (`mayHaveGrown`), as has one whose relayed part
// ends inside a line nothing will complete, or whose text read ends inside a line whose start
// was discarded: their loss is always told. An older one had been
// rotated away and was being read out: only what had been read of it and not relayed is a loss
// for sure (a file relayed in full and compressed afterwards lost nothing).
// `relayedSince`: how much of that rest batches written after the last record hold (a stop ends
// the tool without storing one); only what lies beyond it is told as lost.
std::optional<std::string> lostNotice(const SourceFileRecord& recorded, bool mayHaveGrown,
                                      std::uint64_t relayedSince, const std::string& sourcePath) {
    const std::uint64_t unrelayed = unrelayedOf(recorded);
    if (!mayHaveGrown && recorded.size && unrelayed == relayedSince)
        return std::nullopt;
    return lostSourceNotice(sourcePath, recorded.file.identity.device, recorded.file.identity.inode,
                            recorded.offset + relayedSince,
                            unrelayed > relayedSince ? std::optional(unrelayed - relayedSince)
                                                     : std::nullopt);
}

// How much of each gone file's unrelayed rest the destination's lines since the record that are
// none of the planned files' hold (`taken`). A rotated file's rest was read before its
// successor's text (unless the application still wrote to both), so batches hold the rests in
// record order: those bytes go to the oldest first, each byte to one file only.
std::vector<std::uint64_t> relayedSinceRecord(std::span<const SourceFileRecord> sources,
                                              const std::vector<bool>& gone, std::uint64_t taken) {
    std::vector<std::uint64_t> relayed;
    relayed.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The newest file was at the path and may have grown after the record: all that is
        // left is its.
        const bool newest = i + 1 == sources.size();
        relayed.push_back(!gone[i] ? 0 : newest ? taken : std::min(unrelayedOf(sources[i]), taken));
        taken -= relayed.back();
    }
    return relayed;
}

// How much had been read of a recorded file's text beyond what `holder` holds of it now: lines
// appended after copy-and-truncate took the copy and read before the truncation.
std::uint64_t readPastEndOf(const SourceFileRecord& recorded, const CandidateFile& holder) {
    return recorded.size ? *recorded.size - std::min(*recorded.size, holder.status.size) : 0;
}

// Where the destination's bytes that no record counted begin: past the recorded size while it
// is still the recorded file and at least that long. A destination replaced or cut shorter (by an
// operator, or a rotation of the copy) may have been made anew by a batch after the record, so
// all of it is judged, as when none was recorded.
std::uint64_t uncountedFrom(const StateRecord& record, const DestinationFacts& now) {
    const auto& recorded = record.destination;
    return recorded && recorded->identity == now.identity && now.size >= recorded->size
               ? recorded->size
               : 0;
}

// The destination's bytes no record counted, judged; how many of them are taken for gone files'
// rests (`goneRests` at most).
[[nodiscard]] Result<std::uint64_t>
checkDestination(const StateRecord& record, const RestartFacts& facts, RestartBytes& bytes,
                 const std::string& destinationPath, std::uint64_t goneRests,
                 std::span<const std::uint64_t> readPastEnd, RestartDecision& decision) {
    std::uint64_t inMoved = 0;
    if (facts.movedDestination && record.destination &&
        facts.movedDestination->size > record.destination->size) {
        // Batches written after the record into a destination since moved away: the sources'
        // next bytes, before anything at the path. What is not (a file given its inode) is
        // left alone: it is no longer the destination.
        const auto moved =
            judgeSurplus(bytes, facts.files, record.destination->size, facts.movedDestination->size,
                         decision.sources, goneRests, readPastEnd, true);
        if (!moved)
            return std::unexpected(moved.error());
        if (moved->kind != Surplus::Kind::foreign)
            inMoved = moved->gone;
    }
    if (!facts.destination)
        return inMoved;
    const DestinationFacts& now = *facts.destination;
    const std::uint64_t recordedSize = uncountedFrom(record, now);
    if (now.size <= recordedSize)
        return inMoved;
    const auto surplus = judgeSurplus(bytes, facts.files, recordedSize, now.size, decision.sources,
                                      goneRests - inMoved, readPastEnd);
    if (!surplus)
        return std::unexpected(surplus.error());
    switch (surplus->kind) {
    case Surplus::Kind::sources:
        return inMoved + surplus->gone;
    case Surplus::Kind::foreign:
        // A batch of a recorded file now gone cannot be checked against it: that is no other
        // writer, and the loss is told already.
        if (!decision.recordedFileGone)
            decision.notices.push_back(
                unexpectedGrowthNotice(destinationPath, now.size - recordedSize));
        return inMoved;
    case Surplus::Kind::debris:
    case Surplus::Kind::torn:
        break;
    }
    // Bytes no batch ever acknowledged, half-written: cut back to the last whole line of ours, so
    // that reading never resumes inside a line or a character and the lines after it are written
    // once, in order. A power cut's zeros are told; the start of a line that a full disk or a kill
    // cut short is the sources' own bytes, written again the same, and nothing is lost to tell.
    decision.cut =
        DestinationCut{surplus->matchedEnd,
                       surplus->kind == Surplus::Kind::debris
                           ? crashDebrisNotice(destinationPath, now.size - surplus->matchedEnd,
                                               surplus->matchedEnd)
                           : std::string()};
    return inMoved + surplus->gone;
}

bool isLineFeed(std::size_t got, std::byte last) {
    return got == 1 && last == std::byte{'\n'};
}

// Where the last line relayed stops when it is not ended, and whether no planned file goes on
// with it (each either starts a line or starts at its beginning).
struct OrphanLine {
    bool orphan = false;
    // It stops at the end of the destination moved away: the one at the path starts anew, so
    // nothing is to be ended there, but the line's loss is still to be told.
    bool inMoved = false;
    // What was relayed is in no file any more (the destination truncated, or replaced and the
    // recorded one moved out of its folder): nothing can tell whether it stopped inside a line.
    bool unseen = false;
};

// How much of a line's end is compared to tell which line an unended start belongs to.
constexpr std::size_t OpenLineLook = 1024;

// The text of the line that `end` stops inside, read back from `end` through `read` (at most
// OpenLineLook bytes): none when its beginning is further back than that.
template <typename Read>
[[nodiscard]] Result<std::optional<std::string>> openLineBefore(std::uint64_t end, Read read) {
    const std::uint64_t from = end - std::min<std::uint64_t>(end, OpenLineLook);
    std::array<std::byte, OpenLineLook> window{};
    const auto got = read(from, std::span(window).first(static_cast<std::size_t>(end - from)));
    if (!got)
        return std::unexpected(got.error());
    const std::string_view text(reinterpret_cast<const char*>(window.data()), *got);
    const auto feed = text.rfind('\n');
    if (feed == std::string_view::npos && from > 0)
        return std::nullopt;
    return std::string(feed == std::string_view::npos ? text : text.substr(feed + 1));
}

// Whether a file planned from `start`, whose text read ends inside a line whose start a discard
// dropped, goes on with the line the destination stops inside: only when that line is a start
// of the file's (its start was written, a later part discarded). Where a line's beginning is
// out of sight, it is taken to.
[[nodiscard]] Result<bool> goesOnWithTheOpenLine(RestartBytes& bytes, std::uint64_t atPath,
                                                 const PlannedStart& planned) {
    auto destination = openLineBefore(atPath, [&](std::uint64_t at, std::span<std::byte> into) {
        return bytes.readDestination(at, into);
    });
    if (!destination)
        return std::unexpected(destination.error());
    auto file = openLineBefore(planned.start, [&](std::uint64_t at, std::span<std::byte> into) {
        return bytes.readFile(planned.file, at, into);
    });
    if (!file)
        return std::unexpected(file.error());
    return !*destination || !*file || (*file)->starts_with(**destination);
}

[[nodiscard]] Result<OrphanLine>
endsInsideAnOrphanLine(const StateRecord& record, const RestartFacts& facts, RestartBytes& bytes,
                       const RestartDecision& decision, const std::vector<bool>& startDiscarded) {
    std::array<std::byte, 1> last{};
    const std::uint64_t atPath = !facts.destination ? 0
                                 : decision.cut     ? decision.cut->to
                                                    : facts.destination->size;
    OrphanLine found;
    Result<std::size_t> got = 0;
    if (atPath > 0) {
        got = bytes.readDestination(atPath - 1, last);
    } else if (facts.movedDestination && record.destination &&
               facts.movedDestination->size >= record.destination->size &&
               facts.movedDestination->size > 0) {
        found.inMoved = true;
        got = bytes.readMovedDestination(facts.movedDestination->size - 1, last);
    } else {
        found.unseen = record.destination && record.destination->size > 0;
        return found;
    }
    if (!got)
        return std::unexpected(got.error());
    if (isLineFeed(*got, last[0]))
        return found;
    for (const PlannedStart& each : decision.sources) {
        if (each.start == 0)
            continue;
        got = bytes.readFile(each.file, each.start - 1, last);
        if (!got)
            return std::unexpected(got.error());
        if (isLineFeed(*got, last[0]))
            continue;
        if (startDiscarded[each.file] && !found.inMoved) {
            const auto goesOn = goesOnWithTheOpenLine(bytes, atPath, each);
            if (!goesOn)
                return std::unexpected(goesOn.error());
            if (!*goesOn)
                continue;
        }
        return found;
    }
    found.orphan = true;
    return found;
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
        CandidateFile* copy = nullptr;    // the first copy since the record, that shows it
    };
    std::vector<Found> found(record.sources.size());
    std::vector<std::uint64_t> readPastEnd(files.size(), 0); // by gathered file
    // 1. Whatever has the recorded inode now, at the path or moved into the folder, is the
    //    recorded file when its first bytes agree too, and no copy taken since the record shows
    //    the file at the path truncated and written again (a record of a few bytes is matched
    //    by new text that begins alike; one of none, by any text, when the copy was compressed).
    for (std::size_t i = 0; i < record.sources.size(); ++i) {
        const SourceFileRecord& recorded = record.sources[i];
        const bool atPath =
            current && !current->taken && current->status.identity == recorded.file.identity;
        CandidateFile* holder = atPath ? current : holderOf(files, recorded.file.identity);
        if (!holder)
            continue;
        found[i].copy = atPath && recordedAt ? copyBeforeARewrite(files, recorded.file, *holder,
                                                                  record.sources, *recordedAt)
                                             : nullptr;
        if (!isKnownAs(*holder, recorded.file) || found[i].copy ||
            (atPath && recordedAt &&
             truncatedIntoACompressedCopy(files, record.sources, i, *recordedAt))) {
            found[i].truncatedAtPath = atPath;
            continue;
        }
        found[i].start = recorded.offset;
        if (holder->status.size < recorded.offset) {
            decision.notices.push_back(truncationNotice(holder->status.size, recorded.offset));
            found[i].start = 0;
        } else {
            readPastEnd[indexOf(holder)] = readPastEndOf(recorded, *holder);
        }
        holder->taken = true;
        found[i].file = holder;
        found[i].resolved = true;
        found[i].atPath = atPath;
    }
    // 2. The recorded bytes no longer under their inode: copy-and-truncate leaves them in a
    //    copy, read on from the recorded offset; otherwise they are lost.
    // Each gone file's notice is worked out once the destination is judged: the batches after
    // the record may hold part of its rest. Its place among the notices is kept meanwhile.
    std::vector<bool> gone(record.sources.size(), false);
    std::vector<std::pair<std::size_t, std::size_t>> lostAt; // notice slot, recorded file
    std::uint64_t goneRests = 0;
    for (std::size_t i = 0; i < record.sources.size(); ++i) {
        if (found[i].file)
            continue;
        if (CandidateFile* copy =
                found[i].copy ? found[i].copy : findCopy(files, record.sources[i].file)) {
            copy->taken = true;
            // Copied, then truncated: what was written between the two is in neither file.
            // The truncation is told as a run that saw it would tell it.
            if (found[i].truncatedAtPath && current && current->status.size < copy->status.size) {
                decision.notices.push_back(
                    truncationNotice(current->status.size, copy->status.size));
            }
            found[i].file = copy;
            // A copy shorter than what the destination holds has nothing left to give.
            found[i].start = std::min(record.sources[i].offset, copy->status.size);
            // Copied and truncated at the path since the record: lines appended between the two
            // may have been read and written after it, and no record knew of them. How much,
            // nothing tells; they come after all of the copy's text.
            readPastEnd[indexOf(copy)] = found[i].truncatedAtPath
                                             ? std::numeric_limits<std::uint64_t>::max()
                                             : readPastEndOf(record.sources[i], *copy);
        } else {
            decision.recordedFileGone = true;
            gone[i] = true;
            // Any of them may have grown after the record by any amount: the file at the path,
            // and a rotated one whose writer still ended its lines in it.
            goneRests = std::numeric_limits<std::uint64_t>::max();
            lostAt.emplace_back(decision.notices.size(), i);
            decision.notices.emplace_back();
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
    const auto goneRelayed =
        checkDestination(record, facts, bytes, destinationPath, goneRests, readPastEnd, decision);
    if (!goneRelayed)
        return std::unexpected(goneRelayed.error());
    // A line relayed in part that no planned file goes on with can never be completed. Its rest
    // was lost at this start, or at an earlier one whose line feed waited in the queue of a run
    // that started held and stopped before the release: that run's record forgot the lost file.
    // A file whose text read ends inside a line whose start a discard dropped: the line the
    // destination stops inside may be another's.
    std::vector<bool> startDiscarded(files.size(), false);
    for (std::size_t i = 0; i < record.sources.size(); ++i)
        if (found[i].file && record.sources[i].endsInsideALine)
            startDiscarded[indexOf(found[i].file)] = true;
    const auto judged = endsInsideAnOrphanLine(record, facts, bytes, decision, startDiscarded);
    if (!judged)
        return std::unexpected(judged.error());
    const OrphanLine orphan = *judged;
    decision.endLine = orphan.orphan && !orphan.inMoved;
    const auto relayedSince = relayedSinceRecord(record.sources, gone, *goneRelayed);
    // The line left unended is the last relayed file's: when that file is gone, the rest of the
    // line was written to it after the record (a writer finishing its line in the rotated file),
    // so its loss is told even though the record knew of no more bytes; and so it is when
    // nothing shows where the relayed text stopped.
    std::optional<std::size_t> lastRelayed;
    for (std::size_t i = 0; i < record.sources.size(); ++i)
        if (record.sources[i].offset + relayedSince[i] > 0)
            lastRelayed = i;
    for (const auto& [slot, i] : lostAt)
        if (auto lost =
                lostNotice(record.sources[i],
                           i + 1 == record.sources.size() || record.sources[i].endsInsideALine ||
                               ((orphan.orphan || orphan.unseen) && lastRelayed == i),
                           relayedSince[i], sourcePath))
            decision.notices[slot] = std::move(*lost);
    std::erase_if(decision.notices, [](const std::string& notice) { return notice.empty(); });
    return decision;
}

} // namespace tarnwick
