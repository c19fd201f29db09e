// A long hold stays within --memory: the tool runs with --state and --memory=64M (delay 1 s), is
// held with --hold, and 1 GB of 100-byte numbered lines is appended as fast as one writer can
// (1 MiB writes). Once the tool has seen it all (its record says so), nothing may have reached
// the destination; the tool is released with --release and must then write every byte, in order
// (cmp against the source). Printed per round: the tool's peak resident size (VmHWM) while held
// and at the end, the time the release took to land everything, and, as the peer, the time
// `tail -c +7 SOURCE > COPY` takes to copy the same bytes on the same file system. The peer runs
// after the tool drains in odd rounds and before the release (the tool held and idle) in even
// ones, so neither always has the machine as the other left it.
//   build/bench/bench/hold_memory [--gigabytes 1] [--memory 64M] [--rounds 5] [--dir /dev/shm]
#include "bench_support.hpp"
#include "state/state_file.hpp"

#include <sys/wait.h>
#include <thread>

namespace {

constexpr std::size_t LineLength = 100;

// Runs `argv` to its end, its standard output dropped; gives its exit status.
int runToEnd(const std::vector<std::string>& argv) {
    const pid_t pid = bench::spawn(argv, "/dev/null");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How far the record says the tool has read the source; 0 when it cannot be read.
std::uint64_t recordedRead(const std::string& state) {
    auto read = tarnwick::StateFile::read(state);
    if (!read || read->record.sources.empty())
        return 0;
    return read->record.sources.back().size.value_or(0);
}

struct Outcome {
    bool identical = false;
    bool nothingWhileHeld = false;
    double heldPeakMiB = 0;
    double endPeakMiB = 0;
    double appendSeconds = 0;
    double releaseSeconds = 0; // from --release until every byte was in the destination
    double catSeconds = 0;
};

// The peer: the same bytes, in order (the source after its first line), copied.
double copySeconds(const std::string& source, const std::string& copy) {
    const auto start = bench::Clock::now();
    runToEnd({"sh", "-c", "tail -c +7 '" + source + "' > '" + copy + "'"});
    return bench::secondsSince(start);
}

Outcome round(const std::string& dir, std::uint64_t total, const std::string& memory,
              bool peerFirst) {
    const std::string source = dir + "/source.log";
    const std::string destination = dir + "/destination.log";
    const std::string state = dir + "/state";
    const std::string copy = dir + "/copy.log";
    bench::writeWhole(source, "start\n", O_TRUNC);
    for (const auto& path : {destination, state, copy, state + ".hold"})
        ::unlink(path.c_str());
    const pid_t pid = bench::spawn({TARNWICK_BINARY, "--follow=name", "--memory=" + memory,
                                    "--state=" + state, source, destination, "1"});
    while (recordedRead(state) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Outcome outcome;
    if (runToEnd({TARNWICK_BINARY, "--hold=" + state}) != 0)
        std::exit(1);

    const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
    std::string text;
    std::uint64_t written = 0;
    const auto appendStart = bench::Clock::now();
    for (std::uint64_t line = 0; written < total; ++line) {
        bench::appendLine(text, line, LineLength);
        written += LineLength;
        if (text.size() >= (1U << 20) || written >= total) {
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n <= 0)
                    std::exit(1);
                done += static_cast<std::size_t>(n);
            }
            text.clear();
        }
    }
    ::close(fd);
    outcome.appendSeconds = bench::secondsSince(appendStart);
    const std::uint64_t size = bench::sizeOf(source);
    // Seen to the end: read into memory up to the budget, the rest claimed in the source.
    while (recordedRead(state) < size)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(2)); // well past the delay
    outcome.nothingWhileHeld = bench::sizeOf(destination) == 0;
    outcome.heldPeakMiB = double(bench::statusKiB(pid, "VmHWM")) / 1024;
    if (peerFirst)
        outcome.catSeconds = copySeconds(source, copy);

    const auto released = bench::Clock::now();
    if (runToEnd({TARNWICK_BINARY, "--release=" + state}) != 0)
        std::exit(1);
    const std::uint64_t expected = size - 6; // "start\n" was there before the tool
    while (bench::sizeOf(destination) < expected)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    outcome.releaseSeconds = bench::secondsSince(released);
    outcome.endPeakMiB = double(bench::statusKiB(pid, "VmHWM")) / 1024;
    bench::stopAndMeasure(pid);

    if (!peerFirst)
        outcome.catSeconds = copySeconds(source, copy);
    outcome.identical = bench::sameBytes(copy, destination);
    for (const auto& path : {destination, state, copy, source})
        ::unlink(path.c_str());
    return outcome;
}

} // namespace

int main(int argc, char** argv) {
    const double gigabytes = std::stod(bench::option(argc, argv, "--gigabytes", "1"));
    const std::string memory = bench::option(argc, argv, "--memory", "64M");
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    const std::string base = bench::option(argc, argv, "--dir", "/dev/shm");
    const std::string dir = bench::temporaryFolder(base, "tarnwick-hold");
    const auto total = static_cast<std::uint64_t>(gigabytes * 1e9) / LineLength * LineLength;
    std::printf("%.1f GB of 100-byte lines appended while held, --memory=%s, files in %s; %d "
                "rounds\n",
                double(total) / 1e9, memory.c_str(), base.c_str(), rounds);
    std::vector<double> heldPeak, endPeak, release, cat, ratio;
    int identical = 0, quiet = 0;
    for (int r = 0; r < rounds; ++r) {
        const Outcome o = round(dir, total, memory, r % 2 == 1);
        identical += o.identical;
        quiet += o.nothingWhileHeld;
        heldPeak.push_back(o.heldPeakMiB);
        endPeak.push_back(o.endPeakMiB);
        release.push_back(o.releaseSeconds);
        cat.push_back(o.catSeconds);
        ratio.push_back(o.releaseSeconds / o.catSeconds);
        std::printf("round %d: appended in %.2f s; nothing written while held %s; peak RSS %.1f "
                    "MiB held, %.1f MiB at the end; all written %.2f s after --release (the "
                    "copy takes %.2f s); identical %s\n",
                    r + 1, o.appendSeconds, o.nothingWhileHeld ? "yes" : "no", o.heldPeakMiB,
                    o.endPeakMiB, o.releaseSeconds, o.catSeconds, o.identical ? "yes" : "no");
        std::fflush(stdout);
    }
    std::printf("identical %d/%d, nothing written while held %d/%d\n", identical, rounds, quiet,
                rounds);
    std::printf("peak RSS MiB held: %s; at the end: %s\n", bench::spread(heldPeak).c_str(),
                bench::spread(endPeak).c_str());
    std::printf("release to all written, s: %s; copy, s: %s; ratio: %s\n",
                bench::spread(release).c_str(), bench::spread(cat).c_str(),
                bench::spread(ratio).c_str());
    bench::removeTree(dir);
    return identical == rounds && quiet == rounds ? 0 : 1;
}
