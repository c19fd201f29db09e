#include "histories/history_oracle.hpp"

#include "support/test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace tarnwick::histories {

namespace {

// The tag "file:index" a line begins with, and the two numbers; none when the line does not
// begin with one.
struct Tag {
    std::string text;
    std::size_t file = 0;
    std::size_t index = 0;
};
std::optional<Tag> tagOf(const std::string& line) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    return Tag{line.substr(0, second), std::strtoull(line.c_str(), nullptr, 10),
               std::strtoull(line.c_str() + first + 1, nullptr, 10)};
}

// Whether `line` is the start of a line written to a file now compressed (or one whose copy is),
// ended by a line feed (all of it but its line feed, when that was all that went with the file).
bool endedLine(const std::vector<LogFile>& files, const std::string& line) {
    if (!line.ends_with('\n'))
        return false;
    const std::string_view start(line.data(), line.size() - 1);
    return std::any_of(files.begin(), files.end(), [&](const LogFile& file) {
        return (file.name.empty() || file.copyCompressed) &&
               std::any_of(file.lines.begin(), file.lines.end(), [&](const std::string& whole) {
                   return whole.size() >= line.size() && whole.starts_with(start);
               });
    });
}

// Whether every loss told is of a file now gone, and gives no size or names only its last byte:
// when the file that was at the path at the last record is gone (rotated and compressed while
// the tool was stopped, or before the record caught up with a rotation, or truncated with its
// copy compressed), nothing can tell whether it grew after the record, and its loss is told with
// no size (a documented limit). So is a copy that was being read out, compressed since: when
// the destination no longer shows where the text relayed stopped (truncated or replaced), its
// loss is told with no size.
// When all that was lost of it is the line feed of a line relayed all but that, the restart
// ends the line with a line feed of its own: the byte is told lost, and the line looks whole.
// Any other loss told when nothing was lost is a false notice.
bool onlyLossesNothingShowsTold(const std::vector<LogFile>& files, const std::string& told) {
    for (const auto& line : testing::linesOf(told)) {
        if (line.find("not relayed") == std::string::npos)
            continue;
        const auto at = line.find("inode ");
        if (at == std::string::npos)
            return false;
        const auto inode = std::strtoull(line.c_str() + at + 6, nullptr, 10);
        const auto offsetAt = line.find("after offset ");
        const auto offset = offsetAt == std::string::npos
                                ? 0
                                : std::strtoull(line.c_str() + offsetAt + 13, nullptr, 10);
        const bool sized = line.find("(at least") != std::string::npos;
        if (std::none_of(files.begin(), files.end(), [&](const LogFile& file) {
                const bool aCompressedCopy =
                    std::ranges::find(file.compressedCopies, inode) != file.compressedCopies.end();
                return (file.inode == inode &&
                        ((file.name.empty() &&
                          (!sized || (line.find("(at least 1 bytes)") != std::string::npos &&
                                      offset + 1 == file.size))) ||
                         (file.copyCompressed && !sized))) ||
                       (aCompressedCopy && !sized);
            }))
            return false;
    }
    return true;
}

// The lines of `output`: a destination moved away inside a line whose rest is gone ends there,
// and the next one starts a line of its own. A line whose rest went on in the next one is whole.
std::vector<std::string> linesIn(const std::vector<LogFile>& files, const Outcome& outcome) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (const auto& whole : testing::linesOf(outcome.output)) {
        std::vector<std::string> parts{whole};
        for (const std::size_t end : outcome.generationEnds)
            if (end > at && end <= at + whole.size() && !writtenLine(files, whole) &&
                !whole.substr(0, end - at).ends_with('\n') &&
                endedLine(files, whole.substr(0, end - at) + "\n")) {
                parts = {whole.substr(0, end - at) + "\n"};
                if (end < at + whole.size())
                    parts.push_back(whole.substr(end - at));
            }
        at += whole.size();
        lines.insert(lines.end(), parts.begin(), parts.end());
    }
    return lines;
}

} // namespace

