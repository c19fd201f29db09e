// LD_PRELOAD hooks that fail chosen file calls; see fault_injector.hpp for the settings.
// Everything the hooks touch is set up once when the library loads and only read afterwards,
// apart from atomic counters and the table of descriptors opened from a matching path.

#include "fault_injector.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {
// Entry points of older binaries and fortified builds; declared here as headers no longer do.
int __fxstat(int version, int fd, struct stat* buf);
int __fxstat64(int version, int fd, struct stat64* buf);
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
ssize_t __read_chk(int fd, void* buf, size_t count, size_t size);
ssize_t __pread_chk(int fd, void* buf, size_t count, off_t offset, size_t size);
ssize_t __pread64_chk(int fd, void* buf, size_t count, off64_t offset, size_t size);
}

namespace {

// The kinds of call a fault can be aimed at. Several entry points share one kind and one count:
// openat and mkstemp count as open, writev as write, and a statx by empty path as fstat. `none`
// matches no hook, so nothing fails.
enum class Call { none, open, read, write, pread, pwrite, fdatasync, fsync, fstat, lseek };

struct Settings {
    Call call = Call::none;
    // Counted from 1 over the matching calls. With `repeat` it is a period: 2 fails calls 2, 4 and
    // 6; without it only call 2 fails.
    std::uint64_t nth = 1;
    bool repeat = false;
    int error = 0;           // 0 with `shortCount`
    bool shortCount = false; // read, write, pread and pwrite only
    bool kill = false;       // the process is killed (SIGKILL) at the call, before it is made
    bool stop = false; // the process stops (SIGSTOP) at the call, which is made once it goes on
    std::size_t shortBytes = 1;
    // Matched as a plain substring, not a pattern. It starts as all zeros, and `load` copies at
    // most size - 1 bytes into it, so it stays terminated.
    char path[4096] = {}; // empty: every call counts
    // Negative when there is no log; LogLine::write then does nothing.
    int log = -1;
};

// Written once by the loader's call of `load`, before the tool starts any thread.
Settings settings;
// One count for the whole process, across threads, files and entry points of the chosen kind.
// Relaxed order is enough because a caller only needs a number that no other caller gets.
std::atomic<std::uint64_t> matchingCalls{0};

// Descriptors from this number up are not recorded, so while a path is set a fault never strikes
// them.
constexpr int TrackedDescriptors = 65536;
// Indexed by descriptor number: set or cleared when an open succeeds, cleared at close. Static
// storage starts it out all false.
std::atomic<bool> openedFromPath[TrackedDescriptors];

// The next definition of a hooked function, looked up by name and cached. The objects are
// constant-initialised, so a hook can use them even before this library's constructor has run.
template <class Function> struct Real {
    const char* name;
    std::atomic<Function*> function{nullptr};

    // Resolved when the library loads; a hook run by another library's constructor before
    // that resolves it on the spot.
    Function* get() {
        // Two threads may both find null here and both look the symbol up; they store the same
        // address, so the race does no harm.
        Function* found = function.load(std::memory_order_acquire);
        if (!found) {
            // RTLD_NEXT searches only the libraries after this one. An ordinary lookup could find
            // the hook itself and recurse without end. The result is null when no later library
            // has the symbol.
            found = reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
            function.store(found, std::memory_order_release);
        }
        return found;
    }
};

// One entry for each hooked symbol, with the 64-bit and checked spellings kept apart, so that a
// hook forwards to exactly the function the program asked for. The function types must match the C
// library's, variadic ones included, since the cast in `get` checks nothing.
Real<int(const char*, int, ...)> realOpen{"open"};
Real<int(const char*, int, ...)> realOpen64{"open64"};
Real<int(int, const char*, int, ...)> realOpenat{"openat"};
Real<int(int, const char*, int, ...)> realOpenat64{"openat64"};
Real<int(const char*, int)> realOpen2{"__open_2"};
Real<int(const char*, int)> realOpen64_2{"__open64_2"};
Real<int(int, const char*, int)> realOpenat2{"__openat_2"};
Real<int(int, const char*, int)> realOpenat64_2{"__openat64_2"};
Real<int(int)> realClose{"close"};
Real<ssize_t(int, void*, size_t)> realRead{"read"};
Real<ssize_t(int, void*, size_t, size_t)> realReadChk{"__read_chk"};
Real<ssize_t(int, const void*, size_t)> realWrite{"write"};
Real<ssize_t(int, const struct iovec*, int)> realWritev{"writev"};
Real<ssize_t(int, void*, size_t, off_t)> realPread{"pread"};
Real<ssize_t(int, void*, size_t, off64_t)> realPread64{"pread64"};
Real<ssize_t(int, void*, size_t, off_t, size_t)> realPreadChk{"__pread_chk"};
Real<ssize_t(int, void*, size_t, off64_t, size_t)> realPread64Chk{"__pread64_chk"};
Real<ssize_t(int, const void*, size_t, off_t)> realPwrite{"pwrite"};
Real<ssize_t(int, const void*, size_t, off64_t)> realPwrite64{"pwrite64"};
Real<int(char*, int)> realMkostemp{"mkostemp"};
Real<int(char*, int)> realMkostemp64{"mkostemp64"};
Real<int(char*)> realMkstemp{"mkstemp"};
Real<int(char*)> realMkstemp64{"mkstemp64"};
Real<int(int)> realFdatasync{"fdatasync"};
Real<int(int)> realFsync{"fsync"};
Real<int(int, struct stat*)> realFstat{"fstat"};
Real<int(int, struct stat64*)> realFstat64{"fstat64"};
Real<int(int, int, struct stat*)> realFxstat{"__fxstat"};
Real<int(int, int, struct stat64*)> realFxstat64{"__fxstat64"};
Real<int(int, const char*, struct stat*, int)> realFstatat{"fstatat"};
Real<int(int, const char*, struct stat64*, int)> realFstatat64{"fstatat64"};
Real<int(int, const char*, int, unsigned int, struct statx*)> realStatx{"statx"};
Real<off_t(int, off_t, int)> realLseek{"lseek"};
Real<off64_t(int, off64_t, int)> realLseek64{"lseek64"};

// The names written to the log. They must stay the same as those in `parseCall`, because the tests
// search the log for "injected " followed by the name they set.
const char* callName(Call call) {
    switch (call) {
    case Call::open:
        return "open";
    case Call::read:
        return "read";
    case Call::write:
        return "write";
    case Call::pread:
        return "pread";
    case Call::pwrite:
        return "pwrite";
    case Call::fdatasync:
        return "fdatasync";
    case Call::fsync:
        return "fsync";
    case Call::fstat:
        return "fstat";
    case Call::lseek:
        return "lseek";
    case Call::none:
        break;
    }
    return "none";
}

// A log line built on the stack and appended with one write, so lines from threads never mix.
class LogLine {
  public:
    LogLine& text(const char* text) {
        // Text that does not fit is cut. One byte is always held back for the line feed that
        // `write` adds.
        while (*text && used_ < sizeof line_ - 1)
            line_[used_++] = *text++;
        return *this;
    }
    LogLine& number(long long value) {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        // Negating in unsigned arithmetic also works for the lowest value, whose positive
        // counterpart does not fit in a long long. For -5 it gives 5.
        unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                                : static_cast<unsigned long long>(value);
        // Runs at least once, so that 0 prints as "0". The digits come out lowest first and the
        // loop below copies them in reverse.
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude > 0);
        if (negative)
            text("-");
        while (count > 0 && used_ < sizeof line_ - 1)
            line_[used_++] = digits[--count];
        return *this;
    }
    void write() {
        if (settings.log < 0)
            return;
        // Always fits: `text` and `number` stop one byte short of the array's end.
        line_[used_++] = '\n';
        // Logging must not disturb the errno that the hooked call is about to hand to its caller.
        // The real write is used, so log lines are neither counted nor made to fail.
        const int saved = errno;
        (void)realWrite.get()(settings.log, line_, used_);
        errno = saved;
    }

