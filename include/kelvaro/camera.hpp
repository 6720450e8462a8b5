#ifndef KELVARO_CAMERA_HPP
#define KELVARO_CAMERA_HPP

#include <memory>

#include "kelvaro/types.hpp"

namespace kelvaro {

// A camera's intrinsics with its projection. Camera coordinates: x right,
// y down, z forward; pixels (column, row).
class Camera {
public:
    // Camera-frame ray of a pixel; false when the model has none.
    virtual bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const = 0;
    // Pixel of a camera-frame point; it may lie outside the image.
    virtual bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const = 0;
    // [fx 0 cx; 0 fy cy; 0 0 1]; distortion is not represented.
    virtual Matrix3x3 getIntrinsicMatrix() const = 0;
    // Maps depth `near` to -1 and `far` to +1, pixel column 0 to -1 and the
    // image width to +1, pixel row 0 to +1 (y flipped).
    virtual Matrix4x4 getProjectionMatrixOpenGL(double near, double far) const = 0;
    virtual ~Camera();

    // A pinhole camera without distortion from K = [fx 0 cx; 0 fy cy; 0 0 1]
    // (other entries of K are ignored).
    static std::unique_ptr<Camera> buildPinhole(const Matrix3x3 &intrinsicMatrix, int width, int height);
};

} // namespace kelvaro

#endif
