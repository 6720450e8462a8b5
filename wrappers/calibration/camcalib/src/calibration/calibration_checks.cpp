// Checks of a calibration's data and of its solutions.

#include "camcalib/calibration/calibration_checks.hpp"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "camcalib/utils/assert.hpp"

namespace camcalib {

namespace {

// Cells per side of the coverage grid. The name tables in warnUncoveredImage hold four entries
// each: a larger value would leave null names there.
constexpr int GRID = 4;

// Corner coordinates per unknown (intrinsics and six per image pose): a
// least-squares fit with fewer follows the noise of the detections.
constexpr std::size_t MIN_COORDINATES_PER_UNKNOWN = 2;

// Focal lengths from a 150-degree fisheye (about a third of the image width)
// to a 5-degree telephoto lens (twenty image widths).
constexpr double MIN_FOCAL_PER_SIZE = 0.1;
// Both bounds are multiples of the longer image side: at 1280 pixels, focal lengths from 128 to
// 25600 pixels pass.
constexpr double MAX_FOCAL_PER_SIZE = 20.0;
// The principal point lies in the middle 60 % of the image.
constexpr double PRINCIPAL_POINT_MARGIN = 0.2;

// Factor for the pixel limits of checkSolution, so that large images are not held to the limits of
// small ones. A 2560x1440 image gives 2, a 640x480 image stays at 1, and so does a camera without
// a known resolution.
double sizeScale(const Calibration<double> &calibration, std::size_t camera) {
    if (camera >= calibration.resolution.size()) return 1.0;
    const auto &size = calibration.resolution[camera];
    return std::max(1.0, double(std::max(size.first, size.second)) / 1280.0);
}

// printf into a string of any length (messages may outgrow the fixed
// buffer of throwCalibrationError once a path is in them).
std::string formatText(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf uses up the argument list it is given, so the measuring pass works on a copy and
    // the original is left for the real one.
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // The measured length leaves out the terminating null, so the buffer has one character more,
    // which the resize below drops. A negative length, a formatting error, gives an empty string.
    std::string text(length > 0 ? std::size_t(length) + 1 : 1, '\0');
    if (length > 0) std::vsnprintf(&text[0], text.size(), format, arguments);
    va_end(arguments);
    text.resize(length > 0 ? std::size_t(length) : 0);
    return text;
}

} // namespace

// Compares detected corners with their reprojections for one camera. The mean covers what could be
// projected, while the percentile also sees the failures, as infinite errors, so a solution that
// loses many corners cannot look good.
ReprojectionFigures reprojectionFigures(const std::vector<CornerFrameData> &measurements,
    const ProjectedCornerMap &reprojected, std::size_t camera) {
    ReprojectionFigures figures;
    std::vector<double> errors;
    double sum = 0;
    for (const CornerFrameData &frame : measurements) {
        if (std::size_t(frame.cam_id) != camera) continue;
        const auto found = reprojected.find(FrameCameraKey{frame.timestamp_ns, camera});
        // An image without a projection is left out altogether: neither it nor its corners are
        // counted.
        if (found == reprojected.end() || found->second.points.empty()) continue;
        const ProjectedCorners &projected = found->second;
        ++figures.images;
        for (std::size_t k = 0; k < frame.corners.size() && k < frame.corner_ids.size(); ++k) {
            // The corner id is the index into the projected points. A negative id becomes a huge
            // unsigned number and is caught by the range test below.
            const std::size_t id = std::size_t(frame.corner_ids[k]);
            ++figures.corners;
            if (id >= projected.points.size() || !projected.valid[id]) {
                ++figures.unprojected;
                // Kept in the list so that the percentile feels it, but not added to `sum`.
                errors.push_back(std::numeric_limits<double>::infinity());
                continue;
            }
            const double error = (projected.points[id] - frame.corners[k]).norm();
            // NaN must not reach nth_element, whose ordering it would break; infinity sorts last.
            const double kept = std::isfinite(error) ? error : std::numeric_limits<double>::infinity();
            errors.push_back(kept);
            if (std::isfinite(kept)) sum += kept;
        }
    }
    const std::size_t projected = figures.corners - figures.unprojected;
    // When nothing could be projected the mean is 0, and only the infinite percentile shows the
    // failure.
    figures.mean = projected > 0 ? sum / double(projected) : 0.0;
    if (!errors.empty()) {
        // Nearest rank: for 50 errors ceil(47.5) - 1 = 47, so the two largest lie above it. A
        // single error gives index 0. nth_element puts just this position in order, which is all
        // that is needed.
        const std::size_t k = std::min(errors.size() - 1, std::size_t(std::ceil(0.95 * double(errors.size()))) - 1);
        std::nth_element(errors.begin(), errors.begin() + std::ptrdiff_t(k), errors.end());
        figures.p95 = errors[k];
    }
    return figures;
}

// Images needed to determine the camera's free intrinsics. Both the count of images and the count
// of distinct tilts are held to it.
std::size_t minimumViews(const GenericCamera &camera) {
    const int count = GenericCamera::paramCount(camera);
    // The optimised count applies only when it is a real subset, above 0 and below the full count;
    // otherwise all parameters are taken as free.
    const int free = camera.opt_param_count > 0 && camera.opt_param_count < count ? camera.opt_param_count : count;
    // Three views for up to four free parameters, then one more for every two beyond, rounded up:
    // 5 or 6 give 4 views and 8 give 3 + 5 / 2 = 5. The outer max keeps 3 when fewer than four are
    // free.
    return std::size_t(std::max(3, 3 + (free - 4 + 1) / 2));
}

// Works on counts alone and needs no poses. A camera without any frame has 0 views and fails here
// as well.
void checkViewCounts(const std::vector<GenericCamera> &cameras, const std::vector<CornerFrameData> &measurements) {
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        std::size_t views = 0, corners = 0;
        for (const CornerFrameData &frame : measurements) {
            if (std::size_t(frame.cam_id) != c) continue;
            ++views;
            corners += frame.corners.size();
        }
        const GenericCamera &camera = cameras[c];
        const std::string model = GenericCamera::getName(camera);
        const std::size_t needed = minimumViews(camera);
        if (views < needed) {
            throwCalibrationError("Too few views for camera #%zu: %zu image%s with the pattern, but the %s model needs "
                                  "at least %zu. Record the pattern from more positions%s.",
                c, views, views == 1 ? "" : "s", model.c_str(), needed,
                needed > 3 ? ", or choose a model with fewer parameters (pinhole needs 3)" : "");
        }
        // Counts all parameters of the model, also those that are held fixed, plus six for the
        // pose of each image.
        const std::size_t unknowns = std::size_t(GenericCamera::paramCount(camera)) + 6 * views;
        // A corner gives two coordinates. A model of 4 parameters in 3 images has 4 + 18 = 22
        // unknowns and so needs 44 coordinates, which is 22 corners.
        if (2 * corners < MIN_COORDINATES_PER_UNKNOWN * unknowns) {
            throwCalibrationError("Too few corners for camera #%zu: %zu corners in %zu images give %zu coordinates for "
                                  "%zu unknowns (at least %zu per unknown are needed).",
                c, corners, views, 2 * corners, unknowns, MIN_COORDINATES_PER_UNKNOWN);
        }
    }
}

