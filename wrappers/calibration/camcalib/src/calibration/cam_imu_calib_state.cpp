// The camera-IMU phase: rotation alignment, IMU-derived starting values, and
// the state that runs the spline optimisation after the camera phase.
#include "camcalib/calibration/cam_imu_calib_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <iostream>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <iterator>

#include "camcalib/utils/assert.hpp"

namespace camcalib {

namespace {
constexpr const char *kNoImuData = "No IMU data found. Use `--visual_only`.";

// Gyroscope samples further than this from a time say nothing about the
// motion at it: a gap in the IMU data, or its end.
constexpr int64_t MAX_GYROSCOPE_DISTANCE_NS = 50000000;
// Measured between two neighbouring samples, not from the image. Inside a gap of 100 ms no time is
// further than 50 ms from its nearest sample, which agrees with the limit above.
constexpr int64_t MAX_IMU_GAP_NS = 100000000;

// Least rotation-rate pairs, and least spread of their directions (the
// smallest over the largest eigenvalue of C C^T), that fix the camera-IMU
// rotation: rotations about one axis leave it turning freely about it.
constexpr std::size_t MIN_ALIGNMENT_PAIRS = 3;
constexpr double MIN_ALIGNMENT_SPREAD = 1e-3;
// Least RMS camera rotation rate (rad/s) about the main axis of the pairs: a
// camera that stands still gives rates of pose noise only, whose directions
// say nothing about the camera-IMU rotation.
constexpr double MIN_ALIGNMENT_RATE = 0.05;

// Spline knots allowed per measurement (IMU sample or image): the span of
// the knots is bounded by the data before anything is allocated.
constexpr std::size_t MAX_KNOTS_PER_MEASUREMENT = 4;

// Least image times within the IMU data for a camera-IMU calibration.
constexpr std::size_t MIN_IMU_PHASE_IMAGES = 10;

// True when gyroscope samples lie on both sides of t, at most MAX_IMU_GAP_NS
// apart (or one at t itself). `gyro` is in time order.
bool imuCovers(const std::vector<GyroData> &gyro, int64_t t) {
    // Finds the first sample that is not earlier than t. The binary search gives a meaningful
    // answer only for samples in time order.
    const auto after = std::lower_bound(gyro.begin(), gyro.end(), t,
        [](const GyroData &g, int64_t time) { return g.timestamp_ns < time; });
    if (after == gyro.end()) return false;
    // A sample at exactly t is enough, whatever gap lies next to it. This also accepts an image at
    // the time of the very first or last sample.
    if (after->timestamp_ns == t) return true;
    if (after == gyro.begin()) return false;
    // Samples at 0 and 80 ms cover an image at 30 ms; samples at 0 and 120 ms do not, although one
    // of them is only 30 ms away.
    return after->timestamp_ns - std::prev(after)->timestamp_ns <= MAX_IMU_GAP_NS;
}

// I + L: the accelerometer's lower-triangular scale, column by column.
Eigen::Matrix3d accelScale(const CalibAccelBias<double> &bias) {
    // The first three parameters are the additive bias, which optimizeStep prints on its own; the
    // scale starts at index 3.
    const Eigen::Matrix<double, 9, 1> &p = bias.param;
    // Zeroed first because only six entries are assigned; the three above the diagonal must stay
    // 0.
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    m(0, 0) = p[3];
    m(1, 0) = p[4];
    m(2, 0) = p[5];
    m(1, 1) = p[6];
    m(2, 1) = p[7];
    m(2, 2) = p[8];
    return Eigen::Matrix3d::Identity() + m;
}

// I + S: the gyroscope's full scale, column by column.
Eigen::Matrix3d gyroScale(const CalibGyroscopeBias<double> &bias) {
    // Reads nine values from index 3 on, straight out of the parameter vector. Eigen maps them
    // column by column by default, so index 4 lands in row 1, column 0.
    return Eigen::Matrix3d::Identity() + Eigen::Map<const Eigen::Matrix3d>(bias.param.data() + 3);
}
} // namespace

// Scans all candidates, so the samples need not be sorted. Two samples are required because the
// scan starts from gyro[1], and the returned index is therefore at least 1.
std::size_t nearestGyroSample(const std::vector<GyroData> &gyro, int64_t t) {
    CAMCALIB_ASSERT(gyro.size() >= 2);
    std::size_t best = 1;
    // Unsigned distance: the difference of two int64 times may overflow int64.
    auto distance = [t](int64_t s) { return s > t ? uint64_t(s) - uint64_t(t) : uint64_t(t) - uint64_t(s); };
    uint64_t best_distance = distance(gyro[1].timestamp_ns);
    for (std::size_t k = 2; k < gyro.size(); ++k) {
        const uint64_t d = distance(gyro[k].timestamp_ns);
        // The strict comparison keeps the lower index on a tie: for t = 15 between candidates at
        // 10 and 20, the one at 10 is returned.
        if (d < best_distance) {
            best_distance = d;
            best = k;
        }
    }
    return best;
}

// Finds the rotation that best turns the columns of `from` into those of `to`; column j of both
// must belong to the same moment. Nothing is thrown for too few or one-sided pairs, so callers
// have to test the result with allFinite.
Eigen::Matrix3d rotationFromVelocityPairs(const Eigen::Matrix3Xd &from, const Eigen::Matrix3Xd &to) {
    // M = (G C^T)(C C^T)^-1: the least-squares solution of M C = G. The
    // closed-form inverse of a singular matrix is not finite, which the
    // caller reports.
    const Eigen::Matrix3d ccT = from * from.transpose();
    // Both products are 3x3 however many pairs there are, so only a small matrix is inverted.
    const Eigen::Matrix3d m = (to * from.transpose()) * ccT.inverse();
    // Through the quaternion of M (which need not be orthonormal) to a
    // proper rotation, the angle kept in [0, pi].
    const Eigen::Quaterniond q(m);
    const Eigen::Vector3d v = q.vec();
    // M is not an exact rotation, so this quaternion need not have unit length. The angle below
    // depends only on the ratio of this norm to w, and a common scale factor cancels out.
    const double y = v.norm();
    double angle = 0.0;
    // Stands in when the vector part is zero and has no direction. With an angle of 0 any unit
    // axis gives the identity, and the division by zero is avoided.
    Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
    if (y != 0.0) {
        // Using the absolute value of w limits atan2 to pi/2 and thus the angle to pi. For w =
        // -0.5 and y = 0.866 the angle is 120 degrees, and the axis is reversed below to make up
        // for the dropped sign.
        angle = 2.0 * std::atan2(y, std::abs(q.w()));
        axis = q.w() < 0 ? Eigen::Vector3d(-v / y) : Eigen::Vector3d(v / y);
    }
    const double c = std::cos(angle), s = std::sin(angle);
    // Rodrigues' formula builds an orthonormal matrix from the axis and angle, so the scale and
    // shear that noise left in M do not reach the result. NaN values pass through and remain
    // visible to the caller.
    return c * Eigen::Matrix3d::Identity() + s * hat(axis) + (1.0 - c) * axis * axis.transpose();
}

// Compares the rotation rates seen by one camera, already turned by the present R_i_c, with the
// gyroscope. The result is thus a correction to be multiplied from the left onto the camera's
// transform, not the transform itself.
SE3d computeCamImuCorrection(const SO3d &R_i_c, uint64_t camera,
                             const std::vector<int64_t> &camera_timestamps,
                             const InitialPoseMap &initial_poses, const std::vector<GyroData> &gyro) {
    std::vector<int64_t> times;
    std::vector<Eigen::Vector3d> rot_vel_cam, rot_vel_imu;
    for (std::size_t i = 1; i < camera_timestamps.size(); ++i) {
        const int64_t t0 = camera_timestamps[i - 1], t1 = camera_timestamps[i];
        const auto p0 = initial_poses.find(FrameCameraKey{t0, camera});
        const auto p1 = initial_poses.find(FrameCameraKey{t1, camera});
        // Both images of a pair need a pose. One missing pose in the middle of the recording
        // therefore costs two pairs.
        if (p0 == initial_poses.end() || p1 == initial_poses.end()) continue;
        const SO3d &R0 = p0->second.pattern_from_camera.so3();
        const SO3d &R1 = p1->second.pattern_from_camera.so3();
        const double dt = double(t1 - t0) * 1e-9;
        // The pair is filed under the time of its earlier image, and the gyroscope sample is
        // looked up for that time.
        times.push_back(t0);
        // The relative rotation between the two images, as an angle-axis vector divided by the
        // time, is the mean rate in the camera frame: 0.02 rad in 0.05 s gives 0.4 rad/s. R_i_c
        // then expresses it in the presumed IMU frame.
        rot_vel_cam.push_back(R_i_c * (R0.inverse() * R1).log() / dt);
    }
    if (gyro.size() < 2) throwCalibrationError("%s", kNoImuData);
    // A pair whose nearest gyroscope sample is far away (the IMU stopped, or
    // one sample carries a damaged time) would align the camera with a
    // rotation rate of another moment.
    std::vector<Eigen::Vector3d> paired_cam;
    for (std::size_t j = 0; j < times.size(); ++j) {
        const GyroData &nearest = gyro[nearestGyroSample(gyro, times[j])];
        const int64_t distance = nearest.timestamp_ns > times[j] ? nearest.timestamp_ns - times[j]
                                                                  : times[j] - nearest.timestamp_ns;
        if (distance > MAX_GYROSCOPE_DISTANCE_NS) continue;
        // Both lists grow together, and only for accepted pairs, so equal indices keep referring
        // to the same moment.
        paired_cam.push_back(rot_vel_cam[j]);
        rot_vel_imu.push_back(nearest.data);
    }
    if (paired_cam.size() < MIN_ALIGNMENT_PAIRS) {
        throwCalibrationError("Too little camera-IMU data: %zu pairs of consecutive images of camera #%zu with the "
                              "pattern have a gyroscope sample within %.0f ms, at least %zu are needed.",
            paired_cam.size(), std::size_t(camera), double(MAX_GYROSCOPE_DISTANCE_NS) * 1e-6, MIN_ALIGNMENT_PAIRS);
    }
    Eigen::Matrix3Xd c(3, Eigen::Index(paired_cam.size())), g(3, Eigen::Index(rot_vel_imu.size()));
    for (std::size_t j = 0; j < paired_cam.size(); ++j) {
        c.col(Eigen::Index(j)) = paired_cam[j];
        g.col(Eigen::Index(j)) = rot_vel_imu[j];
    }
    // The solver returns the eigenvalues in increasing order: spread[0] belongs to the axis with
    // the least rotation and spread[2] to the one with the most.
    const Eigen::Vector3d spread = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(c * c.transpose()).eigenvalues();
    // The largest eigenvalue is the sum of the squared rates along the main axis. Four pairs of
    // 0.1 rad/s about one axis give 0.04, divided by 4 that is 0.01, and the root is 0.1 rad/s.
    // The max catches a tiny negative value from rounding.
    const double rate = std::sqrt(std::max(0.0, spread[2]) / double(paired_cam.size()));
    // Tested before the spread, because the pose noise of a still camera can point in all
    // directions and would pass the spread test.
    if (!(rate >= MIN_ALIGNMENT_RATE)) {
        throwCalibrationError("Too little camera-IMU data: camera #%zu hardly turns while it sees the pattern "
                              "(rotation rate %.3g rad/s, at least %.3g is needed); turn the rig about all three axes.",
            std::size_t(camera), rate, MIN_ALIGNMENT_RATE);
    }
    // With a largest eigenvalue of 4 the smallest must reach 0.004, so 0.002 is refused and 0.01
    // passes. The negated form also refuses NaN, for which every comparison is false.
    if (!(spread[0] >= MIN_ALIGNMENT_SPREAD * spread[2])) {
        throwCalibrationError("Too little camera-IMU data: camera #%zu turns about one axis only (rotation-rate spread "
                              "%.2g, at least %.2g is needed); turn the rig about all three axes.",
            std::size_t(camera), spread[2] > 0 ? spread[0] / spread[2] : 0.0, MIN_ALIGNMENT_SPREAD);
    }
    const Eigen::Matrix3d r = rotationFromVelocityPairs(c, g);
    if (!r.allFinite()) throwCalibrationError("Failed to compute cam-IMU correction.");
    // Only the rotation can be found from rates, so the translation is zero. Multiplied from the
    // left, the correction still turns the translation part of the camera's transform.
    return SE3d(SO3d(Eigen::Quaterniond(r)), Eigen::Vector3d::Zero());
}

// Takes the rate from the mean sample interval at the start of the series. With 100 intervals of 5
// ms the sum is 0.5 s, the mean 0.005 s and the result 200 Hz.
double estimateImuRate(const std::vector<GyroData> &gyro) {
    if (gyro.size() < 2) throwCalibrationError("%s", kNoImuData);
    // The first 100 intervals, or every interval of a shorter series.
    const std::size_t intervals = std::min<std::size_t>(100, gyro.size() - 1);
    double sum = 0.0;
    for (std::size_t k = 0; k < intervals; ++k) {
        sum += double(gyro[k + 1].timestamp_ns - gyro[k].timestamp_ns) * 1e-9;
    }
    return 1.0 / (sum / double(intervals));
}

// Takes the accelerometer reading around t, turned into the pattern frame by the pose, as the
// starting value for gravity. The reading is used whole, so any acceleration of the rig at that
// moment is included. On false, `gravity` is left as it was.
bool gravityFromAccel(const std::vector<AccelData> &accel, int64_t t, const SO3d &R_a_i,
                      Eigen::Vector3d &gravity) {
    for (std::size_t k = 1; k < accel.size(); ++k) {
        // The later sample of the enclosing interval is used, and a time equal to a sample belongs
        // to the next interval. With samples at 0, 5 and 10 ms, t = 5 ms takes the one at 10 ms. A
        // time at or after the last sample finds none.
        if (accel[k - 1].timestamp_ns <= t && t < accel[k].timestamp_ns) {
            gravity = R_a_i * accel[k].data;
            return true;
        }
    }
    return false;
}

// Selects the usable images, checks that there are enough, and only then fills `opt` with corners,
// poses, IMU and mocap data before starting the spline. `opt.calib` must already hold the
// camera-to-IMU transforms, as the pose samples are computed from them. Measurements are appended
// to what `opt` already contains.
void prepareSplineOptimization(SplineOptimization<5, double> &opt, const CamImuMeasurementSources &sources,
                               int min_corners, int64_t t_min, int64_t t_max) {
    opt.corner_positions_3d = *sources.pattern_corners;

    if (sources.gyro->size() < 2) throwCalibrationError("%s", kNoImuData);
    // The range of the usable detections narrows the requested one; only
    // images the IMU data covers can be fitted to it.
    auto detected = [&](const std::pair<const FrameCameraKey, DetectedCorners> &d) {
        // The corner counts are compared as signed 64-bit values, so a negative minimum is not
        // turned into a huge unsigned one.
        return int64_t(d.second.corner_ids.size()) >= int64_t(min_corners) && d.first.timestamp_ns >= t_min &&
               d.first.timestamp_ns <= t_max;
    };
    auto usable = [&](const std::pair<const FrameCameraKey, DetectedCorners> &d) {
        return detected(d) && imuCovers(*sources.gyro, d.first.timestamp_ns);
    };
    // Reversed extremes, so the first usable detection replaces both. They are used as a range
    // only after the checks below have made sure that usable images exist.
    int64_t t0 = std::numeric_limits<int64_t>::max(), t1 = std::numeric_limits<int64_t>::min();
    // These count views, one for each camera and time, whereas `image_times` is reduced to
    // distinct times further down.
    std::size_t images = 0, uncovered = 0;
    std::vector<int64_t> image_times;
    for (const auto &d : *sources.corners) {
        if (!detected(d)) continue;
        ++images;
        if (!usable(d)) {
            ++uncovered;
            continue;
        }
        image_times.push_back(d.first.timestamp_ns);
        t0 = std::min(t0, d.first.timestamp_ns);
        t1 = std::max(t1, d.first.timestamp_ns);
    }
    // Sorting has to come first because unique only removes equal neighbours. Two cameras that see
    // the pattern at the same 6 times give 12 views but 6 image times, which is below the minimum
    // of 10.
    std::sort(image_times.begin(), image_times.end());
    image_times.erase(std::unique(image_times.begin(), image_times.end()), image_times.end());
    if (images == 0) {
        throwCalibrationError("No image with at least %d detected corners, cannot initialize.", min_corners);
    }
    const double imu_first = double(sources.gyro->front().timestamp_ns) * 1e-9;
    const double imu_last = double(sources.gyro->back().timestamp_ns) * 1e-9;
    if (uncovered > 0) {
        std::fprintf(stderr,
            "Kelvaro WARN: The IMU data covers %.3f to %.3f s of the recording: %zu of %zu images with the pattern lie "
            "outside it or in its gaps and are left out of the camera-IMU calibration.\n",
            imu_first, imu_last, uncovered, images);
    }
    if (image_times.size() < MIN_IMU_PHASE_IMAGES) {
        throwCalibrationError("Too little camera-IMU data: %zu image times with the pattern lie within the IMU data "
                              "(%.3f to %.3f s), at least %zu are needed.",
            image_times.size(), imu_first, imu_last, MIN_IMU_PHASE_IMAGES);
    }
    // A second pass over the same detections, so that nothing is added to `opt` until the checks
    // above have passed. The same `usable` test keeps the selection equal to the one that was
    // counted.
    for (const auto &d : *sources.corners) {
        if (!usable(d)) continue;
        opt.addCornerMeasurement(d.first.timestamp_ns, int(d.first.camera_index), d.second.corners,
                                 std::vector<int>(d.second.corner_ids.begin(), d.second.corner_ids.end()));
    }

    bool gravity_set = false;
    Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
    std::size_t pose_count = 0;
    const std::size_t cameras = opt.calib->T_i_c.size();
    for (const int64_t t : *sources.frame_timestamps) {
        if (t < t0) continue;
        // Leaving the loop here relies on the frame times being in increasing order.
        if (t > t1) break;
        for (std::size_t i = 0; i < cameras; ++i) {
            const auto pose = sources.initial_poses->find(FrameCameraKey{t, i});
            if (pose == sources.initial_poses->end()) continue;
            // Combines the camera's pose with its inverse transform to get the pose of the IMU in
            // the pattern frame. An unaligned T_i_c would spoil each of these samples, so
            // initCamImuExtrinsics belongs before this step.
            const SE3d T_a_i = pose->second.pattern_from_camera * opt.calib->T_i_c[i].inverse();
            opt.addPoseSample(t, T_a_i);
            ++pose_count;
            // Later frames are tried until one has accelerometer samples around it; after that the
            // value is not replaced.
            if (!gravity_set && sources.accel->size() >= 2) {
                gravity_set = gravityFromAccel(*sources.accel, t, T_a_i.so3(), gravity);
            }
            // One pose for a frame is enough: the first camera that has one supplies it, and the
            // others are skipped.
            break;
        }
    }
    if (pose_count == 0) {
        throwCalibrationError("No initial camera pose between the first and last detections, cannot initialize.");
    }
    if (!gravity_set) {
        throwCalibrationError("No accelerometer sample around any initial camera pose, cannot initialize gravity.");
    }

    for (const AccelData &a : *sources.accel) {
        // Only samples within the range of the usable images are kept, both ends included. The
        // data before and after it has no images to tie it to the pattern.
        if (a.timestamp_ns < t0 || a.timestamp_ns > t1) continue;
        opt.accel_queue.push_back(a);
        opt.min_time_ns = std::min(opt.min_time_ns, a.timestamp_ns);
        opt.max_time_ns = std::max(opt.max_time_ns, a.timestamp_ns);
    }
    for (const GyroData &g : *sources.gyro) {
        if (g.timestamp_ns < t0 || g.timestamp_ns > t1) continue;
        opt.gyro_queue.push_back(g);
        opt.min_time_ns = std::min(opt.min_time_ns, g.timestamp_ns);
        opt.max_time_ns = std::max(opt.max_time_ns, g.timestamp_ns);
    }
    // The shorter of the two lists sets the limit, so a time without a pose or a pose without a
    // time is not read.
    const std::size_t mocap_count = std::min(sources.mocap_timestamps->size(), sources.mocap_poses->size());
    for (std::size_t k = 0; k < mocap_count; ++k) {
        const int64_t t = (*sources.mocap_timestamps)[k];
        if (t < t0 || t > t1) continue;
        MocapPoseData m;
        m.timestamp_ns = t;
        m.data = (*sources.mocap_poses)[k];
        // Mocap samples do not extend the time range, unlike the IMU samples above, so they cannot
        // lengthen the spline.
        opt.mocap_queue.push_back(m);
    }

    // The knots are laid over the measured span: a span the data cannot fill
    // would only allocate (one frame stamped far away once asked for gigabytes).
    const std::size_t knots = std::size_t(double(opt.max_time_ns - opt.min_time_ns) / double(opt.knot_spacing_ns)) + 6;
    const std::size_t measurements = opt.gyro_queue.size() + image_times.size();
    // At 10 ms spacing, 10 s need 1000 + 6 = 1006 knots. With 200 gyroscope samples and 10 image
    // times 4 * 210 = 840 are allowed, so the data is refused; with 2000 samples the limit is 8040
    // and it passes.
    if (knots > MAX_KNOTS_PER_MEASUREMENT * measurements) {
        throwCalibrationError("The camera-IMU data spans %.3f s, which needs %zu spline knots, for only %zu gyroscope "
                              "samples and %zu images; cannot initialize.",
            double(opt.max_time_ns - opt.min_time_ns) * 1e-9, knots, opt.gyro_queue.size(), image_times.size());
    }
    // Measured on the whole gyroscope series from the dataset, not on the trimmed queue.
    const double rate = estimateImuRate(*sources.gyro);
    opt.calib->imu_update_rate = rate;
    opt.gravity = gravity;
    // Comes last, when the poses, queues, gravity and time range are in place and the number of
    // knots is known to be acceptable.
    opt.init();
    std::printf("Initialized optimization. IMU frequency: %.0fHz\n", rate);
}

CamImuCalibState::CamImuCalibState(bool verbose, uint32_t minInliers, const std::string &cachePrefix,
    std::shared_ptr<CalibrationPattern> pattern, const std::string &camTypes, int minCorners,
    const std::vector<double> &imuNoise, bool keepCameraGeometry)
    : CamCalibState(verbose, minInliers, cachePrefix, std::move(pattern), camTypes), min_corners(minCorners),
      imu_noise(imuNoise), keep_camera_geometry(keepCameraGeometry) {
    // setupSplineOptimization reads the entries by index: accelerometer noise, gyroscope noise,
    // accelerometer bias, gyroscope bias, in this order.
    CAMCALIB_ASSERT(imu_noise.size() == 4);
}

// Hands over from the camera phase to the camera-IMU phase. The new optimiser works on its own
// copy of the calibration. Afterwards the camera optimiser is gone, and optimizePosesStep returns
// true without doing anything.
void CamImuCalibState::setupSplineOptimization(const Calibration<double> &calibration) {
    // Knots 10 ms apart; the damping starts almost undamped.
    calib_opt = std::make_shared<SplineOptimization<5, double>>(10000000, 1e-12);
    calib_opt->calib = std::make_shared<Calibration<double>>(calibration);
    CAMCALIB_ASSERT(calib_opt->calib);
    Calibration<double> &calib = *calib_opt->calib;
    calib.accel_noise_std.setConstant(imu_noise[0]);
    calib.gyro_noise_std.setConstant(imu_noise[1]);
    calib.accel_bias_std.setConstant(imu_noise[2]);
    calib.gyro_bias_std.setConstant(imu_noise[3]);
    calib_opt->mocap_calibration = std::make_shared<MocapCalibration<double>>();
    // Keeps the camera geometry as it was before the IMU phase; it is a separate copy, so changes
    // to the optimiser's calibration do not reach it.
    if (keep_camera_geometry) reference_calib = std::make_shared<Calibration<double>>(calibration);
    // `calibration` may belong to the camera phase's optimiser: copied above
    // before it goes.
    poses_opt.reset();
    // These projections came from the camera phase, whose poses no longer exist.
    // prepareOptimization fills the map again from the spline.
    reprojected_corners.clear();
}

// Computes the correction relative to the transform the optimiser holds now and changes nothing.
// The caller has to apply it, and a call after that measures only what is still left.
SE3d CamImuCalibState::computeCamImuCorrection(uint64_t camera) const {
    CAMCALIB_ASSERT(calib_opt && dataset);
    // The namespace is spelled out because the member of the same name hides the free function
    // within the class.
    return camcalib::computeCamImuCorrection(calib_opt->calib->T_i_c.at(camera).so3(), camera,
        dataset->cameraTimestamps(int(camera)), initial_poses, dataset->gyroSamples());
}

// Turns the camera transforms into the IMU frame, either by taking over those of the base
// calibration or by aligning rotation rates. It must run after setupSplineOptimization and before
// the spline is prepared.
void CamImuCalibState::initCamImuExtrinsics(bool verbose) {
    CAMCALIB_ASSERT(calib_opt);
    CAMCALIB_ASSERT(dataset);
    std::vector<SE3d> &T_i_c = calib_opt->calib->T_i_c;
    const std::size_t cameras = dataset->cameraCount();
    if (const Calibration<double> *base = dataset->baseCalibration()) {
        for (std::size_t i = 0; i < cameras; ++i) T_i_c.at(i) = base->T_i_c.at(i);
        if (verbose) std::cout << "Initialized IMU-to-cam extrinsics from base calibration." << std::endl;
        return;
    }
    if (keep_camera_geometry) {
        // Computed once, before the loop: the loop changes camera 0's transform, which this call
        // reads. Applying one common correction C keeps the cameras fixed to each other, since the
        // inverse of C*A times C*B is again the inverse of A times B.
        const SE3d correction = computeCamImuCorrection(0);
        for (std::size_t i = 0; i < cameras; ++i) T_i_c.at(i) = correction * T_i_c.at(i);
    } else {
        // Each correction reads only its own camera's transform.
        for (std::size_t i = 0; i < cameras; ++i) T_i_c.at(i) = computeCamImuCorrection(i) * T_i_c.at(i);
    }
    if (verbose) {
        std::cout << "Done Camera-IMU extrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < cameras; ++i) {
            std::cout << "T_i_c" << i << ":\n" << T_i_c[i].matrix() << std::endl;
        }
    }
}

