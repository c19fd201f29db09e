// End to end: power cuts. A short run by name with a state file (appends, a rotation, a restart)
// is traced with strace; from its file operations the test builds the states a power cut could
// leave (each file as of its last completed sync, plus none, a prefix or a block-aligned subset
// of its later writes; a new name only once its folder was synced), puts each one in place,
// restarts the tool on it, appends a sentinel line and checks that every line the destination
// had made durable is there exactly once, in order, and that no line is there twice.
//
// The record names files by device and inode, so the states are put in place over the traced
// files themselves (kept alive by links in a side folder), not copied into fresh folders.
//
// TARNWICK_POWER_CUT_SEED=N repeats a sample.

#include "support/tool_process.hpp"

#include <map>
#include <random>
#include <set>

namespace tarnwick {
namespace {

using testing::appendFile;
using testing::eventually;
using testing::exists;
using testing::linesOf;
using testing::readFile;
using testing::readsAtTheEnd;
using testing::ToolProcess;
using testing::writeFile;

constexpr std::size_t Block = 4096;
constexpr std::size_t MostStates = 200;

// --- Reading strace's output ----------------------------------------------------------------

struct Call {
    std::string name;
    std::vector<std::string> arguments; // as printed
    std::string result;                 // as printed after " = "
};

// The bytes of a string strace printed with -x: plain characters, C escapes and \xHH.
std::string unquote(std::string_view printed) {
    std::string bytes;
    if (printed.size() < 2 || printed.front() != '"')
        return bytes;
    for (std::size_t i = 1; i + 1 < printed.size(); ++i) {
        if (printed[i] != '\\') {
            bytes += printed[i];
            continue;
        }
        const char escaped = printed[++i];
        switch (escaped) {
        case 'x':
            bytes +=
                static_cast<char>(std::stoi(std::string(printed.substr(i + 1, 2)), nullptr, 16));
            i += 2;
            break;
        case 'n':
            bytes += '\n';
            break;
        case 't':
            bytes += '\t';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 'v':
            bytes += '\v';
            break;
        case 'f':
            bytes += '\f';
            break;
        default:
            bytes += escaped;
        }
    }
    return bytes;
}

// Splits "name(a, b, c) = result" at the top level, minding quotes and <...> annotations.
std::optional<Call> parseCall(const std::string& line) {
    const auto open = line.find('(');
    if (open == std::string::npos)
        return std::nullopt;
    Call call{line.substr(0, open), {}, {}};
    std::string current;
    int depth = 0;
    bool quoted = false;
    std::size_t i = open + 1;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            current += c;
            if (c == '\\' && i + 1 < line.size())
                current += line[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '<' || c == '[' || c == '{' || c == '(') {
            ++depth;
        } else if (c == '>' || c == ']' || c == '}' || (c == ')' && depth > 0)) {
            --depth;
        } else if (c == ')' && depth == 0) {
            call.arguments.push_back(current);
            break;
        } else if (c == ',' && depth == 0) {
            call.arguments.push_back(current);
            current.clear();
            if (i + 1 < line.size() && line[i + 1] == ' ')
                ++i;
            continue;
        }
        current += c;
    }
    const auto equals = line.find(" = ", i);
    if (equals == std::string::npos)
        return std::nullopt;
    call.result = line.substr(equals + 3);
    return call;
}

// The calls of a trace written with -f, in the order they completed; a call a thread began
// before another thread's line is joined with its "resumed" rest.
std::vector<Call> parseTrace(const std::string& text) {
    std::vector<Call> calls;
    std::map<std::string, std::string> unfinished; // by thread
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string thread = line.substr(0, space);
        std::string rest = line.substr(space + 1);
        while (rest.starts_with(' '))
            rest.erase(0, 1);
        if (const auto cut = rest.find(" <unfinished ...>"); cut != std::string::npos) {
            unfinished[thread] = rest.substr(0, cut);
            continue;
        }
        if (rest.starts_with("<... ")) {
            const auto resumed = rest.find(" resumed>");
            if (resumed == std::string::npos || !unfinished.contains(thread))
                continue;
            rest = unfinished[thread] + rest.substr(resumed + 9);
            unfinished.erase(thread);
        }
        if (auto call = parseCall(rest))
            calls.push_back(std::move(*call));
    }
    return calls;
}

