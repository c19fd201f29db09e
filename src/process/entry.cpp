#include "process/entry.hpp"

#include "linux/fatal_stop.hpp"
#include "linux/system_calls.hpp"
#include "process/command_line.hpp"
#include "process/service_notifier.hpp"
#include "process/state_listing.hpp"
#include "process/stop_signals.hpp"
#include "process/window_control.hpp"
#include "relay/relay_loop.hpp"
#include "runtime/runtime.hpp"
#include "state/hold_file.hpp"
#include "state/source_folder.hpp"
#include "text/messages.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <variant>

namespace {

// Keeps descriptors 0-2 taken, so no file opened later can be mistaken for one of them.
void reopenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (tarnwick::retryOnInterrupt([] { return ::open("/dev/null", O_RDWR); }) < 0)
            std::abort();
    }
}

// All of `text` to standard output; a reader that went away or a full disk is an error.
[[nodiscard]] tarnwick::Result<void> writeStandardOutput(std::string_view text) {
    return tarnwick::writeAll(STDOUT_FILENO, text);
}

} // namespace

namespace tarnwick {

int processEntry(int argc, char** argv) {
    reopenStandardDescriptors();
    std::signal(SIGPIPE, SIG_IGN);
    auto runtime = Runtime::build();
    if (!runtime)
        fatalStop(std::string(RuntimeBuildFailed) + osErrorDetail(runtime.error().osError()));

    // Linux passes an empty argument vector on as one empty name.
    const bool named = argc > 0 && argv[0][0] != '\0';
    const std::string_view program = named ? argv[0] : "tarnwick";
    auto command = parseCommandLine(std::span<const char* const>(
        argv + (argc > 0 ? 1 : 0), argc > 0 ? static_cast<std::size_t>(argc) - 1 : 0));
    if (!command) {
        runtime->reset();
        writeStandardError(finalReport(command.error()));
        return EXIT_FAILURE;
    }
    if (std::holds_alternative<WrongOperandCount>(*command)) {
        writeStandardError(usageLine(program));
        return EXIT_FAILURE;
    }
    if (const auto* show = std::get_if<ShowState>(&*command)) {
        auto read = StateFile::read(show->path);
        Result<void> written =
            read ? Result<void>() : Result<void>(std::unexpected(std::move(read.error())));
        if (read) {
            // It only reads, so it says whose the file is and where the recorded files are now.
            const auto owner = userName(read->owner);
            const auto whereNow =
                locateRecordedFiles(read->record.sourcePath, read->record.sources);
            const bool holdPlaced = lookAtHold(show->path, read->owner) == HoldVerdict::held;
            written =
                writeStandardOutput(stateListing(show->path, *read, owner, whereNow, holdPlaced));
        }
        if (written)
            return EXIT_SUCCESS;
        runtime->reset();
        writeStandardError(finalReport(written.error()));
        return EXIT_FAILURE;
    }
    if (const auto* control = std::get_if<ControlWindow>(&*command)) {
        auto done = controlWindow(*control);
        Result<void> written =
            done ? writeStandardOutput(*done) : Result<void>(std::unexpected(done.error()));
        if (written)
            return EXIT_SUCCESS;
        runtime->reset();
        writeStandardError(finalReport(written.error()));
        return EXIT_FAILURE;
    }
    if (!std::holds_alternative<RelaySettings>(*command)) {
        const bool help = std::holds_alternative<ShowHelp>(*command);
        auto written = writeStandardOutput(help ? helpText(program) : versionLine());
        if (written)
            return EXIT_SUCCESS;
        runtime->reset();
        writeStandardError(finalReport(written.error()));
        return EXIT_FAILURE;
    }

    auto notifier = ServiceNotifier::fromEnvironment();
    std::optional<StopSignals> stopSignals;
    if (notifier)
        stopSignals.emplace(*notifier);
    RelayError error = [&] {
        RelayEnvironment environment;
        environment.observer = notifier ? &*notifier : nullptr;
        RelayLoop relay(**runtime, std::move(std::get<RelaySettings>(*command)), environment);
        return relay.run();
    }();
    // A stop signal said it on its way out (see StopSignals); an end by failure says it here.
    if (notifier)
        notifier->stopping();
    runtime->reset();
    writeStandardError(finalReport(error));
    return EXIT_FAILURE;
}

} // namespace tarnwick