// Finds the first and last frame in which some camera saw a corner and prepares the spline for
// that range. It returns false only if there is none; the other failures are thrown by the
// preparation, which also narrows the range to images with enough corners.
bool CamImuCalibState::initSplineTimeRange() {
    CAMCALIB_ASSERT(calib_opt && dataset);
    bool found = false;
    int64_t t_first = 0, t_last = 0;
    const std::size_t cameras = calib_opt->calib->intrinsics.size();
    for (const int64_t t : dataset->frameTimestamps()) {
        for (std::size_t j = 0; j < cameras; ++j) {
            const auto it = corners.find(FrameCameraKey{t, j});
            if (it == corners.end() || it->second.corners.empty()) continue;
            // Has to come before `found` is set, or the first time would never be stored. `t_last`
            // is overwritten at each hit, which gives the latest one because the frames are
            // visited in time order.
            if (!found) t_first = t;
            found = true;
            t_last = t;
        }
    }
    if (!found) {
        std::cout << "No corners found, cannot initialize." << std::endl;
        return false;
    }
    prepareOptimization(t_first, t_last);
    return true;
}

void CamImuCalibState::prepareOptimization(int64_t t_min, int64_t t_max) {
    CAMCALIB_ASSERT(calib_opt && dataset);
    // Holds only pointers to data owned by the dataset, the pattern and this object. That suffices
    // because it is used within this call alone.
    CamImuMeasurementSources sources;
    sources.frame_timestamps = &dataset->frameTimestamps();
    sources.corners = &corners;
    sources.initial_poses = &initial_poses;
    sources.accel = &dataset->accelSamples();
    sources.gyro = &dataset->gyroSamples();
    sources.mocap_timestamps = &dataset->poseTimestamps();
    sources.mocap_poses = &dataset->poses();
    sources.pattern_corners = &pattern->corner_pos_3d;
    prepareSplineOptimization(*calib_opt, sources, min_corners, t_min, t_max);
    // Gives the projections for the starting values, so they can be compared with the detected
    // corners before the first step.
    projectPatternCorners();
}