  private:
    char line_[128];
    std::size_t used_ = 0;
};

// The path is compared as the caller spelled it, without resolving links or the working directory.
// "out.d" matches both the folder and "out.d/delayed.log". With no path set even a null path
// matches; otherwise null never does.
bool pathMatches(const char* path) {
    return settings.path[0] == '\0' || (path && std::strstr(path, settings.path));
}

// The same question for calls that get only a descriptor: it relies on what `remember` stored when
// the descriptor was opened. With no path set every descriptor matches, those opened before this
// library loaded included.
bool descriptorMatches(int fd) {
    if (settings.path[0] == '\0')
        return true;
    return fd >= 0 && fd < TrackedDescriptors && openedFromPath[fd].load(std::memory_order_relaxed);
}

// Stores a false result too, so that a reused descriptor number does not keep the mark of the file
// that had it before.
void remember(int fd, bool matches) {
    if (fd >= 0 && fd < TrackedDescriptors)
        openedFromPath[fd].store(matches, std::memory_order_relaxed);
}

// A name opened in a held folder is opened from that folder's path too ("." is the folder
// itself), unless it leaves the folder ("..").
bool matchesAt(int dirfd, const char* path) {
    if (pathMatches(path))
        return true;
    // An absolute path ignores `dirfd`, and AT_FDCWD is no held folder, so for both the path's own
    // text has already decided. The null check must come before the first character is read.
    if (!path || path[0] == '/' || dirfd == AT_FDCWD || !descriptorMatches(dirfd))
        return false;
    // Turns down ".." and "../x" but accepts "..x", which is an ordinary name in the folder. Only
    // the start of the path is looked at.
    return !(path[0] == '.' && path[1] == '.' && (path[2] == '\0' || path[2] == '/'));
}

