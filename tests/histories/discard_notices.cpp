#include "histories/discard_notices.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ranges>

namespace tarnwick::histories {

std::optional<std::string> DiscardNotices::take(const std::string& notice,
                                                const ApplicationLog& log,
                                                const std::set<std::string>& inOutput) {
    unsigned long long total = 0;
    std::uint64_t named = 0;
    std::sscanf(notice.c_str(), "Discarded while held: %llu", &total);
    for (auto at = notice.find("device "); at != std::string::npos;
         at = notice.find("device ", at + 1)) {
        unsigned long long device = 0;
        unsigned long long inode = 0;
        unsigned long long from = 0;
        unsigned long long to = 0;
        if (std::sscanf(notice.c_str() + at, "device %llu, inode %llu, offsets %llu to %llu",
                        &device, &inode, &from, &to) != 4 ||
            to < from)
            return "a discard's notice not understood: " + notice;
        named += to - from;
        const auto life = log.lifeUnder(static_cast<ino_t>(inode));
        if (!life) {
            if (to > from)
                return "a discard names bytes of no file of the log's: " + notice;
            continue;
        }
        const LogFile& file = log.files()[life->file];
        const auto unwritten = [&](std::size_t i, int inLife) {
            const std::uint64_t begins = file.offsets[i];
            const std::uint64_t ends = begins + file.lines[i].size();
            return inLife == file.lives[i] && ends > from && begins < to &&
                   !inOutput.contains(std::to_string(life->file) + ":" + std::to_string(i));
        };
        // A file truncated with no copy found keeps the contents it had under its inode until
        // they are written: a discard right after the truncation names that earlier life's
        // offsets. The newest life with unwritten lines there is the one named.
        int inLife = life->life;
        for (int earlier = life->life; earlier >= 0; --earlier)
            if (std::ranges::any_of(std::views::iota(std::size_t{0}, file.lines.size()),
                                    [&](std::size_t i) { return unwritten(i, earlier); })) {
                inLife = earlier;
                break;
            }
        for (std::size_t i = 0; i < file.lines.size(); ++i) {
            const std::string tag = std::to_string(life->file) + ":" + std::to_string(i);
            const std::uint64_t begins = file.offsets[i];
            if (!unwritten(i, inLife))
                continue;
            // A later discard may take more of the same line.
            auto& through = through_[tag];
            through = std::max<std::uint64_t>(through, to - begins);
            const std::uint64_t kept = from > begins ? from - begins : 0;
            keptTo_[tag] = keptTo_.contains(tag) ? std::min(keptTo_[tag], kept) : kept;
        }
    }
    if (named != total)
        return "a discard's notice counts " + std::to_string(total) + " bytes and names " +
               std::to_string(named) + ": " + notice;
    return std::nullopt;
}

DiscardedLines DiscardNotices::lines(const ApplicationLog& log) const {
    DiscardedLines lines;
    for (const auto& [tag, through] : through_) {
        lines.tags.insert(tag);
        const std::string& line =
            log.files()[std::strtoull(tag.c_str(), nullptr, 10)]
                .lines[std::strtoull(tag.c_str() + tag.find(':') + 1, nullptr, 10)];
        if (through < line.size())
            lines.rests[line.substr(through)] = tag;
        if (keptTo_.at(tag) + 1 == line.size())
            lines.lineFeedOnly.insert(tag);
    }
    return lines;
}

} // namespace tarnwick::histories