int leadingNumber(const std::string& text) {
    return text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')
               ? -1
               : std::stoi(text);
}

// --- The model of what is durable ------------------------------------------------------------

struct Write {
    std::uint64_t offset;
    std::string bytes;
};

struct FileObject {
    std::string content; // as the running tool saw it
    std::string synced;  // as of its last completed fsync or fdatasync
    std::vector<Write> since;
};

struct Folder {
    std::map<std::string, int> current; // name to object
    std::map<std::string, int> durable; // as of its last completed fsync
};

void applyWrite(std::string& content, const Write& write) {
    if (content.size() < write.offset + write.bytes.size())
        content.resize(write.offset + write.bytes.size(), '\0');
    content.replace(write.offset, write.bytes.size(), write.bytes);
}

// The files the tool writes, replayed call by call.
class Model {
  public:
    explicit Model(std::vector<std::string> folders) {
        for (auto& folder : folders)
            folders_[std::move(folder)];
    }

    // Whether a descriptor as printed with -y ("5</path>") is one of a followed folder's or of
    // a file in one: a number the model knows may since name an eventfd or a pipe.
    bool followed(const std::string& printed) const {
        const auto open = printed.find('<');
        const auto close = printed.find('>', open);
        if (open == std::string::npos || close == std::string::npos)
            return false;
        const std::string path = printed.substr(open + 1, close - open - 1);
        for (const auto& [folder, entries] : folders_)
            if (path == folder || path.starts_with(folder + "/"))
                return true;
        return false;
    }

    // Starts a new process: its descriptors are its own.
    void newRun() { descriptors_.clear(); }

