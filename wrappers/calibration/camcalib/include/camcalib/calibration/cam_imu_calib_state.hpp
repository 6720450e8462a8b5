#ifndef CAMCALIB_CALIBRATION_CAM_IMU_CALIB_STATE_HPP
#define CAMCALIB_CALIBRATION_CAM_IMU_CALIB_STATE_HPP

// The camera-IMU phase of a calibration run: its options, the rotation
// alignment of a camera (or a motion-capture marker) with the gyroscope, the
// measurements it derives from the dataset (IMU rate, starting gravity), and
// the run's state object `CamImuCalibState`, which drives these with the
// camera phase's detections and initial poses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "camcalib/calibration/cam_calib_state.hpp"
#include "camcalib/calibration/detected_corners.hpp"
#include "camcalib/calibration/imu_samples.hpp"
#include "camcalib/calibration/initial_camera_pose.hpp"
#include "camcalib/optimization/spline_optimize.hpp"
#include "camcalib/utils/lie_group.hpp"

namespace camcalib {

// Options of one camera-IMU optimisation step, passed on unchanged.
struct CamImuOptArgs {
    bool optimize_intrinsics = false;
    bool pose_term = false;
    bool corner_term = true;
    bool optimize_time_offset = false;
    bool optimize_imu_scale = false;
    bool mocap_term = false;
    double huber_threshold = 4.0;
    double stop_threshold = 1e-8;
};

// Index of the gyroscope sample nearest to t, searched from index 1 (the
// first sample is never chosen); of equally near samples the earliest.
// Needs at least two samples.
std::size_t nearestGyroSample(const std::vector<GyroData> &gyro, int64_t t);

// The rotation Q that best maps the columns of `from` onto those of `to`
// (least squares over all 3x3 matrices, then the rotation of that matrix's
// quaternion). Not finite when the pairs do not determine it.
Eigen::Matrix3d rotationFromVelocityPairs(const Eigen::Matrix3Xd &from, const Eigen::Matrix3Xd &to);

// Rotation correction C of a camera's IMU-to-camera transform (apply as
// C * T_i_c): aligns the camera's angular velocities between consecutive
// frames with initial poses, expressed in the IMU frame with the current
// rotation R_i_c, with the nearest gyroscope samples; a pair without a
// gyroscope sample within 50 ms is left out. Fails with "No IMU data found.
// Use `--visual_only`." with fewer than two gyroscope samples, with "Too
// little camera-IMU data: ..." when fewer than three pairs remain or the
// rates turn about one axis only, and with "Failed to compute cam-IMU
// correction." when the rates still do not fix the rotation.
SE3d computeCamImuCorrection(const SO3d &R_i_c, uint64_t camera,
                             const std::vector<int64_t> &camera_timestamps,
                             const InitialPoseMap &initial_poses, const std::vector<GyroData> &gyro);

// Samples per second from the first 100 gyroscope intervals, or from all
// intervals of a shorter series. Fewer than two samples: "No IMU data
// found. Use `--visual_only`.".
double estimateImuRate(const std::vector<GyroData> &gyro);

// Gravity in the pattern frame from the accelerometer sample that ends the
// interval holding t (timestamp(k-1) <= t < timestamp(k), k >= 1), rotated
// by the IMU rotation at t. False when no interval holds t.
bool gravityFromAccel(const std::vector<AccelData> &accel, int64_t t, const SO3d &R_a_i,
                      Eigen::Vector3d &gravity);

// What the measurement loading of the camera-IMU phase reads from the
// camera phase and the dataset. Pointers do not own; none may be null.
struct CamImuMeasurementSources {
    const std::vector<int64_t> *frame_timestamps = nullptr; // image-set times, recording order
    const CornerMap *corners = nullptr;
    const InitialPoseMap *initial_poses = nullptr;           // pattern_from_camera per image
    const std::vector<AccelData> *accel = nullptr;
    const std::vector<GyroData> *gyro = nullptr;
    const std::vector<int64_t> *mocap_timestamps = nullptr;  // parallel to mocap_poses
    const std::vector<SE3d> *mocap_poses = nullptr;
    const std::vector<Eigen::Vector4d> *pattern_corners = nullptr;
};

// Loads the detections with at least `min_corners` corner ids in
// [t_min, t_max] that the IMU data covers (gyroscope samples on both sides,
// at most 0.1 s apart; the others are left out with a warning), one IMU pose
// per image time (from the lowest camera with an initial pose), the inertial
// and motion-capture samples of that range, the IMU rate and the starting
// gravity into `opt`, then initialises it. Instead of optimising from
// undefined values it fails, naming the cause, when no detection, fewer than
// ten covered image times, no initial pose or no accelerometer sample around
// a pose time is in the range, or when the span needs more spline knots
// than four per measurement.
void prepareSplineOptimization(SplineOptimization<5, double> &opt, const CamImuMeasurementSources &sources,
                               int min_corners, int64_t t_min, int64_t t_max);

// The state of a calibration run with its camera-IMU phase. After the
// camera phase the driver calls, in this order: setupSplineOptimization,
// initCamPoses (with calib_opt's calibration), initCamImuExtrinsics,
// initSplineTimeRange, initMocap (only with the motion-capture term), then
// optimizeStep per iteration until it returns true.
//
// Failures follow the calibration convention ("Kelvaro ERROR: " line, then
// std::runtime_error "Kelvaro <message>"). Everything runs on the caller's
// thread; nothing is locked.
class CamImuCalibState : public CamCalibState {
public:
    // `imuNoise`: accelerometer noise, gyroscope noise, accelerometer bias
    // and gyroscope bias standard deviations (m/s^2, rad/s, per sample).
    CamImuCalibState(bool verbose, uint32_t minInliers, const std::string &cachePrefix,
        std::shared_ptr<CalibrationPattern> pattern, const std::string &camTypes, int minCorners,
        const std::vector<double> &imuNoise, bool keepCameraGeometry);

