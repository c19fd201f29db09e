// The restart's decision on facts written down in the test: no disk, every file a string.

#include "state/restart_decision.hpp"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <ostream>

namespace tarnwick {
namespace {

const std::string Source = "/logs/app.log";
const std::string Destination = "/copy/delayed.log";
// When the record was stored, and a birth after it.
constexpr timespec Recorded{100, 0};
constexpr timespec AfterTheRecord{200, 0};

std::vector<std::byte> bytesOf(const std::string& text) {
    std::vector<std::byte> bytes(text.size());
    std::ranges::transform(text, bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
    return bytes;
}

// A folder and a destination as plain strings, each file known by a made-up inode.
class Disk final : public RestartBytes {
  public:
    struct File {
        std::string name;
        std::uint64_t inode;
        std::string text;
        bool compressed = false;
        std::optional<timespec> born = {}; // none: the file system keeps no birth time
    };

    // `name` holds `text` under `inode`; "app.log" is the file at the path.
    Disk& file(const std::string& name, std::uint64_t inode, const std::string& text,
               bool compressed = false) {
        files_.push_back({name, inode, text, compressed});
        return *this;
    }
    // `name` made at `born` by a rotation (a copy-and-truncate's copy), with `text`.
    Disk& made(const std::string& name, std::uint64_t inode, const std::string& text,
               timespec born = AfterTheRecord) {
        files_.push_back({name, inode, text, false, born});
        return *this;
    }
    // A compressed rotation made at `born` (the stand-in for its packed bytes is never read).
    Disk& packed(const std::string& name, std::uint64_t inode, timespec born) {
        files_.push_back({name, inode, "\x1f\x8b packed", true, born});
        return *this;
    }
    Disk& destination(std::uint64_t inode, const std::string& text) {
        destination_ = File{"delayed.log", inode, text};
        return *this;
    }
    // The destination moved away within its folder (where a restart finds it by its inode),
    // and a new one at the path holding `text` (none when empty).
    Disk& moveDestination(std::uint64_t inode, const std::string& text) {
        moved_ = std::exchange(destination_, std::nullopt);
        if (!text.empty())
            destination(inode, text);
        return *this;
    }

    // What a record said of `name` as it is now, relayed up to `offset`.
    SourceFileRecord recorded(const std::string& name, std::uint64_t offset) const {
        const File& f = named(name);
        const auto head = bytesOf(f.text.substr(0, FingerprintBytes));
        return {{{1, f.inode}, {fnv1a64(head), static_cast<std::uint32_t>(head.size())}},
                offset,
                f.text.size()};
    }
    DestinationRecord destinationNow() const {
        return {{1, destination_->inode}, destination_->text.size()};
    }

    RestartFacts facts() const {
        RestartFacts facts;
        for (const auto& f : files_) {
            CandidateFile candidate;
            candidate.path = "/logs/" + f.name;
            candidate.status = {{1, f.inode}, f.text.size(), true, 1};
            candidate.compressed = f.compressed;
            candidate.born = f.born;
            candidate.atPath = f.name == "app.log";
            candidate.head = bytesOf(f.text.substr(0, FingerprintBytes));
            facts.files.push_back(std::move(candidate));
        }
        // The file at the path comes first, as gathered.
        std::stable_partition(facts.files.begin(), facts.files.end(),
                              [](const CandidateFile& f) { return f.atPath; });
        if (destination_)
            facts.destination =
                DestinationFacts{{1, destination_->inode}, destination_->text.size()};
        if (moved_)
            facts.movedDestination = DestinationFacts{{1, moved_->inode}, moved_->text.size()};
        return facts;
    }
    std::string nameOf(const RestartFacts& facts, std::size_t file) const {
        return facts.files[file].path.substr(std::strlen("/logs/"));
    }

    Result<std::size_t> readFile(std::size_t file, std::uint64_t offset,
                                 std::span<std::byte> into) override {
        return copy(named(nameOf(facts(), file)).text, offset, into);
    }
    Result<std::size_t> readDestination(std::uint64_t offset, std::span<std::byte> into) override {
        return copy(destination_->text, offset, into);
    }
    Result<std::size_t> readMovedDestination(std::uint64_t offset,
                                             std::span<std::byte> into) override {
        return copy(moved_->text, offset, into);
    }

  private:
    static std::size_t copy(const std::string& text, std::uint64_t offset,
                            std::span<std::byte> into) {
        if (offset >= text.size())
            return 0;
        const std::size_t n = std::min<std::size_t>(into.size(), text.size() - offset);
        std::memcpy(into.data(), text.data() + offset, n);
        return n;
    }
    const File& named(const std::string& name) const {
        return *std::find_if(files_.begin(), files_.end(),
                             [&](const File& f) { return f.name == name; });
    }
    std::vector<File> files_;
    std::optional<File> destination_;
    std::optional<File> moved_;
};

struct Planned {
    std::string name;
    std::uint64_t start;
    friend bool operator==(const Planned&, const Planned&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Planned& p) {
        return out << p.name << "@" << p.start;
    }
};

struct Decided {
    std::vector<Planned> sources;
    std::vector<std::string> notices = {}; // each the start of one notice
    std::optional<std::uint64_t> cutTo = {};
    bool endLine = false;
};

struct DecisionCase {
    std::string name;
    Disk disk;
    // The record read back at restart, from the disk as it was then.
    std::function<StateRecord(Disk&)> record;
    // The disk as it is at the restart.
    std::function<void(Disk&)> since;
    Decided expected;
};

StateRecord recordOf(std::vector<SourceFileRecord> sources,
                     std::optional<DestinationRecord> destination = {}) {
    return {.sequence = 1,
            .sourcePath = Source,
            .sources = std::move(sources),
            .destination = destination};
}

void check(DecisionCase c) {
    SCOPED_TRACE(c.name);
    const StateRecord record = c.record(c.disk);
    if (c.since)
        c.since(c.disk);
    const RestartFacts facts = c.disk.facts();
    auto decided = decideRestart(record, facts, c.disk, Source, Destination, Recorded);
    ASSERT_TRUE(decided) << decided.error().message();
    std::vector<Planned> sources;
    for (const auto& each : decided->sources)
        sources.push_back({c.disk.nameOf(facts, each.file), each.start});
    EXPECT_EQ(sources, c.expected.sources);
    // The cut's notice is told once the cut is made, after the others.
    std::vector<std::string> notices = decided->notices;
    if (decided->cut && !decided->cut->notice.empty())
        notices.push_back(decided->cut->notice);
    ASSERT_EQ(notices.size(), c.expected.notices.size());
    for (std::size_t i = 0; i < notices.size(); ++i)
        EXPECT_TRUE(notices[i].starts_with(c.expected.notices[i])) << notices[i];
    EXPECT_EQ(decided->cut ? std::optional(decided->cut->to) : std::nullopt, c.expected.cutTo);
    EXPECT_EQ(decided->endLine, c.expected.endLine);
}

const std::string Lost = "Rotated source file not found beside \"" + Source + "\"";
const std::string Foreign = "Destination \"" + Destination + "\" grew by ";
const std::string Debris = "Destination \"" + Destination + "\" ended in ";

TEST(RestartDecision, WhereReadingStartsFromTheRecordAndTheFacts) {
    const std::vector<DecisionCase> cases = {
        {"the same file, grown: resume at the recorded offset",
         Disk().file("app.log", 10, "line 1\nline 2\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 7)}); },
         {},
         {{{"app.log", 7}}}},
        {"rotated while stopped: the old rest, then the new file from its start",
         Disk().file("app.log", 10, "old 1\nold 2\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 6)}); },
         [](Disk& d) {
             d = Disk().file("app.log.1", 10, "old 1\nold 2\n").file("app.log", 11, "new\n");
         },
         {{{"app.log.1", 6}, {"app.log", 0}}}},
        {"rotated and compressed while stopped: the new file, and the loss told",
         Disk().file("app.log", 10, "old 1\nold 2\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 6)}); },
         [](Disk& d) {
             d = Disk().file("app.log.1.gz", 12, "packed", true).file("app.log", 11, "new\n");
         },
         {{{"app.log", 0}}, {Lost}}},
        {"a batch after the last record is skipped when it is the sources' next lines",
         Disk().file("app.log", 10, "line 1\nline 2\nline 3\n").destination(50, "line 1\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 7)}, d.destinationNow()); },
         [](Disk& d) { d.destination(50, "line 1\nline 2\n"); },
         {{{"app.log", 14}}}},
        {"another writer's bytes skip nothing and are told",
         Disk().file("app.log", 10, "line 1\nline 2\n").destination(50, "line 1\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 7)}, d.destinationNow()); },
         [](Disk& d) { d.destination(50, "line 1\nsomething else\n"); },
         {{{"app.log", 7}}, {Foreign}}},
        {"a power cut's zeros are cut back to the last whole line",
         Disk().file("app.log", 10, "line 1\nline 2\nline 3\n").destination(50, "line 1\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 7)}, d.destinationNow()); },
         [](Disk& d) { d.destination(50, "line 1\nline 2\n" + std::string(8, '\0') + "3\n"); },
         {{{"app.log", 14}}, {Debris + "10 bytes"}, 14}},
        {"a line whose rest was gone at an earlier start, which was held and stopped before "
         "ending it: ended now, though the record no longer names the gone file",
         Disk().file("app.log", 10, "new 1\n").destination(50, "A 1\nhalf-B"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 0)}, d.destinationNow()); },
         {},
         {{{"app.log", 0}}, {}, {}, true}},
        {"the line feed a run that started held gave a line whose rest was gone is ours",
         Disk().file("app.log", 10, "new 1\n").destination(50, "A 1\nhalf-B"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 0)}, d.destinationNow()); },
         [](Disk& d) { d.destination(50, "A 1\nhalf-B\nnew 1\n"); },
         {{{"app.log", 6}}}},
    };
    for (const auto& c : cases)
        check(c);
}

// A batch written after the last record into a destination made anew (moved away or truncated
// by an operator or a rotation of the copy): judged from its start, so its lines are not
// written twice.
TEST(RestartDecision, ADestinationReplacedOrCutShorterIsJudgedFromItsStart) {
    const std::string text = "line 1\nline 2\nline 3\n";
    const std::vector<DecisionCase> cases = {
        {"moved away, a new one made by the next batch",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 7)}, d.destinationNow()); },
         [](Disk& d) { d.destination(51, "line 2\n"); },
         {{{"app.log", 14}}}},
        {"truncated in place, then a batch shorter than the record",
         Disk().file("app.log", 10, text).destination(50, "line 1\nline 2\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 14)}, d.destinationNow()); },
         [](Disk& d) { d.destination(50, "line 3\n"); },
         {{{"app.log", 21}}}},
        {"moved away and another file put there: nothing skipped, the bytes told",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 7)}, d.destinationNow()); },
         [](Disk& d) { d.destination(51, "not ours\n"); },
         {{{"app.log", 7}}, {Foreign + "9 bytes"}}},
        {"moved away, nothing written since: nothing to judge",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 7)}, d.destinationNow()); },
         [](Disk& d) { d.destination(51, ""); },
         {{{"app.log", 7}}}},
    };
    for (const auto& c : cases)
        check(c);
}

