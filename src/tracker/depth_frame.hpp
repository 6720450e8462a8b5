#ifndef KELVARO_TRACKER_DEPTH_FRAME_HPP
#define KELVARO_TRACKER_DEPTH_FRAME_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace util {
class Bitmap;
struct PointCloud;
} // namespace util
namespace tracker {

class Camera;
class FrameImpl;
class StereoDisparity;

// Depth attached to one camera image: a 16-bit raw depth bitmap (metres =
// raw x depth scale, distance along the optical axis), or a disparity bitmap
// with the stereo disparity that converts it. Points are in the image
// camera's frame, in metres. Pooled: `initialize` prepares a frame for its
// next user. Queries never throw: no depth is a negative result.
class DepthFrame {
public:
    virtual ~DepthFrame();
    // aligned: the depth bitmap is registered to the image (same viewpoint,
    // pixels only rescaled); otherwise it comes from the depth camera, whose
    // transform is secondMatrix x inverse(firstMatrix) (identity without a
    // second matrix).
    virtual void initialize(int width, int height, double depthScale, bool aligned,
        std::shared_ptr<const Camera> imageCamera, std::shared_ptr<const Camera> depthCamera,
        const Eigen::Matrix4d &firstMatrix, const Eigen::Matrix4d *secondMatrix) = 0;
    virtual void setDepthBitmap(std::shared_ptr<util::Bitmap> depth, StereoDisparity *converter) = 0;
    // Distance to what is seen at the image pixel; negative when none.
    virtual float getDistance(float x, float y) = 0;
    // The point seen at the image pixel; the result is its squared length,
    // negative when none (the point is then left unchanged).
    virtual float getPoint(float x, float y, Eigen::Vector3d &point) = 0;
    // Subsampled cloud, built once per initialisation.
    virtual std::shared_ptr<util::PointCloud> getPointCloud() = 0;
    virtual bool hasDepthBitmap() const = 0;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<util::Bitmap> getDepthBitmap() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
    // Integer image pixel (rescaled to the depth bitmap when aligned, used as
    // a depth pixel when not): point and squared length, negative when none.
    virtual float getPointAtPixel(int x, int y, Eigen::Vector3f &point) = 0;
    virtual float getPointAtDepthPixel(int x, int y, Eigen::Vector3f &point) = 0;

    // An empty depth frame bound to the parameters (which must outlive it).
    static std::unique_ptr<DepthFrame> build(const odometry::Parameters &parameters);
};

// Computes stereo depth for frame sets whose first two frames are a
// rectified pair. Keeps a pool of depth frames and the block matcher.
class DepthFrameFactory {
public:
    virtual ~DepthFrameFactory();
    // Gives the first frame a depth frame from the pair of the first two
    // frames; nothing when that is not possible or already done.
    virtual void computeStereoDepth(std::vector<FrameImpl *> frames) = 0;

    static std::unique_ptr<DepthFrameFactory> build(const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
