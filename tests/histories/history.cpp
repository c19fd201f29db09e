#include "histories/history.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace tarnwick::histories {

using namespace std::chrono_literals;
using testing::eventually;
using testing::readFile;
using testing::ToolProcess;

namespace {

// A seed apart from the events' own for the window's stream (any odd constant will do).
constexpr std::uint64_t WindowStream = 0x9e3779b97f4a7c15ULL;

} // namespace

History::History(const testing::Mode& mode, std::uint64_t seed, std::string folder,
                 HistoryChoices choices)
    : mode_(mode), random_(seed), window_(seed ^ WindowStream), windowed_(choices.window),
      withDiscards_(choices.discards), dir_(std::move(folder)),
      destination_(dir_ + "/out/delayed.log"), state_(dir_ + "/state/state"),
      log_(random_, dir_, mode.binary, mode.byName, choices.rotation), watch_(0s) {
    std::filesystem::create_directories(dir_ + "/out");
    std::filesystem::create_directories(dir_ + "/state");
    ::chmod((dir_ + "/state").c_str(), 0700);
    // A delay of a second shows a line written before its due instant, at the price of a second
    // at the end of the history: in one history in sixteen, so the histories stay quick.
    if (windowed_ && pickWindow(16) == 0)
        delay_ = 1s;
    watch_ = WindowWatch(delay_);
}

std::vector<std::string> History::run() {
    if (trace_)
        std::printf("delay %lld\n", static_cast<long long>(delay_.count()));
    log_.newLogFile();
    log_.append(log_.files().back(), "preamble, before the first start\n", false);
    start();
    if (!tool_->waitUntilFollowing(log_.path()))
        return {"the first start never followed the source: " + stderrOfAll()};
    // Writes and a rotation in the moments the first start still sets up lose the old file's
    // lines (a fault kept as a fixed seed): the histories begin once it has settled.
    tool_->waitUntilSettled();
    const int steps = 6 + pick(12);
    for (int step = 0; step < steps; ++step) {
        if (windowed_)
            windowEvent();
        event();
        look();
    }
    // Released before or after the last start: what fell due while held is written at once.
    if (held_ && pickWindow(2) == 0)
        release();
    if (!tool_)
        start();
    if (held_)
        release();
    log_.finishPartials();
    return check();
}

void History::start() {
    // Traced, the record each start found is kept beside the state file for --show-state.
    if (trace_ && std::filesystem::exists(state_))
        std::filesystem::copy_file(state_, state_ + ".before." + std::to_string(runs_.size()));
    const auto record = recordIn(readFile(state_));
    sequenceAtStart_ = record ? record->sequence : 0;
    std::vector<std::string> options = mode_.options(state_);
    options.insert(options.end(), {log_.path(), destination_, std::to_string(delay_.count())});
    tool_ =
        std::make_unique<ToolProcess>(options, dir_ + "/stderr." + std::to_string(runs_.size()));
    runs_.push_back(dir_ + "/stderr." + std::to_string(runs_.size()));
    noticesSeen_ = 0;
}

void History::stop() {
    if (chance(50))
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(20)));
    const int number = chance(50) ? SIGKILL : SIGTERM;
    tool_->signal(number);
    const auto status = tool_->wait();
    if (!testing::killedBy(status, number))
        ended_.push_back("run " + std::to_string(runs_.size() - 1) +
                         " ended otherwise than by the signal: " + tool_->standardError());
    tool_.reset();
}

void History::event() {
    const int roll = pick(100);
    if (trace_) {
        std::printf("%s, files %zu, writers %zu %zu, running %d\n",
                    roll < 45   ? "write"
                    : roll < 60 ? (log_.copyTruncate() ? "copy-and-truncate" : "rotate")
                    : roll < 75 ? "stop or start"
                    : roll < 82 ? "save or put back the state"
                    : roll < 88 ? "move the destination"
                    : roll < 92 ? "truncate the destination"
                                : "start or wait",
                    log_.files().size(), log_.writerFiles()[0], log_.writerFiles()[1],
                    tool_ ? 1 : 0);
        std::printf("  destination %llu bytes, source %llu\n",
                    static_cast<unsigned long long>(testing::sizeOf(destination_)),
                    static_cast<unsigned long long>(testing::sizeOf(log_.path())));
    }
    if (roll < 45) {
        log_.writeLines(chance(70) ? 0U : 1U);
    } else if (roll < 60) {
        log_.rotate(tool_.get());
    } else if (roll < 75) {
        if (tool_)
            stop();
        else
            start();
    } else if (roll < 82) {
        saveOrPutBackTheState();
    } else if (roll < 88) {
        if (!tool_ && std::filesystem::exists(destination_) && mayMoveTheDestination()) {
            // Moved away, as a rotation of the copy does.
            const std::string moved = destination_ + "." + std::to_string(outputs_.size());
            std::filesystem::rename(destination_, moved);
            outputs_.push_back(moved);
            ++movesSinceSave_;
        }
    } else if (roll < 92) {
        if (!tool_ && std::filesystem::exists(destination_) && mayTruncateTheDestination()) {
            const std::string kept = destination_ + ".kept" + std::to_string(outputs_.size());
            std::filesystem::copy_file(destination_, kept);
            outputs_.push_back(kept);
            ASSERT_EQ(::truncate(destination_.c_str(), 0), 0);
            truncatedSinceSave_ = true;
        }
    } else if (!tool_) {
        start();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(10)));
    }
}

