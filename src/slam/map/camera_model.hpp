#ifndef KELVARO_SLAM_CAMERA_MODEL_HPP
#define KELVARO_SLAM_CAMERA_MODEL_HPP

// The cameras of a SLAM map and the models through which the map sees them.
// Map observations are stored in model coordinates. A live camera's model
// wraps the tracker's camera, which carries lens and distortion: the wrapped
// model works in normalised image coordinates, optionally with a few
// intrinsics (starting at the identity) that bundle adjustment may refine. A
// model copied into a scratch map or loaded from a file is a plain model of
// the same type and parameters without the tracker camera: its conversions
// to and from image pixels are the identity (pinhole, BAL) or unavailable
// (normalised).
//
// Models are used by one thread at a time (pixelScale stores a value on its
// first call).

#include <cstdint>
#include <memory>
#include <utility>

#include <Eigen/Core>

#include "aft/projection_hook.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace tracker {
class Camera;
}
namespace slam {

// Type codes of the models, also the codes of `slamCameraModel`.
enum class CameraModelType : std::int32_t {
    Normalized = 0, // no intrinsics
    Pinhole = 1,    // fx, fy, cx, cy
    Bal = 2,        // f, k1, k2
};

struct Camera {
    class Model;

    Camera();
    ~Camera();
    Camera(Camera &&) noexcept;
    Camera &operator=(Camera &&) noexcept;

    // Target gets the source's id and pose and a fresh plain model of the
    // source model's type and parameters (a wrapped model is copied as a plain
    // one); no model when the source has none.
    static void copyTo(const Camera &source, Camera &target);

    std::uint32_t id = 0; // the frame set's camera index for live cameras
    util::SE3 pose;       // keyframe reference frame to camera
    std::unique_ptr<Model> model;
};

class Camera::Model {
public:
    virtual CameraModelType type() const = 0;
    virtual int parameterCount() const = 0;
    // The intrinsics (null without any); the optimiser's parameter block.
    virtual const double *parameters() const = 0;
    virtual double *parameters() = 0;
    // Model point to image pixel and back.
    virtual bool toPixel(const Eigen::Vector2f &point, Eigen::Vector2f &pixel) const = 0;
    virtual bool fromPixel(const Eigen::Vector2f &pixel, Eigen::Vector2f &point) const = 0;
    // Normalised image point (x/z, y/z) to model point; `intrinsics` replaces
    // the model's own when non-null; dPoint (2 x 2) and dIntrinsics (2 x N,
    // column by column) are filled when non-null.
    virtual bool project(const Eigen::Vector2d &normalized, Eigen::Vector2d &point, const double *intrinsics,
        Eigen::Matrix2d *dPoint, double *dIntrinsics) const = 0;
    virtual bool unproject(const Eigen::Vector2f &point, Eigen::Vector2d &normalized) const = 0;
    // Weight scale of a residual in model coordinates (the point is not used).
    virtual Eigen::Matrix2f pixelScale(const Eigen::Vector2f &point) const = 0;
    virtual ~Model();

    // Count must be parameterCount(), else "Kelvaro error: x:28".
    virtual void setParameters(const double *values, int count) = 0;

    // Plain model of type 0 (normalised), 1 (pinhole) or 2 (BAL) with the
    // given parameters; another type throws "Kelvaro error: not implemented".
    static std::unique_ptr<Model> create(int type, const double *parameters, int count);
    // Model of a live camera for `slamCameraModel` kind 0, 1 or 2, its
    // intrinsics at the identity; another kind throws "Kelvaro error: not
    // supported".
    static std::unique_ptr<Model> wrap(int kind, std::shared_ptr<const tracker::Camera> camera);
    // Unit bearing of a model point; false when the model cannot unproject it.
    static bool pixelToBearing(const Model &model, const Eigen::Vector2f &point, Eigen::Vector3d &bearing);
};

// Unit bearing of an image pixel (its model point in `point` when given).
bool imagePixelToBearing(
    const Camera::Model &model, const Eigen::Vector2f &pixel, Eigen::Vector3d &bearing, Eigen::Vector2f *point = nullptr);
// Model point of a camera-frame direction; false when d.z < 1e-6.
bool projectBearing(const Camera::Model &model, const Eigen::Vector3d &direction, Eigen::Vector2f &point);
// Image pixel of a camera-frame direction; false when d.z < 1e-6.
bool bearingToImagePixel(const Camera::Model &model, const Eigen::Vector3d &direction, Eigen::Vector2f &pixel);

// What the keyframe creator derives its rolling-shutter record from: the
// model y coordinate of the optical axis (row) and the image rows per unit of
// model y (rowScale), for camera 0's model and an image of width x height.
// Both 0 when the top-centre pixel cannot be converted.
struct RollingShutterParameters {
    float row = 0;
    float rowScale = 0;
};
RollingShutterParameters rollingShutterParameters(const Camera::Model &model, int width, int height);

// The model's project operation as the reprojection residuals take it; the
// model must outlive the hook.
ProjectionHook projectionHook(const Camera::Model &model);

} // namespace slam
} // namespace kelvaro

#endif
