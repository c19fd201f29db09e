/*
 * Builds error values, with a stack trace when capture is on, and turns them into the text of the
 * final report. fromErrno goes through withOsError and that through the constructor, so the trace
 * is taken where the error is made, whichever way it is made. finalReport only formats;
 * writeStandardError does the writing.
 */
#include "linux/relay_error.hpp"

#include "linux/system_calls.hpp"
#include "text/messages.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace tarnwick {

RelayError::RelayError(std::string message) : message_(std::move(message)) {
    if (backtraceEnabled())
        trace_ = captureBacktrace();
}

RelayError RelayError::fromErrno(int errnum) {
    return withOsError(osErrorText(errnum), errnum);
}

RelayError RelayError::withOsError(std::string message, int errnum) {
    RelayError error(std::move(message));
    error.osError_ = errnum;
    return error;
}

bool backtraceEnabled() {
    // Read once, on the first call, and kept for the life of the process; a later change of the
    // environment has no effect.
    static const bool enabled = [] {
        const char* value = std::getenv(BacktraceSetting.data());
        return value != nullptr &&
               (std::string_view(value) == "1" || std::string_view(value) == "full");
    }();
    return enabled;
}

namespace {

// "binary(_ZN8tarnwick...+0x2b) [0x55...]" with the symbol demangled.
std::string readableFrame(const char* frame) {
    const std::string_view text(frame);
    const auto open = text.find('(');
    // Without a '(' this search starts at npos and finds nothing. "tool(+0x2b)" has no symbol
    // between the marks, so such a frame is returned as it is.
    const auto plus = text.find('+', open);
    if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
        return std::string(text);
    // For "tool(_Z3foov+0x2b)", open is 4 and plus is 12, which gives the 7 characters "_Z3foov";
    // the frame becomes "tool(foo()+0x2b)".
    const std::string mangled(text.substr(open + 1, plus - open - 1));
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !name)
        return std::string(text);
    return std::string(text.substr(0, open + 1)) + name.get() + std::string(text.substr(plus));
}

} // namespace

std::string captureBacktrace() {
    void* frames[MaxBacktraceFrames];
    const int count = backtrace(frames, MaxBacktraceFrames);
    // The strings lie in the same block as the pointer array, so the one free releases them all.
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    if (!symbols)
        return {};
    std::string trace;
    // Also marks whether the skipping is over: once a frame is shown, later ones are kept even if
    // they match the names below.
    int shown = 0;
    for (int i = 0; i < count; ++i) {
        const std::string frame = readableFrame(symbols.get()[i]);
        // The frames that take the trace are not part of the story.
        if (shown == 0 && (frame.find("tarnwick::captureBacktrace") != std::string::npos ||
                           frame.find("tarnwick::RelayError::") != std::string::npos))
            continue;
        trace += "  " + std::to_string(shown++) + ": " + frame + "\n";
    }
    return trace;
}

std::string finalReport(const RelayError& error) {
    std::string report = std::string(ErrorPrefix) + error.message();
    if (!error.trace().empty()) {
        std::string_view trace = error.trace();
        // Drops trailing blanks and newlines, so the report ends in exactly one newline. If
        // nothing else were there, npos + 1 wraps to 0 and the whole view is removed.
        trace.remove_suffix(trace.size() - (trace.find_last_not_of(" \t\n") + 1));
        report += "\n\n";
        report += BacktraceHeading;
        report += trace;
    }
    report += "\n";
    return report;
}

void writeStandardError(std::string_view text) noexcept {
    [[maybe_unused]] const int ignored = writeFully(STDERR_FILENO, text);
}

} // namespace tarnwick
