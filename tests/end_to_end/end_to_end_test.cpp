#include "support/tool_modes.hpp"
#include "support/tool_process.hpp"

#include <atomic>
#include <random>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::exitedWith;
using testing::killedBy;
using testing::readFile;
using testing::readsAtTheEnd;
using testing::runScript;
using testing::ToolProcess;
using testing::voluntaryWakeUps;
using testing::writeFile;

class EndToEnd : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        source = path("app.log");
        destination = path("delayed.log");
        writeFile(source, "present at start-up\n"); // never relayed
    }

    std::unique_ptr<ToolProcess> start(const std::string& delay,
                                       ToolProcess::Options options = {}) {
        auto tool =
            std::make_unique<ToolProcess>(std::vector<std::string>{source, destination, delay},
                                          path("stderr.txt"), std::move(options));
        EXPECT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
        return tool;
    }

    // The tool with delay 0 under strace, which records its opens and syncs in `trace`.
    ToolProcess::Options tracing(const std::string& trace) {
        return {.fullArgv = std::vector<std::string>{"strace", "-f", "-qq", "-e",
                                                     "trace=openat,fdatasync,fsync", "-o", trace,
                                                     TARNWICK_BINARY, source, destination, "0"},
                .program = "/usr/bin/strace"};
    }

    // Starts the tool under strace (see tracing) and returns the traced tool's process id once
    // it follows the source, 0 if it never does.
    pid_t traceFollowing(std::unique_ptr<ToolProcess>& strace, const std::string& trace) {
        strace = std::make_unique<ToolProcess>(std::vector<std::string>{},
                                               path("strace-stderr.txt"), tracing(trace));
        const pid_t tool = strace->child();
        if (tool == 0 || !eventually([&] { return readsAtTheEnd(tool, source); }))
            return 0;
        return tool;
    }

    // How often `needle` occurs in the trace.
    static std::size_t count(const std::string& calls, const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = calls.find(needle, at)) != std::string::npos; ++at)
            ++n;
        return n;
    }

    bool destinationHolds(const std::string& bytes) {
        return eventually([&] { return readFile(destination) == bytes; });
    }

    // Writers of every habit while the tool is paused and resumed throughout.
    void relayUnderPauses(const std::string& delay);

    std::string source;
    std::string destination;
};

// ---- command line and reports -------------------------------------------------------------

TEST_F(EndToEnd, WrongOperandCountPrintsTheUsageLineOnly) {
    const std::vector<std::vector<std::string>> argvs = {
        {"tarnwick"},
        {"./some/dir/tarnwick", "a"},
        {"/abs/tarnwick", "a", "b"},
        {"tarnwick", "a", "b", "1", "extra"},
        {},
    };
    for (const auto& argv : argvs) {
        ToolProcess tool({}, path("stderr.txt"), {.fullArgv = argv});
        EXPECT_TRUE(exitedWith(tool.wait(), 1));
        const std::string name = argv.empty() ? "tarnwick" : argv[0];
        EXPECT_EQ(tool.standardError(), "Usage: " + name + " <source> <dest> <delay_secs>\n");
    }
}

struct ReportCase {
    std::string name;
    std::vector<std::string> operands; // "{dir}" stands for the test's folder
    std::string report;                // likewise
};

