#pragma once

// The ways the tool can be run that change how it opens, reads and records files: tests that
// must hold in every one of them take a Mode as a parameter.

#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::testing {

enum ModeFlag : unsigned {
    DefaultMode = 1U << 0,
    ByNameMode = 1U << 1,
    ByNameWithStateMode = 1U << 2,
    BinaryMode = 1U << 3,
    EveryMode = (1U << 4) - 1,
    // The modes that start from a resume plan rather than opening the source themselves.
    PlannedModes = ByNameMode | ByNameWithStateMode,
    // A state file is kept only following the name: the tool refuses --state without it.
    WithState = ByNameWithStateMode,
    FollowingTheName = ByNameMode | ByNameWithStateMode,
};

struct Mode {
    const char* name;
    ModeFlag flag;
    bool byName = false;
    bool state = false;
    bool binary = false;

    bool in(unsigned set) const { return (set & flag) != 0; }

    // The options before the operands; `statePath` is used only by the modes with a state file.
    std::vector<std::string> options(const std::string& statePath) const {
        std::vector<std::string> options;
        if (byName)
            options.emplace_back("--follow=name");
        if (state)
            options.push_back("--state=" + statePath);
        if (binary)
            options.emplace_back("--encoding=binary");
        return options;
    }
};

// For test names and failure messages.
inline void PrintTo(const Mode& mode, std::ostream* out) {
    *out << mode.name;
}

inline const std::vector<Mode>& everyMode() {
    static const std::vector<Mode> modes = {
        {"Default", DefaultMode},
        {"ByName", ByNameMode, true},
        {"ByNameWithState", ByNameWithStateMode, true, true},
        {"Binary", BinaryMode, false, false, true},
    };
    return modes;
}

} // namespace tarnwick::testing
