// The life the packaged service lives: the unit's command line run as an unprivileged user in
// group adm, on a log folder laid out like /var/log, while an application writes about 400
// numbered lines a second and the real logrotate rotates the log with the stanzas the README
// recommends (create with compress and delaycompress; copytruncate with compress and
// delaycompress). The tool is killed, stopped, restarted, and the log is rotated while it is
// down, once and twice in a row, on a random schedule drawn from a seed that is printed. At the
// end every line written must be in the destination exactly once, each file's lines in order,
// except what the tool itself reports on standard error as lost.
//
// It takes about a minute and needs root (to switch to the service's user and to own the
// folders as /var/log is owned), logrotate and setpriv. Under a sanitizer it is left to the
// plain build: its schedule is timed for the tool at full speed.
//   TARNWICK_SOAK_SEED=N      replay the schedule of seed N
//   TARNWICK_SOAK_ROUNDS=N    events in the schedule (default 30, about 70 s)

#include "linux/unique_fd.hpp"
#include "state/state_file.hpp"
#include "support/service_user.hpp"
#include "support/tool_process.hpp"

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <regex>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::appendFile;
using testing::commandAsServiceUser;
using testing::eventually;
using testing::exists;
using testing::HelperFailures;
using testing::killedBy;
using testing::readFile;
using testing::runScript;
using testing::ServiceUser;
using testing::Setpriv;
using testing::ToolOptions;
using testing::ToolProcess;
using testing::transientServiceUser;
using testing::writeFile;

constexpr const char* Logrotate = "/usr/sbin/logrotate";
constexpr const char* Gzip = "/bin/gzip"; // logrotate's default compressor
// Lines are always waiting at a kill, and the pause between two events is longer, so the tool
// catches up between them as a service mostly does.
constexpr int DelaySeconds = 1;
constexpr int DefaultRounds = 24;
// systemd waits RestartSec=5s before starting a failed instance again; a shorter pause keeps the
// soak short and still lets the log move on while the tool is down.
constexpr auto RestartAfterFailure = 1s;
constexpr std::string_view Sentinel = "the application has stopped\n";

// "<number> <payload>\n": the number makes each line unique, the payload's length varies.
std::string numberedLine(std::size_t number) {
    std::string payload(16 + number * 31 % 97, ' ');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + (number + i) % 26);
    return std::to_string(number) + " " + payload + "\n";
}

// A whole number from the environment; nullopt when unset, and a failure when not a number.
std::optional<std::uint64_t> numberFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const auto value = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno != 0 || text[0] == '-') {
        ADD_FAILURE() << name << " is not a whole number: " << text;
        return std::nullopt;
    }
    return value;
}

std::string describeStatus(std::optional<int> status) {
    if (!status)
        return "did not end";
    if (WIFEXITED(*status))
        return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status))
        return std::string("killed by ") + ::sigabbrev_np(WTERMSIG(*status));
    return "wait status " + std::to_string(*status);
}

// Where a line landed: the file (as the application's descriptor saw it) and its bytes there.
struct WrittenLine {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    Clock::time_point at; // just before its write(2)
};

