// The relay's scheduling with a clock the test owns and a small queue: hours of delay, a full
// queue and rotations take milliseconds and kilobytes. Real files, a real watcher and real
// batches; only time is simulated.
#include "relay/relay_loop.hpp"
#include "relay/release_writer.hpp"
#include "state/state_file.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendFile;
using testing::eventually;
using testing::readFile;
using testing::writeFile;

// Time moves only when the relay waits for it: when nothing wakes the relay within a moment of
// real time, the clock jumps to the instant it waits for.
class SimulatedClock final : public Clock {
  public:
    // A frozen clock does not move until thawed: nothing falls due, nothing is quiet for long.
    explicit SimulatedClock(bool frozen = false) : frozen_(frozen) {}
    void thaw() { frozen_ = false; }
    // Moves a frozen clock by hand.
    void step(std::chrono::nanoseconds by) { nanos_ += by.count(); }
    Instant now() const override { return Instant(Instant::duration(nanos_.load())); }
    void park(Parker& parker, std::optional<Instant> deadline) override {
        if (!deadline || frozen_) {
            // Thawing wakes nobody: look again now and then.
            parker.park(monotonicNow() + 5ms);
            return;
        }
        if (parker.park(monotonicNow() + 5ms))
            return;
        const auto target = deadline->time_since_epoch().count();
        if (target > nanos_.load())
            nanos_.store(target);
    }
    std::chrono::seconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::seconds>(Instant::duration(nanos_.load()));
    }

  private:
    std::atomic<bool> frozen_;
    std::atomic<Instant::rep> nanos_{0};
};

// Time moves only when the test steps it, and the relay parked on it stays parked until it is
// woken or the time it waits for is reached: it serves nothing a timer of its own would not.
class SleepingClock final : public Clock {
  public:
    Instant now() const override { return Instant(Instant::duration(nanos_.load())); }
    void park(Parker& parker, std::optional<Instant> deadline) override {
        while (!deadline || now() < *deadline)
            if (parker.park(monotonicNow() + 5ms))
                return;
    }
    void step(std::chrono::nanoseconds by) { nanos_ += by.count(); }

  private:
    std::atomic<Instant::rep> nanos_{std::chrono::nanoseconds(1h).count()};
};

// One relay on its own thread, stopped and joined at the end of the test.
class RunningRelay {
  public:
    RunningRelay(RelaySettings settings, Clock& clock, std::uint64_t budget) {
        auto runtime = Runtime::build();
        EXPECT_TRUE(runtime);
        runtime_ = std::move(*runtime);
        thread_ = std::jthread(
            [this, settings = std::move(settings), &clock, budget](std::stop_token stop) mutable {
                settings.memoryBudget = budget;
                RelayLoop relay(*runtime_, settings, {&clock, stop});
                ended_ = relay.run().message();
                done_ = true;
            });
    }
    ~RunningRelay() {
        thread_.request_stop();
        thread_.join();
        EXPECT_EQ(ended_, RelayStopped);
    }
    bool ended() const { return done_; }

  private:
    std::unique_ptr<Runtime> runtime_;
    std::string ended_;
    std::atomic<bool> done_{false};
    std::jthread thread_;
};

class RelayScheduleTest : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        source = path("app.log");
        destination = path("delayed.log");
    }
    RelaySettings settings(std::uint64_t delay, bool byName, bool withState) const {
        RelaySettings s;
        s.source = source;
        s.destination = destination;
        s.delaySecs = delay;
        s.follow = byName ? FollowMode::name : FollowMode::descriptor;
        if (withState)
            s.statePath = path("state");
        return s;
    }
    bool destinationHolds(const std::string& bytes) const {
        return eventually([&] { return readFile(destination) == bytes; }, 20s);
    }

    std::string source;
    std::string destination;
    SimulatedClock clock;
};

TEST_F(RelayScheduleTest, AnHourOfDelayPassesOnTheRelaysClock) {
    writeFile(source, "");
    RunningRelay relay(settings(3600, false, false), clock, 64 << 10);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(source); }));
    // The relay reads the line whenever it sees it; its clock then has an hour to go.
    std::this_thread::sleep_for(50ms);
    appendFile(source, "one\n");
    EXPECT_TRUE(destinationHolds("one\n"));
    EXPECT_GE(clock.elapsed(), 3600s);
}

