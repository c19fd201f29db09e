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

std::vector<std::byte> bytesOf(const std::string& text) {
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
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
    };

    // `name` holds `text` under `inode`; "app.log" is the file at the path.
    Disk& file(const std::string& name, std::uint64_t inode, const std::string& text,
               bool compressed = false) {
        files_.push_back({name, inode, text, compressed});
        return *this;
    }
    Disk& destination(std::uint64_t inode, const std::string& text) {
        destination_ = File{"delayed.log", inode, text};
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
    auto decided = decideRestart(record, facts, c.disk, Source, Destination, std::nullopt);
    ASSERT_TRUE(decided) << decided.error().message();
    std::vector<Planned> sources;
    for (const auto& each : decided->sources)
        sources.push_back({c.disk.nameOf(facts, each.file), each.start});
    EXPECT_EQ(sources, c.expected.sources);
    ASSERT_EQ(decided->notices.size(), c.expected.notices.size());
    for (std::size_t i = 0; i < decided->notices.size(); ++i)
        EXPECT_TRUE(decided->notices[i].starts_with(c.expected.notices[i])) << decided->notices[i];
    EXPECT_EQ(decided->cut ? std::optional(decided->cut->to) : std::nullopt, c.expected.cutTo);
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
         {{{"app.log", 14}}, {}, 14}},
    };
    for (const auto& c : cases)
        check(c);
}

} // namespace
} // namespace tarnwick
