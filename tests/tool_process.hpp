/*
 * Runs a program as a child process and watches it through waitpid and /proc. The constructor
 * forks and executes at once. From then on poll() records the child's end in status_, and
 * running(), wait() and the waits on a source file all go through it. Those waits compare the
 * child's offset in the source, found by way of its open descriptors, with the file's size. The
 * functions at the end interpret the raw status that wait() returns.
 */
#pragma once

#include "test_support.hpp"

#include <csignal>
#include <dirent.h>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

namespace tarnwick::testing {

struct ToolOptions {
    std::vector<std::string> environment{}; // added to this process's environment
    bool closeStandardDescriptors = false;
    // When set, the operands are ignored; an empty list hands execve an argv with nothing but the
    // null terminator.
    std::optional<std::vector<std::string>> fullArgv{}; // argv exactly, program name included
    std::string program = TARNWICK_BINARY;              // what is executed
    // RLIMIT_FSIZE for the tool, with SIGXFSZ ignored, so a write beyond it fails with EFBIG.
    std::optional<rlim_t> fileSizeLimit{};
};

// The real binary, run as a child process with its standard error captured in a file.
class ToolProcess {
  public:
    using Options = ToolOptions;

    ToolProcess(const std::vector<std::string>& operands, std::string stderrPath,
                Options options = {})
        : stderrPath_(std::move(stderrPath)) {
        std::vector<std::string> argv =
            options.fullArgv ? *options.fullArgv : std::vector<std::string>{TARNWICK_BINARY};
        if (!options.fullArgv)
            argv.insert(argv.end(), operands.begin(), operands.end());
        start(argv, options);
    }
    // A child not yet reaped is killed and then waited for, so it leaves no zombie. Once status_
    // is set the pid is no longer ours and nothing is sent.
    ~ToolProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }
    bool running() {
        poll();
        return !status_;
    }
    // Whether every thread of the process is stopped by a signal.
    bool stopped() const {
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        bool all = true;
        // In a stat line such as "12 (name) T 1" the state follows the command name in
        // parentheses; one thread in another state makes the result false.
        for (const auto& task : std::filesystem::directory_iterator(tasks))
            all = all && readFile(task.path().string() + "/stat").find(") T ") != std::string::npos;
        return all;
    }
    // The raw wait status, once the process has ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        eventually([&] { return !running(); }, limit);
        return status_;
    }
    std::string standardError() const { return readFile(stderrPath_); }
    std::string standardOutput() const { return readFile(stderrPath_ + ".out"); }
    // The first child of this process, such as the program run under strace.
    pid_t child() const {
        pid_t found = 0;
        eventually([&] {
            const std::string pid = std::to_string(pid_);
            const std::string children = readFile("/proc/" + pid + "/task/" + pid + "/children");
            // The file lists pids separated by spaces and stoi stops after the first: "41 57 "
            // gives 41.
            found = children.empty() ? 0 : std::stoi(children);
            return found > 0;
        });
        return found;
    }

    // Waits until the tool has read `source` up to its current size.
    bool waitUntilRead(const std::string& source,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return eventually(
            [&] {
                struct stat status;
                if (!running() || ::stat(source.c_str(), &status) != 0)
                    return false;
                const std::string fd = findDescriptor(source);
                // The newline closes the number, so a size of 12 does not match an offset of 120.
                return !fd.empty() &&
                       readFile("/proc/" + std::to_string(pid_) + "/fdinfo/" + fd)
                           .starts_with("pos:\t" + std::to_string(status.st_size) + "\n");
            },
            limit);
    }

    // Waits until the relay has set up: the source is open and placed at its end, which
    // happens after the watch is made. Needs a source that is not empty.
    bool waitUntilFollowing(const std::string& source) {
        struct stat status;
        // An empty source would match offset 0 as soon as it is opened, which proves nothing about
        // the set-up, so it is refused.
        if (::stat(source.c_str(), &status) != 0 || status.st_size == 0)
            return false;
        const std::string expected = "pos:\t" + std::to_string(status.st_size);
        return eventually([&] {
            if (!running())
                return false;
            const std::string fd = findDescriptor(source);
            return !fd.empty() && readFile("/proc/" + std::to_string(pid_) + "/fdinfo/" + fd)
                                      .starts_with(expected);
        });
    }

  private:
    // Strings and pointer arrays are built before the fork: in the child of a threaded process
    // another thread's allocator lock may stay held, so only system calls belong there.
    void start(const std::vector<std::string>& argv, const Options& options) {
        std::vector<char*> args;
        if (!options.fullArgv || !options.fullArgv->empty())
            for (const auto& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envStrings;
        // TARNWICK_ variables of the test run are dropped so they cannot reach the tool;
        // options.environment is added after this filter and may set them.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("TARNWICK_"))
                envStrings.emplace_back(*e);
        envStrings.insert(envStrings.end(), options.environment.begin(), options.environment.end());
        std::vector<char*> env;
        for (auto& e : envStrings)
            env.push_back(e.data());
        env.push_back(nullptr);
        // O_CLOEXEC closes these two at execve, while the copies dup2 makes on 1 and 2 stay open.
        const int errFd =
            ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int outFd =
            ::open((stderrPath_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool closeStd = options.closeStandardDescriptors;
        const char* program = options.program.c_str();
        const std::optional<rlim_t> fileSizeLimit = options.fileSizeLimit;
        pid_ = ::fork();
        // The child never leaves this block: if execve fails, _exit ends it with 127 without
        // running the test program's exit handlers.
        if (pid_ == 0) {
            // An ignored signal stays ignored across execve, so SIGXFSZ can be set here on the
            // tool's behalf.
            if (fileSizeLimit) {
                const rlimit limit{*fileSizeLimit, *fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                ::signal(SIGXFSZ, SIG_IGN);
            }
            if (closeStd) {
                ::close(0);
                ::close(1);
                ::close(2);
            } else {
                ::dup2(outFd, 1);
                ::dup2(errFd, 2);
            }
            ::execve(program, args.data(), env.data());
            ::_exit(127);
        }
        ::close(errFd);
        ::close(outFd);
    }

    // WNOHANG makes waitpid return 0 while the child runs. A child can be reaped only once, hence
    // the early return when status_ is set.
    void poll() {
        if (status_ || pid_ <= 0)
            return;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
    }

    // The descriptor number as text, empty if there is none; the last match wins. The link must
    // equal target exactly, so target has to be the absolute path the kernel shows.
    std::string findDescriptor(const std::string& target) const {
        const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
        std::string found;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* entry = ::readdir(d)) {
                char link[4096];
                const std::string fdPath = dir + "/" + entry->d_name;
                // readlink adds no terminating null, so the length comes from n; it fails on "."
                // and "..", which are not links.
                const ssize_t n = ::readlink(fdPath.c_str(), link, sizeof link);
                if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == target)
                    found = entry->d_name;
            }
            ::closedir(d);
        }
        return found;
    }

    std::string stderrPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// An empty status, as after a wait that timed out, gives false, and so does an end by signal.
inline bool exitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}
inline bool killedBy(std::optional<int> status, int number) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == number;
}

} // namespace tarnwick::testing
