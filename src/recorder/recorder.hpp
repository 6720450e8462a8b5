/*
 * Defines the abstract interface through which a program hands sensor samples, images, poses and
 * outputs to a recording session. A caller gets an instance from build, makes one call per sample
 * or frame in the order the lines should have, and destroys the pointer to finish the recording.
 * Getting an instance back does not prove that lines are stored: writesDataLines tells whether the
 * data-lines file could be opened. Raw pointers pair with separate sizes, counts and formats, so
 * the caller must keep these consistent.
 */
#ifndef KELVARO_RECORDER_RECORDER_HPP
#define KELVARO_RECORDER_RECORDER_HPP

// Records a session: every accepted input and every delivered output of a
// running Vio, as data lines with video and configuration copies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelvaro/bitmap.hpp"
#include "kelvaro/feature_input.hpp"
#include "kelvaro/input_frame_set.hpp"
#include "kelvaro/pose.hpp"
#include "kelvaro/types.hpp"
#include "kelvaro/vio_inputs.hpp"
#include "util/optional.hpp"

namespace kelvaro {

// A declaration is enough here because outputs pass only through a shared_ptr; code that creates
// or reads one needs the full type.
class VioOutput;
namespace odometry {
struct Parameters;
}

namespace recorder {

// Focal lengths and principal point in pixels.
struct Intrinsics {
    // A default-constructed value holds -1 in all four fields, so filling in only some of them
    // leaves an impossible focal length or a misleading principal point behind.
    double focalLengthX = -1;
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
};

// Calls return without waiting for file output; lines appear in call order.
// Image operations take what they need from the pixels before returning and
// must not run concurrently with each other.
class Recorder {
public:
    // Makes `folder` when missing and writes folder + "/" + jsonlFileName.
    // Throws "Kelvaro error: ..." when another recorder, in this process or
    // another, is recording into that file.
    static std::unique_ptr<Recorder> build(
        const std::string &folder, const odometry::Parameters &parameters, const std::string &jsonlFileName);

    // Writes every line recorded before destruction started.
    virtual ~Recorder() = default;
    virtual void recordAcc(double time, const Vector3d &acceleration) = 0;
    virtual void recordGyro(double time, const Vector3d &angularVelocity) = 0;
    virtual void recordMagnetometer(double time, const Vector3d &field) = 0;
    virtual void recordWorldMagneticField(double time, const Vector3d &field) = 0;
    virtual void recordGlobalPose(const InputGlobalPose &pose) = 0;
    virtual void recordAltitude(double time, float altitude) = 0;
    virtual void recordHeading(double time, float heading) = 0;
    // The two overloads differ only in the match type, so a bare {} for the matches is ambiguous;
    // pass a typed vector even when it is empty.
    virtual void recordVps(double time, const std::vector<CameraRayToWgsMatch> &matches, int cameraIndex) = 0;
    virtual void recordVps(double time, const std::vector<CameraRayTo3DMatch> &matches, int cameraIndex) = 0;
    // Mind the units: 1013.25 is ordinary sea-level pressure, while the same reading in pascals
    // would be 100 times too large. 15 degrees Celsius is 288.15 here.
    virtual void recordBarometer(double time, double pressureHectopascals, Optional<double> temperatureKelvins) = 0;
    // No row stride can be given, so padding at the end of rows cannot be described to the
    // recorder.
    virtual void recordMonoFrame(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, const std::uint8_t *pixels, const Intrinsics *intrinsics, ColorFormat colorFormat,
        double frameRate) = 0;
    virtual void recordMonoFrame(double time, int width, int height, const std::uint8_t *pixels,
        const Intrinsics *intrinsics, ColorFormat colorFormat, double frameRate) = 0;
    virtual void recordMonoFeatures(
        double time, int width, int height, const MonocularFeature *features, std::size_t featureCount) = 0;
    virtual void recordStereoFeatures(
        double time, int width, int height, const StereoFeature *features, std::size_t featureCount) = 0;
    // One size and one colour format describe both images; only the intrinsics are separate.
    virtual void recordStereoFrame(double time, int width, int height, const std::uint8_t *leftPixels,
        const std::uint8_t *rightPixels, const Intrinsics *leftIntrinsics, const Intrinsics *rightIntrinsics,
        ColorFormat colorFormat, double frameRate) = 0;
    // The single width and height cover the depth image too. Depth of another size, such as
    // 640x360 beside 1280x720, needs a call that takes depthWidth and depthHeight.
    virtual void recordStereoDepthFrame(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, const std::uint8_t *depthPixels, ColorFormat depthFormat,
        const std::uint8_t *firstPixels, const std::uint8_t *secondPixels, ColorFormat colorFormat,
        double depthScale, double frameRate) = 0;
    virtual void recordUnalignedStereoDepth(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, int depthWidth, int depthHeight, const std::uint8_t *depthPixels,
        ColorFormat depthFormat, double depthScale, const std::uint8_t *pixels, ColorFormat colorFormat,
        double frameRate) = 0;
    // Swapping frameRate and aligned still compiles: 30.0 becomes true, and true becomes a rate of
    // 1.
    virtual void recordRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorPixels, const std::uint8_t *depthPixels, ColorFormat colorFormat,
        ColorFormat depthFormat, double depthScale, double frameRate, bool aligned) = 0;
    virtual void recordTwoStereoDepthFrames(double time, int width, int height, const MonocularFeature *featuresA,
        const MonocularFeature *featuresB, std::size_t featureCountA, std::size_t featureCountB,
        const std::uint8_t *depthPixelsA, const std::uint8_t *depthPixelsB, ColorFormat depthFormat,
        const std::uint8_t *pixelsA1, const std::uint8_t *pixelsA2, const std::uint8_t *pixelsB1,
        const std::uint8_t *pixelsB2, ColorFormat colorFormat, double depthScale, double frameRate) = 0;
    virtual void recordFrameSet(const InputFrameSet &frameSet, double frameRate) = 0;
    // Shared ownership lets the output outlive the caller's reference, so it must not be changed
    // through another pointer after this call.
    virtual void recordVioOutput(std::shared_ptr<const VioOutput> output) = 0;
    // There is no time argument, so any time has to come inside the pose.
    virtual void recordPose(std::string name, Pose pose) = 0;
    virtual void recordPoseWgs(std::string name, double time, WgsCoordinates coordinates, Quaternion orientation) = 0;
    // Position takes a full 3x3 matrix but orientation a single variance, not a deviation: 0.1 is
    // passed as 0.01.
    virtual void recordExternalPose(const Pose &pose, const std::array<std::array<double, 3>, 3> &positionCovariance,
        double orientationVariance) = 0;
    virtual void recordVelocity(
        double time, const Vector3d &velocity, const std::array<std::array<double, 3>, 3> &covariance) = 0;
    virtual void recordSpeed(double time, double speed, double variance) = 0;
    virtual void recordJsonString(const std::string &json) = 0;
    // A std::string converts implicitly to a JSON string value, so text holding an object would
    // arrive here as one quoted string, not as the object.
    virtual void recordJson(const nlohmann::json &value) = 0;
    // The four file copies are written before these return.
    virtual void recordCalibrationJson(const std::string &text) = 0;
    virtual void recordCalibrationText(const std::string &text) = 0;
    virtual void recordConfigurationJson(const std::string &text) = 0;
    virtual void recordConfigurationYaml(const std::string &text) = 0;
};

} // namespace recorder
} // namespace kelvaro

#endif
