#pragma once

// Notices: lines on standard error that tell the operator something while the relay goes on (a
// truncation, a source waited for, what a restart could not relay). Every one goes out here.

#include <string_view>

namespace tarnwick {

// `line` and a line feed on standard error.
void printNotice(std::string_view line);

} // namespace tarnwick
