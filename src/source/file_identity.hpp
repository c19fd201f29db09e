#pragma once

// Which file an open descriptor is. Device and inode name a file only while it exists: once it
// is gone its inode number is soon given to another, so a file recorded earlier is recognised
// only when its first bytes also agree. Every judgement of "the same file" goes through here.

#include "linux/relay_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick {

// Which file, whatever names it has, while it exists.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What fstat says of an open file, as the tool uses it.
struct FileStatus {
    FileIdentity identity;
    std::uint64_t size = 0;
    bool regular = false;
    std::uint64_t links = 0; // 0 once the file has been removed
};

[[nodiscard]] Result<FileStatus> statusOf(int fd);

// How many of a file's first bytes identify it beside its device and inode numbers.
inline constexpr std::size_t FingerprintBytes = 1024;

// FNV-1a, 64 bits: the hash of a fingerprint and the checksum of a state record.
std::uint64_t fnv1a64(std::span<const std::byte> bytes, std::uint64_t hash = 0xcbf29ce484222325ULL);

// A hash of a file's first `length` bytes, length = min(size, FingerprintBytes) when taken.
// A file fingerprinted while shorter still matches once it has grown.
struct Fingerprint {
    std::uint64_t hash = 0;
    std::uint32_t length = 0;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// A file as it was seen: which inode, and its first bytes then.
struct KnownFile {
    FileIdentity identity;
    Fingerprint fingerprint;
    friend bool operator==(const KnownFile&, const KnownFile&) = default;
};

// The fingerprint of the open file `fd`, read with pread (the file position is left alone).
[[nodiscard]] Result<Fingerprint> fingerprintOf(int fd);
// The fingerprint of the open file's first `length` bytes (at most FingerprintBytes), read with
// pread; none when it holds fewer.
[[nodiscard]] Result<std::optional<Fingerprint>> fingerprintOfFirst(int fd, std::size_t length);
// The fingerprint of the open file `fd` now, when its first bytes are still the ones `read`
// hashed as they were read: it may reach past them. Otherwise (truncated or rewritten since)
// `read` itself, which names what was read.
[[nodiscard]] Result<Fingerprint> fingerprintAfterReading(int fd, const Fingerprint& read);
// The open file `fd` as it is now.
[[nodiscard]] Result<KnownFile> knowFile(int fd);
// Whether `fd` is `known`: the same device and inode, and its first bytes still hash to the
// fingerprint taken then. A file of 0 bytes then is known by device and inode alone.
[[nodiscard]] Result<bool> isKnownFile(int fd, const KnownFile& known);

} // namespace tarnwick
