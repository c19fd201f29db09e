/*
 * Checks how inotify records turn into change events and how watches on files and folders report
 * them. The first tests call the conversion and the error text directly; the later ones act on
 * real files in a temporary folder and read the watcher. There a Recorder usually drains the
 * watcher and keeps every event, and kindsOf or seenBy reduces the result to values that compare
 * by content. Since events arrive in the order of the actions, some tests finish with a sentinel
 * action: once its event is in, anything unwanted from earlier steps would be in too.
 */
#include "linux/unique_fd.hpp"
#include "source/source_watcher.hpp"
#include "support/test_support.hpp"
#include "text/escape.hpp"
#include "text/messages.hpp"

#include <sys/inotify.h>

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::eventually;
using testing::writeFile;

using Kinds = std::vector<std::pair<ChangeKind, ChangeDetail>>;

// Drops path, watch and rescan flag, so lists can be compared where the origin does not matter.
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
        bool isDirectory;
        Kinds kinds;
    };
    // In these rows the folder flag changes only what IN_DELETE_SELF gives, folderEntry in place
    // of fileEntry. IN_IGNORED and IN_UNMOUNT must give no event at all.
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
    const auto watched = std::make_shared<const std::string>(path);
    for (const auto& c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask));
        std::vector<ChangeEvent> events;
        eventsForRecord(c.mask, 0, watched, c.isDirectory, events);
        EXPECT_EQ(kindsOf(events), c.kinds);
        for (const auto& event : events) {
            EXPECT_EQ(event.path, watched); // the watch's own, not a copy
            EXPECT_FALSE(event.rescan);
        }
    }
}

TEST(EventsForRecord, OverflowAsksForARescanWithoutAPath) {
    std::vector<ChangeEvent> events;
    // A path goes in but must not come out: an overflow means records of the whole inotify
    // instance were lost, not those of one file.
    eventsForRecord(IN_Q_OVERFLOW, 0, std::make_shared<const std::string>("/logs/app.log"), false,
                    events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ChangeKind::other);
    EXPECT_TRUE(events[0].rescan);
    EXPECT_EQ(events[0].path, nullptr);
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
    // Without paths the message stands alone, with no empty list after it.
    EXPECT_EQ(watchErrorMessage("No path was found.", {}), "No path was found.");
    EXPECT_EQ(watchErrorMessage("No path was found.", {"/x", "/y"}),
              R"(No path was found. about ["/x", "/y"])");
}

// Reads what the watcher holds whenever asked, keeping every event seen.
struct Recorder {
    explicit Recorder(SourceWatcher& watched) : watcher(watched) {}
    // Held by reference: the watcher has to outlive the recorder.
    SourceWatcher& watcher;
    // Never cleared, so counts and positions in the tests run from the recorder's first read.
    std::vector<ChangeEvent> events;

    // Reads until the watcher says nothing more waits. A failed read is noted as a test failure
    // and ends the loop, which might otherwise spin on it. The reference returned is to the
    // growing list, so a later call can change what it shows.
    const std::vector<ChangeEvent>& all() {
        for (;;) {
            auto more = watcher.readEvents(events);
            EXPECT_TRUE(more.has_value());
            if (!more || !*more)
                return events;
        }
    }
    Kinds kinds() { return kindsOf(all()); }
    // Drains the watcher first, so polling it through eventually picks up events that arrive late.
    bool saw(std::pair<ChangeKind, ChangeDetail> kind) {
        auto seen = kinds();
        return std::find(seen.begin(), seen.end(), kind) != seen.end();
    }
};

class SourceWatcherTest : public testing::TempDir {};

// Events with their origin, for tests that check where each came from.
struct Seen {
    ChangeKind kind;
    ChangeDetail detail;
    std::string path;
    WatchId watch;
    bool operator==(const Seen&) const = default;
};

// The path pointer becomes text, empty when there is none, so Seen's equality compares names and
// not addresses.
std::vector<Seen> seenBy(Recorder& recorder) {
    std::vector<Seen> seen;
    for (const auto& event : recorder.all())
        seen.push_back({event.kind, event.detail, event.path ? *event.path : "", event.watch});
    return seen;
}

