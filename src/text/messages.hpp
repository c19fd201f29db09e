#pragma once

// Every fixed text the tool writes on standard error. Scripts, log filters and the tests match
// these byte for byte: they are part of the tool's interface, so change none of them lightly.
// Texts without placeholders are constants; each text with placeholders has one function.
// Nothing here writes: notices go out through writeStandardError (relay_error.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// --- Reports and the fatal stop ------------------------------------------------------------

// The final report: ErrorPrefix + message, then, when a trace was taken, a blank line,
// BacktraceHeading and the trace.
inline constexpr std::string_view ErrorPrefix = "Error: ";
inline constexpr std::string_view BacktraceHeading = "Stack backtrace:\n";
// printf formats, since the fatal stop formats into fixed buffers.
// Thread name, thread id, file, line, message.
inline constexpr const char* FatalStopFormat = "thread '%s' (%ld) stopped at %s:%u:\n%.*s\n";
// The name of the environment setting that switches traces on.
inline constexpr const char* BacktraceHintFormat = "note: run with %s=1 to display a stack trace\n";
inline constexpr const char* AllocationFailedFormat = "memory allocation of %zu bytes failed";
inline constexpr std::string_view RuntimeBuildFailed = "Failed building the Runtime: ";

// --- Operating-system errors ---------------------------------------------------------------

// The C library's description of an error number, without the number; never localised.
std::string_view errorDescription(int errnum);
// "No such file or directory (os error 2)": how every failure report shows an OS error.
std::string osErrorText(int errnum);
// "{ code: 24, kind: EMFILE, message: "Too many open files" }": the fatal stop's fuller form.
std::string osErrorDetail(int errnum);
// "OS can't spawn worker thread: Resource temporarily unavailable"
std::string threadSpawnFailure(int errnum);

// --- Command line --------------------------------------------------------------------------

// "Usage: {program} <source> <dest> <delay_secs>\n"
std::string usageLine(std::string_view programName);
inline constexpr std::string_view DelayEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view DelayInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view DelayTooLarge = "number too large to fit in target type";
// "operand <source> is not valid UTF-8"
std::string operandNotUtf8(std::string_view operandName);
// "unknown option --x"; the option as typed, made printable by the caller.
std::string unknownOption(std::string_view shownOption);
// "option --help takes no value"
std::string optionTakesNoValue(std::string_view name);
// "option --help must be the only argument"
std::string optionMustBeAlone(std::string_view name);
// "option --state given more than once"
std::string optionRepeated(std::string_view name);
// "missing value for --state"
std::string optionValueMissing(std::string_view name);
// "invalid value 'x' for --follow (expected descriptor or name)"; `expected` is the part in
// parentheses.
std::string invalidOptionValue(std::string_view shownValue, std::string_view option,
                               std::string_view expected);
// Following the file opened at start-up, a run never learns which files a rotation put at the
// path after it, so a record could not name them and a restart would lose their lines unsaid.
inline constexpr std::string_view StateNeedsFollowByName =
    "--state needs --follow=name: following the file opened at start-up, a restart cannot tell "
    "which files came after it";

// --- Reading and writing -------------------------------------------------------------------

inline constexpr std::string_view InvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view ShortWrite = "failed to write whole buffer";
// "File truncation detected (size {size} < position {position}), resetting reader"
std::string truncationNotice(std::uint64_t size, std::uint64_t position);
// Bytes left in a file while the queue was full, taken by its truncation before they were read:
// "The truncation of a file read from \"/path\" (device D, inode I) took N bytes still waiting in
// it: they were not relayed"
std::string truncatedUnrelayedNotice(std::string_view sourcePath, std::uint64_t device,
                                     std::uint64_t inode, std::uint64_t bytes);
// "Waiting for \"/path\" to appear"
std::string waitingForSourceNotice(std::string_view path);
// "Waiting for \"/path\" to become readable: Permission denied (os error 13) for 10 s"
std::string sourceUnreadableNotice(std::string_view path, long long seconds,
                                   std::string_view reason);

// "inotify instance limit reached (fs.inotify.max_user_instances): polling \"/path\" every 1 s"
std::string pollingNotice(std::string_view path, long long seconds);

// --- Opening the source and the destination ------------------------------------------------

// Each refusal is followed by the quoted path it concerns.
inline constexpr std::string_view SourceNotRegular = "source is not a regular file: ";
inline constexpr std::string_view DestinationNotRegular = "destination is not a regular file: ";
inline constexpr std::string_view DestinationIsSource = "destination is the source: ";
inline constexpr std::string_view ForeignSymbolicLink =
    "refusing to follow a symbolic link owned by another user: ";
