/*
 * Checks how inotify masks become change events, how watch errors are worded, and how a live
 * watcher behaves on real files in a temporary folder. The table tests call plain functions with
 * fixed input. The live tests launch a watcher with a callback, then call watch, and only then
 * change the file; events arrive on the watcher's own thread, so the tests poll for them. They are
 * gathered either in a list guarded by a mutex or through an event channel that the test drains
 * itself.
 */
#include "source_watcher.hpp"
#include "test_support.hpp"

#include <mutex>
#include <sys/inotify.h>

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::eventually;
using testing::writeFile;

using Kinds = std::vector<std::pair<ChangeKind, ChangeDetail>>;

// Keeps kind, detail and order but drops paths and the rescan flag, so tests that care about those
// check them separately.
Kinds kindsOf(const std::vector<ChangeEvent>& events) {
    Kinds kinds;
    for (const auto& event : events)
        kinds.emplace_back(event.kind, event.detail);
    return kinds;
}

TEST(EventsForRecord, FollowsTheFixedTable) {
    const std::string path = "/logs/app.log";
    struct Case {
        std::uint32_t mask;
        // Varied only for IN_DELETE_SELF, where the same mask must give fileEntry or folderEntry.
        bool isDirectory;
        Kinds kinds;
    };
    const std::vector<Case> cases = {
        {IN_MODIFY, false, {{ChangeKind::modify, ChangeDetail::data}}},
        {IN_ATTRIB, false, {{ChangeKind::modify, ChangeDetail::metadata}}},
        {IN_MOVE_SELF, false, {{ChangeKind::modify, ChangeDetail::renameFrom}}},
        {IN_OPEN, false, {{ChangeKind::access, ChangeDetail::opened}}},
        {IN_CLOSE_WRITE, false, {{ChangeKind::access, ChangeDetail::closedWrite}}},
        {IN_DELETE_SELF, false, {{ChangeKind::remove, ChangeDetail::fileEntry}}},
        {IN_DELETE_SELF, true, {{ChangeKind::remove, ChangeDetail::folderEntry}}},
        {IN_IGNORED, false, {}},
        {IN_UNMOUNT, false, {}},
        // Several bits in one record come out in the table's order, whatever the bits' values.
        {IN_OPEN | IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF,
         false,
         {{ChangeKind::modify, ChangeDetail::renameFrom},
          {ChangeKind::remove, ChangeDetail::fileEntry},
          {ChangeKind::modify, ChangeDetail::data},
          {ChangeKind::access, ChangeDetail::closedWrite},
          {ChangeKind::modify, ChangeDetail::metadata},
          {ChangeKind::access, ChangeDetail::opened}}},
    };
    for (const auto& c : cases) {
        // Both IN_DELETE_SELF rows print as mask 1024, so a failure there is told apart by the
        // kinds shown.
        SCOPED_TRACE("mask " + std::to_string(c.mask));
        const auto events = eventsForRecord(c.mask, 0, path, c.isDirectory);
        EXPECT_EQ(kindsOf(events), c.kinds);
        for (const auto& event : events) {
            EXPECT_EQ(event.paths, std::vector<std::string>{path});
            EXPECT_FALSE(event.rescan);
        }
    }
}

TEST(EventsForRecord, OverflowAsksForARescanWithoutAPath) {
    // A path is passed in and must still not come out: an overflow concerns the whole inotify
    // queue, not one watched file.
    const auto events = eventsForRecord(IN_Q_OVERFLOW, 0, "/logs/app.log", false);
    // Fatal, because the checks below index the first element.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ChangeKind::other);
    EXPECT_TRUE(events[0].rescan);
    EXPECT_TRUE(events[0].paths.empty());
}

