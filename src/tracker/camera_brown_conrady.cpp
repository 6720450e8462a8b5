#include <array>

#include "tracker/camera_base.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {
namespace {

constexpr std::size_t BROWN_CONRADY_COEFFICIENT_COUNT = 14;

// The rational radial, tangential, thin-prism and tilted-sensor distortion
// model of OpenCV, coefficients k1, k2, p1, p2, k3, k4, k5, k6, s1..s4, tauX, tauY.
class BrownConradyCamera : public CameraBase {
public:
    BrownConradyCamera(const CameraModelParameters &parameters, int w, int h)
        : CameraBase(parameters, w, h), thetaMax(maxAngleFromAxis(parameters.fieldOfView)) {
        const auto &c = parameters.distortionCoefficients;
        if (c.size() != 8 && c.size() != BROWN_CONRADY_COEFFICIENT_COUNT) {
            util::throwErrorf("Number of distortion coefficients (%ld) in the Brown-Conrady camera model must be 8 or %zu.",
                static_cast<long>(c.size()), BROWN_CONRADY_COEFFICIENT_COUNT);
        }
        std::copy(c.begin(), c.end(), k.begin());
        cosThetaMax = std::cos(thetaMax);
        tanThetaMax2 = std::tan(thetaMax) * std::tan(thetaMax);
        thinPrism = k[8] != 0 || k[9] != 0 || k[10] != 0 || k[11] != 0;
        tilted = k[12] != 0 || k[13] != 0;
        const double ctx = std::cos(k[12]), stx = std::sin(k[12]);
        const double cty = std::cos(k[13]), sty = std::sin(k[13]);
        T << ctx, 0, 0, //
            -stx * sty, cty, 0, //
            sty, -cty * stx, cty * ctx;
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d target = normalizedFromPixel(pixel);
        Eigen::Vector2d p;
        const bool converged = invertDistortion(target, p,
            [this](const Eigen::Vector2d &q, Eigen::Vector2d &d, Eigen::Matrix2d &J) { distort(q, d, &J); });
        ray = Eigen::Vector3d(p.x(), p.y(), 1.0).normalized();
        return converged && ray.allFinite() && ray.z() >= cosThetaMax;
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, PixelDerivative *derivative) const override {
        if (!(ray.z() > 0)) return false;
        const Eigen::Vector2d n(ray.x() / ray.z(), ray.y() / ray.z());
        if (!(n.squaredNorm() <= tanThetaMax2)) return false;
        Eigen::Vector2d d;
        Eigen::Matrix2d D;
        distort(n, d, derivative != nullptr ? &D : nullptr);
        pixel = pixelFromNormalized(d);
        if (!pixel.allFinite()) return false;
        if (derivative != nullptr) *derivative = K.topLeftCorner<2, 2>() * D * perspectiveDivisionDerivative(ray);
        return true;
    }

    CameraModelParameters getParameters() const override {
        CameraModelParameters parameters = baseParameters(CameraModel::BROWN_CONRADY);
        parameters.distortionCoefficients.assign(k.begin(), k.end());
        return parameters;
    }

private:
    // r2 = x^2 + y^2, g = (1 + k1 r2 + k2 r2^2 + k3 r2^3) / (1 + k4 r2 + k5 r2^2 + k6 r2^3),
    // xd = x g + 2 p1 x y + p2 (r2 + 2 x^2) + s1 r2 + s2 r2^2,
    // yd = y g + p1 (r2 + 2 y^2) + 2 p2 x y + s3 r2 + s4 r2^2,
    // then with a tilt q = T (xd, yd, 1) and the result (q0 / q2, q1 / q2).
    void distort(const Eigen::Vector2d &p, Eigen::Vector2d &out, Eigen::Matrix2d *J) const {
        const double k1 = k[0], k2 = k[1], p1 = k[2], p2 = k[3], k3 = k[4], k4 = k[5], k5 = k[6], k6 = k[7];
        const double x = p.x(), y = p.y();
        const double r2 = x * x + y * y;
        const double num = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double den = 1.0 + r2 * (k4 + r2 * (k5 + r2 * k6));
        const double g = num / den;
        double xd = x * g + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
        double yd = y * g + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
        if (thinPrism) {
            xd += r2 * (k[8] + r2 * k[9]);
            yd += r2 * (k[10] + r2 * k[11]);
        }
        Eigen::Matrix2d Dd;
        if (J != nullptr) {
            // d g / d r2 by the quotient rule; d r2 / d(x, y) = 2 (x, y).
            const double dnum = k1 + r2 * (2.0 * k2 + r2 * 3.0 * k3);
            const double dden = k4 + r2 * (2.0 * k5 + r2 * 3.0 * k6);
            const double dg = (dnum * den - num * dden) / (den * den);
            Dd << g + 2.0 * x * x * dg + 2.0 * p1 * y + 6.0 * p2 * x, 2.0 * x * y * dg + 2.0 * p1 * x + 2.0 * p2 * y,
                2.0 * x * y * dg + 2.0 * p1 * x + 2.0 * p2 * y, g + 2.0 * y * y * dg + 6.0 * p1 * y + 2.0 * p2 * x;
            if (thinPrism) {
                const double ds1 = k[8] + 2.0 * r2 * k[9];
                const double ds3 = k[10] + 2.0 * r2 * k[11];
                Dd(0, 0) += 2.0 * x * ds1;
                Dd(0, 1) += 2.0 * y * ds1;
                Dd(1, 0) += 2.0 * x * ds3;
                Dd(1, 1) += 2.0 * y * ds3;
            }
        }
        if (!tilted) {
            out = Eigen::Vector2d(xd, yd);
            if (J != nullptr) *J = Dd;
            return;
        }
        const Eigen::Vector3d q = T * Eigen::Vector3d(xd, yd, 1.0);
        out = Eigen::Vector2d(q.x() / q.z(), q.y() / q.z());
        if (J != nullptr) {
            // Projective division of T (xd, yd, 1): d(q0/q2) = (dq0 q2 - q0 dq2) / q2^2.
            *J = perspectiveDivisionDerivative(q) * T.leftCols<2>() * Dd;
        }
    }

    std::array<double, BROWN_CONRADY_COEFFICIENT_COUNT> k{};
    double thetaMax;
    double cosThetaMax = 0.0;
    double tanThetaMax2 = 0.0;
    bool thinPrism = false;
    bool tilted = false;
    Eigen::Matrix3d T;
};

} // namespace

std::unique_ptr<Camera> buildBrownConradyCamera(const CameraModelParameters &parameters, int width, int height) {
    return std::make_unique<BrownConradyCamera>(parameters, width, height);
}

} // namespace tracker
} // namespace kelvaro
