// The logrotate stanzas the README recommends, as an operator uses them: taken from the README,
// held against the manual page's, and run literally under the real logrotate while the unit's
// command relays the log as the unit's user (group adm, umask 0027). Only the log's path and the
// application's user (`app`, which no test machine has) are put in, and `systemctl` on the
// hook's PATH records what the hook asks for instead of signalling a service.

#include "support/documents.hpp"
#include "support/service_user.hpp"
#include "support/tool_process.hpp"

#include <grp.h>
#include <pwd.h>
#include <regex>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendFile;
using testing::codeBlocks;
using testing::commandAsServiceUser;
using testing::eventually;
using testing::exitedWith;
using testing::manualExamples;
using testing::markdownSection;
using testing::projectFile;
using testing::readFile;
using testing::ServiceUser;
using testing::Setpriv;
using testing::ToolOptions;
using testing::ToolProcess;
using testing::transientServiceUser;
using testing::writeFile;

constexpr const char* Logrotate = "/usr/sbin/logrotate";
constexpr const char* DocumentedLog = "/var/log/app/app.log";

// The blocks that are logrotate stanzas: a path, then the directives in braces.
std::vector<std::string> stanzas(const std::vector<std::string>& blocks) {
    std::vector<std::string> found;
    for (const auto& block : blocks)
        if (block.starts_with(DocumentedLog) && block.find(" {\n") != std::string::npos)
            found.push_back(block);
    return found;
}

std::vector<std::string> readmeStanzas() {
    return stanzas(codeBlocks(
        markdownSection(projectFile("README.md"), "### Recommended `logrotate` stanzas")));
}

TEST(LogrotateStanzas, TheReadmeAndTheManualGiveTheSameStanzas) {
    const auto readme = readmeStanzas();
    const auto manual = stanzas(manualExamples(projectFile("man/tarnwick.1")));
    ASSERT_EQ(readme.size(), 2u) << "one stanza for create and one for copytruncate";
    EXPECT_EQ(readme, manual);
}

class DocumentedLogrotate : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to run the tool as the unit's user and logrotate as root";
        for (const char* program : {Logrotate, Setpriv})
            if (::access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is not installed";
        const auto found = transientServiceUser();
        const passwd* application = ::getpwnam("nobody");
        if (!found || !application)
            GTEST_SKIP() << "no group adm, no user nobody or no free user id for the unit's user";
        user = *found;
        applicationUser = application->pw_uid;
        layOut();
    }

    // As on a Debian system: the log folder root's with group adm, the log the application's
    // with group adm; the state folder the unit's alone, the destination's folder its own.
    void layOut() {
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        const auto folder = [&](const std::string& name, uid_t owner, gid_t group, mode_t mode) {
            const std::string at = path(name);
            ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << at;
            ASSERT_EQ(::chown(at.c_str(), owner, group), 0) << at;
            ASSERT_EQ(::chmod(at.c_str(), mode), 0) << at;
        };
        folder("log", 0, user.logGroup, 02750);
        folder("state", user.uid, user.gid, 0700);
        folder("replay", user.uid, user.gid, 0750);
        folder("bin", 0, 0, 0755);
        folder("hook", 0, 0, 0755);
        folder("private", 0, 0, 0700);
        source = path("log/app.log");
        binary = path("bin/tarnwick");
        std::filesystem::copy_file(TARNWICK_BINARY, binary);
        ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
        // What the hook asks systemctl for, one call a line.
        writeFile(path("hook/systemctl"),
                  "#!/bin/sh\necho \"$@\" >> '" + path("private/systemctl-calls") + "'\n");
        ASSERT_EQ(::chmod(path("hook/systemctl").c_str(), 0755), 0);
    }

    // The stanza with the test's log path and the application's user put in.
    std::string configuration(const std::string& stanza) const {
        std::string text = stanza;
        text.replace(0, std::string_view(DocumentedLog).size(), "\"" + source + "\"");
        const std::string owner = ::getpwuid(applicationUser)->pw_name;
        return std::regex_replace(text, std::regex(R"((\n\s*create\s+[0-7]+\s+)app\b)"),
                                  "$1" + owner);
    }

    std::optional<int> rotate(const std::string& configurationPath) {
        const std::string path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ToolProcess logrotate(
            {}, path("private/logrotate.stderr"),
            ToolOptions{.environment = {"PATH=" + path("hook") + ":" + path_},
                        .fullArgv = std::vector<std::string>{Logrotate, "-f", "-s",
                                                             path("private/logrotate.status"),
                                                             configurationPath},
                        .program = Logrotate});
        return logrotate.wait(60s);
    }

    ServiceUser user{};
    uid_t applicationUser = 0;
    std::string source;
    std::string binary;
};