// A line partly queued when the queue is full waits in the file; when the file is rotated away
// meanwhile, it is still read out (not retired while it waits for room) and due lines are
// written first, so room is made and nothing spins.
TEST_F(RelayScheduleTest, AFileWaitingForRoomIsReadOutAfterItsRotation) {
    constexpr std::size_t Budget = 64 << 10;
    writeFile(source, "");
    SimulatedClock held(true);
    RunningRelay relay(settings(3600, true, false), held, Budget);
    std::this_thread::sleep_for(50ms);
    // A line left open at the end of the file, its start filling all but 50 bytes of the queue.
    const std::string start(Budget - 50, 'a');
    appendFile(source, start);
    std::this_thread::sleep_for(50ms);
    const std::string rest = std::string(100, 'b') + "\n";
    appendFile(source, rest);
    std::this_thread::sleep_for(50ms);
    std::filesystem::rename(source, path("app.log.1"));
    writeFile(source, "");
    std::this_thread::sleep_for(100ms);
    held.thaw();
    EXPECT_TRUE(destinationHolds(start + rest)) << readFile(destination).size();
    appendFile(source, "new 1\n");
    EXPECT_TRUE(destinationHolds(start + rest + "new 1\n")) << readFile(destination).size();
    EXPECT_FALSE(relay.ended());
}

