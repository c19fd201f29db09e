/*
 * Tests which files may be opened as the source and as the destination. Each test lays out files,
 * links, FIFOs or sockets in a temporary folder and compares the outcome of an open, often reduced
 * to one word or the exact error text, with the expected one. The fixture holds one source file
 * open and passes its identity to the destination opens, which lets them recognise the source
 * under another name. Several tests then read the files involved, to show that a refused open
 * changed nothing or that an accepted one appends.
 */
#include "destination/destination_file.hpp"
#include "source/file_identity.hpp"
#include "source/source_file.hpp"
#include "support/test_support.hpp"

#include <sys/socket.h>
#include <sys/un.h>

namespace tarnwick {
namespace {

using testing::exists;
using testing::readFile;
using testing::writeFile;

// Any user other than the one running the tests (and not root).
constexpr uid_t OtherUser = 65534;

class OpeningTest : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        source = path("source.log");
        writeFile(source, "source\n");
        // Held open for the whole test, so the inode cannot be freed and given to another file
        // while sourceIdentity is compared with it.
        sourceFd = UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(sourceFd);
        sourceIdentity = statusOf(sourceFd.get())->identity;
    }

    // A socket file at `name`, left in place after its descriptor is closed.
    void makeSocket(const std::string& name) {
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less leaves room for the terminating zero, which comes from the zeroed address
        // because copy writes none. A failed ASSERT returns from this helper only, so callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_LT(name.size(), sizeof address.sun_path);
        name.copy(address.sun_path, name.size());
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    // The outcome of one destination open: "created", "opened" or the error's text.
    std::string openDestination(const std::string& destination) {
        auto opened = openDestinationFile(destination, sources());
        if (!opened)
            return opened.error().message();
        // createdIn holds a folder only when this very open made the file, so opening the same new
        // path twice gives "created" and then "opened".
        return opened->createdIn.empty() ? "opened" : "created";
    }

    // A view of the fixture's own member: it is valid only while the test object lives.
    std::span<const FileIdentity> sources() const { return {&sourceIdentity, 1}; }

    static std::string quoted(const std::string& path) { return "\"" + path + "\""; }

    std::string source;
    UniqueFd sourceFd;
    FileIdentity sourceIdentity;
};

TEST_F(OpeningTest, IdentityTellsFilesApartWhateverTheirNames) {
    ASSERT_EQ(::link(source.c_str(), path("hard").c_str()), 0);
    writeFile(path("other"), "");
    auto identityAt = [](const std::string& name) {
        UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
        return statusOf(fd.get())->identity;
    };
    // A hard link is a second name for the same inode, while "other" is a file of its own.
    EXPECT_EQ(identityAt(path("hard")), sourceIdentity);
    EXPECT_NE(identityAt(path("other")), sourceIdentity);
    EXPECT_EQ(statusOf(-1).error().message(), "Bad file descriptor (os error 9)");
}

TEST_F(OpeningTest, SourceMustBeARegularFileAndNoLink) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(makeSocket(path("socket")));
    // The link leads to the very file that opens under its own name in the first case, so the
    // error expected for it is due to the link alone.
    ASSERT_EQ(::symlink(source.c_str(), path("link").c_str()), 0);
    struct Case {
        std::string path;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {source, "opened"},
        {"/dev/zero", "source is not a regular file: \"/dev/zero\""},
        // Opening a FIFO without a writer must not wait for one.
        {path("fifo"), "source is not a regular file: " + quoted(path("fifo"))},
        {path("folder"), "source is not a regular file: " + quoted(path("folder"))},
        {path("socket"), "source is not a regular file: " + quoted(path("socket"))},
        {path("link"), "Too many levels of symbolic links (os error 40)"},
        {path("missing"), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto opened = openSourceFile(c.path);
        EXPECT_EQ(opened ? "opened" : opened.error().message(), c.outcome) << c.path;
        if (opened) {
            EXPECT_EQ(statusOf(opened->get())->identity, sourceIdentity);
        }
    }
}

TEST_F(OpeningTest, DestinationThatIsTheSourceUnderAnyNameIsRefused) {
    ASSERT_EQ(::symlink("source.log", path("link").c_str()), 0);
    ASSERT_EQ(::symlink("link", path("link-to-link").c_str()), 0);
    ASSERT_EQ(::link(source.c_str(), path("hard").c_str()), 0);
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../source.log", path("sub/up").c_str()), 0);
    // The refusal must quote the path as it was given, not the target it resolves to.
    for (const std::string name : {"source.log", "link", "link-to-link", "hard", "sub/up"})
        EXPECT_EQ(openDestination(path(name)), "destination is the source: " + quoted(path(name)));
    // An open that truncated the file before comparing identities would be refused too, but would
    // leave the source empty.
    EXPECT_EQ(readFile(source), "source\n");
}

TEST_F(OpeningTest, DestinationMustBeARegularFile) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("read-fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(makeSocket(path("socket")));
    // This link belongs to the user running the test, so it is followed, and the device behind it
    // is what gets refused; the message still names the link.
    ASSERT_EQ(::symlink("/dev/null", path("null-link").c_str()), 0);
    // A FIFO with a reader opens at once; one without would block an open that waits.
    UniqueFd reader(::open(path("read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    struct Case {
        std::string path;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {path("fifo"), "destination is not a regular file: " + quoted(path("fifo"))},
        {path("read-fifo"), "destination is not a regular file: " + quoted(path("read-fifo"))},
        {path("socket"), "destination is not a regular file: " + quoted(path("socket"))},
        {"/dev/null", "destination is not a regular file: \"/dev/null\""},
        {"/dev/full", "destination is not a regular file: \"/dev/full\""},
        {path("null-link"), "destination is not a regular file: " + quoted(path("null-link"))},
        {path("folder"), "Is a directory (os error 21)"},
        {path("missing/out.log"), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(openDestination(c.path), c.outcome) << c.path;
    char byte;
    // On an empty FIFO a non-blocking read returns 0 when no writer has it open, but fails with
    // EAGAIN while one does. So 0 also shows that the refused open left no write end behind.
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0); // nothing reached the reader
}

TEST_F(OpeningTest, OnlyTheOpenThatMadeTheFileSyncsItsFolder) {
    // A mask of 027 turns 0666 into the 0640 checked below. The old mask is put back before the
    // first ASSERT, because a failing ASSERT leaves the test at once and the mask belongs to the
    // whole process.
    const mode_t previous = ::umask(027);
    auto first = openDestinationFile(path("new.log"), sources());
    auto second = openDestinationFile(path("new.log"), sources());
    ::umask(previous);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(first->createdIn, dir_);
    EXPECT_EQ(second->createdIn, "");
    struct stat status;
    ASSERT_EQ(::stat(path("new.log").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // Opened for appending: what is there stays.
    ASSERT_EQ(::write(first->fd.get(), "one\n", 4), 4);
    // Both descriptors were opened while the file was empty, each with its own offset. Without
    // append mode this write would start at 0 and replace "one".
    ASSERT_EQ(::write(second->fd.get(), "two\n", 4), 4);
    EXPECT_EQ(readFile(path("new.log")), "one\ntwo\n");
}

// A link's target is looked up from the link's own folder, not the working directory, and a
// link to a missing file creates the file there.
TEST_F(OpeningTest, OwnLinksAreFollowedFromTheirFolder) {
    ASSERT_EQ(::mkdir(path("links").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("logs").c_str(), 0755), 0);
    writeFile(path("logs/kept.log"), "kept\n");
    ASSERT_EQ(::symlink("../logs/kept.log", path("links/kept").c_str()), 0);
    ASSERT_EQ(::symlink("../logs/fresh.log", path("links/fresh").c_str()), 0);
    // A chain of two links whose end does not exist yet: the file must be made where the last link
    // points, not in the folder of the first.
    ASSERT_EQ(::symlink("fresh", path("links/to-fresh").c_str()), 0);

    auto kept = openDestinationFile(path("links/kept"), sources());
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    EXPECT_TRUE(kept->createdIn.empty());
    ASSERT_EQ(::write(kept->fd.get(), "more\n", 5), 5);
    EXPECT_EQ(readFile(path("logs/kept.log")), "kept\nmore\n");

    auto fresh = openDestinationFile(path("links/to-fresh"), sources());
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    // The folder is the link's folder joined with the target's text and is not tidied: links and
    // ../logs/fresh.log give links/../logs.
    EXPECT_EQ(fresh->createdIn, path("links/../logs")); // where the new name must be synced
    EXPECT_TRUE(exists(path("logs/fresh.log")));
}

TEST_F(OpeningTest, LinkLoopsEndAsTheKernelWouldReportThem) {
    // One link that names itself, and a pair that name each other. Following links step by step
    // needs a bound, or neither shape would ever end.
    ASSERT_EQ(::symlink("self", path("self").c_str()), 0);
    ASSERT_EQ(::symlink("b", path("a").c_str()), 0);
    ASSERT_EQ(::symlink("a", path("b").c_str()), 0);
    for (const std::string name : {"self", "a"})
        EXPECT_EQ(openDestination(path(name)), "Too many levels of symbolic links (os error 40)");
}

// Someone who can write to the destination's folder plants a link to a file only root may
// write: it must not be followed, wherever it stands in a chain.
TEST_F(OpeningTest, LinksOfAnotherUserAreNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a link owned by another user needs root";
    writeFile(path("secret"), "secret\n");
    ASSERT_EQ(::chmod(path("secret").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("secret", path("planted").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and give away the secret
    // file instead.
    ASSERT_EQ(::lchown(path("planted").c_str(), OtherUser, OtherUser), 0);
    // This link is the test user's own and leads to the foreign one, so checking only the first
    // link of a chain would miss it.
    ASSERT_EQ(::symlink("planted", path("own-then-planted").c_str()), 0);
    // Following this link with creation allowed would make the file "missing", which is why its
    // absence is checked at the end.
    ASSERT_EQ(::symlink("missing", path("planted-dangling").c_str()), 0);
    ASSERT_EQ(::lchown(path("planted-dangling").c_str(), OtherUser, OtherUser), 0);
    for (const std::string name : {"planted", "own-then-planted", "planted-dangling"})
        EXPECT_EQ(openDestination(path(name)),
                  "refusing to follow a symbolic link owned by another user: " +
                      quoted(path(name)));
    EXPECT_EQ(readFile(path("secret")), "secret\n");
    EXPECT_FALSE(exists(path("missing")));
    // A plain file of another user is no link: it is written as any file the process may write.
    writeFile(path("theirs"), "");
    ASSERT_EQ(::chown(path("theirs").c_str(), OtherUser, OtherUser), 0);
    // The ownership rule applies to links only. As root the process may write this file, so the
    // open succeeds, and it is "opened" because the file was already there.
    EXPECT_EQ(openDestination(path("theirs")), "opened");
}

} // namespace
} // namespace tarnwick
