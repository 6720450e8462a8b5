#ifndef KELVARO_API_FRAME_SET_RECTIFICATION_HPP
#define KELVARO_API_FRAME_SET_RECTIFICATION_HPP

// Undistortion and rectification of the frame sets the public interface
// prepares (`undistortImages`, `alreadyRectified`): frames declared rectified
// are marked so, the tracker's frame rectifier appends rectified (or, for one
// camera, undistorted) frames and gives the first view of a stereo pair its
// disparity-to-depth matrix, and a depth map registered to an undistorted
// image is resampled with it. It also keeps the cameras that outputs report
// for the processed frames. Frame-input thread only.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {
class Camera;
class DepthUndistorter;
class FrameRectifier;
class FrameSet;
}
namespace api {

class Calibration;

class FrameSetRectification {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    // Per input frame position the camera the tracker sees for it and its
    // camera-to-output transform.
    struct OutputCameras {
        std::vector<std::shared_ptr<const tracker::Camera>> cameras;
        std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>> cameraToOutput;
    };

    // True when either setting asks for the frame sets to be treated here.
    static bool wanted(const odometry::Parameters &parameters);

    // Both must outlive this object.
    FrameSetRectification(const odometry::Parameters &parameters, const Calibration &calibration);
    ~FrameSetRectification();

    // Every frame must carry its camera. The rectifier is built from the
    // first frame set given and applied to every one after it.
    void rectify(tracker::FrameSet &frameSet);

    // From a prepared frame set: each input position's output camera, fixed
    // by the first frame set that shows it. A frame whose camera is not
    // `calibration`'s (a rectified or undistorted frame, or an image the
    // factory resampled) gives that camera in its own (rotation-free) frame
    // with the transform turned accordingly; other frames keep
    // `calibration`'s entry.
    // True when an entry was set by this call (`outputs` then holds the
    // whole list).
    bool updateOutputCameras(const tracker::FrameSet &frameSet, const OutputCameras &calibration);
    const OutputCameras &outputs() const { return outputCameras; }

private:
    void resampleRegisteredDepth(tracker::FrameSet &frameSet, std::size_t inputFrameCount);

    const odometry::Parameters &parameters;
    const Calibration &calibration;
    std::unique_ptr<tracker::FrameRectifier> rectifier;
    std::unique_ptr<tracker::DepthUndistorter> depthUndistorter;
    OutputCameras outputCameras;
    std::vector<bool> outputSet;
};

} // namespace api
} // namespace kelvaro

#endif
