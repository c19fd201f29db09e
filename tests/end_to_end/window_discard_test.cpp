// End to end: while held, the operator drops what waits with --discard. Exactly what waited is
// never written, one notice names it, and what is appended afterwards is relayed as usual; a
// restart after the discard, stopped or killed, does not bring the dropped bytes back.

#include "state/hold_file.hpp"
#include "state/state_file.hpp"
#include "support/test_support.hpp"
#include "support/tool_process.hpp"
#include "text/messages.hpp"

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>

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

class WindowDiscard : public testing::RelayFolder {
  protected:
    // The state file's folder is the source's, watched for both.
    std::unique_ptr<ToolProcess> run(const std::string& memory = "1G") {
        return std::make_unique<ToolProcess>(
            std::vector<std::string>{"--follow=name", "--state=" + state, "--memory=" + memory,
                                     source, destination, "1"},
            path("stderr.txt"));
    }

    struct Answer {
        std::optional<int> status;
        std::string output;
        std::string errors;
    };
    // `tarnwick --hold=STATE`, `--release=STATE` or `--discard=STATE`, run to its end.
    Answer command(const std::string& option) {
        ToolProcess tool({option + "=" + state}, path("command-stderr.txt"));
        const auto status = tool.wait();
        return {status, tool.standardOutput(), tool.standardError()};
    }

    std::string notice(std::uint64_t from, std::uint64_t to) const {
        struct stat file {};
        EXPECT_EQ(::stat(source.c_str(), &file), 0);
        return "Discarded while held: " + std::to_string(to - from) + " bytes read from \"" +
               source + "\" are never relayed: device " + std::to_string(file.st_dev) + ", inode " +
               std::to_string(file.st_ino) + ", offsets " + std::to_string(from) + " to " +
               std::to_string(to) + "\n";
    }

    // The source without the bytes [from, to): all the destination may hold.
    std::string sourceWithout(std::uint64_t from, std::uint64_t to) const {
        std::string bytes = readFile(source);
        return bytes.erase(from, to - from);
    }
};

struct Waiting {
    const char* name;
    const char* memory;
    std::size_t lines; // 100-byte lines appended while held
    int stop;          // how the run is stopped after the discard
};

class DiscardWhatWaits : public WindowDiscard, public ::testing::WithParamInterface<Waiting> {};