// The file is followed through its descriptor: after a rename, writes to the file opened are
// reported under the name given, and the new file at that name goes unnoticed.
TEST_F(SourceWatcherTest, OpenFileIsFollowedNotItsName) {
    const std::string source = path("app.log");
    writeFile(source, "");
    // Opened before the watch exists, so this opening is not among the events.
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    auto watcher = SourceWatcher::create();
    ASSERT_TRUE(watcher.has_value());
    Recorder recorder(*watcher);
    auto watched = watcher->watchOpenFile(fd.get(), source);
    ASSERT_TRUE(watched.has_value()) << watched.error().message();

    ASSERT_EQ(::rename(source.c_str(), path("app.log.1").c_str()), 0);
    writeFile(source, "");
    appendFile(source, "to the new file\n");
    appendFile(path("app.log.1"), "to the open file\n"); // the sentinel
    auto dataEvents = [&] {
        auto all = seenBy(recorder);
        return std::count_if(all.begin(), all.end(),
                             [](const Seen& s) { return s.detail == ChangeDetail::data; });
    };
    ASSERT_TRUE(eventually([&] { return dataEvents() >= 1; }));
    // The write to the new file came before the sentinel, so had it been noticed the count would
    // be 2.
    EXPECT_EQ(dataEvents(), 1);
    for (const auto& seen : seenBy(recorder)) {
        EXPECT_EQ(seen.path, source);
        EXPECT_EQ(seen.watch, *watched);
    }
    EXPECT_TRUE(recorder.saw({ChangeKind::modify, ChangeDetail::renameFrom}));
}

TEST_F(SourceWatcherTest, OpenFileWatchNamesTheGivenPathMadeAbsolute) {
    writeFile(path("rel.log"), "");
    UniqueFd fd(::open(path("rel.log").c_str(), O_RDONLY | O_CLOEXEC));
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    auto watcher = SourceWatcher::create();
    ASSERT_TRUE(watcher.has_value());
    Recorder recorder(*watcher);
    auto watched = watcher->watchOpenFile(fd.get(), "rel.log");
    // The working directory belongs to the whole process, so it is put back before an assertion on
    // the watch can leave the test.
    ASSERT_EQ(::chdir(previous), 0);
    ASSERT_TRUE(watched.has_value());
    appendFile(path("rel.log"), "x\n");
    ASSERT_TRUE(eventually([&] { return !recorder.kinds().empty(); }));
    EXPECT_EQ(seenBy(recorder).front().path, dir_ + "/rel.log");
}

// Only the entry named is reported, as it comes and goes by every means.
TEST_F(SourceWatcherTest, FolderWatchReportsItsEntryComingAndGoing) {
    const std::string entry = path("app.log");
    auto watcher = SourceWatcher::create();
    ASSERT_TRUE(watcher.has_value());
    Recorder recorder(*watcher);
    // The entry does not exist yet; only its folder has to.
    auto watched = watcher->watchFolderFor(entry);
    ASSERT_TRUE(watched.has_value()) << watched.error().message();

    writeFile(path("other.log"), "");                                 // another name: nothing
    writeFile(entry, "");                                             // created
    ASSERT_EQ(::rename(entry.c_str(), path("app.log.1").c_str()), 0); // moved away
    ASSERT_EQ(::rename(path("other.log").c_str(), entry.c_str()), 0); // moved in
    appendFile(entry, "x\n");                                         // its content: nothing
    ASSERT_EQ(::unlink(entry.c_str()), 0);                            // removed
    ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);                       // a folder of that name
    ASSERT_EQ(::rmdir(entry.c_str()), 0);
    const WatchId id = *watched;
    // Eight steps give six events. Creating other.log and appending to the entry leave no trace,
    // and moving other.log onto the entry is seen only as an arrival, since the departure bears
    // the other name.
    const std::vector<Seen> expected = {
        {ChangeKind::create, ChangeDetail::fileEntry, entry, id},
        {ChangeKind::remove, ChangeDetail::renameFrom, entry, id},
        {ChangeKind::create, ChangeDetail::renameTo, entry, id},
        {ChangeKind::remove, ChangeDetail::fileEntry, entry, id},
        {ChangeKind::create, ChangeDetail::folderEntry, entry, id},
        {ChangeKind::remove, ChangeDetail::folderEntry, entry, id},
    };
    ASSERT_TRUE(eventually([&] { return seenBy(recorder).size() >= expected.size(); }));
    EXPECT_EQ(seenBy(recorder), expected);

    // A missing folder is refused at once, and the error names the entry asked for, not the
    // folder.
    auto missing = watcher->watchFolderFor(path("nowhere/app.log"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "No path was found. about [\"" + path("nowhere/app.log") + "\"]");
}

