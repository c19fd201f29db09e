// Steady small appends: what following a stream of --rate appends a second costs the tool, with
// delay 1, against `tail -n0 -f SOURCE >> DEST` under the same writer, in paired rounds
// (the contenders' order turns each round).
//   build/bench/bench/steady_stream [--rate 1000] [--length 10000] [--seconds 10]
//                                   [--dir /dev/shm] [--instances 1] [--rounds 5] [--state 0]
// Each append is one write(2) of one --length-byte line at an absolute instant. With
// `--instances K`, K followers run at once, each on its own source fed by its own writer thread
// at the full rate, and their totals are compared. With `--state 1` the tool runs as the service
// does, `--follow=name --state=FILE`, keeping a record of its own. Processor time is the time every
// thread ran
// (/proc/PID/task/*/schedstat; the floor's from its exit); context switches are the voluntary and
// involuntary counts of every thread in /proc/PID/task/*/status (a thread that ends in between
// takes its counts with it). Both are taken when the writers start and once the destinations hold
// all they wrote; CPU % is of one core over the writers' run. Then the tool alone is left idle for
// 5 s and its voluntary context switches are counted: an idle relay should not wake at all. Memory
// is the proportional set size (/proc/PID/smaps_rollup) of every follower added up, once the
// destinations hold all: pages shared between instances (the program, the C library) count once in
// all. A third contender, the batch floor, shows what a durable batch per append costs by itself: a
// process that reads nothing and, at each append's instant one second later, wakes on an
// absolute timer and writes that line the way every batch is written (open, fstat, flock,
// write, fdatasync, close). No follower that syncs every release can cost less.
#include "bench_support.hpp"

#include <sys/file.h>
#include <thread>

