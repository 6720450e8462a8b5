#ifndef KELVARO_API_INTERNAL_API_IMPL_HPP
#define KELVARO_API_INTERNAL_API_IMPL_HPP

// The one implementation of the Vio: owns the calibration, the pools, the
// output delivery, the odometry control and the recorder. Its operations are
// spread over internal_api.cpp (lifecycle), sensor_inputs.cpp and
// frame_inputs.cpp.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "api/calibration_access.hpp"
#include "api/frame_copies.hpp"
#include "api/internal_api.hpp"
#include "kelvaro/vio_inputs.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image.hpp"
#include "tracker/track.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/allocator.hpp"
#include "util/lidar_sample.hpp"

namespace kelvaro {
namespace tracker {
class Camera;
class DepthFrame;
}
namespace util {
class AutoExposure;
}
namespace odometry {
class Control;
class DebugPublisher;
class Output;
}
namespace recorder {
class Recorder;
}
namespace api {

class FrameSetRectification;
class OutputProcessor;
class OutputConverter;
class VisualizationHelper;

class InternalAPIImplementation : public InternalAPI {
public:
    InternalAPIImplementation(
        const DebugParameters &debugParameters, std::unique_ptr<Frontend> frontend, const CameraCalibrationList &cameras);
    ~InternalAPIImplementation() override;

    void setOutputCallback(const std::function<void(std::shared_ptr<const VioOutput>)> &callback) override;
    void addAcc(double time, const Vector3d &acceleration) override;
    void addGyro(double time, const Vector3d &angularVelocity) override;
    void addBarometer(double time, double pressureHectopascals, double temperatureKelvins) override;
    void addMagnetometer(double time, const Vector3d &field) override;
    void addWorldMagneticField(double time, const Vector3d &field) override;
    void addAltitude(double time, float altitude) override;
    void addHeading(double time, float heading) override;
    void addGnss(double time, const WgsCoordinates &coordinates, const Quaternion &orientation,
        const Covariance3 &positionCovariance, double orientationVariance) override;
    void addGnss(double time, const WgsCoordinates &coordinates, const Covariance3 &positionCovariance) override;
    void addGlobalPose(const InputGlobalPose &pose) override;
    void addFrameCameraRaysTo3D(double time, const std::vector<CameraRayTo3DMatch> &matches, int cameraIndex) override;
    void addFrameCameraRaysToWgs(
        double time, const std::vector<CameraRayToWgsMatch> &matches, int cameraIndex) override;
    void addFrameMonoFeaturesWithImage(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, std::uint8_t *pixels, ColorFormat colorFormat, int tag) override;
    void addFrameMonoFeatures(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, int tag) override;
    void addFrameMono(
        double time, int width, int height, std::uint8_t *pixels, ColorFormat colorFormat, int tag) override;
    void addFrameStereoFeaturesWithImages(double time, int width, int height, const StereoFeature *features,
        std::size_t featureCount, std::uint8_t *leftPixels, std::uint8_t *rightPixels, ColorFormat colorFormat,
        int tag) override;
    void addFrameStereoFeatures(double time, int width, int height, const StereoFeature *features,
        std::size_t featureCount, int tag) override;
    void addFrameStereo(double time, int width, int height, std::uint8_t *leftPixels, std::uint8_t *rightPixels,
        ColorFormat colorFormat, int tag) override;
    void addFrameMonoFeaturesWithDepth(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, std::uint8_t *depthPixels, ColorFormat depthFormat, std::uint8_t *firstPixels,
        std::uint8_t *secondPixels, ColorFormat colorFormat, double depthScale, int tag) override;
    void addFrameUnalignedStereoDepth(double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, int depthWidth, int depthHeight, std::uint8_t *depthPixels,
        ColorFormat depthFormat, double depthScale, std::uint8_t *pixels, ColorFormat colorFormat,
        int tag) override;
    void addFrameRGBD(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat,
        double depthScale, int tag) override;
    void addFrameRGBD(double time, int width, int height, std::uint8_t *colorPixels, std::uint8_t *depthPixels,
        ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, int tag) override;
    void addFrameRGBDUnaligned(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat,
        double depthScale, int tag) override;
    void addFrameSet(const InputFrameSet *frameSet) override;
    void addTrigger(double time, int tag) override;
    void addAbsolutePose(const Pose &pose, const Covariance3 &positionCovariance, double orientationVariance) override;
    void addVelocity(double time, const Vector3d &velocity, const Covariance3 &covariance) override;
    void addSpeed(double time, double speed, double variance) override;
    std::shared_ptr<const Bitmap> getVisualization(const std::string &type) override;
    void addJsonString(const std::string &json) override;

