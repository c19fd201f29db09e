#include "linux/fatal_stop.hpp"
#include "process/entry.hpp"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// With no descriptor left, the runtime cannot be built: a fatal stop names the error fully.
TEST(FatalStopDeathTest, RuntimeThatCannotBeBuiltStopsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto entry = [] {
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        const rlimit limit{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        char name[] = "tarnwick";
        char* argv[] = {name, nullptr};
        processEntry(1, argv);
    };
    EXPECT_EXIT(entry(), ::testing::KilledBySignal(SIGABRT),
                "thread '.*' \\([0-9]+\\) stopped at .*entry.cpp:[0-9]+:\n"
                "Failed building the Runtime: \\{ code: 24, kind: EMFILE, message: \"Too many "
                "open files\" \\}\n"
                "note: run with TARNWICK_BACKTRACE=1 to display a stack trace\n");
}

// Wherever a thread cannot be started, the report is the same line with the system's text.
TEST(FatalStopDeathTest, ThreadThatCannotStartStopsWithTheSystemsText) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(threadStartFailed(EAGAIN), ::testing::KilledBySignal(SIGABRT),
                "stopped at .*entry_test.cpp:[0-9]+:\n"
                "OS can't spawn worker thread: Resource temporarily unavailable\n");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers' allocators report impossible sizes themselves.
TEST(FatalStopDeathTest, ExhaustedMemoryNamesTheRequestedSize) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto allocate = [] {
        const rlimit limit{1 << 30, 1 << 30};
        ::setrlimit(RLIMIT_AS, &limit);
        void* volatile never = ::operator new (std::size_t{3} << 30); // volatile: not elided
        ::operator delete(never);
    };
    EXPECT_EXIT(allocate(), ::testing::KilledBySignal(SIGABRT),
                "memory allocation of 3221225472 bytes failed\n");
}
#endif

} // namespace
} // namespace tarnwick
