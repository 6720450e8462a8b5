#include "api/calibration_access.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <cstdio>

#include "api/input_validation.hpp"
#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace api {
namespace {

// Quarter turns configured for a camera or frame index; 0 when none.
int rotationFor(const odometry::Parameters &parameters, std::size_t index) {
    const std::vector<int> &rotations = parameters.tracker.cameraRotation;
    if (rotations.empty() || rotations[0] == -1 || index >= rotations.size()) return 0;
    return rotations[index];
}

// Pixels of one camera are nearly square; beyond this the two focal lengths
// were swapped with another value or mistyped.
constexpr double MAX_FOCAL_LENGTH_RATIO = 2.0;
// A lens sees at most all around (a full turn across the image) and, for
// odometry, at least a degree.
constexpr double MAX_IMAGE_ANGLE = 2.0 * M_PI;
constexpr double MIN_IMAGE_ANGLE = M_PI / 180.0;

double degrees(double radians) { return radians * 180.0 / M_PI; }

// Intrinsics that are valid numbers but no camera has: the session would run
// and never track, without a word. Named once, when the session is built.
void warnImplausibleIntrinsics(std::size_t i, const CameraCalibration &camera) {
    const tracker::CameraModelParameters &model = camera.cameraModel;
    const double fx = model.focalLengthX, fy = model.focalLengthY;
    if (std::max(fx, fy) > MAX_FOCAL_LENGTH_RATIO * std::min(fx, fy)) {
        util::warnf("Camera #%zu has focalLengthX %g and focalLengthY %g pixels: they differ by a factor of %.3g, "
                    "which no camera's pixels do; check the calibration",
            i, fx, fy, std::max(fx, fy) / std::min(fx, fy));
    }
    // The angle the image spans at the focal length, as a fisheye maps it
    // (a pinhole lens spans less).
    struct Side {
        const char *focalKey;
        double focalLength;
        const char *sizeKey;
        int size;
    };
    const Side sides[2] = {{"focalLengthX", fx, "imageWidth", camera.imageWidth},
        {"focalLengthY", fy, "imageHeight", camera.imageHeight}};
    for (const Side &side : sides) {
        if (side.size <= 0) continue; // the size is not calibrated
        const double angle = side.size / side.focalLength;
        if (angle > MAX_IMAGE_ANGLE || angle < MIN_IMAGE_ANGLE) {
            util::warnf("Camera #%zu has %s %g pixels with %s %d: the image would span %.3g degrees, which no lens "
                        "does; check the calibration",
                i, side.focalKey, side.focalLength, side.sizeKey, side.size, degrees(angle));
        }
    }
    const std::pair<const char *, double> centre[2] = {
        {"principalPointX", model.principalPointX}, {"principalPointY", model.principalPointY}};
    const int sizes[2] = {camera.imageWidth, camera.imageHeight};
    for (int k = 0; k < 2; ++k) {
        if (sizes[k] > 0 && centre[k].second > sizes[k]) {
            util::warnf("Camera #%zu has %s %g outside its image of %dx%d pixels; check the calibration", i,
                centre[k].first, centre[k].second, camera.imageWidth, camera.imageHeight);
        }
    }
}

// Farthest normalised radius of the image's corners from the principal
// point; 0 when the image size is not calibrated.
double cornerRadius(const CameraCalibration &camera) {
    const tracker::CameraModelParameters &model = camera.cameraModel;
    if (camera.imageWidth <= 0 || camera.imageHeight <= 0) return 0;
    double corner = 0;
    for (const double u : {0.0, camera.imageWidth - 1.0}) {
        for (const double v : {0.0, camera.imageHeight - 1.0}) {
            corner = std::max(corner, std::hypot((u - model.principalPointX) / model.focalLengthX,
                                          (v - model.principalPointY) / model.focalLengthY));
        }
    }
    return corner;
}

// The Kannala-Brandt radius thetaD(theta) = theta (1 + k1 theta^2 + ... + k4 theta^8).
double kannalaBrandtRadius(const std::vector<double> &k, double theta) {
    const double t2 = theta * theta;
    return theta * (1.0 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
}

// Kannala-Brandt coefficients far too large (k1 1e6) squeeze the whole image
// towards the axis: every feature then has nearly one ray and the session
// never starts. As for a pinhole lens, a real fisheye takes its corners in
// by a fraction, not to a quarter of their angle. Called for a curve that
// does not turn back inside the field of view.
void warnSqueezedLens(std::size_t i, const CameraCalibration &camera, double thetaMax) {
    const std::vector<double> &k = camera.cameraModel.distortionCoefficients;
    const double corner = cornerRadius(camera); // the corner's angle without distortion
    if (corner <= 0 || !(kannalaBrandtRadius(k, thetaMax) >= corner)) return; // corners beyond the field of view
    // The curve rises monotonically up to thetaMax: bisection finds the corner's angle.
    double low = 0, high = thetaMax;
    for (int step = 0; step < 200 && low < high; ++step) {
        const double middle = 0.5 * (low + high);
        if (middle <= low || middle >= high) break;
        (kannalaBrandtRadius(k, middle) < corner ? low : high) = middle;
    }
    if (high * 4.0 < corner) {
        util::warnf("Camera #%zu: its Kannala-Brandt distortion coefficients draw the image corners in to at most "
                    "%.2g degrees from the optical axis, from %.3g degrees without them: no lens distorts that much. "
                    "Check the coefficients",
            i, degrees(high), degrees(corner));
    }
}

// A Kannala-Brandt curve that turns back inside the field of view: the
// usable radius is the one at the field-of-view edge, so pixels beyond the
// turn, and those farther out than that radius, give no ray.
void warnFoldedLens(std::size_t i, const CameraCalibration &camera, float fieldOfView) {
    const tracker::CameraModelParameters &model = camera.cameraModel;
    const double thetaMax = fieldOfView / 2.0 / 180.0 * M_PI;
    const double turn = tracker::kannalaBrandtTurnAngle(model.distortionCoefficients, thetaMax);
    if (turn < 0) {
        // Not turned back, or not a four- or eighteen-coefficient curve.
        const std::size_t count = model.distortionCoefficients.size();
        if ((count == 4 || count == 18) && thetaMax > 0 && std::isfinite(thetaMax)) {
            warnSqueezedLens(i, camera, thetaMax);
        }
        return;
    }
    // The radius at the field-of-view edge bounds the usable pixels; at or
    // below zero it leaves none.
    const double edgeRadius = kannalaBrandtRadius(model.distortionCoefficients, thetaMax);
    util::warnf("Camera #%zu: its Kannala-Brandt distortion coefficients turn the lens curve back at %.1f degrees "
                "from the optical axis, inside the field of view of %.1f degrees (cameraFieldOfView): %s. Check the "
                "coefficients or set cameraFieldOfView to at most %.1f",
        i, degrees(turn), fieldOfView,
        edgeRadius > 0 ? "much of the image gives no feature to track" : "no pixel of the image can be tracked",
        2.0 * degrees(turn));
}

// The radial part of a pinhole (three coefficients) or Brown-Conrady lens:
// the distorted radius of an undistorted normalised radius r.
double distortedRadius(const std::vector<double> &c, double r) {
    const double r2 = r * r;
    const double k1 = c[0], k2 = c[1], k3 = c.size() == 3 ? c[2] : c[4];
    double denominator = 1.0;
    if (c.size() >= 8) denominator += r2 * (c[5] + r2 * (c[6] + r2 * c[7]));
    return r * (1.0 + r2 * (k1 + r2 * (k2 + r2 * k3))) / denominator;
}

// A radial curve that stops growing before it reaches the image corners: the
// pixels beyond have no ray, and the inversion returns one of another
// direction without a word.
void warnFoldedPinhole(std::size_t i, const CameraCalibration &camera) {
    const tracker::CameraModelParameters &model = camera.cameraModel;
    const std::vector<double> &c = model.distortionCoefficients;
    const bool radial = (model.model == static_cast<int>(tracker::CameraModel::PINHOLE) && c.size() == 3) ||
                        (model.model == static_cast<int>(tracker::CameraModel::BROWN_CONRADY) &&
                            (c.size() == 8 || c.size() == 14));
    if (!radial || camera.imageWidth <= 0 || camera.imageHeight <= 0) return;
    const double corner = cornerRadius(camera); // farthest distorted normalised radius in the image
    // Scanned out to about 84 degrees from the axis; a wider pinhole image
    // is named by the focal-length check.
    constexpr double STEP = 1e-3, LAST = 10.0;
    double previous = 0;
    for (double r = STEP; r <= LAST; r += STEP) {
        const double distorted = distortedRadius(c, r);
        if (distorted >= corner) {
            // Coefficients far too large squeeze the whole image towards the
            // axis: every feature then has nearly one ray, and the session
            // never starts. Real pincushion lenses take the corners in by
            // a fraction, not to a quarter of their angle.
            const double pinholeAngle = std::atan(corner), angle = std::atan(r);
            if (angle * 4.0 < pinholeAngle) {
                util::warnf("Camera #%zu: its radial distortion coefficients draw the image corners in to at most "
                            "%.2g degrees from the optical axis, from %.3g degrees without them: no lens distorts "
                            "that much. Check the coefficients",
                    i, degrees(angle), degrees(pinholeAngle));
            }
            return;
        }
        if (!(distorted > previous)) {
            util::warnf("Camera #%zu: its radial distortion coefficients turn the lens curve back at %.1f degrees "
                        "from the optical axis, before the image corners (distorted radius %.3g of %.3g): pixels "
                        "farther out get wrong rays. Check the coefficients",
                i, degrees(std::atan(r - STEP)), previous, corner);
            return;
        }
        previous = distorted;
    }
}

class CalibrationImpl : public Calibration {
public:
    CalibrationImpl(const CameraCalibrationList &cameras, const std::vector<double> &scaleFactors,
        odometry::Parameters &parameters) {
        const std::size_t n = cameras.size();
        const std::vector<int> &map = parameters.odometry.frameToCameraInd;
        odometry::validateFrameToCameraInd(parameters.odometry, n);
        if (map.size() == 1 && map[0] == 0) {
            for (std::size_t i = 0; i < n; ++i) frameToCamera.push_back(i);
        } else {
            for (int entry : map) frameToCamera.push_back(static_cast<std::uint64_t>(entry));
        }
        KELVARO_ASSERT(scaleFactors.size() >= n, 81041);
        double shiftSum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            CameraCalibration camera = cameras[i];
            if (i == 0 && parameters.odometry.outputInFirstCamera) parameters.imuToOutput = camera.imuToCamera;
            const double scale = scaleFactors[i];
            const int rotation = rotationFor(parameters, i);
            if (rotation == 1 || rotation == 2 || rotation == 3) {
                Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
                if (rotation == 1) r.topLeftCorner<2, 2>() << 0, -1, 1, 0;
                if (rotation == 2) r.topLeftCorner<2, 2>() << -1, 0, 0, -1;
                if (rotation == 3) r.topLeftCorner<2, 2>() << 0, 1, -1, 0;
                camera.imuToCamera = r * camera.imuToCamera;
            }
            const int referenceWidth = (rotation > 0 && rotation % 2 == 1) ? camera.imageHeight : camera.imageWidth;
            expectedWidths.push_back(static_cast<int>(std::round(referenceWidth * scale)));
            const int referenceHeight = (rotation > 0 && rotation % 2 == 1) ? camera.imageWidth : camera.imageHeight;
            expectedHeights.push_back(static_cast<int>(std::round(referenceHeight * scale)));
            scaled.push_back(scale != 1.0);
            tracker::CameraModelParameters &model = camera.cameraModel;
            const std::pair<const char *, double *> fields[4] = {{"focalLengthX", &model.focalLengthX},
                {"focalLengthY", &model.focalLengthY}, {"principalPointX", &model.principalPointX},
                {"principalPointY", &model.principalPointY}};
            for (const auto &field : fields) {
                if (!(*field.second > 0) || !std::isfinite(*field.second)) {
                    throwBounded("Camera %ld has invalid %s (%f)", static_cast<long>(i), field.first, *field.second);
                }
                *field.second *= scale;
            }
            for (std::size_t k = 0; k < model.distortionCoefficients.size(); ++k) {
                if (!std::isfinite(model.distortionCoefficients[k])) {
                    throwBounded("Camera %ld has invalid distortion coefficient %zu (%f)", static_cast<long>(i), k,
                        model.distortionCoefficients[k]);
                }
            }
            // A NaN in the extrinsics spreads into every pose of the frames.
            if (!camera.imuToCamera.allFinite()) {
                throwBounded("Camera %ld has invalid imuToCamera (non-finite values)", static_cast<long>(i));
            }
            warnImplausibleIntrinsics(i, cameras[i]);
            const bool kannalaBrandt = model.model == static_cast<int>(tracker::CameraModel::KANNALA_BRANDT) ||
                                       (parameters.tracker.useFisheyeModel &&
                                           model.model != static_cast<int>(tracker::CameraModel::OMNIDIR));
            if (kannalaBrandt) {
                warnFoldedLens(i, cameras[i], parameters.tracker.cameraFieldOfView);
            } else {
                warnFoldedPinhole(i, cameras[i]);
            }
            extrinsics.push_back(camera.imuToCamera);
            rollingShutter.emplace_back(camera.shutterRollTimeSeconds, camera.rollingShutterLeftToRight);
            calibrations.push_back(camera);
            shiftSum += camera.imuToCameraShiftSeconds;
        }
        heightWarned = std::vector<std::atomic<bool>>(n);
        if (shiftSum != 0 && parameters.odometry.imuToCameraTimeShift == 0) {
            parameters.odometry.imuToCameraTimeShift = shiftSum / static_cast<double>(n);
        }
    }

    Eigen::Matrix4d getExtrinsics(std::size_t frameIndex) const override {
        if (frameIndex >= frameToCamera.size()) {
            throwBounded("Cannot get extrinsics for frame %zu / %zu.", frameIndex, frameToCamera.size());
        }
        return extrinsics.at(frameToCamera[frameIndex]);
    }

    CameraCalibration getCamera(std::size_t frameIndex) const override {
        if (frameIndex >= frameToCamera.size()) {
            throwBounded("Cannot get camera for frame %zu / %zu.", frameIndex, frameToCamera.size());
        }
        return calibrations.at(frameToCamera[frameIndex]);
    }

    void checkFrameResolution(std::size_t frameIndex, int width, int height) const override {
        if (frameIndex >= frameToCamera.size()) return;
        const std::uint64_t camera = frameToCamera[frameIndex];
        if (camera >= expectedWidths.size()) return;
        const int expected = expectedWidths[camera];
        if (expected >= 0 && expected != width) {
            throwBounded("Camera #%d frame resolution %dx%d does not match scaled calibration.json inputWidth: %d.",
                static_cast<int>(camera), width, height, expected);
        }
        // The height is not held to the calibration, but a frame of another
        // height (a cropped or binned stream) puts every feature row where the
        // calibration does not expect it. Said once per camera; a scaled
        // height may round either way.
        const int expectedHeight = expectedHeights[camera];
        const int tolerance = scaled[camera] ? 1 : 0;
        if (expected >= 0 && expectedHeight > 0 && std::abs(height - expectedHeight) > tolerance &&
            !heightWarned[camera].exchange(true)) {
            util::warnf("Camera #%d frame resolution %dx%d does not match the calibrated %dx%d (calibration.json "
                        "imageHeight, scaled): the features are placed wrongly; check the calibration",
                static_cast<int>(camera), width, height, expected, expectedHeight);
        }
    }

    const std::vector<Eigen::Matrix4d> &getAllExtrinsics() const override { return extrinsics; }
    const std::vector<std::pair<double, bool>> &getRollingShutter() const override { return rollingShutter; }
    const std::vector<std::uint64_t> &getFrameToCamera() const override { return frameToCamera; }

private:
    std::vector<Eigen::Matrix4d> extrinsics;
    std::vector<std::pair<double, bool>> rollingShutter;
    CameraCalibrationList calibrations;
    std::vector<std::uint64_t> frameToCamera;
    std::vector<int> expectedWidths;
    std::vector<int> expectedHeights;
    std::vector<bool> scaled;
    // Frames may come from several input threads.
    mutable std::vector<std::atomic<bool>> heightWarned;
};

} // namespace

