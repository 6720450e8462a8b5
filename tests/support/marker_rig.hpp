#ifndef KELVARO_TESTS_SUPPORT_MARKER_RIG_HPP
#define KELVARO_TESTS_SUPPORT_MARKER_RIG_HPP

// A stereo (or mono) rig of 640 x 400 pinhole cameras placed by hand in the
// rendered room with printed AprilTags on its walls: the frame sets it sees
// and the map cameras the SLAM keyframe creator would register for it. Its
// reference frame is camera 0; camera 1 sits `baseline` to its right.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "support/april_tag_print.hpp"
#include "support/camera_rig.hpp"
#include "support/depth_frames.hpp"
#include "support/room_scene.hpp"
#include "tracker/frame_set.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace test {

// Axes looking along world +x: x along -y, y along -z, z along +x. A camera
// facing the wall x = max with its image upright, or a tag hung on that
// wall facing the room.
inline Eigen::Matrix3d facingPlusX() {
    Eigen::Matrix3d R;
    R.col(0) = -Eigen::Vector3d::UnitY();
    R.col(1) = -Eigen::Vector3d::UnitZ();
    R.col(2) = Eigen::Vector3d::UnitX();
    return R;
}

// A tag of the given family hanging in the room (tag frame: x right, y down
// the print, z into it, as the marker file has it).
struct Tag {
    int id = 0;
    double size = 0; // metres, the border square
    util::SE3 toWorld;
    std::string family = "tagStandard41h12";
};

// The marker file listing the tags with their true poses.
inline std::string markerFileJson(const std::vector<Tag> &tags) {
    std::ostringstream text;
    text.precision(17);
    text << "[";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const Eigen::Matrix4d m = tags[i].toWorld.matrix();
        text << (i ? "," : "") << "{\"id\": " << tags[i].id << ", \"size\": " << tags[i].size << ", \"family\": \""
             << tags[i].family << "\", \"tagToWorld\": [";
        for (int r = 0; r < 4; ++r) {
            text << (r ? "," : "") << "[";
            for (int c = 0; c < 4; ++c) text << (c ? "," : "") << m(r, c);
            text << "]";
        }
        text << "]}";
    }
    text << "]";
    return text.str();
}

class MarkerRig {
public:
    explicit MarkerRig(const std::vector<Tag> &tags, int cameras = 2, double baseline = 0.1,
        const PinholeIntrinsics &intrinsics = PinholeIntrinsics())
        : intrinsics(intrinsics) {
        RoomSettings settings;
        for (const Tag &tag : tags) {
            settings.quads.push_back(
                aprilTagQuad(tag.family, tag.id, tag.size, tag.toWorld.rotationMatrix(), tag.toWorld.translation()));
        }
        room = std::make_unique<RoomScene>(settings);
        std::vector<std::shared_ptr<const tracker::Camera>> trackerCameras;
        std::vector<Eigen::Matrix4d> imuToCamera;
        for (int c = 0; c < cameras; ++c) {
            trackerCameras.push_back(pinholeCamera(intrinsics));
            Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
            m(0, 3) = -baseline * c;
            imuToCamera.push_back(m);
        }
        builder = std::make_unique<FrameSetBuilder>(trackerCameras, imuToCamera);
    }

    // The map's cameras, as the keyframe creator registers them.
    void addCameras(slam::Map &map) const {
        for (std::size_t c = 0; c < builder->cameraCount(); ++c) {
            slam::Camera &camera = map.addCamera(static_cast<std::int32_t>(c));
            camera.id = static_cast<std::uint32_t>(c);
            camera.model = slam::Camera::Model::wrap(0, builder->cameras[c]);
            camera.pose = util::SE3::fromMatrix(builder->imuToCamera[c] * builder->imuToCamera[0].inverse());
        }
    }

    // The frame set seen with camera 0 at `cameraToWorld`; with `secondRoom`
    // camera 1 sees that room instead.
    std::shared_ptr<tracker::FrameSet> view(const util::SE3 &cameraToWorld, const odometry::Parameters &parameters,
        const RoomScene *secondRoom = nullptr) {
        std::vector<cv::Mat> rendered;
        for (std::size_t c = 0; c < builder->cameraCount(); ++c) {
            const util::SE3 cToWorld = cameraToWorld * util::SE3::fromMatrix(builder->imuToCamera[c].inverse());
            const RoomScene &scene = c == 1 && secondRoom != nullptr ? *secondRoom : *room;
            rendered.push_back(scene.render(intrinsics, cToWorld.rotationMatrix(), cToWorld.translation()));
        }
        images.push_back(rendered);
        return builder->build(
            images.back(), static_cast<double>(images.size()), static_cast<int>(images.size()), parameters);
    }

    // Camera 0 at `cameraToWorld` as an RGB-D sensor: its image and the
    // room's depth map.
    std::shared_ptr<tracker::FrameSet> depthView(const util::SE3 &cameraToWorld, const odometry::Parameters &parameters) {
        const Eigen::Matrix3d R = cameraToWorld.rotationMatrix();
        images.push_back({room->render(intrinsics, R, cameraToWorld.translation()),
            renderDepthMillimetres(*room, intrinsics, R, cameraToWorld.translation())});
        return imageDepthFrameSet(depthConfig, images.back(), builder->cameras.at(0), builder->imuToCamera.at(0),
            static_cast<double>(images.size()), static_cast<int>(images.size()), parameters);
    }

    PinholeIntrinsics intrinsics;
    std::shared_ptr<tracker::FrameSetConfig> depthConfig;
    std::unique_ptr<RoomScene> room;
    std::unique_ptr<FrameSetBuilder> builder;
    std::vector<std::vector<cv::Mat>> images; // kept alive for the frame sets
};

} // namespace test
} // namespace kelvaro

#endif
