// The source reader under random chunkings: the fuzz input is a run of chunks, each a length
// byte and then up to that many bytes, appended one by one to a file the reader follows, with
// an ingest after each. What the queue gives out must be exactly what was appended so far,
// less a character still cut short at the end; bytes that can never be UTF-8 must fail the
// ingest that reaches them with the tool's message, and only those.

#include "queue/release_queue.hpp"
#include "reference_utf8.hpp"
#include "source/source_reader.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using tarnwick::Result;
using tarnwick::SourceReader;

constexpr std::string_view InvalidText = "stream did not contain valid UTF-8";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "line splitting: %s\n", what.c_str());
    std::abort();
}

// All the target's use of the queue: ingests everything new and appends the queued lines'
// bytes, in order, to `out`.
Result<void> ingestInto(SourceReader& reader, std::string& out) {
    // Between two ingests the reader holds nothing back in the queue, so a fresh one will do.
    tarnwick::ReleaseQueue queue;
    for (;;) {
        auto end = reader.ingest(queue, 0);
        while (!queue.isEmpty()) {
            const auto taken = queue.takeDue(*queue.front());
            out += queue.copy(taken.begin, taken.end);
            queue.finishTaken();
        }
        if (!end)
            return std::unexpected(std::move(end.error()));
        if (*end == tarnwick::IngestEnd::endOfFile)
            return {};
    }
}

// The file the reader follows, in memory when /dev/shm is there; emptied for every input.
class FollowedFile {
  public:
    FollowedFile() {
        for (const char* folder : {"/dev/shm", "/tmp"}) {
            path_ = std::string(folder) + "/tarnwick-fuzz-XXXXXX";
            fd_ = ::mkstemp(path_.data());
            if (fd_ >= 0)
                break;
        }
        if (fd_ < 0)
            fail("cannot make the followed file");
        ::close(fd_);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd_ < 0)
            fail("cannot open the followed file");
    }
    ~FollowedFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    const std::string& path() const { return path_; }
    void empty() {
        if (::ftruncate(fd_, 0) != 0)
            fail("cannot empty the followed file");
    }
    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written <= 0)
                fail("cannot append to the followed file");
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FollowedFile file;
    file.empty();
    auto reader = SourceReader::open(file.path());
    if (!reader || !reader->positionAtEnd())
        fail("cannot follow " + file.path());

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string appended;
    std::string out;
    while (!input.empty()) {
        const std::size_t length = static_cast<unsigned char>(input[0]);
        const std::string_view chunk = input.substr(1, length);
        input.remove_prefix(1 + chunk.size());
        file.append(chunk);
        appended += chunk;

        const auto ingested = ingestInto(*reader, out);
        const auto reading = tarnwick::fuzz::readUtf8(appended);
        if (!appended.starts_with(out))
            fail("the queue gave bytes that were never appended");
        if (reading.invalid) {
            if (ingested)
                fail("invalid UTF-8 at byte " + std::to_string(reading.invalidAt) + " was taken");
            if (ingested.error().message() != InvalidText)
                fail("invalid UTF-8 reported as: " + ingested.error().message());
            if (out.size() > reading.invalidAt)
                fail("bytes from an invalid character were queued");
            return 0; // the reader is spent
        }
        if (!ingested)
            fail("valid text failed: " + ingested.error().message());
        if (out.size() != appended.size() - reading.pending)
            fail("queued " + std::to_string(out.size()) + " of " + std::to_string(appended.size()) +
                 " bytes with " + std::to_string(reading.pending) + " held back");
    }
    return 0;
}
