#include "state/state_record.hpp"

#include "text/messages.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarnwick {

namespace {

// Two slots rewritten in place rather than write-temp-and-rename: a record may be stored after
// every batch, and one pwrite + fdatasync of a fixed-size slot costs no metadata update, no
// folder sync and no new inode, while a torn write can only damage the slot being written.
constexpr std::array<char, 8> SlotMagic = {'T', 'W', 'K', 'S', 'T', 'A', 'T', 'E'};
constexpr std::size_t HeaderSize = 16; // magic, version, body length
constexpr std::size_t ChecksumSize = 8;
constexpr std::size_t SourceEntrySizeV1 = 36;
constexpr std::size_t SourceEntrySize = 44;
constexpr std::size_t DestinationEntrySize = 25;
constexpr std::size_t BootIdSize = 16;
constexpr std::size_t ReadRangeEntrySize = 20; // source index, end, reading
constexpr std::size_t HeldSinceSize = 8;
constexpr std::size_t OpenLineEntrySize = 4; // source index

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

// The boot id and the read ranges of version 3, each given to its source; false when they do
// not describe ranges a record could hold (a source that is not there, ends out of order).
bool decodeReadRanges(Reader& in, StateRecord& record) {
    BootId boot{};
    for (auto& byte : boot)
        byte = in.u8();
    record.boot = boot;
    const std::uint32_t count = in.u32();
    if (!in.ok || count > StateSlotSize / ReadRangeEntrySize)
        return false;
    std::uint32_t lastSource = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t source = in.u32();
        ReadRange range;
        range.end = in.u64();
        range.readNanos = static_cast<std::int64_t>(in.u64());
        if (!in.ok || source >= record.sources.size() || source < lastSource)
            return false;
        auto& ranges = record.sources[source].read;
        if (!ranges.empty() && range.end <= ranges.back().end)
            return false;
        ranges.push_back(range);
        lastSource = source;
    }
    return true;
}

// The files of version 5 whose text read ends inside a line, by index, in record order; false
// when they name a file that is not there or one twice.
bool decodeOpenLines(Reader& in, StateRecord& record) {
    const std::uint32_t count = in.u32();
    if (!in.ok || count > record.sources.size())
        return false;
    std::optional<std::uint32_t> last;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t source = in.u32();
        if (!in.ok || source >= record.sources.size() || (last && source <= *last))
            return false;
        record.sources[source].endsInsideALine = true;
        last = source;
    }
    return true;
}

std::optional<StateRecord> decodeBody(std::span<const std::byte> body, std::uint32_t version) {
    Reader in(body);
    StateRecord record;
    record.sequence = in.u64();
    record.sourcePath = in.text(in.u32());
    const std::uint32_t count = in.u32();
    if (!in.ok || count > StateSlotSize / SourceEntrySizeV1)
        return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        SourceFileRecord source;
        source.file.identity.device = in.u64();
        source.file.identity.inode = in.u64();
        source.file.fingerprint.hash = in.u64();
        source.file.fingerprint.length = in.u32();
        source.offset = in.u64();
        if (version >= 2)
            source.size = in.u64();
        if (source.file.fingerprint.length > FingerprintBytes)
            return std::nullopt;
        record.sources.push_back(source);
    }
    const std::uint8_t present = in.u8();
    DestinationRecord destination;
    destination.identity.device = in.u64();
    destination.identity.inode = in.u64();
    destination.size = in.u64();
    if (version >= 4) {
        const auto since = static_cast<std::int64_t>(in.u64());
        // Version 5 is written without a hold too, and says so with a zero.
        if (version == 4 || since != 0)
            record.heldSince = since;
    }
    if (version >= 5 && !decodeOpenLines(in, record))
        return std::nullopt;
    if (version >= 3 && !in.finished() && !decodeReadRanges(in, record))
        return std::nullopt;
    if (!in.ok || !in.finished() || present > 1)
        return std::nullopt;
    if (present)
        record.destination = destination;
    return record;
}

} // namespace

