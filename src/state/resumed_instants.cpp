/*
 * Carries the instants at which bytes were read from a stored record into the planned sources.
 * carryReadInstants empties what each source holds, stops there unless sameBoot agrees, then looks
 * for the matching recorded file and stores what rangesBeyond keeps of its ranges.
 */
#include "state/resumed_instants.hpp"

#include "source/file_identity.hpp"

#include <algorithm>

namespace tarnwick {

std::vector<ReadRange> rangesBeyond(std::span<const ReadRange> recorded, std::uint64_t start,
                                    std::uint64_t size) {
    std::vector<ReadRange> kept;
    for (const ReadRange& range : recorded) {
        const std::uint64_t end = std::min(range.end, size);
        if (end <= start)
            continue;
        // With ends 100, 200 and 300 read at 5, 7 and 9, start 100 and size 150, the first range
        // is dropped, the second is cut to 150, and the third, cut to 150 too, only raises the
        // reading to 9.
        if (!kept.empty() && end <= kept.back().end)
            kept.back().readNanos = std::max(kept.back().readNanos, range.readNanos);
        else
            kept.push_back({end, range.readNanos});
    }
    return kept;
}

// Two unknown boots do not count as the same one.
bool sameBoot(const std::optional<BootId>& recorded, const std::optional<BootId>& now) {
    return recorded && now && *recorded == *now;
}

Result<void> carryReadInstants(const StateRecord& record, const std::optional<BootId>& now,
                               std::span<PlannedSource> planned) {
    for (PlannedSource& source : planned)
        source.identity.read.clear();
    if (!sameBoot(record.boot, now))
        return {};
    for (PlannedSource& source : planned) {
        for (const SourceFileRecord& recorded : record.sources) {
            // A file read again from before the recorded offset was truncated or is new text
            // under the number: its bytes are not the ones that were read.
            if (recorded.read.empty() || recorded.file.identity != source.identity.file.identity ||
                source.start < recorded.offset)
                continue;
            const auto same = isKnownFile(source.file.get(), recorded.file);
            if (!same)
                return std::unexpected(same.error());
            if (!*same)
                continue;
            // Measured afresh, so the ranges are cut to the file's present end.
            const auto status = statusOf(source.file.get());
            if (!status)
                return std::unexpected(status.error());
            source.identity.read = rangesBeyond(recorded.read, source.start, status->size);
            break;
        }
    }
    return {};
}

} // namespace tarnwick
