/*
 * Keeps key points and their descriptors in parallel flat arrays, where each key point owns one
 * contiguous run described by a start index and a count. Building is order-dependent: a descriptor
 * goes to the key point added last, so all of its descriptors must follow before the next key
 * point. Reading goes through ranges and views that point into the set instead of copying. A
 * source holds one set per key beside a single set and records which kind was selected last.
 */
#include "tracker/descriptor_set.hpp"

#include <stdexcept>

#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace {

[[noreturn]] void outOfRange() { throw std::out_of_range("invalid vector subscript"); }

} // namespace

// The index is relative to the key point's run. Checking it against the count matters because
// first + i could otherwise land in the next key point's descriptors.
DescriptorView DescriptorSet::Range::operator[](std::size_t i) const {
    if (i >= count) outOfRange();
    return set->descriptorAt(first + i);
}

void DescriptorSet::clear() {
    descriptorWidth = 0;
    keyPoints.clear();
    descriptorInfo.clear();
    descriptorBytes.clear();
    firstDescriptor.clear();
    descriptorCount.clear();
}

const DescriptorKeyPoint &DescriptorSet::entryAt(std::size_t k) const {
    if (k >= keyPoints.size()) outOfRange();
    return keyPoints[k];
}

void DescriptorSet::addKeyPoint(const DescriptorKeyPoint &keyPoint) {
    keyPoints.push_back(keyPoint);
    // The run starts where the descriptors end now. Key points with 2, 0 and 1 descriptors get the
    // starts 0, 2, 2 and the counts 2, 0, 1.
    firstDescriptor.push_back(descriptorInfo.size());
    descriptorCount.push_back(0);
}

// The bytes must not lie in this set's own buffer, which the insertion may reallocate while
// copying from it.
void DescriptorSet::addDescriptor(const std::uint8_t *bytes, std::size_t width, std::int32_t octave, float angle) {
    // A descriptor without a key point would belong to nobody and shift the
    // indices of every later key point.
    if (keyPoints.empty()) util::throwError("Descriptor added before any key point");
    if (descriptorWidth == 0) descriptorWidth = width;
    // Every descriptor occupies the set's width so that index arithmetic stays
    // valid; a shorter one is zero-padded, a longer one cut.
    const std::size_t n = static_cast<std::size_t>(descriptorWidth);
    const std::size_t copied = width < n ? width : n;
    descriptorBytes.insert(descriptorBytes.end(), bytes, bytes + copied);
    descriptorBytes.resize(descriptorBytes.size() + (n - copied), 0);
    descriptorInfo.push_back({octave, angle});
    ++descriptorCount.back();
}

// Rebuilds the run through addDescriptor(), so descriptors of another width are padded or cut to
// this set's width. The other set must be a different object, since its bytes are read while this
// one grows.
void DescriptorSet::appendFrom(const DescriptorSet &other, std::size_t k) {
    if (k >= other.keyPoints.size()) outOfRange();
    addKeyPoint(other.keyPoints[k]);
    for (const DescriptorView &d : other.view(k)) addDescriptor(d.data, d.width, d.info->octave, d.info->angle);
}

// The range keeps a pointer to this set, which must outlive it. A key point without descriptors
// gives an empty range.
DescriptorSet::Range DescriptorSet::view(std::size_t k) const {
    if (k >= keyPoints.size()) outOfRange();
    return Range(this, static_cast<std::size_t>(firstDescriptor[k]), static_cast<std::size_t>(descriptorCount[k]));
}

// The index counts over the whole set. The returned pointers hold only until the set is changed.
DescriptorView DescriptorSet::descriptorAt(std::size_t i) const {
    if (i >= descriptorInfo.size()) outOfRange();
    const std::size_t w = static_cast<std::size_t>(descriptorWidth);
    return {&descriptorInfo[i], descriptorBytes.data() + i * w, w};
}

// Records the choice but clears nothing: earlier contents of this set and of the per-camera sets
// remain.
DescriptorSet &DescriptorSource::selectSingle() {
    kind = SINGLE;
    return singleSet;
}

DescriptorSet &DescriptorSource::selectPerCamera(int key) {
    kind = PER_CAMERA;
    // References to unordered_map elements survive the insertion of other keys, so sets obtained
    // earlier stay usable.
    return perCamera[key];
}

// Looks only at the per-camera map, whatever kind is selected, and never creates an entry.
const DescriptorSet &descriptorSetAt(const DescriptorSource &source, int key) {
    const auto found = source.perCamera.find(key);
    if (found == source.perCamera.end()) throw std::out_of_range("absl::container_internal::raw_hash_map<>::at");
    return found->second;
}

} // namespace slam
} // namespace kelvaro
