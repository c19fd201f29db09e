// End to end, in every mode: what cannot be served safely is refused with one report, and the
// file followed is the file opened (following the descriptor) or the file at the path
// (following the name).
#include "support/tool_modes.hpp"
#include "support/tool_process.hpp"

#include <sys/socket.h>
#include <sys/un.h>

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::exitedWith;
using testing::holdsOpen;
using testing::Mode;
using testing::readFile;
using testing::readsAtTheEnd;
using testing::runScript;
using testing::ToolProcess;
using testing::writeFile;

// Any user other than the one running the tests (and not root).
constexpr uid_t OtherUser = 65534;

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

bool traced(pid_t pid, pid_t thread) {
    const std::string status =
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/status");
    const auto at = status.find("TracerPid:\t");
    return at != std::string::npos && status.compare(at + 11, 2, "0\n") != 0;
}

class Hardening : public testing::TempDir, public ::testing::WithParamInterface<Mode> {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        source = path("app.log");
        writeFile(source, "present at start-up\n"); // never relayed
    }

    // The mode's options and the operands. Every run has a state file of its own, so no case
    // resumes from the one before.
    std::vector<std::string> arguments(const std::string& from, const std::string& to) {
        auto arguments = GetParam().options(path("state-" + std::to_string(++runs_)));
        arguments.insert(arguments.end(), {from, to, "0"});
        return arguments;
    }

    std::unique_ptr<ToolProcess> start(const std::string& destination,
                                       ToolProcess::Options options = {}) {
        auto tool = std::make_unique<ToolProcess>(arguments(source, destination),
                                                  path("stderr.txt"), std::move(options));
        EXPECT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
        return tool;
    }

    // argv for running the tool in this mode under another program.
    std::vector<std::string> commandLine(const std::string& destination) {
        std::vector<std::string> command{TARNWICK_BINARY};
        for (auto& argument : arguments(source, destination))
            command.push_back(std::move(argument));
        return command;
    }

    // A socket file at `name`, left in place once its descriptor is closed.
    static void makeSocket(const std::string& name) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(name.size(), sizeof address.sun_path);
        name.copy(address.sun_path, name.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }

    static void expectReport(ToolProcess& tool, const std::string& report) {
        EXPECT_TRUE(exitedWith(tool.wait(), 1)) << tool.standardError();
        EXPECT_EQ(tool.standardError(), "Error: " + report + "\n");
    }

    std::string source;

  private:
    int runs_ = 0;
};

struct Named {
    std::string name;
    std::string path;
};

// Writing the source into itself would feed every line back for ever.
TEST_P(Hardening, DestinationThatIsTheSourceIsRefusedAtEveryOpen) {
    ASSERT_EQ(::symlink("app.log", path("link.log").c_str()), 0);
    ASSERT_EQ(::link(source.c_str(), path("hard.log").c_str()), 0);
    const std::vector<Named> cases = {
        {"same path", source},
        {"symbolic link", path("link.log")},
        {"hard link", path("hard.log")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(source, "start\n"); // the same file, so the links stay
        auto tool = start(c.path);
        appendFile(source, "once\n");
        expectReport(*tool, "destination is the source: " + quoted(c.path));
        const std::string after = readFile(source);
        EXPECT_TRUE(after == "start\nonce\n") << after.size() << " bytes: lines were fed back";
    }

    // A first batch goes to a file of its own; then its name becomes a link to the source.
    writeFile(source, "start\n");
    const std::string destination = path("out.log");
    auto tool = start(destination);
    appendFile(source, "first\n");
    ASSERT_TRUE(eventually([&] { return readFile(destination) == "first\n"; }));
    ASSERT_EQ(::unlink(destination.c_str()), 0);
    ASSERT_EQ(::link(source.c_str(), destination.c_str()), 0);
    appendFile(source, "second\n");
    expectReport(*tool, "destination is the source: " + quoted(destination));
    const std::string after = readFile(source);
    EXPECT_TRUE(after == "start\nfirst\nsecond\n") << after.size() << " bytes: lines were fed back";
}

// Someone who may write to the destination's folder swaps the destination for a link to a file
// only root may write, between two batches of a tool running as root.
TEST_P(Hardening, LinkPlantedByAnotherUserBetweenBatchesIsNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a link owned by another user needs root";
    const std::string secret = path("secret");
    writeFile(secret, "root only\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string destination = path("out.log");
    auto tool = start(destination);
    appendFile(source, "first\n");
    ASSERT_TRUE(eventually([&] { return readFile(destination) == "first\n"; }));
    ASSERT_EQ(::unlink(destination.c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), destination.c_str()), 0);
    ASSERT_EQ(::lchown(destination.c_str(), OtherUser, OtherUser), 0);
    appendFile(source, "planted text\n");
    expectReport(*tool, "refusing to follow a symbolic link owned by another user: " +
                            quoted(destination));
    EXPECT_EQ(readFile(secret), "root only\n");
}

// A FIFO without a reader would block the open for ever; a pipe, a device or a terminal would
// take the first batch and then fail to sync it.
TEST_P(Hardening, DestinationThatIsNoRegularFileIsRefusedAtTheFirstBatch) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("read-fifo").c_str(), 0600), 0);
    const int reader = ::open(path("read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<Named> cases = {
        {"FIFO without a reader", path("fifo")},
        {"pipe with a reader", path("read-fifo")},
        {"null device", "/dev/null"},
    };
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0)
        cases.push_back({"terminal", ::ptsname(terminal)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (GetParam().state) {
            // With a state file the destination is looked at for the first record, which is
            // stored before anything is read: it is refused at start-up.
            ToolProcess tool(arguments(source, c.path), path("stderr.txt"));
            expectReport(tool, "destination is not a regular file: " + quoted(c.path));
            continue;
        }
        auto tool = start(c.path);
        appendFile(source, "line\n");
        expectReport(*tool, "destination is not a regular file: " + quoted(c.path));
    }
    char chunk[64];
    EXPECT_EQ(::read(reader, chunk, sizeof chunk), 0); // nothing reached the pipe's reader
    ::close(reader);
    if (terminal >= 0)
        ::close(terminal);
}

