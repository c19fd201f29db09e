#include "state/state_file.hpp"

#include "linux/file_paths.hpp"
#include "linux/system_calls.hpp"
#include "text/escape.hpp"
#include "text/messages.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// Two slots rewritten in place rather than write-temp-and-rename: a record may be stored after
// every batch, and one pwrite + fdatasync of a fixed-size slot costs no metadata update, no
// folder sync and no new inode, while a torn write can only damage the slot being written.
constexpr std::array<char, 8> SlotMagic = {'T', 'W', 'K', 'S', 'T', 'A', 'T', 'E'};
constexpr std::size_t HeaderSize = 16; // magic, version, body length
constexpr std::size_t ChecksumSize = 8;
constexpr std::size_t SourceEntrySize = 36;
constexpr std::size_t DestinationEntrySize = 25;

class Writer {
  public:
    void u8(std::uint8_t value) { bytes.push_back(std::byte{value}); }
    void u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            u8(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void u64(std::uint64_t value) {
        for (int i = 0; i < 8; ++i)
            u8(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void text(std::string_view value) {
        for (char c : value)
            u8(static_cast<std::uint8_t>(c));
    }
    std::vector<std::byte> bytes;
};

// Reads a slot's body; any read past its end leaves `ok` false.
class Reader {
  public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
    std::uint64_t number(std::size_t width) {
        if (bytes_.size() - at_ < width) {
            ok = false;
            at_ = bytes_.size();
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= std::to_integer<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
        at_ += width;
        return value;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
    std::uint64_t u64() { return number(8); }
    std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
    std::string text(std::size_t length) {
        if (bytes_.size() - at_ < length) {
            ok = false;
            at_ = bytes_.size();
            return {};
        }
        std::string value(reinterpret_cast<const char*>(bytes_.data() + at_), length);
        at_ += length;
        return value;
    }
    bool finished() const { return at_ == bytes_.size(); }
    bool ok = true;

  private:
    std::span<const std::byte> bytes_;
    std::size_t at_ = 0;
};

// Reads up to `bytes.size()` bytes at `offset`; fewer only at the end of the file.
[[nodiscard]] Result<std::size_t> readUpTo(int fd, std::span<std::byte> bytes, off_t offset) {
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t got = retryOnInterrupt([&] {
            return ::pread(fd, bytes.data() + total, bytes.size() - total,
                           offset + static_cast<off_t>(total));
        });
        if (got < 0)
            return osFailure(errno);
        if (got == 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

std::span<const char> asChars(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

enum class SlotState { empty, damaged, intact };

struct Slot {
    SlotState state = SlotState::empty;
    std::uint32_t version{0};
    std::span<const std::byte> body{};
};

Slot inspectSlot(std::span<const std::byte> slot) {
    if (slot.size() < HeaderSize + ChecksumSize)
        return {slot.empty() ? SlotState::empty : SlotState::damaged};
    bool allZero = true;
    for (std::byte b : slot)
        allZero = allZero && b == std::byte{0};
    if (allZero)
        return {SlotState::empty}; // never written: the file was created with the other slot
    Reader header(slot.first(HeaderSize));
    if (std::memcmp(slot.data(), SlotMagic.data(), SlotMagic.size()) != 0)
        return {SlotState::damaged};
    header.text(SlotMagic.size());
    const std::uint32_t version = header.u32();
    const std::uint32_t bodyLength = header.u32();
    if (bodyLength > slot.size() - HeaderSize - ChecksumSize)
        return {SlotState::damaged};
    const auto covered = slot.first(HeaderSize + bodyLength);
    Reader checksum(slot.subspan(HeaderSize + bodyLength, ChecksumSize));
    if (checksum.u64() != fnv1a64(covered))
        return {SlotState::damaged};
    return {SlotState::intact, version, slot.subspan(HeaderSize, bodyLength)};
}

std::optional<StateRecord> decodeBody(std::span<const std::byte> body) {
    Reader in(body);
    StateRecord record;
    record.sequence = in.u64();
    record.sourcePath = in.text(in.u32());
    const std::uint32_t count = in.u32();
    if (!in.ok || count > MaxRecordedSources)
        return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        SourceFileRecord source;
        source.file.identity.device = in.u64();
        source.file.identity.inode = in.u64();
        source.file.fingerprint.hash = in.u64();
        source.file.fingerprint.length = in.u32();
        source.offset = in.u64();
        if (source.file.fingerprint.length > FingerprintBytes)
            return std::nullopt;
        record.sources.push_back(source);
    }
    const std::uint8_t present = in.u8();
    DestinationRecord destination;
    destination.identity.device = in.u64();
    destination.identity.inode = in.u64();
    destination.size = in.u64();
    if (!in.ok || !in.finished() || present > 1)
        return std::nullopt;
    if (present)
        record.destination = destination;
    return record;
}

} // namespace

Result<std::vector<std::byte>> encodeStateSlot(const StateRecord& record, std::uint32_t version) {
    if (record.sources.size() > MaxRecordedSources)
        return failure(tooManyRecordedSources(MaxRecordedSources));
    const std::size_t bodyLength = 8 + 4 + record.sourcePath.size() + 4 +
                                   SourceEntrySize * record.sources.size() + DestinationEntrySize;
    if (HeaderSize + bodyLength + ChecksumSize > StateSlotSize)
        return failure(sourcePathTooLong(record.sourcePath));
    Writer out;
    out.bytes.reserve(StateSlotSize);
    for (char c : SlotMagic)
        out.u8(static_cast<std::uint8_t>(c));
    out.u32(version);
    out.u32(static_cast<std::uint32_t>(bodyLength));
    out.u64(record.sequence);
    out.u32(static_cast<std::uint32_t>(record.sourcePath.size()));
    out.text(record.sourcePath);
    out.u32(static_cast<std::uint32_t>(record.sources.size()));
    for (const auto& source : record.sources) {
        out.u64(source.file.identity.device);
        out.u64(source.file.identity.inode);
        out.u64(source.file.fingerprint.hash);
        out.u32(source.file.fingerprint.length);
        out.u64(source.offset);
    }
    const DestinationRecord destination = record.destination.value_or(DestinationRecord{});
    out.u8(record.destination ? 1 : 0);
    out.u64(destination.identity.device);
    out.u64(destination.identity.inode);
    out.u64(destination.size);
    out.u64(fnv1a64(out.bytes));
    out.bytes.resize(StateSlotSize, std::byte{0});
    return std::move(out.bytes);
}

Result<std::optional<StateFile::Loaded>> StateFile::open(const std::string& path,
                                                         std::string_view sourcePath) {
    return load(path, sourcePath, O_RDWR);
}

Result<StateFile::Inspected> StateFile::read(const std::string& path) {
    auto loaded = load(path, std::nullopt, O_RDONLY);
    if (!loaded)
        return std::unexpected(std::move(loaded.error()));
    if (!*loaded)
        return failure(stateFileFailure(path, osErrorText(ENOENT)));
    return Inspected{std::move((*loaded)->record), (*loaded)->modified};
}

Result<std::optional<StateFile::Loaded>>
StateFile::load(const std::string& path, std::optional<std::string_view> sourcePath, int access) {
    // O_NONBLOCK: a FIFO placed at the path must not stall the start-up; it is refused below.
    UniqueFd file(retryOnInterrupt(
        [&] { return ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!file) {
        const int error = errno;
        if (error == ENOENT)
            return std::optional<Loaded>();
        if (error == ELOOP)
            return failure(stateFileMessage(path, StateFileIsLink));
        return failure(stateFileFailure(path, osErrorText(error)));
    }
    struct stat status;
    if (::fstat(file.get(), &status) < 0)
        return failure(stateFileFailure(path, osErrorText(errno)));
    // Opened for reading only, a folder gets this far; refused as opening it to write would.
    if (S_ISDIR(status.st_mode))
        return failure(stateFileFailure(path, osErrorText(EISDIR)));
    if (!S_ISREG(status.st_mode))
        return failure(stateFileMessage(path, StateFileNotRegular));

    std::vector<std::byte> bytes(2 * StateSlotSize);
    const auto got = readUpTo(file.get(), bytes, 0);
    if (!got)
        return failure(stateFileFailure(path, got.error().message()));
    bytes.resize(*got);

    std::optional<StateRecord> newest;
    for (std::size_t index = 0; index < 2; ++index) {
        const std::size_t from = std::min(bytes.size(), index * StateSlotSize);
        const std::size_t to = std::min(bytes.size(), from + StateSlotSize);
        const Slot slot = inspectSlot(std::span(bytes).subspan(from, to - from));
        if (slot.state != SlotState::intact)
            continue;
        if (slot.version != StateFileVersion)
            return failure(stateFileMessage(path, stateFileUnknownVersion(slot.version)));
        auto record = decodeBody(slot.body);
        if (!record)
            return failure(stateFileMessage(path, StateFileBadLayout));
        if (!newest || record->sequence > newest->sequence)
            newest = std::move(record);
    }
    if (!newest)
        return failure(stateFileMessage(path, StateFileBadChecksum));
    if (sourcePath && newest->sourcePath != *sourcePath)
        return failure(
            stateFileMessage(path, stateFileOtherSource(newest->sourcePath, *sourcePath)));
    const std::uint64_t sequence = newest->sequence;
    return std::optional<Loaded>(
        Loaded{StateFile(path, std::move(file), sequence), std::move(*newest), status.st_mtim});
}

Result<StateFile> StateFile::create(const std::string& path, StateRecord initial) {
    initial.sequence = 1;
    auto slot = encodeStateSlot(initial);
    if (!slot)
        return std::unexpected(slot.error());
    // Built whole under a temporary name, then linked into place: the state file appears
    // complete or not at all, and an existing file (or link) at the path is never replaced.
    std::string temporary = path + ".new-XXXXXX";
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file)
        return failure(stateFileFailure(path, osErrorText(errno)));
    auto failWith = [&](std::string reason) -> Result<StateFile> {
        ::unlink(temporary.c_str());
        return failure(stateFileFailure(path, reason));
    };
    auto fail = [&](int error) { return failWith(osErrorText(error)); };
    if (::fchmod(file.get(), 0600) < 0)
        return fail(errno);
    std::vector<std::byte> bytes(2 * StateSlotSize, std::byte{0});
    std::copy(slot->begin(), slot->end(), bytes.begin() + StateSlotSize);
    if (auto written = writeAll(file.get(), asChars(bytes), SIZE_MAX, 0); !written)
        return failWith(written.error().message());
    if (retryOnInterrupt([&] { return ::fsync(file.get()); }) < 0)
        return fail(errno);
    if (::link(temporary.c_str(), path.c_str()) < 0)
        return fail(errno);
    ::unlink(temporary.c_str());
    if (auto synced = syncFolder(folderOf(path)); !synced)
        return failure(stateFileFailure(path, synced.error().message()));
    return StateFile(path, std::move(file), initial.sequence);
}

Result<void> StateFile::store(StateRecord record) {
    record.sequence = sequence_ + 1;
    auto slot = encodeStateSlot(record);
    if (!slot)
        return std::unexpected(slot.error());
    const auto offset = static_cast<off_t>((record.sequence % 2) * StateSlotSize);
    if (auto written = writeAll(file_.get(), asChars(*slot), SIZE_MAX, offset); !written)
        return failure(stateFileFailure(path_, written.error().message()));
    if (retryOnInterrupt([&] { return ::fdatasync(file_.get()); }) < 0)
        return failure(stateFileFailure(path_, osErrorText(errno)));
    sequence_ = record.sequence;
    return {};
}

} // namespace tarnwick
