#ifndef KELVARO_ODOMETRY_VISUAL_TRACK_TRIANGULATION_HPP
#define KELVARO_ODOMETRY_VISUAL_TRACK_TRIANGULATION_HPP

// Triangulation of one feature track over the trail cameras that observed it,
// with the derivatives of the world point with respect to every camera pose
// and the camera-IMU time shift. The kernels never touch the filter.

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual/trail_camera_pose.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;

enum class TriangulationStatus : std::uint8_t {
    OK = 0,
    KNOWN_POINT = 1, // not returned by a kernel: the caller already has the point
    INITIALIZATION_FAILED = 2,
    BEHIND_CAMERA = 3,
    ILL_CONDITIONED = 4,
    NOT_CONVERGED = 5,
    DISTANCE_OUT_OF_RANGE = 6, // not returned by a kernel: set by the caller's distance check
    AT_ANCHOR_CENTRE = 7,
};

// Gauss-Newton settings.
struct GaussNewtonTriangulationSettings {
    double convergenceTolerance = 0.01; // relative cost change that ends the iteration
    double costScale = 11.0;            // the cost is 0.5 S / costScale²
    double minReciprocalCondition = 1e-8;
    unsigned maxIterations = 10;
};

struct TrackTriangulationInput {
    std::vector<SelectedFrame> trailFrames;
    const std::vector<Eigen::Vector2d> &points;     // normalised, one per camera record
    const std::vector<Eigen::Vector2d> &pointVelocities; // per second
    const std::vector<TrailCameraPose> &cameraPoses; // record 0 is the anchor
    // 1: the first half of the records are the first camera's frames, the
    // second half the same frames in the second camera; else one sequence.
    std::uint32_t observationLayout = 2;
    bool useStereoKernel = false;
    bool withJacobian = false;
    bool withTimeShift = false;
};

struct TrackTriangulationResult {
    Eigen::Vector3d point = Eigen::Vector3d::Zero(); // world
    // Per camera record: d point / d position (3x3) and d point / d(w, x, y, z) (3x4).
    std::vector<Eigen::Matrix3d> positionJacobians;
    std::vector<Eigen::Matrix<double, 3, 4>> orientationJacobians;
    Eigen::Vector3d timeShiftJacobian = Eigen::Vector3d::Zero();
};

// Scratch of the kernels, sized once from the trail length.
struct VisualUpdateWorkspace {
    explicit VisualUpdateWorkspace(const Parameters &parameters);

    const Parameters &parameters;
    GaussNewtonTriangulationSettings gaussNewton;
    Eigen::MatrixXd gradientDerivatives; // 3 x (14n + 15): d g / d column
    Eigen::MatrixXd normalDerivatives;   // 3 x (42n + 45): d H / d column, 3x3 blocks
    Eigen::MatrixXd estimateDerivatives; // 3 x (7N + 1): d θ / d column
    // Stereo fusion.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::set<int> usedTrailIndices;
    Eigen::MatrixXd rightHandSideDerivatives; // 3 x (7m + 1)
    Eigen::MatrixXd informationDerivatives;   // 3 x 3(7m + 1)
};

// Picks the stereo-fusion, midpoint or Gauss-Newton kernel and runs it. Its
// derivatives are with respect to the trail poses (a quaternion moves its
// camera centre through the lever arm), whatever the kernel holds fixed. A
// point or derivative that is not finite is reported as ILL_CONDITIONED.
TriangulationStatus triangulateTrackWithDerivatives(
    VisualUpdateWorkspace &workspace,
    const TrackTriangulationInput &input,
    TrackTriangulationResult &result);

TriangulationStatus triangulateTrackGaussNewton(
    VisualUpdateWorkspace &workspace,
    const TrackTriangulationInput &input,
    TrackTriangulationResult &result);

TriangulationStatus triangulateTrackMidpoint(
    const TrackTriangulationInput &input,
    TrackTriangulationResult &result);

TriangulationStatus triangulateTrackStereoFusion(
    VisualUpdateWorkspace &workspace,
    const TrackTriangulationInput &input,
    TrackTriangulationResult &result);

} // namespace odometry
} // namespace kelvaro

#endif