// Greedy count: a normal is kept only if it is far enough from all those kept before. The result
// can depend on the order: with normals at 0, 0.75 and 1.5 times the minimum angle, starting at 0
// keeps two, starting in the middle keeps one.
std::size_t distinctTilts(const std::vector<Eigen::Vector3d> &normals) {
    const double minCos = std::cos(MIN_VIEW_TILT_DIFFERENCE_DEGREES * M_PI / 180.0);
    std::vector<Eigen::Vector3d> kept;
    for (const Eigen::Vector3d &n : normals) {
        // A zero or non-finite normal has no direction and would spoil the comparisons.
        if (!n.allFinite() || !(n.norm() > 0)) continue;
        const Eigen::Vector3d unit = n.normalized();
        bool near = false;
        for (const Eigen::Vector3d &k : kept) {
            // A larger cosine is a smaller angle, so this means closer than the minimum. The sign
            // counts: opposite normals are different tilts.
            if (unit.dot(k) > minCos) {
                near = true;
                break;
            }
        }
        if (!near) kept.push_back(unit);
    }
    return kept.size();
}

// Complements checkViewCounts, which many images from one angle would pass. It needs the initial
// poses, so it can only run once they are estimated.
void checkViewVariety(const std::vector<GenericCamera> &cameras, const std::vector<CornerFrameData> &measurements,
    const InitialPoseMap &poses) {
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        std::vector<Eigen::Vector3d> normals;
        for (const CornerFrameData &frame : measurements) {
            if (std::size_t(frame.cam_id) != c) continue;
            const auto pose = poses.find(FrameCameraKey{frame.timestamp_ns, c});
            // A pose without inliers says nothing about the tilt.
            if (pose == poses.end() || pose->second.inlier_count == 0) continue;
            // The pattern's normal in the camera frame.
            normals.push_back(pose->second.pattern_from_camera.so3().inverse() * Eigen::Vector3d::UnitZ());
        }
        const std::size_t tilts = distinctTilts(normals), needed = minimumViews(cameras[c]);
        if (tilts >= needed) continue;
        throwCalibrationError("Too few different views for camera #%zu: its %zu images show the pattern at only %zu "
                              "tilt%s (normals %.0f degrees apart), but the %s model needs at least %zu. Tilt the "
                              "pattern or the camera between images.",
            c, normals.size(), tilts, tilts == 1 ? "" : "s", MIN_VIEW_TILT_DIFFERENCE_DEGREES,
            GenericCamera::getName(cameras[c]).c_str(), needed);
    }
}