// In memory only, or mostly in the source (a 64 KiB queue, 1 MB waiting): all of it is dropped,
// and nothing else.
TEST_P(DiscardWhatWaits, OnlyWhatTheNoticeNamesIsLostAcrossARestart) {
    const std::string start = "present at start-up\n";
    writeFile(source, start);
    auto tool = run(GetParam().memory);
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "kept\n");
    ASSERT_TRUE(eventually([&] { return readFile(destination) == "kept\n"; }));
    ASSERT_TRUE(exitedWith(command("--hold").status, 0));

    const std::uint64_t from = start.size() + 5;
    std::string secret;
    for (std::size_t i = 0; i < GetParam().lines; ++i)
        secret += "secret " + std::string(92, 'x') + "\n";
    appendFile(source, secret);
    const std::uint64_t to = from + secret.size();
    // Seen to its end: recorded as read, in memory or claimed in the source (whose descriptor
    // then stays where reading in has got).
    ASSERT_TRUE(eventually([&] {
        auto read = StateFile::read(state);
        return read && read->record.sources.back().size == to;
    }));

    const Answer answer = command("--discard");
    ASSERT_TRUE(exitedWith(answer.status, 0)) << answer.errors;
    EXPECT_EQ(answer.output, "Discarded: the tarnwick running on \"" + state +
                                 "\" dropped what waited; its notice names it\n");
    EXPECT_EQ(answer.errors, "");
    EXPECT_FALSE(exists(discardRequestPathOf(state)));
    EXPECT_EQ(tool->standardError(), notice(from, to));
    // Durable before the command returned.
    auto recorded = StateFile::read(state);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->record.sources.back().offset, to);

    // Stopped or killed while still held: the next run starts held, past what was dropped.
    tool->signal(GetParam().stop);
    EXPECT_TRUE(killedBy(tool->wait(), GetParam().stop));
    tool = run(GetParam().memory);
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "after 1\n");
    ASSERT_TRUE(tool->waitUntilRead(source));
    ASSERT_TRUE(exitedWith(command("--release").status, 0));
    ASSERT_TRUE(eventually([&] { return readFile(destination) == "kept\nafter 1\n"; }))
        << readFile(destination).size();
    appendFile(source, "after 2\n");
    ASSERT_TRUE(eventually([&] { return readFile(destination) == "kept\nafter 1\nafter 2\n"; }));
    // The source, less what was there before the first run and what the notice named.
    EXPECT_EQ(readFile(destination), sourceWithout(from, to).erase(0, start.size()));
    EXPECT_EQ(tool->standardError(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, DiscardWhatWaits,
    ::testing::Values(Waiting{"in_memory_then_sigterm", "1G", 3, SIGTERM},
                      Waiting{"in_memory_then_kill9", "1G", 3, SIGKILL},
                      Waiting{"mostly_in_the_source_then_sigterm", "64K", 10000, SIGTERM},
                      Waiting{"mostly_in_the_source_then_kill9", "64K", 10000, SIGKILL}),
    [](const auto& test) { return std::string(test.param.name); });

// After a discard the run goes on as before: lines appended while still held wait for the
// release, and a second discard drops only what came since the first.
TEST_F(WindowDiscard, WhatComesAfterADiscardIsRelayedOrDroppedByTheNext) {
    const std::string start = "present at start-up\n";
    writeFile(source, start);
    auto tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(exitedWith(command("--hold").status, 0));
    const std::uint64_t first = start.size();
    appendFile(source, "first secret\n");
    ASSERT_TRUE(tool->waitUntilRead(source));
    ASSERT_TRUE(exitedWith(command("--discard").status, 0));
    const std::uint64_t kept = first + 13;
    appendFile(source, "kept while held\n");
    ASSERT_TRUE(tool->waitUntilRead(source));
    // Long past due, and still held: nothing is written.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(exists(destination) && !readFile(destination).empty());
    ASSERT_TRUE(exitedWith(command("--release").status, 0));
    ASSERT_TRUE(eventually([&] { return readFile(destination) == "kept while held\n"; }));

    ASSERT_TRUE(exitedWith(command("--hold").status, 0));
    const std::uint64_t second = kept + 16;
    appendFile(source, "second secret\n");
    ASSERT_TRUE(tool->waitUntilRead(source));
    ASSERT_TRUE(exitedWith(command("--discard").status, 0));
    ASSERT_TRUE(exitedWith(command("--release").status, 0));
    appendFile(source, "last\n");
    ASSERT_TRUE(eventually([&] { return readFile(destination) == "kept while held\nlast\n"; }));
    EXPECT_EQ(tool->standardError(), notice(first, kept) + notice(second, second + 14));
}

// A discard that drops a line's start leaves the destination on a whole line: only the record
// can tell that the file's text goes on inside a line. When that file goes (rotated and
// compressed while stopped) before its rest is read, the restart names the loss; the rest is
// never glued to the next file's first line.
TEST_F(WindowDiscard, TheRestOfALineWhoseStartWasDiscardedIsToldLostWhenItsFileGoes) {
    const std::string start = "present at start-up\n";
    writeFile(source, start);
    auto tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(exitedWith(command("--hold").status, 0));
    appendFile(source, "half-");
    const std::uint64_t read = start.size() + 5;
    ASSERT_TRUE(eventually([&] {
        auto recorded = StateFile::read(state);
        return recorded && recorded->record.sources.back().size == read;
    }));
    struct stat old {};
    ASSERT_EQ(::stat(source.c_str(), &old), 0);
    ASSERT_TRUE(exitedWith(command("--discard").status, 0));
    EXPECT_EQ(tool->standardError(), notice(start.size(), read));
    auto recorded = StateFile::read(state);
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded->record.sources.back().endsInsideALine);
    ToolProcess shown({"--show-state=" + state}, path("show-stderr.txt"));
    ASSERT_TRUE(exitedWith(shown.wait(), 0));
    EXPECT_NE(shown.standardOutput().find(ShownLineLeftOpen), std::string::npos)
        << shown.standardOutput();
    tool->signal(SIGTERM);
    EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));

    appendFile(source, "rest\nmore\n");
    ASSERT_EQ(::unlink(source.c_str()), 0); // rotated and compressed
    writeFile(source, "new 1\n");
    tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(exitedWith(command("--release").status, 0));
    ASSERT_TRUE(eventually([&] { return readFile(destination) == "new 1\n"; }))
        << readFile(destination);
    EXPECT_EQ(tool->standardError(), "Rotated source file not found beside \"" + source +
                                         "\" (device " + std::to_string(old.st_dev) + ", inode " +
                                         std::to_string(old.st_ino) + "): its lines after offset " +
                                         std::to_string(read) + " were not relayed\n");
}

TEST_F(WindowDiscard, IsRefusedUnlessHeldWithARunningInstance) {
    writeFile(source, "present at start-up\n");
    auto tool = run();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "relayed\n");
    Answer answer = command("--discard");
    EXPECT_TRUE(exitedWith(answer.status, 1));
    EXPECT_EQ(answer.output, "");
    EXPECT_EQ(answer.errors, "Error: state file \"" + state +
                                 "\" is not held: --discard drops what waits only while held\n");
    EXPECT_FALSE(exists(discardRequestPathOf(state)));
    // Refused, it changed nothing: the line is relayed.
    EXPECT_TRUE(eventually([&] { return readFile(destination) == "relayed\n"; }));
    tool->signal(SIGTERM);
    EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    EXPECT_EQ(tool->standardError(), "");

    ASSERT_TRUE(exitedWith(command("--hold").status, 0));
    answer = command("--discard");
    EXPECT_TRUE(exitedWith(answer.status, 1));
    EXPECT_EQ(answer.errors, "Error: no tarnwick runs on state file \"" + state +
                                 "\": nothing waits in memory to discard\n");
    EXPECT_FALSE(exists(discardRequestPathOf(state)));
    EXPECT_TRUE(exists(holdPathOf(state)));
}

} // namespace
} // namespace tarnwick
