#ifndef KELVARO_TRACKER_DEPTH_UNDISTORTER_HPP
#define KELVARO_TRACKER_DEPTH_UNDISTORTER_HPP

// Depth maps registered to an image that is undistorted follow it: each
// pixel of the target camera takes the depth of the nearest source pixel of
// its ray, never a blend, so that depths are not smeared across edges. The
// sample type (8- or 16-bit) is kept; pixels without a source get 0 (no
// depth). One thread at a time.

#include <memory>

namespace kelvaro {
namespace util {
class Bitmap;
}
namespace tracker {

class Camera;

class DepthUndistorter {
public:
    virtual ~DepthUndistorter();
    virtual const std::shared_ptr<const Camera> &getCamera() const = 0;
    // The first map fixes the source camera and layout (the table is built
    // then); later maps must have the same size and type. The output comes
    // from a pool and returns to it when released.
    virtual std::shared_ptr<util::Bitmap> undistort(const util::Bitmap &depth, const Camera &source) = 0;

    static std::unique_ptr<DepthUndistorter> build(std::shared_ptr<const Camera> target);
};

} // namespace tracker
} // namespace kelvaro

#endif
