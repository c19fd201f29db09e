/*
 * Joins a notice and its line feed into one string, written in a single call.
 */
#include "relay/notices.hpp"

#include "linux/relay_error.hpp"

#include <string>

namespace tarnwick {

void printNotice(std::string_view line) {
    writeStandardError(std::string(line) + "\n");
}

} // namespace tarnwick
