#ifndef KELVARO_API_OUTPUT_CONVERSION_HPP
#define KELVARO_API_OUTPUT_CONVERSION_HPP

// Turns every odometry result into a pooled public VioOutput and hands it to
// the recorder, the output processor and a connected debug interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvaro/camera.hpp"
#include "kelvaro/vio_output.hpp"

namespace kelvaro {

struct PointCloudData;

namespace odometry {
class Output;
struct Parameters;
} // namespace odometry

namespace api {

class OutputProcessor;

// The concrete VioOutput: the public fields plus what the JSON text, the
// camera poses and the recorder need.
class InternalOutput : public VioOutput {
public:
    float focalLength = -1.0f;
    bool stationaryVisual = false;
    bool stationaryImu = false;
    double travelledDistance = 0.0;   // 3D, before this output's own update
    double travelledDistanceXY = 0.0; // horizontal, likewise
    Vector3d gyroscopeAdditiveBias;
    Vector3d accelerometerAdditiveBias;
    Vector3d magnetometerAdditiveBias;
    Vector3d accelerometerTransformBias;
    Vector3d gyroscopeAdditiveBiasVariance;
    Vector3d accelerometerAdditiveBiasVariance;
    Vector3d magnetometerAdditiveBiasVariance;
    Vector3d accelerometerTransformBiasVariance;
    std::int32_t gnssVioStatusCode = 0; // raw odometry code
    float trackingQuality = 0.0f;
    bool hasAboveGroundLevel = false;
    double aboveGroundLevelMeters = 0.0;
    std::shared_ptr<const PointCloudData> pointCloud; // kept alive with the output
    std::string jsonExtras; // compact extras document; empty while extras are off
    std::vector<Matrix4x4> cameraToOutput; // one per camera
    std::vector<std::shared_ptr<const Camera>> cameras;

    CameraPose getCameraPose(int cameraIndex) const override;
    std::string asJson() const override;
};

using VioOutputSink = std::function<void(const std::shared_ptr<const VioOutput> &)>;

class OutputConverter {
public:
    virtual ~OutputConverter();
    // The calibration's cameras and their camera-to-output transforms, one per
    // camera.
    virtual void setCalibrationCameras(
        const std::vector<std::shared_ptr<const Camera>> &cameras, const std::vector<Matrix4x4> &cameraToOutput) = 0;
    // Cameras of the processed frames (rectified or undistorted ones where
    // the frames are resampled) and, when not empty, their camera-to-output
    // transforms; while not empty they replace the calibration's in outputs.
    virtual void setProcessedFrameCameras(const std::vector<std::shared_ptr<const Camera>> &cameras,
        const std::vector<Matrix4x4> &cameraToOutput = {}) = 0;
    // Called with each output before the output processor (recorder) and
    // after it (debug interface), under the conversion's output mutex.
    virtual void setRecorderSink(VioOutputSink sink) = 0;
    virtual void setDebugSink(VioOutputSink sink) = 0;
    // The odometry control's output callback. Thread-safe.
    virtual void processOutput(const odometry::Output &output) = 0;
};

// `outputProcessor` is not owned and must outlive the converter; may be null.
std::unique_ptr<OutputConverter> createOutputConverter(
    const odometry::Parameters &parameters, OutputProcessor *outputProcessor);

} // namespace api
} // namespace kelvaro

#endif