    bool hasOutput() override;
    std::shared_ptr<const VioOutput> getOutput() override;
    std::shared_ptr<const VioOutput> waitForOutput() override;
    void stopPolling() override;
    bool outputsPolled() const override { return parameters.odometry.pollVioOutputs; }

    void recordFrameWithIntrinsics(double leftTime, double rightTime, const recorder::Intrinsics *leftIntrinsics,
        const recorder::Intrinsics *rightIntrinsics, ColorFormat colorFormat, int unused, util::Bitmap *left,
        util::Bitmap *right) override;
    void recordFrame(double leftTime, double rightTime, double leftFocalLength, double rightFocalLength,
        ColorFormat colorFormat, int unused, util::Bitmap *left, util::Bitmap *right) override;
    void addLidar(const util::LidarSample &sample) override;
    void addFrameMonoWithIntrinsics(double time, const CameraParameters &intrinsics, int width, int height,
        std::uint8_t *pixels, ColorFormat colorFormat, int tag) override;
    void processFrameSetCopy(tracker::FrameSet &frameSet) override;
    void connectDebugAPI(odometry::DebugAPI &debugApi) override;
    void setFrameSetCallback(const FrameSetCallback &callback) override;
    void setVisualizationEnabled(bool enabled) override;
    void addJson(const nlohmann::json &value) override;
    VisualizationHelper &getVisualizationHelper() override;

private:
    // Depth given with pre-tracked features.
    struct FeatureDepth {
        int width;
        int height;
        const std::uint8_t *pixels;
        ColorFormat format;
        bool aligned; // registered to the feature image
    };

    // A frame of a frame set being assembled: its size and camera.
    struct FramePart {
        int width;
        int height;
        std::shared_ptr<const tracker::Camera> camera;
    };

    bool recording() const { return recorder && recordInputs; }
    // A checked camera image over caller memory (no copy); 8-bit unless the
    // session only records.
    cv::Mat cameraImage(const char *label, std::size_t frame, int width, int height, ColorFormat colorFormat,
        const std::uint8_t *pixels) const;
    // Refuses (throws) a camera image smaller than the tracker can follow
    // features in; not for recording-only sessions or a user's front end.
    void checkTrackableSize(const char *label, std::size_t frame, int width, int height) const;
    // Refuses a frame whose size is not its camera's: the calibrated size,
    // or the size of the camera's first frame (the tracker follows features
    // between images of one size only). Records the sizes once all pass.
    // sizes[i] belongs to frame index i; an empty size is not checked.
    // Nothing is checked when the session only records. Frames declared
    // rectified already (`alreadyRectified`) are not held to the calibrated
    // size: their camera is the rectified one.
    void admitFrameSizes(const char *label, const cv::Size *sizes, std::size_t count);
    void admitFrameSizes(const char *label, std::initializer_list<cv::Size> sizes);
    // The calibration's IMU-to-camera transforms, by frame index.
    std::vector<Eigen::Matrix4d> imuToCameraList() const;
    // A pooled frame set of present frames of the given sizes and cameras,
    // reset to the time, the tag and the newest configuration.
    std::shared_ptr<tracker::FrameSet> assembleFrameSet(double time, int tag, std::initializer_list<FramePart> parts);
    // The copy path's working frame set, reset with `count` present frames.
    tracker::FrameSet &resetWorkingFrameSet(double time, int tag, std::size_t count);
    // Prepares a frame set built by a direct path and gives it to the odometry.
    void handOver(const std::shared_ptr<tracker::FrameSet> &frameSet);
    odometry::Control &requireControl();
    // Runs the auto exposure on an image; false when the gate holds the
    // frame back.
    bool passAutoExposure(double time, int width, int height, const std::uint8_t *pixels, ColorFormat colorFormat,
        int tag);
    // Counts the frame; false when it is not to be processed.
    bool countFrame();

