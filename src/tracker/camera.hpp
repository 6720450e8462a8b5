#ifndef KELVARO_TRACKER_CAMERA_HPP
#define KELVARO_TRACKER_CAMERA_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/camera_model_parameters.hpp"

namespace kelvaro {
namespace tracker {

// Values of CameraModelParameters::model.
enum class CameraModel : int {
    PINHOLE = 0,
    KANNALA_BRANDT = 1,
    BROWN_CONRADY = 2,
    CYLINDRICAL = 3,
    OMNIDIR = 4,
};

// Geometric model of one camera. Rays are in the camera frame (x right, y down,
// z forward); pixels are (column, row) with integer values at pixel centres.
// Cameras are immutable and may be used from any number of threads. The
// operations never throw: failure is the false result.
class Camera {
public:
    // Derivative of the pixel with respect to the ray.
    using PixelDerivative = Eigen::Matrix<double, 2, 3>;

    virtual ~Camera();

    // Unit ray of a pixel. False when the pixel has no ray in the model's
    // domain, when an iterative inversion does not converge or when the result
    // is not finite; some models still write the ray clamped to their field of
    // view (see the model notes in the source).
    virtual bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const = 0;
    // Pixel inside the image and in the model's domain.
    virtual bool isValidPixel(const Eigen::Vector2d &pixel) const = 0;
    // Pixel of a ray (any length). The derivative is written only when given.
    virtual bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        PixelDerivative *derivative = nullptr) const = 0;
    // (fx + fy) / 2.
    virtual double getFocalLength() const = 0;
    virtual void getImageSize(int &width, int &height) const = 0;
    // The intrinsics as the camera holds them; fieldOfView is always reported
    // as 180.
    virtual CameraModelParameters getParameters() const = 0;
    // Rotation from the model's own frame to the camera frame.
    virtual Eigen::Matrix3d getRotation() const = 0;

    // Builds a camera model. The rotation is used by the pinhole and the
    // cylindrical models only; passing one to another model is an internal
    // error. Invalid parameters throw "Kelvaro error: <message>".
    static std::unique_ptr<Camera> build(const CameraModelParameters &parameters, int width,
        int height, const Eigen::Matrix3d *rotation = nullptr);

    // Normalised image point (x/z, y/z) of a pixel; false when the camera
    // gives no ray or the ray does not point forward.
    static bool normalizePixel(const Camera &camera, const Eigen::Vector2d &pixel,
        Eigen::Vector2d &normalized);
};

// Angle from the optical axis, in radians, at which the Kannala-Brandt radial
// curve thetaD(theta) of these coefficients (4, or 18 beginning with the same
// k1..k4) stops growing, the first within [0, thetaMax]; negative when it
// grows all the way or the coefficients are of another count. Past that angle
// the curve folds back: directions farther out land on radii already used.
double kannalaBrandtTurnAngle(const std::vector<double> &coefficients, double thetaMax);

} // namespace tracker
} // namespace kelvaro

#endif
