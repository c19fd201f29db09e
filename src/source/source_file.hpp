#pragma once

// How a source file is opened, in every mode and for every file read (the path at start-up, a
// new file at the path, a rotated file found in the folder after a restart): read only, never
// through a symbolic link as the last component, without blocking (a FIFO or a device cannot
// stall the tool), and only a regular file is accepted.

#include "linux/relay_error.hpp"
#include "linux/unique_fd.hpp"

#include <string>

namespace tarnwick {

// The file at `path`, or `Error: source is not a regular file: "path"` for anything else.
[[nodiscard]] Result<UniqueFd> openSourceFile(const std::string& path);

// As openSourceFile, but nothing at `path` gives an empty descriptor, not an error.
[[nodiscard]] Result<UniqueFd> openSourceFileIfPresent(const std::string& path);

// The entry `name` of the open folder `folder`, as openSourceFile would take it; `path` names it
// in a refusal.
[[nodiscard]] Result<UniqueFd> openSourceFileAt(int folder, const char* name,
                                                const std::string& path);

} // namespace tarnwick
