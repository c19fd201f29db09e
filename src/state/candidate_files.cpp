#include "state/candidate_files.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tarnwick {

bool isEarlier(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

bool isKnownAs(const CandidateFile& file, const KnownFile& known) {
    if (file.status.identity != known.identity)
        return false;
    // Known while it held nothing (or found truncated): no bytes to agree on, whatever hash
    // the record carries for them.
    if (known.fingerprint.length == 0)
        return true;
    const std::size_t length = std::min<std::size_t>(known.fingerprint.length, FingerprintBytes);
    return file.head.size() >= length &&
           fnv1a64(std::span(file.head).first(length)) == known.fingerprint.hash;
}

KnownFile knownAs(const CandidateFile& file) {
    return {file.status.identity,
            {fnv1a64(file.head), static_cast<std::uint32_t>(file.head.size())}};
}

CandidateFile* holderOf(std::span<CandidateFile> files, const FileIdentity& identity) {
    for (auto& candidate : files)
        if (!candidate.taken && !candidate.compressed && !candidate.atPath &&
            candidate.status.identity == identity)
            return &candidate;
    return nullptr;
}

CandidateFile* findCopy(std::span<CandidateFile> files, const KnownFile& recorded, bool newest) {
    // Recorded with no bytes, a file is known by its inode alone: any file would match.
    if (recorded.fingerprint.length == 0)
        return nullptr;
    const auto better = [newest](const CandidateFile& candidate, const CandidateFile& chosen) {
        if (newest && candidate.born && chosen.born)
            return isEarlier(*chosen.born, *candidate.born);
        return candidate.status.size > chosen.status.size;
    };
    CandidateFile* chosen = nullptr;
    for (auto& candidate : files) {
        if (candidate.taken || candidate.compressed || candidate.atPath ||
            candidate.status.identity.device != recorded.identity.device ||
            (chosen && !better(candidate, *chosen)))
            continue;
        if (isKnownAs(candidate, {candidate.status.identity, recorded.fingerprint}))
            chosen = &candidate;
    }
    return chosen;
}

namespace {

// Whether the rotation named `a` is older than the one named `b`, by name alone: a numbered
// rotation is older the higher its number ("app.log.2" before "app.log.1"); a dated one the
// earlier it sorts ("app.log-20261001" before "app.log-20261002").
bool olderByName(const std::string& a, const std::string& b) {
    const auto number = [](const std::string& path) -> std::optional<std::uint64_t> {
        const auto dot = path.rfind('.');
        if (dot == std::string::npos)
            return std::nullopt;
        std::uint64_t value = 0;
        const char* end = path.data() + path.size();
        const auto [stop, error] = std::from_chars(path.data() + dot + 1, end, value);
        if (error != std::errc() || stop != end)
            return std::nullopt;
        return value;
    };
    const auto numberA = number(a);
    const auto numberB = number(b);
    if (numberA && numberB)
        return *numberA > *numberB;
    return a < b;
}

} // namespace

std::vector<CandidateFile*> bornAfter(std::span<CandidateFile> files, const timespec& since) {
    std::vector<CandidateFile*> found;
    for (auto& candidate : files)
        // Not before: file times tick coarsely, and a file made in the very tick the record was
        // stored is newer than it (a file the record no longer names was born long before).
        if (!candidate.taken && !candidate.compressed && !candidate.atPath && candidate.born &&
            !isEarlier(*candidate.born, since))
            found.push_back(&candidate);
    // Files made in one tick of the file times (rotations while stopped, one after another) are
    // told apart by their names.
    std::sort(found.begin(), found.end(), [](const CandidateFile* a, const CandidateFile* b) {
        if (isEarlier(*a->born, *b->born) || isEarlier(*b->born, *a->born))
            return isEarlier(*a->born, *b->born);
        return olderByName(a->path, b->path);
    });
    return found;
}

CandidateFile* copyBeforeARewrite(std::span<CandidateFile> files, const KnownFile& recorded,
                                  const CandidateFile& atPath,
                                  std::span<const SourceFileRecord> records,
                                  const timespec& since) {
    if (recorded.fingerprint.length == 0)
        return nullptr;
    for (CandidateFile* copy : bornAfter(files, since)) {
        const FileIdentity& identity = copy->status.identity;
        if (identity.device != recorded.identity.device ||
            std::any_of(records.begin(), records.end(),
                        [&](const SourceFileRecord& r) { return r.file.identity == identity; }) ||
            !isKnownAs(*copy, {identity, recorded.fingerprint}))
            continue;
        // A file only grows until it is truncated, and a copy holds what the file held then.
        const std::size_t common = std::min(copy->head.size(), atPath.head.size());
        const bool parted = !std::ranges::equal(std::span(copy->head).first(common),
                                                std::span(atPath.head).first(common));
        return copy->status.size > atPath.status.size || parted ? copy : nullptr;
    }
    return nullptr;
}

bool truncatedIntoACompressedCopy(std::span<const CandidateFile> files,
                                  std::span<const SourceFileRecord> records, std::size_t which,
                                  const timespec& since) {
    // Recorded with as many first bytes as a fingerprint takes, they tell.
    const SourceFileRecord& recorded = records[which];
    if (recorded.file.fingerprint.length >= FingerprintBytes)
        return false;
    const CandidateFile* atPath = nullptr;
    std::size_t compressedSince = 0;
    std::size_t uncompressedSince = 0;
    for (const CandidateFile& file : files) {
        if (file.atPath)
            atPath = &file;
        else if (!file.born)
            continue;
        // A compressed one strictly after: a copy made in the tick the record was stored may be
        // older than it. An uncompressed one in that tick too.
        else if (file.compressed && isEarlier(since, *file.born))
            ++compressedSince;
        else if (!file.compressed && !isEarlier(*file.born, since))
            ++uncompressedSince;
    }
    if (compressedSince <= uncompressedSince)
        return false;
    // Another recorded file gone may be the one compressed since: the file that was at the path
    // before this one (renamed, and compressed after this one was made and recorded). Only
    // copy-and-truncate compresses more than one rotation while the same file is at the path.
    const bool anotherGone = std::any_of(records.begin(), records.end(), [&](const auto& other) {
        return &other != &recorded &&
               std::none_of(files.begin(), files.end(), [&](const CandidateFile& file) {
                   return !file.compressed && file.status.identity == other.file.identity;
               });
    });
    if (!anotherGone)
        return true;
    if (!atPath || !atPath->born)
        return false;
    const auto compressedInItsLife =
        std::count_if(files.begin(), files.end(), [&](const CandidateFile& file) {
            return file.compressed && file.born && isEarlier(*atPath->born, *file.born);
        });
    return compressedInItsLife >= 2;
}

bool mayBeRead(const CandidateFile& file, std::span<const SourceFileRecord> recorded,
               std::optional<timespec> recordedAt) {
    if (recordedAt && file.born && !isEarlier(*file.born, *recordedAt))
        return true;
    return std::any_of(recorded.begin(), recorded.end(), [&](const SourceFileRecord& r) {
        const FileIdentity& identity = file.status.identity;
        return identity == r.file.identity ||
               (r.file.fingerprint.length != 0 && identity.device == r.file.identity.device &&
                isKnownAs(file, {identity, r.file.fingerprint}));
    });
}

std::vector<std::optional<std::string>>
whereRecordedFilesAre(std::span<const SourceFileRecord> recorded,
                      std::span<const CandidateFile> files) {
    std::vector<std::optional<std::string>> where(recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i)
        for (const CandidateFile& file : files)
            if (!file.compressed && isKnownAs(file, recorded[i].file)) {
                where[i] = file.path;
                break;
            }
    return where;
}

} // namespace tarnwick
