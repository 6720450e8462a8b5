// Initial intrinsics from straight target lines or from homographies.

#include "camcalib/calibration/initial_intrinsics.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <Eigen/Cholesky>
#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>

#include "camcalib/calibration/initial_poses.hpp"
#include "camcalib/camera/generic_camera.hpp"

namespace camcalib {

namespace {

// Pixel centres lie on whole coordinates, so the middle of a 640-pixel row is 319.5, between
// pixels 319 and 320.
Eigen::Vector2d imageCentre(int width, int height) { return Eigen::Vector2d(0.5 * width - 0.5, 0.5 * height - 0.5); }

} // namespace

// Projects the pattern corners through the pose and sums their pixel distances to the detections.
// The sum is overwritten, not accumulated, and the returned count lets the caller form a mean.
uint64_t unifiedReprojectionErrorSum(const UnifiedCamera<double> &camera, const std::vector<Eigen::Vector2d> &corners,
    const std::vector<int32_t> &cornerIds, const CalibrationPattern &pattern, const SE3d &patternFromCamera,
    double &errorSum) {
    errorSum = 0;
    if (corners.empty()) return 0;
    const Eigen::Matrix4d toCamera = patternFromCamera.inverse().matrix();
    const Eigen::Matrix<double, 5, 1> &p = camera.getParam();
    const double alpha = p[4];
    for (std::size_t i = 0; i < corners.size(); ++i) {
        // Both lookups are checked: a missing or out-of-range id throws instead of being skipped.
        const Eigen::Vector4d point = toCamera * pattern.corner_pos_3d.at(std::size_t(cornerIds.at(i)));
        const double d = point.head<3>().norm();
        const double w = alpha * d + (1 - alpha) * point.z();
        const Eigen::Vector2d pixel(p[0] * point.x() / w + p[2], p[1] * point.y() / w + p[3]);
        errorSum += (pixel - corners[i]).norm();
    }
    return corners.size();
}

// Each target line with enough detected corners proposes a focal length. The proposal is scored by
// the reprojection error of all corners, and the lowest mean wins. On false, intrinsics keeps its
// old value.
bool estimateFocalFromLines(const std::vector<Eigen::Vector2d> &corners, const std::vector<int32_t> &cornerIds,
    const CalibrationPattern &pattern, int width, int height, Eigen::Vector4d &intrinsics, uint64_t minimum) {
    if (cornerIds.empty()) return false;
    std::map<int32_t, Eigen::Vector2d> detected;
    // For a duplicate id the first detection is kept.
    for (std::size_t i = 0; i < cornerIds.size() && i < corners.size(); ++i) detected.emplace(cornerIds[i], corners[i]);
    const Eigen::Vector2d centre = imageCentre(width, height);
    double bestError = std::numeric_limits<double>::max();
    double bestGamma = 0;
    bool found = false;

    const std::vector<std::vector<int32_t>> lines = pattern.createPattern()->cornerLines();
    for (const std::vector<int32_t> &line : lines) {
        // Short lines lower the threshold: with a minimum of 8, a line of 6 corners needs all 6.
        const std::size_t need = std::min<std::size_t>(line.size(), minimum);
        std::vector<Eigen::Vector4d> rows;
        for (int32_t id : line) {
            const auto it = detected.find(id);
            if (it != detected.end()) {
                const Eigen::Vector2d m = it->second - centre;
                rows.emplace_back(m.x(), m.y(), 0.5, -0.5 * m.squaredNorm());
            }
            // The fit sits inside the id loop, so it is repeated as the line grows: with need 8
            // and 10 detected corners, prefixes of 8, 9 and 10 are all tried.
            if (rows.size() < need || rows.empty()) continue;
            // Under a unified camera with alpha 0.5 a straight line maps to a
            // circle: the null vector v of [x, y, 1/2, -(x² + y²)/2] gives
            // the line's plane normal (nx, ny, nz) and γ = |s v2 / nz|.
            Eigen::MatrixXd a(rows.size(), 4);
            for (std::size_t r = 0; r < rows.size(); ++r) a.row(Eigen::Index(r)) = rows[r].transpose();
            Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinV);
            // Singular values are sorted in decreasing order, so the last column is the
            // least-squares null vector.
            const Eigen::Vector4d v = svd.matrixV().col(3);
            // Up to scale v is (nx, ny, nz γ, nz / γ), so t is the squared length of the normal
            // and s scales it to one. For normal (0.6, 0, 0.8) and γ = 400, v is (0.6, 0, 320,
            // 0.002), t is 1 and γ comes back as 320 / 0.8.
            const double t = v[0] * v[0] + v[1] * v[1] + v[2] * v[3];
            if (!(t >= 0)) continue;
            const double s = std::sqrt(1.0 / t);
            const double nx = s * v[0], ny = s * v[1];
            // A plane near the optical axis has nz near zero and says little about γ; the limit
            // keeps nz above about 0.31. The negated comparison also drops the NaN or infinity
            // that t = 0 produces.
            if (!(std::sqrt(nx * nx + ny * ny) <= 0.95)) continue;
            const double nz = std::sqrt(1.0 - nx * nx - ny * ny);
            const double gamma = std::abs(s * v[2] / nz);
            if (!std::isfinite(gamma)) continue;

            Eigen::Matrix<double, 5, 1> params;
            // With alpha 0.5 the projection is f x / (0.5 (d + z)), so f is half of γ.
            params << 0.5 * gamma, 0.5 * gamma, centre.x(), centre.y(), 0.5;
            GenericCamera camera;
            camera.model = UnifiedCamera<double>(params);
            SE3d pose;
            if (estimatePoseRansac(camera, corners, cornerIds, pattern, pose) < need) continue;
            double errorSum = 0;
            const uint64_t n =
                unifiedReprojectionErrorSum(UnifiedCamera<double>(params), corners, cornerIds, pattern, pose, errorSum);
            if (n < need) continue;
            const double mean = errorSum / double(n);
            if (mean < bestError) {
                bestError = mean;
                bestGamma = gamma;
                found = true;
            }
        }
    }
    if (found) intrinsics = Eigen::Vector4d(0.5 * bestGamma, 0.5 * bestGamma, centre.x(), centre.y());
    return found;
}