// /dev/zero would be read for ever, a FIFO block the open, a folder be followed silently.
TEST_P(Hardening, SourceThatIsNoRegularFileIsRefusedAtStartUp) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(makeSocket(path("socket")));
    for (const std::string& refused :
         {std::string("/dev/zero"), path("fifo"), path("folder"), path("socket")}) {
        SCOPED_TRACE(refused);
        ToolProcess tool(arguments(refused, path("out.log")), path("stderr.txt"));
        expectReport(tool, "source is not a regular file: " + quoted(refused));
        EXPECT_FALSE(exists(path("out.log")));
    }
}

// Log rotation at boot moves the source away after the tool opened it and before the watch is
// made (held back here by two seconds): the file read must be the file watched.
TEST_P(Hardening, SourceRenamedBeforeItIsWatchedIsStillFollowed) {
    if (!exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace is not installed";
    const std::string destination = path("out.log");
    const std::string rotated = path("app.log.1");
    std::vector<std::string> argv{"strace",
                                  "-f",
                                  "-qq",
                                  "-o",
                                  path("trace.txt"),
                                  "-e",
                                  "trace=inotify_add_watch",
                                  "-e",
                                  "inject=inotify_add_watch:delay_enter=2000000"};
    for (auto& argument : commandLine(destination))
        argv.push_back(std::move(argument));
    ToolProcess strace({}, path("strace-stderr.txt"),
                       {.fullArgv = argv, .program = "/usr/bin/strace"});
    const pid_t tool = strace.child();
    ASSERT_GT(tool, 0) << strace.standardError();
    ASSERT_TRUE(eventually([&] { return holdsOpen(tool, source); }));
    ASSERT_EQ(::rename(source.c_str(), rotated.c_str()), 0);
    writeFile(source, "");
    if (GetParam().in(testing::FollowingTheName)) {
        // Following the name, the rename is a rotation: the file now at the path is the one
        // relayed, from its start, once the watches are made.
        ASSERT_TRUE(eventually([&] { return readsAtTheEnd(tool, source); }));
        appendFile(source, "to the file at the path\n");
        EXPECT_TRUE(eventually([&] {
            return readFile(destination) == "to the file at the path\n";
        })) << readFile(destination);
        return;
    }
    ASSERT_TRUE(eventually([&] { return readsAtTheEnd(tool, rotated); }));
    appendFile(rotated, "to the file that was opened\n");
    EXPECT_TRUE(
        eventually([&] { return readFile(destination) == "to the file that was opened\n"; }));
}

// Every read of the inotify descriptor fails: the tool must say so and end, not spin. Only that
// descriptor's reads fail (-P), not the source's, which the same thread reads.
TEST_P(Hardening, WatcherThatCannotReadEndsTheToolWithAReport) {
    if (!exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace is not installed";
    // The relay's thread is still traced when the tool ends, and a leak check cannot run in a
    // traced process: it would add its own complaint to the report.
    auto tool = start(path("out.log"), {.environment = {"LSAN_OPTIONS=detect_leaks=0"}});
    const pid_t relay = tool->pid(); // the main thread reads the watcher's records
    ToolProcess strace(
        {}, path("strace-stderr.txt"),
        {.fullArgv = std::vector<std::string>{"strace", "-qq", "-o", "/dev/null", "-p",
                                              std::to_string(relay), "-P", "anon_inode:inotify",
                                              "-e", "trace=read", "-e", "inject=read:error=EIO"},
         .program = "/usr/bin/strace"});
    ASSERT_TRUE(eventually([&] { return traced(tool->pid(), relay); }));
    appendFile(source, "line\n");
    expectReport(*tool, "Input/output error (os error 5)");
    EXPECT_FALSE(exists(path("out.log")));
}

// Devices are refused now, so a full file system stands in for /dev/full: a small tmpfs in a
// mount namespace of the tool's own.
TEST_P(Hardening, FullFileSystemIsReported) {
    if (!exitedWith(runScript("unshare -Urm true", path("unshare.txt")), 0))
        GTEST_SKIP() << "user and mount namespaces are not available here";
    ASSERT_EQ(::mkdir(path("small").c_str(), 0755), 0);
    std::string script = "mount -t tmpfs -o size=16k none " + path("small") + " && exec";
    for (const auto& argument : commandLine(path("small/out.log")))
        script += " " + argument;
    ToolProcess tool({}, path("stderr.txt"),
                     {.fullArgv = std::vector<std::string>{"unshare", "-Urm", "sh", "-c", script},
                      .program = "/usr/bin/unshare"});
    ASSERT_TRUE(tool.waitUntilFollowing(source)) << tool.standardError();
    appendFile(source, std::string(256 * 1024, 'x') + "\n");
    expectReport(tool, "No space left on device (os error 28)");
}

INSTANTIATE_TEST_SUITE_P(Modes, Hardening, ::testing::ValuesIn(testing::everyMode()),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace tarnwick