    // Applies one call; false with `why` when the model cannot follow it. `touched`: whether
    // the call changed what a power cut could leave.
    bool apply(const Call& call, std::string& why, bool& touched) {
        touched = false;
        const int result = leadingNumber(call.result);
        if (result < 0)
            return true; // a failed call changes nothing
        touched = true;
        const auto& a = call.arguments;
        if (call.name == "openat" && a.size() >= 3) {
            const std::string path = resolve(a[0], unquote(a[1]));
            auto [folder, name] = split(path);
            if (folders_.contains(path)) {
                descriptors_[result] = {-1, 0, false, path};
                return true;
            }
            descriptors_.erase(result);
            if (!folders_.contains(folder)) {
                touched = false;
                return true;
            }
            auto& entries = folders_[folder].current;
            if (a[2].find("O_TRUNC") != std::string::npos) {
                why = "a truncating open of " + path;
                return false;
            }
            if (!entries.contains(name)) {
                objects_.emplace_back();
                entries[name] = static_cast<int>(objects_.size()) - 1;
            }
            descriptors_[result] = {entries[name], 0, a[2].find("O_APPEND") != std::string::npos,
                                    ""};
        } else if ((call.name == "write" || call.name == "pwrite64") && a.size() >= 3) {
            const int fd = leadingNumber(a[0]);
            if (!descriptors_.contains(fd) || descriptors_[fd].object < 0 || !followed(a[0])) {
                touched = false;
                return true;
            }
            auto& open = descriptors_[fd];
            FileObject& object = objects_[static_cast<std::size_t>(open.object)];
            Write write{0, unquote(a[1]).substr(0, static_cast<std::size_t>(result))};
            if (call.name == "pwrite64" && a.size() >= 4) {
                write.offset = std::stoull(a[3]);
            } else {
                write.offset = open.append ? object.content.size() : open.position;
                open.position = write.offset + write.bytes.size();
            }
            applyWrite(object.content, write);
            object.since.push_back(std::move(write));
        } else if (call.name == "fsync" || call.name == "fdatasync") {
            const int fd = leadingNumber(a.empty() ? "" : a[0]);
            if (!descriptors_.contains(fd) || !followed(a[0])) {
                touched = false;
                return true;
            }
            const auto& open = descriptors_[fd];
            if (open.object >= 0) {
                auto& object = objects_[static_cast<std::size_t>(open.object)];
                object.synced = object.content;
                object.since.clear();
            } else {
                folders_[open.folder].durable = folders_[open.folder].current;
            }
        } else if ((call.name == "link" && a.size() >= 2) ||
                   (call.name == "linkat" && a.size() >= 5)) {
            const bool at = call.name == "linkat";
            if (at && a[4] != "0") {
                why = "a link with flags the model does not follow: " + a[4];
                return false;
            }
            auto [fromFolder, fromName] = split(at ? resolve(a[0], unquote(a[1])) : unquote(a[0]));
            auto [toFolder, toName] = split(at ? resolve(a[2], unquote(a[3])) : unquote(a[1]));
            if (folders_.contains(fromFolder) && folders_.contains(toFolder) &&
                folders_[fromFolder].current.contains(fromName))
                folders_[toFolder].current[toName] = folders_[fromFolder].current[fromName];
        } else if ((call.name == "unlink" && !a.empty()) ||
                   (call.name == "unlinkat" && a.size() >= 3)) {
            const bool at = call.name == "unlinkat";
            if (at && a[2] != "0") {
                why = "a removal the model does not follow: " + a[2];
                return false;
            }
            auto [folder, name] = split(at ? resolve(a[0], unquote(a[1])) : unquote(a[0]));
            if (folders_.contains(folder))
                folders_[folder].current.erase(name);
        } else if (call.name == "rename" || call.name == "renameat" || call.name == "ftruncate") {
            why = "a call the model does not follow: " + call.name;
            return false;
        } else {
            touched = false;
        }
        return true;
    }

    const std::map<std::string, Folder>& folders() const { return folders_; }
    const std::vector<FileObject>& objects() const { return objects_; }

  private:
    static std::pair<std::string, std::string> split(const std::string& path) {
        const auto slash = path.rfind('/');
        return {path.substr(0, slash), path.substr(slash + 1)};
    }

    // The path a call names by a folder's descriptor, as printed with -y ("3</a/b>", or
    // AT_FDCWD), and a name in it; "." and ".." as the kernel takes them.
    static std::string resolve(const std::string& at, const std::string& name) {
        std::string path = name;
        const auto open = at.find('<');
        const auto close = at.rfind('>');
        if (!name.starts_with('/') && open != std::string::npos && close > open)
            path = at.substr(open + 1, close - open - 1) + "/" + name;
        if (path.ends_with("/."))
            path.resize(path.size() - 2);
        else if (path.ends_with("/.."))
            path = split(path.substr(0, path.size() - 3)).first;
        return path;
    }

    struct Open {
        int object; // -1: a folder
        std::uint64_t position;
        bool append;
        std::string folder;
    };

    std::map<std::string, Folder> folders_;
    std::vector<FileObject> objects_;
    std::map<int, Open> descriptors_;
};

// What a file holds after the cut: its synced bytes and then none, a prefix, or a block-aligned
// subset of the writes made since.
enum class Kept { none, prefix, blocks };

