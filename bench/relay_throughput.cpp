// End-to-end throughput with delay 0, tarnwick against `tail -n0 -f SOURCE >> DEST`, in paired
// rounds: each round runs both, in alternating order, on the same appended text. The tool is
// stopped while the text is appended in one go and timed from the moment it is continued until
// the last byte has reached the destination, so the append itself is not counted. The end is
// seen by polling the destination's size every millisecond, the same way for both: a watch on
// the destination's folder would raise an event for every write, and `tail` writes 8 KiB at a
// time where tarnwick writes 2 MiB, so a watch would slow the peer and not the tool.
//   build/bench/bench/relay_throughput [--mib 256] [--rounds 5] [--lengths 10,100,4096]
//                                      [--dest-dir /dev/shm]   (the source is on tmpfs)
//                                      [--peer tail|state] [--memory SIZE]
// With `--peer state` the peer is tarnwick itself without options, and the tool runs with
// `--follow=name --state=FILE`: what following by name and recording each batch cost.
// `--memory SIZE` is passed to every tarnwick run as --memory=SIZE (the peer too, with
// `--peer state`), so that a budget smaller than the text makes part of it wait in the source.
#include "bench_support.hpp"

#include <csignal>
#include <sstream>
#include <thread>

namespace {

struct Run {
    double seconds;
    double cpuSeconds;
};

enum class Who { tool, tail, plainTool };

Run relay(const std::string& sourceDir, const std::string& destDir, const std::string& text,
          Who who, bool withState, const std::string& memory) {
    const std::string source = sourceDir + "/source.log";
    const std::string destination = destDir + "/destination.log";
    const std::string state = sourceDir + "/state";
    bench::writeWhole(source, "", O_TRUNC);
    ::unlink(destination.c_str());
    ::unlink(state.c_str());
    std::vector<std::string> argv = {TARNWICK_BINARY};
    if (!memory.empty())
        argv.push_back("--memory=" + memory);
    if (who == Who::tool && withState)
        argv.insert(argv.end(), {"--follow=name", "--state=" + state});
    argv.insert(argv.end(), {source, destination, "0"});
    const pid_t pid = who == Who::tail ? bench::spawn({"tail", "-n0", "-f", source}, destination)
                                       : bench::spawn(argv);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // set-up, not timed

    ::kill(pid, SIGSTOP);
    bench::writeWhole(source, text, O_APPEND);
    const auto start = bench::Clock::now();
    ::kill(pid, SIGCONT);
    while (bench::sizeOf(destination) < text.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = bench::secondsSince(start);
    return {seconds, bench::stopAndMeasure(pid)};
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t mib = std::stoul(bench::option(argc, argv, "--mib", "256"));
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    const std::string destDir = bench::option(argc, argv, "--dest-dir", "/dev/shm");
    const bool withState = bench::option(argc, argv, "--peer", "tail") == "state";
    const std::string memory = bench::option(argc, argv, "--memory", "");
    const Who peerKind = withState ? Who::plainTool : Who::tail;
    const char* peerName = withState ? "tarnwick" : "tail";
    const char* toolName = withState ? "tarnwick --follow=name --state" : "tarnwick";
    std::stringstream lengths(bench::option(argc, argv, "--lengths", "10,100,4096"));
    char pattern[] = "/dev/shm/tarnwick-throughput-XXXXXX";
    const std::string sourceDir = ::mkdtemp(pattern);
    char destPattern[4096];
    std::snprintf(destPattern, sizeof destPattern, "%s/tarnwick-throughput-XXXXXX",
                  destDir.c_str());
    const std::string destination = ::mkdtemp(destPattern);

    std::printf("%zu MiB appended at once, delay 0, source on tmpfs, destination in %s, "
                "budget %s; %d paired rounds\n",
                mib, destDir.c_str(), memory.empty() ? "default" : memory.c_str(), rounds);
    for (std::string item; std::getline(lengths, item, ',');) {
        const std::size_t length = std::stoul(item);
        const std::string text = bench::linesOf(mib << 20, length);
        const double mb = double(text.size()) / 1e6;
        std::vector<double> ratio, cpuRatio, toolSpeed, tailSpeed, toolCpu, tailCpu;
        for (int round = 0; round < rounds; ++round) {
            Run tool{}, tail{};
            if (round % 2 == 0) {
                tool = relay(sourceDir, destination, text, Who::tool, withState, memory);
                tail = relay(sourceDir, destination, text, peerKind, withState, memory);
            } else {
                tail = relay(sourceDir, destination, text, peerKind, withState, memory);
                tool = relay(sourceDir, destination, text, Who::tool, withState, memory);
            }
            ratio.push_back(tail.seconds / tool.seconds);
            toolSpeed.push_back(mb / tool.seconds);
            tailSpeed.push_back(mb / tail.seconds);
            toolCpu.push_back(tool.cpuSeconds * 1e3 / mb);
            tailCpu.push_back(tail.cpuSeconds * 1e3 / mb);
            cpuRatio.push_back(tool.cpuSeconds / tail.cpuSeconds);
        }
        std::printf("%5zu-byte lines: %s %.0f MB/s, %s %.0f MB/s; throughput ratio %s\n", length,
                    toolName, bench::median(toolSpeed), peerName, bench::median(tailSpeed),
                    bench::spread(ratio).c_str());
        std::printf("                CPU ms per MB: %s %.2f, %s %.2f; CPU ratio %s\n", toolName,
                    bench::median(toolCpu), peerName, bench::median(tailCpu),
                    bench::spread(cpuRatio).c_str());
        std::fflush(stdout);
    }
    bench::removeTree(sourceDir);
    bench::removeTree(destination);
}
