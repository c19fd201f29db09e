#pragma once

// The end for what must never happen, or cannot be survived: a report on standard error naming
// the thread and the place, then abort. No clean-up, no final report, no data sync.
// fatalStop itself formats into fixed buffers, and the report of exhausted memory is built
// without the heap, so that one still serves when nothing can be allocated.

#include <cstddef>
#include <source_location>
#include <string_view>

namespace tarnwick {

[[noreturn]] void fatalStop(std::string_view message,
                            std::source_location where = std::source_location::current());

// "memory allocation of {size} bytes failed"
[[noreturn]] void memoryExhausted(std::size_t size,
                                  std::source_location where = std::source_location::current());

// A thread that work depends on could not be started: "OS can't spawn worker thread: " and the
// system's text for `errnum`. Every such failure ends this way.
[[noreturn]] void threadStartFailed(int errnum,
                                    std::source_location where = std::source_location::current());

} // namespace tarnwick
