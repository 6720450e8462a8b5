#ifndef KELVARO_UTIL_ALLOCATOR_HPP
#define KELVARO_UTIL_ALLOCATOR_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace kelvaro {
namespace util {

// The most objects one pool hands out at once.
constexpr std::size_t POOL_CAPACITY = 100;

namespace pool_detail {

// One pooled object's bookkeeping: whether it is handed out, who still refers
// to the slot (the pool, and the handed-out pointer while there is one), and
// room for that pointer's control block, so that handing out allocates
// nothing.
class SlotBase {
public:
    static constexpr std::size_t CONTROL_BLOCK_BYTES = 128;

    SlotBase() = default;
    SlotBase(const SlotBase &) = delete;
    SlotBase &operator=(const SlotBase &) = delete;
    virtual ~SlotBase() = default;

    void retain() { references.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    alignas(std::max_align_t) unsigned char controlBlock[CONTROL_BLOCK_BYTES];
    // The hand-off: cleared with release once the last copy of the handed-out
    // pointer is gone, read with acquire by the pool, so everything the last
    // user did happens before the next user gets the object.
    std::atomic<bool> handedOut{false};

private:
    std::atomic<int> references{1};
};

template <typename T>
class Slot final : public SlotBase {
public:
    explicit Slot(std::unique_ptr<T> object) : object(std::move(object)) {}
    const std::unique_ptr<T> object;
};

// The object stays with its slot when the last copy goes.
struct KeepInSlot {
    template <typename T>
    void operator()(T *) const noexcept {}
};

// Places the handed-out pointer's control block in its slot. The block is
// given back only after it has been destroyed, which is when the slot becomes
// free again.
template <typename U>
class ControlBlockPlacement {
public:
    using value_type = U;

    explicit ControlBlockPlacement(SlotBase *slot) noexcept : slot(slot) {}
    template <typename V>
    ControlBlockPlacement(const ControlBlockPlacement<V> &other) noexcept : slot(other.slot) {}

    U *allocate(std::size_t count) {
        static_assert(sizeof(U) <= SlotBase::CONTROL_BLOCK_BYTES, "control block larger than its room in the slot");
        static_assert(alignof(U) <= alignof(std::max_align_t), "control block more aligned than its room");
        if (count != 1) throw std::bad_alloc();
        return reinterpret_cast<U *>(slot->controlBlock);
    }

    void deallocate(U *, std::size_t) noexcept {
        SlotBase *const freed = slot;
        freed->handedOut.store(false, std::memory_order_release);
        freed->release();
    }

    template <typename V>
    bool operator==(const ControlBlockPlacement<V> &other) const noexcept {
        return slot == other.slot;
    }
    template <typename V>
    bool operator!=(const ControlBlockPlacement<V> &other) const noexcept {
        return slot != other.slot;
    }

    SlotBase *slot;
};

struct ReleaseSlot {
    void operator()(SlotBase *slot) const noexcept { slot->release(); }
};

} // namespace pool_detail

// A named, bounded pool of reusable heap objects handed out as shared
// pointers. An object is free again once every handed-out copy is gone, so a
// warmed-up pool allocates nothing.
//
// Objects are never reset: a reused object keeps whatever its last user left
// in it, and every user overwrites what it reads. Everything the last user
// did with an object happens before its next user gets it (the release of the
// last copy is paired with the pool's acquire), whichever threads they run
// on. A handed-out pointer has a control block of its own (kept in the
// object's slot): its use count counts users only, and a weak pointer to it
// keeps the object out of the pool until it expires.
//
// The pool itself has no lock: construction, `next` and destruction must be
// serialised by the owner. Handed-out pointers may be copied and dropped on
// any thread, and may outlive the pool.
template <typename T>
class Allocator {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    // Pre-creates `initialCount` objects (not limited by the capacity).
    Allocator(Factory factory, const std::string &name, std::size_t initialCount)
        : factory(std::move(factory)), cursor(0), name(name), growthStep(5), maxCapacity(POOL_CAPACITY) {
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
                pool_detail::Slot<T> &slot = *items[cursor];
                // A slot whose factory call gave nothing is never free.
                if (!slot.object || slot.handedOut.load(std::memory_order_acquire)) continue;
                slot.handedOut.store(true, std::memory_order_relaxed);
                slot.retain();
                return std::shared_ptr<T>(slot.object.get(), pool_detail::KeepInSlot(),
                    pool_detail::ControlBlockPlacement<T>(&slot));
            }
            if (!grow()) throwExhausted();
        }
    }

    // As `next`, but empty instead of throwing when every object is held.
    std::shared_ptr<T> tryNext() {
        const std::size_t count = items.size();
        for (std::size_t examined = 0; examined < count; ++examined) {
            const std::size_t i = (cursor + 1 + examined) % count;
            if (items[i]->object && !items[i]->handedOut.load(std::memory_order_acquire)) return next();
        }
        return items.size() < maxCapacity ? next() : nullptr;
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
    using SlotPointer = std::unique_ptr<pool_detail::Slot<T>, pool_detail::ReleaseSlot>;

    void append() {
        std::unique_ptr<T> object = factory();
        SlotPointer slot(new pool_detail::Slot<T>(std::move(object)));
        items.push_back(std::move(slot));
    }

    [[noreturn]] void throwExhausted() const {
        // The message is bounded like every fixed-buffer message of the system.
        char message[256];
        std::snprintf(message, sizeof(message), "Allocator `%s` reached max capacity: %zu.", name.c_str(),
            static_cast<std::size_t>(maxCapacity));
        throwError(message);
    }

    Factory factory;
    std::vector<SlotPointer> items;
    std::uint64_t cursor;
    std::string name;
    std::uint64_t growthStep;
    std::uint64_t maxCapacity;
};

} // namespace util
} // namespace kelvaro

#endif
