#include "process/state_listing.hpp"

#include "text/messages.hpp"

#include <array>
#include <ctime>

namespace tarnwick {

std::string utcTimestamp(timespec time) {
    std::tm parts{};
    std::array<char, 64> text{};
    if (::gmtime_r(&time.tv_sec, &parts) == nullptr ||
        std::strftime(text.data(), text.size(), ShownTimeFormat, &parts) == 0)
        return std::to_string(time.tv_sec); // a year beyond what the calendar functions take
    return text.data();
}

std::string stateListing(std::string_view statePath, const StateFile::Inspected& shown) {
    const StateRecord& record = shown.record;
    std::string text = shownStateFile(statePath);
    text += shownStoredAt(utcTimestamp(shown.modified));
    text += shownSequence(record.sequence);
    text += shownSourcePath(record.sourcePath);
    text += shownSourceCount(record.sources.size());
    std::size_t number = 0;
    for (const SourceFileRecord& source : record.sources)
        text += shownSourceFile(++number, source.file.identity.device, source.file.identity.inode,
                                source.offset, source.size, source.file.fingerprint.length);
    if (record.destination)
        text += shownDestination(record.destination->identity.device,
                                 record.destination->identity.inode, record.destination->size);
    else
        text += ShownNoDestination;
    return text;
}

} // namespace tarnwick
