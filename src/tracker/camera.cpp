/*
 * Builds camera models and holds the intrinsics code they share. Camera::build checks the
 * parameters first, then picks the model by number and passes them to that model's builder.
 * CameraBase keeps the camera matrix K and its inverse, which have to change together.
 * normalizePixel works on a finished camera of any model through its pixelToRay.
 */
#include "tracker/camera.hpp"

#include <cmath>
#include <utility>

#include "tracker/camera_base.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

Camera::~Camera() = default;

CameraBase::CameraBase(const CameraModelParameters &parameters, int w, int h) : width(w), height(h) {
    K << parameters.focalLengthX, 0, parameters.principalPointX, //
        0, parameters.focalLengthY, parameters.principalPointY, //
        0, 0, 1;
    // The inverse exists because build has already refused zero focal lengths. With focal length
    // 500 and principal point 320 in x, the first row of Kinv is 1/500, 0, -0.64.
    Kinv = K.inverse();
}

void CameraBase::setSkew(double skew) {
    // Kinv has to be recomputed with K. The helpers normalizedFromPixel and pixelFromNormalized do
    // not read this entry, so a model with skew has to go through the full matrices.
    K(0, 1) = skew;
    Kinv = K.inverse();
}

// Distortion coefficients are left empty here; a model that has them adds its own, as the
// Brown-Conrady camera does.
CameraModelParameters CameraBase::baseParameters(CameraModel model) const {
    CameraModelParameters parameters;
    parameters.focalLengthX = K(0, 0);
    parameters.focalLengthY = K(1, 1);
    parameters.principalPointX = K(0, 2);
    parameters.principalPointY = K(1, 2);
    parameters.model = static_cast<int>(model);
    parameters.fieldOfView = 180.0f;
    return parameters;
}

// A NaN focal length or principal point builds a camera that projects
// nothing: undistorted images come out black and nothing is tracked, without
// any error. Refused here, where every camera is made.
void checkIntrinsics(const CameraModelParameters &p, const Eigen::Matrix3d *rotation) {
    const std::pair<const char *, double> focalLengths[2] = {
        {"focalLengthX", p.focalLengthX}, {"focalLengthY", p.focalLengthY}};
    for (const auto &f : focalLengths) {
        // Zero is refused as well as negative and non-finite values, since K could not be inverted
        // and normalising a pixel divides by the focal length.
        if (!(std::isfinite(f.second) && f.second > 0)) util::throwErrorf("Invalid camera %s (%g).", f.first, f.second);
    }
    const std::pair<const char *, double> principalPoint[2] = {
        {"principalPointX", p.principalPointX}, {"principalPointY", p.principalPointY}};
    for (const auto &c : principalPoint) {
        if (!std::isfinite(c.second)) util::throwErrorf("Invalid camera %s (%g).", c.first, c.second);
    }
    for (std::size_t i = 0; i < p.distortionCoefficients.size(); ++i) {
        const double c = p.distortionCoefficients[i];
        if (!std::isfinite(c)) util::throwErrorf("Invalid camera distortion coefficient %zu (%g).", i, c);
    }
    // The rotation is optional, so null passes.
    if (rotation && !rotation->allFinite()) util::throwError("Invalid camera rotation (non-finite).");
}

std::unique_ptr<Camera> Camera::build(const CameraModelParameters &input, int width, int height,
    const Eigen::Matrix3d *rotation) {
    checkIntrinsics(input, rotation);
    CameraModelParameters parameters = input;
    if (parameters.model == static_cast<int>(CameraModel::PINHOLE)) {
        bool allZero = true;
        // NaN compares unequal, so it keeps the list.
        for (double c : parameters.distortionCoefficients) allZero = allZero && c == 0.0;
        // A pinhole list of zeros, whatever its length, reaches the builder as an empty list, the
        // same as no distortion.
        if (allZero) parameters.distortionCoefficients.clear();
    }
    // The enum has int as its underlying type, so casting any model number is well defined; one
    // that matches no case, such as 7, ends at the throw after the switch.
    switch (static_cast<CameraModel>(parameters.model)) {
    case CameraModel::PINHOLE: return buildPinholeCamera(parameters, width, height, rotation);
    case CameraModel::KANNALA_BRANDT: {
        KELVARO_ASSERT(rotation == nullptr, 530);
        const std::size_t n = parameters.distortionCoefficients.size();
        // The coefficient count alone selects the variant: 18 gives the full model, 0 or 4 the
        // fisheye one, and a count such as 8 throws.
        if (n == 18) return buildFullKannalaBrandtCamera(parameters, width, height);
        if (n == 0 || n == 4) return buildFisheyeCamera(parameters, width, height);
        util::throwError("Number of distortion coefficients in the Kannala-Brandt camera model must be 0, 4, or 18");
    }
    case CameraModel::BROWN_CONRADY:
        KELVARO_ASSERT(rotation == nullptr, 214);
        return buildBrownConradyCamera(parameters, width, height);
    case CameraModel::CYLINDRICAL: return buildCylindricalCamera(parameters, width, height, rotation);
    case CameraModel::OMNIDIR:
        KELVARO_ASSERT(rotation == nullptr, 166);
        return buildOmnidirCamera(parameters, width, height);
    }
    util::throwErrorf("unrecognized camera model %d", parameters.model);
}

bool Camera::normalizePixel(const Camera &camera, const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) {
    Eigen::Vector3d ray;
    // The negated comparison also rejects a NaN z, and z = 0 never reaches the division. A ray
    // (0.6, 0, 0.8) gives (0.75, 0); on failure the output is left untouched.
    if (!camera.pixelToRay(pixel, ray) || !(ray.z() > 0)) return false;
    normalized = ray.head<2>() / ray.z();
    return true;
}

} // namespace tracker
} // namespace kelvaro
