#pragma once

// Untrusted text made safe to print: whatever bytes another user put in a path or an argument,
// a message that shows it stays one line of valid UTF-8.

#include <string>
#include <string_view>

namespace tarnwick {

// A path in double quotes, with quotes, backslashes, non-printable characters and bytes that
// are not UTF-8 written as escapes (`\"`, `\\`, `\n`, `\u{200b}`, `\xff`).
std::string quotePath(std::string_view path);

// Text typed on the command line, unquoted: control bytes, and every byte of text that is not
// valid UTF-8, written as `\xHH`.
std::string printableArgument(std::string_view text);

} // namespace tarnwick
