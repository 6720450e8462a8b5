/*
 * Sets up and takes down a Vio session, and provides its output polling and its cameras per frame
 * index. The constructor wires the output path from its end to its start: the output processor,
 * the converter that feeds it, the recorder's sink and last the control that produces outputs. The
 * links between them are plain pointers, so the destructor has to stop the control before what it
 * calls into. Cameras are cached by frame index together with their camera-to-output transforms,
 * and the rectification step takes both as its base when outputs must report processed cameras. A
 * session that only records has no control.
 */
#include "api/internal_api_impl.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>
#include <opencv2/core.hpp>

#include "api/camera.hpp"
#include "api/frame_set_rectification.hpp"
#include "api/output_conversion.hpp"
#include "api/output_processor.hpp"
#include "api/vio_handle.hpp"
#include "api/visualization_helper.hpp"
#include "kelvaro/vio_output.hpp"
#include "odometry/control/control.hpp"
#include "odometry/sync/debug_api.hpp"
#include "parameters/parameter_validation.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recorder_status.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/pre_tracked_image.hpp"
#include "util/auto_exposure.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace api {
namespace {

// Copied element by element because Eigen stores a Matrix4d by columns by default. Element (1, 2)
// lands at 4 * 1 + 2 = 6, and the translation at 3, 7 and 11; reportProcessedCameras reads it back
// with the same index.
std::array<double, 16> rowMajor(const Eigen::Matrix4d &m) {
    std::array<double, 16> out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out[4 * r + c] = m(r, c);
    }
    return out;
}

Matrix4x4 asMatrix4x4(const Eigen::Matrix4d &m) {
    Matrix4x4 out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out[r][c] = m(r, c);
    }
    return out;
}

} // namespace

// The reference `parameters` binds into the member debugParameters, not into the caller's `given`.
// Members are initialised in the order of their declaration, so debugParameters must stay declared
// before it.
InternalAPIImplementation::InternalAPIImplementation(
    const DebugParameters &given, std::unique_ptr<Frontend> givenFrontend, const CameraCalibrationList &cameraList)
    : debugParameters(given), parameters(debugParameters.parameters), recordingOnly(given.recordingOnly),
      recordInputs(given.recordInputs), lidarPool("LidarSample") {
    calibration = buildCalibration(cameraList, debugParameters.scaleFactors, parameters);
    frontend = std::move(givenFrontend);
    // Remembered apart from the pointer, which becomes null once the front end moves into its
    // factory.
    hasFrontend = frontend != nullptr;
    if (parameters.odometry.aeEnabled) {
        autoExposure = util::AutoExposure::create(parameters, debugParameters.autoExposureCallback);
    }
    frameSetPool.reset(new util::Allocator<tracker::FrameSet>("FrameSet"));
    outputProcessor = createOutputProcessor(outputProcessorSettings(parameters));
    outputConverter = createOutputConverter(parameters, outputProcessor.get());

    // The calibrated cameras at their scaled size, for the camera poses of
    // the outputs.
    std::vector<std::shared_ptr<const Camera>> outputCameras;
    std::vector<Matrix4x4> outputTransforms;
    const std::vector<std::uint64_t> &frameToCamera = calibration->getFrameToCamera();
    for (std::size_t i = 0; i < frameToCamera.size(); ++i) {
        const CameraCalibration camera = calibration->getCamera(i);
        // Scale factors are listed by calibrated camera, not by frame: if frameToCamera is {1, 0},
        // frame 0 uses scaleFactors[1]. A missing factor makes at() throw std::out_of_range.
        const double scale = debugParameters.scaleFactors.at(frameToCamera[i]);
        // Rounds to the nearest pixel, halves upwards: a width of 1281 at scale 0.5 is 640.5 and
        // becomes 641.
        const int width = static_cast<int>(std::round(camera.imageWidth * scale));
        const int height = static_cast<int>(std::round(camera.imageHeight * scale));
        // Stops instead of skipping: the two lists carry no frame index, only positions, so a gap
        // would shift every later camera to the wrong frame. Frames from here on get their camera
        // when cameraForFrame is first called for them.
        if (camera.imageWidth <= 0 || camera.imageHeight <= 0) break;
        if (!recordingOnly) {
            odometry::validateSubPixelWindow(parameters.tracker, static_cast<int>(frameToCamera[i]), width, height);
        }
        // This also fills the cache of cameraForFrame, so a frame that arrives at the scaled size
        // finds its camera ready.
        outputCameras.push_back(std::make_shared<CameraImpl>(cameraForFrame(static_cast<int>(i), width, height)));
        // Read from right to left: camera to IMU by the inverse, then IMU to output.
        outputTransforms.push_back(asMatrix4x4(parameters.imuToOutput * camera.imuToCamera.inverse()));
    }
    outputConverter->setCalibrationCameras(outputCameras, outputTransforms);

    const int processors = cv::getNumberOfCPUs();
    // Capped at the number of processors: 8 configured threads on 4 processors give 4. OpenCV
    // keeps this setting for the whole process, so it also affects other OpenCV code in the
    // application.
    cv::setNumThreads(std::min(parameters.tracker.openCvThreadCount, processors));
    if (!parameters.odometry.aeEnabled && debugParameters.autoExposureCallback) {
        util::warn("Need to set `aeEnabled: true` to enable auto exposure.");
    }
    if (!debugParameters.recordingFolder.empty()) {
        recorder = recorder::Recorder::build(debugParameters.recordingFolder, parameters, "data.jsonl");
        // A session that exists only to record must not run without its file.
        if (recordingOnly && !recorder::writesDataLines(*recorder)) {
            util::throwErrorf("cannot record: %s/data.jsonl could not be opened for writing",
                debugParameters.recordingFolder.c_str());
        }
        // Made before the control so that its outputs find the sink in place;
        // destroyed only after the control has stopped.
        recorder::Recorder *sessionRecorder = recorder.get();
        outputConverter->setRecorderSink(
            [sessionRecorder](const std::shared_ptr<const VioOutput> &output) { sessionRecorder->recordVioOutput(output); });
    }
    // In a session that only records, control stays null and requireControl fails. The lambda
    // holds a plain pointer to the converter, which must therefore outlive the control.
    if (!recordingOnly) {
        OutputConverter *converter = outputConverter.get();
        control = odometry::createControl(
            parameters, [converter](const odometry::Output &output) { converter->processOutput(output); },
            outputProcessor.get(), debugParameters.syncSlamFactory);
    }
    frameSetConfigs.push_back(tracker::FrameSetConfig::buildEmpty());
    frameSetConfigs.push_back(tracker::FrameSetConfig::buildEmpty());
    keepColorFrames = parameters.slam.colorFrames;
    outputProcessor->setMapperCallback(debugParameters.mapperCallback);
    odometry::validatePythonBackendSupport(parameters);
}

