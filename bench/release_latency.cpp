// How late lines reach the destination beyond their release instant, against how long
// `tail -n0 -f` takes to pass a line on at all. Destinations on tmpfs.
//   build/bench/bench/release_latency [lines]
// A line appended at A with delay D is due at its reading instant R + D, where R >= A, so
// arrival - (A + D) over-states the lateness beyond the instant by the reading lag.
#include "bench_support.hpp"

#include <csignal>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr std::size_t LineLength = 32;

pid_t spawn(const std::vector<std::string>& argv, const std::string& stdoutPath) {
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!stdoutPath.empty()) {
            const int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Appends `count` lines 10 ms apart and returns, per line, arrival minus append, less `delay`.
std::vector<double> lateness(const std::string& dir, const std::vector<std::string>& argv,
                             const std::string& stdoutPath, double delay, int count) {
    const std::string source = dir + "/source.log";
    const std::string destination = dir + "/destination.log";
    bench::writeWhole(source, "start\n", O_TRUNC);
    ::unlink(destination.c_str());
    const pid_t pid = spawn(argv, stdoutPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // set-up

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CREATE);
    std::vector<bench::Clock::time_point> appended(static_cast<std::size_t>(count));
    std::vector<double> late;
    std::jthread writer([&] {
        const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
        for (int i = 0; i < count; ++i) {
            char line[LineLength + 1];
            std::snprintf(line, sizeof line, "line %026d\n", i);
            appended[static_cast<std::size_t>(i)] = bench::Clock::now();
            if (::write(fd, line, LineLength) != static_cast<ssize_t>(LineLength))
                std::exit(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
    });
    char buffer[4096];
    while (late.size() < static_cast<std::size_t>(count)) {
        if (::read(watch, buffer, sizeof buffer) <= 0)
            break;
        const auto now = bench::Clock::now();
        struct stat status;
        if (::stat(destination.c_str(), &status) != 0)
            continue;
        while (late.size() < static_cast<std::size_t>(status.st_size) / LineLength)
            late.push_back(std::chrono::duration<double>(now - appended[late.size()]).count() -
                           delay);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(watch);
    return late;
}

void report(const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[static_cast<std::size_t>(q * (values.size() - 1))] * 1e3;
    };
    std::printf("%-36s p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu lines)\n", name, at(0.5),
                at(0.99), values.back() * 1e3, values.size());
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::stoi(argv[1]) : 300;
    char pattern[] = "/dev/shm/tarnwick-latency-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string source = dir + "/source.log";
    const std::string destination = dir + "/destination.log";

    const auto tool = lateness(dir, {TARNWICK_BINARY, source, destination, "1"}, "", 1.0, count);
    const auto tail = lateness(dir, {"tail", "-n0", "-f", source}, destination, 0.0, count);
    report("tarnwick, delay 1: beyond the instant", tool);
    report("tail -n0 -f: append to arrival", tail);
    auto p99 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(0.99 * (v.size() - 1))];
    };
    std::printf("p99 ratio tarnwick/tail: %.2f\n", p99(tool) / p99(tail));
    std::system(("rm -rf " + dir).c_str());
}
