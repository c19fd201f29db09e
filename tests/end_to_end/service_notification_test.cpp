// End to end: the notifications a service manager receives on the socket named by NOTIFY_SOCKET
// (readiness, the status line, stopping), played by a datagram socket of the test's own.

#include "support/tool_process.hpp"
#include "text/messages.hpp"

#include <cstddef>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::exitedWith;
using testing::killedBy;
using testing::readFile;
using testing::readsAtTheEnd;
using testing::ToolProcess;
using testing::voluntaryWakeUps;
using testing::writeFile;

// The manager's end: every datagram the tool sends, in order. At a path, or at an abstract
// address when `path` starts with '@'.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || path.size() >= sizeof address_.sun_path)
            return;
        address_.sun_family = AF_UNIX;
        path.copy(address_.sun_path, path.size());
        length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        if (path.starts_with('@'))
            address_.sun_path[0] = '\0';
        else
            ++length_; // the path's ending zero
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), length_) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    std::string environment() const { return "NOTIFY_SOCKET=" + path_; }

    // Waits for the next message; nothing if none arrives within the limit.
    std::optional<std::string> next(std::chrono::milliseconds limit = 30s) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0)
            return std::nullopt;
        std::string message(buffer, static_cast<std::size_t>(got));
        received.push_back(message);
        return message;
    }
    // Receives until a message satisfies `wanted`; false if none does within the limit.
    template <class Wanted> bool waitFor(Wanted wanted, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return false;
            auto message = next(left);
            if (message && wanted(*message))
                return true;
        }
    }
    bool waitForExactly(const std::string& message, std::chrono::milliseconds limit = 30s) {
        return waitFor([&](const std::string& got) { return got == message; }, limit);
    }
    // Fills the socket's queue with datagrams of its own until it takes no more, as a manager
    // that stopped reading would leave it; gives how many.
    std::size_t fill() {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        std::size_t sent = 0;
        while (sent < 100000 &&
               ::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&address_), length_) == 1)
            ++sent;
        ::close(sender);
        return sent;
    }
    std::size_t count(const std::string& prefix) const {
        return static_cast<std::size_t>(
            std::count_if(received.begin(), received.end(),
                          [&](const std::string& message) { return message.starts_with(prefix); }));
    }

    std::vector<std::string> received;

  private:
    std::string path_;
    sockaddr_un address_{};
    socklen_t length_ = 0;
    int fd_ = -1;
    bool bound_ = false;
};

bool isStatus(const std::string& message) {
    return message.starts_with("STATUS=");
}

std::string everything(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& message : messages)
        text += "[" + message + "] ";
    return text;
}

class ServiceNotification : public testing::RelayFolder {
  protected:
    void SetUp() override {
        RelayFolder::SetUp();
        writeFile(source, "present at start-up\n");
        manager = std::make_unique<NotifySocket>(path("notify"));
        ASSERT_TRUE(manager->bound());
    }

    std::unique_ptr<ToolProcess> start(std::vector<std::string> options, const std::string& delay) {
        options.insert(options.end(), {source, destination, delay});
        return std::make_unique<ToolProcess>(
            options, path("stderr.txt"),
            ToolProcess::Options{.environment = {manager->environment()}});
    }

    std::unique_ptr<NotifySocket> manager;
};

TEST_F(ServiceNotification, ReadyOnceSetUpThenAStatusThatFollowsTheQueue) {
    auto tool = start({"--follow=name", "--state=" + state}, "2");
    ASSERT_TRUE(manager->waitForExactly("READY=1")) << tool->standardError();
    // Ready means set up: the state file made, the source open and read to its end.
    EXPECT_TRUE(exists(state));
    EXPECT_TRUE(readsAtTheEnd(tool->pid(), source));
    EXPECT_EQ(manager->received, std::vector<std::string>{"READY=1"});
    ASSERT_TRUE(manager->waitForExactly("STATUS=waiting 0 B; relayed 0 B; lag 2.0 s"))
        << everything(manager->received);

    appendFile(source, "line\n");
    // Waiting, then written: each change is told within a second or so, however it is timed.
    EXPECT_TRUE(manager->waitFor([](const std::string& message) {
        return message.starts_with("STATUS=waiting 5 B");
    })) << everything(manager->received);
    EXPECT_TRUE(manager->waitForExactly("STATUS=waiting 0 B; relayed 5 B; lag 2.0 s"))
        << everything(manager->received);
    EXPECT_EQ(readFile(destination), "line\n");
    EXPECT_EQ(manager->count("READY=1"), 1u);
    EXPECT_EQ(manager->count("STOPPING=1"), 0u);
    EXPECT_TRUE(tool->running());
    EXPECT_EQ(tool->standardError(), "");
}

