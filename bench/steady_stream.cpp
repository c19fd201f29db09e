// Steady small appends: what following a stream of --rate appends a second costs the tool, with
// delay 1, against `tail -n0 -f SOURCE >> DEST` under the same writer, in paired rounds
// (alternating order).
//   build/bench/bench/steady_stream [--rate 1000] [--length 10000] [--seconds 10]
//                                   [--dir /dev/shm] [--instances 1] [--rounds 5]
// Each append is one write(2) of one --length-byte line at an absolute instant. With
// `--instances K`, K followers run at once, each on its own source fed by its own writer thread
// at the full rate, and their totals are compared. Processor time is utime + stime from
// /proc/PID/stat; context switches are the voluntary and involuntary counts of every thread in
// /proc/PID/task/*/status (a thread that ends in between takes its counts with it). Both are
// taken when the writers start and once the destinations hold all they wrote; CPU % is of one
// core over the writers' run. Then the tool alone is left idle for 5 s and its voluntary context
// switches are counted: an idle relay should not wake at all.
#include "bench_support.hpp"

#include <thread>

namespace {

struct Cost {
    double cpuSeconds = 0;
    std::uint64_t switches = 0;
    std::uint64_t idleWakes = 0;
    bool relayed = true;
};

void append(const std::string& source, int rate, std::size_t length, int seconds,
            bench::Clock::time_point start) {
    const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
    const long long count = static_cast<long long>(rate) * seconds;
    std::string line;
    for (long long i = 0; i < count; ++i) {
        line.clear();
        bench::appendLine(line, static_cast<std::uint64_t>(i), length);
        bench::sleepUntil(start + std::chrono::nanoseconds(i * 1000000000LL / rate));
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::exit(1);
    }
    ::close(fd);
}

Cost follow(const std::string& dir, bool useTail, int instances, int rate, std::size_t length,
            int seconds) {
    std::vector<std::string> sources, destinations;
    std::vector<pid_t> pids;
    for (int i = 0; i < instances; ++i) {
        sources.push_back(dir + "/source" + std::to_string(i) + ".log");
        destinations.push_back(dir + "/destination" + std::to_string(i) + ".log");
        bench::writeWhole(sources.back(), "", O_TRUNC);
        ::unlink(destinations.back().c_str());
        pids.push_back(
            useTail ? bench::spawn({"tail", "-n0", "-f", sources.back()}, destinations.back())
                    : bench::spawn({TARNWICK_BINARY, sources.back(), destinations.back(), "1"}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 20 * instances)); // set-up
    auto totals = [&] {
        Cost cost;
        for (const pid_t pid : pids) {
            cost.cpuSeconds += bench::processorSecondsSoFar(pid);
            const auto switches = bench::contextSwitches(pid);
            cost.switches += switches.voluntary + switches.involuntary;
            cost.idleWakes += switches.voluntary;
        }
        return cost;
    };

    const Cost before = totals();
    const auto start = bench::Clock::now() + std::chrono::milliseconds(10);
    {
        std::vector<std::jthread> writers;
        for (const auto& source : sources)
            writers.emplace_back(append, source, rate, length, seconds, start);
    }
    const std::uint64_t total = std::uint64_t(rate) * std::uint64_t(seconds) * length;
    const auto deadline = bench::Clock::now() + std::chrono::seconds(10);
    auto relayed = [&] {
        for (const auto& destination : destinations)
            if (bench::sizeOf(destination) < total)
                return false;
        return true;
    };
    while (!relayed() && bench::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Cost after = totals();

    Cost cost;
    cost.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    cost.switches = after.switches - before.switches;
    if (!useTail) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        cost.idleWakes = totals().idleWakes - after.idleWakes;
    }
    for (const pid_t pid : pids)
        bench::stopAndMeasure(pid);
    for (int i = 0; i < instances; ++i) {
        cost.relayed = cost.relayed && bench::sizeOf(destinations[std::size_t(i)]) == total &&
                       bench::sameBytes(sources[std::size_t(i)], destinations[std::size_t(i)]);
        ::unlink(sources[std::size_t(i)].c_str());
        ::unlink(destinations[std::size_t(i)].c_str());
    }
    return cost;
}

} // namespace

int main(int argc, char** argv) {
    const int rate = std::stoi(bench::option(argc, argv, "--rate", "1000"));
    const std::size_t length = std::stoul(bench::option(argc, argv, "--length", "10000"));
    const int seconds = std::stoi(bench::option(argc, argv, "--seconds", "10"));
    const std::string base = bench::option(argc, argv, "--dir", "/dev/shm");
    const int instances = std::stoi(bench::option(argc, argv, "--instances", "1"));
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    const std::string dir = bench::temporaryFolder(base, "tarnwick-steady");
    const double appends = double(rate) * seconds * instances;

    std::printf("%d instance(s), each %d appends/s of %zu-byte lines (%.1f MB/s) for %d s, "
                "delay 1, files in %s; %d paired rounds\n",
                instances, rate, length, double(rate) * double(length) / 1e6, seconds, base.c_str(),
                rounds);
    std::vector<double> toolCpu, tailCpu, toolSwitches, tailSwitches, ratio, idle;
    bool relayed = true;
    for (int round = 0; round < rounds; ++round) {
        Cost tool, tail;
        if (round % 2 == 0) {
            tool = follow(dir, false, instances, rate, length, seconds);
            tail = follow(dir, true, instances, rate, length, seconds);
        } else {
            tail = follow(dir, true, instances, rate, length, seconds);
            tool = follow(dir, false, instances, rate, length, seconds);
        }
        relayed = relayed && tool.relayed && tail.relayed;
        toolCpu.push_back(tool.cpuSeconds * 100 / seconds);
        tailCpu.push_back(tail.cpuSeconds * 100 / seconds);
        toolSwitches.push_back(double(tool.switches) / appends);
        tailSwitches.push_back(double(tail.switches) / appends);
        ratio.push_back(tool.cpuSeconds / tail.cpuSeconds);
        idle.push_back(double(tool.idleWakes));
        std::printf("round %d: tarnwick %.1f%% CPU, %.2f switches/append, %llu idle wakes; tail "
                    "%.1f%% CPU, %.2f switches/append\n",
                    round + 1, toolCpu.back(), toolSwitches.back(),
                    static_cast<unsigned long long>(tool.idleWakes), tailCpu.back(),
                    tailSwitches.back());
        std::fflush(stdout);
    }
    std::printf("CPU %% of a core, all instances: tarnwick %s; tail %s\n",
                bench::spread(toolCpu).c_str(), bench::spread(tailCpu).c_str());
    std::printf("CPU ratio tarnwick/tail: %s\n", bench::spread(ratio).c_str());
    std::printf("context switches per append: tarnwick %s; tail %s\n",
                bench::spread(toolSwitches).c_str(), bench::spread(tailSwitches).c_str());
    std::printf("tarnwick voluntary switches in 5 s idle, all instances: %s\n",
                bench::spread(idle).c_str());
    std::printf("every destination identical to its source: %s\n", relayed ? "yes" : "no");
    bench::removeTree(dir);
}