bool writtenLine(const std::vector<LogFile>& files, const std::string& line) {
    const auto tag = tagOf(line);
    return tag && tag->file < files.size() && tag->index < files[tag->file].lines.size() &&
           files[tag->file].lines[tag->index] == line;
}

bool lossTold(const std::string& told) {
    return told.find("not relayed") != std::string::npos;
}

namespace {

// A discard that takes the rest of a line whose start is in the destination leaves the next line
// right after that start: byte for byte what was not discarded, in order. What follows such a
// start in `line`, when it is a line the application wrote or a discarded line's rest; nothing
// when the start stands alone, or ended by a restart's line feed.
std::optional<std::string> afterADiscardedStart(const std::vector<LogFile>& files,
                                                const Outcome& outcome, const std::string& line) {
    for (const auto& text : outcome.discarded.tags) {
        const auto tag = tagOf(text + ":");
        const std::string& whole = files[tag->file].lines[tag->index];
        // Nothing after it yet; or nothing but the line feed a restart ends such a start with
        // when nothing read goes on with it.
        if (!line.ends_with('\n') && whole.starts_with(line))
            return "";
        // What follows the start may also be the rest of another discarded line, whose start
        // went: the next line after the start, then, however alike the two lines read (a lone
        // line feed, or a rest of the same letters); the longest such rest is taken.
        if (line.ends_with('\n') && line.size() < whole.size() &&
            whole.starts_with(std::string_view(line).substr(0, line.size() - 1))) {
            for (std::size_t cut = 1; cut < line.size(); ++cut)
                if (outcome.discarded.rests.contains(line.substr(cut)))
                    return line.substr(cut);
            return "";
        }
        std::size_t common = 0;
        while (common + 1 < whole.size() && common < line.size() && whole[common] == line[common])
            ++common;
        for (std::size_t cut = common; cut > 0; --cut) {
            const std::string after = line.substr(cut);
            if (writtenLine(files, after) || outcome.discarded.rests.contains(after))
                return after;
        }
        // Or the start of another line whose rest was discarded too, and what follows it.
        for (const auto& other : outcome.discarded.tags)
            if (const auto at = line.find(other + ":", 1); at != std::string::npos && at <= common)
                if (const auto next = afterADiscardedStart(files, outcome, line.substr(at)))
                    return next;
    }
    return std::nullopt;
}

struct Verdict {
    std::vector<std::string> violations;
    std::size_t missing = 0;
};

Verdict verdictOn(const std::vector<LogFile>& files, const Outcome& outcome) {
    Verdict verdict;
    auto& violations = verdict.violations;
    std::set<std::string> seen;
    std::map<std::size_t, std::size_t> lastIndex;
    std::set<std::string> mayBeARestarts; // rests seen as a lone line feed after a start
    for (auto line : linesIn(files, outcome)) {
        bool restartsLineFeed = false;
        // The written start of a line whose rest was discarded, followed by another discarded
        // line's rest, may read like a whole line when the two lines' texts are alike.
        const auto read = tagOf(line);
        const bool discardedYetWhole = writtenLine(files, line) && read &&
                                       outcome.discarded.tags.contains(read->text) &&
                                       !outcome.discarded.lineFeedOnly.contains(read->text);
        if ((!writtenLine(files, line) || discardedYetWhole) &&
            !outcome.discarded.rests.contains(line))
            if (const auto after = afterADiscardedStart(files, outcome, line)) {
                if (after->empty())
                    continue;
                line = *after;
                // A lone line feed after such a start may also be a restart's, which ends a
                // line that can never be completed: the rest then comes on its own as well.
                restartsLineFeed = *after == "\n";
            }
        if (const auto rest = outcome.discarded.rests.find(line);
            rest != outcome.discarded.rests.end()) {
            const bool either = restartsLineFeed || mayBeARestarts.contains(rest->second);
            if (!seen.insert(rest->second).second && !either)
                violations.push_back("the rest of a discarded line written twice: " + rest->second);
            if (restartsLineFeed)
                mayBeARestarts.insert(rest->second);
            continue;
        }
        if (!writtenLine(files, line)) {
            // A line whose rest went with its file (compressed while the tool was stopped) is
            // ended by a line feed: it counts as lost, and its loss must be told.
            if (!endedLine(files, line))
                violations.push_back("a line that was never written whole: " + line.substr(0, 120));
            continue;
        }
        const Tag tag = *tagOf(line);
        if (!seen.insert(tag.text).second)
            violations.push_back("written twice: " + tag.text);
        if (outcome.discarded.tags.contains(tag.text) &&
            !outcome.discarded.lineFeedOnly.contains(tag.text))
            violations.push_back("written though discarded: " + tag.text);
        if (lastIndex.contains(tag.file) && lastIndex[tag.file] >= tag.index)
            violations.push_back("out of order: " + tag.text);
        lastIndex[tag.file] = tag.index;
    }
    // A line discarded in part is missing when its rest is.
    std::set<std::string> withRests;
    for (const auto& [rest, tag] : outcome.discarded.rests)
        withRests.insert(tag);
    std::string firstMissing;
    for (std::size_t f = 0; f < files.size(); ++f)
        for (std::size_t i = 0; i < files[f].lines.size(); ++i) {
            const std::string tag = std::to_string(f) + ":" + std::to_string(i);
            if (!seen.contains(tag) &&
                (!outcome.discarded.tags.contains(tag) || withRests.contains(tag)) &&
                verdict.missing++ == 0)
                firstMissing = tag;
        }
    const bool told = lossTold(outcome.told);
    if (verdict.missing > 0 && !told)
        violations.push_back(std::to_string(verdict.missing) +
                             " lines lost without a notice, first " + firstMissing);
    if (verdict.missing == 0 && told && !onlyLossesNothingShowsTold(files, outcome.told))
        violations.push_back("a loss told when nothing was lost");
    if (outcome.told.find("Error: ") != std::string::npos)
        violations.push_back("a run ended with an error");
    if (outcome.told.find("not the source's next bytes") != std::string::npos)
        violations.push_back("another writer told where there was none");
    return verdict;
}

} // namespace

