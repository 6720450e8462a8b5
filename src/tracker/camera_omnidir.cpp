#include "tracker/camera_base.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {
namespace {

// Unified omnidirectional model: the unit ray is projected from a centre
// shifted by xi along the axis, (x, y) = (rx, ry) / (z + xi |ray|), then
// distorted radially (k1, k2) and tangentially (p1, p2); K carries a skew s.
// Coefficients in the order k1, k2, s, xi, p1, p2.
class OmnidirCamera : public CameraBase {
public:
    OmnidirCamera(const CameraModelParameters &parameters, int w, int h)
        : CameraBase(parameters, w, h), thetaMax(maxAngleFromAxis(parameters.fieldOfView)) {
        const auto &c = parameters.distortionCoefficients;
        if (c.size() != 6) util::throwError("Number of distortion coefficients in the omnidir camera model must be 6.");
        k1 = c[0];
        k2 = c[1];
        setSkew(c[2]);
        xi = c[3];
        p1 = c[4];
        p2 = c[5];
        // Also rejects NaN, which is not "greater than or equal to 0" either.
        if (!(xi >= 0)) {
            util::throwError("The xi coeffient of omnidir camera model must be greater than or equal to 0.");
        }
        cosThetaMax = std::cos(thetaMax);
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector3d h = Kinv * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0);
        const Eigen::Vector2d target(h.x() / h.z(), h.y() / h.z());
        Eigen::Vector2d p;
        if (!invertDistortion(target, p, [this](const Eigen::Vector2d &q, Eigen::Vector2d &d, Eigen::Matrix2d &J) {
                distort(q, d, &J);
            })) {
            return false;
        }
        // Lift the plane point to the unit sphere: zs = (sqrt(1 + (1 - xi^2) r2) - xi r2) / (r2 + 1).
        const double r2 = p.squaredNorm();
        const double q = 1.0 + (1.0 - xi * xi) * r2;
        if (!(q >= 0)) return false;
        const double zs = (std::sqrt(q) - xi * r2) / (r2 + 1.0);
        if (!(zs >= cosThetaMax)) return false;
        ray = Eigen::Vector3d((xi + zs) * p.x(), (xi + zs) * p.y(), zs);
        return ray.allFinite();
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, PixelDerivative *derivative) const override {
        const double n2 = ray.squaredNorm();
        if (!(n2 > 1e-5 * 1e-5)) return false;
        const double n = std::sqrt(n2);
        const double zs = ray.z() / n;
        if (!(zs >= cosThetaMax)) return false;
        const double w = ray.z() + xi * n; // |ray| (zs + xi)
        const Eigen::Vector2d m(ray.x() / w, ray.y() / w);
        Eigen::Vector2d d;
        Eigen::Matrix2d D;
        distort(m, d, derivative != nullptr ? &D : nullptr);
        pixel = Eigen::Vector2d(K(0, 0) * d.x() + K(0, 1) * d.y() + K(0, 2), K(1, 1) * d.y() + K(1, 2));
        if (!pixel.allFinite()) return false;
        if (derivative != nullptr) {
            // d(r_xy / w) = I_xy / w - r_xy dw^T / w^2 with dw = xi ray / |ray| + (0, 0, 1).
            Eigen::RowVector3d dw = xi * ray.transpose() / n;
            dw(2) += 1.0;
            Eigen::Matrix<double, 2, 3> M = Eigen::Matrix<double, 2, 3>::Zero();
            M(0, 0) = 1.0 / w;
            M(1, 1) = 1.0 / w;
            M -= ray.head<2>() * dw / (w * w);
            *derivative = K.topLeftCorner<2, 2>() * D * M;
        }
        return true;
    }

    CameraModelParameters getParameters() const override {
        CameraModelParameters parameters = baseParameters(CameraModel::OMNIDIR);
        parameters.distortionCoefficients = {k1, k2, K(0, 1), xi, p1, p2};
        return parameters;
    }

private:
    // r2 = x^2 + y^2, f = 1 + k1 r2 + k2 r2^2,
    // xd = f x + 2 p1 x y + p2 (r2 + 2 x^2), yd = f y + p1 (r2 + 2 y^2) + 2 p2 x y.
    void distort(const Eigen::Vector2d &p, Eigen::Vector2d &out, Eigen::Matrix2d *J) const {
        const double x = p.x(), y = p.y();
        const double r2 = x * x + y * y;
        const double f = 1.0 + r2 * (k1 + r2 * k2);
        out = Eigen::Vector2d(f * x + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x),
            f * y + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
        if (J != nullptr) {
            const double df = k1 + 2.0 * k2 * r2; // d f / d r2
            *J << f + 2.0 * x * x * df + 2.0 * p1 * y + 6.0 * p2 * x, 2.0 * x * y * df + 2.0 * p1 * x + 2.0 * p2 * y,
                2.0 * x * y * df + 2.0 * p1 * x + 2.0 * p2 * y, f + 2.0 * y * y * df + 6.0 * p1 * y + 2.0 * p2 * x;
        }
    }

    double k1 = 0, k2 = 0, xi = 0, p1 = 0, p2 = 0;
    double thetaMax;
    double cosThetaMax = 0.0;
};

} // namespace

std::unique_ptr<Camera> buildOmnidirCamera(const CameraModelParameters &parameters, int width, int height) {
    return std::make_unique<OmnidirCamera>(parameters, width, height);
}

} // namespace tracker
} // namespace kelvaro
