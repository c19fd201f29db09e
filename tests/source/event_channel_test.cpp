/*
 * Exercises the bounded channel that carries change events, or the watcher's failure, from a
 * sending end to a receiving end. Numbered events go in through the sender and come out of
 * tryReceive, so their order shows in their text. Where a send has to block, it runs on a second
 * thread while the test thread drains, closes or stops it. Both ends are built around the
 * fixture's parker, on which the receiver sleeps until a send wakes it.
 */
#include "source/event_channel.hpp"
#include "support/test_support.hpp"

#include <atomic>

namespace tarnwick {
namespace {

using testing::eventually;

ChangeEvent numbered(int n) {
    return {ChangeKind::modify, ChangeDetail::data, {std::to_string(n)}, false};
}

class EventChannelTest : public ::testing::Test {
  protected:
    Parker parker = *Parker::create();
};

TEST_F(EventChannelTest, DeliversInOrderThenReportsClosed) {
    auto [sender, receiver] = EventChannel::create(parker);
    EXPECT_EQ(receiver.readiness(), EventReceiver::Readiness::empty);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sender.send(numbered(i)).has_value());
    { EventSender gone = std::move(sender); }
    // Closing does not discard what is queued: readiness stays ready for all three events and
    // turns closed only when the last is taken.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(receiver.readiness(), EventReceiver::Readiness::ready);
        EXPECT_EQ(receiver.tryReceive()->value().paths.front(), std::to_string(i));
    }
    EXPECT_EQ(receiver.readiness(), EventReceiver::Readiness::closed);
    EXPECT_FALSE(receiver.tryReceive().has_value());
}

// The watcher's failure travels behind the events sent before it, so none of them is lost.
TEST_F(EventChannelTest, CarriesTheWatcherFailureInOrder) {
    auto [sender, receiver] = EventChannel::create(parker);
    ASSERT_TRUE(sender.send(numbered(0)).has_value());
    ASSERT_TRUE(sender.send(std::unexpected(RelayError::fromErrno(EIO))).has_value());
    EXPECT_EQ(receiver.tryReceive()->value().paths.front(), "0");
    // Two layers: the outer one tells whether anything was taken, the inner one whether it is an
    // event or the failure.
    auto failed = receiver.tryReceive();
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().message(), "Input/output error (os error 5)");
}

// A full channel holds its producer back; taking one event lets exactly one more in.
TEST_F(EventChannelTest, FullChannelBlocksTheSenderUntilAPlaceFrees) {
    auto [sender, receiver] = EventChannel::create(parker);
    for (std::size_t i = 0; i < EventChannelCapacity; ++i)
        ASSERT_TRUE(sender.send(numbered(static_cast<int>(i))).has_value());
    std::atomic<bool> sent{false};
    std::jthread producer([&, &s = sender] { sent = s.send(numbered(-1)).has_value(); });
    // Time for the producer to reach the full channel. On a slow machine it may not have started,
    // and then the next check passes without proving the wait; it cannot fail falsely.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent);
    EXPECT_EQ(receiver.tryReceive()->value().paths.front(), "0");
    ASSERT_TRUE(eventually([&] { return sent.load(); }));
    producer.join();
    for (std::size_t i = 1; i < EventChannelCapacity; ++i)
        receiver.tryReceive();
    EXPECT_EQ(receiver.tryReceive()->value().paths.front(), "-1");
}

TEST_F(EventChannelTest, SendFailsOnceTheReceiverHasGoneEvenWhileWaiting) {
    auto [sender, receiver] = EventChannel::create(parker, 1);
    ASSERT_TRUE(sender.send(numbered(0)).has_value());
    std::optional<std::expected<void, WatchResult>> outcome;
    std::atomic<bool> done{false};
    std::jthread producer([&, &s = sender] {
        outcome = s.send(numbered(7));
        done = true;
    });
    // The sender should be waiting by now, yet the test holds either way: a send begun after the
    // receiver has gone fails too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    { EventReceiver gone = std::move(receiver); }
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    producer.join();
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error()->paths.front(), "7"); // the event is handed back
    EXPECT_FALSE(sender.send(numbered(8)).has_value());
}

TEST_F(EventChannelTest, StopRequestReleasesABlockedSender) {
    auto [sender, receiver] = EventChannel::create(parker, 1);
    ASSERT_TRUE(sender.send(numbered(0)).has_value());
    std::atomic<bool> done{false};
    std::jthread producer([&, &s = sender](std::stop_token stop) {
        EXPECT_FALSE(s.send(numbered(1), stop).has_value());
        done = true;
    });
    // No sleep first: the stop may arrive before the send or during its wait, and with the only
    // place taken both must end in failure.
    producer.request_stop();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
}

// The first event into an empty channel wakes a receiver parked in it.
TEST_F(EventChannelTest, SendWakesTheParkedReceiver) {
    auto [sender, receiver] = EventChannel::create(parker);
    std::jthread producer([&, &s = sender] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)s.send(numbered(1));
    });
    // Readiness is checked again after each park, so a wake without an event does no harm.
    while (receiver.readiness() != EventReceiver::Readiness::ready)
        parker.park(std::nullopt);
    EXPECT_EQ(receiver.tryReceive()->value().paths.front(), "1");
}

} // namespace
} // namespace tarnwick