// The refusal `what` followed by the quoted `path`.
std::string refusalMessage(std::string_view what, std::string_view path);
// "destination folder \"/x/y\" does not exist"
std::string destinationFolderMissing(std::string_view folder);
// "destination folder \"/x/y\" is not writable: " + reason, reason being an OS error
std::string destinationFolderNotWritable(std::string_view folder, std::string_view reason);

// --- The watcher ---------------------------------------------------------------------------

inline constexpr std::string_view WatchLimitReached = "OS file watch limit reached.";
inline constexpr std::string_view NoPathFound = "No path was found.";
// "message" alone, or "message about [\"path\", ...]" with each path quoted.
std::string watchErrorMessage(std::string_view message, const std::vector<std::string>& paths);

// --- The state file and resuming -----------------------------------------------------------

// Each follows "state file \"path\"" (see stateFileMessage).
inline constexpr std::string_view StateFileIsLink = " is a symbolic link";
inline constexpr std::string_view StateFileNotRegular = " is not a regular file";
inline constexpr std::string_view StateFileInUse = " is in use by another tarnwick";
inline constexpr std::string_view StateFileForeignOwner = " belongs to another user";
inline constexpr std::string_view StateFileWritableByOthers = " is writable by other users";
inline constexpr std::string_view StateFolderUntrusted =
    " is in a folder that another user owns or may write to";
inline constexpr std::string_view StateFileBadLayout = " is damaged (layout)";
inline constexpr std::string_view StateFileBadChecksum = " is damaged (checksum)";
// "state file \"path\"" + detail
std::string stateFileMessage(std::string_view path, std::string_view detail);
// "state file \"path\": " + reason, reason being an OS error or another report
std::string stateFileFailure(std::string_view path, std::string_view reason);
// " has unknown version 7"
std::string stateFileUnknownVersion(std::uint32_t version);
// " was recorded for source \"a\" not \"b\""
std::string stateFileOtherSource(std::string_view recorded, std::string_view given);
// "a state record holds at most 8 source files"
std::string tooManyRecordedSources(std::size_t limit);
// "source path \"p\" is too long for the state file"
std::string sourcePathTooLong(std::string_view path);
// "Rotated source file not found beside \"p\" (device 1, inode 2): its lines after offset 3
// were not relayed", with " (at least 5 bytes)" after the offset when the record knows.
std::string lostSourceNotice(std::string_view sourcePath, std::uint64_t device, std::uint64_t inode,
                             std::uint64_t offset, std::optional<std::uint64_t> bytes = {});
// "Destination \"p\" grew by 5 bytes since the last record and they are not the source's next
// bytes: nothing skipped"
std::string unexpectedGrowthNotice(std::string_view destinationPath, std::uint64_t grownBy);
// "Destination \"p\" ended in 4096 bytes a crash left half-written: cut back to 120 bytes,
// after its last whole line"
std::string crashDebrisNotice(std::string_view destinationPath, std::uint64_t debris,
                              std::uint64_t keptSize);

// --- Holding the window: --hold, --release, --discard ------------------------------------------

// "hold file \"STATE.hold\": " + reason, reason being an OS error
std::string holdFileFailure(std::string_view holdPath, std::string_view reason);
// "hold file \"STATE.hold\" is not a regular file of the state file's owner or root that no one
// else may write: left as it is"
std::string holdFileUntrusted(std::string_view holdPath);
// A run meeting such a file: "Hold file \"STATE.hold\" is not trusted (not a regular file of
// this user or root, or writable by others): writing goes on"
std::string untrustedHoldNotice(std::string_view holdPath);
// "the running tarnwick did not take the hold on state file \"STATE\" within 10 s; the hold
// stays and is taken when it can"
std::string holdNotTaken(std::string_view statePath, long long seconds);
// "the running tarnwick did not take the release of state file \"STATE\" within 10 s; the hold
// is lifted and writing resumes when it can"
std::string releaseNotTaken(std::string_view statePath, long long seconds);
// On standard output, once done:
// "Held: the tarnwick running on \"STATE\" writes nothing more until --release\n"
std::string holdTakenLine(std::string_view statePath);
// "Held: no tarnwick runs on \"STATE\" now; the next one starts held\n"
std::string holdKeptLine(std::string_view statePath);
// "Released: the tarnwick running on \"STATE\" writes what fell due while held now\n"
std::string releasedLine(std::string_view statePath);
// "Released: no tarnwick runs on \"STATE\" now; the next one writes as usual\n"
std::string releasedIdleLine(std::string_view statePath);
// "Not held: \"STATE\" had no hold\n"
std::string notHeldLine(std::string_view statePath);
// "state file \"STATE\" is not held: --discard drops what waits only while held"
std::string discardNotHeld(std::string_view statePath);
// "no tarnwick runs on state file \"STATE\": nothing waits in memory to discard"
std::string discardWithoutRun(std::string_view statePath);
// "the running tarnwick did not take the discard on state file \"STATE\" within 10 s; the
// request is withdrawn"
std::string discardNotTaken(std::string_view statePath, long long seconds);
// "Discarded: the tarnwick running on \"STATE\" dropped what waited; its notice names it\n"
std::string discardedLine(std::string_view statePath);
// What a discard dropped of one source file: its offsets [from, to).
struct DiscardedBytes {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    friend bool operator==(const DiscardedBytes&, const DiscardedBytes&) = default;
};
// The run's one notice: "Discarded while held: 120 bytes read from \"SOURCE\" are never
// relayed: device D, inode I, offsets 100 to 220", each further file after "; ".
std::string discardNotice(std::string_view sourcePath, const std::vector<DiscardedBytes>& parts);

