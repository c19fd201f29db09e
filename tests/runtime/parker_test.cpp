#include "runtime/parker.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

Parker made() {
    auto parker = Parker::create();
    EXPECT_TRUE(parker);
    return std::move(*parker);
}

// A wake-up given while nobody sleeps is kept for the next park, and taken by it.
TEST(Parker, AWakeUpIsKeptUntilTheNextPark) {
    Parker parker = made();
    parker.wake();
    EXPECT_TRUE(parker.park(monotonicNow() + 60s));
    EXPECT_FALSE(parker.park(monotonicNow() + 1ms)); // taken: the next park waits again
}

// However the deadline comes, a park never returns before it unless woken.
TEST(Parker, NeverReturnsBeforeItsDeadline) {
    Parker parker = made();
    const Instant deadline = monotonicNow() + 20ms;
    while (!parker.park(deadline) && monotonicNow() < deadline) {
    }
    EXPECT_GE(monotonicNow(), deadline);
}

// The deadline is a timer set for the instant itself: one set for an earlier park, whether it
// fired unread or a wake-up ended that park before it, never ends a later park early, nor one
// with no deadline.
TEST(Parker, AnEarlierParksTimerNeverEndsALaterPark) {
    Parker parker = made();
    for (const bool firedFirst : {true, false}) {
        SCOPED_TRACE(firedFirst ? "fired unread" : "ended early by a wake-up");
        if (firedFirst) {
            const Instant first = monotonicNow() + 5ms;
            while (monotonicNow() < first)
                EXPECT_FALSE(parker.park(first));
        } else {
            parker.wake();
            EXPECT_TRUE(parker.park(monotonicNow() + 5ms));
            std::this_thread::sleep_for(10ms); // its timer's instant passes
        }
        const Instant later = monotonicNow() + 50ms;
        EXPECT_FALSE(parker.park(later));
        EXPECT_GE(monotonicNow(), later);
    }
    (void)parker.park(monotonicNow() + 5ms); // a timer set, then passed
    std::jthread waker([&] {
        std::this_thread::sleep_for(50ms);
        parker.wake();
    });
    EXPECT_TRUE(parker.park(std::nullopt)); // the wake-up ended it, not the timer
}

// A watched descriptor ends a park while anything waits in it, and says so until it is read dry.
TEST(Parker, AReadableWatchedDescriptorEndsAParkUntilItIsRead) {
    Parker parker = made();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_TRUE(parker.watchForReading(ends[0]));
    EXPECT_FALSE(parker.park(monotonicNow() + 1ms));
    EXPECT_FALSE(parker.readable());

    std::jthread([&] { ASSERT_EQ(::write(ends[1], "xy", 2), 2); }).join();
    EXPECT_TRUE(parker.park(std::nullopt));
    EXPECT_TRUE(parker.readable());
    char byte;
    ASSERT_EQ(::read(ends[0], &byte, 1), 1);
    EXPECT_TRUE(parker.park(std::nullopt)); // one byte is still there
    ASSERT_EQ(::read(ends[0], &byte, 1), 1);
    EXPECT_FALSE(parker.park(monotonicNow() + 1ms));
    EXPECT_FALSE(parker.readable());

    int others[2];
    ASSERT_EQ(::pipe(others), 0);
    ASSERT_TRUE(parker.watchForReading(others[0])); // in place of the first
    ASSERT_EQ(::write(ends[1], "z", 1), 1);
    EXPECT_FALSE(parker.park(monotonicNow() + 1ms));
    ASSERT_EQ(::write(others[1], "z", 1), 1);
    EXPECT_TRUE(parker.park(std::nullopt));
    EXPECT_TRUE(parker.readable());

    ASSERT_TRUE(parker.watchForReading(-1));
    EXPECT_FALSE(parker.park(monotonicNow() + 1ms)); // no longer watched
    for (const int fd : {ends[0], ends[1], others[0], others[1]})
        ::close(fd);
}

} // namespace
} // namespace tarnwick