TEST_F(EndToEnd, StartUpFailuresEndWithOneReportLine) {
    ASSERT_EQ(::symlink(source.c_str(), path("link.log").c_str()), 0);
    const std::vector<ReportCase> cases = {
        {"bad delay", {"{dir}/app.log", "{dir}/out", "5s"}, "invalid digit found in string"},
        {"bad delay wins over a missing source",
         {"{dir}/missing", "{dir}/out", "-1"},
         "invalid digit found in string"},
        {"empty delay",
         {"{dir}/app.log", "{dir}/out", ""},
         "cannot parse integer from empty string"},
        {"huge delay",
         {"{dir}/app.log", "{dir}/out", "18446744073709551616"},
         "number too large to fit in target type"},
        {"missing source",
         {"{dir}/missing", "{dir}/out", "1"},
         "No such file or directory (os error 2)"},
        {"linked source",
         {"{dir}/link.log", "{dir}/out", "1"},
         "Too many levels of symbolic links (os error 40)"},
        {"linked source, following the name",
         {"--follow=name", "{dir}/link.log", "{dir}/out", "1"},
         "Too many levels of symbolic links (os error 40)"},
        {"operand not UTF-8",
         {"{dir}/app\xff.log", "{dir}/out", "1"},
         "operand <source> is not valid UTF-8"},
    };
    auto expand = [&](std::string text) {
        for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;)
            text.replace(at, 5, dir_);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> operands;
        for (const auto& operand : c.operands)
            operands.push_back(expand(operand));
        ToolProcess tool(operands, path("stderr.txt"));
        EXPECT_TRUE(exitedWith(tool.wait(), 1));
        EXPECT_EQ(tool.standardError(), "Error: " + expand(c.report) + "\n");
        EXPECT_FALSE(exists(path("out")));
    }
}

TEST_F(EndToEnd, StackTraceIsAddedWhenAskedFor) {
    ToolProcess tool({path("missing"), destination, "1"}, path("stderr.txt"),
                     {.environment = {"TARNWICK_BACKTRACE=1"}});
    EXPECT_TRUE(exitedWith(tool.wait(), 1));
    const std::string report = tool.standardError();
    EXPECT_TRUE(
        report.starts_with("Error: No such file or directory (os error 2)\n\nStack backtrace:\n"))
        << report;
    EXPECT_TRUE(report.ends_with("\n"));
    EXPECT_FALSE(report.ends_with("\n\n"));
}

// ---- the relay ------------------------------------------------------------------------------

TEST_F(EndToEnd, LineIsWrittenNoEarlierThanItsDelay) {
    auto tool = start("1");
    const auto appended = std::chrono::steady_clock::now();
    appendFile(source, "hello\n");
    ASSERT_TRUE(eventually([&] { return exists(destination); }));
    const auto seen = std::chrono::steady_clock::now();
    EXPECT_GE(seen - appended, 1s);
    EXPECT_TRUE(destinationHolds("hello\n"));
    EXPECT_TRUE(tool->running());
    EXPECT_EQ(tool->standardError(), "");
    EXPECT_EQ(tool->standardOutput(), "");
}

TEST_F(EndToEnd, DelayZeroRelaysPartialLinesAndCarriageReturns) {
    auto tool = start("0");
    appendFile(source, "abc");
    EXPECT_TRUE(destinationHolds("abc"));
    appendFile(source, "def\r\ncaf\xc3");
    EXPECT_TRUE(destinationHolds("abcdef\r\ncaf"));
    appendFile(source, "\xa9\n");
    EXPECT_TRUE(destinationHolds("abcdef\r\ncaf\xc3\xa9\n"));
    EXPECT_EQ(tool->standardError(), "");
}

TEST_F(EndToEnd, RemovedDestinationIsCreatedAfresh) {
    auto tool = start("0");
    appendFile(source, "one\n");
    ASSERT_TRUE(destinationHolds("one\n"));
    ASSERT_EQ(::rename(destination.c_str(), path("moved.log").c_str()), 0);
    appendFile(source, "two\n");
    EXPECT_TRUE(destinationHolds("two\n"));
    ASSERT_EQ(::unlink(destination.c_str()), 0);
    appendFile(source, "three\n");
    EXPECT_TRUE(destinationHolds("three\n"));
    EXPECT_EQ(readFile(path("moved.log")), "one\n");
}

