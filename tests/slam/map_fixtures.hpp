#ifndef KELVARO_TESTS_SLAM_MAP_FIXTURES_HPP
#define KELVARO_TESTS_SLAM_MAP_FIXTURES_HPP

// Small maps built the way the SLAM step builds them: a chain of keyframes,
// each pointing at the one before, optionally linked to it, observing map
// points.

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace slam_test {

inline util::SE3 makePose(const Eigen::Vector3d &translation, const Eigen::Vector3d &axis, double angleRadians) {
    return util::SE3(translation, Eigen::Quaterniond(Eigen::AngleAxisd(angleRadians, axis.normalized())));
}

inline double degrees(double radians) { return radians * 180.0 / M_PI; }

// The angle between two rotations, degrees.
inline double angleBetween(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    return degrees(a.angularDistance(b));
}

// A committed keyframe after the newest one (its time one second later),
// with a relative-pose link from it when `linked`.
inline slam::KeyFrame &appendKeyFrame(slam::Map &map, std::int32_t id, bool linked = false) {
    std::int32_t previous = -1;
    double time = 0;
    if (map.keyFrameCount() > 0) {
        const slam::KeyFrame &newest = map.keyFramesNewestFirst().begin()->second;
        previous = static_cast<std::int32_t>(newest.id);
        time = newest.time + 1;
    }
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.frameNumber = id;
    keyFrame.pose = makePose(Eigen::Vector3d(0.1 * id, 0, 0), Eigen::Vector3d::UnitZ(), 0);
    keyFrame.vioPose = keyFrame.pose;
    if (previous >= 0) {
        map.setPreviousKeyFrame(id, previous);
        if (linked) {
            slam::LinkStatistics statistics{};
            statistics.fill(1.0f);
            slam::KeyFrameLink link = slam::makeKeyFrameLinkKind1(util::SE3(), statistics);
            slam::swapKeyFrameLink(link, map.addLink(previous, id));
        }
    }
    return keyFrame;
}

// Keyframe k observes map point m (created at `position` when new).
inline slam::KeyFrameObservation &observe(
    slam::Map &map, std::int32_t k, std::int32_t m, const Eigen::Vector3d &position = Eigen::Vector3d(0, 0, 2)) {
    if (!map.hasMapPoint(m)) map.addMapPoint(m).position = position;
    slam::KeyFrameObservation &observation = map.addObservation(k, m);
    observation.pixels.push_back({0, 0.0f, 0.0f});
    return observation;
}

} // namespace slam_test
} // namespace kelvaro

#endif
