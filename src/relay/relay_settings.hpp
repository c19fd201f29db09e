#pragma once

#include "source/source_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// How the source is followed: through the descriptor opened at start-up, or by its path
// (a file renamed away is read out, then the new file at the path is relayed).
enum class FollowMode { descriptor, name };

// Everything the relay is told by the command line.
struct RelaySettings {
    std::string source;
    std::string destination;
    std::uint64_t delaySecs = 0;
    FollowMode follow = FollowMode::descriptor;
    std::optional<std::string> statePath; // --state: where progress is recorded
    SourceEncoding encoding = SourceEncoding::utf8;
    // --memory: the line text the queue may hold; beyond it, lines wait in the source files.
    std::uint64_t memoryBudget = MaxQueuedBytes;
};

} // namespace tarnwick
