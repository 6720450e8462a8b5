/*
 * Maps pixels to unit rays and back for a perspective camera with optional radial distortion and a
 * fixed rotation. The constructor settles two flags, distorted and rotated, which both directions
 * consult, so the plain case skips the inversion and the matrix products. Pixel to ray normalises,
 * undistorts iteratively and rotates by R; ray to pixel runs the same chain backwards with the
 * transpose of R, which is its inverse only while R is orthonormal.
 */
#include "tracker/camera_base.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {
namespace {

constexpr std::size_t PINHOLE_COEFFICIENT_COUNT = 3;

// Pinhole projection with optional radial distortion (k1, k2, k3) and an
// optional fixed rotation from the model frame to the camera frame.
class PinholeCamera : public CameraBase {
public:
    PinholeCamera(const CameraModelParameters &parameters, int w, int h, const Eigen::Matrix3d *rotation)
        : CameraBase(parameters, w, h), coefficients(parameters.distortionCoefficients) {
        const std::size_t n = coefficients.size();
        // A single zero coefficient also means no distortion; a single non-zero one falls through
        // to the error.
        if (n == 0 || (n == 1 && coefficients[0] == 0.0)) {
            distorted = false;
        } else if (n == PINHOLE_COEFFICIENT_COUNT) {
            distorted = true;
            k1 = coefficients[0];
            k2 = coefficients[1];
            k3 = coefficients[2];
        } else {
            util::throwErrorf("Number of distortion coefficients in the pinhole camera model must be 0 or %zu.",
                PINHOLE_COEFFICIENT_COUNT);
        }
        // A rotation within 1e-8 of identity is dropped, and getRotation then reports exact
        // identity.
        if (rotation != nullptr && (*rotation - Eigen::Matrix3d::Identity()).norm() > 1e-8) {
            rotated = true;
            R = *rotation;
        }
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d target = normalizedFromPixel(pixel);
        Eigen::Vector2d p = target;
        if (distorted && !invertDistortion(target, p, [this](const Eigen::Vector2d &q, Eigen::Vector2d &d,
                                                          Eigen::Matrix2d &J) { distort(q, d, &J); })) {
            return false;
        }
        // The plane point is lifted to z = 1 and scaled: (0.75, 0) gives the ray (0.6, 0, 0.8).
        ray = Eigen::Vector3d(p.x(), p.y(), 1.0).normalized();
        if (rotated) ray = R * ray;
        return ray.allFinite();
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, PixelDerivative *derivative) const override {
        const Eigen::Vector3d m = rotated ? Eigen::Vector3d(R.transpose() * ray) : ray;
        // Rejects rays at or behind the camera plane before the division by z; the negated test
        // also catches NaN.
        if (!(m.z() > 0)) return false;
        const Eigen::Vector2d n(m.x() / m.z(), m.y() / m.z());
        Eigen::Vector2d d;
        Eigen::Matrix2d D;
        // D stays uninitialised unless a derivative is requested, so it may be read only under the
        // same condition.
        distort(n, d, derivative != nullptr ? &D : nullptr);
        pixel = pixelFromNormalized(d);
        if (!pixel.allFinite()) return false;
        if (derivative != nullptr) {
            // K2 . D . P (. R^T), P the derivative of the perspective division.
            *derivative = K.topLeftCorner<2, 2>() * D * perspectiveDivisionDerivative(m);
            // The chain so far is with respect to m = R^T ray, so the last factor converts it to
            // the caller's ray.
            if (rotated) *derivative = *derivative * R.transpose();
        }
        return true;
    }

    CameraModelParameters getParameters() const override {
        CameraModelParameters parameters = baseParameters(CameraModel::PINHOLE);
        // Returns the list as it was given, so a lone zero stays a one-element list.
        parameters.distortionCoefficients = coefficients;
        return parameters;
    }

    Eigen::Matrix3d getRotation() const override { return R; }

private:
    // Radial distortion: with r2 = x^2 + y^2, f = 1 + k1 r2 + k2 r2^2 + k3 r2^3,
    // the distorted point is f (x, y).
    void distort(const Eigen::Vector2d &p, Eigen::Vector2d &out, Eigen::Matrix2d *J) const {
        if (!distorted) {
            out = p;
            if (J != nullptr) J->setIdentity();
            return;
        }
        const double x = p.x(), y = p.y();
        const double r2 = x * x + y * y;
        const double f = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
        out = f * p;
        if (J != nullptr) {
            // Derivative of f by r2. With k1 = 0.1, k2 = k3 = 0 and p = (1, 0), f is 1.1 and df
            // 0.1, so J is diagonal with 1.3 and 1.1.
            const double df = k1 + r2 * (2.0 * k2 + r2 * 3.0 * k3);
            *J << f + 2.0 * x * x * df, 2.0 * x * y * df, //
                2.0 * x * y * df, f + 2.0 * y * y * df;
        }
    }

    std::vector<double> coefficients;
    bool distorted = false;
    double k1 = 0, k2 = 0, k3 = 0;
    bool rotated = false;
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
};

} // namespace

std::unique_ptr<Camera> buildPinholeCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rotation) {
    return std::make_unique<PinholeCamera>(parameters, width, height, rotation);
}

} // namespace tracker
} // namespace kelvaro
