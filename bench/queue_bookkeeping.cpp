// Memory a full queue costs beyond its text, per line, against a plain deque of owned strings.
//   build/bench/bench/queue_bookkeeping
#include "bench_support.hpp"
#include "release_queue.hpp"

#include <deque>
#include <malloc.h>

namespace {

std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

void measure(std::size_t lineLength) {
    const std::string line(lineLength, 'x');
    const std::uint64_t lines = tarnwick::MaxQueuedBytes / lineLength;
    const tarnwick::Instant now = tarnwick::monotonicNow();

    double queueOverhead = 0;
    {
        // The queue's storage is its blocks, mapped outside the heap; its heap use is a few
        // block pointers.
        tarnwick::ReleaseQueue queue;
        for (std::uint64_t i = 0; i < lines; ++i)
            queue.admit(line, now);
        queueOverhead = double(queue.storageBytes() - queue.queuedBytes()) / double(lines);
        std::printf("%4zu-byte lines: %llu lines, %.1f MiB text; ReleaseQueue holds %.2f bytes "
                    "per line beyond the text\n",
                    lineLength, static_cast<unsigned long long>(lines),
                    double(queue.queuedBytes()) / (1 << 20), queueOverhead);
    }
    // The obvious layout, one owned string per line beside its instant, for comparison.
    struct Owned {
        tarnwick::Instant releaseAt;
        std::string text;
    };
    const std::size_t peerBefore = heapInUse();
    std::deque<Owned> peer;
    for (std::uint64_t i = 0; i < lines; ++i)
        peer.push_back({now, line});
    const double peerOverhead =
        double(heapInUse() - peerBefore - lines * lineLength) / double(lines);
    std::printf("                 deque<instant, string> holds %.2f bytes per line beyond the "
                "text: ratio %.2f\n",
                peerOverhead, peerOverhead / queueOverhead);
}

} // namespace

int main() {
    measure(10);
    measure(100);
}