// A destination moved away while the tool was stopped (a rotation of the copy), after batches the
// last record does not count: they are found in the moved file, by its inode, and not written
// again into the new one.
TEST(RestartDecision, BatchesInADestinationMovedAwayAreNotWrittenAgain) {
    const std::string text = "line 1\nline 2\nline 3\n";
    const auto lagging = [](Disk& d) {
        return recordOf({d.recorded("app.log", 7)}, d.destinationNow());
    };
    const std::vector<DecisionCase> cases = {
        {"a batch after the record, then moved; nothing at the path",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         lagging,
         [](Disk& d) { d.destination(50, "line 1\nline 2\n").moveDestination(51, ""); },
         {{{"app.log", 14}}}},
        {"a batch after the record, moved, and the next batch made a new one",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         lagging,
         [](Disk& d) { d.destination(50, "line 1\nline 2\n").moveDestination(51, "line 3\n"); },
         {{{"app.log", 21}}}},
        {"moved with nothing written since the record",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         lagging,
         [](Disk& d) { d.moveDestination(51, ""); },
         {{{"app.log", 7}}}},
        {"a partial line after the record, then moved: its rest goes on where it stops",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         lagging,
         [](Disk& d) { d.destination(50, "line 1\nline 2\nli").moveDestination(51, ""); },
         {{{"app.log", 16}}}},
        {"a partial line after the record, moved, and its rest in the new one",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         lagging,
         [](Disk& d) { d.destination(50, "line 1\nline 2\nli").moveDestination(51, "ne 3\n"); },
         {{{"app.log", 21}}}},
        {"a partial line stopping inside a character, moved: that line is written again",
         Disk().file("app.log", 10, "line 1\nline \xc3\xa9 2\n").destination(50, "line 1\n"),
         lagging,
         [](Disk& d) { d.destination(50, "line 1\nline \xc3").moveDestination(51, ""); },
         {{{"app.log", 7}}}},
        {"its inode now another file's with other text: left alone, nothing skipped",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         lagging,
         [](Disk& d) { d.destination(50, "line 1\nnot ours\n").moveDestination(51, "line 2\n"); },
         {{{"app.log", 14}}}},
    };
    for (const auto& c : cases)
        check(c);
}

