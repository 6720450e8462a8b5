/*
 * Converts a pose between position plus quaternion and a 4x4 homogeneous matrix, with the rotation
 * in the upper-left block and the translation in the last column. The two directions are inverse
 * for unit quaternions, up to the sign of the quaternion.
 */
#include "kelvaro/pose.hpp"

#include <cmath>

namespace kelvaro {

// Nothing is normalised here: a quaternion of norm n scales the rotation block by n squared.
Matrix4x4 Pose::asMatrix() const {
    const double x = orientation.x, y = orientation.y, z = orientation.z, w = orientation.w;
    Matrix4x4 m{};
    m[0] = {w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), position.x};
    m[1] = {2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x), position.y};
    m[2] = {2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z, position.z};
    m[3] = {0, 0, 0, 1};
    return m;
}

Pose Pose::fromMatrix(double time, const Matrix4x4 &m) {
    Pose pose;
    pose.time = time;
    pose.position = {m[0][3], m[1][3], m[2][3]};
    const double trace = m[0][0] + m[1][1] + m[2][2];
    double q[3]; // x, y, z
    double w;
    if (trace > 0) {
        const double t = std::sqrt(trace + 1.0);
        w = t / 2;
        q[0] = (m[2][1] - m[1][2]) / (2 * t);
        q[1] = (m[0][2] - m[2][0]) / (2 * t);
        q[2] = (m[1][0] - m[0][1]) / (2 * t);
    } else {
        // Solving for the largest diagonal element keeps t well above zero. Half a turn about x
        // has diagonal 1, -1, -1: trace -1, i = 0, t = 2, giving x = 1 and w = 0.
        int i = 0;
        if (m[1][1] > m[0][0]) i = 1;
        if (m[2][2] > m[i][i]) i = 2;
        const int j = (i + 1) % 3;
        const int k = (j + 1) % 3;
        const double t = std::sqrt(m[i][i] - m[j][j] - m[k][k] + 1.0);
        q[i] = t / 2;
        w = (m[k][j] - m[j][k]) / (2 * t);
        q[j] = (m[j][i] + m[i][j]) / (2 * t);
        q[k] = (m[k][i] + m[i][k]) / (2 * t);
    }
    pose.orientation = {q[0], q[1], q[2], w};
    return pose;
}

} // namespace kelvaro
