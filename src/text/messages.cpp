/*
 * Builds the wording of the program's errors, notices, status texts and listings. The functions
 * keep no state and print nothing: each returns a string, and those for whole output lines end it
 * with a newline while errors and notices leave that to the caller. Paths pass through quotePath
 * here, but reasons, option names and times are inserted as given. Small builders such as
 * errorDescription, stateFileMessage, byteAmount and secondsText are shared, so a change to one
 * alters several texts.
 */
#include "text/messages.hpp"

#include "text/escape.hpp"

#include <array>
#include <cstdio>
#include <cstring>

namespace tarnwick {

std::string_view errorDescription(int errnum) {
    // strerrordesc_np is thread-safe and never localised, so the report reads the same everywhere.
    if (const char* text = strerrordesc_np(errnum))
        return text;
    // Reached for a number the C library does not know, for which strerrordesc_np returns null.
    return "Unknown error";
}

// Error 2 gives "No such file or directory (os error 2)". The number is passed in, so the caller
// has to read errno before another call can change it.
std::string osErrorText(int errnum) {
    return std::string(errorDescription(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

std::string osErrorDetail(int errnum) {
    // strerrorname_np gives the symbolic name, such as ENOENT for 2, and null for an unknown
    // number. The null has to be replaced before it is joined to a string.
    const char* name = strerrorname_np(errnum);
    return "{ code: " + std::to_string(errnum) + ", kind: " + (name ? name : "unknown") +
           ", message: \"" + std::string(errorDescription(errnum)) + "\" }";
}

std::string threadSpawnFailure(int errnum) {
    return "OS can't spawn worker thread: " + std::string(errorDescription(errnum));
}

std::string usageLine(std::string_view programName) {
    return "Usage: " + std::string(programName) + " <source> <dest> <delay_secs>\n";
}

std::string operandNotUtf8(std::string_view operandName) {
    return "operand " + std::string(operandName) + " is not valid UTF-8";
}

// The text is inserted without escaping, so what was typed has to arrive already printable, as
// printableArgument makes it.
std::string unknownOption(std::string_view shownOption) {
    return "unknown option " + std::string(shownOption);
}

std::string optionTakesNoValue(std::string_view name) {
    return "option " + std::string(name) + " takes no value";
}

std::string optionMustBeAlone(std::string_view name) {
    return "option " + std::string(name) + " must be the only argument";
}

std::string optionRepeated(std::string_view name) {
    return "option " + std::string(name) + " given more than once";
}

std::string optionValueMissing(std::string_view name) {
    return "missing value for " + std::string(name);
}

// As in unknownOption, `shownValue` must already be printable. `expected` goes inside the
// parentheses, so it is a short phrase without a full stop.
std::string invalidOptionValue(std::string_view shownValue, std::string_view option,
                               std::string_view expected) {
    return "invalid value '" + std::string(shownValue) + "' for " + std::string(option) + " (" +
           std::string(expected) + ")";
}

// The text states that size is below position without testing it, so it fits only a caller that
// has found this: size 10 at position 50 reads "(size 10 < position 50)".
std::string truncationNotice(std::uint64_t size, std::uint64_t position) {
    return "File truncation detected (size " + std::to_string(size) + " < position " +
           std::to_string(position) + "), resetting reader";
}

// Device and inode identify the file itself, since after a rotation the path can name another one.
std::string truncatedUnrelayedNotice(std::string_view sourcePath, std::uint64_t device,
                                     std::uint64_t inode, std::uint64_t bytes) {
    return "The truncation of a file read from " + quotePath(sourcePath) + " (device " +
           std::to_string(device) + ", inode " + std::to_string(inode) + ") took " +
           std::to_string(bytes) + " bytes still waiting in it: they were not relayed";
}

std::string waitingForSourceNotice(std::string_view path) {
    return "Waiting for " + quotePath(path) + " to appear";
}

// The reason comes before the duration, so it should read on into it: "Permission denied for 30
// s".
std::string sourceUnreadableNotice(std::string_view path, long long seconds,
                                   std::string_view reason) {
    return "Waiting for " + quotePath(path) + " to become readable: " + std::string(reason) +
           " for " + std::to_string(seconds) + " s";
}

std::string pollingNotice(std::string_view path, long long seconds) {
    return "inotify instance limit reached (fs.inotify.max_user_instances): polling " +
           quotePath(path) + " every " + std::to_string(seconds) + " s";
}

// Nothing is put between the two parts, so `what` has to end with its own space or punctuation.
std::string refusalMessage(std::string_view what, std::string_view path) {
    return std::string(what) + quotePath(path);
}

std::string destinationFolderMissing(std::string_view folder) {
    return "destination folder " + quotePath(folder) + " does not exist";
}

std::string destinationFolderNotWritable(std::string_view folder, std::string_view reason) {
    return "destination folder " + quotePath(folder) + " is not writable: " + std::string(reason);
}

std::string watchErrorMessage(std::string_view message, const std::vector<std::string>& paths) {
    std::string text(message);
    // Without paths the message stands alone, with no empty brackets. With two it ends in: about
    // ["/a", "/b"].
    if (paths.empty())
        return text;
    text += " about [";
    for (std::size_t i = 0; i < paths.size(); ++i)
        text += (i ? ", " : "") + quotePath(paths[i]);
    return text + "]";
}

// `detail` follows the closing quote directly and has to bring its own separator. stateFileFailure
// passes a colon and a space, while stateFileUnknownVersion and stateFileOtherSource return
// details that begin with a space.
std::string stateFileMessage(std::string_view path, std::string_view detail) {
    return "state file " + quotePath(path) + std::string(detail);
}

std::string stateFileFailure(std::string_view path, std::string_view reason) {
    return stateFileMessage(path, ": " + std::string(reason));
}

// Only a detail for stateFileMessage, not a whole message: version 9 on "/s" becomes: state file
// "/s" has unknown version 9.
std::string stateFileUnknownVersion(std::uint32_t version) {
    return " has unknown version " + std::to_string(version);
}

std::string stateFileOtherSource(std::string_view recorded, std::string_view given) {
    return " was recorded for source " + quotePath(recorded) + " not " + quotePath(given);
}

std::string tooManyRecordedSources(std::size_t limit) {
    return "a state record holds at most " + std::to_string(limit) + " source files";
}

std::string sourcePathTooLong(std::string_view path) {
    return "source path " + quotePath(path) + " is too long for the state file";
}

// The test on `bytes` is for presence, not value: a known zero is shown as "(at least 0 bytes)",
// and the parenthesis is left out only when the amount is not known.
std::string lostSourceNotice(std::string_view sourcePath, std::uint64_t device, std::uint64_t inode,
                             std::uint64_t offset, std::optional<std::uint64_t> bytes) {
    return "Rotated source file not found beside " + quotePath(sourcePath) + " (device " +
           std::to_string(device) + ", inode " + std::to_string(inode) +
           "): its lines after offset " + std::to_string(offset) +
           (bytes ? " (at least " + std::to_string(*bytes) + " bytes)" : std::string()) +
           " were not relayed";
}

std::string unexpectedGrowthNotice(std::string_view destinationPath, std::uint64_t grownBy) {
    return "Destination " + quotePath(destinationPath) + " grew by " + std::to_string(grownBy) +
           " bytes since the last record and they are not the source's next bytes: nothing "
           "skipped";
}

// The label is padded to 14 characters, as are those for stored, owner, sequence, source,
// destination and held, so that their values line up. A new label needs the same width.
std::string shownStateFile(std::string_view statePath) {
    return "state file:   " + quotePath(statePath) + "\n";
}

std::string shownStoredAt(std::string_view utcTime) {
    return "stored:       " + std::string(utcTime) + " (the state file's modification time)\n";
}

// The account name comes from outside the program, so it is escaped. Without a name the line ends
// after the number, as in "uid 1000".
std::string shownOwner(std::uint32_t uid, std::optional<std::string_view> name) {
    return "owner:        uid " + std::to_string(uid) +
           (name ? " (" + printableArgument(*name) + ")" : std::string()) + "\n";
}

std::string shownNowAt(std::string_view path) {
    return "     now:    " + quotePath(path) + "\n";
}

// Has the label and indent of shownNowAt, so either line can take the same place in the listing.
std::string shownNowUnknown(std::string_view reason) {
    return "     now:    not looked up: " + std::string(reason) + "\n";
}

std::string shownSequence(std::uint64_t sequence) {
    return "sequence:     " + std::to_string(sequence) + "\n";
}

std::string shownSourcePath(std::string_view sourcePath) {
    return "source:       " + quotePath(sourcePath) + "\n";
}

// Zero is worded as "none", where an order would mean nothing. Otherwise the line promises the
// order of StateRecord::sources, so the files have to be listed in that order.
std::string shownSourceCount(std::size_t count) {
    if (count == 0)
        return "source files: none\n";
    return "source files: " + std::to_string(count) + ", oldest first\n";
}

// With a size of 250 a line reads "  1: device 8, inode 42, offset 100, size 250, fingerprint of
// 64 bytes". A record without sizes leaves that part out instead of showing zero.
std::string shownSourceFile(std::size_t number, std::uint64_t device, std::uint64_t inode,
                            std::uint64_t offset, std::optional<std::uint64_t> size,
                            std::uint32_t fingerprintLength) {
    return "  " + std::to_string(number) + ": device " + std::to_string(device) + ", inode " +
           std::to_string(inode) + ", offset " + std::to_string(offset) +
           (size ? ", size " + std::to_string(*size) : std::string()) + ", fingerprint of " +
           std::to_string(fingerprintLength) + " bytes\n";
}

std::string shownDestination(std::uint64_t device, std::uint64_t inode, std::uint64_t size) {
    return "destination:  device " + std::to_string(device) + ", inode " + std::to_string(inode) +
           ", size " + std::to_string(size) + "\n";
}

// Below 1024 the count is exact; above, it is scaled by powers of 1024: 1023 gives "1023 B", 1536
// gives "1.5 KiB" and 1048576 gives "1.0 MiB".
std::string byteAmount(std::uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    static constexpr std::array<const char*, 6> units = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // `value` is already in KiB when unit is 0, so both must change together. The bound on unit
    // keeps the index inside the table; the largest 64-bit count comes to 16.0 EiB.
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // From 99.95 on, one decimal would round up to "100.0", so the decimal is dropped there: 99.9
    // stays "99.9" and 99.96 becomes "100".
    std::snprintf(text, sizeof text, value >= 99.95 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

namespace {

std::string secondsText(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

} // namespace

// With 2048 bytes waiting, none in the source, 3.5 s to go, 1048576 relayed and a lag of 0.2 s
// this gives "waiting 2.0 KiB, next due in 3.5 s; relayed 1.0 MiB; lag 0.2 s".
std::string serviceStatus(std::uint64_t waitingBytes, std::uint64_t inSourceBytes,
                          std::optional<double> nextDueSecs, std::uint64_t relayedBytes,
                          double lagSecs) {
    std::string text = "waiting " + byteAmount(waitingBytes);
    // Once bytes wait in the source too, the first amount is labelled as the part in memory, so
    // `waitingBytes` must not include `inSourceBytes`.
    if (inSourceBytes > 0)
        text += " in memory and " + byteAmount(inSourceBytes) + " in the source";
    if (nextDueSecs)
        text += ", next due in " + secondsText(*nextDueSecs);
    text += "; relayed " + byteAmount(relayedBytes) + "; lag " + secondsText(lagSecs);
    return text;
}

std::string crashDebrisNotice(std::string_view destinationPath, std::uint64_t debris,
                              std::uint64_t keptSize) {
    return "Destination " + quotePath(destinationPath) + " ended in " + std::to_string(debris) +
           " bytes a crash left half-written: cut back to " + std::to_string(keptSize) +
           " bytes, after its last whole line";
}

std::string holdFileFailure(std::string_view holdPath, std::string_view reason) {
    return "hold file " + quotePath(holdPath) + ": " + std::string(reason);
}

std::string holdFileUntrusted(std::string_view holdPath) {
    return "hold file " + quotePath(holdPath) +
           " is not a regular file of the state file's owner or root that no one else may "
           "write: left as it is";
}

// The notice of a run that carries on, whereas holdFileUntrusted words a refusal to touch the
// file. Both describe the same condition, so a change to the rule concerns both texts.
std::string untrustedHoldNotice(std::string_view holdPath) {
    return "Hold file " + quotePath(holdPath) +
           " is not trusted (not a regular file of this user or root, or writable by others): "
           "writing goes on";
}

// Says that the hold outlasts the timeout, so it is true only if the caller leaves the hold in
// place.
std::string holdNotTaken(std::string_view statePath, long long seconds) {
    return "the running tarnwick did not take the hold on state file " + quotePath(statePath) +
           " within " + std::to_string(seconds) + " s; the hold stays and is taken when it can";
}

std::string releaseNotTaken(std::string_view statePath, long long seconds) {
    return "the running tarnwick did not take the release of state file " + quotePath(statePath) +
           " within " + std::to_string(seconds) +
           " s; the hold is lifted and writing resumes when it can";
}

std::string holdTakenLine(std::string_view statePath) {
    return "Held: the tarnwick running on " + quotePath(statePath) +
           " writes nothing more until --release\n";
}

// The counterpart of holdTakenLine for when no run is there to confirm: the hold then applies to
// the next start. releasedLine and releasedIdleLine differ in the same way.
std::string holdKeptLine(std::string_view statePath) {
    return "Held: no tarnwick runs on " + quotePath(statePath) + " now; the next one starts held\n";
}

std::string releasedLine(std::string_view statePath) {
    return "Released: the tarnwick running on " + quotePath(statePath) +
           " writes what fell due while held now\n";
}

std::string releasedIdleLine(std::string_view statePath) {
    return "Released: no tarnwick runs on " + quotePath(statePath) +
           " now; the next one writes as usual\n";
}

std::string notHeldLine(std::string_view statePath) {
    return "Not held: " + quotePath(statePath) + " had no hold\n";
}

// Takes the place of serviceStatus during a hold and leaves out the next due time and the lag.
// With 2048 bytes waiting and 1048576 relayed, it ends in "2.0 KiB waiting; relayed 1.0 MiB".
std::string heldServiceStatus(std::string_view utcSince, std::uint64_t waitingBytes,
                              std::uint64_t inSourceBytes, std::uint64_t relayedBytes) {
    std::string text = "held since " + std::string(utcSince) + ", " + byteAmount(waitingBytes);
    if (inSourceBytes > 0)
        text += " waiting in memory and " + byteAmount(inSourceBytes) + " in the source";
    else
        text += " waiting";
    return text + "; relayed " + byteAmount(relayedBytes);
}

std::string shownHeldSince(std::string_view utcTime) {
    return "held:         since " + std::string(utcTime) +
           " (the run writes nothing until --release)\n";
}

std::string discardNotHeld(std::string_view statePath) {
    return "state file " + quotePath(statePath) +
           " is not held: --discard drops what waits only while held";
}

std::string discardWithoutRun(std::string_view statePath) {
    return "no tarnwick runs on state file " + quotePath(statePath) +
           ": nothing waits in memory to discard";
}

// Unlike a hold or release that times out, a discard is reported as withdrawn, so the caller has
// to take the request back before showing this.
std::string discardNotTaken(std::string_view statePath, long long seconds) {
    return "the running tarnwick did not take the discard on state file " + quotePath(statePath) +
           " within " + std::to_string(seconds) + " s; the request is withdrawn";
}

std::string discardedLine(std::string_view statePath) {
    return "Discarded: the tarnwick running on " + quotePath(statePath) +
           " dropped what waited; its notice names it\n";
}

// Each part is a range that starts at `from` and stops before `to`: 100 to 150 and 0 to 20 make 70
// bytes. `to` must not be below `from`, as the unsigned difference would wrap. With no parts the
// text reports 0 bytes and lists nothing.
std::string discardNotice(std::string_view sourcePath, const std::vector<DiscardedBytes>& parts) {
    std::uint64_t total = 0;
    for (const DiscardedBytes& part : parts)
        total += part.to - part.from;
    std::string text = "Discarded while held: " + std::to_string(total) + " bytes read from " +
                       quotePath(sourcePath) + " are never relayed";
    // A colon introduces the first range and a semicolon each later one, so nothing trails after
    // the last.
    const char* separator = ": ";
    for (const DiscardedBytes& part : parts) {
        // One operand has to be a std::string here, because two character pointers cannot be
        // added.
        text += separator + std::string("device ") + std::to_string(part.device) + ", inode " +
                std::to_string(part.inode) + ", offsets " + std::to_string(part.from) + " to " +
                std::to_string(part.to);
        separator = "; ";
    }
    return text;
}

} // namespace tarnwick
