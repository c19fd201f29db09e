/*
 * Remembers when the unwritten bytes of a file were read, as a short ascending list of ranges that
 * grows at the back, merges when readings are close or space runs out, and shrinks from the front
 * as bytes are written.
 */
#include "queue/read_instants.hpp"

#include <algorithm>

namespace tarnwick {

void ReadInstants::note(std::uint64_t end, std::int64_t readNanos) {
    if (count_ > 0) {
        ReadRange& last = ranges_[count_ - 1];
        if (end <= last.end)
            return;
        if (readNanos - last.readNanos <= ReadMergeNanos) {
            // The last range stretches: {100, 0 ms} followed by a note of 150 at 4 ms becomes
            // {150, 4 ms}.
            last = {end, std::max(last.readNanos, readNanos)};
            return;
        }
    }
    if (count_ == ranges_.size()) {
        // The neighbours read closest together lose least by sharing the later reading.
        std::size_t closest = 0;
        for (std::size_t at = 1; at + 1 < count_; ++at)
            if (ranges_[at + 1].readNanos - ranges_[at].readNanos <
                ranges_[closest + 1].readNanos - ranges_[closest].readNanos)
                closest = at;
        ranges_[closest + 1].readNanos =
            std::max(ranges_[closest].readNanos, ranges_[closest + 1].readNanos);
        // Only the earlier entry goes, since the later one's end covers both: ends 10, 20, 30 with
        // the first pair closest become 20, 30.
        std::move(ranges_.begin() + static_cast<std::ptrdiff_t>(closest) + 1,
                  ranges_.begin() + static_cast<std::ptrdiff_t>(count_),
                  ranges_.begin() + static_cast<std::ptrdiff_t>(closest));
        --count_;
    }
    ranges_[count_++] = {end, readNanos};
}

void ReadInstants::dropThrough(std::uint64_t offset) {
    std::size_t written = 0;
    while (written < count_ && ranges_[written].end <= offset)
        ++written;
    std::move(ranges_.begin() + static_cast<std::ptrdiff_t>(written),
              ranges_.begin() + static_cast<std::ptrdiff_t>(count_), ranges_.begin());
    count_ -= written;
}

} // namespace tarnwick
