#pragma once

// The application's side of a history: two writers appending lines (ASCII, multi-byte, long and
// partial lines) to the log, and the log's rotations (create or copy-and-truncate, numbered or
// dated names, with or without compress and delaycompress). Every line is kept, with when it was
// appended, for the oracle.

#include "histories/history_oracle.hpp"
#include "support/tool_process.hpp"

#include <array>
#include <map>
#include <optional>
#include <random>

namespace tarnwick::histories {

class ApplicationLog {
  public:
    // Draws its kind of rotation from `random` unless `rotation` names one:
    // create|create-compress|create-delaycompress|copytruncate|copytruncate-compress.
    ApplicationLog(std::mt19937_64& random, std::string folder, bool binary, bool byName,
                   const char* rotation);

    // Opens a new file at the log's path, both writers writing to it.
    void newLogFile();
    // Writes `bytes` to `file` with one write(2); `count`: they are a whole line.
    void append(LogFile& file, const std::string& bytes, bool count);
    // Writer `writer` appends one to three lines to the file it has open.
    void writeLines(std::size_t writer);
    // Ends every line still half written.
    void finishPartials();
    // One rotation, with `tool` (none while stopped) waited for where a running tool must have
    // looked first for the rotation to be within its documented limits.
    void rotate(testing::ToolProcess* tool);

    std::vector<LogFile>& files() { return files_; }
    const std::vector<LogFile>& files() const { return files_; }
    const std::string& path() const { return source_; }
    bool copyTruncate() const { return copyTruncate_; }
    const std::array<std::size_t, 2>& writerFiles() const { return writerFile_; }

    // The file, and the life of it, whose bytes are under `inode` now: a copy of a
    // copy-and-truncate holds one life of the file; none when no file of the application's has
    // the number.
    struct Life {
        std::size_t file = 0;
        int life = 0;
    };
    std::optional<Life> lifeUnder(ino_t inode) const;

  private:
    bool chance(int percent) { return pick(100) < percent; }
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

    // Begins line `text` of `file`, now.
    void beginLine(LogFile& file, const std::string& text);
    std::string lineText(std::size_t fileIndex, std::size_t writer);
    std::string rotatedName();
    std::uint64_t characterCutShort(const LogFile& file) const;
    void compressAway(LogFile& file);

    std::mt19937_64& random_;
    std::string dir_;
    std::string source_;
    bool binary_;
    bool byName_;
    bool copyTruncate_ = false;
    int compress_ = 0; // none, compress, delaycompress
    bool dated_ = false;
    int rotations_ = 0;
    std::vector<LogFile> files_;
    std::array<std::size_t, 2> writerFile_{};
    std::vector<std::string> copies_;
    std::map<ino_t, Life> copyInodes_;
};

} // namespace tarnwick::histories
