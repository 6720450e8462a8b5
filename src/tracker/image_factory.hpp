#ifndef KELVARO_TRACKER_IMAGE_FACTORY_HPP
#define KELVARO_TRACKER_IMAGE_FACTORY_HPP

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/image.hpp"
#include "tracker/undistorter.hpp"

namespace kelvaro {
class Frontend;
namespace odometry {
struct Parameters;
}
namespace tracker {

// Turns camera bitmaps into standard tracker images: checks the pixel
// format, converts to 8-bit grey in pooled buffers, undistorts images of
// distorting camera models (when `undistortImages` is on), rectifies stereo
// pairs and builds images that share one detector, pyramid factory, optical
// flow and stereo disparity. The first bitmap fixes the image size, camera
// model, rectification and copy decision for good. One producer thread at a
// time.
class Image::Factory {
public:
    // The bitmap a tracker image for one camera is built on, and the camera
    // that describes it.
    using PreparedBitmap = Undistorter::Result;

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

// Images of an (image, depth) input: a primary image that carries a pooled
// copy of the depth bitmap, and a secondary image that stands for the depth
// camera, whose points are found by projecting the primary's depth. The
// secondary borrows the primary's pixels and must be released first.
class Image::RGBDFactory {
public:
    virtual ~RGBDFactory();
    // depthCamera may be empty (depth registered to the image). depthScale:
    // metres per raw depth unit of the 16-bit depth bitmap.
    virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createRGBDImages(
        std::shared_ptr<const Camera> camera, const util::Bitmap &image, std::shared_ptr<const Camera> depthCamera,
        const util::Bitmap &depth, double depthScale, const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;

    static std::unique_ptr<RGBDFactory> build(
        const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera);
};

// Images whose features come from a user front end: the pixels are prepared
// by the plain factory (grey, undistorted) and handed to the front end
// instead of the built-in detector and optical flow.
class Image::FrontendFactory {
public:
    virtual ~FrontendFactory();
    virtual std::unique_ptr<Image> createFrontendImage(const util::Bitmap &image, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d> &imuToCamera) = 0;

    // Takes ownership of the front end (which must not be null).
    static std::unique_ptr<FrontendFactory> build(
        std::unique_ptr<Frontend> frontend, const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