    void addFrame(double time, const cv::Mat &pixels, ColorFormat colorFormat, const CameraParameters &intrinsics,
        int tag);
    void addStereoFrames(double leftTime, double rightTime, const cv::Mat &left, const cv::Mat &right,
        ColorFormat colorFormat, int tag);
    // The processing of the frame inputs, after their checks and with their
    // recording held (withHeldRecording).
    void processMonoFrame(double time, const cv::Mat &pixels, ColorFormat colorFormat, int tag);
    void processStereoFrames(
        double leftTime, const cv::Mat &left, const cv::Mat &right, ColorFormat colorFormat, int tag);
    void processRgbdFrame(double time, const cv::Mat &color, const cv::Mat &depth, ColorFormat colorFormat,
        ColorFormat depthFormat, double depthScale, int tag, bool aligned);
    void processInputFrameSet(const InputFrameSet &frameSet, bool encoded, int count);
    // Frames turned into tracker images here, by the user front end or the
    // image factory (one image or a stereo pair).
    void addImageFrames(double time, int tag, const std::vector<const cv::Mat *> &images, bool useFrontend);
    // An (image, depth) pair made into tracker images here.
    void addRgbdImages(double time, int tag, const cv::Mat &color, const cv::Mat &depth, double depthScale, bool aligned);
    void addFrameRGBDMaybeAligned(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        std::uint8_t *colorPixels, std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat,
        double depthScale, int tag, bool aligned, const char *label);
    // The argument checks of the feature inputs, before anything is recorded.
    void checkFeatureFrame(const char *label, double time, int width, int height, const MonocularFeature *features,
        std::size_t featureCount, double depthScale, int tag, const std::uint8_t *firstPixels, ColorFormat colorFormat,
        const FeatureDepth *depth);
    void checkStereoFeatureFrame(const char *label, double time, int width, int height, const StereoFeature *features,
        std::size_t featureCount, const std::uint8_t *leftPixels, const std::uint8_t *rightPixels,
        ColorFormat colorFormat, int tag);
    void addFeatureFrame(const char *label, double time, int width, int height, double depthScale, int tag,
        const std::uint8_t *firstPixels, const std::uint8_t *secondPixels, ColorFormat colorFormat,
        bool useAutoExposure, const MonocularFeature *features, std::size_t featureCount, const FeatureDepth *depth);
    // Features tracked upstream in both cameras of the stereo pair, with
    // their images when given.
    void addStereoFeatureFrames(double time, int width, int height, const StereoFeature *features,
        std::size_t featureCount, const std::uint8_t *leftPixels, const std::uint8_t *rightPixels,
        ColorFormat colorFormat, int tag);
    // Runs a frame input's `body` with its recording held back until the
    // frame has passed the last check of its preparation (or is known not to
    // be processed): a frame refused on the way is not written, so a replay
    // of the recording never meets it. Recorded when `body` returns at the
    // latest, before the frame reaches the odometry; `record` may be empty.
    template <typename Body> void withHeldRecording(std::function<void()> record, Body &&body) {
        heldRecording = std::move(record);
        try {
            body();
        } catch (...) {
            heldRecording = nullptr;
            throw;
        }
        releaseRecording();
    }
    void releaseRecording();
    void recordFrames(double leftTime, double rightTime, const recorder::Intrinsics *leftIntrinsics,
        const recorder::Intrinsics *rightIntrinsics, util::Bitmap *left, util::Bitmap *right,
        ColorFormat colorFormat);

    // Visualization of one input, only while the visualization flag is on:
    // the helper (made with the size of the first frame that needs it)
    // composes the input and the record is attached to the frame set.
    // Colour images are 8-bit with 3 or 4 channels (grey is expanded).
    VisualizationHelper &ensureVisualizationHelper(int width, int height);
    void visualizeMonoInput(tracker::FrameSet &frameSet, const cv::Mat &colour);
    void visualizeStereoInput(tracker::FrameSet &frameSet, const cv::Mat &left, const cv::Mat &right);
    void visualizeRgbdInput(
        tracker::FrameSet &frameSet, const cv::Mat &colour, const cv::Mat &depth, double depthScale, bool aligned);
    // Mono features with a depth map (may be empty) and the pair's images
    // (may be null); stereo features with images are a stereo input.
    void visualizeFeatureInput(tracker::FrameSet &frameSet, int width, int height, const cv::Mat &depth,
        double depthScale, bool aligned, const cv::Mat *first, const cv::Mat *second);
    // A prepared frame set, from its frames (colour image where kept).
    void visualizeFrameSetInput(tracker::FrameSet &frameSet);
    // Undistortion and rectification of a frame set whose frames carry their
    // cameras (`undistortImages`, `alreadyRectified`; nothing otherwise),
    // and the cameras that outputs then report for the processed frames.
    void rectifyFrameSet(tracker::FrameSet &frameSet);
    void reportProcessedCameras(const tracker::FrameSet &frameSet);

