#pragma once

// The project's documents as a reader sees them: README.md's sections, code blocks and tables,
// and the manual page's examples with the roff escapes undone, so that tests can run what they
// say and hold them against each other and against the tool.

#include "support/test_support.hpp"

#include <string>
#include <vector>

namespace tarnwick::testing {

// A file of the source tree, such as "README.md".
inline std::string projectFile(const std::string& relative) {
    return readFile(std::string(TARNWICK_SOURCE_DIR) + "/" + relative);
}

// The lines of a Markdown section: from the heading line `heading` (exactly, "## Install") up to
// the next heading of the same or a higher level. Empty when there is no such heading.
inline std::string markdownSection(const std::string& text, const std::string& heading) {
    const std::size_t level = heading.find_first_not_of('#');
    std::istringstream lines(text);
    std::string section;
    bool inside = false;
    bool inCode = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("```"))
            inCode = !inCode;
        if (!inCode && line.starts_with('#') && inside) {
            const std::size_t depth = line.find_first_not_of('#');
            if (depth <= level)
                break;
        }
        if (line == heading)
            inside = true;
        if (inside)
            section += line + "\n";
    }
    return section;
}

// The contents of the fenced code blocks (```) in `text`, in order.
inline std::vector<std::string> codeBlocks(const std::string& text) {
    std::vector<std::string> blocks;
    std::istringstream lines(text);
    std::string block;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("```")) {
            if (inside)
                blocks.push_back(std::exchange(block, {}));
            inside = !inside;
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
}

// The cells of each row of the Markdown tables in `text`, header and rule rows left out.
inline std::vector<std::vector<std::string>> tableRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    bool header = true;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with('|')) {
            header = true;
            continue;
        }
        if (std::exchange(header, false) || line.starts_with("|---"))
            continue;
        std::vector<std::string> cells;
        std::string cell;
        bool inCode = false;
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '`')
                inCode = !inCode;
            if (line[i] == '|' && !inCode) {
                cells.push_back(std::exchange(cell, {}));
                continue;
            }
            cell += line[i];
        }
        rows.push_back(cells);
    }
    return rows;
}

// The texts in backticks in `text`.
inline std::vector<std::string> codeSpans(const std::string& text) {
    std::vector<std::string> spans;
    for (std::size_t open = text.find('`'); open != std::string::npos;) {
        const std::size_t close = text.find('`', open + 1);
        if (close == std::string::npos)
            break;
        spans.push_back(text.substr(open + 1, close - open - 1));
        open = text.find('`', close + 1);
    }
    return spans;
}

// The manual page's example blocks (.EX to .EE) as printed: "\-" is "-", "\e" is "\".
inline std::vector<std::string> manualExamples(const std::string& page) {
    std::vector<std::string> blocks;
    std::istringstream lines(page);
    std::string block;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == ".EX" || line == ".EE") {
            if (inside)
                blocks.push_back(std::exchange(block, {}));
            inside = line == ".EX";
            continue;
        }
        if (!inside)
            continue;
        std::string shown;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() &&
                (line[i + 1] == '-' || line[i + 1] == 'e')) {
                shown += line[i + 1] == '-' ? '-' : '\\';
                ++i;
            } else {
                shown += line[i];
            }
        }
        block += shown + "\n";
    }
    return blocks;
}

} // namespace tarnwick::testing
