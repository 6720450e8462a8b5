#ifndef KELVARO_UTIL_ALLOCATOR_HPP
#define KELVARO_UTIL_ALLOCATOR_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace kelvaro {
namespace util {

// A named, bounded pool of reusable heap objects handed out as shared
// pointers. An object is free again once every handed-out copy is gone (only
// the pool's own reference remains), so a warmed-up pool allocates nothing.
//
// Objects are never reset: a reused object keeps whatever its last user left
// in it, and every user overwrites what it reads.
//
// The pool itself has no lock: construction, `next` and destruction must be
// serialised by the owner. Handed-out pointers may be copied and dropped on
// any thread.
template <typename T>
class Allocator {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    // Pre-creates `initialCount` objects (not limited by the capacity).
    Allocator(Factory factory, const std::string &name, std::size_t initialCount)
        : factory(std::move(factory)), cursor(0), name(name), growthStep(5), maxCapacity(100) {
        if (!this->factory) KELVARO_FAIL(54);
        while (items.size() < initialCount) append();
    }

    // Default-constructed objects, none made in advance.
    explicit Allocator(const std::string &name)
        : Allocator([] { return std::unique_ptr<T>(new T()); }, name, 0) {}

    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    // A free object, never empty. Searches round-robin starting after the slot
    // handed out last, so reuse cycles through the pool; grows by the growth
    // step when everything is busy and throws once the capacity is reached.
    std::shared_ptr<T> next() {
        if (items.empty() && !grow()) throwExhausted();
        for (;;) {
            const std::size_t count = items.size();
            for (std::size_t examined = 0; examined < count; ++examined) {
                cursor = (cursor + 1) % count;
                const std::shared_ptr<T> &slot = items[cursor];
                if (slot && slot.use_count() == 1) return slot;
            }
            if (!grow()) throwExhausted();
        }
    }

    // Adds up to `growthStep` objects without passing `maxCapacity`; false when
    // the pool already holds that many.
    bool grow() {
        const std::size_t count = items.size();
        if (count >= maxCapacity) return false;
        const std::size_t target = std::min<std::size_t>(maxCapacity, count + growthStep);
        while (items.size() < target) append();
        return true;
    }

    ~Allocator() = default;

private:
    void append() { items.push_back(std::shared_ptr<T>(factory())); }

    [[noreturn]] void throwExhausted() const {
        // The message is bounded like every fixed-buffer message of the system.
        char message[256];
        std::snprintf(message, sizeof(message), "Allocator `%s` reached max capacity: %zu.", name.c_str(),
            static_cast<std::size_t>(maxCapacity));
        throwError(message);
    }

    Factory factory;
    std::vector<std::shared_ptr<T>> items;
    std::uint64_t cursor;
    std::string name;
    std::uint64_t growthStep;
    std::uint64_t maxCapacity;
};

} // namespace util
} // namespace kelvaro

#endif