// With the queue full, the status tells what waits in the source besides what waits in memory.
TEST_F(ServiceNotification, TheStatusTellsWhatWaitsInTheSource) {
    auto tool = start({"--memory=64K"}, "3600");
    ASSERT_TRUE(manager->waitForExactly("READY=1")) << tool->standardError();
    appendFile(source, std::string(1 << 20, 'x') + "\n");
    // 64 KiB read in, the rest of the mebibyte left in the file.
    EXPECT_TRUE(manager->waitFor([](const std::string& message) {
        return message.starts_with("STATUS=waiting 64.0 KiB in memory and 960 KiB in the source, "
                                   "next due in 3");
    })) << everything(manager->received);
    EXPECT_EQ(tool->standardError(), "");
}

TEST_F(ServiceNotification, ABusyRelayTellsItsStatusAtMostOnceASecond) {
    auto tool = start({}, "0");
    ASSERT_TRUE(manager->waitForExactly("READY=1")) << tool->standardError();
    ASSERT_TRUE(manager->waitFor(isStatus));
    const auto began = std::chrono::steady_clock::now();
    const std::size_t before = manager->count("STATUS=");
    std::string sent;
    for (int i = 0; std::chrono::steady_clock::now() - began < 3s; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        appendFile(source, line);
        sent += line;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(eventually([&] { return readFile(destination) == sent; }, 30s));
    const std::string final =
        "STATUS=waiting 0 B; relayed " + byteAmount(sent.size()) + "; lag 0.0 s";
    ASSERT_TRUE(manager->waitForExactly(final)) << everything(manager->received);
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // One a second while busy, and the last one when it settled.
    EXPECT_LE(static_cast<double>(manager->count("STATUS=") - before), seconds + 2)
        << everything(manager->received);
    EXPECT_GE(manager->count("STATUS=") - before, 2u) << everything(manager->received);
}

// Telling the status costs an idle tool nothing: once the last change has been told, no thread
// wakes, with an empty queue or with a line waiting an hour.
TEST_F(ServiceNotification, IdleToolNeverWakesUp) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime has a thread of its own that wakes periodically";
#endif
    auto tool = start({"--follow=name", "--state=" + state}, "3600");
    ASSERT_TRUE(manager->waitForExactly("READY=1")) << tool->standardError();
    ASSERT_TRUE(manager->waitFor(isStatus));
    for (int step = 0; step < 2; ++step) {
        if (step == 1) {
            appendFile(source, "in an hour\n");
            ASSERT_TRUE(manager->waitFor([](const std::string& message) {
                return message.starts_with("STATUS=waiting 11 B, next due in 3");
            })) << everything(manager->received);
        }
        ASSERT_TRUE(tool->waitUntilSettled());
        const auto wakeUps = voluntaryWakeUps(tool->pid());
        const std::size_t told = manager->received.size();
        ASSERT_TRUE(wakeUps);
        std::this_thread::sleep_for(1s); // the span in which nothing happens
        EXPECT_EQ(voluntaryWakeUps(tool->pid()), wakeUps) << (step ? "one line waiting" : "empty");
        EXPECT_FALSE(manager->next(0ms)) << everything(manager->received);
        EXPECT_EQ(manager->received.size(), told);
    }
}

TEST_F(ServiceNotification, AFailingRelaySaysItIsStoppingBeforeItEnds) {
    destination = path("missing/out.log");
    auto tool = start({}, "0"); // the default mode finds the folder missing at the first batch
    ASSERT_TRUE(manager->waitForExactly("READY=1")) << tool->standardError();
    appendFile(source, "line\n");
    EXPECT_TRUE(exitedWith(tool->wait(), 1));
    EXPECT_EQ(tool->standardError(), "Error: No such file or directory (os error 2)\n");
    EXPECT_TRUE(manager->waitForExactly("STOPPING=1", 5s)) << everything(manager->received);
}

