#ifndef KELVARO_KELVARO_VIO_HPP
#define KELVARO_KELVARO_VIO_HPP

// The estimator as users see it: feed sensor samples and camera frames, get
// pose outputs by callback or by polling. Made only through `Vio::builder()`.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvaro/auto_exposure_output.hpp"
#include "kelvaro/bitmap.hpp"
#include "kelvaro/feature_input.hpp"
#include "kelvaro/input_frame_set.hpp"
#include "kelvaro/types.hpp"

namespace kelvaro {

struct Quaternion;
struct Pose;
class VioOutput;
struct InputGlobalPose;
struct CameraRayTo3DMatch;
struct CameraRayToWgsMatch;
class Frontend;
namespace mapping {
struct MapperOutput;
}

// Row-major 3x3 covariance of a position or velocity input.
using Covariance3 = std::array<std::array<double, 3>, 3>;

class Vio {
public:
    class Builder;

    // A builder holding the defaults: no configuration, no calibration.
    static Builder builder();

    // Delivers the outputs of every input already handed in, then stops all
    // threads. From inside one of the Vio's own callbacks it returns at once
    // and the shutdown completes after that callback has returned.
    virtual ~Vio();

    // Called on a delivery thread for every output. Set it before the first
    // input; not available with `pollVioOutputs: true` (then poll instead).
    virtual void setOutputCallback(const std::function<void(std::shared_ptr<const VioOutput>)> &callback) = 0;

    // Times are seconds on the caller's clock; all inputs must share it.
    virtual void addAcc(double time, const Vector3d &acceleration) = 0;            // m/s^2
    virtual void addGyro(double time, const Vector3d &angularVelocity) = 0;        // rad/s
    // Temperature in kelvins; 0 or less when not measured.
    virtual void addBarometer(double time, double pressureHectopascals, double temperatureKelvins) = 0;
    virtual void addMagnetometer(double time, const Vector3d &field) = 0;
    virtual void addWorldMagneticField(double time, const Vector3d &field) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addHeading(double time, float heading) = 0;
    // GNSS fixes. The position covariance (ENU, m^2) and the orientation
    // variance (rad^2) multiply the configured uncertainties
    // (`gnssPositionUncertaintyScale` and `gnssOrientationUncertaintyScale`,
    // squared); an orientation variance of 0 or less means none is known and
    // the configured uncertainty is used alone.
    virtual void addGnss(double time, const WgsCoordinates &coordinates, const Quaternion &orientation,
        const Covariance3 &positionCovariance, double orientationVariance) = 0;
    virtual void addGnss(double time, const WgsCoordinates &coordinates, const Covariance3 &positionCovariance) = 0;
    virtual void addGlobalPose(const InputGlobalPose &pose) = 0;
    virtual void addFrameCameraRaysTo3D(
        double time, const std::vector<CameraRayTo3DMatch> &matches, int cameraIndex) = 0;
    virtual void addFrameCameraRaysToWgs(
        double time, const std::vector<CameraRayToWgsMatch> &matches, int cameraIndex) = 0;

    // Frame inputs: pixels are read during the call only; `tag` (0 or more)
    // comes back in the outputs made at the frame's time. They share one
    // working frame set: call them from one thread at a time, in time order
    // (the other inputs may come from any thread).
    virtual void addFrameMonoFeaturesWithImage(double time, int width, int height,
        const MonocularFeature *features, std::size_t featureCount, std::uint8_t *pixels,
        ColorFormat colorFormat, int tag) = 0;
    virtual void addFrameMonoFeatures(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, int tag) = 0;
    virtual void addFrameMono(
        double time, int width, int height, std::uint8_t *pixels, ColorFormat colorFormat, int tag) = 0;
    virtual void addFrameStereoFeaturesWithImages(double time, int width, int height,
        const StereoFeature *features, std::size_t featureCount, std::uint8_t *leftPixels,
        std::uint8_t *rightPixels, ColorFormat colorFormat, int tag) = 0;
    virtual void addFrameStereoFeatures(double time, int width, int height, const StereoFeature *features,
        std::size_t featureCount, int tag) = 0;
    virtual void addFrameStereo(double time, int width, int height, std::uint8_t *leftPixels,
        std::uint8_t *rightPixels, ColorFormat colorFormat, int tag) = 0;
    virtual void addFrameMonoFeaturesWithDepth(double time, int width, int height,
        const MonocularFeature *features, std::size_t featureCount, std::uint8_t *depthPixels,
        ColorFormat depthFormat, std::uint8_t *firstPixels, std::uint8_t *secondPixels, ColorFormat colorFormat,
        double depthScale, int tag) = 0;
    virtual void addFrameUnalignedStereoDepth(double time, int width, int height,
        const MonocularFeature *features, std::size_t featureCount, int depthWidth, int depthHeight,
        std::uint8_t *depthPixels, ColorFormat depthFormat, double depthScale, std::uint8_t *pixels,
        ColorFormat colorFormat, int tag) = 0;
    virtual void addFrameRGBD(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat,
        double depthScale, int tag) = 0;
    virtual void addFrameRGBD(double time, int width, int height, std::uint8_t *colorPixels,
        std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
        int tag) = 0;
    virtual void addFrameRGBDUnaligned(double time, int colorWidth, int colorHeight, int depthWidth,
        int depthHeight, std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat,
        ColorFormat depthFormat, double depthScale, int tag) = 0;
    virtual void addFrameSet(const InputFrameSet *frameSet) = 0;

