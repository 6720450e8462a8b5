#ifndef KELVARO_TESTS_SUPPORT_ALLOCATION_COUNTER_HPP
#define KELVARO_TESTS_SUPPORT_ALLOCATION_COUNTER_HPP

// Counts the heap allocations of the calling thread by interposing the C
// allocation functions (operator new and delete end in them), so that tests
// can check that a steady-state path allocates nothing, or how many bytes it
// takes. This header defines malloc, free and their relatives: include it in
// exactly one source file of a test or benchmark program.
// Sanitizers interpose the allocator themselves; under them counting is off
// and the tests skip.

#include <cstddef>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVARO_ALLOCATION_COUNTING 0
#else
#define KELVARO_ALLOCATION_COUNTING 1
#endif

namespace kelvaro {
namespace test {

constexpr bool kAllocationCountingAvailable = KELVARO_ALLOCATION_COUNTING != 0;

// Per thread, so that worker threads of the code under test do not count.
inline thread_local bool allocationCountingOn = false;
inline thread_local long countedAllocations = 0;
inline thread_local long long countedBytes = 0;
inline thread_local long long liveBytes = 0;
inline thread_local long long peakLiveBytes = 0;

struct AllocationFigures {
    long allocations = 0;
    // Sum of the sizes asked for.
    long long bytes = 0;
    // Most heap memory held at once by the blocks taken while counting, net
    // of releases (releasing an older block lowers it).
    long long peakBytes = 0;
};

// Allocations the calling thread makes while f runs.
template <typename F>
AllocationFigures allocationFiguresOnThisThread(F &&f) {
    countedAllocations = 0;
    countedBytes = liveBytes = peakLiveBytes = 0;
    allocationCountingOn = true;
    f();
    allocationCountingOn = false;
    return {countedAllocations, countedBytes, peakLiveBytes};
}

template <typename F>
long allocationsOnThisThread(F &&f) {
    return allocationFiguresOnThisThread(f).allocations;
}

inline void noteAllocation(std::size_t size, void *block) {
    if (!allocationCountingOn || block == nullptr) return;
    ++countedAllocations;
    countedBytes += static_cast<long long>(size);
    liveBytes += static_cast<long long>(malloc_usable_size(block));
    if (liveBytes > peakLiveBytes) peakLiveBytes = liveBytes;
}

inline void noteRelease(void *block) {
    if (allocationCountingOn && block != nullptr) liveBytes -= static_cast<long long>(malloc_usable_size(block));
}

inline void noteRelease(std::size_t usable) {
    if (allocationCountingOn) liveBytes -= static_cast<long long>(usable);
}

} // namespace test
} // namespace kelvaro

#if KELVARO_ALLOCATION_COUNTING
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);

void __libc_free(void *pointer);

void *malloc(std::size_t size) {
    void *p = __libc_malloc(size);
    kelvaro::test::noteAllocation(size, p);
    return p;
}

void *calloc(std::size_t count, std::size_t size) {
    void *p = __libc_calloc(count, size);
    kelvaro::test::noteAllocation(count * size, p);
    return p;
}

void *realloc(void *pointer, std::size_t size) {
    const std::size_t before = pointer != nullptr ? malloc_usable_size(pointer) : 0;
    void *p = __libc_realloc(pointer, size);
    // A failed realloc keeps the old block; realloc to size 0 frees it.
    if (p != nullptr || size == 0) kelvaro::test::noteRelease(before);
    kelvaro::test::noteAllocation(size, p);
    return p;
}

void free(void *pointer) {
    kelvaro::test::noteRelease(pointer);
    __libc_free(pointer);
}

void *memalign(std::size_t alignment, std::size_t size) {
    void *p = __libc_memalign(alignment, size);
    kelvaro::test::noteAllocation(size, p);
    return p;
}

void *aligned_alloc(std::size_t alignment, std::size_t size) {
    void *p = __libc_memalign(alignment, size);
    kelvaro::test::noteAllocation(size, p);
    return p;
}

int posix_memalign(void **pointer, std::size_t alignment, std::size_t size) {
    void *p = __libc_memalign(alignment, size);
    if (!p) return 12; // ENOMEM
    kelvaro::test::noteAllocation(size, p);
    *pointer = p;
    return 0;
}
} // extern "C"
#endif

#endif