// Watches that share one kernel watch (two entries of a folder, and the folder's own file
// events) each keep their own events; ending one leaves the others as they were.
TEST_F(SourceWatcherTest, WatchesSharingAFolderStayApart) {
    auto watcher = SourceWatcher::create();
    ASSERT_TRUE(watcher.has_value());
    Recorder recorder(*watcher);
    const WatchId a = *watcher->watchFolderFor(path("a.log"));
    const WatchId b = *watcher->watchFolderFor(path("b.log"));
    // A third watch on the same folder, for its own file events; the two creations below must give
    // it nothing.
    const WatchId folder = *watcher->watch(dir_);
    EXPECT_NE(a, b);
    writeFile(path("a.log"), "");
    writeFile(path("b.log"), "");
    ASSERT_TRUE(eventually([&] { return seenBy(recorder).size() >= 2; }));
    EXPECT_EQ(seenBy(recorder),
              (std::vector<Seen>{{ChangeKind::create, ChangeDetail::fileEntry, path("a.log"), a},
                                 {ChangeKind::create, ChangeDetail::fileEntry, path("b.log"), b}}));

    // The kernel watch is shared, so ending this one must not remove it: b still has to hear of
    // its own entry's removal. The removal of a.log, done first, must go unreported.
    watcher->unwatch(a);
    ASSERT_EQ(::unlink(path("a.log").c_str()), 0);
    ASSERT_EQ(::unlink(path("b.log").c_str()), 0); // the sentinel
    ASSERT_TRUE(eventually([&] { return seenBy(recorder).size() >= 3; }));
    const auto seen = seenBy(recorder);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], (Seen{ChangeKind::remove, ChangeDetail::fileEntry, path("b.log"), b}));
    EXPECT_NE(folder, b);
}

TEST_F(SourceWatcherTest, ReportsWritesPermissionChangesAndRenames) {
    const std::string source = path("app.log");
    writeFile(source, "");
    auto watcher = SourceWatcher::create();
    ASSERT_TRUE(watcher.has_value());
    Recorder recorder(*watcher);
    ASSERT_TRUE(watcher->watch(source).has_value());

    appendFile(source, "line\n");
    // One append opens, writes and closes the file, which gives exactly these three. They are
    // compared before chmod and rename add more.
    const Kinds writer = {{ChangeKind::access, ChangeDetail::opened},
                          {ChangeKind::modify, ChangeDetail::data},
                          {ChangeKind::access, ChangeDetail::closedWrite}};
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
    EXPECT_EQ(*recorder.all().front().path, source);
}

TEST_F(SourceWatcherTest, RelativePathIsJoinedToTheWorkingDirectory) {
    writeFile(path("rel.log"), "");
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    auto watcher = SourceWatcher::create();
    ASSERT_TRUE(watcher.has_value());
    Recorder recorder(*watcher);
    auto watched = watcher->watch("./rel.log");
    auto missing = watcher->watch("../nowhere/x.log");
    ASSERT_EQ(::chdir(previous), 0);

    ASSERT_TRUE(watched.has_value());
    appendFile(path("rel.log"), "x\n");
    ASSERT_TRUE(eventually([&] { return !recorder.kinds().empty(); }));
    // The path is joined and not normalised: the ./ stays in the name reported, as ../ does in the
    // error below.
    EXPECT_EQ(*recorder.all().front().path, dir_ + "/./rel.log");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "No path was found. about [\"" + dir_ + "/../nowhere/x.log\"]");
}

// A burst longer than one read comes through whole and in order, read by read, with no rescan:
// the watcher says when a read may have left records behind.
TEST_F(SourceWatcherTest, ABurstLongerThanOneReadComesThroughWhole) {
    const std::string source = path("busy.log");
    writeFile(source, "");
    auto watcher = SourceWatcher::create();
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE(watcher->watch(source).has_value());

    // Alternating kinds, so the kernel merges none of them: 6,000 records of 16 bytes.
    const int pairs = 3000;
    int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
    // Together with the opening and closing this stays under the kernel's default limit of 16,384
    // queued events; beyond the limit records would be dropped and a rescan reported.
    for (int i = 0; i < pairs; ++i) {
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ASSERT_EQ(::fchmod(fd, i % 2 ? 0600 : 0644), 0);
    }
    ::close(fd);

    std::vector<ChangeEvent> events;
    int reads = 0;
    // Everything is already queued when reading starts. Only reads that report more to come are
    // counted, so a count of at least 1 shows that the first read was not taken as the end. An
    // error ends the loop as well.
    for (auto more = watcher->readEvents(events); more && *more; more = watcher->readEvents(events))
        ++reads;
    EXPECT_GE(reads, 1);
    std::vector<ChangeDetail> changes; // the opening and closing around them aside
    for (const auto& event : events) {
        ASSERT_FALSE(event.rescan);
        if (event.kind == ChangeKind::modify)
            changes.push_back(event.detail);
    }
    ASSERT_EQ(changes.size(), 2u * pairs);
    // Even places hold writes and odd ones the mode change that followed, so a swapped pair shows
    // up by its index.
    for (std::size_t i = 0; i < changes.size(); ++i)
        ASSERT_EQ(changes[i], i % 2 ? ChangeDetail::metadata : ChangeDetail::data) << i;
    std::vector<ChangeEvent> none;
    // An error would fail here too, since an expected that holds an error does not equal false.
    EXPECT_EQ(watcher->readEvents(none), false);
    EXPECT_TRUE(none.empty());
}

} // namespace
} // namespace tarnwick
