#include "state/resume_plan.hpp"

#include "destination/destination_file.hpp"
#include "linux/file_paths.hpp"
#include "linux/system_calls.hpp"
#include "source/file_identity.hpp"
#include "source/source_file.hpp"
#include "state/source_folder.hpp"
#include "text/messages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tarnwick {

namespace {

// A file read through a window of its bytes, for comparing long runs with few reads.
class WindowedFile {
  public:
    WindowedFile(int fd, std::uint64_t size) : fd_(fd), size_(size), window_(WindowBytes) {}

    // The bytes from `position` on that the window holds after at most one read; empty at
    // the end of the file.
    [[nodiscard]] Result<std::span<const std::byte>> at(std::uint64_t position) {
        if (position >= size_)
            return std::span<const std::byte>();
        if (position < base_ || position >= base_ + filled_) {
            const ssize_t got = retryOnInterrupt([&] {
                return ::pread(fd_, window_.data(), window_.size(), static_cast<off_t>(position));
            });
            if (got < 0)
                return osFailure(errno);
            base_ = position;
            filled_ = static_cast<std::size_t>(got);
        }
        const auto from = static_cast<std::size_t>(position - base_);
        return std::span<const std::byte>(window_).subspan(from, filled_ - from);
    }
    std::uint64_t size() const { return size_; }

  private:
    static constexpr std::size_t WindowBytes = std::size_t{256} << 10;
    int fd_;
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

// What the destination holds beyond the record, judged line by line against the planned sources.
struct Surplus {
    enum class Kind {
        sources, // every line is the sources' next bytes
        debris,  // the sources' lines up to `matchedEnd`, then what a crash left half-written
        foreign, // something else wrote there
    } kind;
    std::uint64_t matchedEnd = 0;
};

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

// Whether the destination's bytes from `from` on are, line by line, the next bytes of the
// planned sources; each line is taken from the first source whose next bytes it is. The
// sources' starts move past every line the destination already holds.
//
// A line holding a zero byte is no line of a text anyone appended: it is what a power cut
// leaves of writes that were never synced (a block never written reads as zeros). There the
// destination holds the sources' lines up to the line before it, and nothing after it counts.
[[nodiscard]] Result<Surplus> judgeSurplus(int destination, std::uint64_t from, std::uint64_t size,
                                           std::vector<PlannedSource>& sources) {
    WindowedFile written(destination, size);
    std::vector<WindowedFile> files;
    std::vector<std::uint64_t> positions;
    for (const auto& source : sources) {
        const auto identity = statusOf(source.file.get());
        if (!identity)
            return std::unexpected(identity.error());
        files.emplace_back(source.file.get(), identity->size);
        positions.push_back(source.start);
    }
    // The sources start past what the destination holds of them.
    const auto startAt = [&](const std::vector<std::uint64_t>& held) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            sources[i].start = held[i];
            sources[i].identity.offset = held[i];
        }
    };
    for (std::uint64_t at = from; at < size;) {
        const auto end = lineEnd(written, at);
        if (!end)
            return std::unexpected(end.error());
        bool matched = false;
        for (std::size_t i = 0; i < files.size() && !matched; ++i) {
            if (files[i].size() - std::min(files[i].size(), positions[i]) < *end - at)
                continue;
            const auto same = sameBytes(written, at, files[i], positions[i], *end - at);
            if (!same)
                return std::unexpected(same.error());
            if (*same) {
                positions[i] += *end - at;
                matched = true;
            }
        }
        if (!matched) {
            if (!holdsZeroByte(written, at, *end))
                return Surplus{Surplus::Kind::foreign};
            startAt(positions);
            return Surplus{Surplus::Kind::debris, at};
        }
        at = *end;
    }
    startAt(positions);
    return Surplus{Surplus::Kind::sources, size};
}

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
[[nodiscard]] Result<std::uint64_t> grownSinceRecord(const StateRecord& record,
                                                     const std::string& destinationPath) {
    if (!record.destination)
        return 0;
    auto opened = openDestinationFile(destinationPath, {}, DestinationAccess::read);
    if (!opened)
        return std::unexpected(opened.error());
    if (!opened->fd)
        return 0;
    const auto now = statusOf(opened->fd.get());
    if (!now)
        return std::unexpected(now.error());
    if (now->identity != record.destination->identity)
        return 0;
    return now->size - std::min(now->size, record.destination->size);
}

