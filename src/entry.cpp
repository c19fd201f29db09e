#include "entry.hpp"

#include "command_line.hpp"
#include "fatal_stop.hpp"
#include "relay_loop.hpp"
#include "runtime.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <span>
#include <string>
#include <unistd.h>

namespace {

// Keeps descriptors 0-2 taken, so no file opened later can be mistaken for one of them.
void reopenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (::open("/dev/null", O_RDWR) < 0)
            std::abort();
    }
}

} // namespace

namespace tarnwick {

int processEntry(int argc, char** argv) {
    reopenStandardDescriptors();
    std::signal(SIGPIPE, SIG_IGN);
    auto runtime = Runtime::build();
    if (!runtime)
        fatalStop("Failed building the Runtime: " + describeOsError(runtime.error()));

    if (argc != 4) {
        // Linux passes an empty argument vector on as one empty name.
        const bool named = argc > 0 && argv[0][0] != '\0';
        writeStandardError(usageLine(named ? argv[0] : "tarnwick"));
        return EXIT_FAILURE;
    }
    RelayError error = [&] {
        auto operands = readOperands(std::span<const char* const>(argv + 1, 3));
        if (!operands)
            return std::move(operands.error());
        auto delay = parseDelay(operands->delay);
        if (!delay)
            return std::move(delay.error());
        RelaySettings settings;
        settings.source = std::move(operands->source);
        settings.destination = std::move(operands->destination);
        settings.delaySecs = *delay;
        RelayLoop relay(**runtime, std::move(settings));
        return relay.run();
    }();
    runtime->reset(); // waits for blocking work still running
    writeStandardError(finalReport(error));
    return EXIT_FAILURE;
}

} // namespace tarnwick
