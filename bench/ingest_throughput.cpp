// How fast the reader turns a file in the page cache into queued lines, against `cat` reading
// the same file.   build/bench/bench/ingest_throughput [MiB] [line length]
#include "bench_support.hpp"
#include "source_reader.hpp"

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
    const std::size_t lineLength = argc > 2 ? std::stoul(argv[2]) : 100;
    const std::string path = "/dev/shm/tarnwick-ingest-bench.log";
    const std::string text = bench::linesOf(mib << 20, lineLength);

    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        bench::writeWhole(path, "", O_TRUNC);
        auto reader = tarnwick::SourceReader::open(path);
        if (!reader || !reader->positionAtEnd())
            return 1;
        bench::writeWhole(path, text, O_APPEND);
        tarnwick::ReleaseQueue queue;
        const auto start = bench::Clock::now();
        for (;;) {
            auto outcome = reader->ingest(queue, 0);
            if (!outcome)
                return 1;
            if (*outcome == tarnwick::IngestEnd::endOfFile)
                break;
        }
        times.push_back(bench::secondsSince(start));
        if (queue.queuedBytes() != text.size())
            return 1;
    }
    const double ingest = bench::median(times);
    const double cat = bench::timeCommand("cat " + path + " > /dev/null", 5);
    const double gb = double(text.size()) / 1e9;
    std::printf("ingest of %zu MiB in %zu-byte lines: %.2f GB/s; cat: %.2f GB/s; "
                "ingest/cat ratio %.2f\n",
                mib, lineLength, gb / ingest, gb / cat, cat / ingest);
    ::unlink(path.c_str());
}
