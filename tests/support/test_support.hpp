#pragma once

// Helpers every test may use: a fresh folder per test, whole-file reads and writes, waits for a
// condition with a deadline, and failures a helper thread hands back to the test's own thread.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwick::testing {

// A fresh folder per test, removed afterwards.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnwick-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0755);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// A fresh folder with the paths of one relay: the source, the destination and the state file.
class RelayFolder : public TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        source = path("app.log");
        destination = path("delayed.log");
        state = path("state");
    }

    std::string source;
    std::string destination;
    std::string state;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One write(2) call, as a log writer makes it. Whether all of it was written.
inline bool appendBytes(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool whole =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return whole;
}

// appendBytes for the test's own thread, failing the test when the bytes are not all written.
inline void appendFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(appendBytes(path, bytes)) << path << ": " << std::strerror(errno);
}

// `bytes` cut after each line feed; text after the last one is a line of its own.
inline std::vector<std::string> linesOf(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < bytes.size()) {
        const auto feed = bytes.find('\n', from);
        const auto end = feed == std::string::npos ? bytes.size() : feed + 1;
        lines.push_back(bytes.substr(from, end - from));
        from = end;
    }
    return lines;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A file's size in bytes; 0 when it is not there.
inline std::uint64_t sizeOf(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

inline bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Polls `condition` until it holds or a generous deadline passes; never relies on exact sleeps.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What went wrong in a helper thread, for the test's own thread to assert on: an ASSERT_* in
// the helper would only leave its lambda, and the test would wait for it instead of failing.
class HelperFailures {
  public:
    void add(const std::string& failure) {
        std::scoped_lock lock(mutex_);
        text_ += failure + "\n";
    }
    // Every failure recorded, one a line; empty while all went well.
    std::string text() const {
        std::scoped_lock lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

} // namespace tarnwick::testing