void warnUncoveredImage(const std::vector<CornerFrameData> &measurements, std::size_t cameras, int width, int height) {
    // The size is a divisor below.
    if (width < 1 || height < 1) return;
    for (std::size_t c = 0; c < cameras; ++c) {
        bool covered[GRID][GRID] = {};
        for (const CornerFrameData &frame : measurements) {
            if (std::size_t(frame.cam_id) != c) continue;
            for (const Eigen::Vector2d &p : frame.corners) {
                // floor, not a plain cast, which would round a slightly negative coordinate up
                // into cell 0. At width 1280, x = 639.5 gives 1.998 and so column 1.
                const int col = int(std::floor(p.x() * GRID / width)), row = int(std::floor(p.y() * GRID / height));
                // Corners outside the image cover no cell.
                if (col >= 0 && col < GRID && row >= 0 && row < GRID) covered[row][col] = true;
            }
        }
        std::string missing;
        int count = 0;
        for (int row = 0; row < GRID; ++row) {
            for (int col = 0; col < GRID; ++col) {
                if (covered[row][col]) continue;
                ++count;
                const char *rows[GRID] = {"top", "upper middle", "lower middle", "bottom"};
                const char *cols[GRID] = {"left", "centre-left", "centre-right", "right"};
                missing += std::string(missing.empty() ? "" : ", ") + rows[row] + " " + cols[col];
            }
        }
        if (count == 0) continue;
        // A warning only: the calibration goes on, since an uncovered region leaves the result
        // uncertain there but need not spoil the rest.
        std::fprintf(stderr,
            "Kelvaro WARN: Camera #%zu: the pattern never reached %d of the %d cells of a %dx%d grid over the image "
            "(%s); the lens model is not measured there. Move the pattern into those parts of the image.\n",
            c, count, GRID * GRID, GRID, GRID, missing.c_str());
    }
}

