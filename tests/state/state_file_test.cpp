#include "linux/unique_fd.hpp"
#include "state/state_file.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace tarnwick {
namespace {

using testing::readFile;
using testing::writeFile;

StateRecord sampleRecord(const std::string& source) {
    return {.sequence = 0,
            .sourcePath = source,
            .sources = {{.file = {{7, 11}, {0x1234, 40}}, .offset = 4096, .size = 5000},
                        {.file = {{7, 12}, {0x5678, 1024}}, .offset = 99, .size = 99}},
            .destination = DestinationRecord{.identity = {8, 13}, .size = 5000}};
}

// The slot layout as docs/state-file.md describes it, for building slots the tool never writes.
void putU32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}
std::uint32_t getU32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}
void reseal(std::string& bytes, std::size_t slot) {
    const std::size_t base = slot * StateSlotSize;
    const std::size_t covered = 16 + getU32(bytes, base + 12);
    const std::uint64_t checksum = fnv1a64(std::as_bytes(std::span(bytes.data() + base, covered)));
    for (std::size_t i = 0; i < 8; ++i)
        bytes[base + covered + i] = static_cast<char>(checksum >> (8 * i));
}

class StateFileTest : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        state = path("state");
        source = path("app.log");
    }

    // Creates the file and stores `extra` more records, destination sizes 5001, 5002, ...
    void createWithRecords(int extra) {
        auto created = StateFile::create(state, sampleRecord(source));
        ASSERT_TRUE(created) << created.error().message();
        for (int i = 1; i <= extra; ++i) {
            auto record = sampleRecord(source);
            record.destination->size = 5000 + static_cast<std::uint64_t>(i);
            ASSERT_TRUE(created->store(record));
        }
    }

    // The error from opening the state file, which must leave its bytes and times alone.
    std::string openError() {
        struct stat was {};
        ::lstat(state.c_str(), &was);
        // Reading a FIFO would wait for a writer.
        auto bytes = [&] { return S_ISREG(was.st_mode) ? readFile(state) : std::string(); };
        const std::string before = bytes();
        auto opened = StateFile::open(state, source);
        struct stat now {};
        ::lstat(state.c_str(), &now);
        EXPECT_EQ(bytes(), before);
        EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
        EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
        EXPECT_FALSE(opened);
        return opened ? std::string() : opened.error().message();
    }

    // The error from reading the state file for a person, which must leave it alone too.
    std::string readError() {
        struct stat was {};
        ::lstat(state.c_str(), &was);
        auto bytes = [&] { return S_ISREG(was.st_mode) ? readFile(state) : std::string(); };
        const std::string before = bytes();
        auto read = StateFile::read(state);
        struct stat now {};
        ::lstat(state.c_str(), &now);
        EXPECT_EQ(bytes(), before);
        EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
        EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
        EXPECT_FALSE(read);
        return read ? std::string() : read.error().message();
    }

    std::string state;
    std::string source;
};

TEST_F(StateFileTest, MissingFileIsNoRecordAndCreationIsPrivateAndComplete) {
    auto missing = StateFile::open(state, source);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    createWithRecords(0);
    struct stat status;
    ASSERT_EQ(::lstat(state.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, static_cast<off_t>(2 * StateSlotSize));
    // Nothing but the state file is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

    auto loaded = StateFile::open(state, source);
    ASSERT_TRUE(loaded && loaded->has_value());
    auto expected = sampleRecord(source);
    expected.sequence = 1;
    EXPECT_EQ((*loaded)->record, expected);
}

TEST_F(StateFileTest, CreateNeverReplacesWhatIsThere) {
    writeFile(state, "someone else's\n");
    EXPECT_FALSE(StateFile::create(state, sampleRecord(source)));
    EXPECT_EQ(readFile(state), "someone else's\n");
    ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
    EXPECT_FALSE(StateFile::create(path("link"), sampleRecord(source)));
    EXPECT_FALSE(testing::exists(path("target")));
}

TEST_F(StateFileTest, TheNewestIntactSlotWinsAndATornOneFallsBackToTheOther) {
    createWithRecords(4); // sequences 1..5: slot 1 holds 5, slot 0 holds 4
    auto loaded = StateFile::open(state, source);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->record.sequence, 5u);
    EXPECT_EQ((*loaded)->record.destination->size, 5004u);

    // A crash in the middle of writing slot 1: its second half is still the old bytes.
    loaded = std::optional<StateFile::Loaded>(); // the run holding it ends
    std::string bytes = readFile(state);
    bytes[StateSlotSize + 40] ^= 0x5a;
    writeFile(state, bytes);
    loaded = StateFile::open(state, source);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->record.sequence, 4u);
    EXPECT_EQ((*loaded)->record.destination->size, 5003u);

    // Storing after the fallback writes past the record read, over the torn slot.
    auto record = sampleRecord(source);
    record.destination->size = 6000;
    ASSERT_TRUE((*loaded)->file.store(record));
    loaded = std::optional<StateFile::Loaded>();
    loaded = StateFile::open(state, source);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->record.sequence, 5u);
    EXPECT_EQ((*loaded)->record.destination->size, 6000u);
}

