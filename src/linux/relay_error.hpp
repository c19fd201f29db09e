#pragma once

// Errors as values: RelayError carries every failure, unchanged, up to the final report, which
// goes to standard error like every other notice. The texts themselves are in messages.hpp.

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick {

// Name of the environment setting that switches stack-trace capture on ("1" or "full").
inline constexpr std::string_view BacktraceSetting = "TARNWICK_BACKTRACE";

// The value every failure travels in, unchanged, up to the final report.
class RelayError {
  public:
    explicit RelayError(std::string message);
    // The message is osErrorText(errnum).
    static RelayError fromErrno(int errnum);
    // An operating-system error told in words of its own, its number kept for callers that
    // act on it.
    static RelayError withOsError(std::string message, int errnum);

    const std::string& message() const { return message_; }
    // Empty unless capture is switched on.
    const std::string& trace() const { return trace_; }
    // The error number of an operating-system error, 0 otherwise.
    int osError() const { return osError_; }

  private:
    std::string message_;
    std::string trace_;
    int osError_ = 0;
};

template <class T> using Result = std::expected<T, RelayError>;

inline std::unexpected<RelayError> failure(std::string message) {
    return std::unexpected(RelayError(std::move(message)));
}
inline std::unexpected<RelayError> osFailure(int errnum) {
    return std::unexpected(RelayError::fromErrno(errnum));
}

// The deepest stack a trace shows.
inline constexpr int MaxBacktraceFrames = 64;

bool backtraceEnabled();
// The calling thread's stack, one frame a line; empty when it cannot be taken.
std::string captureBacktrace();

// "Error: message" (+ blank line, "Stack backtrace:", trace) + "\n"
std::string finalReport(const RelayError& error);

// Writes all of `text` to standard error, ignoring failure: there is nowhere else to report it.
// Every notice and report goes out through it. Allocates nothing, so a fatal stop can use it too.
void writeStandardError(std::string_view text) noexcept;

} // namespace tarnwick