// A write cut short (a full disk, a kill inside it) leaves the start of a line, perhaps inside a
// character: it is cut back to the last whole line, and reading resumes at that line's start.
// Nothing is lost or repeated, so nothing is said.
TEST(RestartDecision, ATornLastLineIsCutBackAndWrittenAgain) {
    const std::string text = "line 1\nline \xc3\xa9 2\nline 3\n";
    const std::vector<DecisionCase> cases = {
        {"inside a multi-byte character",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 7)}, d.destinationNow()); },
         [](Disk& d) { d.destination(50, "line 1\nline \xc3"); },
         {{{"app.log", 7}}, {}, 7}},
        {"after whole lines of the same batch",
         Disk().file("app.log", 10, text).destination(50, "line 1\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 7)}, d.destinationNow()); },
         [](Disk& d) { d.destination(50, "line 1\nline \xc3\xa9 2\nli"); },
         {{{"app.log", 17}}, {}, 17}},
        {"no destination recorded, the first batch cut short",
         Disk().file("app.log", 10, text),
         [](Disk& d) { return recordOf({d.recorded("app.log", 0)}); },
         [](Disk& d) { d.destination(50, "line 1\nline"); },
         {{{"app.log", 7}}, {}, 7}},
    };
    for (const auto& c : cases)
        check(c);
}

