/*
 * Ends the process with a report on standard error, and puts OS error numbers into words.
 * fatalStop writes the thread, the source place and the message, then a backtrace or a hint on how
 * to get one, and aborts.
 */
#include "fatal_stop.hpp"

#include "relay_error.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace tarnwick {

void fatalStop(std::string_view message, std::source_location where) {
    // Shared by all threads: when several stop at once, only the first to reach the exchange
    // prints the hint.
    static std::atomic<bool> hintGiven{false};

    char name[32] = "unnamed";
    pthread_getname_np(pthread_self(), name, sizeof name);
    char report[4096];
    int length = std::snprintf(
        report, sizeof report, "thread '%s' (%ld) stopped at %s:%u:\n%.*s\n", name,
        static_cast<long>(::gettid()), where.file_name(), static_cast<unsigned>(where.line()),
        static_cast<int>(std::min<size_t>(message.size(), 3000)), message.data());
    // snprintf returns the length it needed, which can exceed the buffer, so the count is capped
    // at the 4095 characters that fit.
    writeStandardError({report, std::min<size_t>(static_cast<size_t>(length), sizeof report - 1)});

    if (backtraceEnabled()) {
        void* frames[64];
        writeStandardError("Stack backtrace:\n");
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    } else if (!hintGiven.exchange(true)) {
        length =
            std::snprintf(report, sizeof report, "note: run with %s=1 to display a stack trace\n",
                          BacktraceSetting.data());
        writeStandardError({report, static_cast<size_t>(length)});
    }
    std::abort();
}

std::string describeOsError(int errnum) {
    // Gives null for a number it does not know.
    const char* name = strerrorname_np(errnum);
    return "{ code: " + std::to_string(errnum) + ", kind: " + (name ? name : "unknown") +
           ", message: \"" + std::string(errorDescription(errnum)) + "\" }";
}

} // namespace tarnwick
