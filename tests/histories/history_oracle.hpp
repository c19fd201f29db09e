#pragma once

// The one oracle of the random histories: what the application wrote, against what reached the
// destination and what the runs told. Every line reaches the destination exactly once, whole, in
// order within its file, or its loss is told (or it was discarded while held, and the notice
// names its bytes); no line twice, no notice of a loss that did not happen; nothing written while
// the window is held, and no line before its due instant.

#include "linux/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnwick::histories {

using Clock = std::chrono::steady_clock;

// One file the application wrote, under whatever names it has had.
struct LogFile {
    UniqueFd writer;  // the application's descriptor, O_APPEND
    std::string name; // where it is now; empty once compressed away
    std::vector<std::string> lines;
    // When each line's first byte was handed to write(2): no byte of it is read before.
    std::vector<Clock::time_point> appendedAt;
    // Where each line begins, and in which of the file's lives: a copy-and-truncate begins a
    // new one at offset 0 under the same inode.
    std::vector<std::uint64_t> offsets;
    std::vector<int> lives;
    std::uint64_t size = 0;
    int life = 0;
    std::string pendingRest; // the second half of a line writer 0 has begun
    ino_t inode = 0;
    // A copy of it (copy-and-truncate) was compressed: the rest of a line the destination has
    // begun may be gone with it, as with a file compressed away.
    bool copyCompressed = false;
    // The inodes its compressed copies had: a restart names a copy it was reading by them.
    std::vector<ino_t> compressedCopies;
};

// What the operator discarded while held: the lines any byte of which a notice named, by their
// tags ("file:index"), and the rests of those it named only the start of, which are relayed.
struct DiscardedLines {
    std::set<std::string> tags;
    std::map<std::string, std::string> rests; // rest -> tag
    // Lines of which only the line feed was taken: their start was written, and a restart
    // ends a start that nothing goes on with by a line feed of its own, the line whole again.
    std::set<std::string> lineFeedOnly;
};

// What the destination and the runs' standard error say at the end of a history.
struct Outcome {
    std::string output;                      // every destination, oldest first
    std::vector<std::size_t> generationEnds; // where each destination moved away ends in it
    std::string told;                        // the standard error of every run
    DiscardedLines discarded;
};

// The lines of `outcome` judged against `files`; the violations, empty when the history held.
std::vector<std::string> judge(const std::vector<LogFile>& files, const Outcome& outcome);

// How many lines the application wrote neither `outcome` holds nor a discard took.
std::size_t missingLines(const std::vector<LogFile>& files, const Outcome& outcome);

// Whether `line` (with its line feed) is one the application wrote, as its tag says.
bool writtenLine(const std::vector<LogFile>& files, const std::string& line);

// Whether a loss is told in `told`.
bool lossTold(const std::string& told);

// Watches the destination while the history goes on: nothing in it grows while the window is
// held (from the hold's acknowledgement to the release's command), and no line is in it before
// the delay has passed since it was appended. Only what is certain is judged: a line is seen at
// the look that first finds it, never before it was written, so a line seen earlier than its
// append plus the delay was written early, however slow the machine.
class WindowWatch {
  public:
    explicit WindowWatch(std::chrono::seconds delay) : delay_(delay) {}

    // Looks at `output` (every destination, oldest first) as it is at `now`.
    void look(const std::vector<LogFile>& files, const std::string& output, Clock::time_point now);
    // The hold is acknowledged (the output as it is then) or released.
    void held(const std::string& output, std::string what);
    void released() { held_ = false; }
    bool isHeld() const { return held_; }

    std::vector<std::string> violations() const { return violations_; }

  private:
    std::chrono::seconds delay_;
    bool held_ = false;
    std::string holdWhat_;
    std::size_t heldSize_ = 0;
    std::set<std::string> seen_; // the tags of the lines seen so far
    std::vector<std::string> violations_;
};

} // namespace tarnwick::histories
