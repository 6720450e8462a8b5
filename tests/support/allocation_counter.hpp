#ifndef KELVARO_TESTS_SUPPORT_ALLOCATION_COUNTER_HPP
#define KELVARO_TESTS_SUPPORT_ALLOCATION_COUNTER_HPP

// Counts the heap allocations of the calling thread by interposing the C
// allocation functions (operator new ends in them), so that tests can check
// that a steady-state path allocates nothing. This header defines malloc and
// its relatives: include it in exactly one source file of a test program.
// Sanitizers interpose the allocator themselves; under them counting is off
// and the tests skip.

#include <cstddef>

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

// Allocations the calling thread makes while f runs.
template <typename F>
long allocationsOnThisThread(F &&f) {
    countedAllocations = 0;
    allocationCountingOn = true;
    f();
    allocationCountingOn = false;
    return countedAllocations;
}

inline void noteAllocation() {
    if (allocationCountingOn) ++countedAllocations;
}

} // namespace test
} // namespace kelvaro

#if KELVARO_ALLOCATION_COUNTING
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);

void *malloc(std::size_t size) {
    kelvaro::test::noteAllocation();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) {
    kelvaro::test::noteAllocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size) {
    kelvaro::test::noteAllocation();
    return __libc_realloc(pointer, size);
}

void *memalign(std::size_t alignment, std::size_t size) {
    kelvaro::test::noteAllocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) {
    kelvaro::test::noteAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **pointer, std::size_t alignment, std::size_t size) {
    kelvaro::test::noteAllocation();
    void *p = __libc_memalign(alignment, size);
    if (!p) return 12; // ENOMEM
    *pointer = p;
    return 0;
}
} // extern "C"
#endif

#endif