InternalAPIImplementation::~InternalAPIImplementation() {
    // The control's threads call into the converter, which calls the
    // recorder and the output processor: stop the producer first, then the
    // recorder, then delivery. A polled queue is stopped before the producer
    // is joined (nobody polls it any more, so a producer waiting for room
    // would never end); callbacks go on while it is joined, so the outputs
    // of every frame already handed in still reach the user.
    outputProcessor->beginShutdown();
    // The resets are written out because members are otherwise destroyed in reverse order of
    // declaration, which would take the recorder away before the control.
    control.reset();
    recorder.reset();
    outputProcessor->finish();
    // The converter was given a plain pointer to the processor, so it goes first.
    outputConverter.reset();
    outputProcessor.reset();
}

// Returns the cached camera of this frame index if its size matches, and otherwise builds one that
// replaces it; holders of the earlier camera keep it alive through their shared_ptr. frameIndex
// must not be negative, since it is converted to an unsigned index.
std::shared_ptr<const tracker::Camera> InternalAPIImplementation::cameraForFrame(int frameIndex, int width, int height) {
    const std::size_t index = static_cast<std::size_t>(frameIndex);
    if (cameras.size() <= index) {
        // Both lists grow together so that one index serves both. Asking for frame 2 first leaves
        // null cameras at 0 and 1.
        cameras.resize(index + 1);
        cameraToOutput.resize(index + 1);
    }
    // Bound only after the resize, which may move the elements.
    const std::shared_ptr<const tracker::Camera> &cached = cameras[index];
    if (cached) {
        int cachedWidth = 0, cachedHeight = 0;
        cached->getImageSize(cachedWidth, cachedHeight);
        // A frame of another size gets a camera of its own size.
        if (cachedWidth == width && cachedHeight == height) return cached;
    }
    tracker::CameraModelParameters intrinsics =
        intrinsicsForFrame(*calibration, parameters, CameraParameters(), width, height, frameIndex);
    intrinsics.fieldOfView = parameters.tracker.cameraFieldOfView;
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(intrinsics, width, height);
    // Stored only once the build has succeeded, so an exception from it leaves the earlier entry
    // in place.
    cameras[index] = camera;
    const Eigen::Matrix4d imuToCamera = calibration->getCamera(index).imuToCamera;
    cameraToOutput[index] = rowMajor(parameters.imuToOutput * imuToCamera.inverse());
    return camera;
}

