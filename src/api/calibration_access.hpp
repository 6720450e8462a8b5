#ifndef KELVARO_API_CALIBRATION_ACCESS_HPP
#define KELVARO_API_CALIBRATION_ACCESS_HPP

// The calibrated cameras as the frame inputs need them: validated, scaled to
// the input size, rotated by the configured image rotations, and looked up
// by frame index.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "parameters/camera_calibration.hpp"
#include "parameters/camera_model_parameters.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace api {

using CameraCalibrationList = std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>;
using MatrixList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

// Intrinsics given with one frame; a negative value is taken from the
// calibration.
struct CameraParameters {
    double focalLengthX = -1;
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
};

class Calibration {
public:
    // Extrinsics of the frame's camera; throws beyond the frame map.
    virtual Eigen::Matrix4d getExtrinsics(std::size_t frameIndex) const = 0;
    virtual CameraCalibration getCamera(std::size_t frameIndex) const = 0;
    // Throws when a scaled calibration expects another width for the frame.
    virtual void checkFrameResolution(std::size_t frameIndex, int width, int height) const = 0;
    virtual const std::vector<Eigen::Matrix4d> &getAllExtrinsics() const = 0;
    virtual const std::vector<std::pair<double, bool>> &getRollingShutter() const = 0;
    virtual const std::vector<std::uint64_t> &getFrameToCamera() const = 0;
    virtual ~Calibration();
};

// One scale factor per camera. May set the parameters' output transform
// (output in the first camera) and camera time shift. Throws on an invalid
// frame map or a camera without positive intrinsics.
std::unique_ptr<Calibration> buildCalibration(
    const CameraCalibrationList &cameras, const std::vector<double> &scaleFactors, odometry::Parameters &parameters);

// The frame's intrinsics: given values first, then the calibration's, then
// the image centre; rotated like the image.
tracker::CameraModelParameters intrinsicsForFrame(const Calibration &calibration,
    const odometry::Parameters &parameters, const CameraParameters &given, int width, int height, int frameIndex);

} // namespace api
} // namespace kelvaro

#endif
