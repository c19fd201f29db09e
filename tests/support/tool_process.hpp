#pragma once

// The real binary run as a child process, and what a test may learn of a running process
// from /proc: which descriptor reads a file and how far, whether it is stopped, how often its
// threads slept, which child runs a given program. Every wait here has a deadline.

#include "support/test_support.hpp"

#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

namespace tarnwick::testing {

// Whether `pid` holds `target` open through a descriptor placed at the file's current size less
// `short` bytes: it has read all there is but those. A process that has ended holds nothing.
inline bool readsAtTheEnd(pid_t pid, const std::string& target, std::uint64_t unread = 0) {
    struct stat status;
    if (::stat(target.c_str(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) < unread)
        return false;
    const std::string position =
        "pos:\t" + std::to_string(static_cast<std::uint64_t>(status.st_size) - unread) + "\n";
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == target &&
            readFile("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string())
                .starts_with(position))
            return true;
    }
    return false;
}

// Whether `pid` holds `target` open at all.
inline bool holdsOpen(pid_t pid, const std::string& target) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == target)
            return true;
    }
    return false;
}

// The arguments of system call `number` where a thread of `pid` is held at its start (a tracer
// holds it there, as strace's delay_enter does), as /proc/TID/syscall shows them.
inline std::optional<std::vector<std::uint64_t>> heldInCall(pid_t pid, long number) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream call(readFile(task.path().string() + "/syscall"));
        long got = -1;
        if (!(call >> got) || got != number)
            continue;
        std::vector<std::uint64_t> arguments;
        for (std::string word; arguments.size() < 6 && call >> word;)
            arguments.push_back(std::strtoull(word.c_str(), nullptr, 16));
        return arguments;
    }
    return std::nullopt;
}

// The descriptor through which `pid` holds `target` open.
inline std::optional<int> descriptorOf(pid_t pid, const std::string& target) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == target)
            return std::atoi(entry.path().filename().c_str());
    }
    return std::nullopt;
}

// The /proc folder of every thread of `pid` that runs the program's code. ThreadSanitizer adds a
// thread of its own that wakes several times a second; it keeps the leader's name, where every
// thread the tool starts is given one of its own.
inline std::vector<std::filesystem::path> programThreads(pid_t pid) {
    std::vector<std::filesystem::path> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    [[maybe_unused]] const std::string leaderName =
        readFile(tasks + "/" + std::to_string(pid) + "/comm");
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
#if defined(__SANITIZE_THREAD__)
        if (task.path().filename() != std::to_string(pid) &&
            readFile(task.path().string() + "/comm") == leaderName)
            continue;
#endif
        threads.push_back(task.path());
    }
    return threads;
}

// The one-letter state of every thread of `pid` ("R", "S", "T", ...); empty once it is gone.
inline std::string threadStates(pid_t pid) {
    std::string states;
    for (const auto& task : programThreads(pid)) {
        const std::string stat = readFile(task.string() + "/stat");
        const auto close = stat.rfind(") ");
        if (close == std::string::npos || close + 2 >= stat.size())
            return "";
        states += stat[close + 2];
    }
    return states;
}

// Whether every thread of `pid` is stopped by a signal.
inline bool allStopped(pid_t pid) {
    const std::string states = threadStates(pid);
    return !states.empty() && states.find_first_not_of('T') == std::string::npos;
}

// Whether every thread of `pid` sleeps (blocked in the kernel, waiting for something).
inline bool allAsleep(pid_t pid) {
    const std::string states = threadStates(pid);
    return !states.empty() && states.find_first_not_of('S') == std::string::npos;
}

// How many times the threads of `pid` went to sleep of their own accord and were woken, summed;
// nothing once the process is gone.
inline std::optional<std::uint64_t> voluntaryWakeUps(pid_t pid) {
    std::uint64_t total = 0;
    bool any = false;
    for (const auto& task : programThreads(pid)) {
        const std::string status = readFile(task.string() + "/status");
        constexpr std::string_view key = "voluntary_ctxt_switches:";
        const auto at = status.find(key);
        if (at == std::string::npos)
            return std::nullopt;
        total += std::strtoull(status.c_str() + at + key.size(), nullptr, 10);
        any = true;
    }
    return any ? std::optional(total) : std::nullopt;
}

// The child of `pid` that runs `program`, 0 while there is none (a tracer or a shell may run
// short-lived children of its own first, or fork before it executes the program).
inline pid_t childRunning(pid_t pid, const std::string& program) {
    const std::string id = std::to_string(pid);
    std::istringstream children(readFile("/proc/" + id + "/task/" + id + "/children"));
    std::error_code error;
    const auto wanted = std::filesystem::canonical(program, error);
    for (pid_t child; children >> child;) {
        std::error_code gone;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", gone) ==
            wanted)
            return child;
    }
    return 0;
}

struct ToolOptions {
    std::vector<std::string> environment{}; // added to this process's environment
    bool closeStandardDescriptors = false;
    std::optional<std::vector<std::string>> fullArgv{}; // argv exactly, program name included
    std::string program = TARNWICK_BINARY;              // what is executed
    // RLIMIT_FSIZE for the tool, with SIGXFSZ ignored, so a write beyond it fails with EFBIG.
    std::optional<rlim_t> fileSizeLimit{};
    // RLIMIT_NOFILE for the tool: how many descriptors it may hold.
    std::optional<rlim_t> openFileLimit{};
};