// Solves for 1/fx² and 1/fy² by least squares, two equations per view, with the principal point
// fixed at the image centre. One view without a homography fails the whole call.
bool initPinholeFromHomographies(std::vector<std::reference_wrapper<const DetectedCorners>> &views,
    const CalibrationPattern &pattern, int width, int height, Eigen::Vector4d &intrinsics) {
    struct Release {
        std::vector<std::reference_wrapper<const DetectedCorners>> &views;
        // Runs on every exit, including exceptions: the caller's list ends up empty with its
        // storage freed, while the referenced detections stay untouched.
        ~Release() { std::vector<std::reference_wrapper<const DetectedCorners>>().swap(views); }
    } release{views};
    if (views.empty()) return false;
    const Eigen::Vector2d centre = imageCentre(width, height);
    const Eigen::Index n = Eigen::Index(views.size());
    Eigen::MatrixXd a(2 * n, 2);
    Eigen::VectorXd b(2 * n);
    for (Eigen::Index k = 0; k < n; ++k) {
        const DetectedCorners &view = views[std::size_t(k)];
        std::vector<cv::Point2f> target, image;
        for (std::size_t i = 0; i < view.corners.size() && i < view.corner_ids.size(); ++i) {
            const Eigen::Vector4d &p = pattern.corner_pos_3d.at(std::size_t(view.corner_ids[i]));
            // Dropping z treats the target as a plane.
            target.emplace_back(float(p.x()), float(p.y()));
            image.emplace_back(float(view.corners[i].x()), float(view.corners[i].y()));
        }
        // findHomography needs four points; fewer is a view without a homography.
        if (target.size() < 4) return false;
        // Method 0 fits all points by least squares; the threshold, iteration count and confidence
        // matter only to the robust methods.
        cv::Mat found = cv::findHomography(target, image, 0, 3.0, cv::noArray(), 2000, 0.995);
        if (found.empty()) return false;
        Eigen::Matrix3d h;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) h(r, c) = found.at<double>(r, c);
        }
        // Principal point to the origin.
        for (int j = 0; j < 3; ++j) {
            h(0, j) -= centre.x() * h(2, j);
            h(1, j) -= centre.y() * h(2, j);
        }
        // The images of the target's x and y axes, and of its diagonals, are
        // orthogonal: h1ᵀ ω h2 = 0 with ω = diag(1/fx², 1/fy², 1).
        const Eigen::Vector3d h1 = h.col(0), h2 = h.col(1);
        // Unit vectors keep the arbitrary scale of a homography from weighting its view.
        const Eigen::Vector3d av = h1.normalized(), cv2 = h2.normalized();
        const Eigen::Vector3d ev = ((h1 + h2) / 2).normalized(), gv = ((h1 - h2) / 2).normalized();
        a.row(2 * k) << av.x() * cv2.x(), av.y() * cv2.y();
        b(2 * k) = -av.z() * cv2.z();
        a.row(2 * k + 1) << ev.x() * gv.x(), ev.y() * gv.y();
        b(2 * k + 1) = -ev.z() * gv.z();
    }
    const Eigen::Vector2d x = (a.transpose() * a).ldlt().solve(a.transpose() * b);
    // The unknown is an inverse square: 4e-6 gives a focal length of 500.
    const double fx = std::sqrt(std::abs(1.0 / x[0]));
    const double fy = std::sqrt(std::abs(1.0 / x[1]));
    intrinsics = Eigen::Vector4d(fx, fy, centre.x(), centre.y());
    // A view exactly parallel to the image makes the right-hand side zero; alone it yields an
    // infinite focal length and false, with intrinsics already overwritten.
    return intrinsics.allFinite();
}

} // namespace camcalib