// A line relayed in part whose file went while the tool was stopped can never be completed: it is
// ended, so the next file's first line is not glued onto it.
TEST(RestartDecision, ALineWhoseRestIsGoneIsEnded) {
    const auto partialRelayed = [](Disk& d) {
        return recordOf({d.recorded("app.log", 10)}, d.destinationNow());
    };
    const auto rotatedAndCompressed = [](Disk& d) {
        d.file("app.log.1.gz", 12, "packed", true);
        d.file("app.log", 11, "1\n");
    };
    // Rotated while running, with `text` relayed from it and nothing yet from the new file; the
    // record names both.
    const std::string halfB = "A 1\nhalf-B";
    const std::string wholeB = "A 1\nB 333\n";
    const auto rotatedWhileRunning = [](const std::string& text) {
        return Disk().file("app.log.1", 10, text).file("app.log", 11, "").destination(50, text);
    };
    const auto recordBoth = [](Disk& d) {
        return recordOf({d.recorded("app.log.1", 10), d.recorded("app.log", 0)},
                        d.destinationNow());
    };
    // While stopped the rotated file is compressed, and the destination then kept, moved away
    // within its folder, or truncated.
    enum class Then { kept, moved, truncated };
    const auto compressedWhileStopped = [](const std::string& relayed, Then then = Then::kept) {
        return [relayed, then](Disk& d) {
            d = Disk()
                    .file("app.log.1.gz", 12, "packed", true)
                    .file("app.log", 11, "1\n")
                    .destination(50, then == Then::truncated ? "" : relayed);
            if (then == Then::moved)
                d.moveDestination(51, "");
        };
    };
    const std::vector<DecisionCase> cases = {
        {"the partial line's file compressed while stopped",
         Disk().file("app.log", 10, "A 1\nhalf-B").destination(50, "A 1\nhalf-B"),
         partialRelayed,
         [&](Disk& d) {
             d = Disk().destination(50, "A 1\nhalf-B");
             rotatedAndCompressed(d);
         },
         {{{"app.log", 0}}, {Lost}, {}, true}},
        {"a whole line relayed last: nothing to end",
         Disk().file("app.log", 10, "A 1\nB 22\n").destination(50, "A 1\nB 22\n"),
         partialRelayed,
         [&](Disk& d) {
             d = Disk().destination(50, "A 1\nB 22\n");
             rotatedAndCompressed(d);
         },
         {{{"app.log", 0}}, {Lost}}},
        {"the partial line's file still there: it goes on with the line",
         Disk().file("app.log", 10, "A 1\nhalf-B").destination(50, "A 1\nhalf-B"),
         partialRelayed,
         [](Disk& d) {
             d = Disk()
                     .file("app.log.1", 10, "A 1\nhalf-B rest\n")
                     .file("app.log", 11, "1\n")
                     .destination(50, "A 1\nhalf-B");
         },
         {{{"app.log.1", 10}, {"app.log", 0}}}},
        {"rotated while running, its line finished and the file compressed while stopped: the "
         "record knew of no more bytes, the loss is told all the same",
         rotatedWhileRunning(halfB),
         recordBoth,
         compressedWhileStopped(halfB),
         {{{"app.log", 0}}, {Lost}, {}, true}},
        {"the same, the destination then moved away: the new one starts anew, the loss is told",
         rotatedWhileRunning(halfB),
         recordBoth,
         compressedWhileStopped(halfB, Then::moved),
         {{{"app.log", 0}}, {Lost}}},
        {"the same, the destination then truncated: nothing shows whether the line was whole, "
         "so its file's loss is told",
         rotatedWhileRunning(wholeB),
         recordBoth,
         compressedWhileStopped(wholeB, Then::truncated),
         {{{"app.log", 0}}, {Lost}}},
        {"the same with a whole line relayed last: nothing lost, nothing told",
         rotatedWhileRunning(wholeB),
         recordBoth,
         compressedWhileStopped(wholeB, Then::moved),
         {{{"app.log", 0}}}},
        {"rotated while running, a discard dropped the start of its last line read, the rest "
         "written there and the file compressed while stopped: the destination ends on a whole "
         "line, the record tells of the open one, and the loss is told",
         Disk().file("app.log.1", 10, halfB).file("app.log", 11, "").destination(50, "A 1\n"),
         [&](Disk& d) {
             StateRecord record = recordBoth(d);
             record.sources[0].endsInsideALine = true;
             return record;
         },
         compressedWhileStopped("A 1\n"),
         {{{"app.log", 0}}, {Lost}}},
        {"an older file's line left open, the new file's first line's start discarded: that "
         "line's rest does not go on with the older start, which is ended",
         Disk().file("app.log", 11, "new-").destination(50, "A 1\nhalf-B"),
         [](Disk& d) {
             StateRecord record = recordOf({d.recorded("app.log", 4)}, d.destinationNow());
             record.sources[0].endsInsideALine = true;
             return record;
         },
         [](Disk& d) {
             d = Disk().file("app.log", 11, "new-rest\n").destination(50, "A 1\nhalf-B");
         },
         {{{"app.log", 4}}, {}, {}, true}},
        {"a line's start written and a later part of it discarded: the file goes on with it",
         Disk().file("app.log", 11, "A 1\nhalf-B-middle").destination(50, "A 1\nhalf-B"),
         [](Disk& d) {
             StateRecord record = recordOf({d.recorded("app.log", 17)}, d.destinationNow());
             record.sources[0].endsInsideALine = true;
             return record;
         },
         [](Disk& d) {
             d = Disk()
                     .file("app.log", 11, "A 1\nhalf-B-middle end\n")
                     .destination(50, "A 1\nhalf-B");
         },
         {{{"app.log", 17}}}},
    };
    for (const auto& c : cases)
        check(c);
}

