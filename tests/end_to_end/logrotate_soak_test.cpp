// Soak: the real logrotate rotating a busy log, in both modes, while the tool is killed and
// restarted at random moments, once with a rotation while it is stopped. Every line written
// after the first start must reach the destination exactly once, each file's lines in order.

#include "state/state_file.hpp"
#include "support/tool_process.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <random>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::exitedWith;
using testing::HelperFailures;
using testing::killedBy;
using testing::readFile;
using testing::readsAtTheEnd;
using testing::runScript;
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

// A log writer as an application is one: one descriptor, appending a line at a time, reopening
// the path when told (the post-rotate hook), able to hold still around copy-and-truncate. What
// goes wrong in its thread is kept for the test to assert on; it stops at the first failure.
class LogWriter {
  public:
    explicit LogWriter(std::string path) : path_(std::move(path)) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    void reopen() { reopen_ = true; }
    // Holds the writer between two lines; returns once it is still. A line being written when
    // this is called is finished first, and no line follows until resume().
    void pause() {
        pause_ = true;
        std::scoped_lock wait(line_);
    }
    void resume() { pause_ = false; }
    void finish() {
        thread_.request_stop();
        thread_.join();
    }
    int written() const { return next_; }
    std::string failures() const { return failures_.text(); }

  private:
    void run(std::stop_token stop) {
        UniqueFd file(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        int generation = 0;
        while (!stop.stop_requested()) {
            {
                std::scoped_lock writing(line_);
                if (!pause_ && !writeLine(file, generation))
                    return;
            }
            std::this_thread::sleep_for(pause_ ? 1ms : 300us);
        }
    }
    bool writeLine(UniqueFd& file, int& generation) {
        if (reopen_.exchange(false)) {
            file = UniqueFd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
            ++generation;
        }
        const std::string line = numberedLine(generation, next_);
        if (::write(file.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            failures_.add("writing line " + std::to_string(next_) + ": " + std::strerror(errno));
            return false;
        }
        ++next_;
        return true;
    }

    std::string path_;
    std::atomic<bool> reopen_ = false;
    std::atomic<bool> pause_ = false;
    std::mutex line_; // held while a line is written
    std::atomic<int> next_ = 0;
    HelperFailures failures_;
    std::jthread thread_; // last: it ends before what it uses goes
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
        ASSERT_TRUE(exitedWith(runScript(command, path("logrotate-run.txt")), 0))
            << readFile(path("logrotate.txt"));
    }

    // Whether the tool has read the file at the source path to its end.
    bool readToTheEnd(ToolProcess& tool) {
        return eventually([&] { return readsAtTheEnd(tool.pid(), source); });
    }
    // Everything written so far is in the destination and recorded in the state file.
    bool settled(int lines) {
        return eventually([&] {
            const std::string held = readFile(destination);
            if (std::count(held.begin(), held.end(), '\n') != lines)
                return false;
            auto loaded = StateFile::read(state);
            return loaded && loaded->record.destination &&
                   loaded->record.destination->size == held.size();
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
        ASSERT_EQ(writer.failures(), "");
    }
    pauseAWhile();
    writer.finish();
    ASSERT_EQ(writer.failures(), "");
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