    // An output at `time` carrying `tag`.
    virtual void addTrigger(double time, int tag) = 0;
    // Covariance of the position (m^2) and orientation variance (rad^2), as
    // for `addGnss` with the `externalPose...UncertaintyScale` settings; an
    // orientation variance of 0 or less means none is known.
    virtual void addAbsolutePose(
        const Pose &pose, const Covariance3 &positionCovariance, double orientationVariance) = 0;
    virtual void addVelocity(double time, const Vector3d &velocity, const Covariance3 &covariance) = 0;
    // Speed in m/s; `variance` multiplies the configured speed variance
    // (`speedUncertainty` squared), 0 or less when not known (the configured
    // one is used alone).
    virtual void addSpeed(double time, double speed, double variance) = 0;

    virtual std::shared_ptr<const Bitmap> getVisualization(const std::string &type) = 0;
    // Written to the recording only.
    virtual void addJsonString(const std::string &json) = 0;

    // Polling, with `pollVioOutputs: true`: outputs wait in a bounded queue
    // (`vioOutputQueueSize`) instead of going to a callback. Any thread may
    // poll, also while others feed inputs; each output goes to one caller.
    // Without polling the queue stays empty.
    //
    // True when an output is queued (or the Vio is shutting down). Never blocks.
    virtual bool hasOutput() = 0;
    // The oldest queued output, or null when none. Never blocks.
    virtual std::shared_ptr<const VioOutput> getOutput() = 0;
    // Blocks until an output is queued and returns it. Throws
    // std::runtime_error without `pollVioOutputs`, where it would wait for
    // ever, and when the Vio is destroyed meanwhile (the destroying thread
    // waits for the waiter to leave; using the Vio afterwards is not safe).
    virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
};

// The user's own feature tracker, used on mono and stereo frames instead of
// the built-in one. It detects and tracks on the 8-bit grey pixels the engine
// hands it (rows packed, width bytes a row), on the tracker's thread.
class Frontend {
public:
    struct Point {
        float x = 0;
        float y = 0;
    };

    virtual ~Frontend();
    // Receives the configuration YAML text given to the builder.
    virtual void configure(const std::string &configurationYaml) = 0;
    // New features of the image into `points`.
    virtual void detect(int width, int height, std::uint8_t *pixels, std::vector<Point> &points) = 0;
    // Follows `previousPoints` from the previous image into the current one:
    // one output point and one tracked flag per previous point. `useGuess`:
    // `points` holds predicted positions on entry.
    virtual void track(int width, int height, const std::uint8_t *previousPixels, const std::uint8_t *currentPixels,
        const std::vector<Point> &previousPoints, std::vector<Point> &points, std::vector<bool> &tracked,
        bool useGuess) = 0;
};

// Copies share one state; every setter returns a copy so calls chain.
class Vio::Builder {
public:
    class Data {
    public:
        virtual ~Data();
    };

    explicit Builder(std::shared_ptr<Data> data);

    Builder setConfigurationYAML(const std::string &yaml);
    Builder setConfigurationJSON(const std::string &json);
    // The content of a calibration.json file.
    Builder setCalibrationJSON(const std::string &json);
    // As above for frames of `width` pixels; one factor scales both axes,
    // so `height` is not used.
    Builder setCalibrationJSONScaled(const std::string &json, int width, int height);
    Builder setRecordingFolder(const std::string &folder);
    Builder setRecordingOnly(bool recordingOnly);
    Builder setFrontend(std::unique_ptr<Frontend> frontend);
    // With SLAM on: one output (kelvaro/mapping.hpp) after every SLAM step,
    // on the output delivery thread; the last one, at shutdown, has finalMap.
    Builder setMapperCallback(
        const std::function<void(std::shared_ptr<const mapping::MapperOutput>)> &callback);
    Builder setAutoExposureCallback(const std::function<void(const AutoExposureOutput &)> &callback);

    // Throws std::runtime_error "Kelvaro error: ..." on bad configuration,
    // calibration or settings this version cannot run.
    std::unique_ptr<Vio> build();

    std::shared_ptr<Data> data;
};

} // namespace kelvaro

#endif
