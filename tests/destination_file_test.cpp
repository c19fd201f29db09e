/*
 * Runs writeBatch against real destinations in a temporary folder: plain files, a symbolic link, a
 * folder, named pipes and /dev/full. Each test passes texts through batch, which lends them to the
 * call as iovec pieces, and compares messageOf of the outcome with one expected string, so success
 * and an exact error text are checked the same way. The tests that expect data to arrive in full
 * also compare what was stored or read with what was sent. SetUp ignores SIGPIPE for the process,
 * which the broken pipe test depends on.
 */
#include "destination_file.hpp"
#include "test_support.hpp"

#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace tarnwick {
namespace {

using testing::readFile;
using testing::writeFile;

class DestinationFileTest : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        std::signal(SIGPIPE, SIG_IGN); // as the tool does: a vanished reader is an error
    }

    // One batch of the texts as its pieces; the first failure is returned.
    static Result<void> batch(const std::string& destination,
                              const std::vector<std::string>& texts) {
        // The pieces point into texts without copying, so texts must outlive the call. The cast is
        // there because iovec's base pointer is not const.
        std::vector<iovec> pieces;
        for (const auto& text : texts)
            pieces.push_back({const_cast<char*>(text.data()), text.size()});
        return writeBatch(destination, pieces);
    }

    static std::string messageOf(const Result<void>& outcome) {
        return outcome ? "success" : outcome.error().message();
    }
};

TEST_F(DestinationFileTest, CreatesWithMode666LessTheUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        // The umask belongs to the whole process, so it is put back before the first ASSERT, which
        // could leave the test early and pass the mask on to later tests.
        const mode_t previous = ::umask(mask);
        // Each mask gets a new file, because the umask counts only at creation: 022 gives
        // new-18.log with mode 0644, 0 gives new-0.log with 0666, 077 gives new-63.log with 0600.
        const std::string destination = path("new-" + std::to_string(mask) + ".log");
        const auto outcome = batch(destination, {"first\n"});
        ::umask(previous);
        ASSERT_EQ(messageOf(outcome), "success");
        struct stat status;
        ASSERT_EQ(::stat(destination.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
        EXPECT_EQ(readFile(destination), "first\n");
    }
}

TEST_F(DestinationFileTest, AppendsAfterExistingContentAndThroughSymbolicLinks) {
    writeFile(path("real.log"), "kept\n");
    // The link's target is relative, so it resolves from the folder that holds the link.
    ASSERT_EQ(::symlink("real.log", path("link.log").c_str()), 0);
    ASSERT_EQ(messageOf(batch(path("link.log"), {"a\n", "no line feed"})), "success");
    ASSERT_EQ(messageOf(batch(path("real.log"), {})), "success"); // an empty batch is harmless
    EXPECT_EQ(readFile(path("real.log")), "kept\na\nno line feed");
}

// Texts of awkward sizes, and one piece larger than two write calls, reach the file byte for
// byte in order.
TEST_F(DestinationFileTest, KeepsOrderAcrossPieces) {
    std::vector<std::string> texts;
    std::string expected;
    // Lengths jump about: i = 0 gives one letter and "0\n", 3 bytes; i = 1 gives 2920 letters and
    // "1\n".
    for (int i = 0; expected.size() < 3 * MaxWriteChunk; ++i) {
        texts.push_back(std::string(1 + (i * 7919) % 5000, static_cast<char>('a' + i % 26)) +
                        std::to_string(i) + "\n");
        expected += texts.back();
    }
    std::string huge(5 * 1024 * 1024, 'z');
    huge.back() = '\n';
    texts.push_back(huge);
    expected += huge;
    texts.push_back("end\n");
    expected += "end\n";
    ASSERT_EQ(messageOf(batch(path("out.log"), texts)), "success");
    // EXPECT_TRUE keeps a mismatch from printing two strings of more than 5 MiB each.
    EXPECT_TRUE(readFile(path("out.log")) == expected);
}

struct OpenFailure {
    std::string name;
    std::string message;
};

TEST_F(DestinationFileTest, OpenFailuresCarryTheSystemText) {
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    const std::vector<OpenFailure> cases = {
        {"missing/out.log", "No such file or directory (os error 2)"},
        {"folder", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageOf(batch(path(c.name), {"x\n"})), c.message) << c.name;
}

// A full device fails the batch whether the last line of a batch or an earlier piece hit it.
TEST_F(DestinationFileTest, FullDeviceFailsTheBatch) {
    const std::string noSpace = "No space left on device (os error 28)";
    EXPECT_EQ(messageOf(batch("/dev/full", {"only line\n"})), noSpace);
    EXPECT_EQ(messageOf(batch("/dev/full", {std::string(MaxWriteChunk * 3, 'x'), "last\n"})),
              noSpace);
}

TEST_F(DestinationFileTest, PipeReceivesTheLinesThenCannotBeSynchronised) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // Opening a fifo for writing normally waits for a reader, hence the thread. It reads until the
    // writer has closed and read returns 0.
    std::jthread reader([&] {
        int fd = ::open(fifo.c_str(), O_RDONLY);
        char chunk[4096];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
            received.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
    });
    // A pipe accepts the data but cannot be synchronised (EINVAL), so the batch fails although
    // both lines arrive.
    EXPECT_EQ(messageOf(batch(fifo, {"one\n", "two\n"})), "Invalid argument (os error 22)");
    // The reader thread fills received, so it may be looked at only after the join.
    reader.join();
    EXPECT_EQ(received, "one\ntwo\n");
}

TEST_F(DestinationFileTest, ReaderLeavingMidLineIsABrokenPipe) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Takes at most 1000 bytes and closes, so the writer is left with a pipe nobody reads.
    std::jthread reader([&] {
        int fd = ::open(fifo.c_str(), O_RDONLY);
        char chunk[1000];
        [[maybe_unused]] auto n = ::read(fd, chunk, sizeof chunk);
        ::close(fd);
    });
    EXPECT_EQ(messageOf(batch(fifo, {std::string(4 * MaxWriteChunk, 'p') + "\n"})),
              "Broken pipe (os error 32)");
}

} // namespace
} // namespace tarnwick