// The application: writes by path, a burst of four lines every 10 ms, each burst one open, one
// write(2) per line and one close. A file that a rotation creates at the path is therefore
// written from the next burst on, as by an application that reopens its log when told. Where
// every line landed is kept for the verdict; what goes wrong in its thread is kept for the test.
class Application {
  public:
    explicit Application(std::string path) : path_(std::move(path)) {
        lines_.reserve(200'000);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    void finish() {
        thread_.request_stop();
        thread_.join();
    }
    // Waits until a whole burst began after `moment`: the application writes to what the path
    // names now, not to a file a rotation moved away.
    bool wroteSince(Clock::time_point moment) {
        return eventually([&] { return lastBurst_.load() > moment.time_since_epoch().count(); },
                          30s);
    }
    // Only once finish() has returned.
    const std::vector<WrittenLine>& lines() const { return lines_; }
    std::string failures() const { return failures_.text(); }

  private:
    void run(std::stop_token stop) {
        auto tick = Clock::now();
        while (!stop.stop_requested() && burst()) {
            tick += 10ms;
            // After a stall (a loaded machine), go on at the rate rather than in a flood.
            if (Clock::now() - tick > 200ms)
                tick = Clock::now();
            std::this_thread::sleep_until(tick);
        }
    }
    bool burst() {
        const auto began = Clock::now();
        UniqueFd file(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!file) {
            // Between logrotate's rename and its create there is no log: try at the next tick.
            if (errno == ENOENT)
                return true;
            failures_.add("opening " + path_ + ": " + std::strerror(errno));
            return false;
        }
        struct stat status;
        if (::fstat(file.get(), &status) != 0) {
            failures_.add("fstat: " + std::string(std::strerror(errno)));
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            const std::string line = numberedLine(lines_.size());
            const auto at = Clock::now();
            const auto size = static_cast<ssize_t>(line.size());
            if (::write(file.get(), line.data(), line.size()) != size) {
                failures_.add("writing line " + std::to_string(lines_.size()) + ": " +
                              std::strerror(errno));
                return false;
            }
            // Appending, and the only writer: the offset is where the line ends.
            const off_t end = ::lseek(file.get(), 0, SEEK_CUR);
            lines_.push_back({static_cast<std::uint64_t>(status.st_dev),
                              static_cast<std::uint64_t>(status.st_ino), end - size, end, at});
        }
        lastBurst_ = began.time_since_epoch().count();
        return true;
    }

    std::string path_;
    std::vector<WrittenLine> lines_;
    std::atomic<Clock::rep> lastBurst_ = 0; // when the last whole burst began
    HelperFailures failures_;
    std::jthread thread_; // last: it ends before what it uses goes
};

enum class Rotation { create, copytruncate };
const char* nameOf(Rotation kind) {
    return kind == Rotation::create ? "create" : "copytruncate";
}

struct RotationRecord {
    Rotation kind = Rotation::create;
    Clock::time_point began;
    Clock::time_point ended;
    std::uint64_t device = 0; // of the file at the path as it began: the one copied and truncated
    std::uint64_t inode = 0;
    std::int64_t copySize = 0; // copytruncate: the bytes the copy holds
    int liveRun = -1;          // the run of the tool going on as it began, -1 while stopped
};

struct ToolRun {
    Clock::time_point started;
    std::optional<Clock::time_point> ended;
    std::string stderrPath;
    std::string end; // how it ended
    bool failed = false;
};

// A file's lines between two rotations: one file at the path (or one content of it between two
// truncations), written contiguously by the application.
struct Segment {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::size_t first = 0; // line numbers
    std::size_t last = 0;
    Clock::time_point firstWrite;
    Clock::time_point born; // the rotation that made it began; the soak's start
    // The rotation that ended it: moved its file away (create) or copied and truncated it. Its
    // bytes are then in the log's ".1" until the next rotation compresses that.
    std::optional<std::size_t> endedBy;
};

// What a run printed on standard error, sorted.
struct Reports {
    int truncations = 0;
    struct Loss {
        std::uint64_t device, inode, offset;
        std::string line;
    };
    std::vector<Loss> losses;
    std::vector<std::string> errors;
    std::vector<std::string> growths; // nothing but the tool writes to the destination
    std::vector<std::string> others;
};

Reports sortReports(const std::string& text) {
    static const std::regex loss(
        R"(\(device (\d+), inode (\d+)\): its lines after offset (\d+)(?: \(at least \d+ bytes\))? were not relayed)");
    Reports reports;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (line.starts_with("File truncation detected ("))
            ++reports.truncations;
        else if (std::regex_search(line, found, loss))
            reports.losses.push_back(
                {std::stoull(found[1]), std::stoull(found[2]), std::stoull(found[3]), line});
        else if (line.find("Error: ") != std::string::npos)
            reports.errors.push_back(line);
        else if (line.find(" since the last record and they are not the source's next bytes") !=
                 std::string::npos)
            reports.growths.push_back(line);
        else if (!line.starts_with("Waiting for "))
            reports.others.push_back(line);
    }
    return reports;
}

enum class Event {
    createWhileRunning,
    copytruncateWhileRunning,
    killAndRestart,
    stopAndRestart,
    rotatedWhileStopped,
    rotatedTwiceWhileStopped,
    killAtRotation,
};
constexpr Event AllEvents[] = {Event::createWhileRunning,  Event::copytruncateWhileRunning,
                               Event::killAndRestart,      Event::stopAndRestart,
                               Event::rotatedWhileStopped, Event::rotatedTwiceWhileStopped,
                               Event::killAtRotation};