    // A new optimisation with an independent copy of `calibration` (its IMU
    // noise replaced by imu_noise); releases the camera phase's optimiser.
    void setupSplineOptimization(const Calibration<double> &calibration);
    // The rotation correction of one camera (see computeCamImuCorrection
    // above), from the dataset's gyroscope and the initial poses.
    SE3d computeCamImuCorrection(uint64_t camera) const;
    // IMU-to-camera transforms from the base calibration, or corrected by
    // the gyroscope alignment (once from camera 0 with keep_camera_geometry).
    void initCamImuExtrinsics(bool verbose);
    // Loads the measurements between the first and last image with corners.
    // False (after "No corners found, cannot initialize.") when no image has
    // any: the optimisation then has no knots and must not be run.
    bool initSplineTimeRange();
    void prepareOptimization(int64_t t_min, int64_t t_max);
    // Aligns the motion capture with the IMU and the trajectory. Reports
    // and returns without an optimisation or without motion capture; fails
    // with "Failed to initialize mocap." when the fit has no data or no
    // motion-capture time lies on the trajectory.
    void initMocap();
    // One iteration; true when converged or when there is no optimisation.
    bool optimizeStep(const CamImuOptArgs &options, bool verbose, const std::string &prefix);
    // Refills reprojected_corners from the trajectory (unshifted frame times).
    void projectPatternCorners();

    int min_corners;
    std::vector<double> imu_noise; // 4 values, see the constructor
    // Totals of the last optimizeStep: after its step when one was taken,
    // else at its start (a step that cannot be taken leaves the estimate).
    StepTotals last_step;
    std::shared_ptr<SplineOptimization<5, double>> calib_opt;
    std::shared_ptr<Calibration<double>> reference_calib; // only with keep_camera_geometry
    bool keep_camera_geometry;
};

} // namespace camcalib

#endif
