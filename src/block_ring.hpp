#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tarnwick {

// Storage blocks are 2 MiB, aligned to 2 MiB and offered to the kernel for huge pages: a queue
// filling fast costs one page fault per block instead of one per 4 KiB.
inline constexpr std::size_t StorageBlockBytes = std::size_t{2} << 20;

namespace detail {
void* allocateStorageBlock();
void releaseStorageBlock(void* block) noexcept;
struct StorageBlockDeleter {
    void operator()(void* block) const noexcept { releaseStorageBlock(block); }
};
} // namespace detail

// A first-in-first-out run of trivially copyable values stored in fixed-size blocks.
// Positions count every value ever pushed, so a position stays valid while its value is queued.
// Blocks are allocated when the ring first needs them and then recycled, never freed while
// the ring lives: growing moves block pointers only, never the values.
template <class T> class BlockRing {
    static_assert(std::is_trivially_copyable_v<T>);
    using Block = std::unique_ptr<T[], detail::StorageBlockDeleter>;

  public:
    static constexpr std::size_t BlockSize = StorageBlockBytes / sizeof(T);

    std::uint64_t head() const { return head_; }
    std::uint64_t tail() const { return tail_; }
    std::uint64_t size() const { return tail_ - head_; }

    void push(std::span<const T> values) {
        const std::size_t offset = tail_ % BlockSize;
        if (offset != 0 && values.size() <= BlockSize - offset) { // the common case: one copy
            std::memcpy(slot(tail_ / BlockSize) + offset, values.data(), values.size() * sizeof(T));
            tail_ += values.size();
            return;
        }
        while (!values.empty()) {
            const std::size_t offset = tail_ % BlockSize;
            if (offset == 0)
                prepareBlock(tail_ / BlockSize);
            const std::size_t count = std::min(values.size(), BlockSize - offset);
            std::memcpy(slot(tail_ / BlockSize) + offset, values.data(), count * sizeof(T));
            values = values.subspan(count);
            tail_ += count;
        }
    }
    void push(const T& value) {
        if (tail_ % BlockSize == 0)
            prepareBlock(tail_ / BlockSize);
        slot(tail_ / BlockSize)[tail_ % BlockSize] = value;
        ++tail_;
    }

    // Values taken from the front stay readable until the next push.
    void popFront(std::uint64_t count) { head_ += count; }
    void popBack(std::uint64_t count) { tail_ -= count; }
    void clear() { popFront(size()); }

    T& at(std::uint64_t position) { return slot(position / BlockSize)[position % BlockSize]; }
    const T& at(std::uint64_t position) const {
        return slot(position / BlockSize)[position % BlockSize];
    }
    // The values from `position` to the end of its block, at most `limit` of them.
    std::span<const T> run(std::uint64_t position, std::uint64_t limit) const {
        const std::size_t offset = position % BlockSize;
        return {slot(position / BlockSize) + offset,
                static_cast<std::size_t>(std::min<std::uint64_t>(limit, BlockSize - offset))};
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

    void prepareBlock(std::uint64_t block) {
        const std::uint64_t firstLive = head_ / BlockSize;
        // Blocks wholly taken since the last push become spares now, no longer read by anyone.
        for (; reclaimed_ < firstLive; ++reclaimed_)
            if (auto& emptied = slots_[reclaimed_ & (slots_.size() - 1)])
                spare_.push_back(std::move(emptied));
        if (block - firstLive >= slots_.size())
            grow(firstLive, block);
        auto& storage = slots_[block & (slots_.size() - 1)];
        if (storage)
            return; // prepared before, then given back by popBack
        if (!spare_.empty()) {
            storage = std::move(spare_.back());
            spare_.pop_back();
        } else {
            storage.reset(static_cast<T*>(detail::allocateStorageBlock()));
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
};

} // namespace tarnwick
