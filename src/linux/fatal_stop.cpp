/*
 * Ends the process after a report on standard error. memoryExhausted and threadStartFailed only
 * word their message and hand it to fatalStop, which prints it, adds a backtrace or a hint, and
 * aborts.
 */
#include "linux/fatal_stop.hpp"

#include "linux/relay_error.hpp"
#include "text/messages.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace tarnwick {

void fatalStop(std::string_view message, std::source_location where) {
    // The hint is printed once per process, even if several threads stop together.
    static std::atomic<bool> hintGiven{false};

    char name[32] = "unnamed";
    pthread_getname_np(pthread_self(), name, sizeof name);
    char report[4096];
    int length =
        std::snprintf(report, sizeof report, FatalStopFormat, name, static_cast<long>(::gettid()),
                      where.file_name(), static_cast<unsigned>(where.line()),
                      static_cast<int>(std::min<size_t>(message.size(), 3000)), message.data());
    // The returned length is what the whole text needed, so it is capped to what the buffer holds.
    writeStandardError({report, std::min<size_t>(static_cast<size_t>(length), sizeof report - 1)});

    if (backtraceEnabled()) {
        void* frames[MaxBacktraceFrames];
        writeStandardError(BacktraceHeading);
        // Writes straight to the descriptor, where backtrace_symbols would allocate its result.
        backtrace_symbols_fd(frames, backtrace(frames, MaxBacktraceFrames), STDERR_FILENO);
    } else if (!hintGiven.exchange(true)) {
        length = std::snprintf(report, sizeof report, BacktraceHintFormat, BacktraceSetting.data());
        writeStandardError({report, static_cast<size_t>(length)});
    }
    std::abort();
}

void memoryExhausted(std::size_t size, std::source_location where) {
    char message[64];
    const int length = std::snprintf(message, sizeof message, AllocationFailedFormat, size);
    // Passing `where` on makes the report name the caller's place instead of this line.
    fatalStop({message, std::min(static_cast<std::size_t>(length), sizeof message - 1)}, where);
}

void threadStartFailed(int errnum, std::source_location where) {
    fatalStop(threadSpawnFailure(errnum), where);
}

} // namespace tarnwick
