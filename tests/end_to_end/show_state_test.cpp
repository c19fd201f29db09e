// End to end: --show-state prints the record a real run stored, as the files are, and refuses
// a state file exactly as a run would, changing nothing.

#include "state/state_file.hpp"
#include "support/tool_process.hpp"

#include <ctime>
#include <pwd.h>
#include <sys/stat.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::exitedWith;
using testing::killedBy;
using testing::readFile;
using testing::ToolProcess;
using testing::writeFile;

struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

std::string utc(time_t seconds) {
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// "owner:        uid 0 (root)\n", the name as the system knows it now.
std::string ownerLine(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return "owner:        uid " + std::to_string(uid) +
           (entry ? " (" + std::string(entry->pw_name) + ")" : std::string()) + "\n";
}

class EndToEndShowState : public testing::RelayFolder {
  protected:
    // --show-state with `arguments`; its wait status, output in `output`, errors in `errors`.
    std::optional<int> show(const std::vector<std::string>& arguments, std::string& output,
                            std::string& errors) {
        ToolProcess tool(arguments, path("show-stderr.txt"));
        const auto status = tool.wait();
        output = tool.standardOutput();
        errors = tool.standardError();
        return status;
    }

    // A run that relayed "old 1\n", saw app.log renamed to app.log.1 and a new app.log holding
    // "new 1\n", and was stopped with both files in its record.
    void recordTwoFiles() {
        writeFile(source, "present at start-up\n");
        ToolProcess tool({"--follow=name", "--state=" + state, source, destination, "0"},
                         path("stderr.txt"));
        ASSERT_TRUE(tool.waitUntilFollowing(source)) << tool.standardError();
        appendFile(source, "old 1\n");
        ASSERT_TRUE(eventually([&] { return readFile(destination) == "old 1\n"; }));
        std::filesystem::rename(source, path("app.log.1"));
        writeFile(source, "new 1\n");
        ASSERT_TRUE(eventually([&] {
            auto read = StateFile::read(state);
            return read && read->record.sources.size() == 2 && read->record.destination &&
                   read->record.destination->size == 12;
        })) << tool.standardError();
        tool.signal(SIGTERM);
        ASSERT_TRUE(killedBy(tool.wait(), SIGTERM));
    }

    // The "now:" lines of --show-state's output, in order.
    std::vector<std::string> whereNow() {
        std::string output;
        std::string errors;
        EXPECT_TRUE(exitedWith(show({"--show-state=" + state}, output, errors), 0)) << errors;
        std::vector<std::string> lines;
        for (const auto& line : testing::linesOf(output))
            if (line.starts_with("     now:    "))
                lines.push_back(line.substr(13));
        return lines;
    }
};

// Where each recorded file is now, found by its inode and first bytes as a restart finds it, so
// that no one needs to compare inode numbers by hand.
TEST_F(EndToEndShowState, SaysWhereEachRecordedFileIsNow) {
    recordTwoFiles();
    EXPECT_EQ(whereNow(), (std::vector<std::string>{"\"" + path("app.log.1") + "\"\n",
                                                    "\"" + source + "\"\n"}));

    // Rotated again while stopped: both moved one name on.
    std::filesystem::rename(path("app.log.1"), path("app.log.2"));
    std::filesystem::rename(source, path("app.log.1"));
    writeFile(source, "newer\n");
    EXPECT_EQ(whereNow(), (std::vector<std::string>{"\"" + path("app.log.2") + "\"\n",
                                                    "\"" + path("app.log.1") + "\"\n"}));

    // Removed, or written afresh in place: neither is the recorded file any more.
    const std::string gone = "gone (neither at the path nor in its folder)\n";
    std::filesystem::remove(path("app.log.2"));
    writeFile(path("app.log.1"), "rewritten\n");
    EXPECT_EQ(whereNow(), (std::vector<std::string>{gone, gone}));
}

// Root looks at the state file of a service's own user (a transient one, which owns its folder
// too): shown with its owner, though a run as root would refuse it.
TEST_F(EndToEndShowState, ShowsAStateFileOfAnotherUserAndSaysWhose) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    std::filesystem::create_directory(path("service"));
    state = path("service/state");
    recordTwoFiles();
    const uid_t other = 61234;
    ASSERT_EQ(::chown(path("service").c_str(), other, other), 0);
    ASSERT_EQ(::chown(state.c_str(), other, other), 0);
    const std::string before = readFile(state);

    ToolProcess run({"--follow=name", "--state=" + state, source, destination, "0"},
                    path("stderr.txt"));
    EXPECT_TRUE(exitedWith(run.wait(), 1));
    // The folder is judged before the file in it.
    EXPECT_EQ(run.standardError(),
              "Error: state file \"" + state +
                  "\" is in a folder that another user owns or may write to\n");

    std::string output;
    std::string errors;
    EXPECT_TRUE(exitedWith(show({"--show-state=" + state}, output, errors), 0)) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(output.starts_with("state file:   \"" + state + "\"\n" + ownerLine(other)))
        << output;
    EXPECT_NE(output.find("source files: 2, oldest first\n"), std::string::npos) << output;
    EXPECT_EQ(readFile(state), before);
}

