// The real tool killed or stopped (through the fault injector) at an exact call: during its
// start-up, what it had to tell is told before any record forgets it; at a look at a source's
// first bytes, a truncation made meanwhile is not taken for the file.

#include "fault_injection/fault_injector.hpp"
#include "state/state_file.hpp"
#include "support/tool_process.hpp"

#include <sstream>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendFile;
using testing::eventually;
using testing::killedBy;
using testing::readFile;
using testing::sizeOf;
using testing::ToolProcess;
using testing::writeFile;

class KillAtStartUp : public testing::TempDir {
  protected:
    void SetUp() override {
        std::istringstream list(TARNWICK_FAULT_PRELOAD);
        for (std::string library; std::getline(list, library, ':');)
            if (!std::filesystem::exists(library))
                GTEST_SKIP() << library << " cannot be found";
        TempDir::SetUp();
        source = path("app.log");
        destination = path("delayed.log");
        state = path("tool.state");
    }

    std::unique_ptr<ToolProcess> run(std::vector<std::string> environment = {}) {
        ToolProcess::Options options;
        options.environment = std::move(environment);
        return std::make_unique<ToolProcess>(
            std::vector<std::string>{"--follow=name", "--state=" + state, source, destination, "0"},
            path("stderr.txt"), options);
    }

    // A run with the fault injector loaded, set by `faults` (see fault_injector.hpp).
    std::unique_ptr<ToolProcess>
    runWithFaults(std::initializer_list<std::pair<std::string_view, std::string_view>> faults) {
        std::vector<std::string> environment{"LD_PRELOAD=" TARNWICK_FAULT_PRELOAD};
        for (const auto& [name, value] : faults)
            environment.push_back(std::string(name) + "=" + std::string(value));
        return run(std::move(environment));
    }

    std::string source;
    std::string destination;
    std::string state;
};

// The plan found the recorded file gone; the start-up stores its first record, which no longer
// names that file, and is killed right after: the loss must have been told already, since no
// later start can tell it.
TEST_F(KillAtStartUp, AGoneFileIsNamedBeforeTheFirstRecordForgetsIt) {
    writeFile(source, "present at start-up\n");
    auto tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "old 1\n");
    ASSERT_TRUE(eventually([&] { return readFile(destination) == "old 1\n"; }));
    ASSERT_TRUE(eventually([&] {
        auto loaded = StateFile::read(state);
        return loaded && loaded->record.destination &&
               loaded->record.destination->size == sizeOf(destination);
    }));
    tool->signal(SIGTERM);
    ASSERT_TRUE(killedBy(tool->wait(), SIGTERM));
    appendFile(source, "old 2\n");
    std::filesystem::rename(source, path("app.log.1"));
    writeFile(path("app.log.1.gz"), std::string("\x1f\x8b\x08\x00", 4) + "packed");
    std::filesystem::remove(path("app.log.1"));
    writeFile(source, "new 1\n");
    const auto recordedBefore = StateFile::read(state);
    ASSERT_TRUE(recordedBefore);

    using namespace fault;
    tool = runWithFaults(
        {{CallSetting, "fdatasync"}, {ErrorSetting, "kill"}, {PathSetting, "tool.state"}});
    EXPECT_TRUE(killedBy(tool->wait(), SIGKILL)) << tool->standardError();
    // The kill came after the record that forgets the file was written.
    const auto recordedAfter = StateFile::read(state);
    ASSERT_TRUE(recordedAfter);
    EXPECT_GT(recordedAfter->record.sequence, recordedBefore->record.sequence);
    EXPECT_TRUE(tool->standardError().starts_with("Rotated source file not found"))
        << tool->standardError();
}

// Whether `pid` is stopped by a signal.
bool stopped(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto end = status.rfind(')');
    return end != std::string::npos && status.size() > end + 2 && status[end + 2] == 'T';
}

// A fresh start places the source at its end, then sets up: the state file, the watches. Lines
// written in that moment, a rotation and the new file's first line are all relayed, once each:
// the tool is stopped at the new state file's sync, and they happen meanwhile.
TEST_F(KillAtStartUp, WritesAndARotationWhileAFreshStartSetsUpAreRelayed) {
    writeFile(source, "before the start\n");
    using namespace fault;
    auto tool = runWithFaults(
        {{CallSetting, "fsync"}, {ErrorSetting, "stop"}, {PathSetting, "tool.state"}});
    ASSERT_TRUE(eventually([&] { return stopped(tool->pid()); })) << tool->standardError();
    appendFile(source, "old 1\n");
    std::filesystem::rename(source, path("app.log.1"));
    appendFile(path("app.log.1"), "old 2\n");
    writeFile(source, "new 1\n");
    ASSERT_EQ(::kill(tool->pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return readFile(destination) == "old 1\nold 2\nnew 1\n"; }))
        << readFile(destination) << tool->standardError();
    appendFile(source, "new 2\n");
    EXPECT_TRUE(eventually([&] { return readFile(destination) == "old 1\nold 2\nnew 1\nnew 2\n"; }))
        << readFile(destination) << tool->standardError();
    tool->signal(SIGTERM);
    EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    EXPECT_EQ(tool->standardError(), "");
}

// The file's first bytes are taken again after each read while it is short. Copied and
// truncated between that read and that look (the tool stopped at the look, through the fault
// injector), with a line's rest appended before the copy: the first bytes found are the new
// text's, and must not be taken for the file's, or the copy is not known and the rest is lost.
TEST_F(KillAtStartUp, ACopyAndTruncateBetweenAReadAndTheLookAtTheFirstBytesLosesNothing) {
    writeFile(source, "present\n");
    using namespace fault;
    // At start-up the file's first bytes are read twice (the second read finds the end) and its
    // last byte once; the fourth read is the look after the first read.
    auto tool = runWithFaults({{CallSetting, "pread"},
                               {ErrorSetting, "stop"},
                               {NthSetting, "4"},
                               {PathSetting, "app.log"}});
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "ab");
    ASSERT_TRUE(eventually([&] { return stopped(tool->pid()); })) << tool->standardError();
    appendFile(source, "cd\n");
    std::filesystem::copy_file(source, path("app.log.1"));
    std::filesystem::resize_file(source, 0);
    appendFile(source, "new 1\n");
    ASSERT_EQ(::kill(tool->pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return readFile(destination) == "abcd\nnew 1\n"; }))
        << readFile(destination) << tool->standardError();
    tool->signal(SIGTERM);
    EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    EXPECT_TRUE(tool->standardError().starts_with("File truncation detected"))
        << tool->standardError();
}

} // namespace
} // namespace tarnwick
