#ifndef KELVARO_SLAM_SLAM_HPP
#define KELVARO_SLAM_SLAM_HPP

// The SLAM service and the records it exchanges with the odometry: one frame
// offered to SLAM (Input) and what SLAM returns for it (Result). Both are
// plain records, pooled and refilled by their owners; once an input is
// submitted only SLAM reads it.

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/map/map_records.hpp"
#include "slam/map/pose_sample.hpp"
#include "tracker/descriptor_observation_store.hpp"
#include "tracker/track.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace reconstruction {
class Mesh;
}
namespace tracker {
class FrameSet;
}
namespace slam {

class DebugPublisher;

// Threads: `process` and `setDebugPublisher` are called by one thread, the
// odometry's processing thread; the steps run on the service's own worker
// thread, or on that caller's thread when the service runs inline.
class Slam {
public:
    // One pose of the odometry's pose trail.
    struct PoseTrailEntry {
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
        Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
        // Motion statistics of the step to the next older entry (all zero in
        // the last entry), laid out as LinkStatistics.
        std::array<double, 18> statistics{};
        double time = 0; // seconds
        std::int32_t frameNumber = -1;
    };

    // A reused record keeps the fields its filler does not set.
    struct Input {
        std::shared_ptr<tracker::FrameSet> frameSet;
        // The tracker's tracks of the frame.
        std::vector<tracker::Feature> tracks;
        // Descriptors of the tracks; used only with one entry per track.
        DescriptorObservationStore descriptors;
        std::int32_t frameNumber = -1;
        // The tracker control marked the frame as a keyframe candidate
        // (factor-graph path).
        bool keyFrameCandidate = false;
        // A point cloud delivered with the frame; empty when none.
        util::PointCloud pointCloud;
        // The external pose at the frame time (factor-graph path).
        bool hasAbsolutePose = false;
        PoseSample absolutePose;
        // Newest first: entry 0 is the pose of this input's frame.
        std::vector<PoseTrailEntry> poseTrail;
        // The same external pose as a ready sample (EKF path).
        bool hasPrior = false;
        AbsolutePoseSample prior;
        // The odometry is following an external pose input.
        bool externalPoseActive = false;
        // Camera velocity (3) and angular velocity (3) at the frame time.
        std::array<double, 6> motion{};
    };

    struct Result {
        struct ObservationReference {
            std::uint64_t keyFrameIndex = 0;    // into keyFrames
            std::uint64_t observationIndex = 0; // into that keyframe's observations
        };
        struct MapPoint {
            std::int32_t id = 0;
            std::int32_t trackId = -1; // the odometry track it came from; -1 none
            Eigen::Vector3d position = Eigen::Vector3d::Zero(); // world frame
            std::vector<ObservationReference> observations;
        };
        struct Observation {
            std::uint64_t mapPointIndex = 0; // into mapPoints
            // Normalised image coordinates of the map point's first stored
            // observation in this keyframe.
            float x = 0;
            float y = 0;
        };
        struct KeyFrame {
            EIGEN_MAKE_ALIGNED_OPERATOR_NEW
            double time = 0;
            std::int32_t frameNumber = -1;
            Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
            std::vector<Observation> observations;
        };

        // The SLAM considers its map anchored.
        bool isLocalized = false;
        // The map optimisation of this step failed numerically.
        bool numericalFailure = false;
        std::vector<MapPoint> mapPoints;
        // Never empty after a step.
        std::vector<KeyFrame> keyFrames;
        // Latest mesh of the dense reconstruction; null when that is off.
        std::shared_ptr<reconstruction::Mesh> mesh;
        // ICP between the two newest keyframes succeeded in this step.
        bool icpSucceeded = false;
    };

    // The answer to one input. A pooled handle gets a fresh promise each time
    // it is handed out; an abandoned earlier promise reports a broken promise
    // to a future still held on it.
    struct AsyncResult {
        std::promise<std::shared_ptr<Result>> promise;
        std::future<std::shared_ptr<Result>> future;
    };

    // Queues the input (inline: runs its step) and returns at once with the
    // handle whose future delivers its result, or the error its step raised.
    // Inputs are processed one at a time in submission order. The caller
    // releases results and handles when done with them: at most 100 of each
    // exist ("Kelvaro error: Allocator `SLAM async result store` reached max
    // capacity: 100." from here, the same for "SLAM result store" through the
    // future).
    virtual std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) = 0;
    // Reaches the SLAM only when set before the first input is processed;
    // may be null.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;

    virtual ~Slam() = default;
};

} // namespace slam
} // namespace kelvaro

#endif