// The real binary, run as a child process with its standard error captured in a file. It leads
// a process group of its own, so whatever it starts (strace's tracee, a shell's commands) ends
// with it when the test is over.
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
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    ~ToolProcess() {
        if (pid_ <= 0 || status_)
            return;
        // The group while its leader is not yet reaped, so its id cannot belong to anyone else.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(60));
    }

    pid_t pid() const { return pid_; }
    // Sends `number` while the process has not been reaped, so never to a stranger.
    void signal(int number) const {
        if (pid_ > 0 && !status_)
            ::kill(pid_, number);
    }
    bool running() {
        poll();
        return !status_;
    }
    // Whether every thread of the process is stopped by a signal.
    bool stopped() const { return allStopped(pid_); }
    // The raw wait status, once the process has ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        eventually([&] { return !running(); }, limit);
        return status_;
    }
    std::string standardError() const { return readFile(stderrPath_); }
    std::string standardOutput() const { return readFile(stderrPath_ + ".out"); }
    // The child of this process that runs the tarnwick binary, as under strace; 0 if none
    // appears within the limit. strace may start short-lived helpers of its own first.
    pid_t child(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        pid_t found = 0;
        eventually([&] { return (found = childRunning(pid_, TARNWICK_BINARY)) > 0; }, limit);
        return found;
    }

    // Waits until the tool has read `source` up to its current size. False if it ends first.
    bool waitUntilRead(const std::string& source,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return waitWhileRunning([&] { return readsAtTheEnd(pid_, source); }, limit);
    }
    // The same, all but the last `unread` bytes: a character cut short at the end is read again
    // once whole, so a text reader stops before it.
    bool waitUntilReadAllBut(const std::string& source, std::uint64_t unread) {
        return waitWhileRunning([&] { return readsAtTheEnd(pid_, source, unread); },
                                std::chrono::seconds(60));
    }

    // Waits until the relay has set up: the source is open and placed at its end, which
    // happens after the watch is made (following by name, the tool reads once more after its
    // watches are made, so nothing appended meanwhile is missed). Needs a source that is not
    // empty. False if the tool ends first.
    bool waitUntilFollowing(const std::string& source,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        struct stat status;
        if (::stat(source.c_str(), &status) != 0 || status.st_size == 0)
            return false;
        return waitUntilRead(source, limit);
    }

    // Waits until every thread is asleep and none has woken over a short look: the process
    // has finished what it was doing. False if that never happens within the limit.
    bool waitUntilSettled(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitWhileRunning(
            [&] {
                const auto before = voluntaryWakeUps(pid_);
                if (!before || !allAsleep(pid_))
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return allAsleep(pid_) && voluntaryWakeUps(pid_) == before;
            },
            limit);
    }

  private:
    template <class Condition>
    bool waitWhileRunning(Condition condition, std::chrono::milliseconds limit) {
        bool met = false;
        eventually([&] { return !running() || (met = condition()); }, limit);
        return met;
    }

    void start(const std::vector<std::string>& argv, const Options& options) {
        std::vector<char*> args;
        if (!options.fullArgv || !options.fullArgv->empty())
            for (const auto& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("TARNWICK_"))
                envStrings.emplace_back(*e);
        envStrings.insert(envStrings.end(), options.environment.begin(), options.environment.end());
        std::vector<char*> env;
        for (auto& e : envStrings)
            env.push_back(e.data());
        env.push_back(nullptr);
        const int errFd =
            ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int outFd =
            ::open((stderrPath_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool closeStd = options.closeStandardDescriptors;
        const char* program = options.program.c_str();
        const std::optional<rlim_t> fileSizeLimit = options.fileSizeLimit;
        const std::optional<rlim_t> openFileLimit = options.openFileLimit;
        // Closed in the child by its exec: until then the child holds this process's
        // descriptors (an application's open log among them) and would pass for the tool
        // reading it, so the start returns only once the program runs.
        int executed[2] = {-1, -1};
        if (::pipe2(executed, O_CLOEXEC) != 0)
            executed[0] = executed[1] = -1;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (fileSizeLimit) {
                const rlimit limit{*fileSizeLimit, *fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                ::signal(SIGXFSZ, SIG_IGN);
            }
            if (openFileLimit) {
                const rlimit limit{*openFileLimit, *openFileLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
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
        if (pid_ > 0)
            ::setpgid(pid_, pid_); // both sides, so the group exists before either goes on
        ::close(errFd);
        ::close(outFd);
        if (executed[1] >= 0)
            ::close(executed[1]);
        if (executed[0] >= 0) {
            char none = 0;
            while (pid_ > 0 && ::read(executed[0], &none, 1) < 0 && errno == EINTR) {
            }
            ::close(executed[0]);
        }
    }

    void poll() {
        if (status_ || pid_ <= 0)
            return;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
    }

    std::string stderrPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Idle costs nothing: no thread of the tool wakes up on its own for a second, first with an
// empty queue, then with one line (appended to `source` here) waiting an hour.
inline void expectNoWakeUpsWhileIdle(ToolProcess& tool, const std::string& source) {
    for (int step = 0; step < 2; ++step) {
        if (step == 1) {
            appendFile(source, "in an hour\n");
            ASSERT_TRUE(tool.waitUntilRead(source));
        }
        ASSERT_TRUE(tool.waitUntilSettled());
        const auto before = voluntaryWakeUps(tool.pid());
        ASSERT_TRUE(before);
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the span in which nothing happens
        EXPECT_EQ(voluntaryWakeUps(tool.pid()), before) << (step ? "one line waiting" : "empty");
    }
}

inline bool exitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}
inline bool killedBy(std::optional<int> status, int number) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == number;
}

// Runs `script` with /bin/sh, its standard error in `log` and its output in `log`.out; the wait
// status once it has ended within the limit (it is killed otherwise).
inline std::optional<int> runScript(const std::string& script, const std::string& log,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ToolProcess shell(
        {}, log, {.fullArgv = std::vector<std::string>{"sh", "-c", script}, .program = "/bin/sh"});
    return shell.wait(limit);
}

} // namespace tarnwick::testing
