// How late lines reach the destination beyond their release instant, against a bare timer woken
// at instants spaced the same way, in paired rounds (alternating order, the same count each).
//   build/bench/bench/lateness_timer [--lines 100] [--rounds 5] [--dir /dev/shm] [--busy 0]
// Both are observed the same way: a watcher thread blocks in read(2) on an inotify watch
// (IN_MODIFY) of the file that receives the lines, created empty beforehand, and takes the
// instant it wakes as the arrival of every whole line the file then holds beyond those counted.
// tarnwick runs with delay 1 while 32-byte lines are appended to its source at random intervals
// of 1-50 ms (absolute instants); a line's lateness is its arrival minus (the instant its append
// began + 1 s). A line is stamped when read, no earlier than its append, so this over-states
// the lateness beyond the stamp by the reading lag; an arrival before append + 1 s is early.
// The timer is a child process that sleeps with clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME)
// to instants spaced like the appends (the same seed), starting 1 s after the round does, and
// at each wake appends one 32-byte line to its file with one write(2); a line's lateness is its
// arrival minus its instant. The line carries the child's own wake lateness, printed as well.
// `--busy N` keeps N busy loops running through both measurements.
#include "bench_support.hpp"

#include <atomic>
#include <poll.h>
#include <random>
#include <sys/inotify.h>
#include <thread>

namespace {

constexpr std::size_t LineLength = 32;
constexpr auto Delay = std::chrono::seconds(1);

struct Lateness {
    std::vector<double> values; // seconds
    std::vector<double> wakes;  // the timer's own wake lateness, seconds
    int early = 0;
    int missing = 0;
};

// The offsets from the start of a round at which lines are appended: 1-50 ms apart.
std::vector<bench::Clock::duration> offsets(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<bench::Clock::duration> result;
    bench::Clock::duration at{};
    for (int i = 0; i < count; ++i) {
        result.push_back(at);
        at += std::chrono::milliseconds(1 + random() % 50);
    }
    return result;
}

// Waits for `due.size()` lines to arrive in `path`, watched by `watch`, and takes each one's
// lateness beyond its due instant. `due[i]` is read once line i has arrived.
Lateness watchArrivals(int watch, const std::string& path,
                       const std::vector<std::atomic<bench::Clock::rep>>& due) {
    Lateness late;
    char buffer[4096];
    pollfd ready{watch, POLLIN, 0};
    while (late.values.size() < due.size()) {
        if (::poll(&ready, 1, 10000) <= 0 || ::read(watch, buffer, sizeof buffer) <= 0)
            break;
        const auto now = bench::Clock::now();
        const std::size_t arrived =
            std::min<std::size_t>(bench::sizeOf(path) / LineLength, due.size());
        while (late.values.size() < arrived) {
            const bench::Clock::time_point instant(
                bench::Clock::duration(due[late.values.size()].load(std::memory_order_acquire)));
            const double value = std::chrono::duration<double>(now - instant).count();
            late.early += value < 0;
            late.values.push_back(value);
        }
    }
    late.missing = static_cast<int>(due.size() - late.values.size());
    return late;
}

int watchFile(const std::string& path) {
    bench::writeWhole(path, "", O_TRUNC);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, path.c_str(), IN_MODIFY);
    return watch;
}

Lateness measureTool(const std::string& dir, const std::vector<bench::Clock::duration>& at) {
    const std::string source = dir + "/source.log";
    const std::string destination = dir + "/destination.log";
    bench::writeWhole(source, "start\n", O_TRUNC);
    const int watch = watchFile(destination);
    const pid_t pid = bench::spawn({TARNWICK_BINARY, source, destination, "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // set-up

    std::vector<std::atomic<bench::Clock::rep>> due(at.size());
    std::jthread writer([&] {
        const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
        const auto start = bench::Clock::now();
        for (std::size_t i = 0; i < at.size(); ++i) {
            char line[LineLength + 1];
            std::snprintf(line, sizeof line, "line %026zu\n", i);
            bench::sleepUntil(start + at[i]);
            due[i].store((bench::Clock::now() + Delay).time_since_epoch().count(),
                         std::memory_order_release);
            if (::write(fd, line, LineLength) != static_cast<ssize_t>(LineLength))
                std::exit(1);
        }
        ::close(fd);
    });
    Lateness late = watchArrivals(watch, destination, due);
    writer.join();
    bench::stopAndMeasure(pid);
    ::close(watch);
    ::unlink(destination.c_str());
    return late;
}

Lateness measureTimer(const std::string& dir, const std::vector<bench::Clock::duration>& at) {
    const std::string path = dir + "/timer.log";
    const int watch = watchFile(path);
    const auto start = bench::Clock::now() + std::chrono::milliseconds(300) + Delay;
    std::vector<std::atomic<bench::Clock::rep>> due(at.size());
    for (std::size_t i = 0; i < at.size(); ++i)
        due[i].store((start + at[i]).time_since_epoch().count(), std::memory_order_relaxed);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        for (const auto offset : at) {
            bench::sleepUntil(start + offset);
            const auto wake = bench::Clock::now() - (start + offset);
            char line[LineLength + 1];
            std::snprintf(line, sizeof line, "wake %026lld\n",
                          static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(wake).count()));
            if (::write(fd, line, LineLength) != static_cast<ssize_t>(LineLength))
                ::_exit(1);
        }
        ::_exit(0);
    }
    Lateness late = watchArrivals(watch, path, due);
    ::waitpid(pid, nullptr, 0);
    ::close(watch);
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        long long nanoseconds = 0;
        while (std::fscanf(file, "wake %lld\n", &nanoseconds) == 1)
            late.wakes.push_back(double(nanoseconds) / 1e9);
        std::fclose(file);
    }
    ::unlink(path.c_str());
    return late;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * double(values.size() - 1))];
}

} // namespace

