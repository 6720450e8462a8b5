#ifndef KELVARO_SLAM_MAP_RECORDS_HPP
#define KELVARO_SLAM_MAP_RECORDS_HPP

// The records a SLAM map holds: keyframes, map points, the observations that
// join them, links between consecutive keyframes, loop closures, per-keyframe
// priors and side records, marker landmarks and the descriptors kept per map
// point; with the small operations on them.
//
// Conventions: a pose is a util::SE3 applying R(q) p + t, composed a * b with
// b first. A keyframe's pose carries its reference frame (the primary camera
// on the SLAM service path, the IMU on the factor-graph path) into the map; a
// camera's pose carries the keyframe's reference frame into the camera frame.
// Ids are chosen by the module that creates a record; the map never
// allocates one. Keyframe id 0 is never used.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/inlined_vector.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "aft/dense_prior_record.hpp"
#include "aft/imu_factor.hpp"
#include "aft/rolling_shutter_motion.hpp"
#include "aft/vio_factor_record.hpp"
#include "slam/map/track_association.hpp"
#include "slam/map/variable_id.hpp"
#include "tracker/descriptor_set.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace util {
struct PointCloud;
}
namespace slam {

class Map;

struct KeyFrame {
    std::uint32_t id = 0;
    // Input frame set the keyframe was made from; -1 on the factor-graph VIO side.
    std::int32_t frameNumber = -1;
    double time = 0; // seconds
    // The odometry's pose when the keyframe was made, carried into the map
    // frame; map optimisation does not move it.
    util::SE3 vioPose;
    // Keyframe-to-map pose: what optimisation changes and map transforms move.
    util::SE3 pose;
    // The keyframe before this one in the chain; points into the map's
    // keyframe table, null for the first.
    KeyFrame *previous = nullptr;
    std::shared_ptr<util::PointCloud> pointCloud;
};

struct MapPoint {
    std::uint32_t id = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // map frame, metres
};

// One camera's sighting, in that camera's model coordinates (what the model's
// fromPixel gives for an image pixel), not raw pixels.
struct PixelObservation {
    std::int32_t cameraId = 0;
    float x = 0;
    float y = 0;
};

using PixelObservations = absl::InlinedVector<PixelObservation, 2>;

// Keyframe k observing map point m; one record per (k, m).
struct KeyFrameObservation {
    std::uint32_t mapPointId = 0;
    // Distance from the camera centre along the first pixel's ray (metres);
    // negative: no depth.
    float depth = -1.0f;
    // The depth is a measurement: optimisers add a residual with depth.
    bool depthMeasured = false;
    // One per camera, in the order added. A rig's one or two beside the
    // record, not behind another pointer: every window adjustment reads
    // them all.
    PixelObservations pixels;
};

// Sums over the pose-trail samples between two keyframes: a 3x3 orientation
// block (0-8) and a 3x3 position block (9-17), both row by row.
using LinkStatistics = std::array<float, 18>;

// The VIO sample that made a keyframe.
struct ImuReading {
    float gyroscope[3] = {0, 0, 0};
    float accelerometer[3] = {0, 0, 0};
};

// The constraint between two consecutive keyframes (from, to). Every payload
// is present; only the one of the link's kind is meaningful.
struct KeyFrameLink {
    enum class Kind : std::uint32_t {
        None = 0, // a record just created by the map
        RelativePose = 1,
        ImuFactor = 2,
        RecoveredImuFactor = 3,
        VioFactor = 4,
    };

