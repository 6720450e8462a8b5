/*
 * Makes key frames for dense mapping, either from a rendered view of a painted room or from points
 * given directly. For a rendered view, one call to the scene yields colour and depth for the same
 * pixels; depth is then unprojected to a camera-frame cloud, and the colours feed both the cloud
 * and an optional image. The camera pose travels separately in the primary frame, so the points
 * are never moved to world coordinates here. Settings and poses are fixed functions of their
 * arguments, so a scene can be rebuilt exactly.
 */
#include "support/dense_scene.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "api/mapping/point_cloud_wrapper.hpp"
#include "kelvaro/camera.hpp"
#include "support/depth_scenes.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace test {
namespace {

// A frame set whose frames are given; alignment and undistortion are not
// needed by its readers.
class StaticFrameSet : public mapping::FrameSet {
public:
    // Throws instead of returning null, so a reader that does ask for aligned depth stops at the
    // call.
    std::shared_ptr<const mapping::Frame> getAlignedDepthFrame(std::shared_ptr<const mapping::Frame>) const override {
        throw std::runtime_error("Kelvaro error: not available in this frame set");
    }
    // Handing back the same frame suits images rendered by an ideal pinhole, which have no
    // distortion to remove.
    std::shared_ptr<const mapping::Frame> getUndistortedFrame(std::shared_ptr<const mapping::Frame> frame) const override {
        return frame;
    }
};

// The point in world coordinates that the poses on the circle look at, 0.7 m above the floor.
const Eigen::Vector3d SCENE_TARGET(0.0, 0.0, 0.7);

Matrix4x4 toMatrix4x4(const util::SE3 &transform) {
    Matrix4x4 out{};
    const Eigen::Matrix4d m = transform.matrix();
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = m(r, c);
    }
    return out;
}

} // namespace

mapping::KeyFrame pointKeyFrame(std::int64_t id, const util::SE3 &cameraToWorld,
    const std::vector<Eigen::Vector3f> &points, const std::vector<std::array<std::uint8_t, 3>> &colors,
    const std::vector<Eigen::Vector3f> &normals) {
    auto frameSet = std::make_shared<StaticFrameSet>();
    frameSet->primaryFrame = std::make_shared<mapping::Frame>();
    // The id doubles as the time stamp, so key frames with rising ids also have rising times.
    frameSet->primaryFrame->cameraPose.pose = Pose::fromMatrix(static_cast<double>(id), toMatrix4x4(cameraToWorld));
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->points = points;
    cloud->normals = normals;
    // With no colours given the loop adds nothing and the cloud's colour list stays as
    // constructed. Colours pair with points by position, so a non-empty list needs one entry per
    // point.
    for (const auto &rgb : colors) cloud->colors.addRgb(rgb.data());
    mapping::KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.frameSet = frameSet;
    keyFrame.pointCloud = std::make_shared<slam::PointCloudWrapper>(cloud);
    return keyFrame;
}

RoomSettings denseSceneSettings() {
    RoomSettings settings;
    settings.faceColors = {{{200, 60, 50}}, {{60, 170, 60}}, {{50, 80, 200}}, {{210, 190, 60}}, {{150, 150, 150}},
        {{230, 230, 230}}};
    SolidBox box;
    // A cube of 0.8 m sides whose lower face lies at z = 0.
    box.minCorner = Eigen::Vector3d(0.3, -1.2, 0.0);
    box.maxCorner = Eigen::Vector3d(1.1, -0.4, 0.8);
    box.color = {{240, 120, 20}};
    settings.boxes.push_back(box);
    SolidSphere sphere;
    // The sphere spans heights 0.4 to 1.4 m and x from -1.2 to -0.2, so it hangs clear of both the
    // floor and the box.
    sphere.centre = Eigen::Vector3d(-0.7, 0.6, 0.9);
    sphere.radius = 0.5;
    sphere.color = {{40, 200, 200}};
    settings.spheres.push_back(sphere);
    return settings;
}