// Finds the starting transforms between the marker, the IMU and the mocap frame. The rotation
// comes from matching rates, and the world transform from one sample on the spline, so the spline
// must have been prepared. Unusable mocap data only prints a message, while a failed fit throws.
void CamImuCalibState::initMocap() {
    if (!calib_opt || !calib_opt->calib) {
        std::cerr << "Initalize optimization first." << std::endl;
        return;
    }
    CAMCALIB_ASSERT(dataset);
    const std::vector<int64_t> &times = dataset->poseTimestamps();
    const std::vector<SE3d> &poses = dataset->poses();
    if (times.size() < 2 || poses.size() != times.size()) {
        std::cerr << "The dataset contains no mocap data. Aborting mocap optimization." << std::endl;
        return;
    }
    MocapCalibration<double> &mocap = *calib_opt->mocap_calibration;
    SO3d q = mocap.marker_to_imu.so3();
    if (const Calibration<double> *base = dataset->baseCalibration()) {
        q = base->T_i_o.so3();
        std::cout << "Initialized mocap transform from dataset." << std::endl;
    }

    // Marker angular velocities in the IMU frame against the nearest gyroscope samples.
    const std::vector<GyroData> &gyro = dataset->gyroSamples();
    std::vector<Eigen::Vector3d> marker_rates, gyro_rates;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double dt = double(times[i] - times[i - 1]) * 1e-9;
        // Skips repeated or backward times, which would otherwise divide by zero or flip the sign
        // of the rate.
        if (!(dt > 0)) continue;
        // An empty fit is reported below; without gyroscope data there is nothing to pair with.
        if (gyro.size() < 2) break;
        // The same construction as for the cameras: the turn between two marker poses divided by
        // the time, then rotated into the IMU frame by the starting rotation.
        marker_rates.push_back(q * (poses[i - 1].so3().inverse() * poses[i].so3()).log() / dt);
        gyro_rates.push_back(gyro[nearestGyroSample(gyro, times[i - 1])].data);
    }
    Eigen::Matrix3Xd a(3, Eigen::Index(marker_rates.size())), b(3, Eigen::Index(gyro_rates.size()));
    for (std::size_t j = 0; j < marker_rates.size(); ++j) {
        a.col(Eigen::Index(j)) = marker_rates[j];
        b.col(Eigen::Index(j)) = gyro_rates[j];
    }
    // With no pair, or rates that do not fix the rotation, R is not finite:
    // the transforms would carry undefined values into the optimisation.
    const Eigen::Matrix3d r = rotationFromVelocityPairs(a, b);
    if (marker_rates.empty() || !r.allFinite()) throwCalibrationError("Failed to initialize mocap.");
    mocap.marker_to_imu = SE3d(SO3d(Eigen::Quaterniond(r)), Eigen::Vector3d::Zero()) * mocap.marker_to_imu;

    const SplineOptimization<5, double> &opt = *calib_opt;
    // The number of samples serves as the mark for "none found", because no valid index can equal
    // it.
    std::size_t anchor = times.size();
    if (opt.spline.numKnots() > 0) {
        // Starts at the middle sample and moves to later ones: with 10 samples the indices 5 to 9
        // are tried in turn.
        for (std::size_t k = times.size() / 2; k < times.size(); ++k) {
            // The time must lie both in the measured range and within the reach of the knots, as
            // the spline is evaluated at this sample below.
            if (times[k] >= opt.min_time_ns && times[k] <= opt.max_time_ns && times[k] >= opt.spline.minTimeNs() &&
                times[k] <= opt.spline.maxTimeNs()) {
                anchor = k;
                break;
            }
        }
    }
    if (anchor == times.size()) throwCalibrationError("Failed to initialize mocap.");
    const SE3d T_w_i = opt.spline.pose(times[anchor]);
    // The inner product leads from the mocap frame to the marker, on to the IMU and then to the
    // world, so the outer inverse gives world to mocap. It uses `marker_to_imu`, which therefore
    // has to be updated first.
    mocap.world_to_mocap = (T_w_i * mocap.marker_to_imu * poses[anchor].inverse()).inverse();
}

