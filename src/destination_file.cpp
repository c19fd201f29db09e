/*
 * Appends text to one file through two memory pieces used in turn, so one can fill while the other
 * is written on the runtime's pool. append copies into the current piece; when it is full and more
 * text comes, writePiece waits for the earlier job, submits the full piece and switches to the
 * other. sync submits a partly filled piece, waits, then runs the data sync as a job of its own. A
 * write's failure surfaces through collect, in a later call.
 */
#include "destination_file.hpp"

#include "fatal_stop.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace tarnwick {

namespace {

constexpr std::string_view BackgroundTaskFailed = "background task failed";

int openRetrying(const char* path, int flags) {
    int fd;
    do
        fd = ::open(path, flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// write may take fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes with
// 4 taken, 6 are tried next.
Result<void> writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return osFailure(errno);
        }
        // Without this exit, a write that takes nothing would repeat forever.
        if (written == 0)
            return failure("failed to write whole buffer");
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<void> syncData(int fd, const std::string& createdIn) {
    int status;
    do
        status = ::fdatasync(fd);
    while (status < 0 && errno == EINTR);
    if (status < 0)
        return osFailure(errno);
    if (createdIn.empty())
        return {};
    UniqueFd directory(openRetrying(createdIn.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return osFailure(errno);
    do
        status = ::fsync(directory.get());
    while (status < 0 && errno == EINTR);
    // Some file systems cannot sync a directory; nothing more can be done for them.
    if (status < 0 && errno != EINVAL)
        return osFailure(errno);
    return {};
}

template <class T> Job<T> submitOrStop(Runtime& runtime, std::move_only_function<T()> work) {
    auto job = runtime.pool().submit<T>(std::move(work));
    if (!job)
        fatalStop("OS can't spawn worker thread: " + std::string(errorDescription(job.error())));
    return std::move(*job);
}

} // namespace

char* WriteBuffers::piece(std::size_t which) {
    auto& piece = pieces_[which];
    if (!piece)
        piece = std::make_unique_for_overwrite<char[]>(MaxWriteChunk);
    return piece.get();
}

Result<DestinationFile> DestinationFile::openForAppend(const std::string& path, FileIdentity source,
                                                       Runtime& runtime, WriteBuffers& buffers) {
    auto job = submitOrStop<Result<OpenedDestination>>(
        runtime, [path, source] { return openDestinationFile(path, source); });
    auto opened = runtime.await(job);
    // The outer layer tells whether the job itself completed, the inner one whether the open
    // succeeded.
    if (!opened)
        return failure(std::string(BackgroundTaskFailed));
    if (!*opened)
        return std::unexpected(std::move(opened->error()));
    return DestinationFile(std::move((*opened)->fd), std::move((*opened)->folder), runtime,
                           buffers);
}

DestinationFile::~DestinationFile() {
    // The job holds the bare descriptor number and a pointer into a lent piece, so it must end
    // before fd_ closes. Its outcome is dropped here.
    if (inFlight_)
        runtime_->await(*inFlight_);
}

Result<void> DestinationFile::collect() {
    if (!inFlight_)
        return {};
    auto outcome = runtime_->await(*inFlight_);
    // Cleared before the outcome is looked at, so a failure is given once and the job is not
    // awaited again.
    inFlight_.reset();
    if (!outcome)
        return failure(std::string(BackgroundTaskFailed));
    return std::move(*outcome);
}

Result<void> DestinationFile::writePiece() {
    // This keeps the writes in order, and frees the piece the earlier job was reading, which is
    // the one filled next.
    if (auto previous = collect(); !previous)
        return previous;
    const char* piece = buffers_->piece(current_);
    auto job = runtime_->pool().submit<Result<void>>(
        [fd = fd_.get(), piece, size = filled_] { return writeAll(fd, piece, size); });
    if (!job)
        return failure(std::string(BackgroundTaskFailed));
    inFlight_.emplace(std::move(*job));
    current_ ^= 1;
    filled_ = 0;
    return {};
}

Result<void> DestinationFile::append(std::string_view text) {
    // Only a finished job is collected here, so this check does not wait for a running write.
    if (inFlight_ && inFlight_->finished()) {
        if (auto previous = collect(); !previous)
            return previous;
    }
    while (!text.empty()) {
        // An exactly full piece stays until more text or sync comes. With 2,097,000 bytes held and
        // 200 to add, 152 fit; the piece is then submitted and 48 start the other.
        if (filled_ == MaxWriteChunk) {
            if (auto written = writePiece(); !written)
                return written;
        }
        const std::size_t count = std::min(text.size(), MaxWriteChunk - filled_);
        std::memcpy(buffers_->piece(current_) + filled_, text.data(), count);
        filled_ += count;
        text.remove_prefix(count);
    }
    return {};
}

Result<void> DestinationFile::sync() {
    if (filled_ > 0) {
        if (auto written = writePiece(); !written)
            return written;
    }
    if (auto written = collect(); !written)
        return written;
    // Submitted only after collect has confirmed the last write, because fdatasync covers just
    // what was already written.
    inFlight_.emplace(submitOrStop<Result<void>>(
        *runtime_, [fd = fd_.get(), directory = createdIn_] { return syncData(fd, directory); }));
    return collect();
}

} // namespace tarnwick