[[nodiscard]] Result<void> checkDestination(const StateRecord& record,
                                            const std::string& destinationPath, ResumePlan& plan) {
    auto opened = openDestinationFile(destinationPath, {}, DestinationAccess::read);
    if (!opened)
        return std::unexpected(opened.error());
    if (!opened->fd)
        return {};
    const auto now = statusOf(opened->fd.get());
    if (!now)
        return std::unexpected(now.error());
    // No destination recorded: none existed, so everything in it now came from a batch.
    std::uint64_t recordedSize = 0;
    if (const auto& recorded = record.destination) {
        if (recorded->identity != now->identity)
            return {}; // replaced: a fresh destination holds nothing of ours
        recordedSize = recorded->size;
    }
    if (now->size <= recordedSize)
        return {};
    const auto surplus = judgeSurplus(opened->fd.get(), recordedSize, now->size, plan.sources);
    if (!surplus)
        return std::unexpected(surplus.error());
    switch (surplus->kind) {
    case Surplus::Kind::sources:
        return {};
    case Surplus::Kind::foreign:
        // A batch of a recorded file now gone cannot be checked against it: that is no other
        // writer, and the loss is told already.
        if (!plan.recordedFileGone)
            plan.notices.push_back(
                unexpectedGrowthNotice(destinationPath, now->size - recordedSize));
        return {};
    case Surplus::Kind::debris:
        break;
    }
    // Bytes no batch ever acknowledged, half-written: cut back to the last whole line of ours,
    // so the lines after it are written once, in order, and no zeros stay in the copy.
    auto writable = openDestinationFile(destinationPath, {}, DestinationAccess::append);
    if (!writable)
        return std::unexpected(writable.error());
    const auto still = statusOf(writable->fd.get());
    if (!still)
        return std::unexpected(still.error());
    if (still->identity != now->identity)
        return {}; // replaced meanwhile: what is there now is not ours to cut
    if (retryOnInterrupt([&] {
            return ::ftruncate(writable->fd.get(), static_cast<off_t>(surplus->matchedEnd));
        }) < 0)
        return osFailure(errno);
    if (retryOnInterrupt([&] { return ::fdatasync(writable->fd.get()); }) < 0)
        return osFailure(errno);
    plan.notices.push_back(
        crashDebrisNotice(destinationPath, now->size - surplus->matchedEnd, surplus->matchedEnd));
    return {};
}

// `file` read from `start` (its end when none), as the record will know it.
[[nodiscard]] Result<PlannedSource> planned(UniqueFd file, std::optional<std::uint64_t> start) {
    const auto status = statusOf(file.get());
    if (!status)
        return std::unexpected(status.error());
    const auto fingerprint = fingerprintOf(file.get());
    if (!fingerprint)
        return std::unexpected(fingerprint.error());
    const std::uint64_t from = start.value_or(status->size);
    return PlannedSource{
        std::move(file), from, {{status->identity, *fingerprint}, from, status->size}};
}

// The file at the path. One this user may not open yet counts as missing, with its refusal kept.
[[nodiscard]] Result<UniqueFd> openAtPath(const std::string& path, ResumePlan& plan) {
    auto current = openSourceFileIfPresent(path);
    if (!current && current.error().osError() == EACCES) {
        plan.sourceUnreadable = std::move(current.error());
        return UniqueFd();
    }
    return current;
}

} // namespace

