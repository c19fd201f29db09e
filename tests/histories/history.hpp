#pragma once

// One random history, through the real binary on tmpfs: the application's writes and rotations,
// the destination moved away or truncated while the tool is stopped, SIGTERM, kill -9 at random
// moments, restarts, an older state file put back (a crash between a batch and its record), and
// the operator's window commands (hold, release, discard) with all of these between them. The
// events come from the seed; their timing does not.

#include "histories/application_log.hpp"
#include "histories/discard_notices.hpp"
#include "state/state_file.hpp"
#include "support/tool_modes.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace tarnwick::histories {

struct HistoryChoices {
    // One kind of rotation only (see ApplicationLog), or any when none.
    const char* rotation = nullptr;
    // The operator's window commands among the events, and a delay of a second in some
    // histories; without them, a history is as it was before they came, event for event.
    bool window = true;
    // And discards among them (the seeds found before discards came replay without).
    bool discards = true;
};

class History {
  public:
    History(const testing::Mode& mode, std::uint64_t seed, std::string folder,
            HistoryChoices choices);

    // The violations found; empty when the history held.
    std::vector<std::string> run();

  private:
    bool chance(int percent) { return pick(100) < percent; }
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
    // The window's events are drawn from a stream of their own, so that the other events of a
    // seed are the same with them and without.
    int pickWindow(int below) { return std::uniform_int_distribution<int>(0, below - 1)(window_); }

    void start();
    void stop();
    void event();
    void saveOrPutBackTheState();
    void windowEvent();
    void hold();
    void release();
    void discard();
    // Runs `tarnwick OPTION=STATE` to its end; its standard output, or a violation.
    std::optional<std::string> command(const std::string& option, std::string_view answer);
    // Looks at the destination for the window's watch.
    void look();

    std::pair<std::string, timespec> storedRecord() const;
    std::optional<DestinationRecord> recordedDestination() const;
    std::optional<StateRecord> recordIn(const std::string& bytes) const;
    std::optional<FileIdentity> destinationIdentity() const;
    bool mayMoveTheDestination() const;
    bool mayTruncateTheDestination() const;

    std::string output() const;
    std::vector<std::size_t> generationEnds() const;
    std::string stderrOfAll() const;
    std::vector<std::string> check();

    const testing::Mode& mode_;
    std::mt19937_64 random_;
    std::mt19937_64 window_;
    bool windowed_;
    bool withDiscards_;
    std::chrono::seconds delay_{0};
    std::string dir_;
    std::string destination_;
    std::string state_;
    bool trace_ = std::getenv("TARNWICK_HISTORY_TRACE") != nullptr;
    ApplicationLog log_;
    std::unique_ptr<testing::ToolProcess> tool_;
    std::vector<std::string> runs_;    // each run's standard error
    std::vector<std::string> outputs_; // destinations moved away or truncated, in order
    std::vector<std::string> ended_;   // violations found on the way
    std::string savedState_;
    timespec savedStateTime_{};
    bool savedNamesDestination_ = false;
    std::uint64_t sequenceAtStart_ = 0; // of the record the running tool found
    int movesSinceSave_ = 0;
    bool truncatedSinceSave_ = false;
    bool held_ = false; // the hold file is there
    int commands_ = 0;
    std::size_t noticesSeen_ = 0; // the current run's discard notices already taken
    DiscardNotices discards_;
    WindowWatch watch_;
};

} // namespace tarnwick::histories
