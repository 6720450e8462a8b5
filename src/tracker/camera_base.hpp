#ifndef KELVARO_TRACKER_CAMERA_BASE_HPP
#define KELVARO_TRACKER_CAMERA_BASE_HPP

// Shared part of the camera models; only the model sources include this.

#include <cmath>
#include <memory>

#include <Eigen/Core>
#include <Eigen/LU>

#include "tracker/camera.hpp"

namespace kelvaro {
namespace tracker {

class CameraBase : public Camera {
public:
    bool isValidPixel(const Eigen::Vector2d &pixel) const override { return insideImage(pixel); }
    double getFocalLength() const override { return (K(0, 0) + K(1, 1)) / 2.0; }
    void getImageSize(int &w, int &h) const override {
        w = width;
        h = height;
    }
    Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }

protected:
    CameraBase(const CameraModelParameters &parameters, int width, int height);

    // The rounded pixel lies in [0, width) x [0, height); NaN never does.
    bool insideImage(const Eigen::Vector2d &pixel) const {
        const double u = std::round(pixel.x());
        const double v = std::round(pixel.y());
        return u >= 0 && u < width && v >= 0 && v < height;
    }
    bool rowInsideImage(double v) const {
        const double r = std::round(v);
        return r >= 0 && r < height;
    }
    // The pixel on the normalised image plane: ((u - cx) / fx, (v - cy) / fy).
    Eigen::Vector2d normalizedFromPixel(const Eigen::Vector2d &pixel) const {
        return Eigen::Vector2d((pixel.x() - K(0, 2)) / K(0, 0), (pixel.y() - K(1, 2)) / K(1, 1));
    }
    // The inverse of normalizedFromPixel: (fx x + cx, fy y + cy).
    Eigen::Vector2d pixelFromNormalized(const Eigen::Vector2d &d) const {
        return Eigen::Vector2d(K(0, 0) * d.x() + K(0, 2), K(1, 1) * d.y() + K(1, 2));
    }
    // fx, fy, cx, cy read back from K, the model number and field of view 180.
    CameraModelParameters baseParameters(CameraModel model) const;
    void setSkew(double skew);

    int width;
    int height;
    Eigen::Matrix3d K;
    Eigen::Matrix3d Kinv;
};

// Derivative of the perspective division (m0 / m2, m1 / m2) with respect to m:
// [1 / m2, 0, -m0 / m2^2; 0, 1 / m2, -m1 / m2^2].
inline Eigen::Matrix<double, 2, 3> perspectiveDivisionDerivative(const Eigen::Vector3d &m) {
    Eigen::Matrix<double, 2, 3> P;
    P << 1.0 / m.z(), 0.0, -m.x() / (m.z() * m.z()), //
        0.0, 1.0 / m.z(), -m.y() / (m.z() * m.z());
    return P;
}

// Half the full field of view in radians.
inline double maxAngleFromAxis(float fieldOfViewDegrees) {
    return static_cast<double>(fieldOfViewDegrees) / 2.0 / 180.0 * M_PI;
}

// Inverts a 2D distortion map by Newton's method started at the target:
// p += J(p)^-1 (target - distort(p)) until a step is at most 1e-5 long. False
// when 100 steps do not get there, the iterate stops being finite, or the
// solution lies on the far side of the centre (a root beyond the fold of the
// distortion, which flips the point through the axis).
// distort(p, out, J) writes the distorted point and its 2x2 derivative.
template <typename Distort>
bool invertDistortion(const Eigen::Vector2d &target, Eigen::Vector2d &p, const Distort &distort) {
    constexpr int MAX_STEPS = 100;
    constexpr double STEP_TOLERANCE = 1e-5;
    p = target;
    Eigen::Vector2d distorted;
    Eigen::Matrix2d J;
    for (int i = 0; i < MAX_STEPS; ++i) {
        distort(p, distorted, J);
        const Eigen::Vector2d step = J.inverse() * (target - distorted);
        p += step;
        if (!p.allFinite()) return false;
        if (step.norm() <= STEP_TOLERANCE) return p.dot(target) >= 0;
    }
    return false;
}

std::unique_ptr<Camera> buildPinholeCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildFisheyeCamera(const CameraModelParameters &parameters, int width, int height);
std::unique_ptr<Camera> buildFullKannalaBrandtCamera(const CameraModelParameters &parameters, int width, int height);
std::unique_ptr<Camera> buildBrownConradyCamera(const CameraModelParameters &parameters, int width, int height);
std::unique_ptr<Camera> buildCylindricalCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildOmnidirCamera(const CameraModelParameters &parameters, int width, int height);

} // namespace tracker
} // namespace kelvaro

#endif