// Three forced rotations of each stanza, so that the third finds a file delaycompress left and
// compresses it: after each, the lines the application writes to the log at the path are relayed
// by the unit's command, which never stops or complains.
TEST_F(DocumentedLogrotate, TheUnitRelaysAcrossEachStanzasRotations) {
    const auto documented = readmeStanzas();
    ASSERT_EQ(documented.size(), 2u);
    for (std::size_t s = 0; s < documented.size(); ++s) {
        const std::string& stanza = documented[s];
        SCOPED_TRACE(stanza);
        const std::string name = "stanza-" + std::to_string(s);
        const std::string conf = path("private/" + name + ".conf");
        const std::string state = path("state/" + name);
        const std::string destination = path("replay/" + name + ".log");
        writeFile(conf, configuration(stanza));
        for (const auto& entry : std::filesystem::directory_iterator(path("log")))
            std::filesystem::remove(entry.path());
        ::unlink(path("private/systemctl-calls").c_str());
        writeFile(source, "written before the start, not relayed\n");
        ASSERT_EQ(::chown(source.c_str(), applicationUser, user.logGroup), 0);
        ASSERT_EQ(::chmod(source.c_str(), 0640), 0);

        const std::vector<std::string> command = {binary, "--follow=name", "--state=" + state,
                                                  source, destination,     "0"};
        ToolProcess tool(
            {}, path("private/" + name + ".stderr"),
            ToolOptions{.fullArgv = commandAsServiceUser(user, command), .program = "/bin/sh"});
        ASSERT_TRUE(tool.waitUntilFollowing(source)) << tool.standardError();

        std::string expected;
        const auto write = [&](const std::string& line) {
            appendFile(source, line);
            expected += line;
            return eventually([&] { return readFile(destination) == expected; }, 30s);
        };
        ASSERT_TRUE(write("before the first rotation\n")) << tool.standardError();
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(exitedWith(rotate(conf), 0)) << readFile(path("private/logrotate.stderr"));
            EXPECT_EQ(readFile(path("private/logrotate.stderr")), "");
            // The application's next lines, in the log at the path (the new file after create).
            ASSERT_TRUE(write("after rotation " + std::to_string(round) + "\n"))
                << "destination:\n"
                << readFile(destination) << "standard error:\n"
                << tool.standardError();
            EXPECT_TRUE(tool.running());
        }
        if (stanza.find("postrotate") != std::string::npos) {
            EXPECT_EQ(readFile(path("private/systemctl-calls")),
                      "kill --signal=HUP app.service\nkill --signal=HUP app.service\n"
                      "kill --signal=HUP app.service\n");
        }
        EXPECT_TRUE(std::filesystem::exists(source + ".2.gz")) << "the third rotation compressed";
        EXPECT_EQ(tool.standardError().find("Error: "), std::string::npos) << tool.standardError();
        if (stanza.find("copytruncate") == std::string::npos) {
            EXPECT_EQ(tool.standardError(), "");
        }
    }
}

} // namespace
} // namespace tarnwick
