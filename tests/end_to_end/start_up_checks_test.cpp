// End to end: in the modes an operator runs as a service (a state file, following by name), a
// destination that can never be written is refused at start-up, naming its folder; without
// them the destination is first looked at when a line falls due, as always.

#include "support/tool_process.hpp"

#include <sys/stat.h>

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::exists;
using testing::exitedWith;
using testing::ToolProcess;
using testing::writeFile;

// Any user other than root, for folders root could write to whatever their mode.
constexpr uid_t OtherUser = 65534;
constexpr const char* SetPriv = "/usr/bin/setpriv";

class EndToEndStartUp : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        // Another user must reach the files here.
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        source = path("app.log");
        writeFile(source, "present at start-up\n");
        ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
        ASSERT_EQ(::mkdir(path("state-folder").c_str(), 0755), 0);
        state = path("state-folder/state");
    }

    // Runs the tool with `options`, as another user than root when `unprivileged`.
    std::unique_ptr<ToolProcess> run(std::vector<std::string> options,
                                     const std::string& destination, bool unprivileged,
                                     const std::string& delay = "3600") {
        options.insert(options.end(), {source, destination, delay});
        if (!unprivileged || ::geteuid() != 0)
            return std::make_unique<ToolProcess>(options, path("stderr.txt"));
        std::vector<std::string> argv = {SetPriv, "--reuid=" + std::to_string(OtherUser),
                                         "--regid=" + std::to_string(OtherUser), "--clear-groups",
                                         TARNWICK_BINARY};
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<ToolProcess>(
            std::vector<std::string>{}, path("stderr.txt"),
            ToolProcess::Options{.fullArgv = argv, .program = SetPriv});
    }

    // A folder the user the tool runs as may read but not write, holding `existing`.
    void makeReadOnlyFolder(const std::string& folder) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        writeFile(folder + "/existing.log", "");
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path("state-folder").c_str(), OtherUser, OtherUser), 0);
            ASSERT_EQ(::chown((folder + "/existing.log").c_str(), OtherUser, OtherUser), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }

    std::string source;
    std::string state;
};

TEST_F(EndToEndStartUp, DestinationThatCanNeverBeWrittenIsRefusedAtStartUpInTheOperatorsModes) {
    if (::geteuid() == 0 && !exists(SetPriv))
        GTEST_SKIP() << "running as root, and no setpriv to run the tool as another user";
    const std::string readOnly = path("read-only");
    ASSERT_NO_FATAL_FAILURE(makeReadOnlyFolder(readOnly));
    writeFile(path("plain-file"), "");
    struct Problem {
        std::string name;
        std::string destination;
        std::string report;
        bool unprivileged = false;
    };
    const std::vector<Problem> problems = {
        {"missing folder", path("missing/out.log"),
         "destination folder \"" + path("missing") + "\" does not exist"},
        {"missing folder on the way", path("missing/deeper/out.log"),
         "destination folder \"" + path("missing/deeper") + "\" does not exist"},
        {"a file for a folder", path("plain-file/out.log"),
         "destination folder \"" + path("plain-file") +
             "\" is not writable: Not a directory (os error 20)"},
        {"folder this user may not write", readOnly + "/out.log",
         "destination folder \"" + readOnly + "\" is not writable: Permission denied (os error 13)",
         true},
    };
    const std::vector<std::vector<std::string>> modes = {{"--follow=name"},
                                                         {"--follow=name", "--state=" + state}};
    for (const auto& mode : modes) {
        for (const auto& problem : problems) {
            SCOPED_TRACE(mode.back() + ", " + problem.name);
            std::filesystem::remove(state);
            auto tool = run(mode, problem.destination, problem.unprivileged);
            // An hour's delay: only a check at start-up can end it now.
            EXPECT_TRUE(exitedWith(tool->wait(), 1)) << tool->standardError();
            EXPECT_EQ(tool->standardError(), "Error: " + problem.report + "\n");
            EXPECT_FALSE(exists(state)) << "a state file for a run that could never write";
        }
    }
}

// A destination made beforehand for the tool's user, in a folder it may not write, is
// appended to: only a destination that would have to be created is refused.
TEST_F(EndToEndStartUp, ExistingDestinationInAFolderThatIsNotWritableIsAccepted) {
    if (::geteuid() == 0 && !exists(SetPriv))
        GTEST_SKIP() << "running as root, and no setpriv to run the tool as another user";
    const std::string readOnly = path("read-only");
    ASSERT_NO_FATAL_FAILURE(makeReadOnlyFolder(readOnly));
    const std::string destination = readOnly + "/existing.log";
    auto tool = run({"--follow=name", "--state=" + state}, destination, true, "0");
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "line\n");
    EXPECT_TRUE(testing::eventually([&] { return testing::readFile(destination) == "line\n"; }))
        << tool->standardError();
    EXPECT_TRUE(tool->running());
    EXPECT_EQ(tool->standardError(), "");
}

// Without those options, timing is as it always was: the destination is first opened when a
// line falls due, so the tool runs until then.
TEST_F(EndToEndStartUp, DefaultModeStillFindsAMissingFolderAtTheFirstBatch) {
    auto tool = run({}, path("missing/out.log"), false, "0");
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    EXPECT_TRUE(tool->running());
    EXPECT_EQ(tool->standardError(), "");
    appendFile(source, "line\n");
    EXPECT_TRUE(exitedWith(tool->wait(), 1));
    EXPECT_EQ(tool->standardError(), "Error: No such file or directory (os error 2)\n");
}

} // namespace
} // namespace tarnwick
