// Starting, and what an idle instance holds: how long the tool takes from being started until
// it watches its source, against `tail -n0 -f` on the same file (and, with `--other PATH,...`,
// other builds of the tool), in paired rounds, the contenders' order turning each round.
//   build/bench/bench/start_up [--rounds 5] [--starts 20] [--other PATH,...] [--dir /dev/shm]
// Start to watching runs from the fork to the moment /proc/PID/fdinfo shows an inotify watch,
// looked for in a busy loop; a round takes the median of --starts starts of each contender, in
// turn. Then one instance of each is left idle for 300 ms and its resident and proportional set
// sizes (/proc/PID/status, smaps_rollup) and the shared objects it maps (/proc/PID/maps) are
// read.
#include "bench_support.hpp"

#include <set>
#include <thread>

namespace {

// Whether `pid` holds an inotify instance with a watch.
bool watching(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || found)
            continue;
        char link[64];
        const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), link, sizeof link);
        if (n <= 0 || std::string_view(link, std::size_t(n)) != "anon_inode:inotify")
            continue;
        const std::string info = "/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name;
        FILE* file = std::fopen(info.c_str(), "r");
        char line[512];
        while (file && !found && std::fgets(line, sizeof line, file))
            found = std::strncmp(line, "inotify wd:", 11) == 0;
        if (file)
            std::fclose(file);
    }
    ::closedir(dir);
    return found;
}

// The distinct shared objects `pid` maps.
std::size_t sharedObjects(pid_t pid) {
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    if (!file)
        return 0;
    std::set<std::string> objects;
    char line[1024];
    while (std::fgets(line, sizeof line, file)) {
        const char* path = std::strchr(line, '/');
        if (path && std::strstr(path, ".so"))
            objects.insert(path);
    }
    std::fclose(file);
    return objects.size();
}

std::vector<std::string> commandOf(const std::string& program, const std::string& source,
                                   const std::string& destination) {
    if (program == "tail")
        return {"tail", "-n0", "-f", source};
    return {program, source, destination, "1"};
}

// Milliseconds from the fork to the watch; negative when it never came.
double startToWatching(const std::vector<std::string>& command, const std::string& destination) {
    const auto began = bench::Clock::now();
    const pid_t pid = bench::spawn(command, command[0] == "tail" ? destination : "");
    const auto deadline = began + std::chrono::seconds(10);
    bool watched = false;
    while (!(watched = watching(pid)) && bench::Clock::now() < deadline) {
    }
    const double ms = bench::secondsSince(began) * 1000;
    bench::stopAndMeasure(pid);
    return watched ? ms : -1;
}

struct Idle {
    double rssMiB = 0, pssMiB = 0;
    std::size_t objects = 0;
};

Idle idleOf(const std::vector<std::string>& command, const std::string& destination) {
    const pid_t pid = bench::spawn(command, command[0] == "tail" ? destination : "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Idle idle{double(bench::statusKiB(pid, "VmRSS")) / 1024,
                    double(bench::pssKiB(pid)) / 1024, sharedObjects(pid)};
    bench::stopAndMeasure(pid);
    return idle;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    const int starts = std::stoi(bench::option(argc, argv, "--starts", "20"));
    const std::string other = bench::option(argc, argv, "--other", "");
    const std::string dir =
        bench::temporaryFolder(bench::option(argc, argv, "--dir", "/dev/shm"), "tarnwick-start");
    const std::string source = dir + "/source.log";
    const std::string destination = dir + "/destination.log";
    bench::writeWhole(source, "start\n", O_TRUNC);

    std::vector<std::string> names = {"tail", TARNWICK_BINARY};
    for (std::size_t at = 0; at < other.size();) {
        const std::size_t comma = std::min(other.find(',', at), other.size());
        names.push_back(other.substr(at, comma - at));
        at = comma + 1;
    }
    const std::size_t count = names.size();
    std::printf("%d paired rounds of %d starts each; files in %s\n", rounds, starts, dir.c_str());
    std::vector<std::vector<double>> start(count), rss(count), pss(count), objects(count),
        toTail(count);
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::vector<double>> times(count);
        for (int n = 0; n < starts; ++n)
            for (std::size_t turn = 0; turn < count; ++turn) {
                const std::size_t who = (std::size_t(round + n) + turn) % count;
                ::unlink(destination.c_str());
                const double ms =
                    startToWatching(commandOf(names[who], source, destination), destination);
                if (ms < 0) {
                    std::fprintf(stderr, "%s never watched its source\n", names[who].c_str());
                    return 1;
                }
                times[who].push_back(ms);
            }
        for (std::size_t who = 0; who < count; ++who) {
            start[who].push_back(bench::median(times[who]));
            toTail[who].push_back(start[who].back() / start[0].back());
            const Idle idle = idleOf(commandOf(names[who], source, destination), destination);
            rss[who].push_back(idle.rssMiB);
            pss[who].push_back(idle.pssMiB);
            objects[who].push_back(double(idle.objects));
        }
        std::printf("round %d:", round + 1);
        for (std::size_t who = 0; who < count; ++who)
            std::printf(" %s %.2f ms;", names[who].c_str(), start[who].back());
        std::printf("\n");
        std::fflush(stdout);
    }
    for (std::size_t who = 0; who < count; ++who) {
        std::printf("%s\n  start to watching, ms: %s\n", names[who].c_str(),
                    bench::spread(start[who]).c_str());
        if (who > 0)
            std::printf("  start to watching / tail's: %s\n", bench::spread(toTail[who]).c_str());
        std::printf("  idle RSS MiB: %s\n  idle PSS MiB: %s\n  shared objects mapped: %s\n",
                    bench::spread(rss[who]).c_str(), bench::spread(pss[who]).c_str(),
                    bench::spread(objects[who]).c_str());
    }
    bench::removeTree(dir);
}
