// decodeStateFile, the one parser of bytes read from disk: any bytes are decoded or refused
// with a report naming the file, never a crash; and a record that decodes is encoded again
// (encodeStateSlot) and decodes to the same record. Random bytes almost never carry a valid
// checksum, so each input is also decoded with its slots' checksums made right: that is what
// reaches the layout checks behind them.

#include "source/file_identity.hpp"
#include "state/state_file.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

const std::string Path = "/var/lib/tarnwick/fuzz/state";

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "decodeStateFile: %s %s\n", what, detail.c_str());
    std::abort();
}

void decodeAndRoundTrip(std::span<const std::byte> bytes);

// The bytes with the checksum of every slot whose length field fits set to what it covers.
std::vector<std::byte> withChecksumsMade(std::span<const std::byte> bytes) {
    using namespace tarnwick;
    constexpr std::size_t Header = 16;
    constexpr std::size_t Checksum = 8;
    std::vector<std::byte> made(bytes.begin(), bytes.end());
    for (std::size_t from = 0; from + Header + Checksum <= made.size() && from < 2 * StateSlotSize;
         from += StateSlotSize) {
        const std::size_t slotEnd = std::min(made.size(), from + StateSlotSize);
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < 4; ++i)
            length |= std::to_integer<std::uint32_t>(made[from + 12 + i]) << (8 * i);
        if (length > slotEnd - from - Header - Checksum)
            continue;
        const std::uint64_t sum =
            fnv1a64(std::span<const std::byte>(made).subspan(from, Header + length));
        for (std::size_t i = 0; i < Checksum; ++i)
            made[from + Header + length + i] = static_cast<std::byte>(sum >> (8 * i));
    }
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = std::as_bytes(std::span(data, size));
    decodeAndRoundTrip(bytes);
    decodeAndRoundTrip(withChecksumsMade(bytes));
    return 0;
}

namespace {

void decodeAndRoundTrip(std::span<const std::byte> bytes) {
    using namespace tarnwick;
    const auto decoded = decodeStateFile(bytes, Path);
    if (!decoded) {
        // Every refusal names the state file, as the start-up reports it.
        if (!decoded.error().message().starts_with("state file \"" + Path + "\""))
            fail("a refusal that does not name the file:", decoded.error().message());
        return;
    }
    // A record of the first version is written as the current one: each file's size, which it
    // lacks, is then its offset; and its shorter entries may hold more files than fit now
    // (the tools that wrote it never held more than eight).
    StateRecord expected = *decoded;
    bool firstVersion = false;
    for (auto& source : expected.sources) {
        firstVersion = firstVersion || !source.size;
        source.size = source.size.value_or(source.offset);
    }
    const auto slot = encodeStateSlot(*decoded);
    if (!slot && firstVersion)
        return;
    if (!slot)
        fail("a decoded record cannot be encoded again:", slot.error().message());
    if (slot->size() != StateSlotSize)
        fail("an encoded slot of the wrong size");
    // Alone, as the first slot of a file cut short, and as the second slot after an empty one,
    // as a new state file holds it.
    std::vector<std::byte> file(StateSlotSize, std::byte{0});
    file.insert(file.end(), slot->begin(), slot->end());
    for (const std::span<const std::byte> again :
         {std::span<const std::byte>(*slot), std::span<const std::byte>(file)}) {
        const auto redecoded = decodeStateFile(again, Path);
        if (!redecoded)
            fail("a re-encoded record is refused:", redecoded.error().message());
        if (!(*redecoded == expected))
            fail("a re-encoded record decodes to another record");
    }
}

} // namespace
