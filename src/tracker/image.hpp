#ifndef KELVARO_TRACKER_IMAGE_HPP
#define KELVARO_TRACKER_IMAGE_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/track.hpp"

namespace cv {
class Mat;
}

namespace kelvaro {
namespace odometry {
struct FrameVisualization;
}
namespace util {
class Bitmap;
struct PointCloud;
} // namespace util
namespace tracker {

class Camera;
class DepthFrame;

// A camera image as the trackers, the feature detectors and the duplicate
// check see it, whatever it came from. All operations run on the one thread
// that processes the frame set; lazily built members (pyramids, depth) make
// several of them non-const.
class Image {
public:
    // Factories of the image kinds.
    class Factory;
    class PreTrackedFactory;
    class RGBDFactory;
    class FrontendFactory;

    Image(int width, int height, int cameraIndex);
    virtual ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // New points into `outPoints`, away from `existingPoints` by the mask
    // radius. `visualization` may be null.
    virtual void detectFeatures(const std::vector<Feature::Point> &existingPoints, int maskRadius,
        std::vector<Feature::Point> &outPoints, odometry::FrameVisualization *visualization) = 0;
    // Follows `sourcePoints` of `source` into this image. `outPoints` holds
    // the initial guesses when `useInitialGuess` is set; `status` receives a
    // TrackStatus value per point. An iteration override below 1 keeps the
    // configured count.
    virtual void trackFeatures(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &outPoints, std::vector<int> &status, bool useInitialGuess,
        int iterationOverride) = 0;
    // Depth from this image and the other image of a stereo pair; nothing by
    // default.
    virtual void computeStereoDepth(Image &other);
    virtual bool hasDepth() const;
    // Not available without depth: internal error.
    virtual std::shared_ptr<util::PointCloud> getPointCloud();
    // Distance to what is seen at the pixel; negative when unknown.
    virtual float getDistance(const Feature::Point &pixel) = 0;

    virtual bool hasBitmap() const = 0;
    virtual bool isPreTracked() const = 0;
    virtual bool allowsEpipolarCheck() const = 0;
    // False when this image repeats `earlier` (a duplicate frame).
    virtual bool differsFrom(Image &earlier) = 0;
    virtual const util::Bitmap &getBitmap() const = 0;
    // Throws for image kinds without a bitmap.
    virtual std::shared_ptr<util::Bitmap> getSharedBitmap() const;
    virtual std::shared_ptr<util::Bitmap> getColorFrame() const;
    virtual void setColorFrame(std::shared_ptr<util::Bitmap> colorFrame);
    // Empty without a depth bitmap.
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
    // Throws for image kinds without a raw depth bitmap.
    virtual double getDepthScale() const;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const;
    // Empty when there is no depth.
    virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;
    virtual void drawDebugImage(cv::Mat &out, int kind) = 0;

    const int width;       // pixels, as tracked (after undistortion)
    const int height;      // pixels
    const int cameraIndex; // 0 first camera, 1 second camera of a pair

private:
    std::shared_ptr<util::Bitmap> colorFrame;
};

// An image whose pixels are a matrix in memory.
class CpuImage : public Image {
public:
    using Image::Image;
    virtual const cv::Mat &getMat() const = 0;
};

// An image that carries a depth frame. Built with a factory's shared data,
// it takes a depth frame from the shared "depth frame" pool and answers the
// depth queries through it; built without, it has no depth.
class ImageWithDepthMap : public CpuImage {
public:
    // What all images of one factory share (image_shared_data.hpp).
    struct SharedDataBase;

    using CpuImage::CpuImage;
    // The depth frame is initialised with width, height, depth scale,
    // aligned flag and both cameras; its transform comes from the shared
    // data's first one or two imu-to-camera matrices (none: out of range).
    ImageWithDepthMap(SharedDataBase &shared, int width, int height, int cameraIndex, double depthScale,
        bool aligned, std::shared_ptr<const Camera> imageCamera, std::shared_ptr<const Camera> depthCamera);
    ~ImageWithDepthMap() override;

    bool hasDepth() const override;
    std::shared_ptr<util::PointCloud> getPointCloud() override;
    float getDistance(const Feature::Point &pixel) override;
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
    double getDepthScale() const override;
    std::shared_ptr<const Camera> getCamera() const override;
    std::shared_ptr<const Camera> getDepthCamera() const override;
    // The depth frame when it holds a depth bitmap, else empty.
    std::shared_ptr<DepthFrame> getDepthFrame() const override;
    // The 3D point (image camera frame, metres) at an integer pixel of the
    // image or of the depth bitmap; the result is its squared length,
    // 0 or negative when there is none.
    virtual float getPointAtPixel(int x, int y, Eigen::Vector3f &point);
    virtual float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point);

    // The depth frame itself (empty only for images built without shared
    // data) and the shared data (may be null).
    const std::shared_ptr<DepthFrame> &depthFrameObject() const { return depthFrame; }
    SharedDataBase *sharedDataBase() const { return sharedBase; }

protected:
    std::shared_ptr<DepthFrame> depthFrame;
    SharedDataBase *sharedBase = nullptr;
};

} // namespace tracker
} // namespace kelvaro

#endif