TEST_F(EndToEnd, CopyTruncateIsAnnouncedAndRotationByRenameIsNotReread) {
    auto tool = start("0");
    appendFile(source, "before\n");
    ASSERT_TRUE(destinationHolds("before\n"));
    const auto size = std::to_string(readFile(source).size());
    ASSERT_EQ(::truncate(source.c_str(), 0), 0);
    const std::string notice =
        "File truncation detected (size 0 < position " + size + "), resetting reader\n";
    ASSERT_TRUE(eventually([&] { return tool->standardError() == notice; }));
    appendFile(source, "x\n"); // read from the start of the file again
    ASSERT_TRUE(destinationHolds("before\nx\n"));

    ASSERT_EQ(::rename(source.c_str(), path("app.log.1").c_str()), 0);
    writeFile(source, "");
    appendFile(path("app.log.1"), "late line of the old log\n");
    EXPECT_TRUE(destinationHolds("before\nx\nlate line of the old log\n"));
    // A re-read of the old file would land before the sentinel does.
    appendFile(path("app.log.1"), "sentinel\n");
    EXPECT_TRUE(destinationHolds("before\nx\nlate line of the old log\nsentinel\n"))
        << readFile(destination);
    EXPECT_TRUE(tool->running());
}

TEST_F(EndToEnd, DueLinesShareOneOpenAndOneSync) {
    if (!exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace is not installed";
    writeFile(destination, "");
    const std::string trace = path("trace.txt");
    std::unique_ptr<ToolProcess> strace;
    const pid_t tool = traceFollowing(strace, trace);
    ASSERT_GT(tool, 0) << strace->standardError();
    // A stopped strace holds every thread of the tool at its next system call, so the three
    // appends are all in the file before the tool can read any of them.
    strace->signal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return strace->stopped(); }));
    appendFile(source, "one\n");
    appendFile(source, "two\n");
    appendFile(source, "three\n");
    strace->signal(SIGCONT);
    ASSERT_TRUE(destinationHolds("one\ntwo\nthree\n"));
    // A later batch, whose sync shows that all the first one did is in the trace.
    appendFile(source, "sentinel\n");
    ASSERT_TRUE(destinationHolds("one\ntwo\nthree\nsentinel\n"));
    ASSERT_TRUE(eventually([&] { return count(readFile(trace), "fdatasync(") >= 2; }))
        << readFile(trace);
    ::kill(tool, SIGTERM);
    EXPECT_TRUE(strace->wait());

    const std::string calls = readFile(trace);
    EXPECT_EQ(count(calls, "\"" + destination + "\""), 2u) << calls; // a batch each
    EXPECT_EQ(count(calls, "fdatasync("), 2u) << calls;
    EXPECT_EQ(count(calls, "fsync("), 0u) << calls; // the file existed: no directory sync
}

TEST_F(EndToEnd, NewDestinationHasItsDirectorySynced) {
    if (!exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace is not installed";
    const std::string trace = path("trace.txt");
    std::unique_ptr<ToolProcess> strace;
    const pid_t tool = traceFollowing(strace, trace);
    ASSERT_GT(tool, 0) << strace->standardError();
    appendFile(source, "first\n");
    ASSERT_TRUE(destinationHolds("first\n"));
    appendFile(source, "second\n");
    ASSERT_TRUE(destinationHolds("first\nsecond\n"));
    // A third batch, whose sync shows that all the second one did is in the trace.
    appendFile(source, "sentinel\n");
    ASSERT_TRUE(destinationHolds("first\nsecond\nsentinel\n"));
    ASSERT_TRUE(eventually([&] { return count(readFile(trace), "fdatasync(") >= 3; }))
        << readFile(trace);
    ::kill(tool, SIGTERM);
    EXPECT_TRUE(strace->wait());
    const std::string calls = readFile(trace);
    const auto dirOpen =
        calls.find("openat(AT_FDCWD, \"" + dir_ + "\", O_RDONLY|O_CLOEXEC|O_DIRECTORY");
    ASSERT_NE(dirOpen, std::string::npos) << calls;
    EXPECT_LT(calls.find("fdatasync("), dirOpen);
    EXPECT_NE(calls.find("fsync(", dirOpen), std::string::npos);
    EXPECT_EQ(calls.find("O_DIRECTORY", calls.find('\n', dirOpen)), std::string::npos)
        << "synced twice: " << calls;
}

TEST_F(EndToEnd, UnopenableDestinationIsFoundWhenTheFirstLineFallsDue) {
    destination = path("missing-dir/out.log");
    auto tool = start("2");
    const auto due = std::chrono::steady_clock::now() + 2s; // or later: stamped when read
    appendFile(source, "line\n");
    // Runs normally until the line is due: an end seen before then came too early.
    // The end is seen before the clock is read, so an end seen with the clock still short of
    // the due instant surely came before it.
    bool early = false;
    eventually([&] {
        const bool ended = !tool->running();
        const auto now = std::chrono::steady_clock::now();
        early = early || (ended && now < due);
        return now >= due;
    });
    EXPECT_FALSE(early) << tool->standardError();
    EXPECT_TRUE(exitedWith(tool->wait(), 1));
    EXPECT_EQ(tool->standardError(), "Error: No such file or directory (os error 2)\n");
}

struct RunFailure {
    std::string name;
    std::string destination;
    std::string appended;
    std::string report;
};

TEST_F(EndToEnd, FailuresWhileRunningEndWithOneReportLine) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    const std::vector<RunFailure> cases = {
        {"invalid text", destination, "ok\n\xff\n", "stream did not contain valid UTF-8"},
        {"full device", "/dev/full", "line\n", "destination is not a regular file: \"/dev/full\""},
        {"directory", path("folder"), "line\n", "Is a directory (os error 21)"},
        {"pipe is refused", fifo, "line\n", "destination is not a regular file: \"" + fifo + "\""},
    };
    // A reader waits on the pipe, so only the check keeps the tool from writing to it.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(source, "start\n");
        destination = c.destination;
        auto tool = start("0");
        appendFile(source, c.appended);
        EXPECT_TRUE(exitedWith(tool->wait(), 1));
        EXPECT_EQ(tool->standardError(), "Error: " + c.report + "\n");
    }
    char chunk[64];
    EXPECT_EQ(::read(reader, chunk, sizeof chunk), 0);
    ::close(reader);
}