    void processFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet, bool convertAll);
    void prepareFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet);
    // Throws for a frame set that lacks an image the tracker needs.
    void checkTrackerFrames(const tracker::FrameSet &frameSet);
    // Throws for a frame set whose frame is a depth map where the session's
    // earlier frames at that position were camera images, or the reverse.
    void checkFrameKinds(const tracker::FrameSet &frameSet);
    // Warns at the start of a run of frame sets with nothing to track (no
    // image and no features): the odometry gives no output for them.
    void noteFramesWithoutTrackerInput(const tracker::FrameSet &frameSet);
    // Gives the depth map of an (image, depth) pair its depth frame.
    void attachDepthFrame(tracker::FrameSet &frameSet);
    std::shared_ptr<const tracker::Camera> cameraForFrame(int frameIndex, int width, int height);

    DebugParameters debugParameters;
    odometry::DebugPublisher *debugHook = nullptr;
    std::uint64_t frameCounter = 0;
    bool visualizationEnabled = false;
    bool keepColorFrames = true;
    bool headingWarning = true;
    // Polling a Vio whose outputs are not polled finds nothing, ever: said once.
    std::atomic<bool> unpolledWarned{false};
    void warnIfNotPolled();
    // Runs of frame sets with nothing to track, and whether one goes on.
    std::mutex emptyFrameMutex;
    std::size_t emptyFrameRuns = 0;
    bool inEmptyFrameRun = false;
    odometry::Parameters &parameters; // the copy inside debugParameters
    bool recordingOnly = false;
    bool recordInputs = true;
    std::unique_ptr<Calibration> calibration;
    std::vector<std::shared_ptr<tracker::FrameSetConfig>> frameSetConfigs;
    std::unique_ptr<Frontend> frontend; // moves into the front-end image factory on the first frame
    bool hasFrontend = false;
    std::unique_ptr<tracker::Image::FrontendFactory> frontendFactory;
    std::unique_ptr<tracker::Image::Factory> imageFactory;
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedFactory;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory;
    std::vector<tracker::Feature> featureBuffer;
    std::vector<tracker::FrameImpl *> trackerFrameBuffer;
    std::unique_ptr<util::AutoExposure> autoExposure;
    std::unique_ptr<BitmapPool> colorCopyPool;
    std::unique_ptr<BitmapPool> grayCopyPool;
    std::unique_ptr<BitmapPool> frameCopyPool;
    std::unique_ptr<BitmapPool> depthCopyPool;
    std::unique_ptr<BitmapPool> rgbdColorPool;
    std::unique_ptr<FrameSetRectification> rectification;
    std::unique_ptr<VisualizationHelper> visualizationHelper;
    util::Allocator<util::LidarSample> lidarPool;
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool;
    std::unique_ptr<util::Allocator<tracker::DepthFrame>> depthFramePool;
    // Per frame index: the tracking camera and its camera-to-output transform.
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<std::array<double, 16>> cameraToOutput;
    // Per frame index: the size of its camera's frames, once known.
    std::vector<cv::Size> frameSizes;
    // Per frame index: 0 unknown, 1 camera image, 2 depth map (first seen).
    std::vector<std::uint8_t> frameKinds;
    tracker::FrameSet workingFrameSet;
    std::function<void()> heldRecording; // see withHeldRecording
    FrameSetCallback frameSetCallback;
    std::unique_ptr<OutputProcessor> outputProcessor;
    std::unique_ptr<OutputConverter> outputConverter;
    std::unique_ptr<odometry::Control> control;
    std::unique_ptr<recorder::Recorder> recorder;
};

} // namespace api
} // namespace kelvaro

#endif
