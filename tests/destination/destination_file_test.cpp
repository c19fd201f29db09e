#include "destination/destination_file.hpp"
#include "support/test_support.hpp"

#include <csignal>
#include <sys/resource.h>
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
        std::vector<iovec> pieces;
        for (const auto& text : texts)
            pieces.push_back({const_cast<char*>(text.data()), text.size()});
        auto written = writeBatch(destination, std::span<const FileIdentity>(), pieces);
        if (!written)
            return std::unexpected(std::move(written.error()));
        return {};
    }

    static std::string messageOf(const Result<void>& outcome) {
        return outcome ? "success" : outcome.error().message();
    }
};

TEST_F(DestinationFileTest, CreatesWithMode666LessTheUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        const mode_t previous = ::umask(mask);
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
    for (int i = 0; expected.size() < 3 * MaxWriteChunk; ++i) {
        texts.push_back(std::string(static_cast<std::size_t>(1 + (i * 7919) % 5000),
                                    static_cast<char>('a' + i % 26)) +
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
    EXPECT_TRUE(readFile(path("out.log")) == expected);
}

// A destination moved from is empty: destroying it, or assigning to it, closes nothing twice and
// waits for nothing.
TEST_F(DestinationFileTest, MovedFromFileIsSafeToDestroyAndReuse) {
    auto first = DestinationFile::openForAppend(path("out.log"), std::span<const FileIdentity>());
    ASSERT_TRUE(first.has_value());
    DestinationFile second = std::move(*first);
    ASSERT_TRUE(second.append(std::string_view("moved\n")).has_value());
    ASSERT_TRUE(second.sync().has_value());
    auto third = DestinationFile::openForAppend(path("out.log"), std::span<const FileIdentity>());
    ASSERT_TRUE(third.has_value());
    *first = std::move(*third);
    ASSERT_TRUE(first->append(std::string_view("again\n")).has_value());
    EXPECT_EQ(readFile(path("out.log")), "moved\nagain\n");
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

// A write that fails fails the batch, whether the last piece of a batch or an earlier one hit
// the failure. A file-size limit stands in for a full device: devices are refused at the open.
TEST_F(DestinationFileTest, WriteFailureFailsTheBatch) {
    std::signal(SIGXFSZ, SIG_IGN); // the write then fails with EFBIG instead
    rlimit previous;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = MaxWriteChunk / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string tooLarge = "File too large (os error 27)";
    const auto last = batch(path("last.log"), {std::string(MaxWriteChunk, 'x') + "\n"});
    const auto earlier =
        batch(path("earlier.log"), {std::string(MaxWriteChunk * 3, 'x'), "last\n"});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
    EXPECT_EQ(messageOf(last), tooLarge);
    EXPECT_EQ(messageOf(earlier), tooLarge);
}

TEST_F(DestinationFileTest, PipeWithAReaderIsRefusedBeforeAnythingIsWritten) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(messageOf(batch(fifo, {"one\n", "two\n"})),
              "destination is not a regular file: \"" + fifo + "\"");
    char chunk[16];
    EXPECT_EQ(::read(reader, chunk, sizeof chunk), 0); // nothing was written
    ::close(reader);
}

} // namespace
} // namespace tarnwick