TEST_F(StateFileTest, RecordsWithoutSourcesOrDestinationRoundTrip) {
    StateRecord bare{.sequence = 0, .sourcePath = source, .sources = {}, .destination = {}};
    ASSERT_TRUE(StateFile::create(state, bare));
    auto loaded = StateFile::open(state, source);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_TRUE((*loaded)->record.sources.empty());
    EXPECT_FALSE((*loaded)->record.destination);
}

TEST_F(StateFileTest, UnreadableFilesAreErrorsNamingThemAndAreLeftUntouched) {
    const std::string named = "state file \"" + state + "\"";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty", [&] { writeFile(state, ""); }, named + " is damaged (checksum)"},
        {"text", [&] { writeFile(state, "offset=12\n"); }, named + " is damaged (checksum)"},
        {"both slots torn",
         [&] {
             createWithRecords(1);
             std::string bytes = readFile(state);
             bytes[30] ^= 1;
             bytes[StateSlotSize + 30] ^= 1;
             writeFile(state, bytes);
         },
         named + " is damaged (checksum)"},
        {"unknown version",
         [&] {
             createWithRecords(0);
             std::string bytes = readFile(state);
             putU32(bytes, StateSlotSize + 8, 7);
             reseal(bytes, 1);
             writeFile(state, bytes);
         },
         named + " has unknown version 7"},
        {"another source",
         [&] {
             auto record = sampleRecord("/elsewhere/other.log");
             ASSERT_TRUE(StateFile::create(state, record));
         },
         named + " was recorded for source \"/elsewhere/other.log\" not \"" + source + "\""},
        {"a folder", [&] { ASSERT_EQ(::mkdir(state.c_str(), 0700), 0); },
         named + ": Is a directory (os error 21)"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); },
         named + " is not a regular file"},
        {"a symbolic link",
         [&] {
             const std::string real = path("real-state");
             ASSERT_TRUE(StateFile::create(real, sampleRecord(source)));
             ASSERT_EQ(::symlink(real.c_str(), state.c_str()), 0);
         },
         named + " is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        std::filesystem::remove_all(path("real-state"));
        c.prepare();
        EXPECT_EQ(openError(), c.message);
        // Reading for a person refuses alike, but whatever source the record is for.
        if (c.name != "another source") {
            EXPECT_EQ(readError(), c.message);
        }
    }
}

TEST_F(StateFileTest, ReadingForAPersonAcceptsAnySourceAndChangesNothing) {
    auto record = sampleRecord("/elsewhere/other.log");
    auto created = StateFile::create(state, record);
    ASSERT_TRUE(created);
    record.destination->size = 6000;
    ASSERT_TRUE(created->store(record));
    // A file this process may only read is read all the same.
    ASSERT_EQ(::chmod(state.c_str(), 0400), 0);
    struct stat before;
    ASSERT_EQ(::lstat(state.c_str(), &before), 0);
    const std::string bytes = readFile(state);

    auto read = StateFile::read(state);
    ASSERT_TRUE(read) << read.error().message();
    record.sequence = 2;
    EXPECT_EQ(read->record, record);
    EXPECT_EQ(read->modified.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(read->modified.tv_nsec, before.st_mtim.tv_nsec);

    struct stat after;
    ASSERT_EQ(::lstat(state.c_str(), &after), 0);
    EXPECT_EQ(readFile(state), bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode & 07777, 0400u);
}

TEST_F(StateFileTest, ReadingForAPersonAMissingFileIsAnErrorAndCreatesNothing) {
    auto read = StateFile::read(state);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              "state file \"" + state + "\": No such file or directory (os error 2)");
    EXPECT_FALSE(testing::exists(state));
}