// Whether this call, one of `call`'s kind that counts, is the one to fail.
bool strikes(Call call, bool matches) {
    // Calls of another kind or on other files return before the count, so they never shift which
    // call is the nth.
    if (settings.call != call || !matches)
        return false;
    // fetch_add returns the value before the addition, hence the + 1: the first matching call is
    // number 1. A call retried after EINTR counts again, which is why a period of 2 lets each
    // retry through when calls come one at a time.
    const std::uint64_t count = matchingCalls.fetch_add(1, std::memory_order_relaxed) + 1;
    // `nth` is at least 1, by its default and by `positiveSetting`, so the remainder never divides
    // by zero.
    const bool chosen = settings.repeat ? count % settings.nth == 0 : count == settings.nth;
    if (chosen) {
        // Logged before any signal is sent, so the line is in the file even when the process is
        // killed right after.
        LogLine()
            .text("injected ")
            .text(callName(call))
            .text(" ")
            .number(static_cast<long long>(count))
            .write();
        // Sent by raw system call. SIGKILL cannot be caught, so the hooked call is never made.
        if (settings.kill)
            (void)::syscall(SYS_kill, ::syscall(SYS_getpid), SIGKILL);
        // Once the process is continued, false tells the hook to make the call as usual. Nothing
        // fails; the stop only marks a point in time.
        if (settings.stop) {
            (void)::syscall(SYS_kill, ::syscall(SYS_getpid), SIGSTOP);
            return false;
        }
    }
    return chosen;
}

// Fails the way the C library does: -1 in the call's own return type, with the reason in errno.
template <class T> T failWith(int error) {
    errno = error;
    return static_cast<T>(-1);
}

