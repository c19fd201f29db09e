// How late lines reach the destination beyond their release instant, against how long
// `tail -n0 -f` takes to pass a line on at all, in paired rounds (alternating order). Lines are
// appended at random intervals of 1-50 ms.
//   build/bench/bench/release_latency [--lines 100] [--rounds 5] [--dir /dev/shm] [--busy 0]
// A line appended at A with delay D is due at its reading instant R + D, where R >= A, so
// arrival - (A + D) over-states the lateness beyond the instant by the reading lag. A line that
// arrives before A + D was early: the count is printed and must be 0.
#include "bench_support.hpp"

#include <csignal>
#include <random>
#include <sys/inotify.h>
#include <thread>

namespace {

constexpr std::size_t LineLength = 32;

struct Lateness {
    std::vector<double> values; // seconds
    int early = 0;
};

Lateness measure(const std::string& dir, bool useTail, int count, unsigned seed) {
    const std::string source = dir + "/source.log";
    const std::string destination = dir + "/destination.log";
    const double delay = useTail ? 0.0 : 1.0;
    bench::writeWhole(source, "start\n", O_TRUNC);
    ::unlink(destination.c_str());
    const pid_t pid = useTail ? bench::spawn({"tail", "-n0", "-f", source}, destination)
                              : bench::spawn({TARNWICK_BINARY, source, destination, "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // set-up

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CREATE);
    std::vector<bench::Clock::time_point> appended(static_cast<std::size_t>(count));
    std::jthread writer([&] {
        std::mt19937 random(seed);
        const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
        for (int i = 0; i < count; ++i) {
            char line[LineLength + 1];
            std::snprintf(line, sizeof line, "line %026d\n", i);
            appended[static_cast<std::size_t>(i)] = bench::Clock::now();
            if (::write(fd, line, LineLength) != static_cast<ssize_t>(LineLength))
                std::exit(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 50));
        }
        ::close(fd);
    });
    Lateness late;
    char buffer[4096];
    while (late.values.size() < static_cast<std::size_t>(count)) {
        if (::read(watch, buffer, sizeof buffer) <= 0)
            break;
        const auto now = bench::Clock::now();
        const std::size_t arrived = bench::sizeOf(destination) / LineLength;
        while (late.values.size() < arrived) {
            const double value =
                std::chrono::duration<double>(now - appended[late.values.size()]).count() - delay;
            late.early += value < 0;
            late.values.push_back(value);
        }
    }
    bench::stopAndMeasure(pid);
    ::close(watch);
    return late;
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * double(values.size() - 1))];
}

} // namespace

int main(int argc, char** argv) {
    const int count = std::stoi(bench::option(argc, argv, "--lines", "100"));
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    const std::string base = bench::option(argc, argv, "--dir", "/dev/shm");
    const int busy = std::stoi(bench::option(argc, argv, "--busy", "0"));
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/tarnwick-latency-XXXXXX", base.c_str());
    const std::string dir = ::mkdtemp(pattern);
    std::vector<pid_t> loops;
    for (int i = 0; i < busy; ++i)
        loops.push_back(bench::spawn({"sh", "-c", "while :; do :; done"}));

    std::vector<double> toolP50, toolP99, toolMax, tailP99, ratio;
    int early = 0;
    for (int round = 0; round < rounds; ++round) {
        const unsigned seed = 1000u + static_cast<unsigned>(round);
        Lateness tool, tail;
        if (round % 2 == 0) {
            tool = measure(dir, false, count, seed);
            tail = measure(dir, true, count, seed);
        } else {
            tail = measure(dir, true, count, seed);
            tool = measure(dir, false, count, seed);
        }
        early += tool.early;
        toolP50.push_back(quantile(tool.values, 0.5) * 1e3);
        toolP99.push_back(quantile(tool.values, 0.99) * 1e3);
        toolMax.push_back(quantile(tool.values, 1.0) * 1e3);
        tailP99.push_back(quantile(tail.values, 0.99) * 1e3);
        ratio.push_back(toolP99.back() / tailP99.back());
    }
    for (pid_t loop : loops)
        bench::stopAndMeasure(loop);
    std::printf("delay 1, %d lines per round at 1-50 ms intervals, %s, %d busy loops, %d paired "
                "rounds\n",
                count, base.c_str(), busy, rounds);
    std::printf("tarnwick beyond the instant, ms: p50 %s\n", bench::spread(toolP50).c_str());
    std::printf("                                 p99 %s\n", bench::spread(toolP99).c_str());
    std::printf("                                 max %s\n", bench::spread(toolMax).c_str());
    std::printf("tail -n0 -f append to arrival, ms: p99 %s\n", bench::spread(tailP99).c_str());
    std::printf("p99 ratio tarnwick/tail: %s\n", bench::spread(ratio).c_str());
    std::printf("lines written early: %d\n", early);
    bench::removeTree(dir);
}
