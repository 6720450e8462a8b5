#include <array>
#include <cmath>
#include <vector>

#include "tracker/camera_base.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {
namespace {

// Kannala-Brandt radial polynomial thetaD(theta) = theta (1 + k1 theta^2 +
// k2 theta^4 + k3 theta^6 + k4 theta^8) and its derivative.
struct RadialPolynomial {
    double k1 = 0, k2 = 0, k3 = 0, k4 = 0;

    double value(double theta) const {
        const double t2 = theta * theta;
        return theta * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
    }
    double derivative(double theta) const {
        const double t2 = theta * theta;
        return 1.0 + t2 * (3.0 * k1 + t2 * (5.0 * k2 + t2 * (7.0 * k3 + t2 * 9.0 * k4)));
    }
};

// Four-coefficient Kannala-Brandt ("fisheye") model. Pixel to ray solves
// thetaD(theta) = r by Newton's method seeded from a table over [0, rMax].
class FisheyeCamera : public CameraBase {
public:
    static constexpr int SEED_COUNT = 50;
    static constexpr int MAX_STEPS = 20;

    FisheyeCamera(const CameraModelParameters &parameters, int w, int h)
        : CameraBase(parameters, w, h), thetaMax(maxAngleFromAxis(parameters.fieldOfView)) {
        const auto &c = parameters.distortionCoefficients;
        distorted = c.size() > 1;
        if (distorted) {
            poly.k1 = c[0];
            poly.k2 = c[1];
            poly.k3 = c[2];
            poly.k4 = c[3];
        }
        rMax = poly.value(thetaMax);
        tolerance = 0.01 / getFocalLength();
        if (distorted) buildSeeds();
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector3d h = Kinv * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0);
        const double x = h.x(), y = h.y();
        const double r = std::sqrt(x * x + y * y);
        if (!std::isfinite(r)) return false;
        double theta = r;
        bool ok = true;
        if (r > rMax) {
            ok = false;
            theta = thetaMax;
        } else if (distorted) {
            // The index is computed in double so that a degenerate rMax cannot
            // produce an out-of-range or undefined conversion.
            const double position = r / rMax * SEED_COUNT;
            const int index = position >= SEED_COUNT - 1 ? SEED_COUNT - 1 : (position > 0 ? static_cast<int>(position) : 0);
            double solved = 0.0;
            if (solve(r, seeds[index], solved)) {
                theta = solved;
            } else {
                util::warn("undistort() did not converge.");
                ok = false;
            }
        }
        if (r > 0) {
            const double s = std::sin(theta) / r;
            ray = Eigen::Vector3d(s * x, s * y, std::cos(theta));
        } else {
            ray = Eigen::Vector3d(0, 0, 1);
        }
        return ok && ray.allFinite();
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector3d ray;
        return insideImage(pixel) && pixelToRay(pixel, ray);
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, PixelDerivative *derivative) const override {
        if (!(ray.z() > 0)) return false;
        const double norm = ray.norm();
        const double rho = std::hypot(ray.x(), ray.y());
        // acos(z / |ray|), through atan2 to keep precision near the axis.
        const double theta = std::atan2(rho, ray.z());
        if (!(theta <= thetaMax)) return false;
        const Eigen::Vector2d d = rho > 0 ? Eigen::Vector2d(ray.x() / rho, ray.y() / rho) : Eigen::Vector2d::Zero();
        const double td = poly.value(theta);
        pixel = Eigen::Vector2d(K(0, 0) * td * d.x() + K(0, 2), K(1, 1) * td * d.y() + K(1, 2));
        if (!pixel.allFinite()) return false;
        if (derivative != nullptr) {
            Eigen::Matrix<double, 2, 3> J;
            if (rho > 0) {
                // K2 . (d dThetaD + thetaD dD), dThetaD = thetaD'(theta) dTheta.
                const double n2 = norm * norm;
                const double sinTheta = rho / norm, cosTheta = ray.z() / norm;
                Eigen::RowVector3d dTheta;
                dTheta << cosTheta * ray.x() / (n2 * sinTheta), cosTheta * ray.y() / (n2 * sinTheta), -sinTheta / norm;
                Eigen::Matrix<double, 2, 3> dD = Eigen::Matrix<double, 2, 3>::Zero();
                dD.leftCols<2>() = (Eigen::Matrix2d::Identity() - d * d.transpose()) / rho;
                J = d * (poly.derivative(theta) * dTheta) + td * dD;
            } else {
                // On the axis thetaD(theta) d tends to (x, y) / |ray|.
                J << 1.0 / norm, 0, 0, 0, 1.0 / norm, 0;
            }
            *derivative = K.topLeftCorner<2, 2>() * J;
        }
        return true;
    }