void History::saveOrPutBackTheState() {
    if (tool_) {
        // The running tool stores records meanwhile: what is judged of the record and the time
        // it was stored are both of the one record kept. Until a run stores its first, the last
        // run's is there, older than what was done to the destination while stopped: not kept.
        auto [bytes, stored] = storedRecord();
        const auto record = recordIn(bytes);
        if (!record || record->sequence == sequenceAtStart_)
            return;
        std::tie(savedState_, savedStateTime_) = std::pair(std::move(bytes), stored);
        savedNamesDestination_ = record->destination.has_value();
        movesSinceSave_ = 0;
        truncatedSinceSave_ = false;
    } else if (!savedState_.empty() && !truncatedSinceSave_ &&
               (movesSinceSave_ == 0 || (savedNamesDestination_ && movesSinceSave_ == 1))) {
        // A record older than the destination, as a crash between a batch and its record
        // leaves it: with the time it was stored, which a restart takes for when (files
        // rotated after it are relayed whole).
        testing::writeFile(state_, savedState_);
        const std::array<timespec, 2> times{savedStateTime_, savedStateTime_};
        ASSERT_EQ(::utimensat(AT_FDCWD, state_.c_str(), times.data(), 0), 0);
    }
}

// The state file's bytes and the time they were stored, read from one opening and read again
// until no store fell between the two looks at its time.
std::pair<std::string, timespec> History::storedRecord() const {
    for (;;) {
        UniqueFd file(::open(state_.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat before {};
        struct stat after {};
        if (!file || ::fstat(file.get(), &before) != 0)
            return {};
        std::string bytes(static_cast<std::size_t>(before.st_size), '\0');
        const ssize_t got = ::pread(file.get(), bytes.data(), bytes.size(), 0);
        if (::fstat(file.get(), &after) != 0)
            return {};
        if (got == before.st_size && after.st_size == before.st_size &&
            after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
            after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
            return {bytes, before.st_mtim};
    }
}

// The destination the state file's record names, with its size then; none when the record
// names none (stored before the first batch made it).
std::optional<DestinationRecord> History::recordedDestination() const {
    const auto record = recordIn(readFile(state_));
    return record ? record->destination : std::nullopt;
}
std::optional<StateRecord> History::recordIn(const std::string& bytes) const {
    auto record = decodeStateFile(std::as_bytes(std::span(bytes.data(), bytes.size())), state_);
    return record ? std::optional(std::move(*record)) : std::nullopt;
}

std::optional<FileIdentity> History::destinationIdentity() const {
    struct stat status {};
    if (::stat(destination_.c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
}

// Batches written after the record into a destination that is then truncated are in no
// file a restart can see, nor are batches after a record that names no destination once it
// is moved away, nor those in a destination moved away before the one the record names: all
// are written again (limits told in the documentation). The histories move the destination
// only under a record that names it, truncate it only under a record that counts all of it,
// and put an older record back only over at most the one move a restart can follow.
bool History::mayMoveTheDestination() const {
    const auto recorded = recordedDestination();
    return recorded && recorded->identity == destinationIdentity();
}
bool History::mayTruncateTheDestination() const {
    const auto recorded = recordedDestination();
    return recorded && recorded->identity == destinationIdentity() &&
           recorded->size == testing::sizeOf(destination_);
}

std::string History::output() const {
    std::string all;
    for (const auto& earlier : outputs_)
        all += readFile(earlier);
    return all + readFile(destination_);
}

// Where each destination moved away or kept ends in output().
std::vector<std::size_t> History::generationEnds() const {
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    for (const auto& earlier : outputs_)
        ends.push_back(at += readFile(earlier).size());
    return ends;
}

std::string History::stderrOfAll() const {
    std::string all;
    for (const auto& log : runs_)
        all += readFile(log);
    return all;
}

void History::windowEvent() {
    const int roll = pickWindow(100);
    if (!held_ && roll < 20)
        hold();
    else if (held_ && roll < 25)
        release();
    else if (held_ && roll < 40 && tool_ && withDiscards_)
        discard();
}

std::optional<std::string> History::command(const std::string& option, std::string_view answer) {
    const std::string log = dir_ + "/command." + std::to_string(commands_++);
    ToolProcess command({option + "=" + state_}, log);
    const auto status = command.wait(30s);
    const std::string said = command.standardOutput();
    if (trace_)
        std::printf("%s: %s", option.c_str(), said.c_str());
    if (testing::exitedWith(status, 0) && said.starts_with(answer))
        return said;
    ended_.push_back(option + " did not answer \"" + std::string(answer) + "...\": " + said +
                     command.standardError());
    return std::nullopt;
}

// Once the command has returned, the hold is taken: by the running tool, or by the next one
// when none runs.
void History::hold() {
    held_ = true; // the hold file stays whatever the command answers
    if (command("--hold", "Held: "))
        watch_.held(output(), "the hold " + std::to_string(commands_ - 1));
}

// Nothing is written until the release's command has begun.
void History::release() {
    look();
    command("--release", "Released: ");
    held_ = false;
    watch_.released();
}

// A discard needs a run (it is refused with none): one that holds the state file's lock takes
// it once set up. It does not wait for the run to read the source: a new file waits for the
// renamed one's open line, and an application finishes that line long before the ten quiet
// seconds after which the run stops reading the renamed file. What it drops, it names in one
// notice; the lines whose bytes it names were appended by then and are not whole in the
// destination.
void History::discard() {
    if (!eventually([&] { return StateFile::inUse(state_) || !tool_->running(); }) ||
        !tool_->running())
        return;
    std::set<std::string> inOutput;
    for (const auto& line : testing::linesOf(output()))
        if (writtenLine(log_.files(), line))
            inOutput.insert(line.substr(0, line.find(':', line.find(':') + 1)));
    if (!command("--discard", "Discarded: "))
        return;
    std::vector<std::string> notices;
    for (const auto& line : testing::linesOf(tool_->standardError()))
        if (line.starts_with("Discarded while held: "))
            notices.push_back(line);
    if (notices.size() != noticesSeen_ + 1) {
        ended_.push_back("a discard told in " + std::to_string(notices.size() - noticesSeen_) +
                         " notices, not one");
        noticesSeen_ = notices.size();
        return;
    }
    if (trace_)
        std::printf("%s", notices.back().c_str());
    if (auto wrong = discards_.take(notices.back(), log_, inOutput))
        ended_.push_back(std::move(*wrong));
    noticesSeen_ = notices.size();
    // The discard's record is durable before its notice: no crash leaves an older one.
    savedState_.clear();
}

void History::look() {
    if (!windowed_)
        return;
    const std::string out = output();
    // Taken after the output was read: never earlier than any byte in it was written.
    watch_.look(log_.files(), out, Clock::now());
}

std::vector<std::string> History::check() {
    const DiscardedLines discarded = discards_.lines(log_);
    std::size_t expected = 0;
    Clock::time_point lastAppend{};
    for (const auto& file : log_.files()) {
        expected += file.lines.size();
        if (!file.appendedAt.empty())
            lastAppend = std::max(lastAppend, file.appendedAt.back());
    }
    // After a discard, lines may begin right after a discarded one's start: judged line by line.
    const auto allThere = [&] {
        look();
        const std::string out = output();
        if (discards_.any())
            return missingLines(log_.files(), {out, generationEnds(), "", discarded}) == 0;
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= expected;
    };
    // Lines told lost never come: once the tool has settled with nothing more written and the
    // last line is past due, the rest is all there is. Untold, lines are waited for as long as
    // they may take.
    const auto settledAfterALoss = [&] {
        if (!lossTold(stderrOfAll()) || Clock::now() < lastAppend + delay_ + 100ms)
            return false;
        const std::size_t before = output().size();
        return tool_->waitUntilSettled(2s) && output().size() == before && !allThere();
    };
    eventually([&] { return allThere() || settledAfterALoss(); }, 10s + delay_);
    tool_->signal(SIGTERM);
    tool_->wait();
    look();
    std::vector<std::string> violations = ended_;
    const auto judged = judge(log_.files(), {output(), generationEnds(), stderrOfAll(), discarded});
    violations.insert(violations.end(), judged.begin(), judged.end());
    const auto watched = watch_.violations();
    violations.insert(violations.end(), watched.begin(), watched.end());
    if (!violations.empty())
        violations.push_back("standard error of every run:\n" + stderrOfAll());
    return violations;
}

} // namespace tarnwick::histories
