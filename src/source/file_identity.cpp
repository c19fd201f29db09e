/*
 * Recognises a file again by its device and inode numbers together with a hash of its first bytes.
 * A fingerprint records how many bytes it covers, so a file that has since grown is compared over
 * that same prefix only. Reads are made at offset 0, and errors from the system calls are passed
 * up rather than taken as a mismatch.
 */
#include "source/file_identity.hpp"

#include "linux/system_calls.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

Result<FileStatus> statusOf(int fd) {
    struct stat status;
    if (::fstat(fd, &status) < 0)
        return osFailure(errno);
    return FileStatus{
        {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
        static_cast<std::uint64_t>(status.st_size),
        S_ISREG(status.st_mode),
        static_cast<std::uint64_t>(status.st_nlink)};
}

// Passing in an earlier result continues it: hashing "ab" equals hashing "b" from the hash of "a".
// fingerprintAfterReading relies on this.
std::uint64_t fnv1a64(std::span<const std::byte> bytes, std::uint64_t hash) {
    for (std::byte b : bytes) {
        hash ^= std::to_integer<std::uint64_t>(b);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

Result<Fingerprint> fingerprintOf(int fd) {
    std::array<std::byte, FingerprintBytes> head;
    const auto got = readAt(fd, head, 0);
    if (!got)
        return std::unexpected(got.error());
    return Fingerprint{fnv1a64(std::span(head).first(*got)), static_cast<std::uint32_t>(*got)};
}

Result<std::optional<Fingerprint>> fingerprintOfFirst(int fd, std::size_t length) {
    // A longer request is cut to the buffer's size, and the fingerprint records the cut length.
    length = std::min(length, FingerprintBytes);
    std::array<std::byte, FingerprintBytes> head;
    const auto got = readAt(fd, std::span(head).first(length), 0);
    if (!got)
        return std::unexpected(got.error());
    // The file is now shorter than the prefix asked for, which is an answer and not an error.
    if (*got != length)
        return std::nullopt;
    return Fingerprint{fnv1a64(std::span(head).first(length)), static_cast<std::uint32_t>(length)};
}

// Extends a fingerprint over bytes added since, if the old prefix is unchanged. With 10 bytes
// covered and 25 now read, bytes 0 to 9 must match the old hash, then 10 to 24 are folded in and
// the length becomes 25. Otherwise the old fingerprint is returned as it was.
Result<Fingerprint> fingerprintAfterReading(int fd, const Fingerprint& read) {
    std::array<std::byte, FingerprintBytes> head;
    const auto got = readAt(fd, head, 0);
    if (!got)
        return std::unexpected(got.error());
    // Also keeps first() and subspan() below within the bytes read.
    if (*got < read.length)
        return read;
    const auto bytes = std::span(head).first(*got);
    const std::uint64_t same = fnv1a64(bytes.first(read.length));
    if (same != read.hash)
        return read;
    return Fingerprint{fnv1a64(bytes.subspan(read.length), same), static_cast<std::uint32_t>(*got)};
}

Result<KnownFile> knowFile(int fd) {
    const auto status = statusOf(fd);
    if (!status)
        return std::unexpected(status.error());
    const auto fingerprint = fingerprintOf(fd);
    if (!fingerprint)
        return std::unexpected(fingerprint.error());
    return KnownFile{status->identity, *fingerprint};
}

Result<bool> isKnownFile(int fd, const KnownFile& known) {
    const auto status = statusOf(fd);
    if (!status)
        return std::unexpected(status.error());
    // Matching numbers alone do not settle it, since an inode number can be reused after a file is
    // deleted; the contents are compared next.
    if (status->identity != known.identity)
        return false;
    // Known while it held nothing (or found truncated): no bytes to agree on, whatever hash
    // the record carries for them.
    if (known.fingerprint.length == 0)
        return true;
    const auto first = fingerprintOfFirst(fd, known.fingerprint.length);
    if (!first)
        return std::unexpected(first.error());
    // No fingerprint means the file has shrunk below the known prefix, so it counts as a different
    // one.
    return *first && (*first)->hash == known.fingerprint.hash;
}

} // namespace tarnwick
