/*
 * Builds a folder of log files, records it as a running tool would, changes it as a rotation,
 * truncation or crash would, and checks the plan made for the restart: which files are read, in
 * which order, from which offset, and what is told as lost. recorded() and destinationNow() read
 * the files as they stand, so they are called before the changes they are to be compared with.
 * record() joins their results and sets storedAt, which planResume() takes to tell files born
 * before the record from later ones. described() then turns the plan's open files back into folder
 * entries.
 */
#include "state/restart_facts.hpp"
#include "state/resume_plan.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::readFile;
using testing::writeFile;

// A plan holds open descriptors and no names, so the tests compare this pair instead. The equality
// lets whole lists be compared at once, order included.
struct Planned {
    std::string name; // the folder entry the planned file is, "?" when none
    std::uint64_t start;
    friend bool operator==(const Planned&, const Planned&) = default;
    // Used by the test library when a comparison fails: a file resumed at 10 prints as app.log@10.
    friend std::ostream& operator<<(std::ostream& out, const Planned& p) {
        return out << p.name << "@" << p.start;
    }
};

// Holds the two paths and the time of the last record. A test prepares files, records them,
// changes them and then plans, in that order.
class ResumePlanTest : public testing::TempDir {
  protected:
    // Sets the paths but creates neither file, so a test that writes no source or destination runs
    // without one.
    void SetUp() override {
        TempDir::SetUp();
        source = path("app.log");
        destination = path("delayed.log");
    }