TEST_F(ServiceNotification, AStartThatFailsSaysItIsStoppingAndNeverReady) {
    destination = path("missing/out.log");
    auto tool = start({"--follow=name"}, "0");
    EXPECT_TRUE(exitedWith(tool->wait(), 1));
    EXPECT_EQ(tool->standardError(),
              "Error: destination folder \"" + path("missing") + "\" does not exist\n");
    EXPECT_TRUE(manager->waitForExactly("STOPPING=1", 5s)) << everything(manager->received);
    EXPECT_EQ(manager->received, std::vector<std::string>{"STOPPING=1"});
}

// A manager that is not there changes nothing for the relay; nor does an address that names a
// file, a link to one or a FIFO another user placed there: it is only ever a socket address, so
// nothing is written into the file and nothing waits for the FIFO's reader.
TEST_F(ServiceNotification, AnUnreachableSocketIsIgnored) {
    writeFile(path("planted"), "planted\n");
    ASSERT_EQ(::symlink(path("planted").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
    for (const std::string name : {"nobody-listens", "planted", "link", "fifo"}) {
        SCOPED_TRACE(name);
        ::unlink(destination.c_str());
        ToolProcess tool({source, destination, "0"}, path("stderr.txt"),
                         {.environment = {"NOTIFY_SOCKET=" + path(name)}});
        ASSERT_TRUE(tool.waitUntilFollowing(source)) << tool.standardError();
        appendFile(source, "line\n");
        EXPECT_TRUE(eventually([&] { return readFile(destination) == "line\n"; }));
        EXPECT_TRUE(tool.running());
        tool.signal(SIGTERM);
        EXPECT_TRUE(killedBy(tool.wait(), SIGTERM));
        EXPECT_EQ(tool.standardError(), "");
        writeFile(source, "present at start-up\n");
    }
    EXPECT_EQ(readFile(path("planted")), "planted\n");
}

// The manager's socket may be an abstract address ('@' for its leading zero).
TEST_F(ServiceNotification, AnAbstractSocketIsTold) {
    manager = std::make_unique<NotifySocket>("@tarnwick-test-" + std::to_string(::getpid()) +
                                             dir_.substr(dir_.rfind('-')));
    ASSERT_TRUE(manager->bound());
    auto tool = start({}, "0");
    ASSERT_TRUE(manager->waitForExactly("READY=1")) << tool->standardError();
    tool->signal(SIGTERM);
    EXPECT_TRUE(killedBy(tool->wait(), SIGTERM));
    EXPECT_TRUE(manager->waitForExactly("STOPPING=1", 5s)) << everything(manager->received);
}

// A manager that stopped reading, its socket full, never holds the relay up: a notice that
// cannot go at once is dropped, while starting, relaying and stopping.
TEST_F(ServiceNotification, AFullSocketNeverHoldsTheRelay) {
    ASSERT_GT(manager->fill(), 0u);
    auto tool = start({}, "0");
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    appendFile(source, "line\n");
    EXPECT_TRUE(eventually([&] { return readFile(destination) == "line\n"; }));
    EXPECT_TRUE(tool->running());
    tool->signal(SIGTERM);
    EXPECT_TRUE(killedBy(tool->wait(5s), SIGTERM));
    EXPECT_EQ(tool->standardError(), "");
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// `systemctl stop` sends SIGTERM: the manager hears STOPPING=1, and the tool still ends by the
// signal, silently, as it always does.
TEST_F(ServiceNotification, AStopSignalSaysItIsStoppingAndEndsByTheSignal) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        manager->received.clear();
        auto tool = start({"--follow=name", "--state=" + state}, "3600");
        ASSERT_TRUE(manager->waitForExactly("READY=1")) << tool->standardError();
        appendFile(source, "waiting\n");
        ASSERT_TRUE(eventually([&] { return readsAtTheEnd(tool->pid(), source); }));
        tool->signal(number);
        EXPECT_TRUE(killedBy(tool->wait(), number));
        EXPECT_TRUE(manager->waitForExactly("STOPPING=1", 5s)) << everything(manager->received);
        EXPECT_EQ(tool->standardError(), "");
    }
}

} // namespace
} // namespace tarnwick
