// Memory for the weights the engine keeps itself (quantized and converted copies). A pass over
// the weights streams through all of them for every token, and on 4 KB pages that is a new
// page, a miss in the address translation cache and a stop for the processor's prefetching
// every 4 KB. Buffers of 2 MB or more are therefore mapped on a 2 MB boundary and marked for
// the system's transparent huge pages (Linux); smaller ones, and other systems, use the heap.
#pragma once

#include <cstddef>
#include <vector>

namespace engine {

void* AllocateWeights(std::size_t bytes);
void FreeWeights(void* memory, std::size_t bytes);

template <typename T>
struct WeightAllocator {
    using value_type = T;
    WeightAllocator() = default;
    template <typename U>
    WeightAllocator(const WeightAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(AllocateWeights(n * sizeof(T))); }
    void deallocate(T* memory, std::size_t n) { FreeWeights(memory, n * sizeof(T)); }
    template <typename U>
    bool operator==(const WeightAllocator<U>&) const {
        return true;
    }
};

template <typename T>
using WeightVector = std::vector<T, WeightAllocator<T>>;

}  // namespace engine
