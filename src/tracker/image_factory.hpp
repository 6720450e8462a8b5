#ifndef KELVARO_TRACKER_IMAGE_FACTORY_HPP
#define KELVARO_TRACKER_IMAGE_FACTORY_HPP

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/image.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {

// Turns camera bitmaps into standard tracker images: checks the pixel
// format, converts to 8-bit grey in pooled buffers and builds images that
// share one detector, pyramid factory and optical flow. The first bitmap
// fixes the image size for good. One producer thread at a time.
//
// Input images must already be undistorted (pinhole cameras without
// distortion coefficients); cameras with a distortion model are refused
// until undistortion is available.
class Image::Factory {
public:
    // The bitmap a tracker image for one camera is built on, and the camera
    // that describes it.
    struct PreparedBitmap {
        std::shared_ptr<util::Bitmap> bitmap;
        std::shared_ptr<const Camera> camera;
    };

    virtual ~Factory();

    // A standard image of one camera. imuToCamera: one matrix per camera
    // (index 0 first camera); at least one is needed.
    virtual std::unique_ptr<Image> createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;
    // The images of a stereo pair (camera indices 0 and 1).
    virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(const util::Bitmap &first,
        const util::Bitmap &second, std::shared_ptr<const Camera> firstCamera,
        std::shared_ptr<const Camera> secondCamera, const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;
    // The grey bitmap and camera an image of the given slot (0 first camera,
    // 1 second camera) is built on.
    virtual PreparedBitmap prepareBitmap(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int slot,
        const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;

    // Keeps a reference to the parameters, which must outlive the factory and
    // every image it makes.
    static std::unique_ptr<Factory> build(const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
