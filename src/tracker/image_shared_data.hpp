#ifndef KELVARO_TRACKER_IMAGE_SHARED_DATA_HPP
#define KELVARO_TRACKER_IMAGE_SHARED_DATA_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "tracker/image.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace util {
template <typename T>
class Allocator;
}
namespace tracker {

// What all images of one factory share: parameters, the imu-to-camera
// matrices of the first use and the pools of depth bitmaps and depth frames.
struct ImageWithDepthMap::SharedDataBase {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    SharedDataBase(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera);
    virtual ~SharedDataBase();

    // A pooled copy of the depth bitmap. The first call fixes the pool's
    // format; a later bitmap of another format is copied all the same (the
    // pooled bitmap is reallocated).
    std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap &depth);
    std::shared_ptr<DepthFrame> nextDepthFrame();

    const odometry::Parameters *parameters;
    std::vector<Eigen::Matrix4d> imuToCamera;
    // Points of camera 0 into camera 1 (identity with fewer than two
    // matrices) and back.
    Eigen::Matrix4d cameraTransform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d inverseCameraTransform = Eigen::Matrix4d::Identity();
    std::unique_ptr<util::Allocator<util::Bitmap>> depthImagePool;
    std::unique_ptr<util::Allocator<DepthFrame>> depthFramePool;
};

// Second views of a depth image: each source point's depth (from `source`'s
// depth frame) moved by the source's camera transform and projected into
// its depth camera. Status 1 with the projection, else 3 with the point
// unchanged.
void depthSecondaryMatch(ImageWithDepthMap &source, const std::vector<Feature::Point> &sourcePoints,
    std::vector<Feature::Point> &outPoints, std::vector<int> &status);

} // namespace tracker
} // namespace kelvaro

#endif
