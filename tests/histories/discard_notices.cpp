/*
 * Turns the text of discard notices into per-line records of which bytes were dropped. Taking a
 * notice first parses all its parts, then settles which life of the file each part refers to, and
 * only then matches byte ranges against the log's lines. The results build up over successive
 * notices in two maps that share the tag "file:line" as key. Listing the lines later reads both
 * maps against the same log, whose file and line indexes must therefore stay as they were.
 */
#include "histories/discard_notices.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace tarnwick::histories {

std::optional<std::string> DiscardNotices::take(const std::string& notice,
                                                const ApplicationLog& log,
                                                const std::set<std::string>& inOutput) {
    unsigned long long total = 0;
    std::uint64_t named = 0;
    std::sscanf(notice.c_str(), "Discarded while held: %llu", &total);
    struct Part {
        unsigned long long inode = 0;
        unsigned long long from = 0;
        unsigned long long to = 0;
        std::optional<ApplicationLog::Life> life;
    };
    std::vector<Part> parts;
    for (auto at = notice.find("device "); at != std::string::npos;
         at = notice.find("device ", at + 1)) {
        unsigned long long device = 0;
        Part part;
        // Refusing a reversed range here keeps the unsigned subtraction below from wrapping round.
        if (std::sscanf(notice.c_str() + at, "device %llu, inode %llu, offsets %llu to %llu",
                        &device, &part.inode, &part.from, &part.to) != 4 ||
            part.to < part.from)
            return "a discard's notice not understood: " + notice;
        named += part.to - part.from;
        part.life = log.lifeUnder(static_cast<ino_t>(part.inode));
        // An empty range of an unknown inode passes: it names no bytes, and the loops below skip a
        // part without a life.
        if (!part.life && part.to > part.from)
            return "a discard names bytes of no file of the log's: " + notice;
        parts.push_back(part);
    }
    // A file truncated with no copy found keeps the contents it had under its inode until they
    // are written: a discard right after the truncation names that earlier life's offsets,
    // before the new life's when it names those too (parts come oldest first). Each part is
    // the newest life, no newer than a later part's under the same inode, with unwritten lines
    // there.
    std::map<unsigned long long, int> newestLeft;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        if (!part->life)
            continue;
        const LogFile& file = log.files()[part->life->file];
        const int newest =
            newestLeft.contains(part->inode) ? newestLeft[part->inode] : part->life->life;
        // Ranges are half open: a line ending exactly at the part's start, or beginning at its
        // end, is not touched.
        const auto unwrittenIn = [&](int life) {
            for (std::size_t i = 0; i < file.lines.size(); ++i)
                if (life == file.lives[i] && file.offsets[i] + file.lines[i].size() > part->from &&
                    file.offsets[i] < part->to &&
                    !inOutput.contains(std::to_string(part->life->file) + ":" + std::to_string(i)))
                    return true;
            return false;
        };
        // Once life 0 has been given out, the entry for the inode is -1: the loop below then tries
        // nothing and the part falls back to life 0.
        int chosen = std::max(newest, 0);
        for (int life = newest; life >= 0; --life)
            if (unwrittenIn(life)) {
                chosen = life;
                break;
            }
        part->life->life = chosen;
        // The walk runs from the last part to the first, so an earlier part under this inode
        // starts its search one life further back.
        newestLeft[part->inode] = chosen - 1;
    }
    for (const Part& part : parts) {
        if (!part.life)
            continue;
        const LogFile& file = log.files()[part.life->file];
        for (std::size_t i = 0; i < file.lines.size(); ++i) {
            const std::string tag = std::to_string(part.life->file) + ":" + std::to_string(i);
            const std::uint64_t begins = file.offsets[i];
            const std::uint64_t ends = begins + file.lines[i].size();
            if (part.life->life != file.lives[i] || inOutput.contains(tag) || ends <= part.from ||
                begins >= part.to)
                continue;
            // A later discard may take more of the same line.
            auto& through = through_[tag];
            // For a line at offsets 100 to 120 and a part from 105 to 112, 12 bytes are gone
            // through and 5 were kept. A later part from 112 to 120 raises the first to 20 and
            // leaves the second at 5.
            through = std::max<std::uint64_t>(through, part.to - begins);
            const std::uint64_t kept = part.from > begins ? part.from - begins : 0;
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
        // The first conversion stops at the colon and gives the file's index; the second starts
        // after it and gives the line's.
        const std::string& line =
            log.files()[std::strtoull(tag.c_str(), nullptr, 10)]
                .lines[std::strtoull(tag.c_str() + tag.find(':') + 1, nullptr, 10)];
        // A discard that ran past the line's end leaves no rest.
        if (through < line.size())
            lines.rests[line.substr(through)] = tag;
        if (keptTo_.at(tag) + 1 == line.size())
            lines.lineFeedOnly.insert(tag);
    }
    return lines;
}

} // namespace tarnwick::histories
