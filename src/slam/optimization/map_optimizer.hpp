#ifndef KELVARO_SLAM_MAP_OPTIMIZER_HPP
#define KELVARO_SLAM_MAP_OPTIMIZER_HPP

// The one gateway from a SLAM map to an optimisation back end: builds the
// problem of a map slice (poses, velocities and biases, map points and
// cameras with their reprojection, motion, prior and gauge residuals) on
// Ceres Solver or on the own solver, solves or marginalises it, and answers
// which residuals of the last problem were outliers. Parameter blocks point
// straight into the map's records, so a solve changes the map in place; a
// solve that fails leaves the map as it was before it.
//
// Each optimising component owns its own instance. Threads: none; one
// thread at a time, and callbacks run inside the query that calls them.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "aft/dense_prior_record.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

class Map;
class MapSlice;

// The result of every map optimisation, with the values the callers
// compare against.
enum class OptimizationStatus : int {
    Optimized = 0,        // the cost decreased
    NotOptimized = 1,     // nothing done, selection too small, or no decrease
    NumericalFailure = 2, // the solve failed; the map is as before it
};

// Back ends by the kind a caller asks for.
enum class MapOptimizerBackEnd : int {
    Ceres = 1,
    OwnSchur = 3,        // own problem whose optimiser reports solver type 1
    OwnSecondSolver = 4, // own problem whose optimiser reports solver type 2
};

class MapOptimizer {
public:
    // One residual as an inspection tool would draw it; this optimiser
    // reports none.
    struct DebugObservation {
        std::int32_t keyFrameId = -1;
        std::int32_t mapPointId = -1;
        std::int32_t cameraId = -1;
        Eigen::Vector2f residual = Eigen::Vector2f::Zero();
    };

    using ObservationCallback =
        std::function<void(std::int32_t keyFrameId, std::int32_t mapPointId, std::int32_t cameraId, bool outlier)>;
    using LandmarkCallback =
        std::function<void(std::int32_t keyFrameId, std::int32_t landmarkId, std::int32_t cameraId, bool outlier)>;
    using LinkCallback = std::function<void(std::int32_t fromKeyFrameId, std::int32_t toKeyFrameId, bool valid)>;
    using DebugCallback = std::function<void(const DebugObservation &)>;

    virtual ~MapOptimizer() = default;

    // Optimises the slice's variables of `map` (the whole map, nothing fixed,
    // for an empty slice). On NumericalFailure, also when an optimised value
    // is not finite, every variable of the problem holds its value from
    // before the call.
    virtual OptimizationStatus optimize(Map &map, const MapSlice &slice) = 0;
    // Marginalises the listed variables (packed VariableId words; keyframes
    // only, else "Kelvaro error: x:1073") into `output`; own back end only.
    virtual bool marginalize(Map &map, const MapSlice &slice, const std::vector<std::uint64_t> &variables,
        float regularization, DensePriorRecord &output) = 0;
    // For each map-point observation residual of the last problem whose
    // observation the map still holds, in creation order: outlier when its
    // mean squared weighted residual per component exceeds
    // slamOutlierThreshold². The callback may remove observations.
    virtual void reprojectionOutliers(const Map &map, const ObservationCallback &callback) = 0;
    // For each odometry link of the last problem: valid when twice its cost
    // is at most mapOptimizerOutlierThreshold.
    virtual void odometryLinkValidity(const Map &map, const LinkCallback &callback) = 0;
    // For each marker observation of the last problem still in the map:
    // outlier when one of its corner residuals costs more than
    // slamOutlierThreshold².
    virtual void landmarkOutliers(const Map &map, const LandmarkCallback &callback) = 0;
    virtual void forEachDebugObservation(const Map &map, const DebugCallback &callback) = 0;
    virtual void adapterPassThrough(int a, int b, int c) = 0;
    // Builds the slice's problem and evaluates it as the back end does
    // (outputs filled when non-null); returns the total cost.
    virtual double evaluate(Map &map, const MapSlice &slice, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
        Eigen::MatrixXd *normalMatrix, Eigen::VectorXd *rightHandSide) = 0;
    virtual MapOptimizerBackEnd backEndKind() const = 0;
};

// Requested kinds: 0 Ceres Solver, or the own problem with `useOwnSolver`;
// 1 Ceres Solver; 2 and 3 the own problem with optimiser type 0 and 1; 4 the
// own problem with optimiser type 2 (refused by the optimiser factory).
// Another kind throws "Kelvaro error: built without support <kind>".
// Optimising camera intrinsics (`optimizeCameras` with `slamMultiCamera`
// and a camera model with intrinsics) on the own problem is refused here.
// Writes the `useVioAbsolutePrior` warning once per optimiser when it is
// combined with `useAbsolutePosePrior` or `useLandmarks`.
std::unique_ptr<MapOptimizer> makeMapOptimizer(const odometry::Parameters &parameters, int requestedKind);

} // namespace slam
} // namespace kelvaro

#endif