// A recorded file gone at restart while the record lags the destination: the batches after the
// record hold its rest and the surviving file's lines. The surviving file's are skipped, the gone
// file's rest is accounted for, and only what the destination does not hold is named lost.
TEST(RestartDecision, AGoneFilesShareOfALaggingRecordIsAccountedAndNothingRepeated) {
    const auto recordBoth = [](Disk& d) {
        return recordOf({d.recorded("app.log.1", 6), d.recorded("app.log", 0)}, d.destinationNow());
    };
    const auto compressOld = [](const std::string& destination) {
        return [destination](Disk& d) {
            d = Disk()
                    .file("app.log.1.gz", 12, "packed", true)
                    .file("app.log", 11, "new 1\nnew 2\n")
                    .destination(50, destination);
        };
    };
    const Disk before = Disk()
                            .file("app.log.1", 10, "old 1\nold 2\n")
                            .file("app.log", 11, "new 1\nnew 2\n")
                            .destination(50, "old 1\n");
    const std::vector<DecisionCase> cases = {
        {"the gone file's rest and a surviving line: nothing lost, nothing twice",
         before,
         recordBoth,
         compressOld("old 1\nold 2\nnew 1\n"),
         {{{"app.log", 6}}}},
        {"only the surviving file's line: the gone rest is lost, the line not written twice",
         before,
         recordBoth,
         compressOld("old 1\nnew 1\n"),
         {{{"app.log", 6}}, {Lost}}},
        {"the gone file grew after the record, its writer ending a line in it: that line's end "
         "is its, and the surviving file's line is not written twice",
         Disk()
             .file("app.log.1", 10, "old 1\nold 2 ha")
             .file("app.log", 11, "")
             .destination(50, "old 1\nold 2 ha"),
         [](Disk& d) {
             return recordOf({d.recorded("app.log.1", 14), d.recorded("app.log", 0)},
                             d.destinationNow());
         },
         compressOld("old 1\nold 2 half\nnew 1\n"),
         {{{"app.log", 6}}}},
    };
    for (const auto& c : cases)
        check(c);
}

