#pragma once

// What the destination holds beyond the record, judged line by line against the planned
// sources: batches written after the last record (a crash or a stop stores none), what a crash
// left half-written, or another writer's bytes.

#include "linux/relay_error.hpp"
#include "state/restart_facts.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick {

// One file to read and the offset reading starts at; `file` indexes the gathered files.
struct PlannedStart {
    std::size_t file = 0;
    std::uint64_t start = 0;
    friend bool operator==(const PlannedStart&, const PlannedStart&) = default;
};

struct Surplus {
    enum class Kind {
        sources, // every line is the sources' next bytes
        debris,  // the sources' lines up to `matchedEnd`, then what a crash left half-written
        foreign, // something else wrote there
        torn,    // the sources' lines up to `matchedEnd`, then the start of their next line
    } kind;
    std::uint64_t matchedEnd = 0;
    // Of the bytes judged, those taken for the rests of recorded files that are gone.
    std::uint64_t gone = 0;
};

// Whether the destination's bytes from `from` to `size` are, line by line, the next bytes of
// `sources`; each line is taken from the first source whose next bytes it is. The sources'
// starts move past every line the destination already holds.
//
// A line holding a zero byte is no line of a text anyone appended: it is what a power cut
// leaves of writes that were never synced (a block never written reads as zeros). There the
// destination holds the sources' lines up to the line before it, and nothing after it counts.
// A last line without its line feed that is the start of the sources' next line was cut short
// (a full disk, a kill inside a write, a partial line relayed after the record): it counts for
// nothing either, so that reading resumes at a line's start, never inside a line or a character.
// `goneRests`: how much may be the rests of recorded files that are gone; a line that is none of
// the sources' is taken for part of that, as far as it goes, since those files can no longer be
// compared (they were read before their successors, so a lagging record leaves their rests in
// the destination too, and they may have grown after the record).
// `readPastEnd`, by gathered file: how much had been read of its text beyond what it holds now
// (lines appended after copy-and-truncate took the copy, read before the truncation): once the
// destination holds all of that file, as many bytes of lines that match nothing are those.
// Only beyond both is a line foreign. A line feed alone right where the record left the
// destination inside a line is ours: the end a restart gave a line whose rest is gone.
// `moved`: the bytes judged are the moved-away destination's, not those at the path. That file
// is not cut, so a partial last line there counts: reading resumes inside that line (unless it
// stops inside a character, where reading cannot resume: that line is written again whole).
[[nodiscard]] Result<Surplus>
judgeSurplus(RestartBytes& bytes, std::span<const CandidateFile> files, std::uint64_t from,
             std::uint64_t size, std::vector<PlannedStart>& sources, std::uint64_t goneRests = 0,
             std::span<const std::uint64_t> readPastEnd = {}, bool moved = false);

} // namespace tarnwick
