#ifndef KELVARO_TRACKER_UNDISTORTER_HPP
#define KELVARO_TRACKER_UNDISTORTER_HPP

#include <memory>

namespace kelvaro {
namespace odometry {
struct ParametersTracker;
}
namespace util {
class Bitmap;
}
namespace tracker {

class Camera;

// Resamples the images of one camera into an ideal target camera (pinhole or
// cylindrical without distortion, optionally rescaled, or one camera of a
// rectified stereo pair). The first image fixes the source camera, size,
// channel count, sample type and row stride; the remap table is built then,
// once. Later images must have the same layout (checked, an error
// otherwise). One thread at a time.
class Undistorter {
public:
    struct Result {
        std::shared_ptr<const Camera> camera; // what the bitmap follows
        std::shared_ptr<util::Bitmap> bitmap;
    };

    virtual ~Undistorter();
    virtual const Camera &getCamera() const = 0;
    // The output bitmap comes from a pool and returns to it when released.
    // A camera whose focal length differs from the first image's only warns:
    // the first camera's table stays in use.
    virtual Result undistort(const util::Bitmap &input, std::shared_ptr<const Camera> inputCamera) = 0;

    // Towards an undistorted camera of the input's focal length (scaled by
    // `undistortedFocalScale`, resized to `undistortedWidth` when set). Null
    // when `undistortImages` is off. `alreadyRectified` without
    // allowRectifiedInput is an internal error.
    static std::unique_ptr<Undistorter> build(int width, int height, float focalLength,
        const odometry::ParametersTracker &parameters, bool allowRectifiedInput);
    // Towards the given camera (a rectified stereo camera); its image size is
    // the output size. Null when `undistortImages` is off or the input is
    // declared already rectified.
    static std::unique_ptr<Undistorter> build(int width, int height, std::shared_ptr<const Camera> target,
        const odometry::ParametersTracker &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
