/*
 * Builds errors and the text finally reported for them. The constructor captures a backtrace when
 * the environment asks for one, so the trace shows where the error was made, not where it was
 * printed.
 */
#include "relay_error.hpp"

#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <memory>
#include <string>

namespace tarnwick {

RelayError::RelayError(std::string message) : message_(std::move(message)) {
    if (backtraceEnabled())
        trace_ = captureBacktrace();
}

RelayError RelayError::fromErrno(int errnum) {
    RelayError error(osErrorText(errnum));
    error.osError_ = errnum;
    return error;
}

std::string_view errorDescription(int errnum) {
    // strerrordesc_np is thread-safe and never localised, so the report reads the same everywhere.
    if (const char* text = strerrordesc_np(errnum))
        return text;
    return "Unknown error";
}

std::string osErrorText(int errnum) {
    // ENOENT, for example, gives "No such file or directory (os error 2)".
    return std::string(errorDescription(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

bool backtraceEnabled() {
    // Read once, at the first call; later changes to the environment have no effect. Values other
    // than "1" and "full" leave it off.
    static const bool enabled = [] {
        const char* value = std::getenv(BacktraceSetting.data());
        return value != nullptr &&
               (std::string_view(value) == "1" || std::string_view(value) == "full");
    }();
    return enabled;
}

std::string captureBacktrace() {
    void* frames[64];
    int count = backtrace(frames, 64);
    // backtrace_symbols returns one allocated block holding the strings too, so a single free
    // releases it all.
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    if (!symbols)
        return {};
    std::string trace;
    for (int i = 0; i < count; ++i)
        trace += "  " + std::to_string(i) + ": " + symbols.get()[i] + "\n";
    return trace;
}

std::string finalReport(const RelayError& error) {
    std::string report = "Error: " + error.message();
    if (!error.trace().empty()) {
        std::string_view trace = error.trace();
        // Cuts trailing blanks: for "ab\n" the last kept index is 1, so 3 - 2 = 1 character goes.
        // If all is blank, npos + 1 wraps to 0 and everything goes.
        trace.remove_suffix(trace.size() - (trace.find_last_not_of(" \t\n") + 1));
        report += "\n\nStack backtrace:\n";
        report += trace;
    }
    report += "\n";
    return report;
}

} // namespace tarnwick
