#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tarnwick {

// A first-in-first-out run of trivially copyable values stored in fixed-size blocks.
// Positions count every value ever pushed, so a position stays valid while its value is queued.
// Blocks are allocated when the ring first needs them and then recycled, never freed while
// the ring lives: growing moves block pointers only, never the values.
template <class T, std::size_t BlockSize> class BlockRing {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    std::uint64_t head() const { return head_; }
    std::uint64_t tail() const { return tail_; }
    std::uint64_t size() const { return tail_ - head_; }

    void push(std::span<const T> values) {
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
    void push(const T& value) { push(std::span<const T>(&value, 1)); }

    void popFront(std::uint64_t count) { head_ += count; }
    void popBack(std::uint64_t count) { tail_ -= count; }
    void clear() { head_ = tail_; }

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

    // Bytes of storage held, for measuring the ring's cost.
    std::size_t storageBytes() const {
        std::size_t blocks = 0;
        for (const auto& block : slots_)
            blocks += block != nullptr;
        return blocks * BlockSize * sizeof(T) + slots_.capacity() * sizeof(slots_[0]);
    }

  private:
    T* slot(std::uint64_t block) const { return slots_[block & (slots_.size() - 1)].get(); }

    void prepareBlock(std::uint64_t block) {
        const std::uint64_t firstLive = head_ / BlockSize;
        if (block - firstLive >= slots_.size())
            grow(firstLive, block);
        auto& storage = slots_[block & (slots_.size() - 1)];
        if (!storage)
            storage = std::make_unique_for_overwrite<T[]>(BlockSize);
    }

    // Doubles the slots, keeping every live block at its position and every spare one for reuse.
    void grow(std::uint64_t firstLive, std::uint64_t endLive) {
        std::vector<std::unique_ptr<T[]>> larger(std::max<std::size_t>(4, slots_.size() * 2));
        const std::size_t mask = larger.size() - 1;
        for (std::uint64_t block = firstLive; block < endLive; ++block)
            larger[block & mask] = std::move(slots_[block & (slots_.size() - 1)]);
        std::size_t free = 0;
        for (auto& spare : slots_) {
            if (!spare)
                continue;
            while (larger[free])
                ++free;
            larger[free] = std::move(spare);
        }
        slots_ = std::move(larger);
    }

    std::vector<std::unique_ptr<T[]>> slots_; // a power of two of them; block b lives in b & mask
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
};

} // namespace tarnwick
