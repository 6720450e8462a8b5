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

// A parameter increment with a NaN or an infinity would pass every clamp
// (std::clamp keeps NaN) and poison the model for good: it is refused, the
// model unchanged.
template <typename Vector>
inline bool usableIncrement(const Vector &increment) {
    return increment.allFinite();
}

// Validity weight of a unified-model shape parameter alpha.
template <typename Scalar>
inline Scalar unifiedShapeWeight(Scalar alpha) {
    return alpha > Scalar(0.5) ? (Scalar(1) - alpha) / alpha
                               : alpha / (Scalar(1) - alpha);
}

// What the models with the plain project forms share: the parameter vector
// and its matrix types, and the two project forms around the model's own
// projectImpl (the Jacobian form requires both outputs).
template <typename Derived, typename Scalar, int Size>
class CameraModelBase {
public:
    static constexpr int N = Size;
    using T = CameraTypes<Scalar, N>;
    using Vec2 = typename T::Vec2;
    using Vec4 = typename T::Vec4;
    using VecN = typename T::VecN;
    using Mat22 = typename T::Mat22;
    using Mat24 = typename T::Mat24;
    using Mat2N = typename T::Mat2N;

    CameraModelBase() { param_.setZero(); }
    explicit CameraModelBase(const VecN &p) : param_(p) {}

    const VecN &getParam() const { return param_; }

    // A point or pixel that is not finite (a model's singular point such as
    // 0/0 included) is never valid, whatever direction it may still have.
    bool project(const Vec4 &p, Vec2 &proj) const {
        return static_cast<const Derived &>(*this).projectImpl(p, proj, nullptr, nullptr) &&
            p.template head<3>().allFinite() && proj.allFinite();
    }
    bool project(const Vec4 &p, Vec2 &proj, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const;

protected:
    VecN param_;
};

} // namespace camcalib

// Both Jacobian outputs of the Jacobian form of `project` are required.
#define CAMCALIB_REQUIRE_OUTPUT(pointer)                                       \
    do {                                                                       \
        if ((pointer) == nullptr)                                              \
            ::camcalib::failAssertion(#pointer, __PRETTY_FUNCTION__,           \
                                      __FILE__, __LINE__);                     \
    } while (0)

namespace camcalib {

template <typename Derived, typename Scalar, int Size>
bool CameraModelBase<Derived, Scalar, Size>::project(
    const Vec4 &p, Vec2 &proj, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const {
    CAMCALIB_REQUIRE_OUTPUT(d_proj_d_p3d);
    CAMCALIB_REQUIRE_OUTPUT(d_proj_d_param);
    return static_cast<const Derived &>(*this).projectImpl(p, proj, d_proj_d_p3d, d_proj_d_param) &&
        p.template head<3>().allFinite() && proj.allFinite();
}

} // namespace camcalib

#endif