Result<ResumePlan> planResume(const StateRecord& record, const std::string& sourcePath,
                              const std::string& destinationPath,
                              std::optional<timespec> recordedAt) {
    ResumePlan plan;
    auto opened = openAtPath(sourcePath, plan);
    if (!opened)
        return std::unexpected(opened.error());
    UniqueFd current = std::move(*opened);
    plan.sourceMissing = !current;
    std::optional<FileStatus> currentStatus;
    if (current) {
        auto status = statusOf(current.get());
        if (!status)
            return std::unexpected(status.error());
        currentStatus = *status;
    }
    auto folder =
        SourceFolder::scan(sourcePath, record.sources,
                           currentStatus ? std::optional(currentStatus->identity) : std::nullopt);
    if (!folder)
        return std::unexpected(folder.error());
    const auto adopt = [&](UniqueFd file, std::uint64_t start) -> Result<void> {
        auto source = planned(std::move(file), start);
        if (!source)
            return std::unexpected(std::move(source.error()));
        plan.sources.push_back(std::move(*source));
        return {};
    };

    // Each recorded file, in three passes so that no file is taken for one recorded file while
    // it is another's: the inode numbers of gone files are given to new ones (a copy, a newly
    // rotated file) at once.
    struct Found {
        UniqueFd file;
        std::uint64_t start = 0;
        UniqueFd newText; // what has its inode now, but other bytes: read from its start
        bool resolved = false;
        bool atPath = false;          // found at the path: planned last, as the path's file is
        bool truncatedAtPath = false; // the file at the path has its inode, with other bytes
    };
    std::vector<Found> found(record.sources.size());
    // 1. Whatever has the recorded inode now, at the path or moved into the folder, is the
    //    recorded file when its first bytes agree too.
    for (std::size_t i = 0; i < record.sources.size(); ++i) {
        const SourceFileRecord& recorded = record.sources[i];
        const bool atPath = current && currentStatus->identity == recorded.file.identity;
        FolderFile* holder = atPath ? nullptr : folder->holderOf(recorded.file.identity);
        if (!atPath && !holder)
            continue;
        const int fd = atPath ? current.get() : holder->file.get();
        const auto same = isKnownFile(fd, recorded.file);
        if (!same)
            return std::unexpected(same.error());
        if (!*same) {
            found[i].truncatedAtPath = atPath;
            continue;
        }
        const std::uint64_t size = atPath ? currentStatus->size : holder->status.size;
        found[i].start = recorded.offset;
        if (size < recorded.offset) {
            plan.notices.push_back(truncationNotice(size, recorded.offset));
            found[i].start = 0;
        }
        if (holder)
            holder->taken = true;
        found[i].file = atPath ? std::exchange(current, UniqueFd()) : std::move(holder->file);
        found[i].resolved = true;
        found[i].atPath = atPath;
    }
    // 2. The recorded bytes no longer under their inode: copy-and-truncate leaves them in a
    //    copy, read on from the recorded offset; otherwise they are lost.
    std::vector<std::uint64_t> relayedSince; // of each recorded file, once a loss is told
    for (std::size_t i = 0; i < record.sources.size(); ++i) {
        if (found[i].resolved)
            continue;
        auto copy = folder->findCopy(record.sources[i].file);
        if (!copy)
            return std::unexpected(copy.error());
        if (*copy) {
            (*copy)->taken = true;
            // Copied, then truncated: what was written between the two is in neither file.
            // The truncation is told as a run that saw it would tell it.
            if (found[i].truncatedAtPath && currentStatus->size < (*copy)->status.size)
                plan.notices.push_back(truncationNotice(currentStatus->size, (*copy)->status.size));
            found[i].file = std::move((*copy)->file);
            // A copy shorter than what the destination holds has nothing left to give.
            found[i].start = std::min(record.sources[i].offset, (*copy)->status.size);
        } else {
            plan.recordedFileGone = true;
            if (relayedSince.empty()) {
                const auto grown = grownSinceRecord(record, destinationPath);
                if (!grown)
                    return std::unexpected(grown.error());
                relayedSince = relayedSinceRecord(record.sources, *grown);
            }
            if (auto lost = lostNotice(record.sources[i], i + 1 == record.sources.size(),
                                       relayedSince[i], sourcePath))
                plan.notices.push_back(std::move(*lost));
        }
    }
    // 3. What has a recorded inode now with other bytes is new text: truncated and written
    //    again, or another file given the number. The file at the path comes last, as ever.
    for (std::size_t i = 0; i < record.sources.size(); ++i) {
        if (found[i].resolved)
            continue;
        if (FolderFile* holder = folder->holderOf(record.sources[i].file.identity)) {
            holder->taken = true;
            found[i].newText = std::move(holder->file);
        }
    }
    // The file at the path is read last whichever recorded file it was: the relay takes the
    // newest file it reads for the path's, and an older one found there is a new file given
    // the inode of an empty one removed while the tool was stopped (identified by inode alone).
    // Planned in record order it would be read twice: once as planned, once as the path's.
    UniqueFd recordedAtPath;
    std::uint64_t recordedAtPathStart = 0;
    for (Found& each : found) {
        if (each.atPath) {
            recordedAtPath = std::move(each.file);
            recordedAtPathStart = each.start;
        }
        if (each.file) {
            if (auto planned = adopt(std::move(each.file), each.start); !planned)
                return std::unexpected(std::move(planned.error()));
        }
        if (each.newText) {
            if (auto planned = adopt(std::move(each.newText), 0); !planned)
                return std::unexpected(std::move(planned.error()));
        }
    }
    // Rotated from the path while the tool was stopped, after the record was stored: all of
    // each, oldest first, before the file the path names now.
    if (recordedAt) {
        for (FolderFile* rotated : folder->bornAfter(*recordedAt)) {
            rotated->taken = true;
            if (auto planned = adopt(std::move(rotated->file), 0); !planned)
                return std::unexpected(std::move(planned.error()));
        }
    }
    if (recordedAtPath) {
        if (auto planned = adopt(std::move(recordedAtPath), recordedAtPathStart); !planned)
            return std::unexpected(std::move(planned.error()));
    }
    if (current) {
        if (auto planned = adopt(std::move(current), 0); !planned)
            return std::unexpected(std::move(planned.error()));
    }
    if (auto checked = checkDestination(record, destinationPath, plan); !checked)
        return std::unexpected(checked.error());
    return plan;
}

Result<ResumePlan> planFreshStart(const std::string& sourcePath) {
    ResumePlan plan;
    auto current = openAtPath(sourcePath, plan);
    if (!current)
        return std::unexpected(current.error());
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
        const auto status = statusOf(destination->fd.get());
        if (!status)
            return std::unexpected(status.error());
        record.destination = DestinationRecord{status->identity, status->size};
    }
    return record;
}

} // namespace tarnwick
