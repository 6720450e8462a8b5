#ifndef KELVARO_SLAM_MAP_OPTIMIZER_IMPL_HPP
#define KELVARO_SLAM_MAP_OPTIMIZER_IMPL_HPP

// The map optimiser's state and the weight helpers of its problem set-up,
// shared by its two source files (operations, problem set-up) and by tests.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "aft/noise_parameters.hpp"
#include "aft/problem_adapter.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/map_slice.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace slam {

struct KeyFrameMotion;

namespace map_optimizer_weights {

// A residual weight W of an information matrix M: the kernels weight the raw
// error e as W e, so the cost eᵀ Wᵀ W e needs Wᵀ W = M. Stored in records
// column by column, as Eigen keeps it.
using Matrix6f = Eigen::Matrix<float, 6, 6>;

// The weight W (WᵀW = M) of the 6x6 information M whose position block is
// P / α² and whose orientation block is the identity times ‖O‖_F / β².
// W is upper triangular (the transposed Cholesky factor of M). A singular M
// (statistics summed over few samples) gets the square root of its
// positive part, so that an unconstrained direction has no weight instead
// of a non-finite one.
Matrix6f squareRootInformation(const Eigen::Matrix3f &orientation, const Eigen::Matrix3f &position, float alpha,
    float beta);
// The same square root of any symmetric positive semi-definite 6x6 matrix.
Matrix6f squareRootOf(const Eigen::Matrix<double, 6, 6> &information);
// diag(1/σ, 1/σ, (|t(T2 T1⁻¹)| / s) / σ): the weight of a depth-measured
// observation, whose depth error grows with the stereo baseline.
Eigen::Matrix3f stereoDepthWeight(const util::SE3 &first, const util::SE3 &second, float sigma, float baselineScale);
// The rotation R taking the ray of a normalised point onto the optical
// axis, and the inverse range 1 / max(depth, floor).
std::pair<Eigen::Matrix3f, float> bearingFrame(const Eigen::Vector2d &point, float depth, float floor);
// Two unit vectors perpendicular to the unit vector v.
std::pair<Eigen::Vector3f, Eigen::Vector3f> upDirectionBasis(const Eigen::Vector3f &v);

} // namespace map_optimizer_weights

class MapOptimizerImpl final : public MapOptimizer {
public:
    MapOptimizerImpl(const odometry::Parameters &parameters, int requestedKind);

    OptimizationStatus optimize(Map &map, const MapSlice &slice) override;
    bool marginalize(Map &map, const MapSlice &slice, const std::vector<std::uint64_t> &variables,
        float regularization, DensePriorRecord &output) override;
    void reprojectionOutliers(const Map &map, const ObservationCallback &callback) override;
    void odometryLinkValidity(const Map &map, const LinkCallback &callback) override;
    void landmarkOutliers(const Map &map, const LandmarkCallback &callback) override;
    void forEachDebugObservation(const Map &map, const DebugCallback &callback) override;
    void adapterPassThrough(int a, int b, int c) override;
    double evaluate(Map &map, const MapSlice &slice, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
        Eigen::MatrixXd *normalMatrix, Eigen::VectorXd *rightHandSide) override;
    MapOptimizerBackEnd backEndKind() const override { return backEnd; }

private:
    using ResidualId = ProblemAdapter::ResidualId;

    struct ObservationRecord {
        std::int32_t keyFrameId;
        std::int32_t mapPointId;
        std::int32_t cameraId;
        bool depthMeasured;
        ResidualId handle;
    };
    struct LandmarkRecord {
        std::int32_t keyFrameId;
        std::int32_t landmarkId;
        std::int32_t cameraId;
        std::vector<ResidualId> handles;
    };
    struct LinkRecord {
        std::int32_t fromKeyFrameId;
        std::int32_t toKeyFrameId;
        ResidualId handle;
    };
    // One variable block of the problem and its values before a solve.
    struct SavedBlock {
        double *values;
        int size;
        std::size_t offset;
    };

