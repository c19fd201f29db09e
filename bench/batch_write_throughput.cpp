// One release batch of 1 GiB of 100-byte lines written from the queue to tmpfs, against `cat`
// copying a file of the same size there and syncing it, in paired rounds.
//   build/bench/bench/batch_write_throughput [--mib 1024] [--rounds 5]
#include "bench_support.hpp"
#include "destination/destination_file.hpp"
#include "queue/release_queue.hpp"

// Times two ways of landing the same text in one tmpfs file: a queue filled beforehand and written
// by a single writeBatch(), then a shell running cat and sync. The destination is unlinked before
// each, so both have to create it. Every round adds one rate per side and one ratio, which are
// summed up after the last round. A failure on either side ends the run with status 1.
int main(int argc, char** argv) {
    const std::size_t mib = std::stoul(bench::option(argc, argv, "--mib", "1024"));
    const int rounds = std::stoi(bench::option(argc, argv, "--rounds", "5"));
    const std::string destination = "/dev/shm/tarnwick-write-bench.log";
    const std::string copy = "/dev/shm/tarnwick-write-bench-input.log";
    // Only whole lines are made: 1024 MiB is 1073741824 bytes, which gives 10737418 lines or
    // 1073741800 bytes, so the steps of 100 below cut exactly at line ends.
    const std::string text = bench::linesOf(mib << 20, 100);
    bench::writeWhole(copy, text, O_TRUNC);
    const double gb = double(text.size()) / 1e9;

    std::vector<double> ratio, batch, cat;
    for (int round = 0; round < rounds; ++round) {
        ::unlink(destination.c_str());
        tarnwick::ReleaseQueue queue;
        for (std::size_t at = 0; at < text.size(); at += 100)
            queue.push(std::string_view(text).substr(at, 100), tarnwick::Instant{});
        // The clock starts after the queue is filled, so pushing is not part of the batch's time.
        const auto start = bench::Clock::now();
        std::vector<iovec> pieces;
        queue.piecesOf(queue.takeDue(tarnwick::Instant{}), pieces);
        if (!tarnwick::writeBatch(destination, std::span<const tarnwick::FileIdentity>(), pieces))
            return 1;
        const double tool = bench::secondsSince(start);
        queue.finishTaken();

        ::unlink(destination.c_str());
        const auto peerStart = bench::Clock::now();
        const std::string command =
            "cat " + copy + " > " + destination + " && sync -d " + destination;
        if (std::system(command.c_str()) != 0)
            return 1;
        const double peer = bench::secondsSince(peerStart);
        batch.push_back(gb / tool);
        cat.push_back(gb / peer);
        // Peer time over tool time: 0.6 s against 0.4 s gives 1.5, the batch being faster.
        ratio.push_back(peer / tool);
    }
    std::printf("batch of %zu MiB in 100-byte lines to tmpfs, %d paired rounds: %.2f GB/s; "
                "cat: %.2f GB/s; speed ratio batch/cat %s\n",
                mib, rounds, bench::median(batch), bench::median(cat),
                bench::spread(ratio).c_str());
    ::unlink(destination.c_str());
    ::unlink(copy.c_str());
}