std::vector<std::string> judge(const std::vector<LogFile>& files, const Outcome& outcome) {
    return verdictOn(files, outcome).violations;
}

std::size_t missingLines(const std::vector<LogFile>& files, const Outcome& outcome) {
    return verdictOn(files, outcome).missing;
}

void WindowWatch::look(const std::vector<LogFile>& files, const std::string& output,
                       Clock::time_point now) {
    if (held_ && output.size() > heldSize_)
        violations_.push_back(std::to_string(output.size() - heldSize_) +
                              " bytes written while held, since " + holdWhat_);
    // A destination cut back to its last whole line at a restart is smaller; it must not grow
    // again before the release. Growth is told once.
    if (held_)
        heldSize_ = output.size();
    if (delay_.count() == 0)
        return;
    // Lines still partial count too: their first bytes were appended first.
    for (const auto& line : testing::linesOf(output)) {
        const auto tag = tagOf(line);
        if (!tag || seen_.contains(tag->text) || tag->file >= files.size() ||
            tag->index >= files[tag->file].lines.size() ||
            !files[tag->file].lines[tag->index].starts_with(line))
            continue;
        seen_.insert(tag->text);
        const auto early = files[tag->file].appendedAt[tag->index] + delay_ - now;
        if (early > Clock::duration::zero())
            violations_.push_back(
                "written before its due instant: " + tag->text + ", seen " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(early).count()) +
                " ms before it");
    }
}

void WindowWatch::held(const std::string& output, std::string what) {
    held_ = true;
    heldSize_ = output.size();
    holdWhat_ = std::move(what);
}

} // namespace tarnwick::histories
