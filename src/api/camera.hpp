#ifndef KELVARO_API_CAMERA_HPP
#define KELVARO_API_CAMERA_HPP

// Public cameras around the tracker's camera models.

#include <memory>

#include "kelvaro/camera.hpp"

namespace kelvaro {
namespace tracker {
class Camera;
}
namespace api {

class CameraImpl : public Camera {
public:
    // `model` must not be null.
    explicit CameraImpl(std::shared_ptr<const tracker::Camera> model);

    bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const override;
    bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const override;
    Matrix3x3 getIntrinsicMatrix() const override;
    Matrix4x4 getProjectionMatrixOpenGL(double near, double far) const override;

    const std::shared_ptr<const tracker::Camera> &model() const { return cameraModel; }

protected:
    // P = A [K 0; 0 1] for an image of width x height.
    static Matrix4x4 projectionMatrixOpenGL(const Matrix3x3 &k, double width, double height, double near, double far);

    std::shared_ptr<const tracker::Camera> cameraModel;
};

// The wrapped camera as if its images were resampled to the target size
// (key-frame images of another size).
class ScaledCamera : public CameraImpl {
public:
    ScaledCamera(std::shared_ptr<const tracker::Camera> model, int targetWidth, int targetHeight);

    bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const override;
    bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const override;
    Matrix3x3 getIntrinsicMatrix() const override;
    Matrix4x4 getProjectionMatrixOpenGL(double near, double far) const override;

private:
    int targetWidth;
    int targetHeight;
    double scaleX; // target width / model width
    double scaleY; // target height / model height
};

} // namespace api
} // namespace kelvaro

#endif
