#ifndef KELVARO_TRACKER_DESCRIPTOR_OBSERVATION_STORE_HPP
#define KELVARO_TRACKER_DESCRIPTOR_OBSERVATION_STORE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelvaro {
namespace slam {

// Key-point record stored with each descriptor.
struct DescriptorKeyPointRecord {
    std::int32_t index = 0;
    float x = 0;
    float y = 0;
    float size = 0;
    float angle = -1;
};

// One stored descriptor as handed out: its record and its bytes.
struct StoredDescriptorView {
    const DescriptorKeyPointRecord *record;
    const std::uint8_t *descriptor;
};

// Descriptors of track observations: records with their descriptor bytes
// (all of one width) and observation entries with up to two views each.
// Indexing outside the store throws std::out_of_range.
class DescriptorObservationStore {
public:
    using Entry = std::array<std::optional<std::uint64_t>, 2>;

    void clear();
    // Appends a record with its descriptor of `width` bytes; the first one
    // after a clear fixes the store's width. Returns the record's index.
    std::uint64_t addKeyPoint(const DescriptorKeyPointRecord &record, const std::uint8_t *descriptor,
        std::size_t width);
    void addObservation(const Entry &entry);
    std::size_t observationCount() const { return observations.size(); }
    // The two views of observation k (absent views are empty).
    std::array<std::optional<StoredDescriptorView>, 2> observation(std::size_t k) const;

    std::uint64_t descriptorWidth = 0;
    std::vector<DescriptorKeyPointRecord> keyPoints;
    std::vector<std::uint8_t> descriptors;
    std::vector<Entry> observations;
};

} // namespace slam
} // namespace kelvaro

#endif
