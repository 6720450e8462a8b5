#include "api/frame_set_rectification.hpp"

#include "api/calibration_access.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_undistorter.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/stereo_rectifier.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace api {

bool FrameSetRectification::wanted(const odometry::Parameters &parameters) {
    return parameters.tracker.undistortImages || parameters.tracker.alreadyRectified;
}

FrameSetRectification::FrameSetRectification(const odometry::Parameters &parameters, const Calibration &calibration)
    : parameters(parameters), calibration(calibration) {}

FrameSetRectification::~FrameSetRectification() = default;

void FrameSetRectification::rectify(tracker::FrameSet &frameSet) {
    if (parameters.tracker.alreadyRectified) {
        for (const std::unique_ptr<tracker::FrameImpl> &frame : frameSet.frames) {
            if (frame->hasData) frame->setUndistorted(true);
        }
    }
    if (!rectifier) {
        // Frames beyond the calibration's frame map have no camera of their
        // own (depth maps); their index is never used by the rectifier.
        const std::vector<std::uint64_t> &frameToCamera = calibration.getFrameToCamera();
        std::vector<std::size_t> transformIndex;
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
            transformIndex.push_back(i < frameToCamera.size() ? static_cast<std::size_t>(frameToCamera[i]) : i);
        }
        rectifier =
            tracker::FrameRectifier::build(frameSet, transformIndex, calibration.getAllExtrinsics(), parameters);
    }
    const std::size_t inputFrameCount = frameSet.frames.size();
    rectifier->rectify(frameSet);
    resampleRegisteredDepth(frameSet, inputFrameCount);
}

// A depth map registered to an image (same size, no camera of its own) reads
// its depth at the image's pixels: once the image is undistorted, the map
// must be too, or every depth comes from another pixel.
void FrameSetRectification::resampleRegisteredDepth(tracker::FrameSet &frameSet, std::size_t inputFrameCount) {
    if (frameSet.frames.size() != inputFrameCount + 1) return; // one undistorted camera, not a stereo pair
    const tracker::FrameImpl &undistorted = *frameSet.frames.back();
    if (!undistorted.undistorted || undistorted.sourceIndex < 0 || !undistorted.camera) return;
    const tracker::FrameImpl &source = *frameSet.frames.at(static_cast<std::size_t>(undistorted.sourceIndex));
    if (!source.bitmap || !source.camera) return;
    for (std::size_t i = 0; i < inputFrameCount; ++i) {
        tracker::FrameImpl &depth = *frameSet.frames[i];
        if (!depth.isDepthMap || !depth.bitmap) continue;
        if (depth.bitmap->getWidth() != source.bitmap->getWidth()
            || depth.bitmap->getHeight() != source.bitmap->getHeight()) {
            continue; // depth of its own camera: the depth frame maps it
        }
        if (!depthUndistorter) depthUndistorter = tracker::DepthUndistorter::build(undistorted.camera);
        depth.bitmap = depthUndistorter->undistort(*depth.bitmap, *source.camera);
        depth.camera = undistorted.camera;
        depth.setWidth(depth.bitmap->getWidth());
        depth.setHeight(depth.bitmap->getHeight());
    }
}

bool FrameSetRectification::updateOutputCameras(const tracker::FrameSet &frameSet, const OutputCameras &base) {
    if (outputCameras.cameras.size() < base.cameras.size()) {
        outputCameras.cameras.resize(base.cameras.size());
        outputCameras.cameraToOutput.resize(base.cameras.size(), Eigen::Matrix4d::Identity());
        outputSet.resize(base.cameras.size(), false);
    }
    bool changed = false;
    // Resampled frames first: where a camera's images are resampled, the
    // output reports the camera of the resampled images.
    for (const bool resampledPass : {true, false}) {
        for (std::size_t j = 0; j < frameSet.frames.size(); ++j) {
            const tracker::FrameImpl &frame = *frameSet.frames[j];
            if (!frame.hasData || !frame.camera || frame.isDepthMap) continue;
            const bool resampled = frame.undistorted && frame.sourceIndex >= 0;
            if (resampled != resampledPass) continue;
            const std::size_t i = resampled ? static_cast<std::size_t>(frame.sourceIndex) : j;
            if (i >= base.cameras.size() || outputSet[i]) continue;
            if (frame.camera == base.cameras[i]) {
                outputCameras.cameras[i] = base.cameras[i];
                outputCameras.cameraToOutput[i] = base.cameraToOutput.at(i);
            } else {
                // A camera of its own (rectified, undistorted, or the image
                // factory's): outputs give rays and poses in the camera's own
                // frame, so the rectifying rotation moves from the model into
                // the pose.
                const tracker::Camera &camera = *frame.camera;
                int width = 0, height = 0;
                camera.getImageSize(width, height);
                Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
                rotation.topLeftCorner<3, 3>() = camera.getRotation();
                outputCameras.cameras[i] = tracker::Camera::build(camera.getParameters(), width, height);
                outputCameras.cameraToOutput[i] = base.cameraToOutput.at(i) * rotation;
            }
            outputSet[i] = true;
            changed = true;
        }
    }
    // Cameras no frame has shown yet report the calibration's.
    for (std::size_t i = 0; i < base.cameras.size(); ++i) {
        if (outputSet[i]) continue;
        outputCameras.cameras[i] = base.cameras[i];
        outputCameras.cameraToOutput[i] = base.cameraToOutput.at(i);
    }
    return changed;
}

} // namespace api
} // namespace kelvaro
