#ifndef KELVARO_RECONSTRUCTION_FLAT_KEY_MAP_HPP
#define KELVARO_RECONSTRUCTION_FLAT_KEY_MAP_HPP

// Open-addressing hash map from 64-bit keys to small values, for the
// iso-octree's corner and vertex tables: millions of lookups per mesh, where
// a node-based map spends its time in cache misses.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvaro {
namespace isoOctree {

template <class Value>
class FlatKeyMap {
public:
    // The one key that cannot be stored; octree keys never use the top bit.
    static constexpr std::uint64_t EMPTY = ~std::uint64_t(0);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void clear() {
        slots_.clear();
        size_ = 0;
        mask_ = 0;
    }

    const Value *find(std::uint64_t key) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            const Slot &slot = slots_[i];
            if (slot.key == key) return &slot.value;
            if (slot.key == EMPTY) return nullptr;
        }
    }

    // Inserts when absent; returns the stored value and whether it is new.
    std::pair<Value *, bool> insert(std::uint64_t key, const Value &value) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            Slot &slot = slots_[i];
            if (slot.key == key) return {&slot.value, false};
            if (slot.key == EMPTY) {
                slot.key = key;
                slot.value = value;
                ++size_;
                return {&slot.value, true};
            }
        }
    }

    // Calls f(key, value) for every entry, in no particular order.
    template <class F>
    void forEach(F &&f) const {
        for (const Slot &slot : slots_) {
            if (slot.key != EMPTY) f(slot.key, slot.value);
        }
    }

private:
    struct Slot {
        std::uint64_t key = EMPTY;
        Value value{};
    };

    static std::size_t hash(std::uint64_t key) {
        // splitmix64 finaliser: neighbouring grid keys spread over the table.
        key ^= key >> 30;
        key *= 0xbf58476d1ce4e5b9ULL;
        key ^= key >> 27;
        key *= 0x94d049bb133111ebULL;
        key ^= key >> 31;
        return static_cast<std::size_t>(key);
    }

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        const std::size_t capacity = old.empty() ? 64 : old.size() * 2;
        slots_.assign(capacity, Slot());
        mask_ = capacity - 1;
        size_ = 0;
        for (const Slot &slot : old) {
            if (slot.key != EMPTY) insert(slot.key, slot.value);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

} // namespace isoOctree
} // namespace kelvaro

#endif