std::string contentAfterCut(const FileObject& object, Kept kept, std::mt19937_64& random,
                            std::string& told) {
    std::string content = object.synced;
    if (object.since.empty() || kept == Kept::none) {
        told += "synced bytes only";
        return content;
    }
    if (kept == Kept::prefix) {
        std::size_t total = 0;
        for (const auto& write : object.since)
            total += write.bytes.size();
        std::size_t budget = std::uniform_int_distribution<std::size_t>(0, total)(random);
        told += "then " + std::to_string(budget) + " of " + std::to_string(total) +
                " bytes written since";
        for (const auto& write : object.since) {
            if (budget == 0)
                break;
            const std::size_t taken = std::min(budget, write.bytes.size());
            applyWrite(content, {write.offset, write.bytes.substr(0, taken)});
            budget -= taken;
        }
        return content;
    }
    std::string full = object.synced;
    for (const auto& write : object.since)
        applyWrite(full, write);
    std::string old = object.synced;
    old.resize(full.size(), '\0');
    told += "blocks written since, kept:";
    content = full;
    for (std::size_t at = 0; at < full.size(); at += Block) {
        const std::size_t length = std::min(Block, full.size() - at);
        if (full.compare(at, length, old, at, length) == 0)
            continue;
        if (random() % 2 == 0) {
            content.replace(at, length, old, at, length);
        } else {
            told += " " + std::to_string(at / Block);
        }
    }
    return content;
}

class PowerCut : public testing::TempDir {
  protected:
    void SetUp() override {
        if (!exists("/usr/bin/strace"))
            GTEST_SKIP() << "strace is not installed";
        TempDir::SetUp();
        for (const char* folder : {"src.d", "out.d", "state.d", "keep"})
            ASSERT_EQ(::mkdir(path(folder).c_str(), 0700), 0);
        source = path("src.d/app.log");
        rotated = path("src.d/app.log.1");
        destination = path("out.d/delayed.log");
        state = path("state.d/state");
    }

    std::vector<std::string> command() const {
        return {TARNWICK_BINARY, "--follow=name", "--state=" + state, source, destination, "0"};
    }

    // Lines long enough that a batch spans blocks, each telling where it was appended.
    std::string lines(const std::string& where, int count) {
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            std::string line = where + " line " + std::to_string(i) + " ";
            line += std::string(900 + 37 * static_cast<std::size_t>(i), 'a' + static_cast<char>(i));
            bytes += line + "\n";
        }
        return bytes;
    }

    // One traced run: starts the tool under strace, does `work` once it follows the source,
    // stops it with SIGTERM and gives the trace.
    template <class Work> std::string tracedRun(const std::string& name, Work work) {
        const std::string trace = path(name + ".trace");
        std::vector<std::string> argv{
            "strace",
            "-f",
            "-qq",
            "-o",
            trace,
            "-y",
            "-x",
            "-s",
            "1000000",
            "-e",
            "trace=openat,write,pwrite64,fdatasync,fsync,rename,renameat,link,linkat,unlink,"
            "unlinkat,ftruncate"};
        for (auto& argument : command())
            argv.push_back(std::move(argument));
        ToolProcess strace({}, path(name + ".stderr"),
                           {.fullArgv = argv, .program = "/usr/bin/strace"});
        const pid_t tool = strace.child();
        EXPECT_GT(tool, 0) << strace.standardError();
        if (tool <= 0)
            return "";
        EXPECT_TRUE(eventually([&] { return readsAtTheEnd(tool, source); }))
            << readFile(path(name + ".stderr"));
        work(tool);
        ::kill(tool, SIGTERM);
        EXPECT_TRUE(strace.wait().has_value());
        return readFile(trace);
    }

    // Appends `bytes` to `file` and waits until the destination holds everything appended.
    void relay(const std::string& file, const std::string& bytes) {
        appendFile(file, bytes);
        appended += bytes;
        ASSERT_TRUE(eventually([&] { return readFile(destination) == appended; }))
            << "the traced run did not relay " << bytes.size() << " bytes";
    }

    std::string source, rotated, destination, state;
    std::string appended;
};

