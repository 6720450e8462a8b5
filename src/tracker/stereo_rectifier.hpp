#ifndef KELVARO_TRACKER_STEREO_RECTIFIER_HPP
#define KELVARO_TRACKER_STEREO_RECTIFIER_HPP

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "parameters/camera_model_parameters.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {

class Camera;
class FrameSet;

// Two rectified virtual cameras of a calibrated stereo pair (rows of the two
// images correspond) and the matrix that turns (x, y, disparity, 1) of the
// first rectified image into homogeneous coordinates of the 3D point in the
// first camera's own frame. Computed once; immutable.
class StereoRectifier {
public:
    virtual ~StereoRectifier();
    virtual std::array<std::shared_ptr<const Camera>, 2> getRectifiedCameras() const = 0;
    virtual Eigen::Matrix4d getDisparityToDepth() const = 0;

    // imuToCamera: at least two matrices (std::out_of_range otherwise). A
    // zero translation between the cameras is an error.
    static std::unique_ptr<StereoRectifier> build(int width, int height, const CameraModelParameters cameras[2],
        const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters);
};

// Appends rectified grey frames (or, for a single camera, an undistorted one)
// to frame sets, built from the first one or two usable frames of the frame
// set it was made from.
class FrameRectifier {
public:
    virtual ~FrameRectifier();
    virtual void rectify(FrameSet &frameSet) = 0;

    // The frame set is read for sizes, cameras and usable frames only.
    // transformIndex: per frame index the index of its matrix in imuToCamera.
    static std::unique_ptr<FrameRectifier> build(FrameSet &frameSet, const std::vector<std::size_t> &transformIndex,
        const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