TEST_F(EndToEnd, SignalsEndItSilently) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        auto tool = start("3600");
        appendFile(source, "never written\n");
        ASSERT_TRUE(tool->waitUntilRead(source)); // the line waits in the queue
        tool->signal(number);
        EXPECT_TRUE(killedBy(tool->wait(), number));
        EXPECT_EQ(tool->standardError(), "");
        EXPECT_FALSE(exists(destination));
    }
}

// Idle costs nothing: no thread wakes up on its own, with an empty queue or with one line
// waiting an hour (its single timer is all there is).
TEST_F(EndToEnd, IdleToolNeverWakesUp) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime has a thread of its own that wakes periodically";
#endif
    auto tool = start("3600");
    ASSERT_NO_FATAL_FAILURE(testing::expectNoWakeUpsWhileIdle(*tool, source));
    EXPECT_FALSE(testing::exists(destination));
}

TEST_F(EndToEnd, ClosedStandardDescriptorsAreTakenByDevNull) {
    auto tool = start("0", {.closeStandardDescriptors = true});
    for (int fd = 0; fd <= 2; ++fd) {
        char link[256] = {};
        const std::string proc =
            "/proc/" + std::to_string(tool->pid()) + "/fd/" + std::to_string(fd);
        ASSERT_GT(::readlink(proc.c_str(), link, sizeof link - 1), 0);
        EXPECT_STREQ(link, "/dev/null");
    }
    appendFile(source, "through\n");
    EXPECT_TRUE(destinationHolds("through\n"));
}

// The kernel's event queue overflows while the tool is stopped, losing the modification of the
// line appended last; the overflow notice alone must make the tool read it.
TEST_F(EndToEnd, LineAppendedDuringAnEventOverflowArrives) {
    auto tool = start("0");
    tool->signal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return tool->stopped(); }));
    const int limit = std::stoi(readFile("/proc/sys/fs/inotify/max_queued_events"));
    for (int i = 0; i <= limit; ++i) {
        // Alternating records, so the kernel cannot merge them into one.
        int fd = ::open(source.c_str(), i % 2 ? O_RDONLY : O_WRONLY);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    appendFile(source, "after the overflow\n");
    tool->signal(SIGCONT);
    EXPECT_TRUE(destinationHolds("after the overflow\n"));
}

