#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tarnwick {

// Storage blocks are 2 MiB and aligned to 2 MiB, so a block after the first can be one huge
// page: a queue filling fast then costs one page fault per block instead of one per 4 KiB.
inline constexpr std::size_t StorageBlockBytes = std::size_t{2} << 20;

namespace detail {
// `hugePages`: offer the block to the kernel for a huge page. A lone short line should cost a
// few KiB of memory, not 2 MiB, so the first block of a ring is left with small pages.
void* allocateStorageBlock(bool hugePages);
void releaseStorageBlock(void* block) noexcept;
// Maps the pages of `bytes` at `from` (page-aligned) in one call; advice only, and a kernel
// without it leaves them to be mapped by the first touch, as before.
void mapStorage(void* from, std::size_t bytes) noexcept;
inline constexpr std::size_t StoragePageBytes = 4096;
// How far beyond what a fill needs its pages are mapped at most.
inline constexpr std::size_t MapAheadBytes = 64 * 1024;
struct StorageBlockDeleter {
    void operator()(void* block) const noexcept { releaseStorageBlock(block); }
};
} // namespace detail

// A first-in-first-out run of trivially copyable values stored in fixed-size blocks.
// Positions count every value ever pushed, so a position stays valid while its value is held.
// Growing moves block pointers only, never the values, so a pointer into a held value stays
// valid until the value is popped from the front: a batch written from it stays valid while
// more is pushed at the back.
template <class T> class BlockRing {
    static_assert(std::is_trivially_copyable_v<T>);
    using Block = std::unique_ptr<T[], detail::StorageBlockDeleter>;

  public:
    static constexpr std::size_t BlockSize = StorageBlockBytes / sizeof(T);

    BlockRing() = default;
    BlockRing(BlockRing&&) noexcept = default;
    BlockRing& operator=(BlockRing&&) noexcept = default;

    std::uint64_t head() const { return head_; }
    std::uint64_t tail() const { return tail_; }
    std::uint64_t size() const { return tail_ - head_; }

    // The free slots from the tail to the end of its block, for filling in place; `extend`
    // then makes the filled ones part of the ring.
    std::span<T> space() {
        const std::size_t offset = tail_ % BlockSize;
        if (offset == 0)
            prepareBlock(tail_ / BlockSize);
        return {slot(tail_ / BlockSize) + offset, BlockSize - offset};
    }
    void extend(std::uint64_t count) { tail_ += count; }

    // About to fill `count` of the slots space() gave: a fresh block's pages are mapped ahead,
    // several in one call, so a stream of small reads into it does not take a page fault for
    // each 4 KiB it fills (on a virtual machine a fault costs several microseconds, more than a
    // small read's copy). Mapped ahead is a quarter of what the block already holds, at most
    // MapAheadBytes: a lone short line still costs one page. Reused blocks were mapped by their
    // first round.
    void prepareFill(std::size_t count) {
        if (tail_ / BlockSize != mappedBlock_)
            return;
        const std::size_t from = static_cast<std::size_t>(tail_ % BlockSize) * sizeof(T);
        const std::size_t need = from + count * sizeof(T);
        if (need <= mappedBytes_)
            return;
        const std::size_t ahead = std::min(from / 4, detail::MapAheadBytes);
        const std::size_t until =
            std::min(StorageBlockBytes, (need + ahead + detail::StoragePageBytes - 1) &
                                            ~(detail::StoragePageBytes - 1));
        detail::mapStorage(reinterpret_cast<char*>(slot(mappedBlock_)) + mappedBytes_,
                           until - mappedBytes_);
        mappedBytes_ = until;
    }

    void push(std::span<const T> values) {
        while (!values.empty()) {
            const auto free = space();
            const std::size_t count = std::min(values.size(), free.size());
            std::memcpy(free.data(), values.data(), count * sizeof(T));
            values = values.subspan(count);
            tail_ += count;
        }
    }
    void push(const T& value) {
        space()[0] = value;
        ++tail_;
    }

    // Popped values become free storage; their blocks are reused by later pushes.
    void popFront(std::uint64_t count) { head_ += count; }
    void popBack(std::uint64_t count) { tail_ -= count; }

    T& at(std::uint64_t position) { return slot(position / BlockSize)[position % BlockSize]; }
    const T& at(std::uint64_t position) const {
        return slot(position / BlockSize)[position % BlockSize];
    }
    T& back() { return at(tail_ - 1); }
    // The values from `position` to the end of its block, at most `limit` of them.
    std::span<const T> run(std::uint64_t position, std::uint64_t limit) const {
        const std::size_t offset = position % BlockSize;
        return {slot(position / BlockSize) + offset,
                static_cast<std::size_t>(std::min<std::uint64_t>(limit, BlockSize - offset))};
    }

    // Gives the spare blocks back to the system, keeping `reserve` of them for reuse.
    void trimSpares(std::size_t reserve) {
        reclaim();
        if (spare_.size() > reserve)
            spare_.resize(reserve);
    }

    // Bytes of the blocks held, for measuring the ring's cost.
    std::size_t storageBytes() const {
        std::size_t blocks = spare_.size();
        for (const auto& block : slots_)
            blocks += block != nullptr;
        return blocks * StorageBlockBytes;
    }

  private:
    T* slot(std::uint64_t block) const { return slots_[block & (slots_.size() - 1)].get(); }

    // Blocks wholly popped from the front become spares: nobody reads them any more.
    void reclaim() {
        if (slots_.empty())
            return;
        const std::uint64_t firstLive = head_ / BlockSize;
        for (; reclaimed_ < firstLive; ++reclaimed_)
            if (auto& emptied = slots_[reclaimed_ & (slots_.size() - 1)])
                spare_.push_back(std::move(emptied));
    }

    void prepareBlock(std::uint64_t block) {
        reclaim();
        const std::uint64_t firstLive = head_ / BlockSize;
        if (slots_.empty() || block - firstLive >= slots_.size())
            grow(firstLive, block);
        auto& storage = slots_[block & (slots_.size() - 1)];
        if (storage)
            return; // prepared before, then given back by popBack
        if (!spare_.empty()) {
            storage = std::move(spare_.back());
            spare_.pop_back();
        } else {
            storage.reset(static_cast<T*>(detail::allocateStorageBlock(block != firstLive)));
            mappedBlock_ = block;
            mappedBytes_ = 0;
        }
    }

    // Doubles the slots, keeping every live block at its position; any other block still held
    // (prepared, then given back by popBack) joins the spares.
    void grow(std::uint64_t firstLive, std::uint64_t endLive) {
        std::vector<Block> larger(std::max<std::size_t>(4, slots_.size() * 2));
        const std::size_t mask = larger.size() - 1;
        for (std::uint64_t block = firstLive; block < endLive; ++block)
            larger[block & mask] = std::move(slots_[block & (slots_.size() - 1)]);
        for (auto& left : slots_)
            if (left)
                spare_.push_back(std::move(left));
        slots_ = std::move(larger);
        reclaimed_ = firstLive;
    }

    std::vector<Block> slots_;    // a power of two of them; block b lives in b & mask
    std::vector<Block> spare_;    // emptied blocks, reused before any new one is allocated
    std::uint64_t reclaimed_ = 0; // blocks before this one are spares, not in a slot
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
    // The last block allocated fresh, and how much of it, from its start, prepareFill mapped.
    std::uint64_t mappedBlock_ = UINT64_MAX;
    std::size_t mappedBytes_ = 0;
};

} // namespace tarnwick