TEST_F(StateFileTest, PermissionDeniedIsAnOsErrorNamingTheFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    createWithRecords(0);
    ASSERT_EQ(::chmod(state.c_str(), 0400), 0);
    EXPECT_EQ(openError(), "state file \"" + state + "\": Permission denied (os error 13)");
}

TEST_F(StateFileTest, TheStateFilePathIsEscapedInMessages) {
    state = path("odd\"name\n");
    writeFile(state, "x");
    EXPECT_EQ(openError(), "state file \"" + dir_ + "/odd\\\"name\\n\" is damaged (checksum)");
}

TEST_F(StateFileTest, ASourcePathTooLongForASlotIsRefusedBeforeAnythingIsCreated) {
    auto created = StateFile::create(state, sampleRecord("/" + std::string(StateSlotSize, 'a')));
    ASSERT_FALSE(created);
    EXPECT_FALSE(testing::exists(state));
}

// ---- fingerprints -------------------------------------------------------------------------

class FingerprintTest : public testing::TempDir {};

TEST_F(FingerprintTest, AFileStillMatchesAfterGrowingButNotWithOtherFirstBytes) {
    const std::string log = path("app.log");
    writeFile(log, "first line\n");
    UniqueFd file(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    auto recorded = knowFile(file.get());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->fingerprint.length, 11u);

    testing::appendFile(log, std::string(3000, 'x') + "\n");
    EXPECT_EQ(isKnownFile(file.get(), *recorded), true);
    EXPECT_EQ(fingerprintOf(file.get())->length, FingerprintBytes);

    // Same inode, other first bytes: what a reused inode number looks like.
    writeFile(log, "FIRST LINE\n" + std::string(3000, 'x') + "\n");
    EXPECT_EQ(isKnownFile(file.get(), *recorded), false);
    // Shorter than what was fingerprinted.
    writeFile(log, "first");
    EXPECT_EQ(isKnownFile(file.get(), *recorded), false);
    // Another inode with the same bytes is another file.
    writeFile(log, "first line\n");
    auto other = *recorded;
    other.identity.inode += 1;
    EXPECT_EQ(isKnownFile(file.get(), other), false);
    EXPECT_EQ(isKnownFile(file.get(), *recorded), true);
}

// A file recorded while it held nothing, as just after a truncation, is known by its inode
// alone, whatever it holds now and whatever hash the record carries for no bytes.
TEST_F(FingerprintTest, AFileRecordedEmptyIsKnownByItsInode) {
    const std::string log = path("app.log");
    writeFile(log, "");
    UniqueFd file(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    auto empty = knowFile(file.get());
    ASSERT_TRUE(empty);
    testing::appendFile(log, "written since\n");
    EXPECT_EQ(isKnownFile(file.get(), *empty), true);
    auto reset = *empty;
    reset.fingerprint = {};
    EXPECT_EQ(isKnownFile(file.get(), reset), true);
    reset.identity.inode += 1;
    EXPECT_EQ(isKnownFile(file.get(), reset), false);
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// A record decides which files are read and where their lines go: one that another user could
// have placed or changed is refused, like a key anyone may write.
TEST_F(StateFileTest, AStateFileAnotherUserCouldHavePlacedOrChangedIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    constexpr uid_t OtherUser = 65534;
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"owned by another user", [&] { ASSERT_EQ(::chown(state.c_str(), OtherUser, 0), 0); },
         " belongs to another user"},
        {"writable by its group", [&] { ASSERT_EQ(::chmod(state.c_str(), 0620), 0); },
         " is writable by other users"},
        {"writable by anyone", [&] { ASSERT_EQ(::chmod(state.c_str(), 0602), 0); },
         " is writable by other users"},
        {"in a folder anyone may write to", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0); },
         " is in a folder that another user owns or may write to"},
        {"in a folder of another user", [&] { ASSERT_EQ(::chown(dir_.c_str(), OtherUser, 0), 0); },
         " is in a folder that another user owns or may write to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
        std::filesystem::remove(state);
        ASSERT_TRUE(StateFile::create(state, sampleRecord(source)));
        c.prepare();
        const std::string before = readFile(state);
        auto loaded = StateFile::open(state, source);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), "state file \"" + state + "\"" + c.detail);
        // Looking at it acts on nothing, so it is shown, with whose it is.
        auto shown = StateFile::read(state);
        ASSERT_TRUE(shown) << shown.error().message();
        EXPECT_EQ(shown->owner, c.name == "owned by another user" ? OtherUser : 0u);
        EXPECT_EQ(readFile(state), before);
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    // Nor is one created in such a folder.
    std::filesystem::remove(state);
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    EXPECT_FALSE(StateFile::create(state, sampleRecord(source)));
    EXPECT_FALSE(testing::exists(state));
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
}

