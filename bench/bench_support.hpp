#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// `bytes` of numbered lines, each `lineLength` bytes with its line feed.
inline std::string linesOf(std::size_t bytes, std::size_t lineLength) {
    std::string text;
    text.reserve(bytes);
    for (std::size_t n = 0; text.size() + lineLength <= bytes; ++n) {
        std::string line = lineLength > 8 ? std::to_string(n) + ' ' : std::string();
        line.resize(lineLength - 1, 'x');
        text += line;
        text += '\n';
    }
    return text;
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

// Ends `pid` and gives the processor time it used, in seconds.
inline double stopAndMeasure(pid_t pid) {
    ::kill(pid, SIGTERM);
    rusage usage{};
    ::wait4(pid, nullptr, 0, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/PID/status in KiB, such as "VmRSS" or "VmHWM".
inline std::uint64_t statusKiB(pid_t pid, const char* field) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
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

} // namespace bench
