#include "histories/application_log.hpp"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace tarnwick::histories {

using testing::eventually;

ApplicationLog::ApplicationLog(std::mt19937_64& random, std::string folder, bool binary,
                               bool byName, const char* rotation)
    : random_(random), dir_(std::move(folder)), source_(dir_ + "/app.log"), binary_(binary),
      byName_(byName) {
    copyTruncate_ = chance(30);
    compress_ = pick(3);
    dated_ = chance(40);
    if (const char* only = rotation) {
        // Histories of one kind of rotation only: create, copytruncate; and compress.
        copyTruncate_ = std::string_view(only).starts_with("copytruncate");
        compress_ = std::string_view(only).ends_with("delaycompress") ? 2
                    : std::string_view(only).ends_with("compress")    ? 1
                                                                      : 0;
    }
}

void ApplicationLog::newLogFile() {
    LogFile file;
    file.name = "app.log";
    file.writer =
        UniqueFd(::open(source_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    struct stat status {};
    if (::fstat(file.writer.get(), &status) == 0)
        file.inode = status.st_ino;
    files_.push_back(std::move(file));
    writerFile_ = {files_.size() - 1, files_.size() - 1};
}

void ApplicationLog::beginLine(LogFile& file, const std::string& text) {
    file.lines.push_back(text);
    file.appendedAt.push_back(Clock::now());
    file.offsets.push_back(file.size);
    file.lives.push_back(file.life);
}

void ApplicationLog::append(LogFile& file, const std::string& bytes, bool count) {
    if (count)
        beginLine(file, bytes);
    ASSERT_EQ(::write(file.writer.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    file.size += bytes.size();
}

std::optional<ApplicationLog::Life> ApplicationLog::lifeUnder(ino_t inode) const {
    if (const auto copy = copyInodes_.find(inode); copy != copyInodes_.end())
        return copy->second;
    // The newest file with the number: an older one's was free to be given again only once no
    // one held that file open, the tool included. Its life now: the bytes of a life before a
    // copy-and-truncate are named by the copy.
    for (std::size_t f = files_.size(); f-- > 0;)
        if (files_[f].inode == inode)
            return Life{f, files_[f].life};
    return std::nullopt;
}

std::string ApplicationLog::lineText(std::size_t fileIndex, std::size_t writer) {
    const std::size_t index = files_[fileIndex].lines.size();
    std::string text = std::to_string(fileIndex) + ":" + std::to_string(index) + ":w" +
                       std::to_string(writer) + " ";
    switch (pick(binary_ ? 5 : 4)) {
    case 0:
        text += "ascii line";
        break;
    case 1:
        text += "multi-byte \xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e text";
        break;
    case 2:
        text += std::string(static_cast<std::size_t>(1000 + pick(9000)),
                            static_cast<char>('a' + pick(26)));
        break;
    case 3:
        text += std::to_string(random_());
        break;
    default:
        text += "bytes \x80\xff\xfe\x01 not text";
        break;
    }
    return text + "\n";
}

void ApplicationLog::writeLines(std::size_t writer) {
    const int count = 1 + pick(3);
    for (int i = 0; i < count; ++i) {
        LogFile& file = files_[writerFile_[writer]];
        // Two writers never write into one line: the second waits for the first's to end.
        if (!file.pendingRest.empty()) {
            append(file, std::exchange(file.pendingRest, ""), false);
            writerFile_[0] = files_.size() - 1; // it reopens its log after the line
            continue;
        }
        const std::string text = lineText(writerFile_[writer], writer);
        if (writer == 0 && chance(25)) {
            // A line written in two parts, cut anywhere, even inside a character.
            const std::size_t cut =
                1 + static_cast<std::size_t>(pick(static_cast<int>(text.size() - 1)));
            beginLine(file, text);
            append(file, text.substr(0, cut), false);
            file.pendingRest = text.substr(cut);
            return;
        }
        append(file, text, true);
    }
}

void ApplicationLog::finishPartials() {
    for (auto& file : files_)
        if (!file.pendingRest.empty() && file.writer)
            append(file, std::exchange(file.pendingRest, ""), false);
}

// The bytes of a character the log's partial last line stops inside: a text reader reads them
// again once the character is whole, so it never reads to the end meanwhile.
std::uint64_t ApplicationLog::characterCutShort(const LogFile& file) const {
    if (binary_ || file.pendingRest.empty())
        return 0;
    const std::string& line = file.lines.back();
    const std::size_t written = line.size() - file.pendingRest.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, written); ++back) {
        const auto byte = static_cast<unsigned char>(line[written - back]);
        if ((byte & 0xC0U) == 0x80U)
            continue;
        const std::size_t length = byte < 0xC0U ? 1 : byte < 0xE0U ? 2 : byte < 0xF0U ? 3 : 4;
        return length > back ? back : 0;
    }
    return 0;
}

std::string ApplicationLog::rotatedName() {
    ++rotations_;
    if (dated_)
        return "app.log-2026" + std::to_string(1000 + rotations_);
    // Numbered: every older one moves up a number first, compressed or not, highest first.
    std::vector<std::pair<int, std::string>> numbered;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("app.log.") && std::isdigit(static_cast<unsigned char>(name[8])))
            numbered.emplace_back(std::stoi(name.substr(8)), name);
    }
    std::sort(numbered.rbegin(), numbered.rend());
    for (const auto& [number, name] : numbered) {
        const std::string digits = std::to_string(number);
        const std::string renamed =
            "app.log." + std::to_string(number + 1) + name.substr(8 + digits.size());
        std::filesystem::rename(dir_ + "/" + name, dir_ + "/" + renamed);
        for (auto& file : files_)
            if (file.name == name)
                file.name = renamed;
        for (auto& copy : copies_)
            if (copy == name)
                copy = renamed;
    }
    return "app.log.1";
}