    // Turns the map (or the slice of it) into the adapter's problem; the
    // velocity-and-bias blocks of the keyframes in `marginalised` are put
    // with the poses.
    void setProblem(Map &map, const MapSlice *slice, const std::unordered_set<std::int32_t> *marginalised);
    void addLinkFactor(Map &map, KeyFrame &keyFrame, KeyFrameLink &link);
    ResidualId addRelativePoseConstraint(KeyFrame &a, KeyFrame &b, const util::SE3 &relativePose,
        const LinkStatistics &statistics, double *weightVariable);
    ResidualId addObservationResidual(Map &map, KeyFrame &keyFrame, const KeyFrameMotion *motion, double *point,
        std::int32_t cameraId, const Eigen::Vector2f &pixel, bool depthMeasured, float depth,
        bool pointChecked = false);
    // `pointChecked`: the point is known to be off the camera's image plane.
    static bool observationUsable(const KeyFrame &keyFrame, const Camera &camera, const double *point,
        const Eigen::Vector2f &pixel, bool depthMeasured, float depth, bool pointChecked);
    // The point (finite) is off the observing camera's image plane, where
    // its projection is defined.
    static bool pointOffImagePlane(const KeyFrame &keyFrame, const Camera &camera, const double *point);
    static bool pointOffImagePlane(
        const util::PointTransform &inverseKeyFramePose, const util::PointTransform &cameraPose, const double *point);
    void addPosePrior(KeyFrame &keyFrame, const util::SE3 &measured, const map_optimizer_weights::Matrix6f &weight);
    void addGravityPrior(KeyFrame &keyFrame, float weight);
    // Remembers a block of the problem so that a failed solve can be undone
    // (constant orientations too: a back end may renormalise them).
    void track(double *values, int size);
    void saveTrackedValues();
    bool trackedValuesFinite() const;
    void restoreTrackedValues();

    // A copy: the optimiser may outlive the record it was made from.
    const odometry::ParametersSlam parameters;
    NoiseParameters noise;
    std::unique_ptr<ProblemAdapter> adapter;
    MapOptimizerBackEnd backEnd = MapOptimizerBackEnd::Ceres;
    std::unordered_set<std::int32_t> marginaliseSet;

    // Problem of the last setProblem.
    MapSlice slice;
    // Refilled on every set-up: a flat set, without a heap node per variable.
    struct VariableIdHash {
        std::size_t operator()(const VariableId &v) const { return absl::Hash<std::uint64_t>()(v.packed()); }
    };
    absl::flat_hash_set<VariableId, VariableIdHash> inProblem;
    std::vector<ObservationRecord> observationRecords;
    // The problem's map's removal stamp when its observations were recorded.
    std::uint64_t observationRecordsStamp = 0;
    std::vector<LandmarkRecord> landmarkRecords;
    std::vector<LinkRecord> odometryLinkRecords;
    // The model projection of every camera whose model has intrinsics, and
    // the cameras whose intrinsics are variables of this problem.
    std::unordered_map<std::int32_t, ProjectionHook> projectionFunctions;
    std::unordered_set<std::int32_t> variableIntrinsics;
    // The problem's keyframes by id (from the smallest) and the observers of
    // one map point, rebuilt by every setProblem.
    struct ProblemKeyFrame {
        KeyFrame *keyFrame = nullptr;
        const KeyFrameMotion *motion = nullptr;
        // Of the keyframe's pose: every observation's check uses it.
        util::PointTransform inversePose;
    };
    struct PointObserver {
        KeyFrame *keyFrame;
        const KeyFrameMotion *motion;
        const KeyFrameObservation *observation;
    };
    std::vector<ProblemKeyFrame> problemKeyFrames;
    // The cameras of the problem by id, with what their observations need.
    struct ProblemCamera {
        Camera *camera = nullptr;
        bool variableIntrinsics = false;
        const ProjectionHook *projection = nullptr;
        // The camera's pose, for the check of every observation.
        util::PointTransform pose;
    };
    // A camera as the table has it, or else from the map when asked for (a
    // camera the map lacks fails there, as it always did).
    struct ProblemCameraView {
        Camera *known;
        Map *map;
        std::int32_t id;
        bool variableIntrinsics;
        const ProjectionHook *projection;
        Camera &camera() const { return known != nullptr ? *known : map->camera(id); }
    };
    ProblemCameraView problemCamera(Map &map, std::int32_t cameraId);
    // The pose of a camera as problemCamera finds it.
    util::PointTransform problemCameraPose(Map &map, std::int32_t cameraId);
    std::vector<ProblemCamera> problemCameras;
    std::vector<PointObserver> pointObservers;
    DensePriorRecord densePriorCopy;
    std::vector<double *> densePriorBlocks;
    Eigen::Matrix3f stereoWeight = Eigen::Matrix3f::Zero();
    std::vector<SavedBlock> savedBlocks;
    std::vector<double> savedValues;
};

} // namespace slam
} // namespace kelvaro

#endif
