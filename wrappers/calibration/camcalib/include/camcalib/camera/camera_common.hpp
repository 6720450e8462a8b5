#ifndef CAMCALIB_CAMERA_CAMERA_COMMON_HPP
#define CAMCALIB_CAMERA_CAMERA_COMMON_HPP

// Shared pieces of the calibration camera models. Every model holds its
// parameters (fx, fy, cx, cy, then its own shape or distortion terms),
// projects camera-frame points (x, y, z, w; w unused) to pixels with a
// validity flag and, on request, the 2x4 point and 2xN parameter Jacobians,
// and unprojects pixels to unit rays (x, y, z, 0).

#include <cmath>

#include <Eigen/Core>
#include <Eigen/LU>

#include "camcalib/utils/assert.hpp"

namespace camcalib {

template <typename Scalar, int N>
struct CameraTypes {
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Mat22 = Eigen::Matrix<Scalar, 2, 2>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;
};

// The smallest depth the perspective models accept: sqrt(1e-10).
template <typename Scalar>
inline Scalar projectionEpsilon() {
    return std::sqrt(Scalar(1e-10));
}

// Validity weight of a unified-model shape parameter alpha.
template <typename Scalar>
inline Scalar unifiedShapeWeight(Scalar alpha) {
    return alpha > Scalar(0.5) ? (Scalar(1) - alpha) / alpha
                               : alpha / (Scalar(1) - alpha);
}

} // namespace camcalib

// Both Jacobian outputs of the Jacobian form of `project` are required.
#define CAMCALIB_REQUIRE_OUTPUT(pointer)                                       \
    do {                                                                       \
        if ((pointer) == nullptr)                                              \
            ::camcalib::failAssertion(#pointer, __PRETTY_FUNCTION__,           \
                                      __FILE__, __LINE__);                     \
    } while (0)

#endif