// Checks each camera in turn and throws at the first failure: plausible intrinsics first, then the
// existence of reprojected images, then their errors. The messages go through
// throwCalibrationMessage so that the advice at their end is not cut.
void checkSolution(const char *phase, const Calibration<double> &calibration,
    const std::vector<CornerFrameData> &measurements, const ProjectedCornerMap &reprojected,
    const std::function<std::string(std::size_t camera)> &advice) {
    const std::size_t cameras = calibration.intrinsics.size();
    for (std::size_t c = 0; c < cameras; ++c) {
        // `advice` may be empty. The default text then serves the focal length and error messages,
        // while the other two leave the advice out.
        const std::string check = advice ? advice(c) : std::string("Check the pattern type and size.");
        const Eigen::VectorXd p = GenericCamera::intrinsicsVector(calibration.intrinsics[c]);
        const double fx = p[0], fy = p[1], cx = p[2], cy = p[3];
        // Without a resolution the intrinsics cannot be judged and are skipped; the reprojection
        // checks below still run.
        if (c < calibration.resolution.size()) {
            const double w = calibration.resolution[c].first, h = calibration.resolution[c].second;
            const double size = std::max(w, h);
            for (const double f : {fx, fy}) {
                // Written as a negated range so that NaN, for which every comparison is false,
                // fails too. The same form is used for the other limits here.
                if (!(f >= MIN_FOCAL_PER_SIZE * size && f <= MAX_FOCAL_PER_SIZE * size)) {
                    throwCalibrationMessage(formatText("Calibration check failed after the %s phase: camera #%zu "
                                                       "focal length %.4g x %.4g px is implausible for a %.0fx%.0f "
                                                       "image (%.0f to %.0f px). ",
                                                phase, c, fx, fy, w, h, MIN_FOCAL_PER_SIZE * size,
                                                MAX_FOCAL_PER_SIZE * size)
                        + check + " The result is not written.");
                }
            }
            // For a 1280x800 image cx must lie in 256 to 1024 and cy in 160 to 640.
            if (!(cx >= PRINCIPAL_POINT_MARGIN * w && cx <= (1 - PRINCIPAL_POINT_MARGIN) * w &&
                    cy >= PRINCIPAL_POINT_MARGIN * h && cy <= (1 - PRINCIPAL_POINT_MARGIN) * h)) {
                throwCalibrationMessage(formatText("Calibration check failed after the %s phase: camera #%zu "
                                                   "principal point (%.1f, %.1f) px lies outside the middle %.0f %% of "
                                                   "the %.0fx%.0f image.",
                                            phase, c, cx, cy, 100 * (1 - 2 * PRINCIPAL_POINT_MARGIN), w, h)
                    + (advice ? " " + check : std::string()) + " The result is not written.");
            }
        }
        const ReprojectionFigures figures = reprojectionFigures(measurements, reprojected, c);
        // This has to precede the error limits: a camera without images has a mean of 0, which
        // would pass as a perfect fit.
        if (figures.images == 0) {
            throwCalibrationMessage(formatText("Calibration check failed after the %s phase: camera #%zu has no image "
                                               "the solution reprojects the pattern into.",
                                        phase, c)
                + (advice ? " " + check : std::string()) + " The result is not written.");
        }
        const double scale = sizeScale(calibration, c);
        const double maxMean = MAX_MEAN_REPROJECTION_ERROR_PX * scale, maxP95 = MAX_P95_REPROJECTION_ERROR_PX * scale;
        // An infinite percentile fails here, so more than about 5 % unprojectable corners are
        // refused even when the mean of the others is small.
        if (!(figures.mean <= maxMean && figures.p95 <= maxP95)) {
            throwCalibrationMessage(formatText("Calibration check failed after the %s phase: camera #%zu reprojection "
                                               "error mean %.3g px, 95th percentile %.3g px (limits %.3g and %.3g px) "
                                               "over %zu corners in %zu images",
                                        phase, c, figures.mean, figures.p95, maxMean, maxP95, figures.corners,
                                        figures.images)
                + (figures.unprojected > 0 ? ", " + std::to_string(figures.unprojected) + " not projectable" : "")
                + ". " + check + " The result is not written.");
        }
    }
}

