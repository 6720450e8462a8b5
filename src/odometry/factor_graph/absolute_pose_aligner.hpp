#ifndef KELVARO_SLAM_ABSOLUTE_POSE_ALIGNER_HPP
#define KELVARO_SLAM_ABSOLUTE_POSE_ALIGNER_HPP

// Absolute pose samples on the factor-graph VIO side: each sample becomes a
// pose for the keyframe that closes the interval holding its time, and the
// aligner finds, once, the rigid transform (a rotation about the vertical
// and a translation) that carries the VIO map onto the absolute frame: from
// the first sample's orientation, or from positions once they spread beyond
// `absolutePoseAlignmentDistance`.
//
// One thread: the VIO side's.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "slam/map/map_records.hpp"
#include "slam/map/pose_sample.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
}

namespace aft {

class AbsolutePoseAligner {
public:
    enum class State : int { Nothing = 0, NotEnoughSpread = 1, Aligned = 2 };

    virtual ~AbsolutePoseAligner() = default;
    virtual State update(const slam::Map &map) = 0;
    // The map-to-absolute transform once aligned.
    virtual util::SE3 transform() const = 0;
};

std::unique_ptr<AbsolutePoseAligner> makeAbsolutePoseAligner(const odometry::Parameters &parameters);

// The keyframe n whose interval (time of its predecessor o, time of n]
// holds t; with relativePose, the pose at t interpolated between the two
// map poses, relative to n's. False when no interval holds t.
bool findKeyFrameAtTime(const slam::Map &map, double t, double &keyFrameTime, std::int32_t &keyFrameId,
    util::SE3 *relativePose);

// Attaches the input's absolute pose (when it has one and
// `useAbsolutePosePrior` is set) to its keyframe in `samples`; a later
// sample for the same keyframe replaces an earlier one.
void collectAbsolutePoseSample(const slam::Map &map, bool hasAbsolutePose, const slam::PoseSample &pose,
    std::unordered_map<std::int32_t, slam::AbsolutePoseSample> &samples, const odometry::Parameters &parameters);

} // namespace aft
} // namespace kelvaro

#endif
