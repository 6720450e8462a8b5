#ifndef KELVARO_TRACKER_DESCRIPTOR_SET_HPP
#define KELVARO_TRACKER_DESCRIPTOR_SET_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kelvaro {
namespace slam {

// A detected key point; the built-in ORB detector fills the position only.
struct DescriptorKeyPoint {
    float x = 0; // full-resolution pixels
    float y = 0;
    std::optional<float> response;
    std::optional<float> size;
    std::optional<float> angle; // degrees
};

struct DescriptorInfo {
    std::int32_t octave = 0; // pyramid level the descriptor was computed on
    float angle = 0;         // degrees
};

// One stored descriptor of a key point.
struct DescriptorView {
    const DescriptorInfo *info;
    const std::uint8_t *data;
    std::size_t width; // bytes
};

// Key points with their descriptors (zero, one or several each, all of one
// byte width), back to back. Indexing outside the set throws
// std::out_of_range.
class DescriptorSet {
public:
    // The descriptors of one key point.
    class Range {
    public:
        class Iterator {
        public:
            Iterator(const DescriptorSet *set, std::size_t index) : set(set), index(index) {}
            DescriptorView operator*() const { return set->descriptorAt(index); }
            Iterator &operator++() {
                ++index;
                return *this;
            }
            bool operator!=(const Iterator &o) const { return index != o.index; }
            bool operator==(const Iterator &o) const { return index == o.index; }

        private:
            const DescriptorSet *set;
            std::size_t index;
        };
        Range(const DescriptorSet *set, std::size_t first, std::size_t count) : set(set), first(first), count(count) {}
        Iterator begin() const { return {set, first}; }
        Iterator end() const { return {set, first + count}; }
        std::size_t size() const { return count; }
        DescriptorView operator[](std::size_t i) const;

    private:
        const DescriptorSet *set;
        std::size_t first;
        std::size_t count;
    };

    void clear();
    void assign(const DescriptorSet &other) { *this = other; }
    std::size_t size() const { return keyPoints.size(); }
    const DescriptorKeyPoint &entryAt(std::size_t k) const;
    void addKeyPoint(const DescriptorKeyPoint &keyPoint);
    // The first descriptor after a clear fixes the set's width. Needs a key
    // point to attach to.
    void addDescriptor(const std::uint8_t *bytes, std::size_t width, std::int32_t octave, float angle);
    void addDescriptor(const std::uint8_t *bytes, std::size_t width) { addDescriptor(bytes, width, 0, 0.0f); }
    // Key point k of other with all its descriptors.
    void appendFrom(const DescriptorSet &other, std::size_t k);
    Range view(std::size_t k) const;
    // Descriptor i of the whole set (all key points, in order).
    DescriptorView descriptorAt(std::size_t i) const;
    std::size_t descriptorTotal() const { return descriptorInfo.size(); }

    std::uint64_t descriptorWidth = 0;
    std::vector<DescriptorKeyPoint> keyPoints;
    std::vector<DescriptorInfo> descriptorInfo;
    std::vector<std::uint8_t> descriptorBytes;
    std::vector<std::uint64_t> firstDescriptor;
    std::vector<std::uint64_t> descriptorCount;
};

// Descriptor sets of one image source: one per camera, or a single one.
class DescriptorSource {
public:
    enum Kind : int { PER_CAMERA = 1, SINGLE = 2 };

    DescriptorSet &selectSingle();
    DescriptorSet &single() { return singleSet; }
    const DescriptorSet &single() const { return singleSet; }
    // The set of the key, created empty when missing.
    DescriptorSet &selectPerCamera(int key);

    int kind = 0;
    std::unordered_map<int, DescriptorSet> perCamera;
    DescriptorSet singleSet;
};

// The set of the key; a missing key throws std::out_of_range.
const DescriptorSet &descriptorSetAt(const DescriptorSource &source, int key);

} // namespace slam
} // namespace kelvaro

#endif