class ServiceSoak : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        ASSERT_FALSE(HasFatalFailure());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the service soak runs in the plain build: its schedule is timed for the "
                        "tool at full speed, not under a sanitizer";
#endif
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service soak needs root, to run the tool as a user of its own "
                            "and to own the log folder as root owns /var/log";
        for (const char* program : {Logrotate, Setpriv, Gzip})
            if (::access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is not installed";
        const auto found = transientServiceUser();
        if (!found)
            GTEST_SKIP() << "no group adm, or no free user id for the service's user";
        user = *found;
        start = Clock::now();
        layOut();
    }

    void TearDown() override {
        // The application and the tool end before their folders go.
        application.reset();
        tool.reset();
        if (HasFatalFailure() && !timeline.empty()) {
            std::cout << "timeline (seconds from the start):\n";
            for (const auto& line : timeline)
                std::cout << "  " << line << "\n";
        }
        TempDir::TearDown();
    }

    // As on a Debian system: the log folder root's with group adm and no access for others, the
    // log 0640 root:adm; the state folder the service's alone; the destination's folder writable
    // by it; the binary where the service's user may run it.
    void layOut() {
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        const auto folder = [&](const std::string& name, uid_t owner, gid_t group, mode_t mode) {
            const std::string at = path(name);
            ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << at;
            ASSERT_EQ(::chown(at.c_str(), owner, group), 0) << at;
            ASSERT_EQ(::chmod(at.c_str(), mode), 0) << at; // after chown, which drops setgid
        };
        folder("log", 0, user.logGroup, 02750);
        folder("state", user.uid, user.gid, 0700);
        folder("replay", user.uid, user.gid, 0750);
        folder("bin", 0, 0, 0755);
        folder("private", 0, 0, 0700); // logrotate's configuration and status, the runs' reports
        source = path("log/app.log");
        state = path("state/state");
        destination = path("replay/app.log");
        binary = path("bin/tarnwick");
        std::filesystem::copy_file(TARNWICK_BINARY, binary);
        ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);

        writeFile(source, "written before the first start, never relayed\n");
        ASSERT_EQ(::chown(source.c_str(), 0, user.logGroup), 0);
        ASSERT_EQ(::chmod(source.c_str(), 0640), 0);

        // The README's stanzas, kept long enough that nothing is deleted during the soak.
        const std::string common = "    rotate 1000\n    compress\n    delaycompress\n"
                                   "    missingok\n";
        writeFile(path("private/create.conf"),
                  "\"" + source + "\" {\n" + common + "    create 0640 root adm\n}\n");
        writeFile(path("private/copytruncate.conf"),
                  "\"" + source + "\" {\n" + common + "    copytruncate\n}\n");
    }

    double secondsFromStart(Clock::time_point moment) const {
        return std::chrono::duration<double>(moment - start).count();
    }
    void note(const std::string& what) {
        std::ostringstream line;
        line << std::fixed << std::setprecision(3) << std::setw(8) << secondsFromStart(Clock::now())
             << " s  " << what;
        timeline.push_back(line.str());
    }

    void startTool() {
        ToolRun run;
        run.started = Clock::now();
        run.stderrPath = path("private/run-" + std::to_string(runs.size() + 1) + ".stderr");
        const std::vector<std::string> command = {
            binary, "--follow=name", "--state=" + state,
            source, destination,     std::to_string(DelaySeconds)};
        tool = std::make_unique<ToolProcess>(
            std::vector<std::string>{}, run.stderrPath,
            ToolOptions{.fullArgv = commandAsServiceUser(user, command), .program = "/bin/sh"});
        runs.push_back(run);
        note("run " + std::to_string(runs.size()) + " started");
    }
    // The way an operator (or systemd, or a crash) ends it: `signal`, and it must end by it.
    void stopTool(int signal) {
        wantRunning = false;
        supervise(); // an end of its own comes first
        if (!tool)
            return;
        tool->signal(signal);
        const auto status = tool->wait();
        ToolRun& run = runs.back();
        run.ended = Clock::now();
        run.end = describeStatus(status);
        if (!killedBy(status, signal)) {
            run.failed = true;
            run.end += " (sent " + std::string(::sigabbrev_np(signal)) + ")";
        }
        note("run " + std::to_string(runs.size()) + " stopped: " + run.end);
        tool.reset();
    }
    void restartTool() {
        wantRunning = true;
        if (!tool)
            startTool();
    }
    // What systemd does with Restart=always: a run that ended by itself is noted as a failure and
    // started again after a pause.
    void supervise() {
        if (tool && !tool->running()) {
            ToolRun& run = runs.back();
            run.ended = Clock::now();
            run.end = describeStatus(tool->wait(0ms)) + " by itself";
            run.failed = true;
            note("run " + std::to_string(runs.size()) + " ended: " + run.end);
            tool.reset();
            restartAt = Clock::now() + RestartAfterFailure;
        }
        if (!tool && wantRunning && Clock::now() >= restartAt)
            startTool();
    }
    void idle(std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            supervise();
            std::this_thread::sleep_for(5ms);
        }
    }
    // `condition` within `limit`, the tool supervised meanwhile.
    template <class Condition>
    bool supervisedUntil(Condition condition, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            supervise();
            if (condition())
                return true;
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
    }
    std::chrono::milliseconds between(int low, int high) {
        const auto span = static_cast<std::uint64_t>(high - low + 1);
        return std::chrono::milliseconds(low + static_cast<int>(random() % span));
    }

    // logrotate -f with the stanza of `kind`, as the daily cron job runs it.
    void rotate(Rotation kind) {
        RotationRecord record;
        record.kind = kind;
        struct stat before;
        ASSERT_EQ(::stat(source.c_str(), &before), 0) << source;
        record.device = before.st_dev;
        record.inode = before.st_ino;
        record.liveRun = tool && tool->running() ? static_cast<int>(runs.size()) - 1 : -1;
        const std::string config = path("private/" + std::string(nameOf(kind)) + ".conf");
        record.began = Clock::now();
        const auto status =
            runScript(std::string(Logrotate) + " -s " + path("private/logrotate.status") + " -f " +
                          config + " 2>>" + path("private/logrotate.txt"),
                      path("private/logrotate-run.txt"));
        record.ended = Clock::now();
        ASSERT_TRUE(testing::exitedWith(status, 0)) << readFile(path("private/logrotate.txt"));
        std::string what = std::string("logrotate ") + nameOf(kind);
        if (kind == Rotation::copytruncate) {
            struct stat copy;
            ASSERT_EQ(::stat((source + ".1").c_str(), &copy), 0);
            record.copySize = copy.st_size;
            what += " (copied " + std::to_string(copy.st_size) + " bytes of inode " +
                    std::to_string(record.inode) + ")";
        } else {
            struct stat after;
            ASSERT_EQ(::stat(source.c_str(), &after), 0);
            what += " (inode " + std::to_string(record.inode) + " moved away, new inode " +
                    std::to_string(after.st_ino) + ")";
        }
        rotations.push_back(record);
        note(what + (record.liveRun < 0 ? ", tool stopped" : ""));
        // Before anything else happens to the old file (a second rotation compresses it), the
        // application writes to the new one, as it would after the post-rotate hook.
        ASSERT_TRUE(application->wroteSince(record.ended)) << application->failures();
    }

    void perform(Event event) {
        switch (event) {
        case Event::createWhileRunning:
            rotate(Rotation::create);
            break;
        case Event::copytruncateWhileRunning:
            rotate(Rotation::copytruncate);
            break;
        case Event::killAndRestart:
            stopTool(SIGKILL);
            idle(between(100, 1500));
            restartTool();
            break;
        case Event::stopAndRestart:
            stopTool(SIGTERM);
            idle(between(100, 1500));
            restartTool();
            break;
        case Event::rotatedWhileStopped:
        case Event::rotatedTwiceWhileStopped: {
            stopTool(random() % 2 ? SIGKILL : SIGTERM);
            idle(between(100, 800));
            rotate(random() % 2 ? Rotation::create : Rotation::copytruncate);
            if (event == Event::rotatedTwiceWhileStopped) {
                idle(between(0, 500));
                rotate(random() % 2 ? Rotation::create : Rotation::copytruncate);
            }
            idle(between(100, 800));
            restartTool();
            break;
        }
        case Event::killAtRotation: {
            // kill -9 a few milliseconds before or after a rotation.
            const bool killFirst = random() % 2;
            const Rotation kind = random() % 2 ? Rotation::create : Rotation::copytruncate;
            const auto gap = between(0, 50);
            if (killFirst)
                stopTool(SIGKILL);
            else
                std::this_thread::sleep_for(gap);
            rotate(kind);
            if (!killFirst) {
                std::this_thread::sleep_for(gap);
                stopTool(SIGKILL);
            }
            idle(between(100, 800));
            restartTool();
            break;
        }
        }
    }
    static const char* nameOf(Event event) {
        switch (event) {
        case Event::createWhileRunning:
            return "create while running";
        case Event::copytruncateWhileRunning:
            return "copytruncate while running";
        case Event::killAndRestart:
            return "kill -9, restart";
        case Event::stopAndRestart:
            return "SIGTERM, restart";
        case Event::rotatedWhileStopped:
            return "rotated while stopped";
        case Event::rotatedTwiceWhileStopped:
            return "rotated twice while stopped";
        case Event::killAtRotation:
            return "kill -9 at a rotation";
        }
        return "?";
    }
    static const char* nameOf(Rotation kind) {
        return tarnwick::nameOf(kind);
    }

    // Every kind of event once, in an order of the seed's, then kinds drawn at random.
    std::vector<Event> schedule(std::size_t rounds) {
        std::vector<Event> events(std::begin(AllEvents), std::end(AllEvents));
        std::shuffle(events.begin(), events.end(), random);
        events.resize(std::min(rounds, events.size()));
        while (events.size() < rounds)
            events.push_back(AllEvents[random() % std::size(AllEvents)]);
        return events;
    }

    // The record's destination size. The state file is the service user's, and a record is
    // trusted only from its own user or root, so the test reads a copy of its own.
    std::optional<std::uint64_t> recordedDestinationSize() {
        const std::string copy = path("private/state.copy");
        writeFile(copy, readFile(state));
        auto loaded = StateFile::read(copy);
        if (!loaded || !loaded->record.destination)
            return std::nullopt;
        return loaded->record.destination->size;
    }
    bool destinationCaughtUp() {
        struct stat status;
        if (::stat(destination.c_str(), &status) != 0 ||
            recordedDestinationSize() != static_cast<std::uint64_t>(status.st_size))
            return false;
        const std::string held = readFile(destination);
        return held.ends_with(Sentinel);
    }

    ServiceUser user{};
    Clock::time_point start;
    std::string source;
    std::string state;
    std::string destination;
    std::string binary;
    std::mt19937_64 random;
    std::unique_ptr<Application> application;
    std::unique_ptr<ToolProcess> tool;
    bool wantRunning = true;
    Clock::time_point restartAt;
    std::vector<ToolRun> runs;
    std::vector<RotationRecord> rotations;
    std::vector<std::string> timeline;
};