// The rectification is made on the first frame set that wants it; until then it stays null, which
// reportProcessedCameras takes as nothing to report.
void InternalAPIImplementation::rectifyFrameSet(tracker::FrameSet &frameSet) {
    if (!FrameSetRectification::wanted(parameters)) return;
    if (!rectification) rectification = std::make_unique<FrameSetRectification>(parameters, *calibration);
    rectification->rectify(frameSet);
}

void InternalAPIImplementation::reportProcessedCameras(const tracker::FrameSet &frameSet) {
    if (!rectification) return;
    FrameSetRectification::OutputCameras base;
    // Ends at the first index without a camera, so that positions in the base lists remain frame
    // indices.
    for (std::size_t i = 0; i < cameras.size() && cameras[i]; ++i) {
        base.cameras.push_back(cameras[i]);
        Eigen::Matrix4d m;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) m(r, c) = cameraToOutput[i][static_cast<std::size_t>(4 * r + c)];
        }
        base.cameraToOutput.push_back(m);
    }
    // On false the converter keeps the processed cameras it was last given.
    if (!rectification->updateOutputCameras(frameSet, base)) return;
    const FrameSetRectification::OutputCameras &processed = rectification->outputs();
    std::vector<std::shared_ptr<const Camera>> outputCameras;
    std::vector<Matrix4x4> outputTransforms;
    for (std::size_t i = 0; i < processed.cameras.size(); ++i) {
        outputCameras.push_back(std::make_shared<CameraImpl>(processed.cameras[i]));
        outputTransforms.push_back(asMatrix4x4(processed.cameraToOutput[i]));
    }
    outputConverter->setProcessedFrameCameras(outputCameras, outputTransforms);
}

// Inputs that need the odometry go through here, so a session without a control stops at the
// assertion instead of dereferencing null.
odometry::Control &InternalAPIImplementation::requireControl() {
    KELVARO_ASSERT(control != nullptr, 81021);
    return *control;
}

void InternalAPIImplementation::setOutputCallback(
    const std::function<void(std::shared_ptr<const VioOutput>)> &callback) {
    outputProcessor->setOutputCallback(callback);
}

void InternalAPIImplementation::warnIfNotPolled() {
    if (parameters.odometry.pollVioOutputs) return;
    // Set by mistake (or left out), it leaves a polling caller with no
    // output and no word.
    if (!unpolledWarned.exchange(true)) {
        util::warn("hasOutput() and getOutput() never find an output without `pollVioOutputs: true`; outputs go "
                   "to the output callback");
    }
}

bool InternalAPIImplementation::hasOutput() {
    warnIfNotPolled();
    return outputProcessor->hasOutput();
}

std::shared_ptr<const VioOutput> InternalAPIImplementation::getOutput() {
    warnIfNotPolled();
    return outputProcessor->getOutput();
}

std::shared_ptr<const VioOutput> InternalAPIImplementation::waitForOutput() {
    // Without polling no output ever reaches the queue: waiting would hang.
    if (!parameters.odometry.pollVioOutputs) {
        util::throwError("waitForOutput() needs `pollVioOutputs: true`; outputs go to the output callback");
    }
    return outputProcessor->waitForOutput();
}

// The destructor makes the same call, so beginShutdown has to tolerate being run twice.
void InternalAPIImplementation::stopPolling() { outputProcessor->beginShutdown(); }

// Also makes the session keep colour frames, whatever slam.colorFrames said; setting an empty
// callback later does not undo that. The callback is stored without a lock, so set it while no
// other thread is handing in frames.
void InternalAPIImplementation::setFrameSetCallback(const FrameSetCallback &callback) {
    frameSetCallback = callback;
    keepColorFrames = true;
}

std::unique_ptr<InternalAPI> createInternalAPI(const InternalAPI::DebugParameters &debugParameters,
    std::unique_ptr<Frontend> frontend, const CameraCalibrationList &cameras) {
    // The lambda holds `cameras` by reference, so createVioHandle must run it before returning and
    // not store it for later.
    return createVioHandle(debugParameters, std::move(frontend),
        [&cameras](const InternalAPI::DebugParameters &marked, std::unique_ptr<Frontend> markedFrontend) {
            return std::unique_ptr<InternalAPI>(
                new InternalAPIImplementation(marked, std::move(markedFrontend), cameras));
        });
}

} // namespace api
} // namespace kelvaro
