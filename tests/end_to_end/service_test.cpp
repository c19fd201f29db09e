// The packaged service as systemd would start it: the installed unit's ExecStart= line, with the
// specifiers and the example configuration's variables filled in, run against files in a
// temporary folder.
//
// By default the project is installed into the test's folder first. With
// TARNWICK_SERVICE_ROOT=/ the files of the installed package are used instead.
#include "support/tool_process.hpp"

#include <cctype>
#include <map>
#include <optional>

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::exitedWith;
using testing::readFile;
using testing::ToolProcess;
using testing::writeFile;

using Variables = std::map<std::string, std::string>;

std::string trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

std::vector<std::string> splitAtSpaces(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty())
                words.push_back(std::exchange(word, {}));
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

// The value of `key=` in a unit's [Service] section; the last one wins, as in systemd.
std::optional<std::string> unitSetting(const std::string& unit, const std::string& key) {
    std::optional<std::string> value;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key + "="))
            value = trim(std::string_view(line).substr(key.size() + 1));
    return value;
}

// KEY=VALUE lines as EnvironmentFile= reads them: comments, blank lines, quoted values.
Variables readEnvironmentFile(const std::string& text) {
    Variables variables;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::string entry = trim(line);
        if (entry.empty() || entry.front() == '#' || entry.front() == ';')
            continue;
        const auto equals = entry.find('=');
        if (equals == std::string::npos)
            continue;
        std::string value = trim(std::string_view(entry).substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        variables[trim(std::string_view(entry).substr(0, equals))] = value;
    }
    return variables;
}

// The specifiers this unit may use; any other one fails the test, so a new one is noticed.
std::string expandSpecifiers(const std::string& text, const Variables& specifiers) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const std::string key(1, i + 1 < text.size() ? text[i + 1] : '\0');
        ++i;
        if (key == "%") {
            out += '%';
            continue;
        }
        const auto found = specifiers.find(key);
        if (found == specifiers.end()) {
            ADD_FAILURE() << "specifier %" << key << " in \"" << text << "\" is not handled here";
            return out;
        }
        out += found->second;
    }
    return out;
}

// A command line as systemd builds it: words split at spaces; a word that is exactly $NAME
// becomes the value split at spaces (zero or more words); ${NAME} is replaced in place and
// keeps the value whole, spaces included.
std::vector<std::string> expandCommand(const std::string& line, const Variables& variables) {
    if (line.find_first_of("\"'\\;") != std::string::npos)
        ADD_FAILURE() << "quotes, escapes and ';' are not handled here: " << line;
    auto lookUp = [&](const std::string& name) {
        const auto found = variables.find(name);
        return found == variables.end() ? std::string() : found->second;
    };
    std::vector<std::string> argv;
    for (const std::string& word : splitAtSpaces(line)) {
        if (word.size() > 1 && word[0] == '$' && word[1] != '{') {
            for (auto& piece : splitAtSpaces(lookUp(word.substr(1))))
                argv.push_back(piece);
            continue;
        }
        std::string expanded;
        for (std::size_t i = 0; i < word.size(); ++i) {
            const std::size_t close = word.find('}', i);
            if (word.compare(i, 2, "${") == 0 && close != std::string::npos) {
                expanded += lookUp(word.substr(i + 2, close - i - 2));
                i = close;
            } else {
                expanded += word[i];
            }
        }
        argv.push_back(expanded);
    }
    return argv;
}

class Service : public testing::TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        if (const char* given = std::getenv("TARNWICK_SERVICE_ROOT")) {
            root = given;
        } else {
            root = path("root");
            ToolProcess install({}, path("install.txt"),
                                {.fullArgv = std::vector<std::string>{TARNWICK_CMAKE, "--install",
                                                                      TARNWICK_BUILD_DIR,
                                                                      "--prefix", root + "/usr"},
                                 .program = TARNWICK_CMAKE});
            ASSERT_TRUE(exitedWith(install.wait(std::chrono::seconds(120)), 0))
                << install.standardError() << install.standardOutput();
        }
        unit = readFile(root + "/usr/" TARNWICK_UNIT_PATH);
        example = readFile(root + "/usr/" TARNWICK_EXAMPLE_PATH);
        ASSERT_FALSE(unit.empty()) << "no unit under " << root;
        ASSERT_FALSE(example.empty()) << "no example configuration under " << root;
    }

    // The ExecStart= command of the unit instance `instance`, with the example configuration
    // whose settings in `changes` are replaced. Makes the state folder as systemd would.
    std::vector<std::string> serviceCommand(const std::string& instance, const Variables& changes) {
        const Variables specifiers = {{"i", instance}, {"S", path("var-lib")}};
        Variables settings = readEnvironmentFile(example);
        for (const auto& [key, value] : changes) {
            EXPECT_TRUE(settings.contains(key)) << key << " is not in the example configuration";
            settings[key] = value;
        }
        const auto stateDirectory = unitSetting(unit, "StateDirectory");
        EXPECT_TRUE(stateDirectory);
        std::filesystem::create_directories(
            path("var-lib") + "/" + expandSpecifiers(stateDirectory.value_or(""), specifiers));
        const auto command = unitSetting(unit, "ExecStart");
        EXPECT_TRUE(command);
        return expandCommand(expandSpecifiers(command.value_or(""), specifiers), settings);
    }

    std::string root;
    std::string unit;
    std::string example;
};

TEST_F(Service, UnitReadsTheInstanceConfiguration) {
    EXPECT_EQ(unitSetting(unit, "EnvironmentFile"), "/etc/tarnwick/%i.conf");
    const Variables settings = readEnvironmentFile(example);
    for (const char* key : {"SOURCE", "DESTINATION", "DELAY", "OPTIONS"})
        EXPECT_TRUE(settings.contains(key)) << key;
    EXPECT_EQ(settings.at("DELAY").find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(Service, ExecStartRelaysALine) {
    struct Case {
        std::string name;
        std::string instance; // each has a state file of its own
        std::string source;   // file name in the test's folder
        std::string options;  // OPTIONS=; empty keeps the example's own
    };
    const std::vector<Case> cases = {
        {"the example as shipped", "nginx-access", "access.log", ""},
        {"a source with spaces, options given", "spaced", "access log.txt", "--encoding=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = path(c.source);
        const std::string destination = path("delayed " + c.source);
        writeFile(source, "present at start\n");
        Variables changes = {{"SOURCE", source}, {"DESTINATION", destination}, {"DELAY", "1"}};
        if (!c.options.empty())
            changes["OPTIONS"] = c.options;
        const auto argv = serviceCommand(c.instance, changes);
        ASSERT_GE(argv.size(), 4U);
        EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
                  (std::vector<std::string>{source, destination, "1"}));
        EXPECT_EQ(argv[0],
                  root == "/" ? std::string("/usr/bin/tarnwick") : root + "/usr/bin/tarnwick");

        ToolProcess tool({}, path("stderr.txt"), {.fullArgv = argv, .program = argv[0]});
        ASSERT_TRUE(tool.waitUntilFollowing(source)) << tool.standardError();
        appendFile(source, "relayed by the service\n");
        EXPECT_TRUE(eventually([&] { return readFile(destination) == "relayed by the service\n"; }))
            << tool.standardError();
        EXPECT_TRUE(tool.running()) << tool.standardError();
        EXPECT_EQ(tool.standardError(), "");
    }
}

} // namespace
} // namespace tarnwick
