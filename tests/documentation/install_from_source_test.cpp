// The README's install from source and its uninstall line, run as written into a staging root
// (DESTDIR), so no root is needed: the install makes what "Run it as a service" uses, and the
// uninstall leaves nothing behind.

#include "support/documents.hpp"
#include "support/tool_process.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::codeBlocks;
using testing::exitedWith;
using testing::markdownSection;
using testing::projectFile;
using testing::readFile;
using testing::runScript;

// The line of the Install section's code blocks that holds `word`, for this build and without
// the `sudo` a staging root does not need.
std::string installLine(const std::string& word) {
    for (const auto& block : codeBlocks(markdownSection(projectFile("README.md"), "## Install"))) {
        std::istringstream lines(block);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(word) == std::string::npos)
                continue;
            for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                     {"$(command -v sudo) ", ""}, {"build/release", TARNWICK_BUILD_DIR}})
                if (const auto at = line.find(from); at != std::string::npos)
                    line.replace(at, from.size(), to);
            return line;
        }
    }
    ADD_FAILURE() << "the README's Install section has no line with " << word;
    return "false";
}

class InstallFromSource : public testing::TempDir {};

TEST_F(InstallFromSource, TheServiceFoldersAreMadeAndTheUninstallLineLeavesNothing) {
    const std::string root = path("root");
    std::filesystem::create_directory(root);
    const std::string install = installLine("cmake --install");
    const std::string uninstall = "DESTDIR='" + root + "' " + installLine("uninstall");
    ASSERT_TRUE(
        exitedWith(runScript("DESTDIR='" + root + "' " + install, path("install.txt"), 120s), 0))
        << install << "\n"
        << readFile(path("install.txt"));

    // What the service section uses: the unit, the folder of its settings, the example.
    const std::string unit = readFile(root + "/usr/local/lib/systemd/system/tarnwick@.service");
    EXPECT_NE(unit.find("EnvironmentFile=/etc/tarnwick/%i.conf"), std::string::npos) << unit;
    EXPECT_TRUE(std::filesystem::is_directory(root + "/etc/tarnwick"));
    EXPECT_TRUE(
        std::filesystem::exists(root + "/usr/local/share/doc/tarnwick/examples/nginx-access.conf"));
    EXPECT_TRUE(std::filesystem::exists(root + "/usr/local/bin/tarnwick"));

    ASSERT_TRUE(exitedWith(runScript(uninstall, path("uninstall.txt"), 120s), 0))
        << uninstall << "\n"
        << readFile(path("uninstall.txt"));
    std::string left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        left += entry.path().string() + "\n";
    EXPECT_EQ(left, "") << uninstall;
}

// Settings an operator put in /etc/tarnwick stay, and so does their folder.
TEST_F(InstallFromSource, TheUninstallKeepsTheSettings) {
    const std::string root = path("root");
    std::filesystem::create_directory(root);
    ASSERT_TRUE(exitedWith(runScript("DESTDIR='" + root + "' " + installLine("cmake --install"),
                                     path("install.txt"), 120s),
                           0))
        << readFile(path("install.txt"));
    testing::writeFile(root + "/etc/tarnwick/app.conf", "SOURCE=/var/log/app/app.log\n");
    ASSERT_TRUE(exitedWith(runScript("DESTDIR='" + root + "' " + installLine("uninstall"),
                                     path("uninstall.txt"), 120s),
                           0))
        << readFile(path("uninstall.txt"));
    EXPECT_EQ(readFile(root + "/etc/tarnwick/app.conf"), "SOURCE=/var/log/app/app.log\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/usr/local/bin/tarnwick"));
    EXPECT_FALSE(std::filesystem::exists(root + "/usr"));
}

} // namespace
} // namespace tarnwick