int main(int argc, char** argv) {
    const int count = std::stoi(bench::option(argc, argv, "--lines", "100"));
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    const std::string base = bench::option(argc, argv, "--dir", "/dev/shm");
    const int busy = std::stoi(bench::option(argc, argv, "--busy", "0"));
    const std::string dir = bench::temporaryFolder(base, "tarnwick-lateness");
    std::vector<pid_t> loops;
    for (int i = 0; i < busy; ++i)
        loops.push_back(bench::spawn({"sh", "-c", "while :; do :; done"}));

    std::vector<double> toolP50, toolP99, toolMax, timerP50, timerP99, timerMax, wakeP99, wakeMax;
    std::vector<double> p99Ratio, maxRatio;
    int early = 0, timerEarly = 0, missing = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto at = offsets(count, 1000u + static_cast<unsigned>(round));
        Lateness tool, timer;
        if (round % 2 == 0) {
            tool = measureTool(dir, at);
            timer = measureTimer(dir, at);
        } else {
            timer = measureTimer(dir, at);
            tool = measureTool(dir, at);
        }
        early += tool.early;
        timerEarly += timer.early;
        missing += tool.missing + timer.missing;
        toolP50.push_back(quantile(tool.values, 0.5) * 1e3);
        toolP99.push_back(quantile(tool.values, 0.99) * 1e3);
        toolMax.push_back(quantile(tool.values, 1.0) * 1e3);
        timerP50.push_back(quantile(timer.values, 0.5) * 1e3);
        timerP99.push_back(quantile(timer.values, 0.99) * 1e3);
        timerMax.push_back(quantile(timer.values, 1.0) * 1e3);
        wakeP99.push_back(quantile(timer.wakes, 0.99) * 1e3);
        wakeMax.push_back(quantile(timer.wakes, 1.0) * 1e3);
        p99Ratio.push_back(toolP99.back() / timerP99.back());
        maxRatio.push_back(toolMax.back() / timerMax.back());
    }
    for (pid_t loop : loops)
        bench::stopAndMeasure(loop);
    std::printf("delay 1, %d lines per round at 1-50 ms intervals, %s, %d busy loops, %d paired "
                "rounds\n",
                count, base.c_str(), busy, rounds);
    std::printf("tarnwick beyond the instant, ms: p50 %s\n", bench::spread(toolP50).c_str());
    std::printf("                                 p99 %s\n", bench::spread(toolP99).c_str());
    std::printf("                                 max %s\n", bench::spread(toolMax).c_str());
    std::printf("timer beyond the instant, ms:    p50 %s\n", bench::spread(timerP50).c_str());
    std::printf("                                 p99 %s\n", bench::spread(timerP99).c_str());
    std::printf("                                 max %s\n", bench::spread(timerMax).c_str());
    std::printf("timer wake, as it measured it, ms: p99 %s\n", bench::spread(wakeP99).c_str());
    std::printf("                                   max %s\n", bench::spread(wakeMax).c_str());
    std::printf("ratio tarnwick/timer: p99 %s\n", bench::spread(p99Ratio).c_str());
    std::printf("                      max %s\n", bench::spread(maxRatio).c_str());
    std::printf("lines written early: %d (timer %d); lines that never arrived: %d\n", early,
                timerEarly, missing);
    bench::removeTree(dir);
}
