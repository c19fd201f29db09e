// One release batch of 1 GiB of 100-byte lines written to tmpfs, against `cat` copying a file
// of the same size there.   build/bench/bench/batch_write_throughput [MiB]
#include "bench_support.hpp"
#include "destination_file.hpp"
#include "release_queue.hpp"

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    const std::string destination = "/dev/shm/tarnwick-write-bench.log";
    const std::string copy = "/dev/shm/tarnwick-write-bench-input.log";
    const std::string text = bench::linesOf(mib << 20, 100);
    bench::writeWhole(copy, text, O_TRUNC);

    auto runtime = tarnwick::Runtime::build();
    tarnwick::WriteBuffers buffers;
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        ::unlink(destination.c_str());
        tarnwick::ReleaseQueue queue;
        for (std::size_t at = 0; at < text.size(); at += 100)
            queue.admit(std::string_view(text).substr(at, 100), tarnwick::Instant{});
        const auto start = bench::Clock::now();
        auto file = tarnwick::DestinationFile::openForAppend(destination, **runtime, buffers);
        const tarnwick::LineText due = queue.takeDue(tarnwick::Instant{});
        for (std::uint64_t offset = 0; offset < due.size();) {
            auto piece = due.piece(offset);
            if (!file->append(piece))
                return 1;
            offset += piece.size();
        }
        if (!file->sync())
            return 1;
        times.push_back(bench::secondsSince(start));
    }
    const double batch = bench::median(times);
    const double cat =
        bench::timeCommand("cat " + copy + " > " + destination + " && sync -d " + destination, 5);
    const double gb = double(text.size()) / 1e9;
    std::printf("batch of %zu MiB in 100-byte lines to tmpfs: %.2f GB/s; cat: %.2f GB/s; "
                "batch/cat ratio %.2f\n",
                mib, gb / batch, gb / cat, cat / batch);
    ::unlink(destination.c_str());
    ::unlink(copy.c_str());
}
