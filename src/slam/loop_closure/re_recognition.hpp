#ifndef KELVARO_SLAM_RE_RECOGNITION_HPP
#define KELVARO_SLAM_RE_RECOGNITION_HPP

// Recognition of places mapped long before: the map points of a keyframe are
// matched to map points outside its local map (by reprojection from a pose
// guess, or by descriptors, a pose RANSAC and a reprojection search from the
// RANSAC pose), the matches are checked by a second RANSAC, and the older
// keyframe that most matches vote for is the recognised place. Loop closure
// and relocalisation build on the matches and the estimated pose.
//
// One thread per instance: the sets and lists are members reused between
// calls.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "slam/map/debug_publisher.hpp"
#include "slam/loop_closure/loop_closure_ransac.hpp"
#include "util/se3.hpp"

namespace cv {
class Mat;
}

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

class Map;
struct Camera;
struct KeyFrame;

struct ReRecognitionResult {
    // The older keyframe with the most votes (points into the map's
    // keyframe table); null when nothing was recognised.
    KeyFrame *matchedKeyFrame = nullptr;
    // One-to-one: query = the keyframe's map point, train = the older one.
    std::vector<cv::DMatch> matches;
    // The descriptor path's RANSAC; a copy of the final one once that passes.
    LoopClosureRansac::Result ransac;
    LoopClosureRansac::Result finalRansac;
    bool foundByPoseGuess = false;
    // The keyframe's map pose at the start; on success the pose the final
    // RANSAC found for it.
    util::SE3 pose;
    // Filled only while a debug publisher is set; zeroed at every start.
    DebugPublisher::CurrentLoopClosureStats statistics;
};

class ReRecognition {
public:
    using Result = ReRecognitionResult;

    // Reads the loop-closure keys (`loopClosureMinTimeSeparation`,
    // `reprojectionMaxDescriptorDistance`, `loopClosureRansacMinInliers`,
    // `reRecognitionMinMatches`, `reRecognitionMinInliers`,
    // `reRecognitionMinVotes`). The parameters and the publisher (may be
    // null) must outlive the object.
    static std::unique_ptr<ReRecognition> create(const odometry::Parameters &parameters, DebugPublisher *debugPublisher);
    virtual ~ReRecognition() = default;

    // Candidates: the map points of keyframes older than the loop time
    // separation that share fewer than 50 points with the keyframe, that it
    // does not observe itself, that have descriptors, lie in front of
    // `camera` and were seen from within the descriptors' viewing angle of
    // where it is now. Then the matching: with tryPoseGuess, reprojection
    // from the keyframe's map pose first; with tryDescriptors, descriptor
    // matching, RANSAC and reprojection from its pose. Only the keyframe's
    // sightings in `camera` take part. `keyFrame` may be the pending one.
    virtual void matchMapPointsOutsideLocalMap(Map &map, const KeyFrame &keyFrame, const Camera &camera,
        bool tryPoseGuess, bool tryDescriptors, Result &result) = 0;
    // The keyframe against every map point with descriptors, by descriptors.
    virtual void relocalizeInWholeMap(Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &result) = 0;
    // Keyframes with ids below `keyFrameId` were loaded from a map of an
    // earlier session: their times come from another clock, so they count
    // as older than the loop time separation (candidates and votes).
    virtual void setLoadedKeyFramesBelow(std::int32_t keyFrameId) = 0;
    // Whether an inspection tool should mark the map point: never.
    virtual bool debugMapPointFlag(std::int32_t mapPointId) = 0;
    // The image, unchanged (nothing is drawn).
    virtual cv::Mat debugImage(const cv::Mat &image) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
