/*
 * Stores key-point records in one array and their descriptor bytes in one flat buffer, so a
 * record's index alone locates both. Observations refer to records by index, so a record has to be
 * added before an observation can name it. Those indices are checked when an observation is
 * stored, which lets the reading side use them without checking again.
 */
#include "tracker/descriptor_observation_store.hpp"

#include <stdexcept>

namespace kelvaro {
namespace slam {

// Resetting the width lets the next record choose a new one. Indices and views handed out earlier
// no longer apply.
void DescriptorObservationStore::clear() {
    descriptorWidth = 0;
    keyPoints.clear();
    descriptors.clear();
    observations.clear();
}

std::uint64_t DescriptorObservationStore::addKeyPoint(
    const DescriptorKeyPointRecord &record, const std::uint8_t *descriptor, std::size_t width) {
    if (descriptorWidth == 0) descriptorWidth = width;
    // Every record owns exactly one store-width descriptor so that record k's
    // bytes are always at k x width.
    const std::size_t n = static_cast<std::size_t>(descriptorWidth);
    // With a store width of 32, a 20-byte descriptor is copied whole and gets 12 zero bytes, while
    // a 40-byte one keeps its first 32.
    const std::size_t copied = width < n ? width : n;
    descriptors.insert(descriptors.end(), descriptor, descriptor + copied);
    descriptors.resize(descriptors.size() + (n - copied), 0);
    keyPoints.push_back(record);
    return keyPoints.size() - 1;
}

void DescriptorObservationStore::addObservation(const Entry &entry) {
    // Both views are checked before anything is stored, so a throw leaves the store as it was.
    for (const auto &view : entry) {
        if (view && *view >= keyPoints.size()) throw std::out_of_range("invalid vector subscript");
    }
    observations.push_back(entry);
}

// The views point into the store's vectors; adding a key point can reallocate them, so use the
// views before the store changes.
std::array<std::optional<StoredDescriptorView>, 2> DescriptorObservationStore::observation(
    std::size_t k) const {
    if (k >= observations.size()) throw std::out_of_range("invalid vector subscript");
    std::array<std::optional<StoredDescriptorView>, 2> out;
    for (std::size_t v = 0; v < 2; ++v) {
        const auto &index = observations[k][v];
        if (!index) continue;
        const std::size_t i = static_cast<std::size_t>(*index);
        // With a width of 32, record 3 starts at byte 96.
        out[v] = StoredDescriptorView{&keyPoints[i], descriptors.data() + i * descriptorWidth};
    }
    return out;
}

} // namespace slam
} // namespace kelvaro
