#include "WeightMemory.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace engine {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

#if defined(__linux__)
bool Mapped(std::size_t bytes) {
    return bytes >= kHugePage;
}
#endif

}  // namespace

void* AllocateWeights(std::size_t bytes) {
#if defined(__linux__)
    if (Mapped(bytes)) {
        // Map one huge page more than asked and keep the part that starts on a boundary.
        const std::size_t span = bytes + kHugePage;
        void* mapping = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(mapping);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
        const std::size_t pageSize = 4096;
        const std::uintptr_t end = (aligned + bytes + pageSize - 1) & ~(pageSize - 1);
        if (aligned > start) munmap(mapping, aligned - start);
        if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
        // Only a hint: without it (or where the system has no huge pages) the buffer works the same.
        madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(aligned);
    }
#endif
    return ::operator new(bytes);
}

void FreeWeights(void* memory, std::size_t bytes) {
    if (memory == nullptr) return;
#if defined(__linux__)
    if (Mapped(bytes)) {
        munmap(memory, bytes);
        return;
    }
#else
    (void)bytes;
#endif
    ::operator delete(memory);
}

}  // namespace engine