TEST_F(PowerCut, EveryAcknowledgedLineSurvivesExactlyOnce) {
    writeFile(source, "present at start-up\n");
    std::vector<std::string> traces;
    traces.push_back(tracedRun("first", [&](pid_t) {
        relay(source, lines("first run, before the rotation, append 1", 4));
        relay(source, lines("first run, before the rotation, append 2", 5));
        ASSERT_EQ(::rename(source.c_str(), rotated.c_str()), 0);
        relay(rotated, lines("first run, rotated file", 2));
        writeFile(source, "");
        relay(source, lines("first run, new file, append 1", 4));
        relay(source, lines("first run, new file, append 2", 3));
    }));
    ASSERT_FALSE(HasFailure());
    traces.push_back(tracedRun("second", [&](pid_t) {
        relay(source, lines("second run, append 1", 4));
        relay(source, lines("second run, append 2", 6));
    }));
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(readFile(destination), appended);

    // The traced files outlive any state put in place: a link to each in keep/.
    const std::vector<std::string> folders = {path("out.d"), path("state.d")};
    Model model(folders);
    std::vector<std::vector<Call>> runs;
    std::size_t cuts = 0;
    for (const auto& trace : traces) {
        // Only the calls that change what a cut leaves are places to cut.
        runs.emplace_back();
        model.newRun();
        for (const auto& call : parseTrace(trace)) {
            std::string why;
            bool touched = false;
            ASSERT_TRUE(model.apply(call, why, touched)) << why;
            if (touched)
                runs.back().push_back(call);
        }
        cuts += runs.back().size();
    }
    ASSERT_GT(cuts, 0U);
    std::map<int, std::string> keepers;
    for (const auto& [folder, entries] : model.folders())
        for (const auto& [name, object] : entries.current) {
            if (keepers.contains(object))
                continue;
            keepers[object] = path("keep/" + std::to_string(object));
            ASSERT_EQ(::link((folder + "/" + name).c_str(), keepers[object].c_str()), 0) << name;
        }
    const std::uint64_t sourceSize = readFile(source).size();
    const std::uint64_t rotatedSize = readFile(rotated).size();
    std::map<std::string, std::size_t> order;
    for (const auto& line : linesOf(appended))
        order.emplace(line, order.size());

    const char* seedSetting = std::getenv("TARNWICK_POWER_CUT_SEED");
    const std::uint64_t seed = seedSetting ? std::stoull(seedSetting) : std::random_device()();
    std::cout << "power cut sample seed: " << seed << " (TARNWICK_POWER_CUT_SEED=" << seed
              << " repeats it)" << std::endl;
    std::mt19937_64 random(seed);

    std::vector<std::string> findings;
    std::size_t tried = 0;
    std::size_t garbled = 0;
    std::vector<std::string> spliced; // the states that left lines none of those appended
    // Every cut with nothing after the last sync, then random cuts with random leftovers.
    const std::size_t states = std::max(MostStates, cuts + 1);
    for (std::size_t sample = 0; sample < states && findings.size() < 5; ++sample) {
        const bool plain = sample <= cuts;
        const std::size_t cut =
            plain ? sample : std::uniform_int_distribution<std::size_t>(0, cuts)(random);
        Model at(folders);
        std::size_t done = 0;
        for (const auto& run : runs) {
            if (done >= cut)
                break;
            at.newRun();
            for (const auto& call : run) {
                if (done++ >= cut)
                    break;
                std::string why;
                bool touched = false;
                at.apply(call, why, touched);
            }
        }
        // Put the state in place.
        std::string told =
            "cut after call " + std::to_string(cut) + " of " + std::to_string(cuts) + ":";
        std::string acknowledged;
        bool placed = true;
        for (const auto& [folder, entries] : at.folders()) {
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                std::filesystem::remove(entry.path());
            const bool withUnsyncedNames = !plain && random() % 3 == 0;
            const auto& names = withUnsyncedNames ? entries.current : entries.durable;
            told += " " + folder.substr(dir_.size() + 1) +
                    (withUnsyncedNames ? " (names as last seen)" : " (synced names)");
            for (const auto& [name, object] : names) {
                if (!keepers.contains(object)) {
                    placed = false;
                    break;
                }
                const Kept kept = plain ? Kept::none : static_cast<Kept>(random() % 3);
                told += "; " + name + ": ";
                const std::string content = contentAfterCut(
                    at.objects()[static_cast<std::size_t>(object)], kept, random, told);
                writeFile(keepers[object], content);
                ASSERT_EQ(::link(keepers[object].c_str(), (folder + "/" + name).c_str()), 0);
            }
        }
        if (!placed)
            continue; // a file that no longer exists: nothing to put in place
        for (const auto& [name, object] : at.folders().at(path("out.d")).durable)
            if (path("out.d/" + name) == destination)
                acknowledged = at.objects()[static_cast<std::size_t>(object)].synced;
        ASSERT_EQ(::truncate(source.c_str(), static_cast<off_t>(sourceSize)), 0);
        ASSERT_EQ(::truncate(rotated.c_str(), static_cast<off_t>(rotatedSize)), 0);
        ++tried;

        // Restart on it and relay one more line.
        const std::string sentinel = "sentinel after cut " + std::to_string(sample) + "\n";
        std::string report;
        {
            auto operands = command();
            operands.erase(operands.begin()); // the program, which ToolProcess adds itself
            ToolProcess tool(operands, path("restart.stderr"));
            if (!tool.waitUntilRead(source, std::chrono::seconds(20))) {
                report = "the restart did not follow the source: " + tool.standardError();
            } else {
                appendFile(source, sentinel);
                if (!eventually(
                        [&] {
                            return !tool.running() || readFile(destination).ends_with(sentinel);
                        },
                        std::chrono::seconds(20)))
                    report = "the sentinel never arrived: " + tool.standardError();
                else if (!tool.running())
                    report = "the restart ended: " + tool.standardError();
            }
            tool.signal(SIGTERM);
            tool.wait();
        }
        // Every acknowledged line once, in order; no line twice.
        const auto copied = linesOf(readFile(destination));
        std::map<std::string, int> seen;
        std::size_t last = 0;
        bool ordered = true;
        for (const auto& line : copied) {
            const auto found = order.find(line);
            if (found == order.end()) {
                if (line != sentinel) {
                    ++garbled;
                    if (spliced.size() < 3)
                        spliced.push_back(told + "\n    left " + std::to_string(line.size()) +
                                          " bytes that are no line appended: \"" +
                                          line.substr(0, 60) + "...\"");
                }
                continue;
            }
            if (++seen[line] == 1 && found->second < last)
                ordered = false;
            last = std::max(last, found->second);
        }
        std::size_t lost = 0;
        for (const auto& line : linesOf(acknowledged))
            if (order.contains(line) && seen[line] == 0)
                ++lost;
        std::size_t doubled = 0;
        for (const auto& [line, count] : seen)
            doubled += count > 1;
        if (lost > 0)
            report += " " + std::to_string(lost) + " acknowledged lines lost;";
        if (doubled > 0)
            report += " " + std::to_string(doubled) + " lines written twice;";
        if (!ordered)
            report += " lines out of order;";
        if (!report.empty())
            findings.push_back(told + "\n    expected the " +
                               std::to_string(linesOf(acknowledged).size()) +
                               " acknowledged lines once each and nothing twice; got:" + report);
    }
    std::cout << "power cut states tried: " << tried << " (seed " << seed << "), lines that are "
              << "none of those appended (torn or spliced, not acknowledged): " << garbled
              << std::endl;
    for (const auto& note : spliced)
        std::cout << "  " << note << "\n";
    std::string listed;
    for (const auto& finding : findings)
        listed += "  " + finding + "\n";
    if (!findings.empty())
        ADD_FAILURE() << "power cut findings (seed " << seed << "):\n" << listed;
}

} // namespace
} // namespace tarnwick
