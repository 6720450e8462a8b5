#ifndef KELVARO_TESTS_SLAM_RECOGNITION_FIXTURES_HPP
#define KELVARO_TESTS_SLAM_RECOGNITION_FIXTURES_HPP

// Small scenes for place recognition: keyframes that observe points in front
// of them with exact sightings and depths, each point with one 32-byte
// descriptor made from a texture number (equal textures, equal descriptors,
// as a place seen again), and a debug sink that records the stages at which
// a recognition ended.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "support/synthetic_map.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace recognition_test {

// Point i of the scene seen from the identity pose: 2 to 4 m ahead, within
// the image.
inline Eigen::Vector3d scenePoint(int i) {
    std::mt19937 random(static_cast<unsigned>(i) + 101u);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double z = 3.0 + unit(random);
    return Eigen::Vector3d(0.6 * unit(random) * z, 0.4 * unit(random) * z, z);
}

// A map whose camera 0 is a pinhole model at unit focal length: its image
// pixels are its model coordinates, which are normalised image coordinates.
inline std::unique_ptr<slam::Map> makeMap() {
    auto map = slam::Map::create();
    const double unitPinhole[4] = {1, 1, 0, 0};
    map->addCamera(0).model = slam::Camera::Model::create(1, unitPinhole, 4);
    return map;
}

inline slam::KeyFrame &addKeyFrame(
    slam::Map &map, std::int32_t id, double time, const util::SE3 &pose, std::int32_t previous = -1) {
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.frameNumber = id;
    keyFrame.pose = pose;
    keyFrame.vioPose = pose;
    if (previous > 0) map.setPreviousKeyFrame(id, previous);
    return keyFrame;
}

// The keyframe (pending included) sees the point where `truePose` puts it
// relative to the point's true position; depth is the true distance.
inline slam::KeyFrameObservation &observeAt(slam::Map &map, std::int32_t keyFrameId, std::int32_t pointId,
    const util::SE3 &truePose, const Eigen::Vector3d &truePosition, std::int32_t cameraId = 0) {
    const Eigen::Vector3d c = truePose.inverse().transformPoint(truePosition);
    slam::KeyFrameObservation &observation = map.addObservation(keyFrameId, pointId);
    observation.depth = static_cast<float>(c.norm());
    observation.pixels.push_back({cameraId, static_cast<float>(c.x() / c.z()), static_cast<float>(c.y() / c.z())});
    return observation;
}

// A map point at `position` (map frame) with the descriptor of `texture`,
// seen from `viewer` (map frame), observed by the keyframe as `truePose`
// sees `truePosition`.
inline void addPoint(slam::Map &map, std::int32_t keyFrameId, std::int32_t pointId, const Eigen::Vector3d &position,
    const util::SE3 &truePose, const Eigen::Vector3d &truePosition, int texture, int noiseBits = 0) {
    map.addMapPoint(pointId).position = position;
    observeAt(map, keyFrameId, pointId, truePose, truePosition);
    slam::KeyPointRecord record;
    const Eigen::Vector3f direction = (truePosition - truePose.translation()).normalized().cast<float>();
    for (int i = 0; i < 3; ++i) record.direction[i] = direction[i];
    const auto d = test::textureDescriptor(texture, noiseBits, static_cast<unsigned>(pointId));
    map.addDescriptor(pointId, record, d.data(), d.size());
}

class StageRecorder : public slam::DebugPublisher {
public:
    void reportLoopClosureStage(slam::LoopClosureStage stage) override { stages.push_back(stage); }
    std::vector<slam::LoopClosureStage> stages;
};

} // namespace recognition_test
} // namespace kelvaro

#endif