// Fast rotations with a long delay: every file whose lines are not all written stays in the
// record, however many there are, so a restart finds them all.
TEST_F(RelayScheduleTest, TheRecordHoldsEveryFileInFlight) {
    writeFile(source, "");
    SimulatedClock frozen(true);
    RunningRelay relay(settings(3600, true, true), frozen, 1 << 20);
    std::this_thread::sleep_for(50ms);
    constexpr int Rotations = 12;
    for (int i = 1; i <= Rotations; ++i) {
        appendFile(source, "line of file " + std::to_string(i) + "\n");
        std::filesystem::rename(source, path("app.log." + std::to_string(i)));
        writeFile(source, "");
        // Each new file must be adopted before the next rotation for the test to know it.
        ASSERT_TRUE(eventually([&] {
            auto loaded = StateFile::read(path("state"));
            return loaded && loaded->record.sources.size() == static_cast<std::size_t>(i + 1);
        })) << "rotation "
            << i;
    }
    auto loaded = StateFile::read(path("state"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->record.sources.size(), static_cast<std::size_t>(Rotations + 1));
}

// With a state file, what is read is recorded at the wake-up that read it, once half a record
// interval has passed since the last record, rather than on a timer of its own: a stream of
// reads about an interval apart costs no wake-up for its records. The clock stands still after
// each step, so no timer could do it.
TEST_F(RelayScheduleTest, WhatIsReadIsRecordedAtTheWakeUpThatReadsIt) {
    writeFile(source, "");
    SimulatedClock frozen(true);
    frozen.step(1h);
    RunningRelay relay(settings(3600, false, true), frozen, 1 << 20);
    const auto recordedSize = [&](std::uint64_t size, std::chrono::milliseconds limit = 20s) {
        return eventually(
            [&] {
                auto loaded = StateFile::read(path("state"));
                return loaded && !loaded->record.sources.empty() &&
                       loaded->record.sources.back().size == size &&
                       !loaded->record.sources.back().read.empty() &&
                       loaded->record.sources.back().read.back().end == size;
            },
            limit);
    };
    // Appended until the relay follows the file and has recorded a reading: the first may come
    // before it does.
    std::string written;
    do {
        frozen.step(RecordInterval);
        written += "early\n";
        appendFile(source, "early\n");
    } while (!recordedSize(written.size(), 1s));
    for (const std::string line : {"second\n", "third\n"}) {
        frozen.step(RecordInterval * 6 / 10);
        appendFile(source, line);
        written += line;
        EXPECT_TRUE(recordedSize(written.size())) << line;
    }
    EXPECT_EQ(readFile(destination), "");
}

// What a batch wrote is recorded within RecordLagLimit of it when no read's wake-up records it
// sooner (a record less than half an interval old is not stored again at once), even with the
// next line due long after: the record never lags the destination by more.
TEST_F(RelayScheduleTest, WhatABatchWroteIsRecordedWithinTheLagLimit) {
    writeFile(source, "");
    SleepingClock sleeping;
    RunningRelay relay(settings(10, false, true), sleeping, 1 << 20);
    const auto recorded = [&](std::uint64_t read, std::uint64_t written,
                              std::chrono::milliseconds limit = 20s) {
        return eventually(
            [&] {
                auto loaded = StateFile::read(path("state"));
                return loaded && !loaded->record.sources.empty() &&
                       loaded->record.sources.back().size == read &&
                       loaded->record.sources.back().offset == written;
            },
            limit);
    };
    // Appended once the start is recorded: read at once or on its event, at the clock's
    // instant. Recorded by a record interval after its reading; then it falls due and is
    // written, and, nothing waiting, the record says so at once.
    ASSERT_TRUE(eventually([&] { return testing::exists(path("state")); }));
    const std::string written = "a\n";
    appendFile(source, written);
    while (!recorded(written.size(), 0, 1s))
        sleeping.step(RecordInterval);
    sleeping.step(11s);
    ASSERT_TRUE(recorded(written.size(), written.size()));
    // A line read and recorded; a second read 200 ms before the first falls due, recorded at
    // its own wake-up.
    appendFile(source, "b\n");
    while (!recorded(written.size() + 2, written.size(), 1s))
        sleeping.step(RecordInterval);
    auto loaded = StateFile::read(path("state"));
    ASSERT_TRUE(loaded && !loaded->record.sources.back().read.empty());
    const Instant due =
        Instant(Instant::duration(loaded->record.sources.back().read.back().readNanos)) + 10s;
    sleeping.step(due - 200ms - sleeping.now());
    appendFile(source, "c\n");
    ASSERT_TRUE(recorded(written.size() + 4, written.size()));
    sleeping.step(200ms);
    ASSERT_TRUE(eventually([&] { return readFile(destination) == written + "b\n"; }));
    // The relay sleeps until the limit: nothing else is due before it. (A wake-up of its own,
    // such as the append's last inotify event served late, may record it sooner.)
    sleeping.step(RecordLagLimit);
    EXPECT_TRUE(recorded(written.size() + 4, written.size() + 2));
}

// Hours of delay and a queue of 64 KiB against megabytes of lines, with a rotation in the middle
// when following the name: the lines beyond the queue wait in the files and come out in order,
// each once, in every mode.
TEST_F(RelayScheduleTest, AFullQueueLosesNothingInEveryMode) {
    for (const auto& [byName, withState] : {std::pair(false, false), std::pair(true, false),
                                            std::pair(false, true), std::pair(true, true)}) {
        SCOPED_TRACE(std::string(byName ? "by name" : "by descriptor") +
                     (withState ? ", with a state file" : ""));
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            std::filesystem::remove_all(entry.path());
        writeFile(source, "");
        SimulatedClock simulated;
        RunningRelay relay(settings(3600, byName, withState), simulated, 64 << 10);
        // Appended until the relay follows the file: the first probes may come before it does.
        while (readFile(destination).empty()) {
            appendFile(source, "probe\n");
            eventually([&] { return !readFile(destination).empty(); }, 200ms);
        }
        appendFile(source, "following\n");
        ASSERT_TRUE(eventually([&] { return readFile(destination).ends_with("following\n"); }));
        std::string expected = readFile(destination);
        for (int chunk = 0; chunk < 40; ++chunk) {
            std::string lines;
            for (int line = 0; line < 2000; ++line)
                lines += "chunk " + std::to_string(chunk) + " line " + std::to_string(line) +
                         " of the busy log\n";
            appendFile(source, lines);
            expected += lines;
            if (byName && chunk == 20) {
                std::filesystem::rename(source, path("app.log.1"));
                writeFile(source, "");
            }
        }
        const bool held = destinationHolds(expected);
        const std::string got = readFile(destination);
        std::size_t same = 0;
        while (same < got.size() && same < expected.size() && got[same] == expected[same])
            ++same;
        EXPECT_TRUE(held) << got.size() << " of " << expected.size() << " bytes, alike up to "
                          << same << ": " << got.substr(same > 40 ? same - 40 : 0, 100);
        EXPECT_FALSE(relay.ended());
    }
}

} // namespace
} // namespace tarnwick
