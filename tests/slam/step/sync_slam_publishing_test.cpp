// The SLAM step's debug publication: a recording sink sees the calls of one
// step in their order with their flag bits, for a hand-made map with a
// recognised place, a pending keyframe, a loop, priors, a cloud and marker
// sightings; and a SLAM with no sink publishes nothing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/step/sync_slam_publishing.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace sync_slam_publishing_test {

// Every call as one line: the operation and what identifies its subject.
class CallRecorder : public slam::DebugPublisher {
public:
    void beginPublication() override { calls.push_back("begin"); }
    void beginMap(const slam::Map &) override { calls.push_back("map"); }
    void endMap() override { calls.push_back("end"); }
    void publishKeyFrame(std::int32_t id, double, const Eigen::Matrix4d &, std::bitset<11> flags) override {
        calls.push_back("keyframe " + std::to_string(id) + " " + flags.to_string());
    }
    void publishLink(std::int32_t from, std::int32_t to, slam::DebugLinkKind kind) override {
        calls.push_back("link " + std::to_string(from) + " " + std::to_string(to) + " " +
            std::to_string(static_cast<int>(kind)));
    }
    void publishMapPoint(std::int32_t id, const Eigen::Vector3d &, int flags) override {
        const std::bitset<10> bits(static_cast<unsigned>(flags));
        calls.push_back("point " + std::to_string(id) + " " + bits.to_string());
    }
    void publishPointCloud(std::int32_t id, const std::shared_ptr<util::PointCloud> &) override {
        calls.push_back("cloud " + std::to_string(id));
    }
    void publishLoopClosure(const Eigen::Vector3d &, const Eigen::Vector3d &, double weight) override {
        calls.push_back("loop " + std::to_string(weight));
    }
    void publishReRecognition(const slam::ReRecognitionResult &, bool loop) override {
        calls.push_back(std::string("recognition ") + (loop ? "loop" : "no loop"));
    }
    void publishAbsolutePose(const slam::KeyFramePrior &, const Eigen::Matrix4d &) override {
        calls.push_back("absolute pose");
    }
    void publishLandmark(const Eigen::Matrix4d &) override { calls.push_back("landmark"); }
    void publishMarker(const Eigen::Matrix4d &, const Eigen::Matrix4d &, bool valid) override {
        calls.push_back(std::string("marker ") + (valid ? "valid" : "invalid"));
    }
    std::vector<std::string> calls;
};

TEST(SyncSlamPublishing, OneStepInOrderWithItsFlags) {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    map->addKeyFrame(1).pointCloud = std::make_shared<util::PointCloud>();
    map->addKeyFrame(2);
    map->setPreviousKeyFrame(2, 1);
    map->addLink(1, 2);
    map->addLoopClosure(2, 1).weight = 0.5f;
    map->addPrior(2) = slam::makeKeyFramePriorKind1(slam::AbsolutePoseSample());
    map->addLandmark(7);
    map->addLandmarkObservation(2, 7, 0).valid = true;
    // A sighting that failed its check is not shown.
    map->addLandmarkObservation(1, 7, 0).valid = false;
    for (std::int32_t point = 1; point <= 3; ++point) map->addMapPoint(point);
    map->addObservation(1, 1);
    map->addObservation(2, 1);
    map->addObservation(1, 2);
    // The step's keyframe, pending: placed by the odometry, it sees point 3.
    slam::KeyFrame &pending = map->beginKeyFrame(3);
    map->setPreviousKeyFrame(3, 2);
    map->addPrior(3) = slam::makeKeyFramePriorKind3();
    map->addObservation(3, 3);

    slam::ReRecognition::Result recognition;
    recognition.matchedKeyFrame = &map->keyFrame(1, false);
    slam::SlamStepPublication step;
    step.keyFrame = &pending;
    step.recognition = &recognition;
    step.loopFound = true;
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::create();
    CallRecorder recorder;
    slam::publishSlamStep(recorder, *map, *search, step);

    const std::vector<std::string> expected = {
        "begin",
        "map",
        "keyframe -2 00000010000", // the odometry's pose of the keyframe
        "recognition loop",
        "keyframe -2 11111111111", // the recognised pose (no link: the keyframe is pending)
        "keyframe 1 00000000000",
        "link 1 2 1", // covisible with the newer keyframe
        "cloud 1",
        "keyframe 2 00000000000",
        "link 2 1 0",
        "loop 0.500000",
        "absolute pose",
        "marker valid",
        "keyframe 3 00000000100", // not in the map
        "link 3 2 0",
        "point 1 0000000000",
        "point 2 0000000001", // one observer
        "point 3 0000010001", // one observer, seen by the step's keyframe
        "landmark",
        "end",
    };
    EXPECT_EQ(expected, recorder.calls);
}

} // namespace sync_slam_publishing_test
} // namespace kelvaro
