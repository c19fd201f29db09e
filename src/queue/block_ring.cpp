#include "queue/block_ring.hpp"

#include "linux/fatal_stop.hpp"

#include <cstdint>
#include <sys/mman.h>

namespace tarnwick::detail {

void* allocateStorageBlock(bool hugePages) {
    // Map twice the size, then keep the aligned half, so the block can be one huge page.
    constexpr std::size_t size = StorageBlockBytes;
    void* mapped =
        ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        memoryExhausted(size);
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + size - 1) & ~(size - 1);
    if (aligned > start)
        ::munmap(mapped, aligned - start);
    if (const std::uintptr_t tail = start + 2 * size - (aligned + size))
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    // Advice only: without huge pages the block works the same, a page fault per 4 KiB.
    ::madvise(reinterpret_cast<void*>(aligned), size, hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void mapStorage(void* from, std::size_t bytes) noexcept {
    // Since Linux 5.14; before, EINVAL, and the pages are mapped as they are touched.
    ::madvise(from, bytes, MADV_POPULATE_WRITE);
}

void releaseStorageBlock(void* block) noexcept {
    if (block)
        ::munmap(block, StorageBlockBytes);
}

} // namespace tarnwick::detail