TEST_F(EndToEndShowState, PrintsTheRecordARealRunStoredAsTheFilesAre) {
    writeFile(source, "present at start-up\n");
    {
        ToolProcess tool({"--follow=name", "--state=" + state, source, destination, "0"},
                         path("stderr.txt"));
        ASSERT_TRUE(tool.waitUntilFollowing(source)) << tool.standardError();
        appendFile(source, "relayed 1\nrelayed 2\n");
        ASSERT_TRUE(eventually([&] { return readFile(destination) == "relayed 1\nrelayed 2\n"; }));
        // The record follows the batch that wrote it.
        ASSERT_TRUE(eventually([&] {
            auto read = StateFile::read(state);
            return read && read->record.destination && read->record.destination->size == 20;
        }));
        tool.signal(SIGTERM);
        ASSERT_TRUE(killedBy(tool.wait(), SIGTERM));
    }
    const auto sourceFile = statusOf(source);
    const auto destinationFile = statusOf(destination);
    const auto stateFile = statusOf(state);
    const std::string before = readFile(state);
    auto recorded = StateFile::read(state);
    ASSERT_TRUE(recorded);

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--show-state=" + state},
          std::vector<std::string>{"--show-state", state}}) {
        SCOPED_TRACE(arguments.front());
        std::string output;
        std::string errors;
        EXPECT_TRUE(exitedWith(show(arguments, output, errors), 0)) << errors;
        EXPECT_EQ(errors, "");
        EXPECT_EQ(output,
                  "state file:   \"" + state + "\"\n" + ownerLine(::geteuid()) + "stored:       " +
                      utc(stateFile.st_mtim.tv_sec) + " (the state file's modification time)\n" +
                      "sequence:     " + std::to_string(recorded->record.sequence) + "\n" +
                      "source:       \"" + source + "\"\n" + "source files: 1, oldest first\n" +
                      "  1: device " + std::to_string(sourceFile.st_dev) + ", inode " +
                      std::to_string(sourceFile.st_ino) + ", offset " +
                      std::to_string(sourceFile.st_size) + ", size " +
                      std::to_string(sourceFile.st_size) + ", fingerprint of " +
                      std::to_string(sourceFile.st_size) + " bytes\n" + "     now:    \"" + source +
                      "\"\n" + "destination:  device " + std::to_string(destinationFile.st_dev) +
                      ", inode " + std::to_string(destinationFile.st_ino) + ", size " +
                      std::to_string(destinationFile.st_size) + "\n");
    }
    EXPECT_GE(recorded->record.sequence, 2u); // created, then stored after the batch
    // Reading changed nothing.
    EXPECT_EQ(readFile(state), before);
    const auto after = statusOf(state);
    EXPECT_EQ(after.st_mtim.tv_sec, stateFile.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, stateFile.st_mtim.tv_nsec);
}