TEST_F(EndToEnd, WatchLimitsReportTheirErrors) {
    struct Limit {
        std::string setting;
        std::string report;
    };
    const std::vector<Limit> limits = {
        {"max_inotify_watches", "OS file watch limit reached. about [\"" + source + "\"]"},
        {"max_inotify_instances", "Too many open files (os error 24)"},
    };
    if (!exitedWith(runScript("unshare -Ur true", path("unshare.txt")), 0))
        GTEST_SKIP() << "user namespaces are not available here";
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.setting);
        const std::string script = "echo 0 > /proc/sys/user/" + limit.setting + " && exec " +
                                   TARNWICK_BINARY + " " + source + " " + destination + " 1";
        ToolProcess tool(
            {}, path("stderr.txt"),
            {.fullArgv = std::vector<std::string>{"unshare", "-Ur", "sh", "-c", script},
             .program = "/usr/bin/unshare"});
        EXPECT_TRUE(exitedWith(tool.wait(), 1));
        EXPECT_EQ(tool.standardError(), "Error: " + limit.report + "\n");
    }
}

// One instance too many for the user's inotify instances (128 by default): following the name,
// with or without a record, the tool says so once and goes on by looking at the files every
// second, seeing appends, truncations and a rename rotation.
TEST_F(EndToEnd, OutOfInotifyInstancesTheOperatorsModesPoll) {
    if (!exitedWith(runScript("unshare -Ur true", path("unshare.txt")), 0))
        GTEST_SKIP() << "user namespaces are not available here";
    const std::string state = path("state");
    for (const std::string& options :
         {std::string("--follow=name"), "--follow=name --state=" + state}) {
        SCOPED_TRACE(options);
        std::filesystem::remove(state);
        std::filesystem::remove(destination);
        std::filesystem::remove(path("app.log.1"));
        writeFile(source, "present at start-up\n");
        const std::string script = "echo 0 > /proc/sys/user/max_inotify_instances && exec " +
                                   std::string(TARNWICK_BINARY) + " " + options + " " + source +
                                   " " + destination + " 0";
        ToolProcess tool(
            {}, path("stderr.txt"),
            {.fullArgv = std::vector<std::string>{"unshare", "-Ur", "sh", "-c", script},
             .program = "/usr/bin/unshare"});
        const std::string notice =
            "inotify instance limit reached (fs.inotify.max_user_instances): polling \"" + source +
            "\" every 1 s\n";
        ASSERT_TRUE(eventually([&] { return tool.standardError() == notice || !tool.running(); }));
        ASSERT_TRUE(tool.running()) << tool.standardError();
        ASSERT_TRUE(tool.waitUntilFollowing(source));

        appendFile(source, "one\n");
        EXPECT_TRUE(eventually([&] { return readFile(destination) == "one\n"; }));
        ASSERT_EQ(::truncate(source.c_str(), 0), 0);
        const std::string truncated =
            "File truncation detected (size 0 < position 24), resetting reader\n";
        EXPECT_TRUE(eventually([&] { return tool.standardError() == notice + truncated; }))
            << tool.standardError();
        appendFile(source, "two\n");
        EXPECT_TRUE(eventually([&] { return readFile(destination) == "one\ntwo\n"; }));
        std::filesystem::rename(source, path("app.log.1"));
        writeFile(source, "new\n");
        appendFile(path("app.log.1"), "old\n");
        EXPECT_TRUE(eventually([&] {
            const std::string written = readFile(destination);
            return written == "one\ntwo\nnew\nold\n" || written == "one\ntwo\nold\nnew\n";
        })) << readFile(destination);
        EXPECT_EQ(tool.standardError(), notice + truncated);
        EXPECT_TRUE(tool.running());
    }
}

// Writers of every habit, with the tool paused and resumed throughout: the destination ends
// up with exactly the bytes appended, in order.
TEST_F(EndToEnd, NothingIsLostDuplicatedOrReordered) {
    for (const std::string delay : {"0", "1"}) {
        SCOPED_TRACE("delay " + delay);
        writeFile(source, "present at start-up\n");
        ::unlink(destination.c_str());
        relayUnderPauses(delay);
    }
}