// copytruncate while running, a line appended between the copy and the truncation and read
// before it: that line is in no file any more. The record counts it in the copy's size (or the
// truncated file's), so a batch after the record that holds it is ours: nothing foreign, nothing
// written twice. Only as many bytes as were read past the copy's end match nothing.
TEST(RestartDecision, ALineReadBetweenTheCopyAndTheTruncationIsNotForeign) {
    // Longer than a fingerprint, as a copy is known by its first bytes.
    const std::string line2 = std::string(FingerprintBytes, 'a') + "\n";
    const std::string copied = "a 1\n" + line2;
    const std::string between = "between\n";
    const auto readPastTheCopy = [=](Disk& d, const std::string& name, std::uint64_t offset) {
        SourceFileRecord recorded = d.recorded(name, offset);
        recorded.size = copied.size() + between.size();
        return recorded;
    };
    // Stored just after the truncation: the copy, and the file at the path empty.
    const auto recordAfterTruncation = [=](Disk& d) {
        return recordOf({readPastTheCopy(d, "app.log.1", 4), d.recorded("app.log", 0)},
                        d.destinationNow());
    };
    const Disk truncated =
        Disk().file("app.log.1", 12, copied).file("app.log", 10, "").destination(50, "a 1\n");
    const auto written = [=](const std::string& destination) {
        return [=](Disk& d) {
            d = Disk()
                    .file("app.log.1", 12, copied)
                    .file("app.log", 10, "b 1\nb 2\nb 3\n")
                    .destination(50, destination);
        };
    };
    const std::vector<DecisionCase> cases = {
        {"recorded after the truncation: the line and the next file's skipped",
         truncated,
         recordAfterTruncation,
         written(copied + between + "b 1\n"),
         {{{"app.log.1", copied.size()}, {"app.log", 4}}}},
        {"recorded before the truncation: the same, the truncation told as when running",
         Disk().file("app.log", 10, copied + between).destination(50, "a 1\n"),
         [=](Disk& d) { return recordOf({readPastTheCopy(d, "app.log", 4)}, d.destinationNow()); },
         written(copied + between + "b 1\n"),
         {{{"app.log.1", copied.size()}, {"app.log", 4}},
          {"File truncation detected (size 12 < position " + std::to_string(copied.size())}}},
        {"recorded before the line was read, truncated after a kill: no record knew of the "
         "line, and it is taken for one read past the copy all the same",
         Disk().file("app.log", 10, copied).destination(50, "a 1\n"),
         [=](Disk& d) { return recordOf({d.recorded("app.log", 4)}, d.destinationNow()); },
         written(copied + between + "b 1\n"),
         {{{"app.log.1", copied.size()}, {"app.log", 4}},
          {"File truncation detected (size 12 < position " + std::to_string(copied.size())}}},
        {"a line beyond what was read past the copy is foreign still",
         truncated,
         recordAfterTruncation,
         written(copied + between + "stranger\nb 1\n"),
         {{{"app.log.1", 4}, {"app.log", 0}},
          {Foreign + std::to_string(copied.size() + between.size() + 9) + " bytes"}}},
        {"not before the copy's own text is all there",
         truncated,
         recordAfterTruncation,
         written("a 1\n" + between + line2 + "b 1\n"),
         {{{"app.log.1", 4}, {"app.log", 0}},
          {Foreign + std::to_string(between.size() + line2.size() + 4) + " bytes"}}},
    };
    for (const auto& c : cases)
        check(c);
}

