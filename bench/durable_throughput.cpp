// End-to-end throughput to a durable destination, delay 0: tarnwick against
// `cat SOURCE > DEST && sync -d DEST` (cat, then fdatasync) of the same bytes into the same
// folder, in paired rounds (alternating order).
//   build/bench/bench/durable_throughput [--mib 1024] [--rounds 5] [--dir /work/benchtmp]
// The source is on tmpfs; the destination folder (created when missing) is meant to be on ext4,
// and its file system is printed. The tool is stopped (SIGSTOP) while the text is appended in
// one go, then continued and timed until its last batch is complete: the destination holds every
// byte and the tool has closed it, which it does only after fdatasync(2) has returned (an
// inotify watch on the folder counts the destination's opens and closes). The
// peer is timed from its start until it exits. Processor time comes from wait4's rusage: the
// tool's includes its start-up, the peer's its shell, cat and sync. The destination is removed
// after each run; nothing else is dropped (the page cache is left as it is).
#include "bench_support.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <thread>

namespace {

constexpr const char* DestinationName = "destination.log";

struct Run {
    double seconds;
    double cpuSeconds;
};

// Reads every event waiting on `watch` and counts the destination's opens and closes.
void countEvents(int watch, int& opens, int& closes) {
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_Q_OVERFLOW) {
                std::fprintf(stderr, "inotify queue overflow: the batches cannot be counted\n");
                std::exit(1);
            }
            if (event->len > 0 && std::strcmp(event->name, DestinationName) == 0) {
                opens += (event->mask & IN_OPEN) != 0;
                closes += (event->mask & IN_CLOSE) != 0;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

Run relayTool(const std::string& source, const std::string& destDir, const std::string& text) {
    const std::string destination = destDir + "/" + DestinationName;
    bench::writeWhole(source, "", O_TRUNC);
    const pid_t pid = bench::spawn({TARNWICK_BINARY, source, destination, "0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // set-up, not timed
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, destDir.c_str(), IN_OPEN | IN_CLOSE);

    ::kill(pid, SIGSTOP);
    bench::writeWhole(source, text, O_APPEND);
    const auto start = bench::Clock::now();
    ::kill(pid, SIGCONT);
    int opens = 0, closes = 0;
    bool whole = false;
    pollfd ready{watch, POLLIN, 0};
    for (;;) {
        if (::poll(&ready, 1, 60000) <= 0) {
            std::fprintf(stderr, "the destination stopped growing\n");
            std::exit(1);
        }
        countEvents(watch, opens, closes);
        // The batch that completes the destination was opened before the size was seen, so once
        // the events queued by then are counted, it is closed when the closes catch up.
        if (!whole && bench::sizeOf(destination) >= text.size()) {
            whole = true;
            countEvents(watch, opens, closes);
        }
        if (whole && opens == closes)
            break;
    }
    const double seconds = bench::secondsSince(start);
    ::close(watch);
    const double cpu = bench::stopAndMeasure(pid);
    ::unlink(destination.c_str());
    return {seconds, cpu};
}

Run relayPeer(const std::string& source, const std::string& destDir, const std::string& text) {
    const std::string destination = destDir + "/" + DestinationName;
    bench::writeWhole(source, text, O_TRUNC);
    const auto start = bench::Clock::now();
    const pid_t pid =
        bench::spawn({"sh", "-c", "cat \"$0\" > \"$1\" && sync -d \"$1\"", source, destination});
    rusage usage{};
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    const double seconds = bench::secondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bench::sizeOf(destination) != text.size())
        std::exit(1);
    ::unlink(destination.c_str());
    return {seconds, bench::processorSeconds(usage)};
}

const char* fileSystemOf(const std::string& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0)
        return "unknown";
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
        return "ext4";
    case 0x01021994:
        return "tmpfs";
    case 0x9123683E:
        return "btrfs";
    case 0x58465342:
        return "xfs";
    default:
        return "other";
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t mib = std::stoul(bench::option(argc, argv, "--mib", "1024"));
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    const std::string base = bench::option(argc, argv, "--dir", "/work/benchtmp");
    ::mkdir(base.c_str(), 0755);
    const std::string sourceDir = bench::temporaryFolder("/dev/shm", "tarnwick-durable");
    const std::string destDir = bench::temporaryFolder(base, "tarnwick-durable");
    const std::string source = sourceDir + "/source.log";
    const std::string text = bench::linesOf(mib << 20, 100);
    const double mb = double(text.size()) / 1e6;

    std::printf("%zu MiB of 100-byte lines appended at once, delay 0, source on tmpfs, "
                "destination in %s (%s); %d paired rounds\n",
                mib, base.c_str(), fileSystemOf(destDir), rounds);
    std::vector<double> ratio, cpuRatio, toolSpeed, peerSpeed, toolCpu, peerCpu;
    for (int round = 0; round < rounds; ++round) {
        Run tool{}, peer{};
        if (round % 2 == 0) {
            tool = relayTool(source, destDir, text);
            peer = relayPeer(source, destDir, text);
        } else {
            peer = relayPeer(source, destDir, text);
            tool = relayTool(source, destDir, text);
        }
        ratio.push_back(peer.seconds / tool.seconds);
        toolSpeed.push_back(mb / tool.seconds);
        peerSpeed.push_back(mb / peer.seconds);
        toolCpu.push_back(tool.cpuSeconds * 1e3 / mb);
        peerCpu.push_back(peer.cpuSeconds * 1e3 / mb);
        cpuRatio.push_back(tool.cpuSeconds / peer.cpuSeconds);
        std::printf("round %d: tarnwick %.0f MB/s, cat+sync %.0f MB/s\n", round + 1,
                    toolSpeed.back(), peerSpeed.back());
        std::fflush(stdout);
    }
    std::printf("tarnwick %.0f MB/s, cat+sync %.0f MB/s; speed ratio tarnwick/cat+sync %s\n",
                bench::median(toolSpeed), bench::median(peerSpeed), bench::spread(ratio).c_str());
    std::printf("CPU ms per MB: tarnwick %.2f, cat+sync %.2f; CPU ratio %s\n",
                bench::median(toolCpu), bench::median(peerCpu), bench::spread(cpuRatio).c_str());
    bench::removeTree(sourceDir);
    bench::removeTree(destDir);
}