Calibration::~Calibration() = default;

std::unique_ptr<Calibration> buildCalibration(
    const CameraCalibrationList &cameras, const std::vector<double> &scaleFactors, odometry::Parameters &parameters) {
    return std::unique_ptr<Calibration>(new CalibrationImpl(cameras, scaleFactors, parameters));
}

tracker::CameraModelParameters intrinsicsForFrame(const Calibration &calibration,
    const odometry::Parameters &parameters, const CameraParameters &given, int width, int height, int frameIndex) {
    const CameraCalibration camera = calibration.getCamera(static_cast<std::size_t>(frameIndex));
    const tracker::CameraModelParameters &calibrated = camera.cameraModel;
    double fx = given.focalLengthX < 0 ? calibrated.focalLengthX : given.focalLengthX;
    double fy = given.focalLengthY < 0 ? calibrated.focalLengthY : given.focalLengthY;
    double px = given.principalPointX < 0 ? calibrated.principalPointX : given.principalPointX;
    double py = given.principalPointY < 0 ? calibrated.principalPointY : given.principalPointY;
    if (px < 0) px = width / 2.0;
    if (py < 0) py = height / 2.0;
    if (fx < 0 || fy < 0) util::throwError("No focal lengths found. Please provide values in calibration.json.");
    const double w = width;
    const double h = height;
    switch (rotationFor(parameters, static_cast<std::size_t>(frameIndex))) {
    case 1: {
        const double x = px;
        px = w - py;
        py = x;
        std::swap(fx, fy);
        break;
    }
    case 2:
        px = w - px;
        py = h - py;
        break;
    case 3: {
        const double x = px;
        px = py;
        py = h - x;
        std::swap(fx, fy);
        break;
    }
    default:
        break;
    }
    tracker::CameraModelParameters out;
    out.focalLengthX = fx;
    out.focalLengthY = fy;
    out.principalPointX = px;
    out.principalPointY = py;
    // `useFisheyeModel` builds the frame inputs' cameras as Kannala-Brandt;
    // an omnidirectional camera (which the calibration reader flags as
    // fisheye too) keeps its own model, which its coefficients belong to.
    const bool forceKannalaBrandt =
        parameters.tracker.useFisheyeModel && calibrated.model != static_cast<int>(tracker::CameraModel::OMNIDIR);
    out.model = forceKannalaBrandt ? static_cast<int>(tracker::CameraModel::KANNALA_BRANDT) : calibrated.model;
    out.distortionCoefficients = calibrated.distortionCoefficients;
    return out;
}

} // namespace api
} // namespace kelvaro
