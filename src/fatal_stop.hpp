#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace tarnwick {

// The end for what must never happen, or cannot be survived: a report on standard error naming
// the thread and the place, then abort. No clean-up, no final report, no data sync.
// Builds its report without the heap, so it also serves when memory is exhausted.
[[noreturn]] void fatalStop(std::string_view message,
                            std::source_location where = std::source_location::current());

// "{ code: 24, kind: EMFILE, message: "Too many open files" }"
std::string describeOsError(int errnum);

} // namespace tarnwick
