#ifndef CAMCALIB_CAMERA_GENERIC_CAMERA_HPP
#define CAMCALIB_CAMERA_GENERIC_CAMERA_HPP

// One calibrated camera: a tagged union of the seven models plus the number
// of leading parameters the optimisation may change. The alternative index
// is fixed (it selects the per-model code of the linearisations):
//   0 eucm, 1 ds, 2 kb4, 3 kb18, 4 ucm, 5 pinhole, 6 pinhole-radtan8.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "camcalib/camera/double_sphere_camera.hpp"
#include "camcalib/camera/extended_unified_camera.hpp"
#include "camcalib/camera/kannala_brandt_camera18.hpp"
#include "camcalib/camera/kannala_brandt_camera4.hpp"
#include "camcalib/camera/pinhole_camera.hpp"
#include "camcalib/camera/pinhole_radtan8_camera.hpp"
#include "camcalib/camera/unified_camera.hpp"

namespace camcalib {

using CameraModelVariant =
    std::variant<ExtendedUnifiedCamera<double>, DoubleSphereCamera<double>,
                 KannalaBrandtCamera4<double>, KannalaBrandtCamera18<double>,
                 UnifiedCamera<double>, PinholeCamera<double>,
                 PinholeRadtan8Camera<double>>;

using Vec2dList = std::vector<Eigen::Vector2d>;
using Vec4dList = std::vector<Eigen::Vector4d>;

struct GenericCamera {
    CameraModelVariant model;
    // Leading parameters the optimisation updates; -1 for all of them.
    int32_t opt_param_count = -1;

    // Every operation dispatches on the active alternative; a record without
    // one throws std::bad_variant_access.
    static std::string getName(const GenericCamera &camera);
    static int paramCount(const GenericCamera &camera);
    static Eigen::VectorXd intrinsicsVector(const GenericCamera &camera);
    // Adds an increment of exactly paramCount values, then keeps the shape
    // parameters in range (and recomputes the pinhole-radtan8 radius limit).
    // An increment with a non-finite value is refused: false, the camera
    // unchanged.
    static bool addIncrement(GenericCamera &camera, const Eigen::VectorXd &increment);
    // Writes fx, fy, cx, cy and the model's defaults for the other parameters.
    static void setPinholeIntrinsics(GenericCamera &camera, const Eigen::Vector4d &fxfycxcy);
    // "pinhole", "ucm", "kb18", "kb4", "ds", "eucm": the matching model with
    // zero parameters; any other name returns false and changes nothing.
    static bool createFromName(const std::string &name, GenericCamera &camera);

    static void projectPoints(const GenericCamera &camera,
                              const Eigen::Matrix4d &transform,
                              const Vec4dList &points, Vec2dList &pixels,
                              std::vector<bool> &flags);
    // As projectPoints, with (polar angle, azimuth atan2(x, y)) per point.
    static void projectPointsWithAngles(const GenericCamera &camera,
                                        const Eigen::Matrix4d &transform,
                                        const Vec4dList &points,
                                        Vec2dList &pixels,
                                        std::vector<bool> &flags,
                                        Vec2dList &angles);

    // Pixel to unit ray (x, y, z, 0). The ray must not be used when false.
    static bool unproject(const GenericCamera &camera, const Eigen::Vector2d &pixel,
                          Eigen::Vector4d &ray);
};

// The model name of every alternative, in alternative order.
extern const char *const kCameraModelNames[7];

} // namespace camcalib

#endif
