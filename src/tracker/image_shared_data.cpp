/*
 * Keeps the camera geometry and buffer pools that the images of one factory draw on, and finds
 * second views of points in a depth image by geometry, without a flow search. The constructor
 * works out the transform between the two cameras once. Matching later reads it through the source
 * image, lifts each point to 3D with the depth frame and projects it into the depth camera; a
 * source without shared data uses the identity instead.
 */
#include "tracker/image_shared_data.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <opencv2/core.hpp>

#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace tracker {

ImageWithDepthMap::SharedDataBase::SharedDataBase(
    const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera)
    : parameters(&parameters), imuToCamera(imuToCamera) {
    // Read right to left: camera 0 to IMU, then IMU to camera 1.
    if (imuToCamera.size() >= 2) cameraTransform = imuToCamera[1] * imuToCamera[0].inverse();
    inverseCameraTransform = cameraTransform.inverse();
    // The pool's builder keeps this pointer, so the parameters must outlive this object.
    const odometry::Parameters *p = &parameters;
    depthFramePool = std::make_unique<util::Allocator<DepthFrame>>(
        [p] { return DepthFrame::build(*p); }, "depth frame", 0);
}

ImageWithDepthMap::SharedDataBase::~SharedDataBase() = default;

std::shared_ptr<util::Bitmap> ImageWithDepthMap::SharedDataBase::copyDepthImage(const util::Bitmap &depth) {
    // Created on first use, because the size and type to allocate are known only once a depth
    // bitmap arrives.
    if (!depthImagePool) {
        const int w = depth.getWidth(), h = depth.getHeight(), c = depth.getChannelCount();
        const util::ChannelDataType type = depth.getChannelDataType();
        depthImagePool = std::make_unique<util::Allocator<util::Bitmap>>(
            [w, h, c, type] { return util::Bitmap::create(w, h, c, type); }, "depth image", 0);
    }
    std::shared_ptr<util::Bitmap> copy = depthImagePool->next();
    depth.asMat().copyTo(copy->asMat());
    return copy;
}

std::shared_ptr<DepthFrame> ImageWithDepthMap::SharedDataBase::nextDepthFrame() { return depthFramePool->next(); }

void depthSecondaryMatch(ImageWithDepthMap &source, const std::vector<Feature::Point> &sourcePoints,
    std::vector<Feature::Point> &outPoints, std::vector<int> &status) {
    outPoints.clear();
    status.clear();
    const std::shared_ptr<DepthFrame> &depth = source.depthFrameObject();
    const std::shared_ptr<const Camera> depthCamera = depth ? depth->getDepthCamera() : nullptr;
    const ImageWithDepthMap::SharedDataBase *shared = source.sharedDataBase();
    const Eigen::Matrix4d T = shared ? shared->cameraTransform : Eigen::Matrix4d::Identity();
    for (const Feature::Point &p : sourcePoints) {
        // Starts as a failed match at the source position, so both outputs stay index-aligned with
        // `sourcePoints` whichever test below fails.
        Feature::Point out = p;
        int s = static_cast<int>(TrackStatus::FLOW);
        Eigen::Vector3d point;
        if (depth && depthCamera && depth->getPoint(p.x, p.y, point) > 0) {
            const Eigen::Vector4d h = T * point.homogeneous();
            Eigen::Vector2d pixel;
            if (depthCamera->rayToPixel(h.head<3>() / h(3), pixel)) {
                out = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
                s = static_cast<int>(TrackStatus::TRACKED);
            }
        }
        outPoints.push_back(out);
        status.push_back(s);
    }
}

} // namespace tracker
} // namespace kelvaro