util::SE3 denseScenePose(int i, int count) {
    // The lower bound of 1 avoids a division by zero for an empty path. For count = 4, i = 1 gives
    // 90 degrees and a centre near (0, 1.9, 0.9).
    const double angle = 2.0 * M_PI * i / std::max(1, count);
    // Alternate heights, so that tops and flanks are both seen squarely.
    const Eigen::Vector3d centre(1.9 * std::cos(angle), 1.9 * std::sin(angle), i % 2 == 0 ? 1.7 : 0.9);
    return lookingAlong(centre, SCENE_TARGET - centre);
}

mapping::KeyFrame denseKeyFrame(const RoomScene &scene, const util::SE3 &cameraToWorld, std::int64_t id,
    const DenseKeyFrameOptions &options) {
    const PinholeIntrinsics &in = options.intrinsics;
    cv::Mat depth;
    cv::Mat rgb = scene.renderColor(in, cameraToWorld.rotationMatrix(), cameraToWorld.translation(), &depth);

    Matrix3x3 K{};
    K[0][0] = K[1][1] = in.focalLength;
    K[0][2] = in.principalPointX;
    K[1][2] = in.principalPointY;
    K[2][2] = 1.0;
    std::shared_ptr<const Camera> camera = Camera::buildPinhole(K, in.width, in.height);
    const Matrix4x4 pose = toMatrix4x4(cameraToWorld);

    auto frameSet = std::make_shared<StaticFrameSet>();
    frameSet->primaryFrame = std::make_shared<mapping::Frame>();
    frameSet->primaryFrame->cameraPose.pose = Pose::fromMatrix(static_cast<double>(id), pose);
    frameSet->primaryFrame->cameraPose.camera = camera;
    if (options.colorImage) {
        frameSet->rgbFrame = std::make_shared<mapping::Frame>();
        // Copying pose and camera together keeps the colour image registered to the depth points,
        // since both came from one render.
        frameSet->rgbFrame->cameraPose = frameSet->primaryFrame->cameraPose;
        std::shared_ptr<Bitmap> image = Bitmap::create(in.width, in.height, ColorFormat::RGB);
        for (int y = 0; y < in.height; ++y) {
            // Rows are copied one at a time because a cv::Mat may pad its rows, while the target
            // is addressed as tightly packed, 3 bytes per pixel.
            std::memcpy(image->getData() + static_cast<std::size_t>(y) * in.width * 3, rgb.ptr(y),
                static_cast<std::size_t>(in.width) * 3);
        }
        frameSet->rgbFrame->image = image;
    }

    auto cloud = std::make_shared<util::PointCloud>();
    // A step of zero or less would keep the loops below from ending.
    const int step = std::max(1, options.pixelStep);
    for (int y = 0; y < in.height; y += step) {
        for (int x = 0; x < in.width; x += step) {
            const float z = depth.at<float>(y, x);
            // The negated test drops zero depth and also NaN, which fails any comparison.
            if (!(z > 0)) continue;
            // Pinhole unprojection: with focal length 400 and principal point 319.5, pixel x = 520
            // at depth 2 gives 200.5 / 400 * 2 = 1.0025.
            cloud->points.emplace_back(static_cast<float>((x - in.principalPointX) / in.focalLength) * z,
                static_cast<float>((y - in.principalPointY) / in.focalLength) * z, z);
            // Added after the depth test, so colour n belongs to point n even when pixels are
            // skipped.
            if (options.cloudColors) cloud->colors.addRgb(rgb.ptr<std::uint8_t>(y) + 3 * x);
        }
    }
    mapping::KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.frameSet = frameSet;
    keyFrame.pointCloud = std::make_shared<slam::PointCloudWrapper>(cloud);
    return keyFrame;
}

} // namespace test
} // namespace kelvaro
