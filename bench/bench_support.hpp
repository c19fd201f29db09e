#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median 1.23 (range 1.01-1.40)"
inline std::string spread(const std::vector<double>& values) {
    char text[96];
    std::snprintf(text, sizeof text, "median %.2f (range %.2f-%.2f)", median(values),
                  *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end()));
    return text;
}

// The value after `--name` on the command line, or `fallback`.
inline std::string option(int argc, char** argv, const char* name, std::string fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

// Line `n` of the numbered lines below, `lineLength` bytes with its line feed, added to `text`.
inline void appendLine(std::string& text, std::uint64_t n, std::size_t lineLength) {
    const std::size_t start = text.size();
    if (lineLength > 8) {
        text += std::to_string(n);
        text += ' ';
    }
    text.resize(start + lineLength - 1, 'x');
    text += '\n';
}

// `bytes` of numbered lines, each `lineLength` bytes with its line feed.
inline std::string linesOf(std::size_t bytes, std::size_t lineLength) {
    std::string text;
    text.reserve(bytes);
    for (std::size_t n = 0; text.size() + lineLength <= bytes; ++n)
        appendLine(text, n, lineLength);
    return text;
}

// Sleeps until `instant`: steady_clock reads CLOCK_MONOTONIC, so this is an absolute-time
// clock_nanosleep on it and a late wake does not shift the instants after it.
inline void sleepUntil(Clock::time_point instant) {
    const auto since = instant.time_since_epoch();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(whole.count());
    at.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// A fresh folder `base`/`prefix`-XXXXXX, or the end of the run.
inline std::string temporaryFolder(const std::string& base, const char* prefix) {
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "cannot create a folder in %s: %s\n", base.c_str(),
                     std::strerror(errno));
        std::exit(1);
    }
    return pattern;
}

// Removes `path` and everything below it.
inline void removeTree(const std::string& path) {
    if (std::system(("rm -rf '" + path + "'").c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Whether files `a` and `b` hold the same bytes (cmp).
inline bool sameBytes(const std::string& a, const std::string& b) {
    return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

inline void writeWhole(const std::string& path, const std::string& bytes, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            std::exit(1);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

inline std::uint64_t sizeOf(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Starts `argv`, its standard output appended to `stdoutPath` when given.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& stdoutPath = "") {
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

// User and system time in `usage`, in seconds.
inline double processorSeconds(const rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Ends `pid` and gives the processor time it used, in seconds.
inline double stopAndMeasure(pid_t pid) {
    ::kill(pid, SIGTERM);
    rusage usage{};
    ::wait4(pid, nullptr, 0, &usage);
    return processorSeconds(usage);
}

// Processor time that `pid` has used so far, all its threads, in seconds: the nanoseconds each
// thread has run (/proc/PID/task/*/schedstat). /proc/PID/stat counts whole clock ticks, which
// reads nothing for a process that runs a few milliseconds in all, such as one of 128 followers
// of a slow log.
inline double processorSecondsSoFar(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return 0;
    unsigned long long nanos = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        FILE* file = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        unsigned long long ran = 0;
        if (file && std::fscanf(file, "%llu", &ran) == 1)
            nanos += ran;
        if (file)
            std::fclose(file);
    }
    ::closedir(dir);
    return double(nanos) / 1e9;
}

struct ContextSwitches {
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
};

// The context switches of every thread `pid` has now (/proc/PID/task/*/status); a thread that
// has ended no longer counts.
inline ContextSwitches contextSwitches(pid_t pid) {
    ContextSwitches total;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return total;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        FILE* file = std::fopen((tasks + "/" + entry->d_name + "/status").c_str(), "r");
        if (!file)
            continue;
        char line[256];
        while (std::fgets(line, sizeof line, file)) {
            if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
                total.voluntary += std::strtoull(line + 24, nullptr, 10);
            else if (std::strncmp(line, "nonvoluntary_ctxt_switches:", 27) == 0)
                total.involuntary += std::strtoull(line + 27, nullptr, 10);
        }
        std::fclose(file);
    }
    ::closedir(dir);
    return total;
}

// A field in KiB of /proc/PID/`table`, such as "VmRSS" of "status" or "Pss" of "smaps_rollup".
inline std::uint64_t procKiB(pid_t pid, const char* table, const char* field) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + table;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return 0;
    char line[256];
    std::uint64_t value = 0;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, field, length) == 0 && line[length] == ':')
            value = std::strtoull(line + length + 1, nullptr, 10);
    std::fclose(file);
    return value;
}

// A field of /proc/PID/status in KiB, such as "VmRSS" or "VmHWM".
inline std::uint64_t statusKiB(pid_t pid, const char* field) {
    return procKiB(pid, "status", field);
}

// The proportional set size of `pid` in KiB: its private pages, and its share of those it shares
// with other processes (the C library's, a second instance's).
inline std::uint64_t pssKiB(pid_t pid) {
    return procKiB(pid, "smaps_rollup", "Pss");
}

} // namespace bench