Result<std::vector<std::byte>> encodeStateSlot(const StateRecord& record, std::uint32_t version) {
    // Every file in flight is recorded, however many: dropping one would lose its lines at the
    // next start. A record that cannot hold them all is a failure, never a silent cut.
    std::size_t fixedLength = 8 + 4 + record.sourcePath.size() + 4 + DestinationEntrySize;
    if (HeaderSize + fixedLength + ChecksumSize > StateSlotSize)
        return failure(sourcePathTooLong(record.sourcePath));
    const std::size_t entrySize = version >= 2 ? SourceEntrySize : SourceEntrySizeV1;
    const std::size_t room = (StateSlotSize - HeaderSize - fixedLength - ChecksumSize) / entrySize;
    if (record.sources.size() > room)
        return failure(tooManyRecordedSources(room));
    // A hold is told from version 4 on, a line left open by a discard in version 5 only: a record
    // with neither is the version 3 it always was. Neither fits a record too full for it: the
    // hold lives beside the state file, and the record only acknowledges it; a line left open
    // only makes a restart tell a loss it would otherwise miss, so both are left out rather than
    // fail.
    const auto openLines = static_cast<std::size_t>(std::ranges::count_if(
        record.sources, [](const SourceFileRecord& source) { return source.endsInsideALine; }));
    const std::size_t openLinesLength = 4 + OpenLineEntrySize * openLines;
    const auto fits = [&](std::size_t extra) {
        return HeaderSize + fixedLength + extra + entrySize * record.sources.size() +
                   ChecksumSize <=
               StateSlotSize;
    };
    if (version >= 4) {
        version = version >= 5 && openLines > 0 && fits(HeldSinceSize + openLinesLength) ? 5
                  : record.heldSince && fits(HeldSinceSize)                              ? 4
                                                                                         : 3;
    }
    if (version >= 4)
        fixedLength += HeldSinceSize;
    if (version >= 5)
        fixedLength += openLinesLength;
    // The readings only give lines their first due instants back after a restart, so they come
    // last and only as far as there is room: without them, lines are due `delay` after they are
    // read again. No boot known, no readings.
    std::size_t rangeCount = 0;
    for (const auto& source : record.sources)
        rangeCount += source.read.size();
    const std::size_t rangeRoom =
        StateSlotSize - HeaderSize - fixedLength - ChecksumSize - entrySize * record.sources.size();
    const bool withBoot = version >= 3 && record.boot && BootIdSize + 4 <= rangeRoom;
    if (!withBoot || BootIdSize + 4 + ReadRangeEntrySize * rangeCount > rangeRoom)
        rangeCount = 0;
    const std::size_t rangeLength = withBoot ? BootIdSize + 4 + ReadRangeEntrySize * rangeCount : 0;
    const std::size_t bodyLength = fixedLength + entrySize * record.sources.size() + rangeLength;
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
        if (version >= 2)
            out.u64(source.size.value_or(source.offset));
    }
    const DestinationRecord destination = record.destination.value_or(DestinationRecord{});
    out.u8(record.destination ? 1 : 0);
    out.u64(destination.identity.device);
    out.u64(destination.identity.inode);
    out.u64(destination.size);
    if (version >= 4)
        out.u64(static_cast<std::uint64_t>(record.heldSince.value_or(0)));
    if (version >= 5) {
        out.u32(static_cast<std::uint32_t>(openLines));
        for (std::size_t index = 0; index < record.sources.size(); ++index)
            if (record.sources[index].endsInsideALine)
                out.u32(static_cast<std::uint32_t>(index));
    }
    if (withBoot) {
        for (std::uint8_t byte : *record.boot)
            out.u8(byte);
        out.u32(static_cast<std::uint32_t>(rangeCount));
        for (std::size_t index = 0; rangeCount > 0 && index < record.sources.size(); ++index) {
            for (const ReadRange& range : record.sources[index].read) {
                out.u32(static_cast<std::uint32_t>(index));
                out.u64(range.end);
                out.u64(static_cast<std::uint64_t>(range.readNanos));
            }
        }
    }
    out.u64(fnv1a64(out.bytes));
    out.bytes.resize(StateSlotSize, std::byte{0});
    return std::move(out.bytes);
}

Result<StateRecord> decodeStateFile(std::span<const std::byte> bytes, const std::string& path) {
    std::optional<StateRecord> newest;
    for (std::size_t index = 0; index < 2; ++index) {
        const std::size_t from = std::min(bytes.size(), index * StateSlotSize);
        const std::size_t to = std::min(bytes.size(), from + StateSlotSize);
        const Slot slot = inspectSlot(bytes.subspan(from, to - from));
        if (slot.state != SlotState::intact)
            continue;
        if (slot.version < 1 || slot.version > StateFileVersion)
            return failure(stateFileMessage(path, stateFileUnknownVersion(slot.version)));
        auto record = decodeBody(slot.body, slot.version);
        if (!record)
            return failure(stateFileMessage(path, StateFileBadLayout));
        if (!newest || record->sequence > newest->sequence)
            newest = std::move(record);
    }
    if (!newest)
        return failure(stateFileMessage(path, StateFileBadChecksum));
    return std::move(*newest);
}

} // namespace tarnwick
