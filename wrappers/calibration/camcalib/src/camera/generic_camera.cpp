/*
 * Carries out camera operations on whichever model a GenericCamera holds in its variant. Each
 * static function uses std::visit to reach the concrete type and forwards to that model's own
 * method. Only createFromName works the other way, putting a default-constructed model into the
 * variant. Both projection functions share one templated loop, which differs only in whether it
 * also writes angles.
 */
#include "camcalib/camera/generic_camera.hpp"

#include <cmath>

namespace camcalib {

// createFromName knows all of these but "pinhole-radtan8", which parseCameraType handles itself.
const char *const kCameraModelNames[7] = {"eucm", "ds",      "kb4",
                                          "kb18", "ucm",     "pinhole",
                                          "pinhole-radtan8"};

std::string GenericCamera::getName(const GenericCamera &camera) {
    return std::visit([](const auto &c) { return std::string(c.getName()); },
                      camera.model);
}

int GenericCamera::paramCount(const GenericCamera &camera) {
    return std::visit([](const auto &c) { return int(std::decay_t<decltype(c)>::N); },
                      camera.model);
}

Eigen::VectorXd GenericCamera::intrinsicsVector(const GenericCamera &camera) {
    // The models' vectors may differ in fixed size, while std::visit needs one return type from
    // every branch, hence the dynamic vector.
    return std::visit([](const auto &c) { return Eigen::VectorXd(c.getParam()); },
                      camera.model);
}

bool GenericCamera::addIncrement(GenericCamera &camera, const Eigen::VectorXd &increment) {
    return std::visit(
        [&](auto &c) {
            using Model = std::decay_t<decltype(c)>;
            // The length is known only at run time and must equal the model's N before the
            // conversion to a fixed-size VecN.
            CAMCALIB_ASSERT(increment.size() == Model::N);
            return c.applyIncrement(typename Model::VecN(increment));
        },
        camera.model);
}

void GenericCamera::setPinholeIntrinsics(GenericCamera &camera,
                                         const Eigen::Vector4d &fxfycxcy) {
    std::visit([&](auto &c) { c.setPinholeIntrinsics(fxfycxcy); }, camera.model);
}

// An unknown name returns false and leaves the camera untouched. On success only the model is
// replaced; opt_param_count keeps its value.
bool GenericCamera::createFromName(const std::string &name, GenericCamera &camera) {
    if (name == "pinhole") {
        camera.model = PinholeCamera<double>();
    } else if (name == "ucm") {
        camera.model = UnifiedCamera<double>();
    } else if (name == "kb18") {
        camera.model = KannalaBrandtCamera18<double>();
    } else if (name == "kb4") {
        camera.model = KannalaBrandtCamera4<double>();
    } else if (name == "ds") {
        camera.model = DoubleSphereCamera<double>();
    } else if (name == "eucm") {
        camera.model = ExtendedUnifiedCamera<double>();
    } else {
        return false;
    }
    return true;
}

namespace {

// The angles pointer is used only when WithAngles is true, so projectPoints can pass nullptr.
template <bool WithAngles>
void projectList(const GenericCamera &camera, const Eigen::Matrix4d &transform,
                 const Vec4dList &points, Vec2dList &pixels,
                 std::vector<bool> &flags, Vec2dList *angles) {
    // The model is chosen once per call; the loop runs on its concrete type.
    std::visit(
        [&](const auto &model) {
            // Outputs run parallel to the points: one that fails to project keeps its slot, with
            // false in flags.
            pixels.resize(points.size());
            flags.resize(points.size());
            if (WithAngles) angles->resize(points.size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                const Eigen::Vector4d p = transform * points[i];
                flags[i] = model.project(p, pixels[i]);
                // The first angle is measured from the z axis, the second from y towards x, since
                // atan2 gets x first. For p = (1, 0, 1) they are π/4 and π/2. They are written
                // whether or not the projection succeeded.
                if (WithAngles) {
                    (*angles)[i] = Eigen::Vector2d(
                        std::atan2(std::sqrt(p[0] * p[0] + p[1] * p[1]), p[2]),
                        std::atan2(p[0], p[1]));
                }
            }
        },
        camera.model);
}

} // namespace

void GenericCamera::projectPoints(const GenericCamera &camera,
                                  const Eigen::Matrix4d &transform,
                                  const Vec4dList &points, Vec2dList &pixels,
                                  std::vector<bool> &flags) {
    projectList<false>(camera, transform, points, pixels, flags, nullptr);
}

void GenericCamera::projectPointsWithAngles(const GenericCamera &camera,
                                            const Eigen::Matrix4d &transform,
                                            const Vec4dList &points,
                                            Vec2dList &pixels,
                                            std::vector<bool> &flags,
                                            Vec2dList &angles) {
    projectList<true>(camera, transform, points, pixels, flags, &angles);
}

bool GenericCamera::unproject(const GenericCamera &camera, const Eigen::Vector2d &pixel,
                              Eigen::Vector4d &ray) {
    return std::visit([&](const auto &c) { return c.unproject(pixel, ray); },
                      camera.model);
}

} // namespace camcalib