void ApplicationLog::compressAway(LogFile& file) {
    if (file.name.empty() || file.name == "app.log")
        return;
    if (!file.pendingRest.empty())
        append(file, std::exchange(file.pendingRest, ""), false);
    testing::writeFile(dir_ + "/" + file.name + ".gz", "\x1f\x8b compressed");
    std::filesystem::remove(dir_ + "/" + file.name);
    file.name.clear();
    file.writer = UniqueFd();
    for (auto& writing : writerFile_)
        if (&files_[writing] == &file)
            writing = files_.size() - 1;
}

void ApplicationLog::rotate(testing::ToolProcess* tool) {
    const std::size_t current = files_.size() - 1;
    const std::string name = rotatedName();
    // A line's rest appended just before the copy, which a running tool may read only from it.
    bool restOnlyInTheCopy = false;
    if (copyTruncate_) {
        // A truncation the log outgrows before the tool looks cannot be seen (a documented
        // limit of copy-and-truncate): a running tool has read what is there first.
        if (tool)
            tool->waitUntilReadAllBut(source_, characterCutShort(files_[current]));
        LogFile& file = files_[current];
        restOnlyInTheCopy = !file.pendingRest.empty();
        if (!file.pendingRest.empty())
            append(file, std::exchange(file.pendingRest, ""), false);
        std::filesystem::copy_file(source_, dir_ + "/" + name);
        struct stat copied {};
        if (::stat((dir_ + "/" + name).c_str(), &copied) == 0)
            copyInodes_[copied.st_ino] = Life{current, file.life};
        ASSERT_EQ(::truncate(source_.c_str(), 0), 0);
        file.size = 0;
        ++file.life;
        // Nor can a truncation the log outgrows before the tool sees it: a running tool
        // has gone back to the start before the application writes again.
        if (tool)
            tool->waitUntilRead(source_);
        copies_.push_back(name);
    } else {
        std::filesystem::rename(source_, dir_ + "/" + name);
        files_[current].name = name;
        const std::size_t writer0 = writerFile_[0];
        newLogFile();
        // Following the name, a running tool finds the new file before the next rotation:
        // a file made and rotated away between two of its looks at the path is not seen (a
        // limit the histories keep out, told in the note).
        if (tool && byName_)
            eventually(
                [&] { return testing::holdsOpen(tool->pid(), source_) || !tool->running(); });
        // Writer 0 finishes a line it began in the old file before reopening.
        if (!files_[writer0].pendingRest.empty())
            writerFile_[0] = writer0;
    }
    if (copyTruncate_) {
        // The copies hold only what the file had: compressing one loses nothing unread by
        // a run, which holds it open; a stopped tool's rest in it is told. A run that saw the
        // truncation opens the copy a moment later: compressed at once, it is waited for.
        const std::size_t which = copies_.size() - (compress_ == 1 ? 1 : 2);
        if (compress_ == 1 && tool && restOnlyInTheCopy)
            eventually([&] {
                return testing::holdsOpen(tool->pid(), dir_ + "/" + copies_[which]) ||
                       !tool->running();
            });
        if (compress_ != 0 && which < copies_.size() && !copies_[which].empty()) {
            struct stat copy {};
            if (::stat((dir_ + "/" + copies_[which]).c_str(), &copy) == 0)
                files_[current].compressedCopies.push_back(copy.st_ino);
            testing::writeFile(dir_ + "/" + copies_[which] + ".gz", "\x1f\x8b compressed");
            std::filesystem::remove(dir_ + "/" + copies_[which]);
            copies_[which].clear();
            files_[current].copyCompressed = true;
        }
    } else if (compress_ == 1) {
        compressAway(files_[current]);
    } else if (compress_ == 2 && current > 0) {
        compressAway(files_[current - 1]);
    }
}

} // namespace tarnwick::histories
