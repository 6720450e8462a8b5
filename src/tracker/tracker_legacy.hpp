#ifndef KELVARO_TRACKER_TRACKER_LEGACY_HPP
#define KELVARO_TRACKER_TRACKER_LEGACY_HPP

#include <cstddef>
#include <memory>

#include "tracker/tracker_variant.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {

// Tracking of frame sets that carry their own tracker images (camera 0 and,
// for stereo input, camera 1): detection and tracking are the images' own
// operations, this variant orders them and writes the track records. At most
// two cameras.
class TrackerLegacy : public TrackerVariant {
public:
    // Keeps a reference to the parameters.
    static std::unique_ptr<TrackerLegacy> build(std::size_t cameraCount, const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
