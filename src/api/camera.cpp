/*
 * Puts the tracker's camera model behind the public Camera interface, converting between the
 * public pixel, ray and matrix structs and Eigen types. buildPinhole fills tracker parameters from
 * a 3x3 matrix and gives the built model to CameraImpl, which forwards to it. ScaledCamera shares
 * the same model but divides pixels by its scale factors on the way in and multiplies them on the
 * way out. Both derive the OpenGL matrix from their own getIntrinsicMatrix, so a scaled camera
 * projects to its target size.
 */
#include "api/camera.hpp"

#include <Eigen/Core>

#include "tracker/camera.hpp"
#include "util/error.hpp"

namespace kelvaro {

Camera::~Camera() = default;

std::unique_ptr<Camera> Camera::buildPinhole(const Matrix3x3 &k, int width, int height) {
    tracker::CameraModelParameters parameters;
    // Only the focal lengths and the principal point are read from k; a skew in k[0][1] and the
    // last row have no effect.
    parameters.focalLengthX = k[0][0];
    parameters.focalLengthY = k[1][1];
    parameters.principalPointX = k[0][2];
    parameters.principalPointY = k[1][2];
    parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::build(parameters, width, height);
    return std::unique_ptr<Camera>(new api::CameraImpl(std::move(model)));
}

namespace api {

CameraImpl::CameraImpl(std::shared_ptr<const tracker::Camera> model) : cameraModel(std::move(model)) {
    // Tests the member, because the parameter has been moved from and is null by now.
    KELVARO_ASSERT(cameraModel, 8301);
}

bool CameraImpl::pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const {
    Eigen::Vector3d r = Eigen::Vector3d::Zero();
    const bool ok = cameraModel->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), r);
    ray = {r.x(), r.y(), r.z()};
    return ok;
}

bool CameraImpl::rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const {
    Eigen::Vector2d p = Eigen::Vector2d::Zero();
    const bool ok = cameraModel->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), p);
    pixel = {static_cast<float>(p.x()), static_cast<float>(p.y())};
    return ok;
}

Matrix3x3 CameraImpl::getIntrinsicMatrix() const {
    const tracker::CameraModelParameters p = cameraModel->getParameters();
    Matrix3x3 k{};
    k[0] = {p.focalLengthX, 0, p.principalPointX};
    k[1] = {0, p.focalLengthY, p.principalPointY};
    k[2] = {0, 0, 1};
    return k;
}

Matrix4x4 CameraImpl::projectionMatrixOpenGL(
    const Matrix3x3 &k, double width, double height, double near, double far) {
    // After the division by w (the camera-space z, so the view is along +z), u = 0 maps to -1 and
    // u = width to +1, v = 0 to +1 and v = height to -1, z = near to -1 and z = far to +1. Width,
    // height and far - near must not be zero.
    Eigen::Matrix4d a;
    a << 2 / width, 0, -1, 0,
        0, -2 / height, 1, 0,
        0, 0, (near + far) / (far - near), -2 * far * near / (far - near),
        0, 0, 1, 0;
    Eigen::Matrix4d kk = Eigen::Matrix4d::Zero();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) kk(r, c) = k[r][c];
    kk(3, 3) = 1;
    const Eigen::Matrix4d p = a * kk;
    Matrix4x4 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[r][c] = p(r, c);
    return out;
}

Matrix4x4 CameraImpl::getProjectionMatrixOpenGL(double near, double far) const {
    int width = 0, height = 0;
    cameraModel->getImageSize(width, height);
    return projectionMatrixOpenGL(getIntrinsicMatrix(), width, height, near, far);
}

ScaledCamera::ScaledCamera(std::shared_ptr<const tracker::Camera> model, int targetWidth, int targetHeight)
    : CameraImpl(std::move(model)), targetWidth(targetWidth), targetHeight(targetHeight) {
    int width = 0, height = 0;
    cameraModel->getImageSize(width, height);
    // A zero-sized model would give infinite scales that poison every pixel.
    if (width <= 0 || height <= 0 || targetWidth <= 0 || targetHeight <= 0) {
        util::throwErrorf("Invalid scaled camera size %dx%d for a %dx%d camera.", targetWidth, targetHeight, width,
            height);
    }
    // The cast keeps the division in floating point: 320 over 640 gives 0.5, where integers would
    // give 0. Pixel x = 100 of the target is then x = 200 of the model.
    scaleX = static_cast<double>(targetWidth) / width;
    scaleY = static_cast<double>(targetHeight) / height;
}

bool ScaledCamera::pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const {
    Eigen::Vector3d r = Eigen::Vector3d::Zero();
    const bool ok = cameraModel->pixelToRay(Eigen::Vector2d(pixel.x / scaleX, pixel.y / scaleY), r);
    ray = {r.x(), r.y(), r.z()};
    return ok;
}

bool ScaledCamera::rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const {
    PixelCoordinates unscaled;
    // On failure `pixel` keeps its old value, whereas CameraImpl::rayToPixel writes it in either
    // case.
    if (!CameraImpl::rayToPixel(ray, unscaled)) return false;
    pixel = {static_cast<float>(unscaled.x * scaleX), static_cast<float>(unscaled.y * scaleY)};
    return true;
}

Matrix3x3 ScaledCamera::getIntrinsicMatrix() const {
    Matrix3x3 k = CameraImpl::getIntrinsicMatrix();
    for (int c = 0; c < 3; ++c) {
        k[0][c] *= scaleX;
        k[1][c] *= scaleY;
    }
    return k;
}

Matrix4x4 ScaledCamera::getProjectionMatrixOpenGL(double near, double far) const {
    return projectionMatrixOpenGL(getIntrinsicMatrix(), targetWidth, targetHeight, near, far);
}

} // namespace api
} // namespace kelvaro
