// Memory the tool holds: idle, with one line waiting, with the queue full of tiny or of ordinary
// lines, and after a large burst has drained; `tail -f`'s idle size for comparison. Files on tmpfs.
//   build/bench/bench/memory_footprint [--rounds 5]
#include "bench_support.hpp"

#include <csignal>
#include <dirent.h>
#include <thread>

namespace {

// Whether the tool has read `source` up to its current size.
bool readToEnd(pid_t pid, const std::string& source) {
    // The tool's progress is seen from outside: among its open descriptors, find the one whose
    // link names `source`, then compare that descriptor's file offset with the file's size.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir)
        return false;
    bool done = false;
    while (dirent* entry = ::readdir(dir)) {
        char link[4096];
        const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), link, sizeof link);
        // readlink adds no terminating null, so the string is built from the returned length.
        // Entries that are not links, such as `.` and `..`, give -1 and are skipped.
        if (n <= 0 || std::string(link, static_cast<std::size_t>(n)) != source)
            continue;
        const std::string info = "/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name;
        FILE* file = std::fopen(info.c_str(), "r");
        unsigned long long position = 0;
        if (file && std::fscanf(file, "pos: %llu", &position) == 1)
            done = position == bench::sizeOf(source);
        if (file)
            std::fclose(file);
    }
    ::closedir(dir);
    return done;
}

// Polls every 20 ms with no time limit, so it returns only once the condition holds.
void waitFor(auto condition) {
    while (!condition())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// oneLineMiB and drainedMiB are growth over the idle size of the same process; ordinaryPeakPerText
// is a plain ratio of peak bytes to text bytes.
struct Scenario {
    double idleMiB, oneLineMiB, emptyLinesPeakMiB, ordinaryPeakPerText, drainedMiB, tailIdleMiB;
};

Scenario measure(const std::string& dir) {
    const std::string source = dir + "/source.log";
    const std::string destination = dir + "/destination.log";
    auto start = [&](const char* delay) {
        // Every run gets a fresh process, a short source and no destination, so neither a peak nor
        // a file size carries over from the scenario before.
        bench::writeWhole(source, "start\n", O_TRUNC);
        ::unlink(destination.c_str());
        const pid_t pid = bench::spawn({TARNWICK_BINARY, source, destination, delay});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return pid;
    };
    auto mib = [](std::uint64_t kib) { return double(kib) / 1024; };
    Scenario s{};

    // With an hour's delay the appended line is still held when the second reading is taken.
    pid_t pid = start("3600");
    s.idleMiB = mib(bench::statusKiB(pid, "VmRSS"));
    bench::writeWhole(source, "one line waiting an hour\n", O_APPEND);
    waitFor([&] { return readToEnd(pid, source); });
    s.oneLineMiB = mib(bench::statusKiB(pid, "VmRSS")) - s.idleMiB;
    bench::stopAndMeasure(pid);

    pid = start("100");
    // 256 << 20 newlines are 268,435,456 lines without text, so what is measured is almost wholly
    // the cost per line.
    bench::writeWhole(source, std::string(256 << 20, '\n'), O_APPEND);
    waitFor([&] { return readToEnd(pid, source); });
    // VmHWM is the highest resident size since the process started, so memory given back before
    // this reading still counts.
    s.emptyLinesPeakMiB = mib(bench::statusKiB(pid, "VmHWM"));
    bench::stopAndMeasure(pid);

    pid = start("3600");
    const std::string ordinary = bench::linesOf(std::size_t{512} << 20, 100);
    bench::writeWhole(source, ordinary, O_APPEND);
    waitFor([&] { return readToEnd(pid, source); });
    // KiB times 1024 gives bytes: a peak of 563,200 KiB over exactly 512 MiB of text would give
    // about 1.07. The idle size is included.
    s.ordinaryPeakPerText = double(bench::statusKiB(pid, "VmHWM")) * 1024 / double(ordinary.size());
    bench::stopAndMeasure(pid);

    pid = start("0");
    const double idle = mib(bench::statusKiB(pid, "VmRSS"));
    bench::writeWhole(source, ordinary, O_APPEND);
    // Equality holds only if the `start` line, there before the tool ran, is not relayed.
    waitFor([&] { return bench::sizeOf(destination) == ordinary.size(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last batch finishes
    // VmRSS, not VmHWM: the question is what stays resident after the burst, not its peak.
    s.drainedMiB = mib(bench::statusKiB(pid, "VmRSS")) - idle;
    bench::stopAndMeasure(pid);

    pid = bench::spawn({"tail", "-n0", "-f", source}, destination);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.tailIdleMiB = mib(bench::statusKiB(pid, "VmRSS"));
    bench::stopAndMeasure(pid);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    // mkdtemp replaces the X's in place, so the pattern must be a writable array.
    char pattern[] = "/dev/shm/tarnwick-memory-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    std::vector<double> idle, oneLine, emptyPeak, ordinaryPeak, drained, tailIdle;
    for (int round = 0; round < rounds; ++round) {
        const Scenario s = measure(dir);
        idle.push_back(s.idleMiB);
        oneLine.push_back(s.oneLineMiB);
        emptyPeak.push_back(s.emptyLinesPeakMiB);
        ordinaryPeak.push_back(s.ordinaryPeakPerText);
        drained.push_back(s.drainedMiB);
        tailIdle.push_back(s.tailIdleMiB);
    }
    std::printf("%d rounds, files on tmpfs\n", rounds);
    std::printf("idle resident MiB: tarnwick %s; tail -f %s\n", bench::spread(idle).c_str(),
                bench::spread(tailIdle).c_str());
    std::printf("one line waiting, MiB above idle: %s\n", bench::spread(oneLine).c_str());
    std::printf("256 MiB of empty lines, delay 100, peak MiB: %s\n",
                bench::spread(emptyPeak).c_str());
    std::printf("512 MiB of 100-byte lines, delay 3600, peak / text: %s\n",
                bench::spread(ordinaryPeak).c_str());
    std::printf("after a 512 MiB burst drained (delay 0), MiB above idle: %s\n",
                bench::spread(drained).c_str());
    bench::removeTree(dir);
}