// --- Notifications to a service manager ----------------------------------------------------

inline constexpr std::string_view NotifyReady = "READY=1";
inline constexpr std::string_view NotifyStopping = "STOPPING=1";
inline constexpr std::string_view NotifyStatusPrefix = "STATUS=";
// "waiting 118 KiB, next due in 4.2 s; relayed 12.3 GiB; lag 600.0 s"; without the next due
// time when nothing waits (or it never falls due). With bytes left in the source while the queue
// was full: "waiting 64.0 MiB in memory and 1.2 GiB in the source, next due in ...".
std::string serviceStatus(std::uint64_t waitingBytes, std::uint64_t inSourceBytes,
                          std::optional<double> nextDueSecs, std::uint64_t relayedBytes,
                          double lagSecs);
// While held: "held since 2026-03-01T12:00:05Z, 118 KiB waiting; relayed 12.3 GiB"; with bytes
// left in the source: "held since ..., 64.0 MiB waiting in memory and 1.2 GiB in the source; ...".
std::string heldServiceStatus(std::string_view utcSince, std::uint64_t waitingBytes,
                              std::uint64_t inSourceBytes, std::uint64_t relayedBytes);
// "0 B", "1023 B", "1.0 KiB", "118 KiB", "12.3 GiB": three figures at most, binary units.
std::string byteAmount(std::uint64_t bytes);

// --- --show-state, on standard output --------------------------------------------------------

// The record of a state file, one field a line, for a person; numbers in decimal.
// "state file:   \"path\"\n"
std::string shownStateFile(std::string_view statePath);
// The file's mtime as `utcTime` (ShownTimeFormat): the record holds no time of its own.
std::string shownStoredAt(std::string_view utcTime);
inline constexpr const char* ShownTimeFormat = "%Y-%m-%dT%H:%M:%SZ";
// "owner:        uid 61234 (tarnwick)\n", without the name where the user has none.
std::string shownOwner(std::uint32_t uid, std::optional<std::string_view> name);
std::string shownSequence(std::uint64_t sequence);
std::string shownSourcePath(std::string_view sourcePath);
// "source files: 2, oldest first\n", or none.
std::string shownSourceCount(std::size_t count);
// "  1: device 2049, inode 131, offset 5120, size 6000, fingerprint of 1024 bytes\n"; the size
// (how much had been read when recorded) left out for a record that has none.
std::string shownSourceFile(std::size_t number, std::uint64_t device, std::uint64_t inode,
                            std::uint64_t offset, std::optional<std::uint64_t> size,
                            std::uint32_t fingerprintLength);
// Where a recorded file is now, after its line: "     now:    \"/var/log/app.log.1\"\n".
std::string shownNowAt(std::string_view path);
inline constexpr std::string_view ShownLineLeftOpen =
    "     its text read ends inside a line whose start was discarded\n";
inline constexpr std::string_view ShownNowGone =
    "     now:    gone (neither at the path nor in its folder)\n";
// "     now:    not looked up: Permission denied (os error 13)\n"
std::string shownNowUnknown(std::string_view reason);
std::string shownDestination(std::uint64_t device, std::uint64_t inode, std::uint64_t size);
// "held:         since 2026-03-01T12:00:05Z (the run writes nothing until --release)\n"
std::string shownHeldSince(std::string_view utcTime);
inline constexpr std::string_view ShownHeldNotTaken =
    "held:         yes (placed; no run has taken the hold yet)\n";
inline constexpr std::string_view ShownNoDestination =
    "destination:  none (there was none at the last record)\n";

} // namespace tarnwick
