#include "relay/status_report.hpp"
#include "text/messages.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

class RecordingObserver final : public RelayObserver {
  public:
    void ready() override { said.push_back("ready"); }
    void status(const RelayStatus& status) override {
        said.push_back(serviceStatus(status.waitingBytes, status.inSourceBytes, status.nextDueSecs,
                                     status.relayedBytes, status.lagSecs));
    }
    void stopping() override { said.push_back("stopping"); }
    std::vector<std::string> said;
};

const Instant Start = Instant{} + 1000s;

TEST(StatusReport, ReportsAChangeAtMostOnceASecondAndWakesOnlyToReportOne) {
    RecordingObserver observer;
    ReleaseQueue queue;
    StatusReport report(&observer, queue, 10);
    report.ready(Start);
    ASSERT_EQ(observer.said,
              (std::vector<std::string>{"ready", "waiting 0 B; relayed 0 B; lag 10.0 s"}));

    // Nothing changed: nothing is said and the sleep is left as it was, however long.
    EXPECT_EQ(report.update(Start + 5s, std::nullopt), std::nullopt);
    EXPECT_EQ(report.update(Start + 5s, Start + 3600s), Start + 3600s);
    EXPECT_EQ(observer.said.size(), 2u);

    // A change a second or more after the last report is reported on that very pass.
    ASSERT_TRUE(queue.push("line\n", Start + 5s + 10s));
    EXPECT_EQ(report.update(Start + 5s, std::nullopt), std::nullopt);
    ASSERT_EQ(observer.said.size(), 3u);
    EXPECT_EQ(observer.said.back(), "waiting 5 B, next due in 10.0 s; relayed 0 B; lag 0.0 s");

    // A change within the second waits for it: the sleep is cut short to report it then...
    ASSERT_TRUE(queue.push("more\n", Start + 5s + 10s));
    EXPECT_EQ(report.update(Start + 5s + 200ms, Start + 15s), Start + 6s);
    EXPECT_EQ(report.update(Start + 5s + 300ms, std::nullopt), Start + 6s);
    // ...but never lengthened.
    EXPECT_EQ(report.update(Start + 5s + 300ms, Start + 5s + 500ms), Start + 5s + 500ms);
    EXPECT_EQ(observer.said.size(), 3u);
    EXPECT_EQ(report.update(Start + 6s, Start + 15s), Start + 15s);
    ASSERT_EQ(observer.said.size(), 4u);
    EXPECT_EQ(observer.said.back(), "waiting 10 B, next due in 9.0 s; relayed 0 B; lag 1.0 s");
    // Reported: the relay sleeps as it would have.
    EXPECT_EQ(report.update(Start + 6s, Start + 15s), Start + 15s);
    EXPECT_EQ(observer.said.size(), 4u);

    // Written by a batch: relayed grows, nothing waits, the lag is the delay.
    const TakenText taken = queue.takeDue(Start + 15s);
    EXPECT_EQ(taken.size(), 10u);
    queue.finishTaken();
    EXPECT_EQ(report.update(Start + 15s, std::nullopt), std::nullopt);
    EXPECT_EQ(observer.said.back(), "waiting 0 B; relayed 10 B; lag 10.0 s");
}

TEST(StatusReport, LateTextShowsALagBeyondTheDelayAndNeverDueTextNoTimes) {
    RecordingObserver observer;
    ReleaseQueue queue;
    StatusReport report(&observer, queue, 10);
    ASSERT_TRUE(queue.push("late\n", Start));
    EXPECT_EQ(
        report.statusAt(Start + 2500ms),
        (RelayStatus{.waitingBytes = 5, .nextDueSecs = 0.0, .relayedBytes = 0, .lagSecs = 12.5}));
    ReleaseQueue never;
    StatusReport huge(&observer, never, UINT64_MAX);
    ASSERT_TRUE(never.push("never\n", Instant::max()));
    const RelayStatus status = huge.statusAt(Start);
    EXPECT_EQ(status.waitingBytes, 6u);
    EXPECT_FALSE(status.nextDueSecs);
}

TEST(StatusReport, WithoutAnObserverNothingIsComputedAndSleepsAreUntouched) {
    ReleaseQueue queue;
    StatusReport report(nullptr, queue, 10);
    report.ready(Start);
    ASSERT_TRUE(queue.push("line\n", Start + 10s));
    EXPECT_EQ(report.update(Start + 100ms, std::nullopt), std::nullopt);
    EXPECT_EQ(report.update(Start + 100ms, Start + 10s), Start + 10s);
}

TEST(ServiceStatus, ReadsAsAPersonWouldWriteIt) {
    EXPECT_EQ(byteAmount(0), "0 B");
    EXPECT_EQ(byteAmount(1023), "1023 B");
    EXPECT_EQ(byteAmount(1024), "1.0 KiB");
    EXPECT_EQ(byteAmount(118 * 1024 + 300), "118 KiB");
    EXPECT_EQ(byteAmount(1024 * 1024 - 1), "1024 KiB");
    EXPECT_EQ(byteAmount(std::uint64_t{123} * 1024 * 1024 * 1024 / 10), "12.3 GiB");
    EXPECT_EQ(byteAmount(UINT64_MAX), "16.0 EiB");
    EXPECT_EQ(serviceStatus(118 * 1024, 0, 4.24, std::uint64_t{123} * 1024 * 1024 * 1024 / 10, 600),
              "waiting 118 KiB, next due in 4.2 s; relayed 12.3 GiB; lag 600.0 s");
    EXPECT_EQ(serviceStatus(0, 0, std::nullopt, 5, 2), "waiting 0 B; relayed 5 B; lag 2.0 s");
    // A queue full, the rest left in the source.
    EXPECT_EQ(serviceStatus(std::uint64_t{64} << 20, std::uint64_t{12} << 30, 0.0, 0, 60),
              "waiting 64.0 MiB in memory and 12.0 GiB in the source, next due in 0.0 s; relayed "
              "0 B; lag 60.0 s");
    // Held: since when, and how much waits; nothing falls due while held.
    EXPECT_EQ(heldServiceStatus("2026-03-01T12:00:05Z", 118 * 1024, 0, 5),
              "held since 2026-03-01T12:00:05Z, 118 KiB waiting; relayed 5 B");
    EXPECT_EQ(heldServiceStatus("2026-03-01T12:00:05Z", std::uint64_t{64} << 20,
                                std::uint64_t{12} << 30, 0),
              "held since 2026-03-01T12:00:05Z, 64.0 MiB waiting in memory and 12.0 GiB in the "
              "source; relayed 0 B");
}

// A hold taken or lifted is a change, reported like any other.
TEST(StatusReport, TellsTheHold) {
    RecordingObserver observer;
    ReleaseQueue queue;
    StatusReport report(&observer, queue, 10);
    report.ready(Start);
    EXPECT_FALSE(report.statusAt(Start).heldSince);
    report.held(1'780'000'000);
    EXPECT_EQ(report.statusAt(Start).heldSince, 1'780'000'000);
    report.update(Start + 2s, std::nullopt);
    EXPECT_EQ(observer.said.size(), 3U);
    report.held(std::nullopt);
    EXPECT_FALSE(report.statusAt(Start + 4s).heldSince);
}

} // namespace
} // namespace tarnwick
