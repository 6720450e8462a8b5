#ifndef KELVARO_HELPERS_HPP
#define KELVARO_HELPERS_HPP

// Conversions between the forms users meet when feeding poses and reading
// outputs. Angles are in degrees; covariances are row-major 3x3. Pure
// functions, safe on any thread.

#include <string>

#include "kelvaro/types.hpp"

namespace kelvaro {

// diag(h², h², v²) from horizontal and vertical standard deviations.
Matrix3x3 buildCovarianceMatrix(double horizontalStdDev, double verticalStdDev);
// Square root of the Frobenius norm of the upper-left 2x2 block.
double getHorizontalUncertainty(const Matrix3x3 &covariance);
// √C22 (NaN for a negative C22).
double getVerticalUncertainty(const Matrix3x3 &covariance);
// q_z(yaw) ⊗ q_y(pitch) ⊗ q_x(roll).
Quaternion eulerToQuaternion(double yaw, double pitch, double roll);
// Yaw, pitch and roll of a quaternion (z, y, x order); yaw lies in [0, 180].
double getQuaternionYaw(const Quaternion &q);
double getQuaternionPitch(const Quaternion &q);
double getQuaternionRoll(const Quaternion &q);
std::string getSdkVersion();

} // namespace kelvaro

#endif
