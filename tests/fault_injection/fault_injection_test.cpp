// The real tool with file calls made to fail under it (see fault_injector.hpp): a hard failure
// ends it with one report line and status 1, leaving the destination a prefix of what was
// appended and never retrying a failed fdatasync; interrupted and short calls change nothing.

#include "fault_injection/fault_injector.hpp"
#include "support/tool_process.hpp"

#include <memory>
#include <sstream>

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::eventually;
using testing::exitedWith;
using testing::readFile;
using testing::readsAtTheEnd;
using testing::ToolProcess;
using testing::writeFile;

// Which files a fault is aimed at, as the text their paths hold.
constexpr std::string_view Source = "app.log";
constexpr std::string_view Destination = "delayed.log";
constexpr std::string_view DestinationFolder = "out.d"; // and the destination in it

constexpr std::string_view IoError = "Input/output error (os error 5)";
constexpr std::string_view NoSpace = "No space left on device (os error 28)";

struct FaultCase {
    std::string name;
    std::string call;
    std::string error;
    std::string_view path;
    std::uint64_t nth = 1;
    bool repeat = false;
    std::string_view report = {}; // empty: the destination must end up an exact copy
    bool large = false;           // begin with one append of a few MiB
    std::vector<std::string> settings = {};
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
    return out << c.name;
}

struct Append {
    std::string bytes;
    bool complete; // ends on a whole character, so the destination can catch up with it
};

std::vector<Append> appends(bool large) {
    std::vector<Append> rounds;
    if (large) {
        std::string lines;
        for (int i = 0; lines.size() < (std::size_t{3} << 20) + 12345; ++i)
            lines += "line " + std::to_string(i) + " " +
                     std::string(80, static_cast<char>('a' + i % 26)) + "\n";
        rounds.push_back({lines, true});
    }
    for (Append round : std::vector<Append>{
             {"first line\n", true},
             {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\n", true},
             {"no line feed yet", true},
             {" now finished\r\n", true},
             {"several\nlines\nin\none\nwrite\n", true},
             {std::string(20000, 'x') + "\n", true},
             {"split \xe2\x9c", false},
             {"\x93 character\n", true},
             {"last line\n", true},
         })
        rounds.push_back(std::move(round));
    return rounds;
}

// The first fdatasync, by line of the log, made after one that failed other than by EINTR.
std::string syncAfterFailedSync(const std::string& log) {
    std::istringstream lines(log);
    bool failed = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string call;
        int fd, matched, result, error;
        if (!(fields >> call >> fd >> matched >> result >> error) || call != "fdatasync")
            continue;
        if (failed)
            return line;
        failed = result < 0 && error != EINTR;
    }
    return "";
}

// The libraries loaded ahead of the tool's own: a sanitizer's runtime first, if any, then the
// injector.
std::vector<std::string> preloaded() {
    std::vector<std::string> libraries;
    std::istringstream list(TARNWICK_FAULT_PRELOAD);
    for (std::string library; std::getline(list, library, ':');)
        libraries.push_back(library);
    return libraries;
}

class FaultInjection : public testing::TempDir, public ::testing::WithParamInterface<FaultCase> {
  protected:
    void SetUp() override {
        const auto libraries = preloaded();
        for (std::size_t i = 0; i + 1 < libraries.size(); ++i)
            if (!std::filesystem::exists(libraries[i]))
                GTEST_SKIP() << "the sanitizer's runtime " << libraries[i] << " cannot be found";
        TempDir::SetUp();
        source = path("app.log");
        ASSERT_EQ(::mkdir(path("out.d").c_str(), 0755), 0);
        destination = path("out.d/delayed.log");
        log = path("faults.log");
        writeFile(source, "present at start-up\n"); // never relayed
    }

    std::unique_ptr<ToolProcess> start(const FaultCase& fault) {
        using namespace fault;
        auto setting = [](std::string_view name, std::string_view value) {
            return std::string(name) + "=" + std::string(value);
        };
        ToolProcess::Options options;
        options.environment = {
            "LD_PRELOAD=" TARNWICK_FAULT_PRELOAD,
            setting(CallSetting, fault.call),
            setting(ErrorSetting, fault.error),
            setting(NthSetting, std::to_string(fault.nth)),
            setting(RepeatSetting, fault.repeat ? "1" : "0"),
            setting(PathSetting, fault.path),
            setting(LogSetting, log),
        };
        for (const auto& extra : fault.settings)
            options.environment.push_back(extra);
        auto tool = std::make_unique<ToolProcess>(
            std::vector<std::string>{source, destination, "0"}, path("stderr.txt"), options);
        EXPECT_TRUE(eventually([&] {
            return !tool->running() || readsAtTheEnd(tool->pid(), source);
        })) << tool->standardError();
        return tool;
    }

