#ifndef CAMCALIB_CALIBRATION_CAM_CALIB_STATE_HPP
#define CAMCALIB_CALIBRATION_CAM_CALIB_STATE_HPP

// The state of one camera calibration run and its camera phase, in the
// order the driver calls them: setDataset, detectCorners, initCamIntrinsics,
// initCamPoses, initCamExtrinsics, initPosesOptimization, then
// optimizePosesStep per iteration. The corner and initial-pose maps can be
// cached in `cache_prefix` ("detected_corners.cereal", "init_poses.cereal").
//
// Failures follow the calibration convention ("Kelvaro ERROR: " line, then
// std::runtime_error "Kelvaro <message>"). Everything runs on the caller's
// thread; corner detection uses worker threads of its own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "camcalib/calibration/calibration_pattern.hpp"
#include "camcalib/calibration/detected_corners.hpp"
#include "camcalib/calibration/initial_camera_pose.hpp"
#include "camcalib/io/dataset_io.hpp"
#include "camcalib/optimization/poses_optimize.hpp"

namespace camcalib {

// The options of one camera-phase step.
struct CamOptArgs {
    bool optimize_intrinsics = true;
    bool optimize_full_extrinsics = true;
    double huber_threshold = 4.0;   // pixels
    double stop_threshold = 1e-8;   // pixels: change of the mean reprojection error
};

// Every target corner projected into one image with the current estimate.
struct ProjectedCorners {
    std::vector<Eigen::Vector2d> points; // index = corner id
    std::vector<bool> valid;             // the projection succeeded
};

using ProjectedCornerMap = std::map<FrameCameraKey, ProjectedCorners>;

class CamCalibState {
public:
    // `pattern` must not be null. `cachePrefix` is empty (no caches) or a
    // folder ending with "/".
    CamCalibState(bool verbose, uint32_t minInliers, const std::string &cachePrefix,
        std::shared_ptr<CalibrationPattern> pattern, const std::string &camTypes);
    virtual ~CamCalibState() = default;

    void setDataset(std::shared_ptr<VioDataset> dataset);
    // Total accepted corners; 0 (after "Failed to detect any corners.")
    // when none was found.
    uint64_t detectCorners();
    // Fails when the image size is not positive, a camera type is unknown or
    // their count does not fit, a base calibration has another camera count,
    // or a camera has no image to start from.
    void initCamIntrinsics();
    void initCamPoses(const Calibration<double> &calibration);
    void initCamExtrinsics();
    // Fails with "Initializing optimization failed: Only invalid frames."
    // when no image has a good initial pose.
    void initPosesOptimization();
    // One step; true when converged or when there is no optimiser.
    bool optimizePosesStep(const CamOptArgs &options, bool print, const std::string &prefix);
    void computePoseProjections();

    // The calibration being estimated (null before initCamIntrinsics).
    std::shared_ptr<Calibration<double>> calibration() const { return poses_opt ? poses_opt->calibration : nullptr; }

    bool verbose;
    uint32_t min_inliers;
    uint64_t min_pose_corners = 9;
    std::shared_ptr<VioDataset> dataset;
    std::string cache_prefix;
    std::shared_ptr<CalibrationPattern> pattern;
    std::string cam_types_text;
    CornerMap corners;
    CornerMap rejected_corners;
    ProjectedCornerMap reprojected_corners;
    InitialPoseMap initial_poses;
    std::shared_ptr<PosesOptimization> poses_opt;
    // Per camera, the focal length the pattern views show (pixels; 0: none
    // found), estimated when the run starts from a base calibration.
    std::vector<double> pattern_focal_lengths;
    // Called between images of the corner detection; what it throws ends it.
    std::function<void()> check_interrupt;

private:
    // The intrinsics of the first image of `camera` whose pattern lines give them.
    bool estimateFromLines(std::size_t camera, int width, int height, Eigen::Vector4d &result) const;
};

// The totals of one optimisation step, as both phases report them.
struct StepTotals {
    double error = 0;        // robust error
    int points = 0;
    double reprojection = 0; // sum of reprojection errors, pixels
    long long milliseconds = 0;
};

// Pieces of the steps' console report shared by the camera and camera-IMU
// phases: each camera's intrinsics and IMU-to-camera matrix; the totals line
// with the convergence banner and closing rule; the progress line that the
// next step overwrites (no line end).
void printStepCameras(const Calibration<double> &calibration, std::size_t cameras);
void printStepTotals(const StepTotals &totals, bool converged);
void printStepProgress(const std::string &prefix, const StepTotals &totals);

// Keeps the entries whose translation is longer than 1 mm (an identity pose
// never was estimated); prints "Removed k/n invalid poses." when some went.
void removeInvalidPoses(InitialPoseMap &poses);

} // namespace camcalib

#endif
