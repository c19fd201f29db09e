#pragma once

// When the bytes of one source file that the destination does not hold yet were read, so that a
// restart within the same boot gives each of them its original release instant.
//
// A range covers the bytes after the previous range's end (or after the offset the destination
// holds) up to its own `end`, and `readNanos` is a monotonic clock reading taken after all of
// them were read. The count is bounded however busy the file: when one more range would not
// fit, the two neighbours read closest together become one, at the LATER of their readings.
// That is what keeps a merge safe: a byte may then be released later than `delay` after it was
// read, by at most the gap between the two readings, but never earlier.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick {

struct ReadRange {
    std::uint64_t end = 0;      // offset just after the range's last byte
    std::int64_t readNanos = 0; // CLOCK_MONOTONIC, at or after every byte of it was read
    friend bool operator==(const ReadRange&, const ReadRange&) = default;
};

// Ranges kept per file: a busy file's readings, merged, and the few a slow writer leaves.
inline constexpr std::size_t MaxReadRanges = 16;
// Readings this close become one range at once, as the overflow's claims do.
inline constexpr std::int64_t ReadMergeNanos = 5'000'000;

class ReadInstants {
  public:
    // The bytes up to `end` were read by `readNanos`; readings come in order. Allocates nothing.
    void note(std::uint64_t end, std::int64_t readNanos);
    // The destination holds the bytes up to `offset`: their ranges are no longer needed.
    void dropThrough(std::uint64_t offset);
    void clear() { count_ = 0; }
    std::span<const ReadRange> ranges() const { return {ranges_.data(), count_}; }

  private:
    std::array<ReadRange, MaxReadRanges> ranges_{};
    std::size_t count_ = 0;
};

} // namespace tarnwick