    std::string source;
    std::string destination;
    std::string log;
};

TEST_P(FaultInjection, HardFailuresEndWithOneReportAndSoftOnesChangeNothing) {
    const FaultCase& fault = GetParam();
    auto tool = start(fault);
    std::string appended;
    for (const Append& round : appends(fault.large)) {
        if (!tool->running())
            break;
        appendFile(source, round.bytes);
        appended += round.bytes;
        if (round.complete)
            eventually([&] { return !tool->running() || readFile(destination) == appended; });
    }

    const std::string copied = readFile(destination);
    if (fault.report.empty()) {
        EXPECT_EQ(copied.size(), appended.size());
        EXPECT_TRUE(copied == appended) << "the destination differs from what was appended";
        EXPECT_TRUE(tool->running());
        EXPECT_EQ(tool->standardError(), "");
    } else {
        const auto status = tool->wait();
        ASSERT_TRUE(status.has_value()) << "the tool went on after the fault";
        EXPECT_TRUE(exitedWith(status, 1)) << *status;
        EXPECT_EQ(tool->standardError(), "Error: " + std::string(fault.report) + "\n");
        EXPECT_TRUE(appended.starts_with(copied))
            << "the destination (" << copied.size() << " bytes) is no prefix of the "
            << appended.size() << " bytes appended";
    }
    const std::string faults = readFile(log);
    EXPECT_NE(faults.find("injected " + fault.call), std::string::npos)
        << "the fault was never made";
    EXPECT_EQ(syncAfterFailedSync(faults), "") << faults;
}

const FaultCase cases[] = {
    // Hard failures on the destination, in the first batch and in later ones.
    {"DestinationOpenEio", "open", "EIO", Destination, 1, false, IoError},
    {"DestinationOpenEnospcLater", "open", "ENOSPC", Destination, 3, false, NoSpace},
    {"DestinationWriteEio", "write", "EIO", Destination, 1, false, IoError},
    {"DestinationWriteEnospcLater", "write", "ENOSPC", Destination, 2, false, NoSpace},
    {"DestinationWriteEnospcInLargeBatch", "write", "ENOSPC", Destination, 2, false, NoSpace, true},
    {"DestinationFdatasyncEio", "fdatasync", "EIO", Destination, 1, false, IoError},
    {"DestinationFdatasyncEnospcLater", "fdatasync", "ENOSPC", Destination, 2, false, NoSpace},
    {"DestinationFdatasyncEioInLargeBatch", "fdatasync", "EIO", Destination, 1, false, IoError,
     true},
    {"FolderFsyncEio", "fsync", "EIO", DestinationFolder, 1, false, IoError},
    // Hard failures on the source, at start-up and while following it.
    {"SourceOpenEio", "open", "EIO", Source, 1, false, IoError},
    {"SourceReadEio", "read", "EIO", Source, 1, false, IoError},
    {"SourceReadEioLater", "read", "EIO", Source, 4, false, IoError},
    {"SourceReadEioInLargeAppend", "read", "EIO", Source, 2, false, IoError, true},
    {"SourceFstatEio", "fstat", "EIO", Source, 1, false, IoError},
    {"SourceFstatEioLater", "fstat", "EIO", Source, 3, false, IoError},
    {"SourceLseekEio", "lseek", "EIO", Source, 1, false, IoError},
    // Interrupted and short calls: retried or continued, the copy is exact.
    {"SourceOpenEintr", "open", "EINTR", Source},
    {"SourceReadEintrEverySecond", "read", "EINTR", Source, 2, true},
    {"SourceReadShortEveryTime", "read", "short", Source, 1, true},
    {"SourceReadShortInLargeAppend",
     "read",
     "short",
     Source,
     1,
     true,
     {},
     true,
     {std::string(fault::ShortBytesSetting) + "=4099"}},
    {"DestinationOpenEintrEverySecond", "open", "EINTR", Destination, 2, true},
    {"DestinationWriteEintrEverySecond", "write", "EINTR", Destination, 2, true},
    {"DestinationWriteShortEveryTime", "write", "short", Destination, 1, true},
    {"DestinationWriteShortInLargeBatch",
     "write",
     "short",
     Destination,
     1,
     true,
     {},
     true,
     {std::string(fault::ShortBytesSetting) + "=65537"}},
    {"DestinationFdatasyncEintrEverySecond", "fdatasync", "EINTR", Destination, 2, true},
    // A folder that cannot be synced (some file systems) is no failure.
    {"FolderFsyncEinval", "fsync", "EINVAL", DestinationFolder},
};

INSTANTIATE_TEST_SUITE_P(Cases, FaultInjection, ::testing::ValuesIn(cases),
                         [](const auto& test) { return test.param.name; });

} // namespace
} // namespace tarnwick
