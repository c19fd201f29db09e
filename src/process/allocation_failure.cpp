// Exhausted memory ends the process through the fatal stop, naming the size that was asked for.
#include "linux/fatal_stop.hpp"

#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    tarnwick::memoryExhausted(size);
}

namespace {
void* alignedAllocation(std::size_t size, std::align_val_t alignment) {
    std::size_t align = static_cast<std::size_t>(alignment);
    std::size_t rounded = (size + align - 1) / align * align;
    return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}
} // namespace

void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* memory = alignedAllocation(size, alignment))
        return memory;
    tarnwick::memoryExhausted(size);
}

// The forms that say no with a null pointer (the library's temporary buffers use them) come from
// the same allocator as the rest, since the releases below free whatever they are given.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return alignedAllocation(size, alignment);
}

// The matching releases, so every allocation is freed by the allocator that made it.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
