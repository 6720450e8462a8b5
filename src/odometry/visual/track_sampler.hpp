#ifndef KELVARO_ODOMETRY_VISUAL_TRACK_SAMPLER_HPP
#define KELVARO_ODOMETRY_VISUAL_TRACK_SAMPLER_HPP

// The order in which the visual update visits the tracks of a frame: a
// weighted random draw without replacement that favours long, moving,
// stereo-observed tracks, with the tracks of the filter's feature slots first.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "util/uniform_random.hpp"

namespace kelvaro {
namespace tracker {
struct Feature;
}
namespace odometry {

class EKF;
class TrackStore;
struct Parameters;

class TrackSampler {
public:
    // Score of a track given the distances of the trail poses from the current pose.
    using ScoreFunction = std::function<float(const tracker::Feature &, const std::vector<double> &)>;

    // Fills the pool with one weight per candidate for `drawNext`.
    virtual void beginDraw(const ScoreFunction &score, const EKF &ekf, const std::vector<tracker::Feature> &tracks,
        const std::vector<std::size_t> &candidates) = 0;
    // Next candidate by weight; false when the pool is empty or has no weight left.
    virtual bool drawNext(std::size_t &out) = 0;
    // Reorders (with scoring also shortens) the track indices of `order`.
    // trackToMapPoint maps track ids to SLAM map points, slotMap the track
    // ids of the filter's feature slots to their slot.
    virtual void computeVisualUpdateTrackOrder(
        const EKF &ekf,
        const TrackStore &store,
        const std::vector<tracker::Feature> &tracks,
        const std::unordered_map<int, int> &trackToMapPoint,
        const std::map<int, int> &slotMap,
        const std::optional<double> &referenceDistance,
        std::mt19937 &engine,
        std::vector<std::size_t> &order) = 0;
    virtual ~TrackSampler();

    // Fails with "invalid scoring method" for an unknown scoring method.
    static std::unique_ptr<TrackSampler> build(const Parameters &parameters);
};

// Image-path length of a track through the trail (methods 0 and 1; method 0
// skips observations already used), or the rounded share of its unused
// observations (method 2).
float computeTrackScore(const TrackStore &store, int trackId, float monoFactor, int method);

// The draw the sampler shares with the dense reconstruction.
using util::uniformRandom01;

} // namespace odometry
} // namespace kelvaro

#endif
