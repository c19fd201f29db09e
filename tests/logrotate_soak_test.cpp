// Soak: the real logrotate rotating a busy log, in both modes, while the tool is killed and
// restarted at random moments, once with a rotation while it is stopped. Every line written
// after the first start must reach the destination exactly once, each file's lines in order.

#include "state_file.hpp"
#include "tool_process.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <sys/stat.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::killedBy;
using testing::readFile;
using testing::ToolProcess;
using testing::writeFile;

constexpr const char* Logrotate = "/usr/sbin/logrotate";

// "g{generation} n{number} {padding}\n": the generation counts the files the writer has
// opened, so lines of one generation are lines of one file and must keep their order.
std::string numberedLine(int generation, int number) {
    return "g" + std::to_string(generation) + " n" + std::to_string(number) + " " +
           std::string(static_cast<std::size_t>(number * 37 % 150),
                       static_cast<char>('a' + number % 26)) +
           "\n";
}

std::uint64_t sizeOf(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// A log writer as an application is one: one descriptor, appending a line at a time, reopening
// the path when told (the post-rotate hook), able to hold still around copy-and-truncate.
class LogWriter {
  public:
    explicit LogWriter(std::string path) : path_(std::move(path)) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    void reopen() { reopen_ = true; }
    // Holds the writer between two lines; returns once it is still.
    void pause() {
        pause_ = true;
        eventually([&] { return paused_.load(); });
    }
    void resume() { pause_ = false; }
    void finish() {
        thread_.request_stop();
        thread_.join();
    }
    int written() const { return next_; }

  private:
    void run(std::stop_token stop) {
        UniqueFd file(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        int generation = 0;
        while (!stop.stop_requested()) {
            if (pause_) {
                paused_ = true;
                std::this_thread::sleep_for(1ms);
                continue;
            }
            paused_ = false;
            if (reopen_.exchange(false)) {
                file = UniqueFd(
                    ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
                ++generation;
            }
            const std::string line = numberedLine(generation, next_);
            if (::write(file.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                ADD_FAILURE() << "writing line " << next_;
            ++next_;
            std::this_thread::sleep_for(300us);
        }
    }

    std::string path_;
    std::atomic<bool> reopen_ = false;
    std::atomic<bool> pause_ = false;
    std::atomic<bool> paused_ = false;
    std::atomic<int> next_ = 0;
    std::jthread thread_;
};

class LogrotateSoak : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        if (::access(Logrotate, X_OK) != 0)
            GTEST_SKIP() << "logrotate is not installed";
        source = path("app.log");
        destination = path("delayed.log");
        state = path("state");
        // Enough kept files that logrotate never deletes one the tool still has to read.
        writeFile(path("create.conf"),
                  "\"" + source + "\" {\n    rotate 50\n    create\n    nocompress\n}\n");
        writeFile(path("copytruncate.conf"),
                  "\"" + source + "\" {\n    rotate 50\n    copytruncate\n    nocompress\n}\n");
    }

    std::unique_ptr<ToolProcess> startTool() {
        return std::make_unique<ToolProcess>(
            std::vector<std::string>{"--follow=name", "--state=" + state, source, destination, "1"},
            path("stderr-" + std::to_string(++starts) + ".txt"));
    }
    // What every run of the tool wrote to standard error.
    std::string reports() const {
        std::string all;
        for (int run = 1; run <= starts; ++run)
            all += readFile(path("stderr-" + std::to_string(run) + ".txt"));
        return all;
    }
    void kill(std::unique_ptr<ToolProcess>& tool) {
        tool->signal(SIGKILL);
        EXPECT_TRUE(killedBy(tool->wait(), SIGKILL));
    }
    void rotate(const std::string& mode) {
        const std::string command = std::string(Logrotate) + " -f -s " + path("status") + " " +
                                    path(mode + ".conf") + " 2>>" + path("logrotate.txt");
        ASSERT_EQ(std::system(command.c_str()), 0) << readFile(path("logrotate.txt"));
    }

    // The tool's read position in the file at the source path, once it has read all of it.
    bool readToTheEnd(ToolProcess& tool) {
        return eventually([&] {
            const std::string fds = "/proc/" + std::to_string(tool.pid()) + "/fd";
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
                std::error_code ignored;
                if (std::filesystem::read_symlink(entry.path(), ignored) != source)
                    continue;
                const std::string info = readFile("/proc/" + std::to_string(tool.pid()) +
                                                  "/fdinfo/" + entry.path().filename().string());
                return info.starts_with("pos:\t" + std::to_string(sizeOf(source)) + "\n");
            }
            return false;
        });
    }
    // Everything written so far is in the destination and recorded in the state file.
    bool settled(int lines) {
        return eventually([&] {
            const std::string held = readFile(destination);
            if (std::count(held.begin(), held.end(), '\n') != lines)
                return false;
            auto loaded = StateFile::open(state, source);
            return loaded && loaded->has_value() && (*loaded)->record.destination &&
                   (*loaded)->record.destination->size == held.size();
        });
    }

    std::string source;
    std::string destination;
    std::string state;
    int starts = 0;
};

TEST_F(LogrotateSoak, EveryLineArrivesOnceThroughRotationsAndKills) {
    writeFile(source, "present at start-up, never relayed\n");
    auto tool = startTool();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(eventually([&] { return exists(state); }));

    LogWriter writer(source);
    std::mt19937 random(std::random_device{}());
    auto pauseAWhile = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 350));
    };
    const std::vector<std::string> rounds = {"create",       "kill",    "copytruncate",
                                             "create+kill",  "stopped", "kill",
                                             "copytruncate", "create",  "kill+create"};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round);
        pauseAWhile();
        if (round == "kill") {
            kill(tool);
            tool = startTool();
        } else if (round == "create") {
            rotate("create");
            writer.reopen();
        } else if (round == "create+kill" || round == "kill+create") {
            // A kill at a random moment shortly before or after the rotation.
            const bool killFirst = round == "kill+create";
            if (killFirst)
                kill(tool);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
            rotate("create");
            writer.reopen();
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
            if (!killFirst)
                kill(tool);
            tool = startTool();
        } else if (round == "stopped") {
            tool->signal(SIGTERM);
            EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
            pauseAWhile();
            rotate("create");
            writer.reopen();
            pauseAWhile();
            tool = startTool();
        } else if (round == "copytruncate") {
            // Lines written between the copy and the truncation, or not read before it, exist
            // only in the copy: that loss belongs to copytruncate. Hold the writer, let the
            // tool read everything, rotate, and let it settle before the next kill.
            writer.pause();
            ASSERT_TRUE(readToTheEnd(*tool)) << tool->standardError();
            rotate("copytruncate");
            ASSERT_TRUE(settled(writer.written())) << reports();
            writer.resume();
        }
        ASSERT_TRUE(tool->running()) << reports();
    }
    pauseAWhile();
    writer.finish();
    const int total = writer.written();
    ASSERT_TRUE(eventually(
        [&] {
            const std::string held = readFile(destination);
            return std::count(held.begin(), held.end(), '\n') >= total;
        },
        40s))
        << "lines written " << total;
    appendFile(source, "sentinel\n");
    ASSERT_TRUE(eventually([&] { return readFile(destination).ends_with("sentinel\n"); }));

    // Every number once, each line whole, each generation's numbers rising.
    std::vector<int> seen(static_cast<std::size_t>(total), 0);
    std::map<int, int> lastOfGeneration;
    std::istringstream lines(readFile(destination));
    int malformed = 0, disorder = 0, duplicates = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line == "sentinel")
            continue;
        int generation = -1, number = -1;
        if (std::sscanf(line.c_str(), "g%d n%d", &generation, &number) != 2 || number < 0 ||
            number >= total || line + "\n" != numberedLine(generation, number)) {
            ++malformed;
            continue;
        }
        duplicates += seen[static_cast<std::size_t>(number)]++ > 0;
        auto [last, fresh] = lastOfGeneration.try_emplace(generation, number);
        if (!fresh) {
            disorder += number < last->second;
            last->second = number;
        }
    }
    const auto missing = std::count(seen.begin(), seen.end(), 0);
    EXPECT_EQ(malformed, 0);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(disorder, 0);
    // Notices may name what was read again; nothing may have failed.
    EXPECT_EQ(reports().find("Error: "), std::string::npos) << reports();
}

} // namespace
} // namespace tarnwick