TEST_F(EndToEndShowState, ARecordWithoutDestinationSaysSo) {
    writeFile(source, "present at start-up\n");
    {
        ToolProcess tool({"--follow=name", "--state=" + state, source, destination, "3600"},
                         path("stderr.txt"));
        ASSERT_TRUE(tool.waitUntilFollowing(source)) << tool.standardError();
        ASSERT_TRUE(eventually([&] { return exists(state); }));
    }
    std::string output;
    std::string errors;
    EXPECT_TRUE(exitedWith(show({"--show-state=" + state}, output, errors), 0)) << errors;
    EXPECT_NE(output.find("\nsequence:     1\n"), std::string::npos) << output;
    EXPECT_TRUE(output.ends_with(", offset 20, size 20, fingerprint of 20 bytes\n"
                                 "     now:    \"" +
                                 source +
                                 "\"\n"
                                 "destination:  none (there was none at the last record)\n"))
        << output;
}

// Whatever a run refuses, --show-state refuses with the same line and status, and leaves the
// file as it was; it needs no source, and a missing file is an error rather than a fresh start.
TEST_F(EndToEndShowState, RefusesAStateFileExactlyAsARunDoes) {
    writeFile(source, "present at start-up\n");
    struct Case {
        std::string name;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"damaged", [&] { writeFile(state, std::string(2 * StateSlotSize, 'x')); }},
        {"torn in both slots",
         [&] {
             StateRecord record{
                 .sequence = 0, .sourcePath = source, .sources = {}, .destination = {}};
             ASSERT_TRUE(StateFile::create(state, record));
             std::string bytes = readFile(state);
             bytes[StateSlotSize + 30] ^= 1;
             writeFile(state, bytes);
         }},
        {"too short", [&] { writeFile(state, "TWKSTATE"); }},
        {"a folder", [&] { std::filesystem::create_directory(state); }},
        {"a symbolic link",
         [&] { ASSERT_EQ(::symlink(path("elsewhere").c_str(), state.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        c.prepare();
        const std::string before =
            std::filesystem::is_regular_file(state) ? readFile(state) : std::string();

        ToolProcess run({"--follow=name", "--state=" + state, source, destination, "0"},
                        path("stderr.txt"));
        EXPECT_TRUE(exitedWith(run.wait(), 1));
        const std::string refusal = run.standardError();
        ASSERT_TRUE(refusal.starts_with("Error: state file \"" + state + "\"")) << refusal;

        std::string output;
        std::string errors;
        EXPECT_TRUE(exitedWith(show({"--show-state=" + state}, output, errors), 1));
        EXPECT_EQ(errors, refusal);
        EXPECT_EQ(output, "");
        if (std::filesystem::is_regular_file(state)) {
            EXPECT_EQ(readFile(state), before);
        }
    }

    // A record of another source is shown: reading it needs no source.
    std::filesystem::remove_all(state);
    StateRecord other{
        .sequence = 0, .sourcePath = "/var/log/other.log", .sources = {}, .destination = {}};
    ASSERT_TRUE(StateFile::create(state, other));
    std::string output;
    std::string errors;
    EXPECT_TRUE(exitedWith(show({"--show-state=" + state}, output, errors), 0)) << errors;
    EXPECT_NE(output.find("\nsource:       \"/var/log/other.log\"\nsource files: none\n"),
              std::string::npos)
        << output;

    std::filesystem::remove_all(state);
    EXPECT_TRUE(exitedWith(show({"--show-state=" + state}, output, errors), 1));
    EXPECT_EQ(errors,
              "Error: state file \"" + state + "\": No such file or directory (os error 2)\n");
    EXPECT_FALSE(exists(state));

    EXPECT_TRUE(exitedWith(show({"--show-state=" + state, source}, output, errors), 1));
    EXPECT_EQ(errors, "Error: option --show-state must be the only argument\n");
}

} // namespace
} // namespace tarnwick