// Judges intrinsics given from outside against the image size of the recording, not a resolution
// stored with them. One size serves all cameras.
void checkBaseIntrinsics(const Calibration<double> &base, int width, int height) {
    const double w = width, h = height, size = std::max(w, h);
    for (std::size_t c = 0; c < base.intrinsics.size(); ++c) {
        const Eigen::VectorXd p = GenericCamera::intrinsicsVector(base.intrinsics[c]);
        const double fx = p[0], fy = p[1], cx = p[2], cy = p[3];
        for (const double f : {fx, fy}) {
            if (!(f >= MIN_FOCAL_PER_SIZE * size && f <= MAX_FOCAL_PER_SIZE * size)) {
                throwCalibrationError("Base calibration: camera #%zu focal length %.4g x %.4g px is implausible for the "
                                      "%.0fx%.0f images of the recording (%.0f to %.0f px). Correct the base calibration "
                                      "or calibrate without --use_base_calibration.",
                    c, fx, fy, w, h, MIN_FOCAL_PER_SIZE * size, MAX_FOCAL_PER_SIZE * size);
            }
        }
        // Wider than in checkSolution: the principal point may lie anywhere in the image, its
        // borders included.
        if (!(cx >= 0 && cx <= w && cy >= 0 && cy <= h)) {
            throwCalibrationError("Base calibration: camera #%zu principal point (%.4g, %.4g) px lies outside the "
                                  "%.0fx%.0f images of the recording. Correct the base calibration or calibrate without "
                                  "--use_base_calibration.",
                c, cx, cy, w, h);
        }
    }
}

// Compares the camera-IMU solution with the camera phase, camera by camera, since adding IMU data
// should cost the images little accuracy. `cameraPhase` must be in the same camera order as the
// calibration.
void checkImuAgreement(const std::vector<ReprojectionFigures> &cameraPhase, const Calibration<double> &calibration,
    const std::vector<CornerFrameData> &measurements, const ProjectedCornerMap &reprojected,
    bool timeOffsetOptimized) {
    for (std::size_t c = 0; c < cameraPhase.size() && c < calibration.intrinsics.size(); ++c) {
        const ReprojectionFigures figures = reprojectionFigures(measurements, reprojected, c);
        // Without images in either phase there are no two means to compare.
        if (figures.images == 0 || cameraPhase[c].images == 0) continue;
        // The constant allowance keeps a very small mean of the camera phase from making the limit
        // unreasonably tight.
        const double limit = MAX_IMU_PHASE_ERROR_RATIO * cameraPhase[c].mean + IMU_PHASE_ERROR_ALLOWANCE_PX;
        if (figures.mean <= limit) continue;
        // Longer than throwCalibrationError keeps: formatted here in full.
        char text[512];
        std::snprintf(text, sizeof(text),
            "Calibration check failed after the camera-IMU phase: camera #%zu reprojection error mean %.3g px against "
            "%.3g px after the camera phase (limit %.3g px): the IMU data does not agree with the images. %s The "
            "result is not written.",
            c, figures.mean, cameraPhase[c].mean, limit,
            timeOffsetOptimized ? "Check that the IMU data and the frames are of the same rig and time, that the "
                                  "IMU samples are in rad/s and m/s^2 and that the pattern size is in metres."
                                : "If the camera and IMU clocks are not synchronised, use --opt_cam_time_offset (or "
                                  "--shift_frame_timestamps_seconds). Check too that the IMU samples are in rad/s and "
                                  "m/s^2 and that the pattern size is in metres.");
        throwCalibrationMessage(text);
    }
}

void checkImuSolution(const Calibration<double> &calibration) {
    // Only the first three parameters, the bias vector, are judged, by their length. The negated
    // comparisons below also refuse NaN.
    const double accel = calibration.calib_accel_bias.param.head<3>().norm();
    const double gyro = calibration.calib_gyro_bias.param.head<3>().norm();
    if (!(accel <= MAX_ACCELEROMETER_BIAS) || !(gyro <= MAX_GYROSCOPE_BIAS)) {
        throwCalibrationError("Calibration check failed after the camera-IMU phase: IMU biases of %.3g m/s^2 "
                              "(accelerometer, limit %.3g) and %.3g rad/s (gyroscope, limit %.3g) are no inertial "
                              "sensor's. The result is not written.",
            accel, MAX_ACCELEROMETER_BIAS, gyro, MAX_GYROSCOPE_BIAS);
    }
}

} // namespace camcalib

