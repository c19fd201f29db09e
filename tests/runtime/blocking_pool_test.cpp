/*
 * Runs small jobs on a BlockingPool and checks their results, how many threads it starts, and what
 * a job reports when shutdown comes before it ran. Pool and waits share the fixture's Parker,
 * whose own deadline and wake-up are checked last.
 */
#include "runtime/blocking_pool.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <thread>

namespace tarnwick {
namespace {

class BlockingPoolTest : public ::testing::Test {
  protected:
    Parker parker = *Parker::create();
};

// Each job is waited for before the next is submitted, so one thread is enough for all twenty.
TEST_F(BlockingPoolTest, RunsJobsAndReusesItsThread) {
    BlockingPool pool(parker);
    for (int i = 0; i < 20; ++i) {
        auto job = pool.submit<int>([i] { return i * i; });
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->wait(parker), i * i);
    }
    EXPECT_EQ(pool.threadCount(), 1u);
}

TEST_F(BlockingPoolTest, StartsThreadsOnDemandUpToItsLimit) {
    BlockingPool pool(parker, 3);
    // Holds every job until the threads are counted; otherwise early ones could finish and free
    // their threads for later ones.
    std::latch release(1);
    std::vector<Job<int>> jobs;
    for (int i = 0; i < 6; ++i)
        jobs.push_back(*pool.submit<int>([&release, i] {
            release.wait();
            return i;
        }));
    EXPECT_EQ(pool.threadCount(), 3u);
    release.count_down();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(jobs[static_cast<std::size_t>(i)].wait(parker), i);
}

TEST_F(BlockingPoolTest, JobNotStartedBeforeShutdownReportsItCouldNotFinish) {
    // Both handles live outside the pool's block, so they can still be asked once it is gone.
    std::optional<Job<int>> running;
    std::optional<Job<int>> queued;
    std::atomic<bool> queuedSubmitted{false};
    std::latch started(1);
    {
        BlockingPool pool(parker, 1);
        // The only thread stays busy until shutdown has abandoned the job queued behind it.
        running.emplace(*pool.submit<int>([&] {
            started.count_down();
            // The flag is tested first, so queued is not touched before the test thread has filled
            // it.
            while (!queuedSubmitted || !queued->finished())
                std::this_thread::yield();
            return 1;
        }));
        queued.emplace(*pool.submit<int>([] { return 2; }));
        queuedSubmitted = true;
        // Without this wait, shutdown could come before the first job had started.
        started.wait();
    } // shutdown abandons the queued job, then waits for the running one
    EXPECT_EQ(running->wait(parker), 1);
    EXPECT_EQ(queued->wait(parker), std::nullopt);
}

TEST_F(BlockingPoolTest, ParkerNeverWakesBeforeItsDeadline) {
    for (int i = 0; i < 20; ++i) {
        const Instant deadline = monotonicNow() + std::chrono::microseconds(300 + i * 50);
        parker.park(deadline);
        EXPECT_GE(monotonicNow(), deadline);
    }
    parker.wake(); // a wake-up given before anyone parks is kept for the next park
    // With no deadline, only the kept wake-up can end this park.
    parker.park(std::nullopt);
}

} // namespace
} // namespace tarnwick
