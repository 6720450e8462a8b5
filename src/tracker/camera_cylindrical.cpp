#include "tracker/camera_base.hpp"

namespace kelvaro {
namespace tracker {
namespace {

// Cylindrical projection: the column is the azimuth theta about the model
// frame's y axis, the row the height h on a unit cylinder, both through K.
// No distortion; the optional rotation maps model rays to camera rays.
class CylindricalCamera : public CameraBase {
public:
    CylindricalCamera(const CameraModelParameters &parameters, int w, int h, const Eigen::Matrix3d *rotation)
        : CameraBase(parameters, w, h), thetaMax(maxAngleFromAxis(parameters.fieldOfView)) {
        if (rotation != nullptr) R = *rotation;
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector3d m = Kinv * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0);
        const double theta = m.x(), h = m.y();
        if (!(std::abs(theta) <= thetaMax)) return false;
        ray = R * (Eigen::Vector3d(std::sin(theta), h, std::cos(theta)) / std::sqrt(1.0 + h * h));
        return ray.allFinite();
    }

    // Any column whose azimuth is inside the field of view is accepted.
    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector3d ray;
        return rowInsideImage(pixel.y()) && pixelToRay(pixel, ray);
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, PixelDerivative *derivative) const override {
        const Eigen::Vector3d m = R.transpose() * ray;
        const double rho2 = m.x() * m.x() + m.z() * m.z();
        if (!(rho2 >= 1e-12)) return false;
        const double rho = std::sqrt(rho2);
        const double theta = std::atan2(m.x(), m.z());
        const double h = m.y() / rho;
        pixel = pixelFromNormalized(Eigen::Vector2d(theta, h));
        if (!pixel.allFinite()) return false;
        if (derivative != nullptr) {
            // K2 . A . R^T, A the derivative of (atan2(mx, mz), my / rho).
            const double rho3 = rho2 * rho;
            Eigen::Matrix<double, 2, 3> A;
            A << m.z() / rho2, 0.0, -m.x() / rho2, //
                -m.x() * m.y() / rho3, 1.0 / rho, -m.z() * m.y() / rho3;
            *derivative = K.topLeftCorner<2, 2>() * A * R.transpose();
        }
        return true;
    }

    CameraModelParameters getParameters() const override { return baseParameters(CameraModel::CYLINDRICAL); }

    Eigen::Matrix3d getRotation() const override { return R; }

private:
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    double thetaMax;
};

} // namespace

std::unique_ptr<Camera> buildCylindricalCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rotation) {
    return std::make_unique<CylindricalCamera>(parameters, width, height, rotation);
}

} // namespace tracker
} // namespace kelvaro