TEST(WatchErrorMessage, QuotesAndEscapesEachPath) {
    struct Case {
        std::string path;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"/var/log/app.log", R"("/var/log/app.log")"},
        {R"(/a "b"\c)", R"("/a \"b\"\\c")"},
        {"/tab\there\nnew", R"("/tab\there\nnew")"},
        {"/bell\x07\x7f", R"("/bell\u{7}\u{7f}")"},
        {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
        {"/zero\xe2\x80\x8bwidth", R"("/zero\u{200b}width")"},
        {"/bad\xff\xc3", R"("/bad\xff\xc3")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quotePath(c.path), c.quoted);
    // Without paths the " about [...]" part is left out altogether, not written as an empty list.
    EXPECT_EQ(watchErrorMessage("No path was found.", {}), "No path was found.");
    EXPECT_EQ(watchErrorMessage("No path was found.", {"/x", "/y"}),
              R"(No path was found. about ["/x", "/y"])");
}

// Collects what the watcher's thread hands over.
struct Recorder {
    // Guards events, which the watcher's thread appends to while the test reads.
    std::mutex mutex;
    std::vector<ChangeEvent> events;

    // The callback captures this, so the recorder must outlive the watcher; tests declare it first
    // so that it is destroyed last. Errors are not recorded and show only as an event that never
    // comes.
    WatchCallback callback() {
        return [this](WatchResult result, std::stop_token) {
            std::lock_guard lock(mutex);
            if (result)
                events.push_back(std::move(*result));
        };
    }
    // Returns a copy made under the lock, so it can be compared while events keep arriving. It
    // must not be called with the mutex already held, as std::mutex is not recursive.
    Kinds kinds() {
        std::lock_guard lock(mutex);
        return kindsOf(events);
    }
    // Ignores order and count, and leaves the locking to kinds().
    bool saw(std::pair<ChangeKind, ChangeDetail> kind) {
        auto all = kinds();
        return std::find(all.begin(), all.end(), kind) != all.end();
    }
};

class SourceWatcherTest : public testing::TempDir {};

TEST_F(SourceWatcherTest, ReportsWritesPermissionChangesAndRenames) {
    const std::string source = path("app.log");
    writeFile(source, "");
    Recorder recorder;
    auto watcher = SourceWatcher::launch(recorder.callback());
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(watcher->watch(source).has_value());

    appendFile(source, "line\n");
    const Kinds writer = {{ChangeKind::access, ChangeDetail::opened},
                          {ChangeKind::modify, ChangeDetail::data},
                          {ChangeKind::access, ChangeDetail::closedWrite}};
    // Waits for the count first, then compares the whole list, before the chmod below can add
    // events of its own.
    ASSERT_TRUE(eventually([&] { return recorder.kinds().size() >= 3; }));
    EXPECT_EQ(recorder.kinds(), writer);

    ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
    EXPECT_TRUE(eventually([&] {
        return recorder.saw({ChangeKind::modify, ChangeDetail::metadata});
    }));
    ASSERT_EQ(::rename(source.c_str(), path("app.log.1").c_str()), 0);
    EXPECT_TRUE(eventually([&] {
        return recorder.saw({ChangeKind::modify, ChangeDetail::renameFrom});
    }));
    // The watcher is still running, so reading the list directly needs the lock.
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.events.front().paths, std::vector<std::string>{source});
}

TEST_F(SourceWatcherTest, RelativePathIsJoinedToTheWorkingDirectory) {
    writeFile(path("rel.log"), "");
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // The working directory belongs to the whole process, so both watch results are kept and
    // checked only after it has been put back.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    Recorder recorder;
    auto watcher = SourceWatcher::launch(recorder.callback());
    auto watched = watcher->watch("./rel.log");
    auto missing = watcher->watch("../nowhere/x.log");
    ASSERT_EQ(::chdir(previous), 0);

    ASSERT_TRUE(watched.has_value());
    appendFile(path("rel.log"), "x\n");
    ASSERT_TRUE(eventually([&] { return !recorder.kinds().empty(); }));
    std::lock_guard lock(recorder.mutex);
    // The path is joined but not normalised: "./" stays in the event's path, as "../" does in the
    // error below.
    EXPECT_EQ(recorder.events.front().paths, std::vector<std::string>{dir_ + "/./rel.log"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "No path was found. about [\"" + dir_ + "/../nowhere/x.log\"]");
}

// With the channel full the watcher's thread waits; nothing is dropped, and every event comes
// through once the relay drains the channel.
TEST_F(SourceWatcherTest, FullChannelHoldsTheWatcherBackWithoutLosingEvents) {
    const std::string source = path("busy.log");
    writeFile(source, "");
    Parker parker = *Parker::create();
    auto [sender, receiver] = EventChannel::create(parker);
    auto watcher = SourceWatcher::launch(forwardEvent(std::move(sender)));
    ASSERT_TRUE(watcher->watch(source).has_value());

    // Alternating kinds, so the kernel merges none of them.
    const int pairs = 1500;
    int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
    for (int i = 0; i < pairs; ++i) {
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ASSERT_EQ(::fchmod(fd, i % 2 ? 0600 : 0644), 0);
    }
    ::close(fd);
    // Gives the watcher's thread time to fill the channel before anything is taken out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    int data = 0, metadata = 0, other = 0;
    // Each poll takes what is there and adds to counts kept outside the lambda, so the 1500 of
    // each kind may arrive over several polls. Opened and closedWrite events are taken out but not
    // counted.
    auto drained = [&] {
        while (auto item = receiver.tryReceive()) {
            const auto& event = item->value();
            if (event.rescan)
                ++other;
            else if (event.detail == ChangeDetail::data)
                ++data;
            else if (event.detail == ChangeDetail::metadata)
                ++metadata;
        }
        return data == pairs && metadata == pairs;
    };
    EXPECT_TRUE(eventually(drained));
    // A rescan event would mean that the kernel's queue overflowed while the watcher was held
    // back.
    EXPECT_EQ(other, 0);
}

TEST_F(SourceWatcherTest, StopsWhileItsThreadIsBlockedSending) {
    const std::string source = path("blocked.log");
    writeFile(source, "");
    Parker parker = *Parker::create();
    // Room for one event only, so the five appends below produce more than fits and the thread has
    // to wait.
    auto [sender, receiver] = EventChannel::create(parker, 1);
    {
        auto watcher = SourceWatcher::launch(forwardEvent(std::move(sender)));
        ASSERT_TRUE(watcher->watch(source).has_value());
        for (int i = 0; i < 5; ++i)
            appendFile(source, "x\n");
        // Ready shows that the first event is in the channel; the short sleep then lets the thread
        // reach its next send.
        ASSERT_TRUE(
            eventually([&] { return receiver.readiness() == EventReceiver::Readiness::ready; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } // destroying the watcher returns although its thread waits for room
    // Takes out what was queued before the stop, so the check below sees an empty channel whose
    // sender went away with the watcher.
    while (receiver.tryReceive()) {
    }
    EXPECT_EQ(receiver.readiness(), EventReceiver::Readiness::closed);
}

} // namespace
} // namespace tarnwick
