#ifndef KELVARO_SLAM_DEBUG_PUBLISHER_HPP
#define KELVARO_SLAM_DEBUG_PUBLISHER_HPP

// The sink through which the SLAM components report their state for
// inspection: the map after every step, per-step images on numbered debug
// channels, and the stage at which a loop-closure attempt ended. The system
// has no implementation: an attached inspection tool supplies one through the
// odometry's debug interface. Every component accepts a null publisher and
// then publishes nothing; every operation does nothing unless a sink
// overrides it, and the publisher keeps none of the records it receives.
// Calls come from the thread that runs the SLAM step.

#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/map/icp_result.hpp"

namespace cv {
class Mat;
}

namespace kelvaro {
namespace tracker {
class FrameImpl;
}
namespace util {
class SE3;
struct PointCloud;
} // namespace util
namespace slam {

class Map;
struct KeyFramePrior;
struct ReRecognitionResult;

// Debug image channels.
enum class DebugImageChannel : int {
    DetectorImage = 0,
    DetectedKeyPoints = 1,
    Triangulation = 2,
    ReprojectionSearch = 3,
    ReRecognition = 4,
    LocalMapTracking = 5,
    SingleShotLocalizer = 6,
    KeyFrameMotion = 8,
};

// Kinds of drawn links between keyframes.
enum class DebugLinkKind : int {
    PreviousKeyFrame = 0,
    Covisibility = 1,
    ReRecognitionMatch = 2,
};

// Where a loop-closure attempt ended.
enum class LoopClosureStage : int {
    SearchStarted = 0,
    NoCandidates = 1,
    TooFewDescriptorInliers = 2,
    TooFewReprojectionMatches = 3,
    TooFewFinalInliers = 4,
    TooFewVotes = 5,
    Rejected = 6,
    Accepted = 7,
};

class DebugPublisher {
public:
    // What re-recognition and the loop-closure optimiser count for the sink
    // (only while a publisher is set); the optimiser fills the last five.
    struct CurrentLoopClosureStats {
        std::uint64_t keyFrameDescriptorPoints = 0; // map points of the keyframe with descriptors
        std::uint64_t candidates = 0;               // after the visibility filter
        std::uint64_t descriptorMatches = 0;
        std::uint64_t descriptorInliers = 0; // after the descriptor-path RANSAC
        std::uint64_t reprojectionMatches = 0;
        std::uint64_t votes = 0; // of the best keyframe
        std::uint64_t finalInliers = 0;
        double keyFrameDistance = 0; // between the keyframe's and the best keyframe's map positions
        bool ransacFlags[2] = {false, false};
        bool loopAttempted = false;
        std::uint64_t chainLength = 0;
        bool numericalFailure = false;
        bool odometryLinksInvalid = false;
        double gravityChange = 0; // degrees
    };

    virtual ~DebugPublisher() = default;

    // Whether images of that channel are wanted; asked before one is drawn.
    virtual bool isChannelEnabled(int channel) { return false; }
    // Opens the publication of one step.
    virtual void beginPublication() {}
    virtual void publishMapPoint(std::int32_t id, const Eigen::Vector3d &position, int flags) {}
    virtual void publishKeyFrame(std::int32_t id, double time, const Eigen::Matrix4d &pose, std::bitset<11> flags) {}
    virtual void publishLink(std::int32_t from, std::int32_t to, DebugLinkKind kind) {}
    virtual void publishPointCloud(std::int32_t keyFrameId, const std::shared_ptr<util::PointCloud> &cloud) {}
    virtual void publishImuState(std::int32_t keyFrameId, const Eigen::Vector3f &velocity,
        const Eigen::Vector3f &gyroscopeBias, const Eigen::Vector3f &accelerometerBias) {}
    // ICP between the two newest keyframes, of a loop closure's refinement
    // and of the proximity search, with the map poses of both keyframes.
    virtual void publishConsecutiveIcp(
        const IcpResult &result, const util::SE3 &firstPose, const util::SE3 &secondPose) {}
    virtual void publishLoopClosureIcp(
        const IcpResult &result, const util::SE3 &firstPose, const util::SE3 &secondPose) {}
    virtual void publishProximityIcp(
        const IcpResult &result, const util::SE3 &firstPose, const util::SE3 &secondPose) {}
    // One observation of the map optimiser: three vectors, a value, a
    // number and a flag.
    virtual void publishObservation(const Eigen::Vector3d &first, const Eigen::Vector3d &second,
        const Eigen::Vector3d &third, float value, int number, bool flag) {}
    virtual void publishLoopClosure(
        const Eigen::Vector3d &fromPosition, const Eigen::Vector3d &toPosition, double weight) {}
    virtual void publishReRecognition(const ReRecognitionResult &result, bool loopClosureFlag) {}
    virtual void reportLoopClosureStage(LoopClosureStage stage) {}
    // An absolute-pose prior of a keyframe with the keyframe's map pose.
    virtual void publishAbsolutePose(const KeyFramePrior &prior, const Eigen::Matrix4d &keyFramePose) {}
    virtual void publishLandmark(const Eigen::Matrix4d &pose) {}
    virtual void publishMarker(const Eigen::Matrix4d &landmarkPose, const Eigen::Matrix4d &observationPose, bool valid) {}
    virtual void publishChannelImage(int channel, const cv::Mat &image) {}
    // The frame set's optional image record and the number stored beside it.
    virtual void publishImage(std::shared_ptr<const void> image, int value) {}
    virtual void publishFrames(const std::vector<tracker::FrameImpl *> &frames, std::int32_t keyFrameId) {}
    virtual void beginMap(const Map &map) {}
    virtual void endMap() {}
};

} // namespace slam
} // namespace kelvaro

#endif
