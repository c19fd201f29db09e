#include "state/destination_surplus.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace tarnwick {

namespace {

// A file read through a window of its bytes, for comparing long runs with few reads.
class WindowedFile {
  public:
    using Reader = std::function<Result<std::size_t>(std::uint64_t, std::span<std::byte>)>;
    WindowedFile(Reader read, std::uint64_t size)
        : read_(std::move(read)), size_(size), window_(WindowBytes) {}

    // The bytes from `position` on that the window holds after at most one read; empty at
    // the end of the file.
    [[nodiscard]] Result<std::span<const std::byte>> at(std::uint64_t position) {
        if (position >= size_)
            return std::span<const std::byte>();
        if (position < base_ || position >= base_ + filled_) {
            const auto got = read_(position, window_);
            if (!got)
                return std::unexpected(got.error());
            base_ = position;
            filled_ = *got;
        }
        const auto from = static_cast<std::size_t>(position - base_);
        return std::span<const std::byte>(window_).subspan(from, filled_ - from);
    }
    std::uint64_t size() const { return size_; }

  private:
    static constexpr std::size_t WindowBytes = std::size_t{256} << 10;
    Reader read_;
    std::uint64_t size_;
    std::vector<std::byte> window_;
    std::uint64_t base_ = 0;
    std::size_t filled_ = 0;
};

// The end of the line starting at `position`: past its line feed, or the end of the file.
[[nodiscard]] Result<std::uint64_t> lineEnd(WindowedFile& file, std::uint64_t position) {
    for (;;) {
        const auto bytes = file.at(position);
        if (!bytes)
            return std::unexpected(bytes.error());
        if (bytes->empty())
            return position;
        if (const void* feed = std::memchr(bytes->data(), '\n', bytes->size()))
            return position +
                   static_cast<std::uint64_t>(static_cast<const std::byte*>(feed) - bytes->data()) +
                   1;
        position += bytes->size();
    }
}

[[nodiscard]] Result<bool> sameBytes(WindowedFile& a, std::uint64_t atA, WindowedFile& b,
                                     std::uint64_t atB, std::uint64_t length) {
    while (length > 0) {
        const auto left = a.at(atA);
        if (!left)
            return std::unexpected(left.error());
        const auto right = b.at(atB);
        if (!right)
            return std::unexpected(right.error());
        const std::uint64_t step = std::min<std::uint64_t>({length, left->size(), right->size()});
        if (step == 0 || std::memcmp(left->data(), right->data(), step) != 0)
            return false;
        atA += step;
        atB += step;
        length -= step;
    }
    return true;
}

// Whether the byte before `end` is a line feed.
bool endsLine(WindowedFile& file, std::uint64_t end) {
    const auto last = file.at(end - 1);
    return last && !last->empty() && (*last)[0] == std::byte{'\n'};
}

// Whether the bytes before `end` stop inside a multi-byte character: reading cannot resume there.
bool endsInsideACharacter(WindowedFile& file, std::uint64_t from, std::uint64_t end) {
    for (std::uint64_t back = 1; back <= std::min<std::uint64_t>(4, end - from); ++back) {
        const auto bytes = file.at(end - back);
        if (!bytes || bytes->empty())
            return true;
        const auto lead = std::to_integer<unsigned>((*bytes)[0]);
        if ((lead & 0xC0U) == 0x80U)
            continue;
        const std::uint64_t length = lead < 0xC0U ? 1 : lead < 0xE0U ? 2 : lead < 0xF0U ? 3 : 4;
        return length > back;
    }
    return true;
}

bool holdsZeroByte(WindowedFile& file, std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        const auto bytes = file.at(from);
        if (!bytes || bytes->empty())
            return false;
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes->size(), to - from));
        if (std::memchr(bytes->data(), 0, length))
            return true;
        from += length;
    }
    return false;
}

} // namespace

Result<Surplus> judgeSurplus(RestartBytes& bytes, std::span<const CandidateFile> files,
                             std::uint64_t from, std::uint64_t size,
                             std::vector<PlannedStart>& sources, std::uint64_t goneRests,
                             std::span<const std::uint64_t> readPastEnd, bool moved) {
    std::uint64_t gone = 0;
    WindowedFile written(
        [&](std::uint64_t at, std::span<std::byte> into) {
            return moved ? bytes.readMovedDestination(at, into) : bytes.readDestination(at, into);
        },
        size);
    std::vector<WindowedFile> read;
    std::vector<std::uint64_t> positions;
    std::vector<std::uint64_t> pastEnd; // what is left of each source's budget
    for (const auto& source : sources) {
        pastEnd.push_back(source.file < readPastEnd.size() ? readPastEnd[source.file] : 0);
        read.emplace_back(
            [&bytes, file = source.file](std::uint64_t at, std::span<std::byte> into) {
                return bytes.readFile(file, at, into);
            },
            files[source.file].status.size);
        positions.push_back(source.start);
    }
    // The sources start past what the destination holds of them.
    const auto startAt = [&](const std::vector<std::uint64_t>& held) {
        for (std::size_t i = 0; i < sources.size(); ++i)
            sources[i].start = held[i];
    };
    // Read past a source's end: in no file now, so it matches none. It came after all of that
    // source's text.
    const auto readPastAnEnd = [&](std::uint64_t length) {
        for (std::size_t i = 0; i < read.size(); ++i) {
            if (positions[i] >= read[i].size() && pastEnd[i] >= length) {
                pastEnd[i] -= length;
                return true;
            }
        }
        return false;
    };
    for (std::uint64_t at = from; at < size;) {
        const auto end = lineEnd(written, at);
        if (!end)
            return std::unexpected(end.error());
        bool matched = false;
        for (std::size_t i = 0; i < read.size() && !matched; ++i) {
            if (read[i].size() - std::min(read[i].size(), positions[i]) < *end - at)
                continue;
            const auto same = sameBytes(written, at, read[i], positions[i], *end - at);
            if (!same)
                return std::unexpected(same.error());
            if (*same) {
                // A moved file is no longer ours to cut: its partial last line is gone on with
                // in the new destination, from where it stops, unless that is inside a character.
                if (*end == size && !endsLine(written, *end) &&
                    (!moved || endsInsideACharacter(written, at, *end))) {
                    startAt(positions);
                    return Surplus{Surplus::Kind::torn, at, gone};
                }
                positions[i] += *end - at;
                matched = true;
            }
        }
        if (!matched) {
            const bool zeros = holdsZeroByte(written, at, *end);
            if (!zeros && readPastAnEnd(*end - at)) {
                at = *end;
                continue;
            }
            if (!zeros && goneRests - gone >= *end - at) {
                gone += *end - at;
                at = *end;
                continue;
            }
            // A line feed alone where the record left the destination inside a line, and none of
            // a gone file's: it ended a line whose rest is in no file, written after the record by
            // a run that started held.
            if (at == from && from > 0 && *end - at == 1 && !endsLine(written, from)) {
                at = *end;
                continue;
            }
            if (!zeros)
                return Surplus{Surplus::Kind::foreign};
            startAt(positions);
            return Surplus{Surplus::Kind::debris, at, gone};
        }
        at = *end;
    }
    startAt(positions);
    return Surplus{Surplus::Kind::sources, size, gone};
}

} // namespace tarnwick