// The counterpart of optimizePosesStep for the spline: one step, a report and fresh projections.
// It likewise returns true when there is no optimiser, so a loop waiting for convergence ends.
bool CamImuCalibState::optimizeStep(const CamImuOptArgs &options, bool verbose, const std::string &prefix) {
    if (!calib_opt) return true;
    SplineOptimization<5, double> &opt = *calib_opt;
    const auto t0 = std::chrono::steady_clock::now();
    StepTotals totals;
    const bool converged = opt.optimize(options.optimize_intrinsics, options.pose_term, options.corner_term,
        options.optimize_time_offset, options.optimize_imu_scale, options.mocap_term, options.huber_threshold,
        options.stop_threshold, totals.error, totals.points, totals.reprojection, verbose);
    const auto t1 = std::chrono::steady_clock::now();
    totals.milliseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1000000;
    // Stored whichever way the step is reported, so the figures stay available after the call.
    last_step = totals;
    const Calibration<double> &calib = *opt.calib;
    if (verbose) {
        std::cout << "==================================" << std::endl;
        printStepCameras(calib, dataset->cameraCount());
        if (options.mocap_term) {
            // The stored transform goes from marker to IMU, so it is inverted to match the printed
            // direction.
            std::cout << "IMU-to-mocap:\n" << opt.mocap_calibration->marker_to_imu.inverse().matrix() << std::endl;
            std::cout << "Mocap time offset (s): " << double(opt.mocap_calibration->time_offset_ns) * 1e-9
                      << std::endl;
        }
        if (options.optimize_time_offset) {
            std::cout << "IMU-camera time offset (s): " << double(calib.cam_time_offset_ns) * 1e-9 << std::endl;
        }
        std::cout << "Accelerometer bias additive: [" << calib.calib_accel_bias.param.head<3>().transpose() << "]"
                  << std::endl;
        if (options.optimize_imu_scale) {
            std::cout << "Accelerometer bias scale:\n" << accelScale(calib.calib_accel_bias) << std::endl;
        }
        std::cout << "Gyroscope bias additive: [" << calib.calib_gyro_bias.param.head<3>().transpose() << "]"
                  << std::endl;
        if (options.optimize_imu_scale) {
            std::cout << "Gyroscope bias scale:\n" << gyroScale(calib.calib_gyro_bias) << std::endl;
        }
        std::cout << "Gravity: [" << opt.gravity.transpose() << "], norm: " << opt.gravity.norm() << std::endl;
        if (options.mocap_term) {
            // Only the rotation is applied: gravity is a direction, and the translation between
            // the frames must not change it.
            std::cout << "Gravity mocap: [" << (opt.mocap_calibration->world_to_mocap.so3() * opt.gravity).transpose()
                      << "]" << std::endl;
        }
        printStepTotals(totals, converged);
    } else {
        printStepProgress(prefix, totals);
    }
    projectPatternCorners();
    return converged;
}

