// End to end: the delay window with a state file. Lines read before a restart in the same boot
// keep the instant they were due at, so a restart neither writes them early nor delays them
// again.

#include "support/test_support.hpp"
#include "support/tool_process.hpp"

#include <chrono>
#include <csignal>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::killedBy;
using testing::readFile;
using testing::ToolProcess;
using testing::writeFile;

class DelayWindow : public testing::RelayFolder {
  protected:
    std::unique_ptr<ToolProcess> run(const std::string& delay) {
        return std::make_unique<ToolProcess>(std::vector<std::string>{"--follow=name",
                                                                      "--state=" + state, source,
                                                                      destination, delay},
                                             path("stderr.txt"));
    }

    // When the destination first held `text`, looked at every 20 ms; none within `limit`.
    std::optional<Clock::time_point> arrivalOf(const std::string& text,
                                               std::chrono::milliseconds limit) {
        std::optional<Clock::time_point> seen;
        eventually(
            [&] {
                if (readFile(destination).find(text) != std::string::npos)
                    seen = Clock::now();
                return seen.has_value();
            },
            limit);
        return seen;
    }
};

struct Restart {
    const char* name;
    int signal;
    const char* delayAfter; // the restart's delay
    std::chrono::seconds earliest;
    std::chrono::seconds before;
};

class RestartKeepsDueInstants : public DelayWindow,
                                public ::testing::WithParamInterface<Restart> {};

// A line appended, the tool stopped 7 s later and started again at once: the line is due when it
// was due before the stop (12 s after it was read), not 12 s after the restart (19 s and more).
// After kill -9 alike, for a line read more than a record interval before it. A restart with a
// shorter delay finds the line overdue and writes it at once, never before that delay.
TEST_P(RestartKeepsDueInstants, TheLineArrivesWhenItWasDueBeforeTheRestart) {
    const Restart& c = GetParam();
    writeFile(source, "present at start-up\n");
    auto tool = run("12");
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(eventually([&] { return exists(state); }));
    const auto appended = Clock::now();
    appendFile(source, "the line\n");
    ASSERT_TRUE(tool->waitUntilRead(source));
    std::this_thread::sleep_until(appended + 7s);
    tool->signal(c.signal);
    EXPECT_TRUE(killedBy(tool->wait(), c.signal));
    ASSERT_FALSE(exists(destination)) << "written before the stop";

    tool = run(c.delayAfter);
    const auto arrived = arrivalOf("the line\n", 40s);
    ASSERT_TRUE(arrived) << tool->standardError();
    EXPECT_GE(*arrived - appended, c.earliest);
    EXPECT_LT(*arrived - appended, c.before);
    EXPECT_EQ(readFile(destination), "the line\n");
    EXPECT_EQ(tool->standardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Stops, RestartKeepsDueInstants,
                         ::testing::Values(Restart{"sigterm", SIGTERM, "12", 12s, 18s},
                                           Restart{"kill9", SIGKILL, "12", 12s, 18s},
                                           Restart{"shorter_delay_overdue", SIGTERM, "5", 7s, 11s}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace tarnwick
