/*
 * Projects by dividing by depth and unprojects by undoing focal length and centre, with no
 * distortion on either path. The inherited project relies on projectImpl for the pixel and the
 * optional Jacobians, and everything reads the four values in param_.
 */
#ifndef CAMCALIB_CAMERA_PINHOLE_CAMERA_HPP
#define CAMCALIB_CAMERA_PINHOLE_CAMERA_HPP

#include "camcalib/camera/camera_common.hpp"

namespace camcalib {

// Plain perspective camera: fx, fy, cx, cy.
template <typename Scalar = double>
class PinholeCamera : public CameraModelBase<PinholeCamera<Scalar>, Scalar, 4> {
    using Base = CameraModelBase<PinholeCamera<Scalar>, Scalar, 4>;
    // Gives the base class access to projectImpl.
    friend Base;
    using Base::param_;

public:
    using Base::N;
    using typename Base::T;
    using typename Base::Vec2;
    using typename Base::Vec4;
    using typename Base::VecN;
    using typename Base::Mat24;
    using typename Base::Mat2N;

    using Base::Base;

    static const char *getName() { return "pinhole"; }
    void setPinholeIntrinsics(const Eigen::Matrix<Scalar, 4, 1> &f) {
        param_ = f;
    }
    bool applyIncrement(const VecN &inc) {
        if (!usableIncrement(inc)) return false;
        param_ += inc;
        return true;
    }

    using Base::project;

    bool unproject(const Vec2 &proj, Vec4 &ray) const {
        const Scalar mx = (proj[0] - param_[2]) / param_[0];
        const Scalar my = (proj[1] - param_[3]) / param_[1];
        // Length of (mx, my, 1). For mx = 0.75 and my = 0 it is 1.25, giving the ray (0.6, 0, 0.8,
        // 0).
        const Scalar norm = std::sqrt(mx * mx + my * my + Scalar(1));
        ray = Vec4(mx / norm, my / norm, Scalar(1) / norm, Scalar(0));
        return ray.allFinite();
    }

private:
    bool projectImpl(const Vec4 &p, Vec2 &proj, Mat24 *dp, Mat2N *dk) const {
        const Scalar &fx = param_[0], &fy = param_[1];
        const Scalar x = p[0], y = p[1], z = p[2];
        proj[0] = fx * x / z + param_[2];
        proj[1] = fy * y / z + param_[3];
        if (dp) {
            // Clears the fourth column too, since the fourth coordinate is not used.
            dp->setZero();
            (*dp)(0, 0) = fx / z;
            (*dp)(0, 2) = -fx * x / (z * z);
            (*dp)(1, 1) = fy / z;
            (*dp)(1, 2) = -fy * y / (z * z);
        }
        if (dk) {
            dk->setZero();
            (*dk)(0, 0) = x / z;
            (*dk)(0, 2) = Scalar(1);
            (*dk)(1, 1) = y / z;
            (*dk)(1, 3) = Scalar(1);
        }
        // The division gives (1, 0, 2) and (-1, 0, -2) the same pixel, so only this test separates
        // front from back. The outputs are written in either case.
        return z >= projectionEpsilon<Scalar>();
    }

};

} // namespace camcalib

#endif
