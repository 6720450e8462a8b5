#ifndef KELVARO_TRACKER_ROT_RANSAC_HPP
#define KELVARO_TRACKER_ROT_RANSAC_HPP

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {

class Camera;

// Tests whether the motion between two images of one camera is a pure
// rotation: fits current bearing ≈ R reference bearing to pairs of
// correspondences and marks each correspondence as inlier (TRACKED) or
// outlier (RANSAC) by the angle between R a and b.
class RotRansac {
public:
    virtual ~RotRansac() = default;

    // Pixel lists of equal length n; `statuses` must already hold at least n
    // entries (else std::out_of_range, nothing written). The caller's
    // generator advances by two draws per iteration. With n < 2 there is no
    // model: every status becomes RANSAC and the count 0.
    virtual void estimate(const std::vector<Feature::Point> &referencePixels,
        const std::vector<Feature::Point> &currentPixels, const Camera &referenceCamera,
        const Camera &currentCamera, std::vector<TrackStatus> &statuses, std::uint64_t &inlierCount,
        std::mt19937 &rng) = 0;

    // Reads the inlier angle and the iteration count once.
    static std::unique_ptr<RotRansac> build(const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
