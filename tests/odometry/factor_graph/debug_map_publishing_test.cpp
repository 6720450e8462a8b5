// The factor-graph map as a debug sink receives it: the calls in order with
// their flags and marker sightings, nothing without camera 0, and an
// uncommitted keyframe published once more after the committed ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/step/debug_map_publishing.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"

namespace kelvaro {
namespace debug_map_test {

class RecordingPublisher : public slam::DebugPublisher {
public:
    void beginPublication() override { calls.push_back("begin"); }
    void beginMap(const slam::Map &) override { calls.push_back("map"); }
    void endMap() override { calls.push_back("end"); }
    void publishKeyFrame(std::int32_t id, double, const Eigen::Matrix4d &, std::bitset<11> flags) override {
        calls.push_back("kf " + std::to_string(id) + " " + std::to_string(flags.to_ulong()));
    }
    void publishMapPoint(std::int32_t id, const Eigen::Vector3d &, int flags) override {
        calls.push_back("mp " + std::to_string(id) + " " + std::to_string(flags));
    }
    void publishLink(std::int32_t from, std::int32_t to, slam::DebugLinkKind kind) override {
        calls.push_back("link " + std::to_string(from) + " " + std::to_string(to) + " " +
            std::to_string(static_cast<int>(kind)));
    }
    void publishMarker(const Eigen::Matrix4d &landmarkPose, const Eigen::Matrix4d &observationPose, bool valid) override {
        calls.push_back("marker " + std::to_string(landmarkPose(0, 3)) + " " + std::to_string(observationPose(0, 3)) +
            " " + std::to_string(valid));
    }
    void publishImuState(std::int32_t id, const Eigen::Vector3f &, const Eigen::Vector3f &,
        const Eigen::Vector3f &) override {
        calls.push_back("imu " + std::to_string(id));
    }

    std::vector<std::string> calls;
};

void addKeyFrame(slam::Map &map, std::int32_t id, std::int32_t frameNumber) {
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.frameNumber = frameNumber;
    keyFrame.time = id;
}

TEST(DebugMapPublishing, PublishesTheWindowInOrder) {
    odometry::Parameters parameters;
    auto map = slam::Map::create();
    addKeyFrame(*map, 1, -1);
    addKeyFrame(*map, 2, 7);
    map->setPreviousKeyFrame(2, 1);
    slam::KeyFrameLink link = slam::makeKeyFrameLinkKind3(aft::NonLinearRecoveredImuFactor());
    slam::swapKeyFrameLink(link, map->addLink(1, 2));
    map->addVelocityAndBiases(2);
    map->addPrior(2) = slam::makeKeyFramePriorKind2();
    map->addMapPoint(10);
    map->addObservation(1, 10);
    map->addObservation(2, 10);
    map->addMapPoint(11);
    map->addObservation(2, 11);
    // Keyframe 2 saw marker 5 in both cameras, validly only in camera 0.
    map->addLandmark(5).pose = util::SE3(Eigen::Vector3d(3, 0, 0), Eigen::Quaterniond::Identity());
    slam::LandmarkObservation &left = map->addLandmarkObservation(2, 5, 0);
    left.pose = util::SE3(Eigen::Vector3d(-1, 0, 0), Eigen::Quaterniond::Identity());
    left.valid = true;
    map->addLandmarkObservation(2, 5, 1).pose = util::SE3(Eigen::Vector3d(-2, 0, 0), Eigen::Quaterniond::Identity());
    slam::DensePriorRecord prior;
    map->setDensePrior(prior, {slam::VariableId::keyFrame(1)});

    RecordingPublisher publisher;
    // Without camera 0 nothing at all.
    slam::publishDebugMap(publisher, *map, map->keyFrame(2, false), {}, nullptr, nullptr, parameters.slam, nullptr,
        nullptr, nullptr, nullptr);
    EXPECT_TRUE(publisher.calls.empty());

    map->addCamera(0);
    slam::KeyFrame &pending = map->beginKeyFrame(3);
    pending.frameNumber = 8;
    map->setPreviousKeyFrame(3, 2);
    slam::publishDebugMap(
        publisher, *map, pending, {}, nullptr, nullptr, parameters.slam, nullptr, nullptr, nullptr, nullptr);
    const std::vector<std::string> expected = {
        "begin", "map",
        // Negative frame number (bit 5) and in the dense prior (bit 7).
        "kf 1 160",
        // A velocity-and-bias prior (bit 9), IMU state, link to the previous
        // keyframe, covisibility with keyframe 1.
        "kf 2 512", "imu 2", "link 2 1 0", "link 1 2 1",
        // Its marker sightings: the marker's pose and the camera's in it.
        "marker 3.000000 -1.000000 1", "marker 3.000000 -2.000000 0",
        // The uncommitted current keyframe once more, flag 4.
        "kf 3 4",
        // Point 11 has a single observer; the current keyframe sees neither.
        "mp 10 0", "mp 11 1", "end"};
    EXPECT_EQ(publisher.calls, expected);
}

} // namespace debug_map_test
} // namespace kelvaro
