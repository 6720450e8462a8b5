/*
 * Converts between the forms in which callers hold uncertainties and rotations: standard
 * deviations to and from a covariance matrix, and yaw, pitch and roll to and from a quaternion.
 * Angles are degrees at the interface and radians inside. The three quaternion getters each repeat
 * the whole decomposition, so their results belong together as one triple.
 */
#include "kelvaro/helpers.hpp"

#include <cmath>

namespace kelvaro {
namespace {

constexpr double PI = 3.141592653589793;
constexpr double DEG_TO_RAD = PI / 180.0;
constexpr double RAD_TO_DEG = 180.0 / PI;

struct EulerAngles {
    double yaw, pitch, roll; // radians
};

// z-y-x decomposition with the yaw folded into [0, π], the same convention as
// Eigen's eulerAngles(2, 1, 0).
EulerAngles eulerAngles(const Quaternion &input) {
    double x = input.x, y = input.y, z = input.z, w = input.w;
    const double n2 = x * x + y * y + z * z + w * w;
    // An all-zero quaternion skips the division and yields the identity matrix below, hence zero
    // angles.
    if (n2 > 0) {
        const double n = std::sqrt(n2);
        x /= n;
        y /= n;
        z /= n;
        w /= n;
    }
    const double r00 = 1 - 2 * (y * y + z * z), r01 = 2 * (x * y - w * z), r02 = 2 * (x * z + w * y);
    const double r10 = 2 * (x * y + w * z), r11 = 1 - 2 * (x * x + z * z), r12 = 2 * (y * z - w * x);
    const double r20 = 2 * (x * z - w * y), r21 = 2 * (y * z + w * x), r22 = 1 - 2 * (x * x + y * y);
    EulerAngles e;
    e.yaw = std::atan2(r10, r00);
    const double c2 = std::sqrt(r22 * r22 + r21 * r21);
    // Adding π to yaw is undone by taking pitch from the other half circle. A pure yaw of -90
    // degrees thus reads back as yaw 90 with pitch and roll both 180 in magnitude.
    if (e.yaw < 0) {
        e.yaw += PI;
        e.pitch = std::atan2(-r20, -c2);
    } else {
        e.pitch = std::atan2(-r20, c2);
    }
    const double s1 = std::sin(e.yaw), c1 = std::cos(e.yaw);
    // Roll is read after yaw is taken out, so it stays defined at pitch ±90 degrees, where r21 and
    // r22 both vanish.
    e.roll = std::atan2(s1 * r02 - c1 * r12, c1 * r11 - s1 * r01);
    return e;
}

} // namespace

Matrix3x3 buildCovarianceMatrix(double horizontalStdDev, double verticalStdDev) {
    Matrix3x3 c{};
    c[0][0] = horizontalStdDev * horizontalStdDev;
    c[1][1] = horizontalStdDev * horizontalStdDev;
    c[2][2] = verticalStdDev * verticalStdDev;
    return c;
}

double getHorizontalUncertainty(const Matrix3x3 &c) {
    // Square root of the Frobenius norm of the horizontal 2x2 block. For a deviation of 2 on both
    // axes this is sqrt(sqrt(16 + 16)), about 2.38, not 2.
    return std::sqrt(std::sqrt(c[0][0] * c[0][0] + c[0][1] * c[0][1] + c[1][0] * c[1][0] + c[1][1] * c[1][1]));
}

double getVerticalUncertainty(const Matrix3x3 &c) { return std::sqrt(c[2][2]); }

Quaternion eulerToQuaternion(double yaw, double pitch, double roll) {
    // q_z(a) ⊗ q_y(b) ⊗ q_x(c), each (sin(θ/2)·axis, cos(θ/2)), expanded.
    const double cz = std::cos(yaw * DEG_TO_RAD / 2), sz = std::sin(yaw * DEG_TO_RAD / 2);
    const double cy = std::cos(pitch * DEG_TO_RAD / 2), sy = std::sin(pitch * DEG_TO_RAD / 2);
    const double cx = std::cos(roll * DEG_TO_RAD / 2), sx = std::sin(roll * DEG_TO_RAD / 2);
    Quaternion q;
    q.w = cz * cy * cx + sz * sy * sx;
    q.x = cz * cy * sx - sz * sy * cx;
    q.y = cz * sy * cx + sz * cy * sx;
    q.z = sz * cy * cx - cz * sy * sx;
    return q;
}

double getQuaternionYaw(const Quaternion &q) { return eulerAngles(q).yaw * RAD_TO_DEG; }
double getQuaternionPitch(const Quaternion &q) { return eulerAngles(q).pitch * RAD_TO_DEG; }
double getQuaternionRoll(const Quaternion &q) { return eulerAngles(q).roll * RAD_TO_DEG; }

std::string getSdkVersion() { return KELVARO_VERSION; }

} // namespace kelvaro