namespace {

struct Cost {
    double cpuSeconds = 0;
    std::uint64_t switches = 0;
    std::uint64_t idleWakes = 0;
    double pssMiB = 0;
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

// The batch floor's process: the writer's lines, each written one second after its append's
// instant as one batch of its own.
[[noreturn]] void batchFloor(const std::string& destination, int rate, std::size_t length,
                             int seconds, bench::Clock::time_point start) {
    const long long count = static_cast<long long>(rate) * seconds;
    std::string line;
    for (long long i = 0; i < count; ++i) {
        line.clear();
        bench::appendLine(line, static_cast<std::uint64_t>(i), length);
        bench::sleepUntil(start + std::chrono::seconds(1) +
                          std::chrono::nanoseconds(i * 1000000000LL / rate));
        const int fd = ::open(destination.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) < 0 || ::flock(fd, LOCK_EX) < 0 ||
            ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            ::fdatasync(fd) < 0)
            ::_exit(1);
        ::close(fd);
    }
    ::_exit(0);
}

enum class Who { tool, tail, floor };
constexpr const char* WhoNames[] = {"tarnwick", "tail", "floor"};

Cost follow(const std::string& dir, Who who, int instances, int rate, std::size_t length,
            int seconds, bool recording) {
    std::vector<std::string> sources, destinations;
    std::vector<pid_t> pids;
    for (int i = 0; i < instances; ++i) {
        sources.push_back(dir + "/source" + std::to_string(i) + ".log");
        destinations.push_back(dir + "/destination" + std::to_string(i) + ".log");
        bench::writeWhole(sources.back(), "", O_TRUNC);
        ::unlink(destinations.back().c_str());
        ::unlink((dir + "/state" + std::to_string(i)).c_str());
        if (who == Who::tail)
            pids.push_back(
                bench::spawn({"tail", "-n0", "-f", sources.back()}, destinations.back()));
        else if (who == Who::tool && recording)
            pids.push_back(bench::spawn({TARNWICK_BINARY, "--follow=name",
                                         "--state=" + dir + "/state" + std::to_string(i),
                                         sources.back(), destinations.back(), "1"}));
        else if (who == Who::tool)
            pids.push_back(
                bench::spawn({TARNWICK_BINARY, sources.back(), destinations.back(), "1"}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 20 * instances)); // set-up
    const auto start = bench::Clock::now() + std::chrono::milliseconds(10);
    if (who == Who::floor)
        for (const auto& destination : destinations) {
            const pid_t pid = ::fork();
            if (pid == 0)
                batchFloor(destination, rate, length, seconds, start);
            pids.push_back(pid);
        }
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
    {
        std::vector<std::jthread> writers;
        for (const auto& source : sources)
            writers.emplace_back(append, source, rate, length, seconds, start);
    }
    const std::uint64_t total = std::uint64_t(rate) * std::uint64_t(seconds) * length;
    Cost cost;
    if (who == Who::floor) {
        // Its processes end after their last batch; what they used is read from their exit.
        for (const pid_t pid : pids) {
            rusage usage{};
            int status = 0;
            ::wait4(pid, &status, 0, &usage);
            cost.cpuSeconds += bench::processorSeconds(usage);
            cost.switches += std::uint64_t(usage.ru_nvcsw + usage.ru_nivcsw);
            cost.relayed = cost.relayed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    } else {
        auto relayed = [&] {
            for (const auto& destination : destinations)
                if (bench::sizeOf(destination) < total)
                    return false;
            return true;
        };
        const auto deadline = bench::Clock::now() + std::chrono::seconds(10);
        while (!relayed() && bench::Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const Cost after = totals();
        for (const pid_t pid : pids)
            cost.pssMiB += double(bench::pssKiB(pid)) / 1024;
        cost.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
        cost.switches = after.switches - before.switches;
        if (who == Who::tool) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            cost.idleWakes = totals().idleWakes - after.idleWakes;
        }
        for (const pid_t pid : pids)
            bench::stopAndMeasure(pid);
    }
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
    const bool recording = bench::option(argc, argv, "--state", "0") == "1";
    const std::string dir = bench::temporaryFolder(base, "tarnwick-steady");
    const double appends = double(rate) * seconds * instances;

    std::printf("%d instance(s), each %d appends/s of %zu-byte lines (%.1f MB/s) for %d s, "
                "delay 1, files in %s%s; %d paired rounds\n",
                instances, rate, length, double(rate) * double(length) / 1e6, seconds, base.c_str(),
                recording ? ", the tool with --follow=name --state" : "", rounds);
    // Per contender, in Who's order: CPU % of a core, switches per append; and ratios.
    std::vector<double> cpu[3], switches[3], toolToTail, toolToFloor, floorToTail, toolToBoth, idle;
    std::vector<double> pss[2], pssToolToTail;
    bool relayed = true;
    for (int round = 0; round < rounds; ++round) {
        Cost costs[3];
        for (int turn = 0; turn < 3; ++turn) {
            const int who = (round + turn) % 3;
            costs[who] = follow(dir, Who(who), instances, rate, length, seconds, recording);
            relayed = relayed && costs[who].relayed;
        }
        for (int who = 0; who < 3; ++who) {
            cpu[who].push_back(costs[who].cpuSeconds * 100 / seconds);
            switches[who].push_back(double(costs[who].switches) / appends);
        }
        const double tool = costs[int(Who::tool)].cpuSeconds;
        const double tail = costs[int(Who::tail)].cpuSeconds;
        const double floor = costs[int(Who::floor)].cpuSeconds;
        toolToTail.push_back(tool / tail);
        toolToFloor.push_back(tool / floor);
        floorToTail.push_back(floor / tail);
        toolToBoth.push_back(tool / (tail + floor));
        idle.push_back(double(costs[int(Who::tool)].idleWakes));
        for (int who = 0; who < 2; ++who)
            pss[who].push_back(costs[who].pssMiB);
        pssToolToTail.push_back(pss[0].back() / pss[1].back());
        std::printf("round %d:", round + 1);
        for (int who = 0; who < 3; ++who)
            std::printf(" %s %.1f%% CPU, %.2f switches/append;", WhoNames[who], cpu[who].back(),
                        switches[who].back());
        std::printf(" tarnwick %llu idle wakes\n",
                    static_cast<unsigned long long>(costs[int(Who::tool)].idleWakes));
        std::fflush(stdout);
    }
    for (int who = 0; who < 3; ++who)
        std::printf("%s: CPU %% of a core, all instances, %s; context switches per append, %s\n",
                    WhoNames[who], bench::spread(cpu[who]).c_str(),
                    bench::spread(switches[who]).c_str());
    std::printf("CPU ratio tarnwick/tail: %s\n", bench::spread(toolToTail).c_str());
    std::printf("CPU ratio tarnwick/floor: %s\n", bench::spread(toolToFloor).c_str());
    std::printf("CPU ratio floor/tail: %s\n", bench::spread(floorToTail).c_str());
    // Reading each append when it comes and writing it when due are two wake-ups: a follower
    // that does both costs about what tail and the floor cost together.
    std::printf("CPU ratio tarnwick/(tail + floor): %s\n", bench::spread(toolToBoth).c_str());
    for (int who = 0; who < 2; ++who)
        std::printf("%s: PSS MiB, all instances: %s\n", WhoNames[who],
                    bench::spread(pss[who]).c_str());
    std::printf("PSS ratio tarnwick/tail: %s\n", bench::spread(pssToolToTail).c_str());
    std::printf("tarnwick voluntary switches in 5 s idle, all instances: %s\n",
                bench::spread(idle).c_str());
    std::printf("every destination identical to its source: %s\n", relayed ? "yes" : "no");
    bench::removeTree(dir);
}