    CameraModelParameters getParameters() const override {
        CameraModelParameters parameters = baseParameters(CameraModel::KANNALA_BRANDT);
        parameters.distortionCoefficients = {poly.k1, poly.k2, poly.k3, poly.k4};
        return parameters;
    }

private:
    // Newton's method for thetaD(theta) = target from the seed, at most
    // MAX_STEPS steps; the result is clamped to theta >= 0.
    bool solve(double target, double seed, double &theta) const {
        theta = seed;
        for (int i = 0; i < MAX_STEPS; ++i) {
            const double step = (poly.value(theta) - target) / poly.derivative(theta);
            theta -= step;
            if (std::abs(step) < tolerance) {
                theta = std::max(theta, 0.0);
                return std::isfinite(theta);
            }
        }
        return false;
    }

    void buildSeeds() {
        seeds.resize(SEED_COUNT);
        const double h = rMax / SEED_COUNT;
        double previous = 0.0;
        for (int i = 0; i < SEED_COUNT; ++i) {
            const double start = i == 0 ? 0.0 : previous + h;
            double theta = 0.0;
            if (!solve((i + 0.5) * h, start, theta)) theta = -1.0;
            seeds[i] = theta;
            previous = theta;
        }
    }

    bool distorted = false;
    RadialPolynomial poly;
    std::vector<double> seeds;
    double thetaMax;
    double rMax = 0.0;
    double tolerance = 0.0;
};

// Kannala-Brandt with 18 coefficients: radial k1..k4, radial asymmetric
// l1..l3 with i1..i4 and tangential m1..m3 with j1..j4. The distortion acts on
// the first two components (x, y) of a unit ray.
class FullKannalaBrandtCamera : public CameraBase {
public:
    FullKannalaBrandtCamera(const CameraModelParameters &parameters, int w, int h)
        : CameraBase(parameters, w, h), thetaMax(maxAngleFromAxis(parameters.fieldOfView)) {
        const auto &c = parameters.distortionCoefficients;
        std::copy(c.begin(), c.end(), k.begin());
        poly.k1 = k[0];
        poly.k2 = k[1];
        poly.k3 = k[2];
        poly.k4 = k[3];
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        Eigen::Vector2d p;
        if (!undistort(pixel, p)) return false;
        ray = Eigen::Vector3d(p.x(), p.y(), std::sqrt(1.0 - p.squaredNorm()));
        return ray.allFinite();
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector2d p;
        return insideImage(pixel) && undistort(pixel, p);
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, PixelDerivative *derivative) const override {
        const double n2 = ray.squaredNorm();
        if (!(ray.z() > 0) || !(n2 > 0)) return false;
        const double n = std::sqrt(n2);
        Eigen::Vector2d d;
        Eigen::Matrix2d D;
        if (!distort(ray.head<2>() / n, d, D)) return false;
        pixel = pixelFromNormalized(d);
        if (!pixel.allFinite()) return false;
        if (derivative != nullptr) {
            // K2 . D . N, N the derivative of (x, y) / |ray|.
            const double n3 = n2 * n;
            Eigen::Matrix<double, 2, 3> N;
            N << 1.0 / n - ray.x() * ray.x() / n3, -ray.x() * ray.y() / n3, -ray.x() * ray.z() / n3, //
                -ray.x() * ray.y() / n3, 1.0 / n - ray.y() * ray.y() / n3, -ray.y() * ray.z() / n3;
            *derivative = K.topLeftCorner<2, 2>() * D * N;
        }
        return true;
    }

    CameraModelParameters getParameters() const override {
        CameraModelParameters parameters = baseParameters(CameraModel::KANNALA_BRANDT);
        parameters.distortionCoefficients.assign(k.begin(), k.end());
        return parameters;
    }

private:
    // Newton's method: p += J^-1 (target - distort(p)) while the residual is
    // larger than 1e-5, at most 100 steps. False when the distortion cannot be
    // evaluated at the start, J is near singular, the iteration does not
    // converge or the result leaves the unit disc.
    bool undistort(const Eigen::Vector2d &pixel, Eigen::Vector2d &p) const {
        constexpr int MAX_STEPS = 100;
        constexpr double TOLERANCE = 1e-5;
        constexpr int MAX_HALVINGS = 30;
        const Eigen::Vector2d target = normalizedFromPixel(pixel);
        // Start from the equidistant lens (theta = |target|, within the field
        // of view): the normalised pixel itself lies outside the unit disc for
        // every angle beyond about 57 degrees, where the distortion cannot be
        // evaluated at all.
        const double r = target.norm();
        if (!std::isfinite(r)) return false;
        p = r > 0 ? Eigen::Vector2d(target * (std::sin(std::min(r, 0.999 * thetaMax)) / r)) : target;
        Eigen::Vector2d d;
        Eigen::Matrix2d J;
        if (!distort(p, d, J)) return false;
        for (int i = 0; i < MAX_STEPS; ++i) {
            if (!(std::abs(J.determinant()) >= 1e-5)) return false;
            const Eigen::Vector2d e = target - d;
            const bool converged = e.squaredNorm() <= TOLERANCE * TOLERANCE;
            // The step from the last residual is applied too. A step that
            // leaves the model's domain (near the field-of-view edge) is
            // halved until it stays inside.
            Eigen::Vector2d step = J.inverse() * e;
            Eigen::Vector2d candidate = p + step;
            for (int halvings = 0; !distort(candidate, d, J); ++halvings) {
                if (halvings == MAX_HALVINGS) return false;
                step *= 0.5;
                candidate = p + step;
            }
            p = candidate;
            if (converged) return p.allFinite() && p.squaredNorm() <= 1.0;
        }
        return false;
    }