    Kind kind = Kind::None;
    // Carries points of keyframe `from`'s frame into keyframe `to`'s frame.
    util::SE3 relativePose;
    LinkStatistics statistics{};
    ImuReading imuReading;
    aft::NonLinearRecoveredImuFactor recoveredImuFactor;
    VioFactorRecord vioFactor;
};

// A loop closure from keyframe `from` to the older keyframe `to`.
struct LoopClosure {
    std::int32_t from = 0;
    std::int32_t to = 0;
    util::SE3 relativePose;
    LinkStatistics statistics{};
    // A variable of the constraint for the map optimiser.
    double weight = 1.0;
};

// An absolute pose at a time, as external or GNSS poses give it.
struct AbsolutePoseSample {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity(); // x, y, z, w
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
};

// A prior on a keyframe; kinds 2 and 3 carry no data, the kind selects it.
struct KeyFramePrior {
    enum class Kind : std::uint32_t {
        Unset = 0,
        AbsolutePose = 1,
        VelocityAndBiases = 2, // towards zero on the keyframe's velocity and biases
        VioPose = 3,           // holds the pose to the keyframe's vioPose
        Anchor = 4,            // velocity-and-bias prior of the first keyframe
    };

    Kind kind = Kind::Unset;
    // Kind 1 only.
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
    // Kind 4: the start's velocity (map frame, m/s) and its standard
    // deviation; a deviation of 0 holds the velocity to zero with the
    // configured initial velocity uncertainty (a start at rest).
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    double velocityStd = 0;
};

// A marker landmark (AprilTag).
struct Landmark {
    std::uint32_t id = 0;
    util::SE3 pose; // marker to map
    std::vector<Eigen::Vector3d> corners; // map frame, four per marker
};

// Keyframe k seeing landmark l in camera c; keyed by (k, l, c).
struct LandmarkObservation {
    std::int32_t landmarkId = -1;
    std::int32_t cameraIndex = 0;
    util::SE3 pose; // the camera in the marker frame, as this detection measured it
    std::vector<Eigen::Vector2f> corners; // camera c's model coordinates, in corner order
    bool hasDepth = false;
    std::vector<float> cornerDepths; // four, present only with hasDepth
    bool valid = false;              // passed the marker module's reprojection check
    float markerSize = 0;            // metres; 0 for a marker without a definition
    bool hasPose = false;
    Eigen::Vector2f center = Eigen::Vector2f::Zero();
};

// A keyframe's key points and descriptors, per camera, and the list of its
// key points tied to map points that the factor-graph keyframe creator keeps.
struct KeyFrameFeatures : DescriptorSource {
    std::vector<KeyPointAssociation> associations;
};

// Velocity (map frame), gyroscope bias, accelerometer bias: the optimiser's
// 9-double block.
struct VelocityAndBiases {
    std::array<double, 9> values{};

    double *data() { return values.data(); }
    Eigen::Map<Eigen::Vector3d> velocity() { return Eigen::Map<Eigen::Vector3d>(values.data()); }
    Eigen::Map<const Eigen::Vector3d> velocity() const { return Eigen::Map<const Eigen::Vector3d>(values.data()); }
    Eigen::Map<Eigen::Vector3d> gyroscopeBias() { return Eigen::Map<Eigen::Vector3d>(values.data() + 3); }
    Eigen::Map<Eigen::Vector3d> accelerometerBias() { return Eigen::Map<Eigen::Vector3d>(values.data() + 6); }
};

// Kept with each stored descriptor.
struct KeyPointRecord {
    // Unit viewing direction from the observing camera's centre to the map
    // point, map frame.
    float direction[3] = {0, 0, 0};
    float size = 0;
    // ln(distance / (focal length * size)); -1 when unknown.
    float logDistanceRatio = -1.0f;
};

// The descriptors kept for one map point: descriptor i occupies bytes
// [i * length, (i + 1) * length); `order` lists them as the map point's
// descriptor list.
struct DescriptorStore {
    std::uint32_t mapPointId = 0;
    std::uint64_t descriptorLength = 0;
    std::vector<KeyPointRecord> keyPoints;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> order;
};

class DescriptorObservationBase {
public:
    virtual ~DescriptorObservationBase() = default;
};

// A descriptor with its key point record.
class DescriptorObservation : public DescriptorObservationBase {
public:
    virtual const std::uint8_t *data() const = 0;

