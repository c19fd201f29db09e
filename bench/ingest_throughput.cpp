// How fast the reader turns a file in the page cache into queued text, against `cat` reading the
// same file to /dev/null, in paired rounds. The queue is emptied between slices, as batches would.
//   build/bench/bench/ingest_throughput [--mib 512] [--length 100] [--rounds 5]
#include "bench_support.hpp"
#include "source/source_reader.hpp"

namespace {

// Measures the reader on text it has not seen: the file is emptied, the reader placed at its end,
// and only then is the text appended, so all of it counts as new. The timed loop alternates
// ingest() with emptying the queue until the reader reports the end of the file. A failed open or
// ingest ends the run.
double ingestSeconds(const std::string& path, const std::string& text) {
    bench::writeWhole(path, "", O_TRUNC);
    auto reader = tarnwick::SourceReader::open(path);
    if (!reader || !reader->positionAtEnd())
        std::exit(1);
    bench::writeWhole(path, text, O_APPEND);
    tarnwick::ReleaseQueue queue;
    std::uint64_t queued = 0;
    const auto start = bench::Clock::now();
    for (;;) {
        auto outcome = reader->ingest(queue, 0);
        if (!outcome)
            std::exit(1);
        // The latest possible instant makes everything queued due, whatever its stamp.
        const auto taken = queue.takeDue(tarnwick::Instant::max());
        queued += taken.size();
        queue.finishTaken();
        if (*outcome == tarnwick::IngestEnd::endOfFile)
            break;
    }
    const double seconds = bench::secondsSince(start);
    // A rate counts only if every byte came through, so a short or excess total ends the run; the
    // check comes after the clock is read.
    if (queued != text.size())
        std::exit(1);
    return seconds;
}

// Reads the file as ingestSeconds() left it, so that must run first. The time includes starting
// the shell and cat.
double catSeconds(const std::string& path) {
    const auto start = bench::Clock::now();
    if (std::system(("cat " + path + " > /dev/null").c_str()) != 0)
        std::exit(1);
    return bench::secondsSince(start);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t mib = std::stoul(bench::option(argc, argv, "--mib", "512"));
    const std::size_t length = std::stoul(bench::option(argc, argv, "--length", "100"));
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    const std::string path = "/dev/shm/tarnwick-ingest-bench.log";
    const std::string text = bench::linesOf(mib << 20, length);
    // Taken from the text's real size, as linesOf() drops a partial last line: 512 MiB at length
    // 100 gives 536870900 bytes, not 536870912.
    const double gb = double(text.size()) / 1e9;
    std::vector<double> ratio, ingest, cat;
    for (int round = 0; round < rounds; ++round) {
        const double tool = ingestSeconds(path, text);
        const double peer = catSeconds(path);
        ingest.push_back(gb / tool);
        cat.push_back(gb / peer);
        ratio.push_back(peer / tool);
    }
    std::printf("ingest of %zu MiB in %zu-byte lines from tmpfs, %d paired rounds: %.2f GB/s; "
                "cat: %.2f GB/s; speed ratio ingest/cat %s\n",
                mib, length, rounds, bench::median(ingest), bench::median(cat),
                bench::spread(ratio).c_str());
    ::unlink(path.c_str());
}