// Copy-and-truncate while stopped, the record knowing only a line's first bytes: the text written
// again after the truncation begins as the recorded text did, so the first bytes alone take it for
// the recorded file. A copy taken since the record that holds more than the file at the path, or
// begins otherwise, shows the truncation: the copy is read on from the recorded offset, the file
// at the path from its start.
TEST(RestartDecision, ACopyTakenSinceTheRecordShowsTheFileAtThePathWrittenAgain) {
    const std::string life1 = "0:0 one\n0:1 two\n";
    const auto partOfALine = [](Disk& d) {
        return recordOf({d.recorded("app.log", 2)}, d.destinationNow());
    };
    const Disk before = Disk().file("app.log", 10, "0:").destination(50, "0:");
    const auto copiedAndWritten = [=](const std::string& atPath, timespec born) {
        return [=](Disk& d) {
            d = Disk()
                    .made("app.log.1", 12, life1, born)
                    .file("app.log", 10, atPath)
                    .destination(50, "0:");
        };
    };
    const std::string truncated = "File truncation detected (size ";
    const std::vector<DecisionCase> cases = {
        {"written again shorter than the copy",
         before,
         partOfALine,
         copiedAndWritten("0:2 three\n", AfterTheRecord),
         {{{"app.log.1", 2}, {"app.log", 0}}, {truncated + "10 < position 16"}}},
        {"written again longer than the copy: its first bytes part from the copy's",
         before,
         partOfALine,
         copiedAndWritten("0:2 a longer line than the copy\n", AfterTheRecord),
         {{{"app.log.1", 2}, {"app.log", 0}}}},
        {"a copy made before the record is an earlier text's: the file resumes",
         before,
         partOfALine,
         copiedAndWritten("0:2 three\n", {50, 0}),
         {{{"app.log", 2}}}},
        {"copied and truncated twice: the first copy since the record holds the recorded text",
         before,
         partOfALine,
         [=](Disk& d) {
             d = Disk()
                     .made("app.log.2", 12, life1, AfterTheRecord)
                     .made("app.log.1", 13, "0:2 three\n0:3 four\n", {300, 0})
                     .file("app.log", 10, "0:4 five\n")
                     .destination(50, "0:");
         },
         {{{"app.log.2", 2}, {"app.log.1", 0}, {"app.log", 0}}, {truncated + "9 < position 16"}}},
    };
    for (const auto& c : cases)
        check(c);
}

