// No line dropped at any delay: a writer appends 100-byte numbered lines at a steady rate while
// the tool holds them for the delay, beyond its memory budget whenever rate x delay is larger, so
// the rest must wait in the source and be read in later. Each round runs the tool and
// `tail -n0 -f SOURCE > DEST` under the same writer, in alternating order, and checks with cmp
// that the destination ends byte-identical to the source.
//   build/bench/bench/overflow_memory [--rate-mbps 30] [--seconds 60] [--delay 60]
//                                     [--memory SIZE] [--rounds 5] [--dir /dev/shm]
// The writer appends in 1 ms slices at absolute instants (a late wake is made up by the next
// slice), noting before each write the instant and the size the source has once it is done.
// Every 10 ms the destination's size is sampled: a byte there is early when the source did not
// hold it `delay` seconds before the sample (a line is stamped when read, which is after its
// write began), and the most bytes ever found early is printed; it must be 0. The peak resident
// size (VmHWM) of each follower is read just before it is stopped, once every byte has arrived
// or the wait has run out (delay + 30 s after the last append). `--memory` is passed to the tool
// as --memory=SIZE; without it the tool has its default budget, 1G.
#include "bench_support.hpp"

#include <atomic>
#include <iterator>
#include <thread>

namespace {

constexpr std::size_t LineLength = 100;

// The instant a write began and the size of the source once it was done.
struct Mark {
    bench::Clock::time_point at;
    std::uint64_t size;
};

// What the writer has appended so far, read by the sampler while the writer goes on.
struct Trace {
    std::vector<Mark> marks;            // sized before the writer starts, never reallocated
    std::atomic<std::size_t> count = 0; // marks published
    std::atomic<bool> done = false;
    bench::Clock::time_point start, last;

    // The size the source had reached by `instant`, counting a write from the moment it began.
    std::uint64_t sizeAt(bench::Clock::time_point instant) const {
        const std::size_t n = count.load(std::memory_order_acquire);
        const auto after = std::upper_bound(
            marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(n), instant,
            [](bench::Clock::time_point at, const Mark& mark) { return at < mark.at; });
        return after == marks.begin() ? 0 : std::prev(after)->size;
    }
};

void append(const std::string& source, std::uint64_t lines, std::uint64_t slices, Trace& trace) {
    const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
    std::string text;
    std::uint64_t written = 0;
    trace.start = bench::Clock::now();
    for (std::uint64_t slice = 1; slice <= slices; ++slice) {
        bench::sleepUntil(trace.start + std::chrono::milliseconds(slice));
        const std::uint64_t due = lines * slice / slices;
        text.clear();
        for (; written < due; ++written)
            bench::appendLine(text, written, LineLength);
        if (text.empty())
            continue;
        const std::size_t index = trace.count.load(std::memory_order_relaxed);
        trace.marks[index] = {bench::Clock::now(), written * LineLength};
        trace.count.store(index + 1, std::memory_order_release);
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0)
                std::exit(1);
            done += static_cast<std::size_t>(n);
        }
    }
    trace.last = bench::Clock::now();
    ::close(fd);
    trace.done.store(true, std::memory_order_release);
}

struct Outcome {
    bool identical = false;
    std::uint64_t earlyBytes = 0;
    double peakMiB = 0;
    double afterDueSeconds = 0; // from the last append + delay until every byte had arrived
    double writerMBps = 0;
};

Outcome follow(const std::string& dir, bool useTail, double mbps, int seconds, int delay,
               const std::string& memory) {
    const std::string source = dir + "/source.log";
    const std::string destination = dir + "/destination.log";
    bench::writeWhole(source, "", O_TRUNC);
    ::unlink(destination.c_str());
    std::vector<std::string> argv = {TARNWICK_BINARY};
    if (!memory.empty())
        argv.push_back("--memory=" + memory);
    argv.insert(argv.end(), {source, destination, std::to_string(delay)});
    const pid_t pid =
        useTail ? bench::spawn({"tail", "-n0", "-f", source}, destination) : bench::spawn(argv);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // set-up

    const auto lines = static_cast<std::uint64_t>(mbps * 1e6 * seconds / double(LineLength));
    const auto slices = static_cast<std::uint64_t>(seconds) * 1000;
    const std::uint64_t total = lines * LineLength;
    Trace trace;
    trace.marks.resize(slices);
    std::jthread writer([&] { append(source, lines, slices, trace); });

    const auto wait = useTail ? std::chrono::seconds(30) : std::chrono::seconds(delay + 30);
    const auto delayed = std::chrono::seconds(useTail ? 0 : delay);
    Outcome outcome;
    std::uint64_t arrived = 0;
    for (auto tick = bench::Clock::now();; tick += std::chrono::milliseconds(10)) {
        bench::sleepUntil(tick);
        arrived = bench::sizeOf(destination);
        const auto now = bench::Clock::now();
        const std::uint64_t allowed = trace.sizeAt(now - delayed);
        outcome.earlyBytes =
            std::max(outcome.earlyBytes, arrived > allowed ? arrived - allowed : 0);
        if (!trace.done.load(std::memory_order_acquire))
            continue;
        if (arrived >= total || now > trace.last + wait) {
            outcome.afterDueSeconds =
                std::chrono::duration<double>(now - (trace.last + delayed)).count();
            break;
        }
    }
    writer.join();
    outcome.peakMiB = double(bench::statusKiB(pid, "VmHWM")) / 1024;
    bench::stopAndMeasure(pid);
    outcome.identical = arrived == total && bench::sameBytes(source, destination);
    outcome.writerMBps =
        double(total) / 1e6 / std::chrono::duration<double>(trace.last - trace.start).count();
    ::unlink(destination.c_str());
    ::unlink(source.c_str());
    return outcome;
}

