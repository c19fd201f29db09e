/*
 * Turns a state file's record into text for a person to read, with the time and user name lookups
 * that go with it. stateListing appends its pieces in a fixed order and looks up nothing on disk:
 * the caller passes in the owner's name, the files' present places and whether a hold is placed.
 * The times it shows go through utcTimestamp.
 */
#include "process/state_listing.hpp"

#include "text/messages.hpp"

#include <array>
#include <ctime>
#include <pwd.h>

namespace tarnwick {

std::string utcTimestamp(timespec time) {
    std::tm parts{};
    std::array<char, 64> text{};
    // strftime gives 0 when the text does not fit the buffer, whose contents are then unusable, so
    // the plain count of seconds is returned instead.
    if (::gmtime_r(&time.tv_sec, &parts) == nullptr ||
        std::strftime(text.data(), text.size(), ShownTimeFormat, &parts) == 0)
        return std::to_string(time.tv_sec); // a year beyond what the calendar functions take
    return text.data();
}

std::optional<std::string> userName(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // An unknown user gives 0 with `found` null; an entry too large for the buffer gives an error.
    // Both end as no name.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    // The name points into the local buffer, so it is copied out.
    return std::string(found->pw_name);
}

std::string stateListing(std::string_view statePath, const StateFile::Inspected& shown,
                         std::optional<std::string_view> ownerName,
                         const Result<std::vector<std::optional<std::string>>>& whereNow,
                         bool holdPlaced) {
    const StateRecord& record = shown.record;
    std::string text = shownStateFile(statePath);
    text += shownOwner(shown.owner, ownerName);
    text += shownStoredAt(utcTimestamp(shown.modified));
    text += shownSequence(record.sequence);
    // heldSince counts only while a hold is placed; a placed hold without it has not been taken
    // yet.
    if (holdPlaced && record.heldSince)
        text += shownHeldSince(utcTimestamp({static_cast<time_t>(*record.heldSince), 0}));
    else if (holdPlaced)
        text += ShownHeldNotTaken;
    text += shownSourcePath(record.sourcePath);
    text += shownSourceCount(record.sources.size());
    std::size_t number = 0;
    for (const SourceFileRecord& source : record.sources) {
        text += shownSourceFile(number + 1, source.file.identity.device, source.file.identity.inode,
                                source.offset, source.size, source.file.fingerprint.length);
        if (source.endsInsideALine)
            text += ShownLineLeftOpen;
        // A failed lookup repeats its reason under each source. Otherwise an empty entry, or a
        // list too short to reach this index, reads as gone.
        if (!whereNow)
            text += shownNowUnknown(whereNow.error().message());
        else if (number < whereNow->size() && (*whereNow)[number])
            text += shownNowAt(*(*whereNow)[number]);
        else
            text += ShownNowGone;
        ++number;
    }
    if (record.destination)
        text += shownDestination(record.destination->identity.device,
                                 record.destination->identity.inode, record.destination->size);
    else
        text += ShownNoDestination;
    return text;
}

} // namespace tarnwick