    // distorted = (thetaD + dR) (cos phi, sin phi) + dT (-sin phi, cos phi)
    // with dR = L(theta) g(phi), dT = M(theta) h(phi); derivative through
    // grad theta = (cos phi, sin phi) / z and grad phi = (-sin phi, cos phi) / s.
    bool distort(const Eigen::Vector2d &p, Eigen::Vector2d &out, Eigen::Matrix2d &J) const {
        const double s2 = p.squaredNorm();
        if (!(s2 <= 1.0)) return false;
        const double z = std::sqrt(1.0 - s2);
        const double s = std::sqrt(s2);
        const double theta = std::atan2(s, z); // acos(z), precise near the axis
        if (theta > thetaMax || z <= 0) return false;
        if (s < 1e-6) {
            out = p;
            J.setIdentity();
            return true;
        }
        const double c = p.x() / s, sn = p.y() / s;
        const double c2 = 1.0 - 2.0 * sn * sn, s2phi = 2.0 * sn * c;
        const double t2 = theta * theta;
        const double L = theta * (k[4] + t2 * (k[5] + t2 * k[6]));
        const double dL = k[4] + t2 * (3.0 * k[5] + t2 * 5.0 * k[6]);
        const double M = theta * (k[7] + t2 * (k[8] + t2 * k[9]));
        const double dM = k[7] + t2 * (3.0 * k[8] + t2 * 5.0 * k[9]);
        const double g = k[10] * c + k[11] * sn + k[12] * c2 + k[13] * s2phi;
        const double dg = -k[10] * sn + k[11] * c - 2.0 * k[12] * s2phi + 2.0 * k[13] * c2;
        const double hh = k[14] * c + k[15] * sn + k[16] * c2 + k[17] * s2phi;
        const double dh = -k[14] * sn + k[15] * c - 2.0 * k[16] * s2phi + 2.0 * k[17] * c2;

        const double A = poly.value(theta) + L * g;
        const double B = M * hh;
        const Eigen::Vector2d radial(c, sn), tangential(-sn, c);
        out = A * radial + B * tangential;

        const double dAdTheta = poly.derivative(theta) + dL * g, dAdPhi = L * dg;
        const double dBdTheta = dM * hh, dBdPhi = M * dh;
        const Eigen::Vector2d byTheta = dAdTheta * radial + dBdTheta * tangential;
        const Eigen::Vector2d byPhi = (dAdPhi - B) * radial + (A + dBdPhi) * tangential;
        J = byTheta * (radial.transpose() / z) + byPhi * (tangential.transpose() / s);
        return true;
    }

    std::array<double, 18> k{};
    RadialPolynomial poly;
    double thetaMax;
};

} // namespace

double kannalaBrandtTurnAngle(const std::vector<double> &coefficients, double thetaMax) {
    if (coefficients.size() != 4 && coefficients.size() != 18) return -1.0;
    RadialPolynomial poly;
    poly.k1 = coefficients[0];
    poly.k2 = coefficients[1];
    poly.k3 = coefficients[2];
    poly.k4 = coefficients[3];
    if (!(thetaMax > 0) || !std::isfinite(thetaMax)) return -1.0;
    // The derivative is a polynomial of degree 8 in theta: a fine scan finds
    // its first zero, bisection places it.
    constexpr int STEPS = 2000;
    double previous = 0.0;
    for (int i = 1; i <= STEPS; ++i) {
        const double theta = thetaMax * i / STEPS;
        if (!(poly.derivative(theta) > 0)) {
            double low = previous, high = theta;
            for (int k = 0; k < 50; ++k) {
                const double middle = 0.5 * (low + high);
                (poly.derivative(middle) > 0 ? low : high) = middle;
            }
            return high;
        }
        previous = theta;
    }
    return -1.0;
}

std::unique_ptr<Camera> buildFisheyeCamera(const CameraModelParameters &parameters, int width, int height) {
    return std::make_unique<FisheyeCamera>(parameters, width, height);
}

std::unique_ptr<Camera> buildFullKannalaBrandtCamera(const CameraModelParameters &parameters, int width, int height) {
    return std::make_unique<FullKannalaBrandtCamera>(parameters, width, height);
}

} // namespace tracker
} // namespace kelvaro
