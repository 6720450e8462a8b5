#ifndef KELVARO_TESTS_IMAGE_KINDS_LENS_FIXTURES_HPP
#define KELVARO_TESTS_IMAGE_KINDS_LENS_FIXTURES_HPP

// Cameras with real lens models and images of a textured plane rendered
// through them (every output pixel's ray is followed into the scene), for the
// undistortion, rectification and image-kind tests.

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "tests/tracker/synthetic_scene.hpp"
#include "tracker/camera.hpp"

namespace kelvaro {
namespace lens_fixtures {

enum class Lens { PINHOLE, RADTAN, FISHEYE };

inline const char *lensName(Lens lens) {
    switch (lens) {
    case Lens::PINHOLE: return "pinhole";
    case Lens::RADTAN: return "radial-tangential";
    case Lens::FISHEYE: return "Kannala-Brandt";
    }
    return "?";
}

inline tracker::CameraModelParameters lensParameters(Lens lens, int width, int height, double f = 320) {
    tracker::CameraModelParameters p;
    p.focalLengthX = f;
    p.focalLengthY = f * 1.01;
    p.principalPointX = width * 0.5 + 3.2;
    p.principalPointY = height * 0.5 - 2.1;
    if (lens == Lens::RADTAN) {
        p.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
        p.distortionCoefficients = {-0.28, 0.09, 0.0007, -0.0004, -0.012, 0, 0, 0};
    } else if (lens == Lens::FISHEYE) {
        p.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
        p.distortionCoefficients = {-0.013, 0.02, -0.011, 0.002};
    }
    return p;
}

inline std::shared_ptr<const tracker::Camera> lensCamera(Lens lens, int width, int height, double f = 320) {
    return tracker::Camera::build(lensParameters(lens, width, height, f), width, height);
}

inline cv::Mat cameraMatrix(const tracker::CameraModelParameters &p) {
    return (cv::Mat_<double>(3, 3) << p.focalLengthX, 0, p.principalPointX, 0, p.focalLengthY, p.principalPointY, 0,
        0, 1);
}

// A textured plane z = depth in world coordinates (texture pixel (u, v) at
// ((u - cu) s, (v - cv) s, depth)), seen by cameras with pose x_c = R x_w + t.
struct PlaneWorld {
    cv::Mat texture;
    double scale = 0.004;
    double depth = 2.5;
    double cu = 0;
    double cv = 0;

    explicit PlaneWorld(unsigned seed = 3) {
        texture = testing::makeNoiseTexture(1800, 1400, seed, 5);
        cu = texture.cols / 2.0;
        cv = texture.rows / 2.0;
    }

    // Camera-frame point where the ray meets the plane; false when it does
    // not (parallel or behind).
    bool intersect(const Eigen::Matrix3d &R, const Eigen::Vector3d &t, const Eigen::Vector3d &ray,
        Eigen::Vector3d &point) const {
        // World ray: origin -R^T t, direction R^T ray.
        const Eigen::Vector3d origin = -R.transpose() * t;
        const Eigen::Vector3d direction = R.transpose() * ray;
        if (std::abs(direction.z()) < 1e-9) return false;
        const double s = (depth - origin.z()) / direction.z();
        if (s <= 0) return false;
        point = R * (origin + s * direction) + t;
        return true;
    }

    // Image of the plane through the camera: every pixel's ray is followed
    // into the scene and the texture sampled bilinearly there (2 x 2
    // samples a pixel, to soften aliasing).
    cv::Mat render(const tracker::Camera &camera, const Eigen::Matrix3d &R, const Eigen::Vector3d &t) const {
        int w = 0, h = 0;
        camera.getImageSize(w, h);
        cv::Mat out(h, w, CV_8UC1, cv::Scalar(0));
        const Eigen::Vector3d origin = -R.transpose() * t;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double sum = 0;
                int count = 0;
                for (int sy = 0; sy < 2; ++sy) {
                    for (int sx = 0; sx < 2; ++sx) {
                        Eigen::Vector3d ray;
                        const Eigen::Vector2d pixel(x - 0.25 + 0.5 * sx, y - 0.25 + 0.5 * sy);
                        if (!camera.pixelToRay(pixel, ray)) continue;
                        const Eigen::Vector3d direction = R.transpose() * ray;
                        if (direction.z() <= 1e-9) continue;
                        const double s = (depth - origin.z()) / direction.z();
                        const Eigen::Vector3d p = origin + s * direction;
                        const double u = p.x() / scale + cu, v = p.y() / scale + cv;
                        sum += sampleTexture(u, v);
                        ++count;
                    }
                }
                if (count > 0) out.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(sum / count);
            }
        }
        return out;
    }

    double sampleTexture(double u, double v) const {
        const int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
        if (x0 < 0 || y0 < 0 || x0 + 1 >= texture.cols || y0 + 1 >= texture.rows) return 0;
        const double a = u - x0, b = v - y0;
        const auto at = [&](int yy, int xx) { return static_cast<double>(texture.at<std::uint8_t>(yy, xx)); };
        return (1 - a) * (1 - b) * at(y0, x0) + a * (1 - b) * at(y0, x0 + 1) + (1 - a) * b * at(y0 + 1, x0) +
            a * b * at(y0 + 1, x0 + 1);
    }
};

// Pose of step k of a slow sideways and forward motion with a small turn.
inline void sequencePose(int k, Eigen::Matrix3d &R, Eigen::Vector3d &t) {
    const double angle = 0.2 * k * M_PI / 180.0;
    R = (Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(0.5 * angle, Eigen::Vector3d::UnitZ()))
            .toRotationMatrix();
    t = Eigen::Vector3d(0.012, -0.006, 0.01) * static_cast<double>(k);
}

} // namespace lens_fixtures
} // namespace kelvaro

#endif