    // The record of `file` (a name in the folder), all of it read, relayed up to `offset`.
    SourceFileRecord recorded(const std::string& file, std::uint64_t offset) {
        // The file is opened and judged through its descriptor, so the identity and the size below
        // belong to one file.
        UniqueFd fd(::open(path(file).c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd) << file;
        auto known = knowFile(fd.get());
        // These checks do not stop the test, as a fatal one needs a function that returns nothing.
        // That is why the return falls back to an empty KnownFile instead of reading a missing
        // value.
        EXPECT_TRUE(known);
        struct stat status {};
        EXPECT_EQ(::fstat(fd.get(), &status), 0);
        // The offset is taken as given and the size from the file, so their difference is the part
        // read but not relayed: offset 6 of a 12-byte file leaves 6 bytes.
        return {known.value_or(KnownFile{}), offset, static_cast<std::uint64_t>(status.st_size)};
    }
    // The destination's identity and size at this moment. What a test appends afterwards is the
    // surplus the plan has to explain.
    DestinationRecord destinationNow() {
        struct stat status {};
        EXPECT_EQ(::stat(destination.c_str(), &status), 0);
        return {
            {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
            static_cast<std::uint64_t>(status.st_size)};
    }
    // The record as stored now: its time is that of a file written now, as the state file's
    // modification time is when the tool stores a record.
    StateRecord record(std::vector<SourceFileRecord> sources,
                       std::optional<DestinationRecord> dest = {}) {
        // File times tick coarsely: files made before and after the record are kept apart.
        storedAt = nextFileTick();
        // The value is dropped; the call is made to wait. It returns once a new file gets a later
        // time than storedAt, so whatever the test creates next is born after the record.
        nextFileTick();
        return {.sequence = 1,
                .sourcePath = source,
                .sources = std::move(sources),
                .destination = dest};
    }

    // The time a file made now gets, once it differs from that of a file made just before.
    timespec nextFileTick() {
        // The name is the folder's own with a suffix, so the marker lies beside the folder and
        // never shows up among the files a plan looks through.
        const std::string marker = dir_ + ".tick";
        // The marker is removed after each use, so the next call creates a new file and its time
        // is that of a fresh creation.
        const auto made = [&] {
            writeFile(marker, "");
            struct stat status {};
            EXPECT_EQ(::stat(marker.c_str(), &status), 0);
            std::filesystem::remove(marker);
            return status.st_mtim;
        };
        // The time to get away from. Files the test wrote earlier are no newer than this, so the
        // returned time is later than theirs.
        const timespec first = made();
        for (;;) {
            const timespec now = made();
            // Both fields are compared because the nanoseconds alone could be equal in two
            // different seconds.
            if (now.tv_sec != first.tv_sec || now.tv_nsec != first.tv_nsec)
                return now;
        }
    }

    // Each planned file by the folder entry it is.
    std::vector<Planned> described(const ResumePlan& plan) {
        std::vector<Planned> out;
        for (const auto& planned : plan.sources) {
            struct stat opened;
            EXPECT_EQ(::fstat(planned.file.get(), &opened), 0);
            std::string name = "?";
            for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
                struct stat status;
                // lstat gives a symbolic link its own inode number, so a link is not taken for the
                // file it points to.
                if (::lstat(entry.path().c_str(), &status) == 0 && status.st_ino == opened.st_ino)
                    name = entry.path().filename().string();
            }
            // The start is held twice, in the plan's entry and in the identity that goes with it.
            // The two must agree, or a record made from the identity would name another offset
            // than the one reading begins at.
            EXPECT_EQ(planned.identity.offset, planned.start);
            EXPECT_EQ(planned.identity.file.identity.inode,
                      static_cast<std::uint64_t>(opened.st_ino));
            out.push_back({name, planned.start});
        }
        return out;
    }

    std::string source;
    std::string destination;
    // Set by record() and passed to planResume(). It stays zero until a record is made.
    timespec storedAt{};
};

// One restart: a folder to prepare and the plan it must lead to. The expected files are in reading
// order. Each notice is the beginning of the real one, but their number must match exactly.
struct PlanCase {
    std::string name;
    // Prepares the folder and returns the record read back at restart.
    std::function<StateRecord()> prepare;
    std::vector<Planned> expected;
    std::vector<std::string> notices; // "{dir}" stands for the test's folder
    bool sourceMissing = false;
};

// Each case runs its own preparation in an emptied folder. The lambdas capture the fixture and the
// strings below by reference and run inside this test, while those still exist.
TEST_F(ResumePlanTest, WhereReadingStartsAfterARestart) {
    const std::string line10 = "0123456789";
    // The beginning shared by the loss notices. Device, inode and offset follow it, and
    // TheLostNoticeSaysWhichFileAndFromWhere checks that remainder.
    const std::string lost = "Rotated source file not found beside \"{dir}/app.log\"";
    const std::vector<PlanCase> cases = {
        {"the same file, grown: resume at the recorded offset",
         [&] {
             // Each line is 10 bytes, so offset 10 lies right after the first one.
             writeFile(source, "aaaaaaaaa\nbbbbbbbbb\n");
             auto r = record({recorded("app.log", 10)});
             appendFile(source, "ccc\n");
             return r;
         },
         {{"app.log", 10}},
         {}},
        {"the same inode, other bytes (truncated, written again): from its start, and what it "
         "may have grown by while stopped is told lost",
         [&] {
             writeFile(source, "aaaaaaaaa\nbbbbbbbbb\n");
             // Offset 20 is the whole recorded file. A loss is still told, because text added
             // after the record and before the truncation would have gone unseen.
             auto r = record({recorded("app.log", 20)});
             writeFile(source, "new\n");
             return r;
         },
         {{"app.log", 0}},
         {lost}},
        {"the same inode, other bytes, part not relayed and no copy: from its start, one notice",
         [&] {
             writeFile(source, "aaaaaaaaa\nbbbbbbbbb\n");
             auto r = record({recorded("app.log", 10)});
             writeFile(source, "new\n");
             return r;
         },
         {{"app.log", 0}},
         {lost}},
        {"the same first bytes, shorter than the offset: truncated, from its start",
         [&] {
             // 2001 bytes are recorded and 1501 are written back, with the same first 1500. The
             // beginning still looks like the recorded file, and the size below the offset shows
             // the truncation.
             writeFile(source, std::string(2000, 'a') + "\n");
             auto r = record({recorded("app.log", 2001)});
             writeFile(source, std::string(1500, 'a') + "\n");
             return r;
         },
         {{"app.log", 0}},
         {"File truncation detected (size 1501 < position 2001), resetting reader"}},
        {"rewritten in place while stopped, then rotated: the copy's rest, then its new text",
         [&] {
             writeFile(source, "old 1\nold 2\n");
             auto r = record({recorded("app.log", 6)});
             // The copy has an inode of its own and the recorded bytes, while the recorded inode
             // gets new text in the next step. The plan must therefore follow the bytes for the
             // old rest and read the recorded inode from 0.
             std::filesystem::copy_file(source, path("app.log.1"));
             writeFile(source, "after the truncation\n");
             // The copy moves to app.log.2 first, as the next rename would otherwise replace it.
             std::filesystem::rename(path("app.log.1"), path("app.log.2"));
             std::filesystem::rename(source, path("app.log.1"));
             writeFile(source, "new 1\n");
             return r;
         },
         {{"app.log.2", 6}, {"app.log.1", 0}, {"app.log", 0}},
         {}},
        {"rotated while stopped, old file found: its rest, then the new file from its start",
         [&] {
             writeFile(source, "old 1\nold 2\n");
             auto r = record({recorded("app.log", 6)});
             // A rename keeps the inode, so the recorded file can be found under its new name and
             // resumed at 6.
             std::filesystem::rename(source, path("app.log.1"));
             writeFile(source, "new 1\n");
             return r;
         },
         {{"app.log.1", 6}, {"app.log", 0}},
         {}},
        {"rotated while stopped, old file gone: the new file from its start and one notice",
         [&] {
             writeFile(source, "old 1\nold 2\n");
             auto r = record({recorded("app.log", 6)});
             std::filesystem::rename(source, path("app.log.1"));
             // Written while app.log.1 still exists, so it cannot be given that file's inode
             // number. The new app.log, written after the removal, may be.
             writeFile(path("app.log.1.gz"), "compressed");
             std::filesystem::remove(path("app.log.1"));
             writeFile(source, "new 1\n");
             return r;
         },
         {{"app.log", 0}},
         {lost}},
        {"a reused inode with other first bytes is not the recorded file",
         [&] {
             writeFile(source, "old 1\nold 2\n");
             auto r = record({recorded("app.log", 6)});
             // Same inode, same or larger size, other first bytes.
             writeFile(source, "NEW 1\nNEW 2\nNEW 3\n");
             return r;
         },
         {{"app.log", 0}},
         {lost}},
        {"an empty rotated file's inode given to the new file at the path while stopped: the "
         "newest recorded file's rest, then the path's file once, last",
         [&] {
             // Recorded while empty, so there are no first bytes by which a later text could be
             // told from the recorded file.
             writeFile(source, "");
             writeFile(path("newest"), "old 1\nold 2\n");
             // The record lists files from oldest to newest. The path's file comes first here, yet
             // the plan must put it last and name it once.
             auto r = record({recorded("app.log", 0), recorded("newest", 6)});
             std::filesystem::rename(path("newest"), path("app.log.1"));
             appendFile(source, "new 1\n");
             return r;
         },
         {{"app.log.1", 6}, {"app.log", 0}},
         {}},
        {"two recorded files, both still there: each resumes where it was",
         [&] {
             writeFile(path("app.log.1"), "old 1\nold 2\n");
             writeFile(source, "new 1\nnew 2\n");
             // Offset 12 is the end of app.log as recorded, so only the line appended next is left
             // to read there.
             auto r = record({recorded("app.log.1", 6), recorded("app.log", 12)});
             appendFile(source, "new 3\n");
             return r;
         },
         {{"app.log.1", 6}, {"app.log", 12}},
         {}},
        {"rotated and not yet re-created: the old rest, then wait for the path",
         [&] {
             writeFile(source, "old 1\nold 2\n");
             auto r = record({recorded("app.log", 6)});
             // Nothing is at the path now, so the case expects sourceMissing along with the old
             // file's rest.
             std::filesystem::rename(source, path("app.log.1"));
             return r;
         },
         {{"app.log.1", 6}},
         {},
         true},
        {"a symbolic link to the recorded file is not followed",
         [&] {
             writeFile(path("real.log"), "old 1\nold 2\n");
             auto r = record({recorded("real.log", 6)});
             std::filesystem::rename(path("real.log"), path("sub"));
             std::filesystem::create_directory(path("d"));
             std::filesystem::rename(path("sub"), path("d/real.log"));
             // The recorded inode now lives in a subfolder and can be reached from this folder
             // only through the link. Following it would plan the file; the case expects its loss
             // to be told instead.
             std::filesystem::create_symlink(path("d/real.log"), path("app.log.1"));
             writeFile(source, "new 1\n");
             return r;
         },
         {{"app.log", 0}},
         {lost}},
        {"copied and truncated while stopped: the copy from the recorded offset, then the log",
         [&] {
             // Three lines of 6 bytes: 18 were read and 6 relayed. The truncation notice compares
             // the new size, 6, with the 18 read and not with the relayed offset, to which it is
             // equal.
             writeFile(source, "old 1\nold 2\nold 3\n");
             auto r = record({recorded("app.log", 6)});
             std::filesystem::copy_file(source, path("app.log.1"));
             writeFile(source, "new 1\n"); // truncated in place, written again
             return r;
         },
         {{"app.log.1", 6}, {"app.log", 0}},
         {"File truncation detected (size 6 < position 18), resetting reader"}},
        {"copied and truncated while stopped, regrown past the offset: the copy still counts",
         [&] {
             writeFile(source, "old 1\nold 2\n");
             auto r = record({recorded("app.log", 6)});
             std::filesystem::copy_file(source, path("app.log.1"));
             // 24 bytes, more than the 12 recorded, so the size does not give the truncation away
             // and no such notice is expected. The changed first bytes do, and the copy is found
             // by the recorded ones.
             writeFile(source, "a longer new first line\n");
             return r;
         },
         {{"app.log.1", 6}, {"app.log", 0}},
         {}},
        {"a copy given the inode number of a recorded file that is gone is still the copy",
         [&] {
             writeFile(path("app.log.1"), "older, all relayed\n");
             writeFile(source, "old 1\nold 2\n");
             // Offset 19 is the whole of the older file, so its disappearance costs nothing and no
             // loss is expected for it.
             auto r = record({recorded("app.log.1", 19), recorded("app.log", 6)});
             // logrotate compresses the older file, and its freed inode goes to the copy.
             writeFile(path("app.log.1"), "old 1\nold 2\n");
             writeFile(source, "new 1\n");
             return r;
         },
         {{"app.log.1", 6}, {"app.log", 0}},
         {"File truncation detected (size 6 < position 12), resetting reader"}},
        {"two rotations while stopped: the middle file whole, between the old and the new",
         [&] {
             writeFile(source, "old 1\nold 2\n");
             auto r = record({recorded("app.log", 6)});
             std::filesystem::rename(source, path("app.log.1"));
             // Born after the record and in no list of it, so this file has no offset to resume at
             // and is read from 0. Its place is after the recorded file and before the one at the
             // path.
             writeFile(source, "middle 1\n");
             std::filesystem::rename(path("app.log.1"), path("app.log.2"));
             std::filesystem::rename(source, path("app.log.1"));
             writeFile(source, "new 1\n");
             return r;
         },
         {{"app.log.2", 6}, {"app.log.1", 0}, {"app.log", 0}},
         {}},
        {"a compressed rotation is never read as the log, nor a file older than the record",
         [&] {
             // Written before record() is called, so its birth lies before storedAt and it is left
             // out of the plan.
             writeFile(path("app.log.3"), "relayed long ago\n");
             writeFile(source, "old 1\nold 2\n");
             auto r = record({recorded("app.log", 6)});
             std::filesystem::remove(source);
             // The length of 4 is given because the text holds a zero byte, at which a string made
             // from the bare literal would end.
             writeFile(path("app.log.1.gz"), std::string("\x1f\x8b\x08\x00", 4) + "packed");
             writeFile(source, "new 1\n");
             return r;
         },
         {{"app.log", 0}},
         {lost}},
        {"verified surplus: a batch after the last record is skipped",
         [&] {
             writeFile(source, line10 + "\nline 2\nline 3\nline 4\n");
             writeFile(destination, "earlier\n");
             // The destination is recorded at 8 bytes. The 14 appended next equal the source's
             // bytes from 11 on, so reading starts at 11 + 14 = 25.
             auto r = record({recorded("app.log", 11)}, destinationNow());
             appendFile(destination, "line 2\nline 3\n");
             return r;
         },
         {{"app.log", 25}},
         {}},
        {"unverified surplus: something else wrote to the destination, nothing skipped",
         [&] {
             writeFile(source, line10 + "\nline 2\nline 3\nline 4\n");
             writeFile(destination, "earlier\n");
             auto r = record({recorded("app.log", 11)}, destinationNow());
             // The first 7 of these 22 bytes are the source's next line, but the rest is not. The
             // surplus counts as a whole, so the start stays at 11 and not at 18.
             appendFile(destination, "line 2\nsomething else\n");
             return r;
         },
         {{"app.log", 11}},
         {"Destination \"{dir}/delayed.log\" grew by 22 bytes since the last record and they "
          "are not the source's next bytes: nothing skipped"}},
        {"a power cut in a batch: its synced lines kept, the zeros and all after cut back",
         [&] {
             writeFile(source, line10 + "\nline 2\nline 3\nline 4\n");
             writeFile(destination, "earlier\n");
             auto r = record({recorded("app.log", 11)}, destinationNow());
             // A block never written reads as zeros; the one after it was.
             appendFile(destination, "line 2\n" + std::string(4096, '\0') + "ne 3\nline 4\n");
             return r;
         },
         {{"app.log", 18}},
         {"Destination \"{dir}/delayed.log\" ended in 4108 bytes a crash left half-written: "
          "cut back to 15 bytes, after its last whole line"}},
        {"a batch of a file gone since is told as that file's loss, not as another writer's",
         [&] {
             writeFile(source, "old 1\nold 2\nold 3\n");
             writeFile(destination, "old 1\n");
             // The destination grows by the gone file's next line. Those bytes can no longer be
             // compared with it, and the single notice expected is the loss, with none about a
             // foreign writer.
             auto r = record({recorded("app.log", 6)}, destinationNow());
             appendFile(destination, "old 2\n");
             std::filesystem::remove(source);
             writeFile(path("app.log.1.gz"), "compressed");
             writeFile(source, "new 1\n");
             return r;
         },
         {{"app.log", 0}},
         {lost}},
        {"surplus longer than what the source holds is not the source's",
         [&] {
             writeFile(source, "line 1\nline 2\n");
             writeFile(destination, "");
             auto r = record({recorded("app.log", 7)}, destinationNow());
             // The source has 7 bytes after offset 7 and the surplus is 14, so the matching first
             // line is not skipped either.
             appendFile(destination, "line 2\nline 3\n");
             return r;
         },
         {{"app.log", 7}},
         {"Destination \"{dir}/delayed.log\" grew by 14 bytes since the last record and they "
          "are not the source's next bytes: nothing skipped"}},
        {"verified surplus interleaving a rotated file and the new one",
         [&] {
             writeFile(source, "old 1\nold 2\nold 3\n");
             writeFile(destination, "old 1\n");
             auto r = record({recorded("app.log", 6)}, destinationNow());
             std::filesystem::rename(source, path("app.log.1"));
             writeFile(source, "new 1\nnew 2\n");
             // The lines alternate between the two files, and each file's offset moves by its own
             // lines: 6 + 12 = 18 for the rotated one, 0 + 6 for the new one.
             appendFile(destination, "old 2\nnew 1\nold 3\n");
             return r;
         },
         {{"app.log.1", 18}, {"app.log", 6}},
         {}},
        {"a surplus ending in text without a line feed: cut back, the line read again whole",
         [&] {
             writeFile(source, "a\npartial and more\n");
             writeFile(destination, "a\n");
             auto r = record({recorded("app.log", 2)}, destinationNow());
             // These 7 bytes match the source, yet the start stays at 2, the beginning of their
             // line, and not at 9. No notice is due, as the line will be read whole.
             appendFile(destination, "partial");
             return r;
         },
         {{"app.log", 2}},
         {}},
        {"a replaced destination is judged from its start: another's text, nothing skipped",
         [&] {
             writeFile(source, "line 1\nline 2\n");
             writeFile(destination, "x\n");
             auto r = record({recorded("app.log", 7)}, destinationNow());
             // The file at the destination path is now another inode, so the recorded size of 2
             // does not apply to it: its growth is told as all 29 bytes, not 27.
             std::filesystem::rename(destination, path("delayed.log.1"));
             writeFile(destination, "something\nlonger than before\n");
             return r;
         },
         {{"app.log", 7}},
         {"Destination \"{dir}/delayed.log\" grew by 29 bytes since the last record"}},
        {"no destination recorded: all of one found since is a batch to verify",
         [&] {
             writeFile(source, "line 1\nline 2\nline 3\n");
             // Without a recorded destination the surplus begins at byte 0. The 7 bytes written
             // next match the source's second line, so the start is 7 + 7 = 14.
             auto r = record({recorded("app.log", 7)});
             writeFile(destination, "line 2\n");
             return r;
         },
         {{"app.log", 14}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by the case before would be candidates for this one's plan, so the folder is
        // emptied first.
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            std::filesystem::remove_all(entry.path());
        // Must run before planResume(), because the preparation also sets storedAt through
        // record().
        const StateRecord r = c.prepare();
        auto plan = planResume(r, source, destination, storedAt);
        // Fatal, as the plan is read below and a failed one has no value.
        ASSERT_TRUE(plan) << plan.error().message();
        EXPECT_EQ(described(*plan), c.expected);
        std::vector<std::string> notices;
        for (auto notice : c.notices) {
            // The folder's name differs between runs, so it is filled in here. One place per
            // notice is replaced, which is as many as a case has.
            if (const auto at = notice.find("{dir}"); at != std::string::npos)
                notice.replace(at, 5, dir_);
            notices.push_back(notice);
        }
        // Fatal, since the loop below uses one index for both lists.
        ASSERT_EQ(plan->notices.size(), notices.size());
        for (std::size_t i = 0; i < notices.size(); ++i)
            EXPECT_TRUE(plan->notices[i].starts_with(notices[i])) << plan->notices[i];
        EXPECT_EQ(plan->sourceMissing, c.sourceMissing);
    }
}

// Checks the bytes left in the destination, where the table above checks offsets and notices.
TEST_F(ResumePlanTest, WhatAPowerCutLeftHalfWrittenIsCutBackToTheLastWholeLine) {
    writeFile(source, "line 1\nline 2\nline 3\n");
    writeFile(destination, "line 1\n");
    const auto r = record({recorded("app.log", 7)}, destinationNow());
    // A whole line, a gap of zeros and the end of a later line. The 7 recorded bytes and the 7 of
    // the whole line remain, and the source starts at 7 + 7 = 14.
    appendFile(destination, "line 2\n" + std::string(100, '\0') + "3\n");
    auto plan = planResume(r, source, destination, storedAt);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(readFile(destination), "line 1\nline 2\n");
    ASSERT_EQ(plan->sources.size(), 1u);
    EXPECT_EQ(plan->sources[0].start, 14u);
}

// A file rotated away while it was read out and compressed before the restart, all of it
// relayed: nothing was lost, and nothing is said.
TEST_F(ResumePlanTest, AFileGoneAfterAllOfItWasRelayedIsNoLoss) {
    writeFile(path("app.log.1"), "old 1\nold 2\n");
    const auto old = recorded("app.log.1", 12);
    // Written while app.log.1 still exists, so the two files are sure to have different inode
    // numbers.
    writeFile(source, "new 1\n");
    const auto current = recorded("app.log", 6);
    std::filesystem::remove(path("app.log.1"));
    auto plan = planResume(record({old, current}), source, destination, storedAt);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->notices.empty());
    // A record of the first version knows no size: the loss is told as it always was.
    auto unsized = old;
    // Offset 12 was the end of the file, but without a size that cannot be known. The notice then
    // gives the offset and no count of bytes.
    unsized.size.reset();
    plan = planResume(record({unsized, current}), source, destination, storedAt);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->notices.size(), 1u);
    EXPECT_TRUE(plan->notices[0].ends_with("its lines after offset 12 were not relayed"));
}

// Batches written after the last record (a stop stores none) may hold gone files' rests: the
// destination's growth since the record counts once, against the oldest rest first; only what
// lies beyond it is told as lost, and nothing for a rotated file whose rest it covers.
TEST_F(ResumePlanTest, BatchesAfterTheLastRecordCountAgainstGoneFilesLossesOnce) {
    // The unrelayed rests are 6 bytes here, 12 in app.log.1 and 6 in app.log. The growths below
    // use them up in that order.
    writeFile(path("app.log.2"), "old 1\nold 2\n");
    const auto old = recorded("app.log.2", 6);
    writeFile(path("app.log.1"), "mid 1\nmid 2\n");
    const auto middle = recorded("app.log.1", 0);
    writeFile(source, "new 1\n");
    const auto current = recorded("app.log", 0);
    writeFile(destination, "old 1\n");
    // Oldest first, the order in which the growth is set against the rests. The destination is
    // recorded at 6 bytes, and this one record serves each case.
    const auto r = record({old, middle, current}, destinationNow());
    std::filesystem::remove(path("app.log.2"));
    std::filesystem::remove(path("app.log.1"));
    // The end of a loss notice, from the inode on. The inode shows which of the two gone files is
    // meant.
    const auto notice = [](const SourceFileRecord& file, const std::string& rest) {
        return "inode " + std::to_string(file.file.identity.inode) + "): its lines after offset " +
               rest + " were not relayed";
    };
    // A growth of 3 bytes moves the old file's loss from offset 6 to 9 and leaves 3 bytes of it. A
    // growth of 12 covers its 6 and the first 6 of the middle file, whose loss then starts at 6.
    const struct {
        std::string grownBy;
        std::vector<std::string> notices;
    } cases[] = {
        {"", {notice(old, "6 (at least 6 bytes)"), notice(middle, "0 (at least 12 bytes)")}},
        {"old", {notice(old, "9 (at least 3 bytes)"), notice(middle, "0 (at least 12 bytes)")}},
        {"old 2\n", {notice(middle, "0 (at least 12 bytes)")}},
        {"old 2\nmid 1\n", {notice(middle, "6 (at least 6 bytes)")}},
        {"old 2\nmid 1\nmid 2\n", {}},
        {"old 2\nmid 1\nmid 2\nnew 1\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grownBy);
        // Written anew for each case, because planning may cut the destination back and the next
        // case must start from the recorded 6 bytes.
        writeFile(destination, "old 1\n" + c.grownBy);
        auto plan = planResume(r, source, destination, storedAt);
        ASSERT_TRUE(plan) << plan.error().message();
        // Notices of other kinds are left out, so the count below is that of loss notices alone.
        std::vector<std::string> lost;
        for (const auto& each : plan->notices)
            if (each.starts_with("Rotated source file not found"))
                lost.push_back(each);
        ASSERT_EQ(lost.size(), c.notices.size());
        for (std::size_t i = 0; i < lost.size(); ++i)
            EXPECT_TRUE(lost[i].ends_with(c.notices[i])) << lost[i];
    }
}

// Checks the full text of a loss notice, of which the other tests compare a beginning or an end.
TEST_F(ResumePlanTest, TheLostNoticeSaysWhichFileAndFromWhere) {
    writeFile(source, "old 1\nold 2\n");
    const auto old = recorded("app.log", 6);
    std::filesystem::remove(source);
    auto plan = planResume(record({old}), source, destination);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->notices.size(), 1u);
    EXPECT_EQ(plan->notices[0],
              "Rotated source file not found beside \"" + source + "\" (device " +
                  std::to_string(old.file.identity.device) + ", inode " +
                  std::to_string(old.file.identity.inode) +
                  "): its lines after offset 6 (at least 6 bytes) were not relayed");
    // With the recorded file gone and none at the path there is nothing to open, and the plan
    // still succeeds: the source is waited for.
    EXPECT_TRUE(plan->sourceMissing);
    EXPECT_TRUE(plan->sources.empty());
}

// A missing source is a valid plan and not an error. An existing one starts at its size, here 16,
// so text from before the start is not relayed.
TEST_F(ResumePlanTest, AFreshStartBeginsAtTheEndAndTheStartingRecordDescribesThePlan) {
    auto missing = planFreshStart(source);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->sourceMissing);