TEST_F(ServiceSoak, EveryLineOnceThroughLogrotateKillsAndRestarts) {
    const auto seed = numberFromEnvironment("TARNWICK_SOAK_SEED").value_or(std::random_device{}());
    const auto rounds = numberFromEnvironment("TARNWICK_SOAK_ROUNDS").value_or(DefaultRounds);
    ASSERT_FALSE(HasFailure());
    random.seed(seed);
    std::cout << "service soak: seed " << seed << ", " << rounds
              << " rounds (replay: TARNWICK_SOAK_SEED=" << seed << ")\n";
    const auto events = schedule(rounds);

    startTool();
    ASSERT_TRUE(tool->waitUntilFollowing(source)) << tool->standardError();
    ASSERT_TRUE(eventually([&] { return exists(state); }));
    // Really the service's user, with adm besides its own group, and nothing else.
    const std::string status = readFile("/proc/" + std::to_string(tool->pid()) + "/status");
    const std::string id = std::to_string(user.uid);
    EXPECT_NE(status.find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("\nGroups:\t" + std::to_string(user.logGroup) + " \n"), std::string::npos)
        << status;
    EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;

    application = std::make_unique<Application>(source);
    note("application writing");
    for (std::size_t round = 0; round < events.size(); ++round) {
        SCOPED_TRACE(nameOf(events[round]));
        idle(between(1500, 3000));
        note("round " + std::to_string(round + 1) + ": " + nameOf(events[round]));
        perform(events[round]);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(application->failures(), "");
    }
    idle(500ms);
    application->finish();
    ASSERT_EQ(application->failures(), "");
    const auto& written = application->lines();
    const std::size_t total = written.size();
    note("application stopped after " + std::to_string(total) + " lines");

    // Caught up: the sentinel, appended last, has arrived, and the record counts all of the
    // destination. Then a short wait for the count, in case lines of an older file, read out
    // after the sentinel, are still on their way.
    restartTool();
    appendFile(source, std::string(Sentinel));
    const bool caughtUp = supervisedUntil([&] { return destinationCaughtUp(); }, 90s);
    supervisedUntil(
        [&] {
            const std::string held = readFile(destination);
            return static_cast<std::size_t>(std::count(held.begin(), held.end(), '\n')) >=
                   total + 1;
        },
        std::chrono::seconds(DelaySeconds + 3));
    note(caughtUp ? "destination caught up" : "destination did not catch up");
    stopTool(SIGTERM);

    // The files, as the application saw them.
    std::vector<Segment> segments;
    std::vector<std::size_t> segmentOf(total);
    for (std::size_t n = 0; n < total; ++n) {
        const WrittenLine& line = written[n];
        if (n == 0 || line.device != segments.back().device ||
            line.inode != segments.back().inode || line.start != written[n - 1].end) {
            Segment segment{line.device, line.inode, n, n, line.at, start, std::nullopt};
            for (const auto& rotation : rotations)
                if (rotation.began < line.at)
                    segment.born = rotation.began;
            segments.push_back(segment);
        }
        segments.back().last = n;
        segmentOf[n] = segments.size() - 1;
    }
    for (std::size_t s = 0; s < segments.size(); ++s) {
        Segment& segment = segments[s];
        const auto next =
            s + 1 < segments.size() ? segments[s + 1].firstWrite : Clock::time_point::max();
        for (std::size_t r = 0; r < rotations.size() && !segment.endedBy; ++r)
            if (rotations[r].device == segment.device && rotations[r].inode == segment.inode &&
                segment.firstWrite < rotations[r].began && rotations[r].began < next)
                segment.endedBy = r;
    }
    const auto truncatedBy = [&](const Segment& segment) -> const RotationRecord* {
        if (segment.endedBy && rotations[*segment.endedBy].kind == Rotation::copytruncate)
            return &rotations[*segment.endedBy];
        return nullptr;
    };
    // Whether a segment's bytes were only in a compressed file by `moment`.
    const auto compressedBy = [&](const Segment& segment, Clock::time_point moment) {
        return segment.endedBy && *segment.endedBy + 1 < rotations.size() &&
               rotations[*segment.endedBy + 1].began < moment;
    };

    // What each run reported.
    std::vector<Reports> reports;
    int failedRuns = 0;
    std::size_t errors = 0, growths = 0, others = 0;
    for (const ToolRun& run : runs) {
        reports.push_back(sortReports(readFile(run.stderrPath)));
        failedRuns += run.failed;
        errors += reports.back().errors.size();
        growths += reports.back().growths.size();
        others += reports.back().others.size();
    }
    // A copytruncate's loss is reported when the run going on, or the next one, says it saw a
    // truncation or a loss.
    const auto reported = [&](const RotationRecord& rotation) {
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const bool concerned = static_cast<int>(r) == rotation.liveRun ||
                                   (runs[r].started > rotation.began &&
                                    (r == 0 || runs[r - 1].started <= rotation.began));
            if (concerned && (reports[r].truncations > 0 || !reports[r].losses.empty()))
                return true;
        }
        return false;
    };
    // A loss notice names a recorded file: of the files with that number, the newest one that
    // existed when the previous run ended, since a run records only files it has seen.
    struct Covered {
        std::size_t segment;
        std::uint64_t offset;
        std::size_t run;
        std::string line;
    };
    std::vector<Covered> covered;
    std::vector<std::string> unplaced;
    for (std::size_t r = 0; r < runs.size(); ++r)
        for (const auto& loss : reports[r].losses) {
            const auto before = r > 0 && runs[r - 1].ended ? *runs[r - 1].ended : runs[r].started;
            std::optional<std::size_t> found;
            for (std::size_t s = 0; s < segments.size(); ++s)
                if (segments[s].device == loss.device && segments[s].inode == loss.inode &&
                    segments[s].born < before &&
                    (!found || segments[s].born >= segments[*found].born))
                    found = s;
            if (found)
                covered.push_back({*found, loss.offset, r, loss.line});
            else
                unplaced.push_back(loss.line);
        }

    // The destination, line by line.
    const std::string held = readFile(destination);
    std::vector<int> copies(total, 0);
    std::vector<std::size_t> lastInSegment(segments.size(), 0);
    std::vector<bool> anyInSegment(segments.size(), false);
    std::size_t malformed = 0, duplicated = 0, reordered = 0, acrossFiles = 0, sentinels = 0;
    std::size_t highest = 0;
    bool anyYet = false;
    std::vector<std::string> malformedExamples;
    for (std::size_t at = 0; at < held.size();) {
        const auto end = held.find('\n', at);
        const std::string line = held.substr(at, end == std::string::npos ? end : end + 1 - at);
        at = end == std::string::npos ? held.size() : end + 1;
        if (line == Sentinel) {
            ++sentinels;
            continue;
        }
        char* after = nullptr;
        const std::size_t number = std::strtoull(line.c_str(), &after, 10);
        if (after == line.c_str() || number >= total || line != numberedLine(number)) {
            ++malformed;
            if (malformedExamples.size() < 5)
                malformedExamples.push_back(line.substr(0, 80));
            continue;
        }
        if (copies[number]++ > 0) {
            ++duplicated;
            continue;
        }
        const std::size_t segment = segmentOf[number];
        if (anyInSegment[segment] && number < lastInSegment[segment])
            ++reordered;
        anyInSegment[segment] = true;
        lastInSegment[segment] = std::max(lastInSegment[segment], number);
        if (anyYet && number < highest)
            ++acrossFiles;
        highest = std::max(highest, number);
        anyYet = true;
    }

    // Every line missing, sorted. Documented: in a copytruncate's window (written after its copy,
    // before its truncation, so in no file) when the tool reported a truncation or a loss then;
    // named by a loss notice when only a compressed file held it as that run started. Otherwise
    // lost, whatever was said.
    enum class Fate { present, window, noticed, lost, windowUnreported, noticedUncompressed };
    std::vector<Fate> fate(total, Fate::present);
    std::size_t relayed = 0, window = 0, noticed = 0, lost = 0;
    for (std::size_t n = 0; n < total; ++n) {
        if (copies[n] > 0) {
            ++relayed;
            continue;
        }
        const Segment& segment = segments[segmentOf[n]];
        const RotationRecord* truncation = truncatedBy(segment);
        const bool inWindow = truncation && written[n].end > truncation->copySize;
        bool named = false, namedWhileCompressed = false;
        for (const Covered& c : covered)
            if (c.segment == segmentOf[n] &&
                written[n].start >= static_cast<std::int64_t>(c.offset)) {
                named = true;
                namedWhileCompressed =
                    namedWhileCompressed || compressedBy(segment, runs[c.run].started);
            }
        if (inWindow && reported(*truncation)) {
            fate[n] = Fate::window;
            ++window;
        } else if (namedWhileCompressed) {
            fate[n] = Fate::noticed;
            ++noticed;
        } else {
            fate[n] = inWindow ? Fate::windowUnreported
                      : named  ? Fate::noticedUncompressed
                               : Fate::lost;
            ++lost;
        }
    }
    // A notice of a loss where every line it names arrived, or where it names none.
    std::vector<std::string> falseNotices;
    for (const auto& line : unplaced)
        falseNotices.push_back(line + " [no such file written before]");
    for (const auto& c : covered) {
        const Segment& segment = segments[c.segment];
        bool any = false;
        for (std::size_t n = segment.first; n <= segment.last; ++n)
            any =
                any || (copies[n] == 0 && written[n].start >= static_cast<std::int64_t>(c.offset));
        if (!any)
            falseNotices.push_back(c.line + " [run " + std::to_string(c.run + 1) + "; lines " +
                                   std::to_string(segment.first) + "-" +
                                   std::to_string(segment.last) + " of that file, bytes up to " +
                                   std::to_string(written[segment.last].end) +
                                   ": none missing after that offset]");
    }

    // The report: numbers, then where the faults are, then what happened when.
    std::ostringstream out;
    const auto seconds = [&](Clock::time_point moment) {
        std::ostringstream text;
        text << std::fixed << std::setprecision(3) << secondsFromStart(moment) << " s";
        return text.str();
    };
    // Lines `first` to `last` of one segment: where they were and what became of their file.
    const auto describeLines = [&](std::size_t first, std::size_t last) {
        const Segment& segment = segments[segmentOf[first]];
        std::string text = "inode " + std::to_string(segment.inode) + " bytes " +
                           std::to_string(written[first].start) + "-" +
                           std::to_string(written[last].end) + ", written " +
                           seconds(written[first].at) + " to " + seconds(written[last].at);
        if (segment.endedBy) {
            const RotationRecord& rotation = rotations[*segment.endedBy];
            text += "; file ended by " + std::string(nameOf(rotation.kind)) + " at " +
                    seconds(rotation.began);
            if (*segment.endedBy + 1 < rotations.size())
                text += ", compressed at " + seconds(rotations[*segment.endedBy + 1].began);
        }
        return text;
    };
    const auto ranges = [&](const std::string& title, auto selected, auto label) {
        std::size_t shown = 0;
        for (std::size_t n = 0; n < total;) {
            if (!selected(n)) {
                ++n;
                continue;
            }
            std::size_t last = n;
            while (last + 1 < total && selected(last + 1) && label(last + 1) == label(n) &&
                   segmentOf[last + 1] == segmentOf[n])
                ++last;
            if (shown++ < 40)
                out << "  " << title << " lines " << n << "-" << last << " (" << last - n + 1
                    << ") " << label(n) << ": " << describeLines(n, last) << "\n";
            n = last + 1;
        }
        if (shown > 40)
            out << "  ... " << shown - 40 << " more ranges\n";
    };
    const auto fateName = [&](std::size_t n) -> std::string {
        switch (fate[n]) {
        case Fate::window:
            return "[copytruncate window, reported]";
        case Fate::noticed:
            return "[named by a loss notice]";
        case Fate::windowUnreported:
            return "[copytruncate window, NOT reported]";
        case Fate::noticedUncompressed:
            return "[LOST, named by a loss notice while still uncompressed]";
        case Fate::lost:
            return "[LOST]";
        case Fate::present:
            break;
        }
        return "";
    };
    out << "service soak, seed " << seed << ": " << total << " lines written, " << relayed
        << " relayed, " << duplicated << " duplicated, " << reordered
        << " reordered within a file (" << acrossFiles << " out of order across files), "
        << malformed << " malformed, " << lost << " lost, " << window + noticed << " documented ("
        << window << " in a reported copytruncate window, " << noticed
        << " named by a loss notice); " << rotations.size() << " rotations, " << runs.size()
        << " runs, " << failedRuns << " failed runs, " << errors << " error lines, "
        << falseNotices.size() << " false loss notices, " << growths
        << " notices of a destination grown by others\n";
    ranges(
        "missing", [&](std::size_t n) { return fate[n] != Fate::present; }, fateName);
    ranges(
        "duplicated", [&](std::size_t n) { return copies[n] > 1; },
        [&](std::size_t n) { return "x" + std::to_string(copies[n]); });
    for (const auto& example : malformedExamples)
        out << "  malformed: " << example << "\n";
    for (const auto& notice : falseNotices)
        out << "  false loss notice: " << notice << "\n";
    out << "timeline (seconds from the start):\n";
    for (const auto& line : timeline)
        out << "  " << line << "\n";
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const std::string text = readFile(runs[r].stderrPath);
        if (!text.empty())
            out << "run " << r + 1 << " standard error:\n" << text;
    }
    std::cout << out.str() << std::flush;

    EXPECT_TRUE(caughtUp) << "the destination never caught up with the state record";
    EXPECT_EQ(sentinels, 1u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(duplicated, 0u);
    EXPECT_EQ(reordered, 0u);
    EXPECT_EQ(malformed, 0u);
    EXPECT_EQ(failedRuns, 0) << "runs that ended other than by the signal sent";
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(falseNotices.size(), 0u) << "notices of losses that did not happen";
    EXPECT_EQ(growths, 0u) << "notices of writes by others, where only the tool writes";
    EXPECT_EQ(others, 0u) << "reports of an unknown kind";
}

} // namespace
} // namespace tarnwick