// Copy-and-truncate with compress while stopped, the record knowing the log empty or by a few
// bytes: no first bytes tell that the text at the path was written after a truncation, and the
// text copied away is in no file. More compressed rotations made after the record than uncompressed
// ones tell it: the log is read from its start and the loss named (with no size), as for a file
// gone.
TEST(RestartDecision, ALogRecordedEmptyAndCopiedIntoACompressedRotationSinceIsToldLost) {
    const auto empty = [](Disk& d) { return recordOf({d.recorded("app.log", 0)}); };
    const auto emptyWithBatches = [](Disk& d) {
        return recordOf({d.recorded("app.log", 0)}, d.destinationNow());
    };
    const auto packedAt = [](timespec born) {
        return [=](Disk& d) {
            d = Disk().packed("app.log.1.gz", 12, born).file("app.log", 10, "new 1\n");
        };
    };
    const std::vector<DecisionCase> cases = {
        {"compressed after the record: the loss told",
         Disk().file("app.log", 10, ""),
         empty,
         packedAt(AfterTheRecord),
         {{{"app.log", 0}}, {Lost}}},
        {"compressed before the record: an earlier text's, nothing lost",
         Disk().file("app.log", 10, ""),
         empty,
         packedAt({50, 0}),
         {{{"app.log", 0}}}},
        {"compressed in the tick the record was stored: it may be older, nothing told",
         Disk().file("app.log", 10, ""),
         empty,
         packedAt(Recorded),
         {{{"app.log", 0}}}},
        {"the file system keeps no birth time: nothing tells",
         Disk().file("app.log", 10, ""),
         empty,
         [](Disk& d) {
             d = Disk().file("app.log.1.gz", 12, "packed", true).file("app.log", 10, "new 1\n");
         },
         {{{"app.log", 0}}}},
        {"delaycompress: the copy kept uncompressed is read whole, the one compressed is older",
         Disk().file("app.log", 10, ""),
         empty,
         [](Disk& d) {
             d = Disk()
                     .packed("app.log.2.gz", 13, AfterTheRecord)
                     .made("app.log.1", 12, "copied 1\n")
                     .file("app.log", 10, "new 1\n");
         },
         {{{"app.log.1", 0}, {"app.log", 0}}}},
        {"delaycompress, copied twice since: the older copy, compressed, is told lost",
         Disk().file("app.log", 10, ""),
         empty,
         [](Disk& d) {
             d = Disk()
                     .packed("app.log.3.gz", 14, AfterTheRecord)
                     .packed("app.log.2.gz", 13, AfterTheRecord)
                     .made("app.log.1", 12, "copied 2\n")
                     .file("app.log", 10, "new 1\n");
         },
         {{{"app.log.1", 0}, {"app.log", 0}}, {Lost}}},
        {"recorded with a few bytes, new text beginning alike: the compressed rotation tells",
         Disk().file("app.log", 10, "line 1\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", 7)}); },
         [](Disk& d) {
             d = Disk()
                     .packed("app.log.1.gz", 12, AfterTheRecord)
                     .file("app.log", 10, "line 1\nline 2\n");
         },
         {{{"app.log", 0}}, {Lost}}},
        {"recorded with as many bytes as a fingerprint takes: they decide",
         Disk().file("app.log", 10, std::string(FingerprintBytes - 1, 'a') + "\n"),
         [](Disk& d) { return recordOf({d.recorded("app.log", FingerprintBytes)}); },
         [](Disk& d) {
             d = Disk()
                     .packed("app.log.1.gz", 12, AfterTheRecord)
                     .file("app.log", 10, std::string(FingerprintBytes - 1, 'a') + "\nmore\n");
         },
         {{{"app.log", FingerprintBytes}}}},
        {"a copy the record names, gone: the one compressed since may be it, nothing told",
         Disk().made("app.log.1", 12, "copied 1\n", {50, 0}).made("app.log", 10, "", {10, 0}),
         [](Disk& d) {
             return recordOf({d.recorded("app.log.1", 9), d.recorded("app.log", 0)});
         },
         [](Disk& d) {
             d = Disk()
                     .packed("app.log.1.gz", 13, AfterTheRecord)
                     .made("app.log", 10, "new 1\n", {10, 0});
         },
         {{{"app.log", 0}}}},
        {"and one compressed before the record, in the same log's life: copy-and-truncate, told",
         Disk().made("app.log.1", 12, "copied 1\n", {50, 0}).made("app.log", 10, "", {10, 0}),
         [](Disk& d) {
             return recordOf({d.recorded("app.log.1", 9), d.recorded("app.log", 0)});
         },
         [](Disk& d) {
             d = Disk()
                     .packed("app.log.2.gz", 13, {60, 0})
                     .packed("app.log.1.gz", 14, AfterTheRecord)
                     .made("app.log", 10, "new 1\n", {10, 0});
         },
         {{{"app.log", 0}}, {Lost}}},
        {"the file renamed away before the log was made, compressed since: nothing told",
         Disk().made("app.log.1", 12, "old 1\n", {5, 0}).made("app.log", 10, "", {90, 0}),
         [](Disk& d) {
             return recordOf({d.recorded("app.log.1", 6), d.recorded("app.log", 0)});
         },
         [](Disk& d) {
             d = Disk()
                     .packed("app.log.1.gz", 13, AfterTheRecord)
                     .made("app.log", 10, "new 1\n", {90, 0});
         },
         {{{"app.log", 0}}}},
        {"a batch after the record of the text copied away: not another writer's, not repeated",
         Disk().file("app.log", 10, "").destination(50, ""),
         emptyWithBatches,
         [](Disk& d) {
             d = Disk()
                     .packed("app.log.1.gz", 12, AfterTheRecord)
                     .file("app.log", 10, "new 1\n")
                     .destination(50, "copied 1\ncopied 2\n");
         },
         {{{"app.log", 0}}, {Lost}}},
    };
    for (const auto& c : cases)
        check(c);
}

} // namespace
} // namespace tarnwick
