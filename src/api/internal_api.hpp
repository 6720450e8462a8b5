#ifndef KELVARO_API_INTERNAL_API_HPP
#define KELVARO_API_INTERNAL_API_HPP

// What the engine's own tools (replay, device plug-ins, tests) reach beyond
// the public Vio: polling, recording-only frame inputs, frame-set taps and
// the parameters a Vio is built from.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/calibration_access.hpp"
#include "kelvaro/vio.hpp"
#include "parameters/parameters.hpp"
#include "slam/step/async_slam.hpp"

namespace kelvaro {
namespace tracker {
class FrameSet;
}
namespace util {
class Bitmap;
struct LidarSample;
}
namespace odometry {
class DebugAPI;
}
namespace recorder {
struct Intrinsics;
}
namespace api {

class VisualizationHelper;

// The polling operations belong to the public Vio; this step of the
// implementation's class chain adds what an owner of the Vio needs.
class PollingAPI : public Vio {
public:
    // Ends polling ahead of destruction, so that an owner can get a blocked
    // waitForOutput out of the Vio before destroying it: that call and later
    // ones fail as at shutdown. Any thread; repeated calls do nothing.
    virtual void stopPolling() = 0;
    // The outputs go to the polling queue (`pollVioOutputs`), not to a callback.
    virtual bool outputsPolled() const = 0;
};

class InternalAPI : public PollingAPI {
public:
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
    using AutoExposureCallback = std::function<void(const AutoExposureOutput &)>;
    using FrameSetCallback = std::function<void(std::shared_ptr<const tracker::FrameSet>)>;

    // Everything a Vio is built from besides the cameras and the front end.
    struct DebugParameters {
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
        odometry::Parameters parameters;
        MapperCallback mapperCallback;
        AutoExposureCallback autoExposureCallback;
        std::string recordingFolder;
        bool recordingOnly = false;
        bool recordInputs = true;
        std::vector<double> scaleFactors; // one per calibrated camera
        // The SLAM step of the EKF path; empty: the real one (tests wrap it).
        slam::AsyncSlamOptions::SyncSlamFactory syncSlamFactory;
    };

    // Record frames without processing them (needs a recorder).
    virtual void recordFrameWithIntrinsics(double leftTime, double rightTime,
        const recorder::Intrinsics *leftIntrinsics, const recorder::Intrinsics *rightIntrinsics,
        ColorFormat colorFormat, int unused, util::Bitmap *left, util::Bitmap *right) = 0;
    virtual void recordFrame(double leftTime, double rightTime, double leftFocalLength, double rightFocalLength,
        ColorFormat colorFormat, int unused, util::Bitmap *left, util::Bitmap *right) = 0;
    virtual void addLidar(const util::LidarSample &sample) = 0;
    virtual void addFrameMonoWithIntrinsics(double time, const CameraParameters &intrinsics, int width, int height,
        std::uint8_t *pixels, ColorFormat colorFormat, int tag) = 0;
    // Processes a frame set filled with bitmaps (copied into pooled frames).
    virtual void processFrameSetCopy(tracker::FrameSet &frameSet) = 0;
    virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
    // Called with every prepared frame set, on the frame input's thread.
    virtual void setFrameSetCallback(const FrameSetCallback &callback) = 0;
    // While on, every frame input is composed into a picture attached to its
    // frame set and into the helper's "VIDEO" render target.
    virtual void setVisualizationEnabled(bool enabled) = 0;
    // Written to the recording only.
    virtual void addJson(const nlohmann::json &value) = 0;
    // The helper that composes the inputs (made 320 x 200 when no frame has
    // made it yet); the same helper on every call. Frame-input thread only.
    virtual VisualizationHelper &getVisualizationHelper() = 0;
};

std::unique_ptr<InternalAPI> createInternalAPI(const InternalAPI::DebugParameters &debugParameters,
    std::unique_ptr<Frontend> frontend, const CameraCalibrationList &cameras);

} // namespace api
} // namespace kelvaro

#endif
