#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds a shell command takes, the median of `runs`.
inline double timeCommand(const std::string& command, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "failed: %s\n", command.c_str());
            std::exit(1);
        }
        times.push_back(secondsSince(start));
    }
    return median(times);
}

// `bytes` of numbered lines, each `lineLength` bytes with its line feed.
inline std::string linesOf(std::size_t bytes, std::size_t lineLength) {
    std::string text;
    text.reserve(bytes);
    for (std::size_t n = 0; text.size() + lineLength <= bytes; ++n) {
        std::string line = std::to_string(n) + ' ';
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

} // namespace bench
