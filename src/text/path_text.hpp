#pragma once

// Paths as text: how a path is shown in a message, whatever bytes another user put in it, and
// how a relative path is made absolute.

#include "linux/relay_error.hpp"

#include <string>
#include <string_view>

namespace tarnwick {

// A path in double quotes, with quotes, backslashes, non-printable characters and bytes that
// are not UTF-8 written as escapes, so a message naming it stays one line of valid UTF-8.
std::string quotePath(std::string_view path);

// `path` made absolute against the working directory, without resolving links.
[[nodiscard]] Result<std::string> absolutePath(std::string_view path);

} // namespace tarnwick
