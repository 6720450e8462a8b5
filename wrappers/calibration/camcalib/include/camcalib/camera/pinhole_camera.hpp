#ifndef CAMCALIB_CAMERA_PINHOLE_CAMERA_HPP
#define CAMCALIB_CAMERA_PINHOLE_CAMERA_HPP

#include "camcalib/camera/camera_common.hpp"

namespace camcalib {

// Plain perspective camera: fx, fy, cx, cy.
template <typename Scalar = double>
class PinholeCamera {
public:
    static constexpr int N = 4;
    using T = CameraTypes<Scalar, N>;
    using Vec2 = typename T::Vec2;
    using Vec4 = typename T::Vec4;
    using VecN = typename T::VecN;
    using Mat24 = typename T::Mat24;
    using Mat2N = typename T::Mat2N;

    PinholeCamera() { param_.setZero(); }
    explicit PinholeCamera(const VecN &p) : param_(p) {}

    static const char *getName() { return "pinhole"; }
    const VecN &getParam() const { return param_; }
    void setPinholeIntrinsics(const Eigen::Matrix<Scalar, 4, 1> &f) {
        param_ = f;
    }
    void applyIncrement(const VecN &inc) { param_ += inc; }

    bool project(const Vec4 &p, Vec2 &proj) const {
        return projectImpl(p, proj, nullptr, nullptr);
    }
    bool project(const Vec4 &p, Vec2 &proj, Mat24 *d_proj_d_p3d,
                 Mat2N *d_proj_d_param) const {
        CAMCALIB_REQUIRE_OUTPUT(d_proj_d_p3d);
        CAMCALIB_REQUIRE_OUTPUT(d_proj_d_param);
        return projectImpl(p, proj, d_proj_d_p3d, d_proj_d_param);
    }

    bool unproject(const Vec2 &proj, Vec4 &ray) const {
        const Scalar mx = (proj[0] - param_[2]) / param_[0];
        const Scalar my = (proj[1] - param_[3]) / param_[1];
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
        return z >= projectionEpsilon<Scalar>();
    }

    VecN param_;
};

} // namespace camcalib

#endif