void EndToEnd::relayUnderPauses(const std::string& delay) {
    auto tool = start(delay);
    std::atomic<int> pauses{0};
    // Only this thread reaps the tool, and not before the pauser has ended, so its id stays
    // the tool's while the pauser signals it.
    const pid_t pid = tool->pid();
    std::jthread pauser([&pauses, pid](std::stop_token stop) {
        while (!stop.stop_requested()) {
            ::kill(pid, SIGSTOP);
            std::this_thread::sleep_for(3ms);
            ::kill(pid, SIGCONT);
            ++pauses;
            std::this_thread::sleep_for(2ms);
        }
    });
    std::string expected;
    std::mt19937 random(42);
    int held = ::open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < 4000 || (pauses < 40 && std::chrono::steady_clock::now() < deadline); ++i) {
        const std::string line =
            "line " + std::to_string(i) + " caf\xc3\xa9 " + std::string(random() % 200, 'x') + "\n";
        expected += line;
        switch (random() % 3) {
        case 0:
            appendFile(source, line); // open, append, close
            break;
        case 1:
            ASSERT_EQ(::write(held, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            break;
        default: { // in two pieces, cut anywhere, even inside a character
            const std::size_t cut = random() % line.size();
            appendFile(source, line.substr(0, cut));
            appendFile(source, line.substr(cut));
        }
        }
    }
    ::close(held);
    pauser.request_stop();
    pauser.join();
    EXPECT_GE(pauses, 40);
    tool->signal(SIGCONT);
    EXPECT_TRUE(eventually([&] { return readFile(destination).size() >= expected.size(); }, 60s));
    EXPECT_TRUE(readFile(destination) == expected);
    EXPECT_EQ(tool->standardError(), "");
}

// A queue of 64 KiB against megabytes of lines in a burst: what does not fit waits in the file
// and comes out in order, nothing lost, in every mode. With a state file, a kill in the middle
// of it and a restart still give every line once.
TEST_F(EndToEnd, ASmallMemoryBudgetLosesNothingInEveryMode) {
    for (const testing::Mode& mode : testing::everyMode()) {
        SCOPED_TRACE(mode.name);
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            std::filesystem::remove_all(entry.path());
        writeFile(source, "present at start-up\n");
        std::vector<std::string> arguments = mode.options(path("state"));
        arguments.insert(arguments.end(), {"--memory=64K", source, destination, "1"});
        const auto run = [&] {
            auto tool = std::make_unique<ToolProcess>(arguments, path("stderr.txt"));
            EXPECT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
            return tool;
        };
        auto tool = run();
        std::string expected;
        const auto burst = [&](int from, int to) {
            std::string lines;
            for (int i = from; i < to; ++i)
                lines += "line " + std::to_string(i) + " caf\xc3\xa9 " +
                         std::string(static_cast<std::size_t>(i % 150), 'x') + "\n";
            appendFile(source, lines);
            expected += lines;
        };
        burst(0, 30'000);
        if (mode.state) {
            ASSERT_TRUE(eventually([&] { return testing::sizeOf(destination) > (1 << 20); }, 60s));
            tool->signal(SIGKILL);
            tool->wait();
            tool = run();
        }
        burst(30'000, 60'000);
        EXPECT_TRUE(
            eventually([&] { return testing::sizeOf(destination) >= expected.size(); }, 120s))
            << testing::sizeOf(destination) << " of " << expected.size() << " bytes";
        EXPECT_TRUE(readFile(destination) == expected);
        EXPECT_EQ(tool->standardError(), "");
        tool->signal(SIGTERM);
        tool->wait();
    }
}

// A batch fails while the source is read at full speed: one report line, status 1, and what
// reached the destination is a prefix of the source.
TEST_F(EndToEnd, BatchFailureDuringHeavyReadingIsReportedOnce) {
    auto tool = start("0", {.fileSizeLimit = 1 << 20});
    std::string expected;
    for (int i = 0; i < 4000 && tool->running(); ++i) {
        const std::string line = "busy line " + std::to_string(i) + std::string(900, '.') + "\n";
        expected += line;
        appendFile(source, line);
    }
    EXPECT_TRUE(exitedWith(tool->wait(), 1));
    EXPECT_EQ(tool->standardError(), "Error: File too large (os error 27)\n");
    const std::string written = readFile(destination);
    EXPECT_EQ(written.size(), 1u << 20);
    EXPECT_TRUE(expected.starts_with(written));
}

TEST_F(EndToEnd, KilledToolLeavesAPrefixOfTheSource) {
    auto tool = start("0");
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string line = "record " + std::to_string(i) + "\n";
        expected += line;
        appendFile(source, line);
        if (i == 1500) {
            ASSERT_TRUE(eventually([&] { return !readFile(destination).empty(); }));
        }
    }
    tool->signal(SIGKILL);
    EXPECT_TRUE(killedBy(tool->wait(), SIGKILL));
    const std::string written = readFile(destination);
    EXPECT_FALSE(written.empty());
    EXPECT_TRUE(expected.starts_with(written));
}

// Large files, on tmpfs so they cost memory instead of disk time.
class LargeEndToEnd : public EndToEnd {
  protected:
    void SetUp() override {
        char pattern[] = "/dev/shm/tarnwick-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        source = path("app.log");
        destination = path("delayed.log");
        writeFile(source, "present at start-up\n");
    }

    // Appends `count` bytes of `byte` in writes of at most 64 MiB.
    void appendMany(std::uint64_t count, char byte) {
        const std::string chunk(64 << 20, byte);
        for (; count > 0; count -= std::min<std::uint64_t>(count, chunk.size()))
            appendFile(source, chunk.substr(0, std::min<std::uint64_t>(count, chunk.size())));
    }

    // Whether the destination has become the source less what it held at start-up.
    bool destinationCopiesTheSource(std::chrono::seconds limit) {
        const std::uint64_t skipped = std::string("present at start-up\n").size();
        auto sizeOf = [](const std::string& file) {
            struct stat status;
            return ::stat(file.c_str(), &status) == 0 ? std::uint64_t(status.st_size) : 0;
        };
        if (!eventually([&] { return sizeOf(destination) + skipped >= sizeOf(source); }, limit))
            return false;
        const std::string command =
            "cmp -s -i " + std::to_string(skipped) + ":0 " + source + " " + destination;
        return exitedWith(runScript(command, path("cmp.txt"), 300s), 0);
    }
};

// A queue a few bytes short of its budget, then a line written in three parts, the second far
// larger than the room: the line's first part is queued, the rest waits in the file until
// released lines make room, and the line arrives whole.
TEST_F(LargeEndToEnd, LineNearTheBudgetIsNeverSpliced) {
    auto tool = start("2");
    std::string fill;
    while (fill.size() < (std::uint64_t{1} << 30) - 100 - 1000)
        fill += std::string(999, 'f') + "\n";
    fill += std::string((std::uint64_t{1} << 30) - 100 - fill.size() - 1, 'g') + "\n";
    appendFile(source, fill);
    fill = {};
    ASSERT_TRUE(tool->waitUntilRead(source));
    appendFile(source, "HEAD-");
    ASSERT_TRUE(tool->waitUntilRead(source));
    appendMany(20 << 20, 'M');
    appendFile(source, "-TAIL\nafter\n");
    EXPECT_TRUE(destinationCopiesTheSource(std::chrono::seconds(180)));
    EXPECT_TRUE(tool->running());
    EXPECT_EQ(tool->standardError(), "");
}

// A 2 GiB line, twice the budget, written as a busy writer would: the tool saw its start at the
// end of the file, so it relays the whole of it, never a spliced part.
TEST_F(LargeEndToEnd, HugeLineArrivesWhole) {
    auto tool = start("5");
    appendFile(source, "before\n" + std::string(1 << 20, 'h'));
    ASSERT_TRUE(tool->waitUntilRead(source));
    appendMany((std::uint64_t{2} << 30) - (1 << 20), 'h');
    appendFile(source, "\nafter\n");
    EXPECT_TRUE(destinationCopiesTheSource(std::chrono::seconds(300)));
    EXPECT_EQ(tool->standardError(), "");
}

} // namespace
} // namespace tarnwick
