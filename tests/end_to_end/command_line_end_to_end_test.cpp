// The command line as the real binary answers it: standard output, standard error, exit status,
// and nothing opened when the options are refused.
#include "process/command_line.hpp"
#include "support/tool_process.hpp"

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::exitedWith;
using testing::readFile;
using testing::ToolProcess;
using testing::writeFile;

// Gives each test its own folder holding a source with one line already in it, and two paths in
// that folder. The destination is only named, not created, so its existence after a run shows that
// the tool made it.
class CommandLine : public testing::TempDir {
  protected:
    void SetUp() override {
        // The base set-up comes first because path() builds on the folder it prepares.
        TempDir::SetUp();
        source = path("app.log");
        destination = path("delayed.log");
        writeFile(source, "present at start-up\n");
    }

    // The binary run by a shell in the test's folder, for redirections and relative names.
    ToolProcess inShell(const std::string& script) {
        // The folder is passed as the shell's $0, so its path needs no quoting inside the script.
        // Scripts start the tool with exec, which puts it in the shell's process: the exit status,
        // signals and running() then concern the tool itself.
        return ToolProcess(
            {}, path("stderr.txt"),
            {.fullArgv = std::vector<std::string>{"sh", "-c", "cd \"$0\" && " + script, dir_},
             .program = "/bin/sh"});
    }

    std::string source;
    std::string destination;
};

TEST_F(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
    ToolProcess help({"--help"}, path("stderr.txt"));
    EXPECT_TRUE(exitedWith(help.wait(), 0));
    // The expected text is built by the program's own helpText from the path the tool is started
    // with, so the whole output must match, not just a part.
    EXPECT_EQ(help.standardOutput(), helpText(TARNWICK_BINARY));
    EXPECT_EQ(help.standardError(), "");

    ToolProcess version({"--version"}, path("stderr.txt"));
    EXPECT_TRUE(exitedWith(version.wait(), 0));
    EXPECT_EQ(version.standardOutput(), "tarnwick " TARNWICK_VERSION "\n");
    EXPECT_EQ(version.standardError(), "");
}

TEST_F(CommandLine, VersionThatCannotBeWrittenIsAFailure) {
    // Every write to /dev/full fails with ENOSPC, which is error 28. The test demands status 1 and
    // a report, so a failed write of the version may not pass for success.
    ToolProcess tool = inShell("exec '" TARNWICK_BINARY "' --version >/dev/full");
    EXPECT_TRUE(exitedWith(tool.wait(), 1));
    EXPECT_EQ(tool.standardError(), "Error: No space left on device (os error 28)\n");
}

struct RefusalCase {
    std::vector<std::string> options; // placed before source, destination and delay 0
    std::string report;               // standard error, whole
};

TEST_F(CommandLine, RefusedOptionsEndWithOneLineBeforeAnythingIsOpened) {
    const std::string usage = "Usage: " TARNWICK_BINARY " <source> <dest> <delay_secs>\n";
    // Where an option lacks its value, what follows decides the answer. In "--state --follow=name"
    // the next argument is an option, so the value is reported missing. A lone "--state" takes the
    // source path as its value, leaving two operands, the destination and "0", where three are
    // needed.
    const std::vector<RefusalCase> cases = {
        {{"--folow=name"}, "Error: unknown option --folow=name\n"},
        {{"--follow=x"}, "Error: invalid value 'x' for --follow (expected descriptor or name)\n"},
        {{"--encoding", "latin1"},
         "Error: invalid value 'latin1' for --encoding (expected utf-8 or binary)\n"},
        {{"--state", "--follow=name"}, "Error: missing value for --state\n"},
        {{"--follow=name", "--follow=descriptor"}, "Error: option --follow given more than once\n"},
        {{"--help"}, "Error: option --help must be the only argument\n"},
        {{"--version"}, "Error: option --version must be the only argument\n"},
        // The missing value takes an operand: the count is wrong, so the usage line answers.
        {{"--state"}, usage},
        {{"--follow=name", "--", "extra"}, usage},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& option : c.options)
            shown += option + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> arguments = c.options;
        // The three operands are valid by themselves, so a refusal can only come from the options
        // put before them.
        arguments.insert(arguments.end(), {source, destination, "0"});
        ToolProcess tool(arguments, path("stderr.txt"));
        EXPECT_TRUE(exitedWith(tool.wait(), 1));
        EXPECT_EQ(tool.standardError(), c.report);
        EXPECT_EQ(tool.standardOutput(), "");
        EXPECT_FALSE(exists(destination));
    }

    // With one stray argument the operand count is wrong too, yet the report about --help is
    // expected rather than the usage line.
    ToolProcess alone({"--help", "x"}, path("stderr.txt"));
    EXPECT_TRUE(exitedWith(alone.wait(), 1));
    EXPECT_EQ(alone.standardError(), "Error: option --help must be the only argument\n");
    EXPECT_EQ(alone.standardOutput(), "");
}

// A state file is kept only following the name: asked for without it, the run is refused before
// it makes anything, the state file and the destination included.
TEST_F(CommandLine, AStateFileWithoutFollowingTheNameIsRefusedBeforeAnythingIsMade) {
    const std::string state = path("tool.state");
    // The cases cover the default mode and an explicit descriptor mode, --state with its value
    // joined by "=" or given separately, and other valid options around it.
    const std::vector<std::vector<std::string>> refused = {
        {"--state=" + state},
        {"--follow=descriptor", "--state", state},
        {"--encoding=binary", "--state=" + state, "--memory=64M"},
    };
    for (const auto& options : refused) {
        // The first option differs from case to case, so it is enough to identify a failing one.
        SCOPED_TRACE(options.front());
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {source, destination, "3600"});
        ToolProcess tool(arguments, path("stderr.txt"));
        EXPECT_TRUE(exitedWith(tool.wait(), 1));
        EXPECT_EQ(tool.standardError(), "Error: --state needs --follow=name: following the file "
                                        "opened at start-up, a restart cannot tell which files "
                                        "came after it\n");
        EXPECT_EQ(tool.standardOutput(), "");
        EXPECT_FALSE(exists(state));
        EXPECT_FALSE(exists(destination));
        EXPECT_EQ(readFile(source), "present at start-up\n");
    }
}

TEST_F(CommandLine, DoubleDashLetsAnOperandBeginWithDashes) {
    // The name begins with dashes only when given relative to the folder, which is why both runs
    // go through the shell.
    writeFile(path("--app.log"), "present at start-up\n");
    ToolProcess refused = inShell("exec '" TARNWICK_BINARY "' --app.log out.log 0");
    EXPECT_TRUE(exitedWith(refused.wait(), 1));
    EXPECT_EQ(refused.standardError(), "Error: unknown option --app.log\n");
    EXPECT_FALSE(exists(path("out.log")));

    ToolProcess tool = inShell("exec '" TARNWICK_BINARY
                               "' --follow=name --encoding=utf-8 -- --app.log --out.log 0");
    // The append must wait until the tool follows the file: text present at start-up is not
    // relayed, so an earlier append could be skipped. For the same reason the destination is
    // expected to hold "relayed" alone.
    ASSERT_TRUE(tool.waitUntilFollowing(path("--app.log"))) << tool.standardError();
    appendFile(path("--app.log"), "relayed\n");
    EXPECT_TRUE(eventually([&] { return readFile(path("--out.log")) == "relayed\n"; }));
    EXPECT_TRUE(tool.running()) << tool.standardError();
}

} // namespace
} // namespace tarnwick
