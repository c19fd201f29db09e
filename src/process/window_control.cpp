#include "process/window_control.hpp"

#include "state/hold_file.hpp"
#include "state/state_file.hpp"
#include "text/messages.hpp"

#include <optional>
#include <thread>

namespace tarnwick {

namespace {

// How often the record (or the request) is looked at while the command waits for the run.
constexpr auto RecordLookInterval = std::chrono::milliseconds(20);

// Looks every interval until `look` has an answer, or gives `late()` once the run has not
// answered by the deadline. Each command judges in its own order whether the run took what was
// asked or is gone: a record says "held" after its run ended, a request is removed only by one.
template <typename Look, typename Late>
Result<std::string> untilAnswered(const Look& look, const Late& late) {
    const auto deadline = std::chrono::steady_clock::now() + WindowTakenDeadline;
    for (;;) {
        if (std::optional<Result<std::string>> answer = look())
            return std::move(*answer);
        if (std::chrono::steady_clock::now() >= deadline)
            return late();
        std::this_thread::sleep_for(RecordLookInterval);
    }
}

// Asks the held run on the state file to drop what waits, and waits until it has dropped it
// and recorded that: it removes the request then.
Result<std::string> discard(const std::string& path, const TrustedFolder& folder) {
    if (lookAt(folder, WindowFile::hold) != HoldVerdict::held)
        return failure(discardNotHeld(path));
    // Only a run holds what waits in memory, and only it may move the record: a command that
    // moved it would be a second writer of the state file.
    if (!StateFile::inUse(path))
        return failure(discardWithoutRun(path));
    if (auto placed = place(folder, WindowFile::discardRequest); !placed)
        return std::unexpected(std::move(placed.error()));
    // Withdrawn unanswered, so that no later run drops what it did not hold when this was asked.
    const auto withdrawn = [&](std::string why) -> Result<std::string> {
        (void)lift(folder, WindowFile::discardRequest);
        return failure(std::move(why));
    };
    return untilAnswered(
        [&]() -> std::optional<Result<std::string>> {
            if (lookAt(folder, WindowFile::discardRequest) == HoldVerdict::none)
                return discardedLine(path);
            if (!StateFile::inUse(path))
                return withdrawn(discardWithoutRun(path));
            return std::nullopt;
        },
        [&] { return withdrawn(discardNotTaken(path, WindowTakenDeadline.count())); });
}

} // namespace

Result<std::string> controlWindow(const ControlWindow& command) {
    const std::string& path = command.statePath;
    auto controlled = StateFile::control(path);
    if (!controlled)
        return std::unexpected(std::move(controlled.error()));
    // The hold is judged for the runs it steers, those of the state file's owner, in the folder
    // that was judged for them.
    const TrustedFolder& folder = controlled->folder;
    if (command.action == WindowAction::discard)
        return discard(path, folder);
    const bool holding = command.action == WindowAction::hold;
    if (holding) {
        if (auto placed = place(folder, WindowFile::hold); !placed)
            return std::unexpected(std::move(placed.error()));
    } else {
        auto lifted = lift(folder, WindowFile::hold);
        if (!lifted)
            return std::unexpected(std::move(lifted.error()));
        if (!*lifted)
            return notHeldLine(path);
    }
    // A run that starts from now on finds the hold as it now is; one running takes it from its
    // watch on the folder and says so in its record.
    return untilAnswered(
        [&]() -> std::optional<Result<std::string>> {
            if (!StateFile::inUse(path))
                return holding ? holdKeptLine(path) : releasedIdleLine(path);
            auto read = StateFile::read(path);
            if (read && read->record.heldSince.has_value() == holding)
                return holding ? holdTakenLine(path) : releasedLine(path);
            return std::nullopt;
        },
        [&]() -> Result<std::string> {
            const auto seconds = WindowTakenDeadline.count();
            return failure(holding ? holdNotTaken(path, seconds) : releaseNotTaken(path, seconds));
        });
}

} // namespace tarnwick