    writeFile(source, "before start-up\n");
    auto plan = planFreshStart(source);
    ASSERT_TRUE(plan);
    EXPECT_EQ(described(*plan), (std::vector<Planned>{{"app.log", 16}}));
    auto first = startingRecord(*plan, source, destination);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sourcePath, source);
    ASSERT_EQ(first->sources.size(), 1u);
    // Compares identity, offset and size at once: what a fresh start stores equals a record of the
    // file read up to its end.
    EXPECT_EQ(first->sources[0], recorded("app.log", 16));
    EXPECT_FALSE(first->destination);

    // The same plan is used again after the destination appears, so the record must take the
    // destination as it is at the call.
    writeFile(destination, "held\n");
    auto second = startingRecord(*plan, source, destination);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->destination, destinationNow());
}

// A restart keeps open only the files it may read, so hundreds of rotations cost a few
// descriptors: the recorded file, a copy that starts with its recorded bytes, and files rotated
// since the record. An older rotation is judged and closed.
TEST_F(ResumePlanTest, TheGatheringKeepsOpenOnlyTheFilesTheRestartMayRead) {
    writeFile(path("app.log.5"), "an older rotation's line\n");
    writeFile(source, "line 1\nline 2\n");
    // Older than the record, like app.log.5, but it begins with the recorded bytes and may be a
    // copy, so it has to stay open.
    writeFile(path("app.log.4"), "line 1\nline 2\n, copied");
    const StateRecord r = record({recorded("app.log", 7)});
    std::filesystem::rename(source, path("app.log.1"));
    writeFile(path("app.log.2"), "rotated since the record\n");
    writeFile(source, "new 1\n");
    // Stops one step before the plan, where it can be seen which descriptors are still held.
    auto gathered = GatheredRestart::gather(r, source, destination, storedAt);
    ASSERT_TRUE(gathered) << gathered.error().message();
    std::map<std::string, bool> open;
    // The facts and the descriptors are parallel lists, matched by index. A closed file keeps its
    // facts and has an empty descriptor, so app.log.5 appears as false and is not absent.
    for (std::size_t i = 0; i < gathered->facts.files.size(); ++i)
        open[std::filesystem::path(gathered->facts.files[i].path).filename().string()] =
            static_cast<bool>(gathered->files[i]);
    const std::map<std::string, bool> expected = {{"app.log", true},
                                                  {"app.log.1", true},
                                                  {"app.log.2", true},
                                                  {"app.log.4", true},
                                                  {"app.log.5", false}};
    EXPECT_EQ(open, expected);
}

} // namespace
} // namespace tarnwick