// A size as --memory reads it: a count of bytes, or of K, M or G (powers of 1024).
double budgetBytes(const std::string& size) {
    if (size.empty())
        return double(1 << 30);
    const char unit = size.back();
    const double count = std::stod(size);
    return unit == 'K'   ? count * 1024
           : unit == 'M' ? count * 1048576
           : unit == 'G' ? count * 1073741824
                         : count;
}

} // namespace

int main(int argc, char** argv) {
    const double mbps = std::stod(bench::option(argc, argv, "--rate-mbps", "30"));
    const int seconds = std::stoi(bench::option(argc, argv, "--seconds", "60"));
    const int delay = std::stoi(bench::option(argc, argv, "--delay", "60"));
    const std::string memory = bench::option(argc, argv, "--memory", "");
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    const std::string base = bench::option(argc, argv, "--dir", "/dev/shm");
    const std::string dir = bench::temporaryFolder(base, "tarnwick-overflow");
    const double budgetMiB = budgetBytes(memory) / 1048576;

    std::printf("%.0f MB/s of 100-byte lines for %d s, delay %d, budget %s (%.0f MiB), at most "
                "%.0f MiB waiting at once, files in %s; %d paired rounds\n",
                mbps, seconds, delay, memory.empty() ? "default" : memory.c_str(), budgetMiB,
                mbps * 1e6 * std::min(seconds, delay) / 1048576, base.c_str(), rounds);
    std::vector<double> toolPeak, tailPeak, perBudget, peakRatio, afterDue, rate;
    int toolIdentical = 0, tailIdentical = 0;
    std::uint64_t early = 0;
    for (int round = 0; round < rounds; ++round) {
        Outcome tool, tail;
        if (round % 2 == 0) {
            tool = follow(dir, false, mbps, seconds, delay, memory);
            tail = follow(dir, true, mbps, seconds, delay, memory);
        } else {
            tail = follow(dir, true, mbps, seconds, delay, memory);
            tool = follow(dir, false, mbps, seconds, delay, memory);
        }
        toolIdentical += tool.identical;
        tailIdentical += tail.identical;
        early = std::max(early, tool.earlyBytes);
        toolPeak.push_back(tool.peakMiB);
        tailPeak.push_back(tail.peakMiB);
        perBudget.push_back(tool.peakMiB / budgetMiB);
        peakRatio.push_back(tool.peakMiB / tail.peakMiB);
        afterDue.push_back(tool.afterDueSeconds);
        rate.push_back(tool.writerMBps);
        rate.push_back(tail.writerMBps);
        std::printf("round %d: tarnwick identical %s, early bytes %llu, peak RSS %.1f MiB, all "
                    "in %.2f s after due; tail identical %s, peak RSS %.1f MiB\n",
                    round + 1, tool.identical ? "yes" : "no",
                    static_cast<unsigned long long>(tool.earlyBytes), tool.peakMiB,
                    tool.afterDueSeconds, tail.identical ? "yes" : "no", tail.peakMiB);
        std::fflush(stdout);
    }
    std::printf("identical: tarnwick %d/%d, tail %d/%d; most bytes early: %llu\n", toolIdentical,
                rounds, tailIdentical, rounds, static_cast<unsigned long long>(early));
    std::printf("peak RSS MiB: tarnwick %s; tail %s\n", bench::spread(toolPeak).c_str(),
                bench::spread(tailPeak).c_str());
    std::printf("tarnwick peak RSS / budget: %s\n", bench::spread(perBudget).c_str());
    std::printf("peak RSS ratio tarnwick/tail: %s\n", bench::spread(peakRatio).c_str());
    std::printf("tarnwick all in, s after the last line was due: %s\n",
                bench::spread(afterDue).c_str());
    std::printf("writer rate achieved, MB/s: %s\n", bench::spread(rate).c_str());
    bench::removeTree(dir);
}
