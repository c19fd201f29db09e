// Throughput end to end with delay 0: 256 MiB of 100-byte lines appended in one go, timed until
// all of it has reached the destination, for tarnwick and for `tail -n0 -f SOURCE >> DEST`.
// Files on tmpfs; the wait is driven by inotify, so measuring steals no processor time.
//   build/bench/bench/relay_throughput [MiB]
#include "bench_support.hpp"

#include <csignal>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

double relaySeconds(const std::string& dir, const std::string& text, bool useTail) {
    const std::string source = dir + "/source.log";
    const std::string destination = dir + "/destination.log";
    bench::writeWhole(source, "", O_TRUNC);
    ::unlink(destination.c_str());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (useTail) {
            const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::execlp("tail", "tail", "-n0", "-f", source.c_str(), nullptr);
        } else {
            ::execl(TARNWICK_BINARY, TARNWICK_BINARY, source.c_str(), destination.c_str(), "0",
                    nullptr);
        }
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // set-up
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CREATE);

    const auto start = bench::Clock::now();
    bench::writeWhole(source, text, O_APPEND);
    char events[4096];
    for (struct stat status{}; ::stat(destination.c_str(), &status) != 0 ||
                               static_cast<std::size_t>(status.st_size) < text.size();)
        if (::read(watch, events, sizeof events) <= 0)
            break;
    const double seconds = bench::secondsSince(start);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(watch);
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    const std::string text = bench::linesOf(mib << 20, 100);
    char pattern[] = "/dev/shm/tarnwick-throughput-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    std::vector<double> tool, tail;
    for (int run = 0; run < 3; ++run) {
        tool.push_back(relaySeconds(dir, text, false));
        tail.push_back(relaySeconds(dir, text, true));
    }
    const double gb = double(text.size()) / 1e9;
    const double t = bench::median(tool), f = bench::median(tail);
    std::printf("%zu MiB of 100-byte lines appended in one go, delay 0, tmpfs (median of 3)\n"
                "tarnwick:     %.3f s  %.2f GB/s\n"
                "tail -n0 -f:  %.3f s  %.2f GB/s\n"
                "speed ratio tarnwick/tail: %.2f\n",
                mib, t, gb / t, f, gb / f, f / t);
    std::system(("rm -rf " + dir).c_str());
}