// Projects the pattern at the poses read from the spline. Unlike the camera phase, a frame outside
// the spline's time range gets no entry at all, so readers must expect missing keys.
void CamImuCalibState::projectPatternCorners() {
    reprojected_corners.clear();
    if (!calib_opt || !dataset) return;
    const SplineOptimization<5, double> &opt = *calib_opt;
    // Until the spline has knots there is no pose to evaluate, and the map stays empty.
    if (opt.spline.numKnots() == 0) return;
    const Calibration<double> &calib = *opt.calib;
    for (const int64_t t : dataset->frameTimestamps()) {
        // The spline runs on IMU time, so the camera offset is added before it is read: with an
        // offset of 3 ms, a frame at 100 ms uses the pose at 103 ms.
        const int64_t shifted = t + calib.cam_time_offset_ns;
        if (shifted < opt.min_time_ns || shifted > opt.max_time_ns) continue;
        // The time offset may move a frame just past the knots' reach.
        if (shifted < opt.spline.minTimeNs() || shifted > opt.spline.maxTimeNs()) continue;
        const SE3d T_w_i = opt.spline.pose(shifted);
        for (std::size_t j = 0; j < calib.intrinsics.size(); ++j) {
            // The pattern corners are projected without a further transform, so the spline's world
            // frame is the pattern frame. The inverse takes them from there into the camera.
            const Eigen::Matrix4d T_c_w = (T_w_i * calib.T_i_c.at(j)).inverse().matrix();
            ProjectedCorners projected;
            GenericCamera::projectPoints(calib.intrinsics[j], T_c_w, pattern->corner_pos_3d, projected.points,
                projected.valid);
            // Stored under the unshifted frame time, so the key matches the one of the detected
            // corners.
            reprojected_corners[FrameCameraKey{t, j}] = std::move(projected);
        }
    }
}

} // namespace camcalib