// O_TMPFILE holds more than one bit and shares O_DIRECTORY's, so the whole mask is compared;
// testing for any common bit would take a plain folder open for one with a mode.
bool needsMode(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// Every open goes through here: the fault, then the real call, then the descriptor's record.
template <class Open> int hookOpen(bool matches, Open open) {
    // An injected failure returns before the real call, so no descriptor is made and O_CREAT
    // leaves no file behind.
    if (strikes(Call::open, matches) && !settings.shortCount)
        return failWith<int>(settings.error);
    const int fd = open();
    if (fd >= 0)
        remember(fd, matches);
    return fd;
}

// Shared by the reads and writes. An error replaces the call, while a short count still makes it
// with fewer bytes: with `shortBytes` 4099, a read of 65536 becomes a real read of 4099. A request
// already that small goes through whole, though it is logged as injected.
template <class Transfer> ssize_t hookTransfer(Call call, int fd, size_t count, Transfer transfer) {
    if (strikes(call, descriptorMatches(fd))) {
        if (!settings.shortCount)
            return failWith<ssize_t>(settings.error);
        if (count > settings.shortBytes)
            count = settings.shortBytes;
    }
    return transfer(count);
}

// Logs each sync, matching or not, after its result is known, as name, descriptor, match, result
// and errno: "fdatasync 7 1 -1 5" is an EIO on a matching file. The fault test splits lines into
// these five fields to find an fdatasync made after a failed one, so the format must not change
// alone.
template <class Sync> int hookSync(Call call, int fd, Sync sync) {
    const bool matches = descriptorMatches(fd);
    int result;
    if (strikes(call, matches) && !settings.shortCount)
        result = failWith<int>(settings.error);
    else
        result = sync();
    // errno means something only after a failure, so a successful sync is logged with 0. It is
    // read before the logging starts.
    const int error = result < 0 ? errno : 0;
    LogLine()
        .text(callName(call))
        .text(" ")
        .number(fd)
        .text(matches ? " 1 " : " 0 ")
        .number(result)
        .text(" ")
        .number(error)
        .write();
    errno = error;
    return result;
}

// For calls that either fail or run unchanged. The return type follows the real call, so an
// injected lseek failure is an off_t of -1 and an fstat failure an int.
template <class Plain> auto hookPlain(Call call, int fd, Plain plain) -> decltype(plain()) {
    using Result = decltype(plain());
    if (strikes(call, descriptorMatches(fd)) && !settings.shortCount)
        return failWith<Result>(settings.error);
    return plain();
}

// A temporary file is opened inside the C library, past the open hooks: these count as opens of
// the name the template ends up holding.
template <class Make> int hookTemporary(char* pattern, Make make) {
    // At this point the template still ends in its X placeholders, so the path setting has to
    // match a part of the name in front of them.
    if (strikes(Call::open, pathMatches(pattern)) && !settings.shortCount)
        return failWith<int>(settings.error);
    const int fd = make();
    // Compared again because the real call has overwritten the placeholders in `pattern` with the
    // final name.
    if (fd >= 0)
        remember(fd, pathMatches(pattern));
    return fd;
}

// Reading a variadic argument that the caller did not pass is undefined, so the mode is fetched
// only when the flags call for one. Otherwise the hooks pass 0 on, which the real open ignores.
mode_t modeArgument(int flags, va_list arguments) {
    return needsMode(flags) ? static_cast<mode_t>(va_arg(arguments, unsigned int)) : 0;
}

// Exact names only. An unknown one gives `none`, which turns injection off.
Call parseCall(const char* name) {
    static constexpr struct {
        const char* name;
        Call call;
    } calls[] = {{"open", Call::open},   {"read", Call::read},     {"write", Call::write},
                 {"pread", Call::pread}, {"pwrite", Call::pwrite}, {"fdatasync", Call::fdatasync},
                 {"fsync", Call::fsync}, {"fstat", Call::fstat},   {"lseek", Call::lseek}};
    for (const auto& entry : calls)
        if (std::strcmp(entry.name, name) == 0)
            return entry.call;
    return Call::none;
}

// Gives 0 for an unknown name and also for "short", "kill" and "stop", which `load` recognises
// separately.
int parseError(const char* name) {
    static constexpr struct {
        const char* name;
        int error;
    } errors[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EINTR", EINTR},   {"EINVAL", EINVAL},
                  {"EACCES", EACCES}, {"EROFS", EROFS},   {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG}};
    for (const auto& entry : errors)
        if (std::strcmp(entry.name, name) == 0)
            return entry.error;
    return 0;
}

// getenv reads up to a terminating null, so `name` must view a whole null-terminated string, never
// a slice of one.
const char* setting(std::string_view name) {
    return std::getenv(name.data());
}

// Falls back when the variable is unset, empty, "0" or does not start with a number; "12x" gives
// 12. The result is therefore never 0 as long as the fallback is not.
std::uint64_t positiveSetting(std::string_view name, std::uint64_t fallback) {
    const char* text = setting(name);
    if (!text || !*text)
        return fallback;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    return value > 0 ? value : fallback;
}

// Runs as the library is loaded, before main. The real functions are resolved first, since the
// hooks have to forward calls whether or not a fault is set.
[[gnu::constructor]] void load() {
    // Grouped by function type: each signature is its own `Real` type, and a list can hold
    // pointers of one type only.
    for (auto* real : {&realOpen, &realOpen64})
        real->get();
    for (auto* real : {&realOpenat, &realOpenat64})
        real->get();
    for (auto* real : {&realOpen2, &realOpen64_2})
        real->get();
    for (auto* real : {&realOpenat2, &realOpenat64_2})
        real->get();
    for (auto* real : {&realClose, &realFdatasync, &realFsync})
        real->get();
    realRead.get();
    realReadChk.get();
    realWrite.get();
    realPread.get();
    realPread64.get();
    realPreadChk.get();
    realPread64Chk.get();
    realPwrite.get();
    realPwrite64.get();
    realMkostemp.get();
    realMkostemp64.get();
    realMkstemp.get();
    realMkstemp64.get();
    realFstat.get();
    realFstat64.get();
    realFxstat.get();
    realFxstat64.get();
    realFstatat.get();
    realFstatat64.get();
    realStatx.get();
    realLseek.get();
    realLseek64.get();

    using namespace tarnwick::fault;
    const char* call = setting(CallSetting);
    const char* error = setting(ErrorSetting);
    // Without both settings the hooks only pass calls through, and with no log opened the syncs
    // are not recorded either.
    if (!call || !error)
        return;
    settings.nth = positiveSetting(NthSetting, 1);
    settings.shortBytes = positiveSetting(ShortBytesSetting, 1);
    const char* repeat = setting(RepeatSetting);
    settings.repeat = repeat && std::strcmp(repeat, "1") == 0;
    settings.shortCount = std::strcmp(error, "short") == 0;
    settings.kill = std::strcmp(error, "kill") == 0;
    settings.stop = std::strcmp(error, "stop") == 0;
    settings.error = parseError(error);
    if (const char* path = setting(PathSetting))
        std::strncpy(settings.path, path, sizeof settings.path - 1);
    // Opened by raw system call, so it goes past the open hooks and is neither counted nor
    // remembered. O_APPEND keeps the lines of earlier runs and puts each write at the end. If the
    // open fails, the descriptor is -1 and logging stays off.
    if (const char* log = setting(LogSetting))
        settings.log = static_cast<int>(
            ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // An unknown call or error leaves everything working: the test that set it then fails.
    const Call chosen = parseCall(call);
    const bool transfers = chosen == Call::read || chosen == Call::write || chosen == Call::pread ||
                           chosen == Call::pwrite;
    // A short count makes sense only for calls that move bytes: "short" with fstat leaves `call`
    // at `none`, while "EIO" with fstat arms the fault. The other hooks test `shortCount` as well,
    // but this keeps it from ever being paired with them.
    if (settings.shortCount ? transfers : settings.error != 0 || settings.kill || settings.stop)
        settings.call = chosen;
}

} // namespace

extern "C" {

// The arguments are unpacked here because a variadic list cannot be forwarded as it stands. The
// mode is always handed on, as 0 when the flags need none.
int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return hookOpen(pathMatches(path), [&] { return realOpen.get()(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return hookOpen(pathMatches(path), [&] { return realOpen64.get()(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    // Matched with the folder in mind, so that "." or a bare file name opened through a remembered
    // folder descriptor counts as well.
    return hookOpen(matchesAt(dirfd, path),
                    [&] { return realOpenat.get()(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return hookOpen(matchesAt(dirfd, path),
                    [&] { return realOpenat64.get()(dirfd, path, flags, mode); });
}

// The checked form of open, which carries no mode. It shares the count with the other opens.
int __open_2(const char* path, int flags) {
    return hookOpen(pathMatches(path), [&] { return realOpen2.get()(path, flags); });
}

int __open64_2(const char* path, int flags) {
    return hookOpen(pathMatches(path), [&] { return realOpen64_2.get()(path, flags); });
}

int __openat_2(int dirfd, const char* path, int flags) {
    return hookOpen(matchesAt(dirfd, path), [&] { return realOpenat2.get()(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char* path, int flags) {
    return hookOpen(matchesAt(dirfd, path),
                    [&] { return realOpenat64_2.get()(dirfd, path, flags); });
}

// The flags go to the real call only; matching and counting work as for mkstemp.
int mkostemp(char* pattern, int flags) {
    return hookTemporary(pattern, [&] { return realMkostemp.get()(pattern, flags); });
}

int mkostemp64(char* pattern, int flags) {
    return hookTemporary(pattern, [&] { return realMkostemp64.get()(pattern, flags); });
}

int mkstemp(char* pattern) {
    return hookTemporary(pattern, [&] { return realMkstemp.get()(pattern); });
}

int mkstemp64(char* pattern) {
    return hookTemporary(pattern, [&] { return realMkstemp64.get()(pattern); });
}

int close(int fd) {
    // The mark is cleared before the real close. Afterwards another thread could already have been
    // given the same number, and clearing then would wipe out the mark of its new file.
    if (fd >= 0 && fd < TrackedDescriptors)
        openedFromPath[fd].store(false, std::memory_order_relaxed);
    return realClose.get()(fd);
}

ssize_t read(int fd, void* buf, size_t count) {
    return hookTransfer(Call::read, fd, count,
                        [&](size_t allowed) { return realRead.get()(fd, buf, allowed); });
}

// `size` is the room in the caller's buffer and is passed on unchanged; only the number of bytes
// asked for may shrink.
ssize_t __read_chk(int fd, void* buf, size_t count, size_t size) {
    return hookTransfer(Call::read, fd, count,
                        [&](size_t allowed) { return realReadChk.get()(fd, buf, allowed, size); });
}

ssize_t write(int fd, const void* buf, size_t count) {
    return hookTransfer(Call::write, fd, count,
                        [&](size_t allowed) { return realWrite.get()(fd, buf, allowed); });
}

// A gathered write counts as a write; a short count writes the first bytes of the gather.
ssize_t writev(int fd, const struct iovec* vectors, int count) {
    // The limit works on bytes, so the lengths are added up first; `allowed` below is then either
    // this total or the shortened count.
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += vectors[i].iov_len;
    return hookTransfer(Call::write, fd, total, [&](size_t allowed) -> ssize_t {
        // An uncut write passes the caller's own vectors on, however many there are.
        if (allowed >= total)
            return realWritev.get()(fd, vectors, count);
        // Copies, because the caller's array is const and must stay as it was. Lengths of 10 and
        // 20 with 15 bytes allowed become 10 and 5. Beyond 64 vectors the write merely comes out
        // shorter still.
        struct iovec trimmed[64];
        int used = 0;
        for (int i = 0; i < count && i < 64 && allowed > 0; ++i) {
            trimmed[used] = vectors[i];
            if (trimmed[used].iov_len > allowed)
                trimmed[used].iov_len = allowed;
            allowed -= trimmed[used].iov_len;
            ++used;
        }
        return realWritev.get()(fd, trimmed, used);
    });
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    return hookTransfer(Call::pread, fd, count,
                        [&](size_t allowed) { return realPread.get()(fd, buf, allowed, offset); });
}

// Counts together with pread, so the nth call is the same whichever of the two names the program
// uses.
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    return hookTransfer(Call::pread, fd, count, [&](size_t allowed) {
        return realPread64.get()(fd, buf, allowed, offset);
    });
}

ssize_t __pread_chk(int fd, void* buf, size_t count, off_t offset, size_t size) {
    return hookTransfer(Call::pread, fd, count, [&](size_t allowed) {
        return realPreadChk.get()(fd, buf, allowed, offset, size);
    });
}

ssize_t __pread64_chk(int fd, void* buf, size_t count, off64_t offset, size_t size) {
    return hookTransfer(Call::pread, fd, count, [&](size_t allowed) {
        return realPread64Chk.get()(fd, buf, allowed, offset, size);
    });
}

// Counted apart from write: a fault set on "write" never strikes here, nor one on "pwrite" a plain
// write.
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return hookTransfer(Call::pwrite, fd, count,
                        [&](size_t allowed) { return realPwrite.get()(fd, buf, allowed, offset); });
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    return hookTransfer(Call::pwrite, fd, count, [&](size_t allowed) {
        return realPwrite64.get()(fd, buf, allowed, offset);
    });
}

// Goes through `hookSync`, so it is logged even when its file does not match the path setting.
int fdatasync(int fd) {
    return hookSync(Call::fdatasync, fd, [&] { return realFdatasync.get()(fd); });
}

int fsync(int fd) {
    return hookSync(Call::fsync, fd, [&] { return realFsync.get()(fd); });
}

int fstat(int fd, struct stat* buf) noexcept {
    return hookPlain(Call::fstat, fd, [&] { return realFstat.get()(fd, buf); });
}

int fstat64(int fd, struct stat64* buf) noexcept {
    return hookPlain(Call::fstat, fd, [&] { return realFstat64.get()(fd, buf); });
}

int __fxstat(int version, int fd, struct stat* buf) {
    return hookPlain(Call::fstat, fd, [&] {
        // A C library may lack this older entry point, in which case `get` gives null; the caller
        // then sees ENOSYS instead of a jump to address 0.
        auto* real = realFxstat.get();
        return real ? real(version, fd, buf) : failWith<int>(ENOSYS);
    });
}

int __fxstat64(int version, int fd, struct stat64* buf) {
    return hookPlain(Call::fstat, fd, [&] {
        auto* real = realFxstat64.get();
        return real ? real(version, fd, buf) : failWith<int>(ENOSYS);
    });
}

// The status of a descriptor asked for by an empty path is an fstat too.
int fstatat(int dirfd, const char* path, struct stat* buf, int flags) noexcept {
    // With a name, or without the flag, this looks up a path and not the descriptor, so it goes
    // straight to the real call and is not counted.
    if (!(flags & AT_EMPTY_PATH) || !path || *path)
        return realFstatat.get()(dirfd, path, buf, flags);
    return hookPlain(Call::fstat, dirfd,
                     [&] { return realFstatat.get()(dirfd, path, buf, flags); });
}

int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) noexcept {
    if (!(flags & AT_EMPTY_PATH) || !path || *path)
        return realFstatat64.get()(dirfd, path, buf, flags);
    return hookPlain(Call::fstat, dirfd,
                     [&] { return realFstatat64.get()(dirfd, path, buf, flags); });
}

// Follows the same rule as fstatat: with AT_EMPTY_PATH and an empty path it asks about `dirfd`
// itself and counts as an fstat. Other uses pass through untouched.
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) noexcept {
    if (!(flags & AT_EMPTY_PATH) || !path || *path)
        return realStatx.get()(dirfd, path, flags, mask, buf);
    return hookPlain(Call::fstat, dirfd,
                     [&] { return realStatx.get()(dirfd, path, flags, mask, buf); });
}

// The offset and `whence` play no part in the choice; each lseek on a matching descriptor counts,
// a mere query of the position included.
off_t lseek(int fd, off_t offset, int whence) noexcept {
    return hookPlain(Call::lseek, fd, [&] { return realLseek.get()(fd, offset, whence); });
}

off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    return hookPlain(Call::lseek, fd, [&] { return realLseek64.get()(fd, offset, whence); });
}

} // extern "C"
