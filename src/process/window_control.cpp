#include "process/window_control.hpp"

#include "state/hold_file.hpp"
#include "state/state_file.hpp"
#include "text/messages.hpp"

#include <thread>

namespace tarnwick {

namespace {

// How often the record is looked at while the command waits for the run.
constexpr auto RecordLookInterval = std::chrono::milliseconds(20);

} // namespace

Result<std::string> controlWindow(const ControlWindow& command) {
    const std::string& path = command.statePath;
    auto controlled = StateFile::control(path);
    if (!controlled)
        return std::unexpected(std::move(controlled.error()));
    // The hold is judged for the runs it steers: those of the state file's owner.
    const std::uint32_t user = controlled->owner;
    const bool holding = command.action == WindowAction::hold;
    if (holding) {
        if (auto placed = placeHold(path, user); !placed)
            return std::unexpected(std::move(placed.error()));
    } else {
        auto lifted = liftHold(path, user);
        if (!lifted)
            return std::unexpected(std::move(lifted.error()));
        if (!*lifted)
            return notHeldLine(path);
    }
    // A run that starts from now on finds the hold as it now is; one running takes it from its
    // watch on the folder and says so in its record.
    const auto deadline = std::chrono::steady_clock::now() + WindowTakenDeadline;
    for (;;) {
        if (!StateFile::inUse(path))
            return holding ? holdKeptLine(path) : releasedIdleLine(path);
        auto read = StateFile::read(path);
        if (read && read->record.heldSince.has_value() == holding)
            return holding ? holdTakenLine(path) : releasedLine(path);
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto seconds = WindowTakenDeadline.count();
            return failure(holding ? holdNotTaken(path, seconds) : releaseNotTaken(path, seconds));
        }
        std::this_thread::sleep_for(RecordLookInterval);
    }
}

} // namespace tarnwick