// The folders above the state file's are checked too: one another user may write to lets them
// rename the folder away and put one of their own in its place. A sticky folder (as /tmp) does
// not: there only the owner of a name may rename it.
TEST_F(StateFileTest, EveryFolderAboveTheStateFileIsCheckedUpToTheRoot) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    constexpr uid_t OtherUser = 65534;
    const std::string middle = path("middle");
    const std::string inner = middle + "/state-folder";
    ASSERT_EQ(::mkdir(middle.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
    state = inner + "/state";
    ASSERT_TRUE(StateFile::create(state, sampleRecord(source)));
    struct Case {
        std::string name;
        mode_t mode;
        uid_t owner;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"private", 0755, 0, true},
        {"writable by anyone", 0777, 0, false},
        {"writable by its group", 0775, 0, false},
        {"owned by another user", 0755, OtherUser, false},
        {"sticky and writable by anyone, as /tmp", 01777, 0, true},
        {"sticky but owned by another user", 01777, OtherUser, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(middle.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(middle.c_str(), c.mode), 0);
        // Reached through a link, the folders checked are the ones the file is in.
        for (const std::string& at : {state, path("link") + "/state"}) {
            std::filesystem::remove(path("link"));
            ASSERT_EQ(::symlink(inner.c_str(), path("link").c_str()), 0);
            auto loaded = StateFile::open(at, source);
            if (c.trusted) {
                EXPECT_TRUE(loaded) << loaded.error().message();
            } else {
                ASSERT_FALSE(loaded);
                EXPECT_EQ(loaded.error().message(),
                          "state file \"" + at +
                              "\" is in a folder that another user owns or may write to");
                // A look only reads and prints: any file the caller can open.
                EXPECT_TRUE(StateFile::read(at));
            }
        }
        std::filesystem::remove(inner + "/other");
        auto created = StateFile::create(inner + "/other", sampleRecord(source));
        EXPECT_EQ(static_cast<bool>(created), c.trusted);
        EXPECT_EQ(testing::exists(inner + "/other"), c.trusted);
    }
    ASSERT_EQ(::chown(middle.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(middle.c_str(), 0755), 0);
}

// Two runs on one state file would each relay every line.
TEST_F(StateFileTest, OneRunAtATimeHoldsAStateFile) {
    auto created = StateFile::create(state, sampleRecord(source));
    ASSERT_TRUE(created);
    auto second = StateFile::open(state, source);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "state file \"" + state + "\" is in use by another tarnwick");
    // Looking at it is no run.
    EXPECT_TRUE(StateFile::read(state).has_value());
    // The lock ends with the run that held it.
    { StateFile ended = std::move(*created); }
    auto third = StateFile::open(state, source);
    ASSERT_TRUE(third && third->has_value());
    EXPECT_FALSE(StateFile::open(state, source));
}

// --hold, --release and --discard ask whether a run is there by taking a shared lock for an
// instant: a run starting in that instant is not refused for it.
TEST_F(StateFileTest, ACommandsLookAtTheLockIsNoRun) {
    ASSERT_TRUE(StateFile::create(state, sampleRecord(source)).has_value());
    UniqueFd look(::open(state.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(look);
    ASSERT_EQ(::flock(look.get(), LOCK_SH | LOCK_NB), 0);
    std::jthread ending([&look] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        look = UniqueFd();
    });
    auto started = StateFile::open(state, source);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(started->has_value());
}

// Two runs started at once on a missing state file both find none and both create one: the
// one whose file lands second is told the first holds it, never what the link said.
TEST_F(StateFileTest, ARunCreatingAStateFileAnotherRunJustCreatedIsToldItIsInUse) {
    auto first = StateFile::create(state, sampleRecord(source));
    ASSERT_TRUE(first);
    auto second = StateFile::create(state, sampleRecord(source));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "state file \"" + state + "\" is in use by another tarnwick");
    // No temporary of the second run is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_))
        ++entries;
    EXPECT_EQ(entries, 1U);
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// What was read and when goes with the record; records of the versions before still open, with
// no readings.
TEST_F(StateFileTest, ReadInstantsRoundTripAndOlderVersionsAreStillRead) {
    StateRecord record = sampleRecord(source);
    record.boot = BootId{0xab, 0xcd};
    record.sources[0].read = {{4500, 17}, {5000, -3}};
    record.sources[1].read = {};
    for (std::uint32_t version : {3U, 2U, 1U}) {
        SCOPED_TRACE(version);
        record.sequence = 1;
        auto slot = encodeStateSlot(record, version);
        ASSERT_TRUE(slot);
        std::vector<std::byte> bytes(StateSlotSize);
        bytes.insert(bytes.end(), slot->begin(), slot->end());
        auto decoded = decodeStateFile(bytes, state);
        ASSERT_TRUE(decoded) << decoded.error().message();
        StateRecord expected = record;
        if (version < 3) {
            expected.boot.reset();
            for (auto& s : expected.sources)
                s.read.clear();
        }
        if (version < 2)
            for (auto& s : expected.sources)
                s.size = std::nullopt;
        EXPECT_EQ(*decoded, expected);
    }
}

// Readings only ever make lines due at their first instants: a record too full for them keeps
// every file and goes without the readings.
TEST_F(StateFileTest, ARecordTooFullForItsReadingsKeepsItsFilesWithoutThem) {
    StateRecord record = sampleRecord(source);
    record.boot = BootId{1};
    for (std::uint64_t i = 0; i < 400; ++i)
        record.sources[0].read.push_back({i + 1, static_cast<std::int64_t>(i)});
    record.sequence = 1;
    auto slot = encodeStateSlot(record);
    ASSERT_TRUE(slot);
    std::vector<std::byte> bytes(StateSlotSize);
    bytes.insert(bytes.end(), slot->begin(), slot->end());
    auto decoded = decodeStateFile(bytes, state);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sources.size(), 2U);
    EXPECT_TRUE(decoded->sources[0].read.empty());
    EXPECT_EQ(decoded->boot, record.boot);
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// The record says whether the run is held, for the one who asked and for --show-state; a record
// without a hold is the version 3 it was before holds existed, byte for byte.
TEST_F(StateFileTest, AHoldIsRecordedAsVersionFourAndARecordWithoutOneStaysVersionThree) {
    StateRecord record = sampleRecord(source);
    record.boot = BootId{7};
    record.sources[0].read = {{4500, 17}};
    record.sequence = 1;
    auto plain = encodeStateSlot(record);
    auto three = encodeStateSlot(record, 3);
    ASSERT_TRUE(plain && three);
    EXPECT_EQ(*plain, *three);

    record.heldSince = 1'780'000'000;
    auto held = encodeStateSlot(record);
    ASSERT_TRUE(held);
    EXPECT_EQ(std::to_integer<int>((*held)[8]), 4);
    std::vector<std::byte> bytes(StateSlotSize);
    bytes.insert(bytes.end(), held->begin(), held->end());
    auto decoded = decodeStateFile(bytes, state);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, record);
    // Written as version 3, the hold is not told.
    auto older = encodeStateSlot(record, 3);
    ASSERT_TRUE(older);
    EXPECT_EQ(*older, *three);
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// A line whose start a discard dropped is told in version 5, held or not, and read back on the
// file it belongs to; a writer of version 4 leaves it out rather than fail.
TEST_F(StateFileTest, ALineLeftOpenByADiscardIsRecordedAsVersionFive) {
    for (const std::optional<std::int64_t> heldSince :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(1'780'000'000)}) {
        SCOPED_TRACE(heldSince.value_or(0));
        StateRecord record = sampleRecord(source);
        record.boot = BootId{7};
        record.sources[0].read = {{4500, 17}};
        record.sources[1].endsInsideALine = true;
        record.heldSince = heldSince;
        record.sequence = 1;
        auto slot = encodeStateSlot(record);
        ASSERT_TRUE(slot);
        EXPECT_EQ(std::to_integer<int>((*slot)[8]), 5);
        std::vector<std::byte> bytes(StateSlotSize);
        bytes.insert(bytes.end(), slot->begin(), slot->end());
        auto decoded = decodeStateFile(bytes, state);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, record);

        auto older = encodeStateSlot(record, 4);
        ASSERT_TRUE(older);
        EXPECT_EQ(std::to_integer<int>((*older)[8]), heldSince ? 4 : 3);
        record.sources[1].endsInsideALine = false;
        EXPECT_EQ(*older, *encodeStateSlot(record));
    }
}

} // namespace
} // namespace tarnwick