namespace camcalib {

// Fits the factor between the motion the accelerometer measured and the motion of the poses. Each
// three successive image times form a span: the weighted integral of the measured acceleration is
// set against the change of velocity seen in the positions. Scale, gravity and lever arm are
// solved together by least squares.
ImuScaleFigures imuScaleFigures(const SplineOptimization<5, double> &opt) {
    ImuScaleFigures figures;
    const Calibration<double> &calib = *opt.calib;
    // Returning early leaves the scale at its initial value.
    if (calib.T_i_c.empty() || opt.accel_queue.empty() || !(calib.imu_update_rate > 0)) return figures;
    // Image times on the trajectory, where the corners pin it.
    std::vector<int64_t> times;
    for (const CornerFrameData &frame : opt.corner_queue) {
        // The offset moves image time to the clock of the trajectory. Times at or beyond its ends
        // are dropped, because the spline is evaluated there.
        const int64_t t = frame.timestamp_ns + calib.cam_time_offset_ns;
        if (t > opt.spline.minTimeNs() && t < opt.spline.maxTimeNs()) times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    // Cameras that fire together give equal times, and a repeated time would make an interval of
    // zero length, a divisor below. `unique` removes only neighbours, hence the sort.
    times.erase(std::unique(times.begin(), times.end()), times.end());
    const double dt = 1.0 / calib.imu_update_rate;
    // The first camera's positions, which its corners pin (the IMU's
    // depend on the fitted lever arm, which a wrong scale bends). The
    // camera sits on a lever arm t from the IMU that the accelerometer does
    // not feel: t (metres, IMU frame) is an unknown too, so a rig turned in
    // place leaves s undetermined rather than wrong.
    const auto position = [&](int64_t t) { return (opt.spline.pose(t) * calib.T_i_c[0]).translation(); };
    const auto rotation = [&](int64_t t) { return opt.spline.getSo3Spline().evaluate(t).matrix(); };
    // Normal equations of s * dv - D t + c * gravity = f, unknowns (s, gravity, t).
    using Matrix7d = Eigen::Matrix<double, 7, 7>;
    using Vector7d = Eigen::Matrix<double, 7, 1>;
    // H and b collect the sums of row * row^T and row * f, so the single equations need not be
    // stored; `ff` keeps the sum of f^2 for the residual.
    Matrix7d H = Matrix7d::Zero();
    Vector7d b = Vector7d::Zero();
    double ff = 0;
    // First sample after t0. It only moves forward, because t0 grows from span to span, and it
    // stops at t0 since the next span uses the second half of this one again. This relies on the
    // samples being in time order.
    std::size_t first = 0;
    for (std::size_t k = 1; k + 1 < times.size(); ++k) {
        const int64_t t0 = times[k - 1], t1 = times[k], t2 = times[k + 1];
        const double h1 = double(t1 - t0) * 1e-9, h2 = double(t2 - t1) * 1e-9;
        // Image gaps above a quarter of a second are left out.
        if (h1 > 0.25 || h2 > 0.25) continue;
        while (first < opt.accel_queue.size() && opt.accel_queue[first].timestamp_ns <= t0) ++first;
        Eigen::Vector3d f = Eigen::Vector3d::Zero();
        double c = 0;
        for (std::size_t i = first; i < opt.accel_queue.size() && opt.accel_queue[i].timestamp_ns < t2; ++i) {
            const int64_t t = opt.accel_queue[i].timestamp_ns;
            if (t <= opt.spline.minTimeNs() || t >= opt.spline.maxTimeNs()) continue;
            // The hat kernel whose integral of the acceleration is the change of velocity.
            const double w = t < t1 ? double(t - t0) * 1e-9 / h1 : double(t2 - t) * 1e-9 / h2;
            // Each sample is turned into the world frame with the rotation of its own instant
            // before it is summed, since the rig turns during the span.
            f += w * dt * (rotation(t) * opt.accel_queue[i].data);
            // Approaches the area under the kernel, (h1 + h2) / 2. With two intervals of 0.1 s
            // that is 0.1, and the test below asks for more than 0.08.
            c += w * dt;
        }
        // Samples missing in the span: its integral is not the motion's.
        if (!(c > 0.8 * 0.5 * (h1 + h2))) continue;
        const Eigen::Vector3d p0 = position(t0), p1 = position(t1), p2 = position(t2);
        // The difference of the mean velocities in the two intervals. It equals the integral of
        // the acceleration under the kernel above, so the spline need not be differentiated twice.
        const Eigen::Vector3d dv = (p2 - p1) / h2 - (p1 - p0) / h1;
        const Eigen::Matrix3d R0 = rotation(t0), R1 = rotation(t1), R2 = rotation(t2);
        // The same difference taken of the rotation, so that D * t is the part of the camera's
        // velocity change that comes from the lever arm.
        const Eigen::Matrix3d D = (R2 - R1) / h2 - (R1 - R0) / h1;
        // One equation per axis. Scale and lever arm are shared by the three, while each axis has
        // its own gravity component in column 1 + a.
        for (int a = 0; a < 3; ++a) {
            Vector7d row = Vector7d::Zero();
            row[0] = dv[a];
            row[1 + a] = c;
            row.tail<3>() = -D.row(a).transpose();
            H += row * row.transpose();
            b += row * f[a];
            ff += f[a] * f[a];
        }
        ++figures.spans;
    }
    // Three spans give 9 equations for 7 unknowns. With two there would be 6, too few, and the
    // divisor 3 * spans - 7 below would not be positive.
    if (figures.spans < 3) return figures;
    const Eigen::LDLT<Matrix7d> solver(H);
    const Vector7d x = solver.solve(b);
    if (!x.allFinite() || solver.info() != Eigen::Success) return figures;
    // The squared error |f - A x|^2 written out with the collected sums. Rounding can bring it
    // slightly below zero, hence the max.
    const double residual = std::max(0.0, ff - 2 * x.dot(b) + x.dot(H * x));
    const double variance = residual / double(3 * figures.spans - 7);
    // Solving for the identity gives the inverse of H; scaled by the variance of one equation it
    // is the covariance of the unknowns, whose first entry belongs to the scale.
    const Matrix7d covariance = solver.solve(Matrix7d::Identity()) * variance;
    figures.scale = x[0];
    figures.scaleStd = std::sqrt(std::max(0.0, covariance(0, 0)));
    return figures;
}

// Poses take their size from the pattern: entered at half its true side, they move half as far and
// the fitted scale is about 2. The check stays silent when the data cannot decide.
void checkImuScale(const SplineOptimization<5, double> &opt) {
    const ImuScaleFigures figures = imuScaleFigures(opt);
    if (figures.spans < MIN_IMU_SCALE_SPANS || !std::isfinite(figures.scale)) return;
    const double deviation = std::abs(figures.scale - 1);
    // A deviation counts only if it is at least four times its standard deviation: at a scale of
    // 1.4, an uncertainty above 0.1 prevents the refusal. A rig turned in place typically ends
    // here.
    if (deviation <= MAX_IMU_SCALE_DEVIATION || figures.scaleStd > 0.25 * deviation) return;
    char text[512];
    std::snprintf(text, sizeof(text),
        "Calibration check failed after the camera-IMU phase: the accelerometer measured %.3g times the motion the "
        "pattern poses show (+-%.2g, over %zu spans of three images): the pattern size is wrong. Give the tag or "
        "square side in metres (--tag_size, or the pattern file). The result is not written.",
        figures.scale, figures.scaleStd, figures.spans);
    throwCalibrationMessage(text);
}

// Applies only when the time offset was not part of the optimisation; otherwise the solution
// already includes it. An offset that is not finite is no evidence and passes.
void checkClockOffset(double fittedOffsetSeconds, bool timeOffsetOptimized) {
    if (timeOffsetOptimized || !std::isfinite(fittedOffsetSeconds)) return;
    if (std::abs(fittedOffsetSeconds) < MAX_UNFITTED_CLOCK_OFFSET_S) return;
    char text[512];
    // The sign is kept in both numbers, in milliseconds for reading and in seconds for the option:
    // 0.0123 prints as +12.3 ms and 0.0123.
    std::snprintf(text, sizeof(text),
        "Calibration check failed after the camera-IMU phase: the images and the IMU data agree only with the frame "
        "times shifted by %+.1f ms: the camera and IMU clocks are not synchronised. Use --opt_cam_time_offset (or "
        "--shift_frame_timestamps_seconds %.4f). The result is not written.",
        1e3 * fittedOffsetSeconds, fittedOffsetSeconds);
    throwCalibrationMessage(text);
}

} // namespace camcalib