    KeyPointRecord keyPoint;
};

// One stored descriptor as the map hands it out. The bytes stay valid until
// the next add to or clear of that map point's store.
class DescriptorObservationView : public DescriptorObservation {
public:
    DescriptorObservationView(const KeyPointRecord &record, const std::uint8_t *bytes) : bytes(bytes) {
        keyPoint = record;
    }
    const std::uint8_t *data() const override { return bytes; }

private:
    const std::uint8_t *bytes;
};

// previous := null, pointCloud := empty.
void resetKeyFrameReferences(KeyFrame &keyFrame);
// Every field; the point cloud becomes shared by both.
void copyKeyFrameRecord(const KeyFrame &source, KeyFrame &target);
void copyMapPointPosition(const MapPoint &source, MapPoint &target);
void copyKeyFrameObservation(const KeyFrameObservation &source, KeyFrameObservation &target);
void copyLandmark(const Landmark &source, Landmark &target);
void copyLandmarkObservation(const LandmarkObservation &source, LandmarkObservation &target);
// A fresh observation: mapPointId 0, depth -1, no measured depth, no pixels.
void initMapPointDepthRecord(KeyFrameObservation &observation);

KeyFrameLink makeKeyFrameLinkKind1(const util::SE3 &relativePose, const LinkStatistics &statistics);
KeyFrameLink makeKeyFrameLinkKind2(const ImuReading &imuReading);
KeyFrameLink makeKeyFrameLinkKind3(const aft::NonLinearRecoveredImuFactor &factor);
KeyFrameLink makeKeyFrameLinkKind4(const VioFactorRecord &factor);
void copyKeyFrameLink(const KeyFrameLink &source, KeyFrameLink &target);
// Exchanges every field: how a link built locally moves into the record that
// Map::addLink returns.
void swapKeyFrameLink(KeyFrameLink &a, KeyFrameLink &b);
util::SE3 getLinkPose(const KeyFrameLink &link);
LinkStatistics getLinkStatistics(const KeyFrameLink &link);
ImuReading *linkImuReading(KeyFrameLink &link);
aft::NonLinearRecoveredImuFactor *linkRecoveredImuFactor(KeyFrameLink &link);
VioFactorRecord *linkVioFactor(KeyFrameLink &link);

// The leading 32-bit field: a keyframe's or map point's id, a prior's kind.
std::uint32_t getRecordId(const KeyFrame &record);
std::uint32_t getRecordId(const MapPoint &record);
std::uint32_t getRecordId(const KeyFramePrior &record);

KeyFramePrior makeKeyFramePriorKind1(const AbsolutePoseSample &sample);
KeyFramePrior makeKeyFramePriorKind2();
KeyFramePrior makeKeyFramePriorKind3();
KeyFramePrior makeKeyFramePriorKind4();
// hasOrientation := false (how a fresh prior starts).
void clearPriorFlag(KeyFramePrior &prior);

// The 3D point (map frame) of an observation with depth, seen from a
// keyframe at `keyFramePose`: the first pixel's bearing in its camera's model,
// scaled by the depth and carried through the camera and keyframe poses.
// False without a usable depth (zero, negative or not finite) or when the
// model cannot unproject the pixel.
// Throws "Kelvaro error: x:16" for an observation with depth and no pixel, and
// std::out_of_range for an unknown camera.
bool computeMapPointFromDepth(
    const KeyFrameObservation &observation, const Map &map, const util::SE3 &keyFramePose, Eigen::Vector3d &out);

// Replaces the links a-b and b-c by one relative-pose link a-c (the b-c
// motion after the a-b motion, statistics added) and removes keyframe b.
// std::out_of_range when either link is missing.
KeyFrameLink &mergeConsecutiveKeyFrameLinks(std::int32_t a, std::int32_t b, std::int32_t c, Map &map);

} // namespace slam
} // namespace kelvaro

#endif
