#pragma once

// Paths as the tool takes them apart: the folder that holds a name, a path made absolute, and
// a folder made durable once a name in it was created.

#include "linux/relay_error.hpp"

#include <string>
#include <string_view>

namespace tarnwick {

// A path cut at its last slash. `folder` is empty for a bare name (the working directory);
// a trailing slash leaves the name ".": "a/b/c" -> {"a/b", "c"}, "c" -> {"", "c"},
// "/c" -> {"/", "c"}, "a/" -> {"a", "."}.
struct PathParts {
    std::string folder;
    std::string name;
};
PathParts splitPath(std::string_view path);

// The folder that holds the last component of `path`, as a path of its own ("." for a bare
// name); trailing slashes are not a component.
std::string folderOf(std::string_view path);

// `path` made absolute against the working directory, without resolving links.
[[nodiscard]] Result<std::string> absolutePath(std::string_view path);

// fsync of the folder `folder`, so that a name created in it survives a crash. File systems
// that cannot sync a folder (EINVAL) are passed over: nothing more can be done for them.
[[nodiscard]] Result<void> syncFolder(const std::string& folder);

} // namespace tarnwick
