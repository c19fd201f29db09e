// Writes the seed corpus of state_record_fuzz into the folder given: state files as the tool
// writes them (encodeStateSlot), intact, torn and of a later version.

#include "state/state_file.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace tarnwick;

std::vector<std::byte> slotOf(StateRecord record, std::uint64_t sequence,
                              std::uint32_t version = StateFileVersion) {
    record.sequence = sequence;
    auto slot = encodeStateSlot(record, version);
    if (!slot) {
        std::fprintf(stderr, "%s\n", slot.error().message().c_str());
        std::exit(1);
    }
    return std::move(*slot);
}

std::vector<std::byte> fileOf(const std::vector<std::byte>& first,
                              const std::vector<std::byte>& second) {
    std::vector<std::byte> bytes = first.empty() ? std::vector<std::byte>(StateSlotSize) : first;
    bytes.insert(bytes.end(), second.begin(), second.end());
    return bytes;
}

SourceFileRecord sourceFile(std::uint64_t inode, std::uint64_t offset) {
    return {{{2049, inode}, {0x9e3779b97f4a7c15ULL ^ inode, 1024}}, offset, offset + 100};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    auto write = [&](const std::string& name, const std::vector<std::byte>& bytes) {
        std::ofstream(folder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    const DestinationRecord destination{{2049, 77}, 123456};
    const StateRecord empty{.sourcePath = "/var/log/app.log"};
    StateRecord one{.sourcePath = "/var/log/app.log",
                    .sources = {sourceFile(131, 5120)},
                    .destination = destination};
    StateRecord noDestination = one;
    noDestination.destination.reset();
    StateRecord many{.sourcePath = "/l", .destination = destination};
    for (std::uint64_t i = 0;; ++i) {
        many.sources.push_back(sourceFile(1000 + i, i * 4096));
        if (!encodeStateSlot(many)) {
            many.sources.pop_back();
            break;
        }
    }
    StateRecord withReadings = one;
    withReadings.boot = BootId{0x8f, 0x1c, 0x22, 0x4e, 0x90, 0x01, 0x4a, 0x7b,
                               0xb3, 0x55, 0x6d, 0x2e, 0x19, 0xc0, 0xf4, 0x07};
    withReadings.sources.push_back(sourceFile(140, 0));
    withReadings.sources[0].read = {{5150, 7'000'000'000}, {5220, 7'400'000'000}};
    withReadings.sources[1].read = {{64, 7'500'000'000}};
    // Held by the operator: the one field a version-4 record adds.
    StateRecord held = withReadings;
    held.heldSince = 1'796'000'000;
    // A discard dropped the start of the line its first file's text read ends inside: the one
    // field a version-5 record adds; written held or not.
    StateRecord lineLeftOpen = withReadings;
    lineLeftOpen.sources[0].endsInsideALine = true;
    StateRecord emptyFile = one;
    emptyFile.sources.push_back({{{2049, 132}, {0xcbf29ce484222325ULL, 0}}, 0, 0});

    write("empty_record", fileOf({}, slotOf(empty, 1)));
    write("one_source", fileOf({}, slotOf(one, 1)));
    write("no_destination", fileOf({}, slotOf(noDestination, 1)));
    write("many_sources", fileOf({}, slotOf(many, 1)));
    write("empty_source_file", fileOf({}, slotOf(emptyFile, 1)));
    write("both_slots", fileOf(slotOf(one, 2), slotOf(noDestination, 1)));
    auto torn = slotOf(one, 4);
    std::fill(torn.begin() + 40, torn.end(), std::byte{0}); // cut off after its first sector
    write("torn_slot", fileOf(torn, slotOf(one, 3)));
    write("later_version", fileOf({}, slotOf(one, 1, 7)));
    write("first_version", fileOf({}, slotOf(one, 1, 1)));
    write("second_version", fileOf({}, slotOf(one, 1, 2)));
    write("with_readings", fileOf({}, slotOf(withReadings, 1)));
    write("held", fileOf({}, slotOf(held, 1)));
    write("line_left_open", fileOf({}, slotOf(lineLeftOpen, 1)));
    // The same records in the first slot alone, as a file cut short holds them: the fuzzing in
    // CI looks at inputs of one slot's size.
    write("first_slot_only", slotOf(one, 2));
    write("first_slot_empty_record", slotOf(empty, 2));
    write("first_slot_no_destination", slotOf(noDestination, 2));
    write("first_slot_many_sources", slotOf(many, 2));
    write("first_slot_later_version", slotOf(one, 2, 7));
    write("first_slot_torn", torn);
    write("first_slot_with_readings", slotOf(withReadings, 2));
    write("first_slot_held", slotOf(held, 2));
    write("first_slot_line_left_open", slotOf(lineLeftOpen, 2));
    return 0;
}
