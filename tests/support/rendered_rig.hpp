#ifndef KELVARO_TESTS_SUPPORT_RENDERED_RIG_HPP
#define KELVARO_TESTS_SUPPORT_RENDERED_RIG_HPP

// SLAM inputs of the synthetic sequence: rendered frames of a mono or stereo
// rig flown through the textured room, the odometry's optical-flow tracks of
// them (stereo tracks given the depth the odometry triangulates), and a pose
// trail taken from the true trajectory. Also the true scene point behind a
// map point, to measure how far off the map is.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "slam/map/slam.hpp"
#include "support/depth_frames.hpp"
#include "support/synthetic_sequence.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/descriptors.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker.hpp"
#include "tracker/triangulation.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace rendered_rig {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double fractionAbove(const std::vector<double> &values, double limit) {
    if (values.empty()) return 0.0;
    const auto above = std::count_if(values.begin(), values.end(), [&](double v) { return v > limit; });
    return static_cast<double>(above) / static_cast<double>(values.size());
}

class RenderedRig {
public:
    // cameras: 1 or 2 (baseline 0.1 m); frame sets at `frameRate` Hz.
    RenderedRig(int cameras, double duration, double frameRate = 30.0) {
        settings.cameraCount = cameras;
        settings.duration = duration;
        settings.frameRate = frameRate;
        sequence = std::make_unique<test::SyntheticSequence>(settings, parameters);
    }
    // Any motion, room and noise; `cameraCount` must be 1 or 2.
    explicit RenderedRig(const test::SequenceSettings &sequenceSettings) : settings(sequenceSettings) {
        sequence = std::make_unique<test::SyntheticSequence>(settings, parameters);
    }

    // Frame set k with the tracker's tracks (frames must come in order; the
    // tracker needs two frames before its first tracks). Images stay alive
    // with the rig.
    std::shared_ptr<tracker::FrameSet> frame(int k, std::vector<tracker::Feature> &tracks) {
        images.push_back(sequence->render(k));
        std::shared_ptr<tracker::FrameSet> set = sequence->frameSet(k, images.back(), parameters);
        if (!tracker) {
            tracker = tracker::Tracker::build(parameters);
            std::vector<tracker::FrameImpl *> frames;
            set->getTrackerFrames(frames);
            std::vector<tracker::FrameSet::CameraPair> pairs;
            set->collectCameraPairs(frames, pairs);
            for (const auto &pair : pairs) {
                overlaps.push_back({pair.firstIndex, pair.secondIndex, pair.x0, pair.y0, pair.x1, pair.y1});
            }
        }
        tracker::Tracker::Input input;
        input.frameSet = set;
        input.overlapRectangles = &overlaps;
        input.predictor = &keepPositions;
        tracks.clear();
        tracker->process(input, tracks);
        return set;
    }

    // Gives stereo tracks the distance the odometry triangulates for them.
    void addStereoDepth(const tracker::FrameSet &set, std::vector<tracker::Feature> &tracks) const {
        std::vector<tracker::FrameImpl *> frames;
        set.getTrackerFrames(frames);
        if (frames.size() < 2) return;
        const Eigen::Matrix4d secondToFirst = frames[0]->getImuToCamera() * frames[1]->getImuToCamera().inverse();
        for (tracker::Feature &track : tracks) {
            track.depth = -1.0f;
            if (!tracker::isTracked(track.status[0]) || !tracker::isTracked(track.status[1])) continue;
            if (track.camera[0] != 0 || track.camera[1] != 1) continue;
            Eigen::Vector2d first;
            Eigen::Vector2d second;
            if (!tracker::Camera::normalizePixel(
                    *frames[0]->camera, Eigen::Vector2d(track.point[0].x, track.point[0].y), first) ||
                !tracker::Camera::normalizePixel(
                    *frames[1]->camera, Eigen::Vector2d(track.point[1].x, track.point[1].y), second)) {
                continue;
            }
            Eigen::Vector3d inverseDepth;
            if (!odometry::triangulateTwoViews(
                    first.data(), second.data(), secondToFirst.data(), inverseDepth.data(), nullptr, nullptr)) {
                continue;
            }
            track.depth = static_cast<float>(Eigen::Vector3d(inverseDepth.x(), inverseDepth.y(), 1.0).norm() /
                inverseDepth.z());
        }
    }

    // The rig placed by hand: its IMU at `position` with orientation
    // `imuToWorld`; frame set number k of the rendered images.
    std::shared_ptr<tracker::FrameSet> frameAt(int k, const Eigen::Matrix3d &imuToWorld, const Eigen::Vector3d &position) {
        std::vector<cv::Mat> rendered;
        for (int c = 0; c < settings.cameraCount; ++c) {
            const Eigen::Matrix4d cameraToWorld = imuToWorldMatrix(imuToWorld, position) *
                sequence->imuToCamera.at(static_cast<std::size_t>(c)).inverse();
            cv::Mat image = sequence->room.render(
                settings.intrinsics, cameraToWorld.topLeftCorner<3, 3>(), cameraToWorld.topRightCorner<3, 1>());
            sequence->addImageNoise(image, k, c);
            rendered.push_back(image);
        }
        images.push_back(rendered);
        return sequence->frameSet(k, images.back(), parameters);
    }

    // Camera c's world-to-camera matrix for the rig placed by hand.
    Eigen::Matrix4d worldToCameraAt(const Eigen::Matrix3d &imuToWorld, const Eigen::Vector3d &position, int c = 0) const {
        return sequence->imuToCamera.at(static_cast<std::size_t>(c)) * imuToWorldMatrix(imuToWorld, position).inverse();
    }

    static Eigen::Matrix4d imuToWorldMatrix(const Eigen::Matrix3d &imuToWorld, const Eigen::Vector3d &position) {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = imuToWorld;
        m.topRightCorner<3, 1>() = position;
        return m;
    }

    // Camera 0's world-to-camera matrix at frame k (the odometry's pose).
    Eigen::Matrix4d worldToCamera(int k) const {
        Eigen::Matrix3d R;
        Eigen::Vector3d centre;
        sequence->cameraPose(0, sequence->frameTime(k), R, centre);
        Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
        cameraToWorld.topLeftCorner<3, 3>() = R;
        cameraToWorld.topRightCorner<3, 1>() = centre;
        return cameraToWorld.inverse();
    }

    // A SLAM input of frame k: pose trail of frames k, k - 1, ... (newest
    // first, `trailLength` entries, none before frame 0) with small motion
    // statistics.
    slam::Slam::Input input(int k, const std::shared_ptr<tracker::FrameSet> &set,
        const std::vector<tracker::Feature> &tracks, int trailLength = 20) const {
        slam::Slam::Input in;
        in.frameSet = set;
        in.tracks = tracks;
        in.frameNumber = k;
        for (int j = k; j >= 0 && j > k - trailLength; --j) {
            slam::Slam::PoseTrailEntry entry;
            entry.worldToCamera = worldToCamera(j);
            entry.frameNumber = j;
            entry.time = sequence->frameTime(j);
            entry.statistics.fill(j > 0 ? 0.01 : 0.0);
            in.poseTrail.push_back(entry);
        }
        return in;
    }

    // Relative error of a map point against the scene point on the ray from
    // `centre` through it: |point - truth| / |truth - centre|; 1 when the ray
    // meets nothing.
    double depthError(const Eigen::Vector3d &centre, const Eigen::Vector3d &point) const {
        const Eigen::Vector3d direction = point - centre;
        double t = 0;
        int face = 0;
        if (direction.norm() < 1e-9 || !sequence->room.intersect(centre, direction, t, face)) return 1.0;
        const Eigen::Vector3d truth = centre + t * direction;
        return (point - truth).norm() / (truth - centre).norm();
    }

    // Camera c's centre at frame k.
    Eigen::Vector3d cameraCentre(int k, int c = 0) const {
        Eigen::Matrix3d R;
        Eigen::Vector3d centre;
        sequence->cameraPose(c, sequence->frameTime(k), R, centre);
        return centre;
    }

    // An (image, depth) frame set of camera 0 at frame k: the image and a
    // 16-bit depth map registered to it (millimetres along the optical axis,
    // 0 where the ray meets nothing) that carries the depth frame. Uses a
    // configuration of its own.
    std::shared_ptr<tracker::FrameSet> depthFrame(int k) {
        Eigen::Matrix3d R;
        Eigen::Vector3d centre;
        sequence->cameraPose(0, sequence->frameTime(k), R, centre);
        images.push_back({sequence->render(k).at(0),
            test::renderDepthMillimetres(sequence->room, settings.intrinsics, R, centre)});
        return test::imageDepthFrameSet(depthConfig, images.back(), sequence->builder.cameras.at(0),
            sequence->imuToCamera.at(0), sequence->frameTime(k), k, parameters);
    }

    // ORB features on every frame, as the replay's ORB filter makes them.
    void addOrbFeatures(tracker::FrameSet &set) {
        if (!orbDetector) {
            orbDescriptors = slam::createDescriptors(parameters);
            orbDetector = orbDescriptors->createDetector(settings.intrinsics.width, settings.intrinsics.height,
                static_cast<int>(parameters.slam.slamMaxFeatures), 0.0f, parameters);
        }
        for (auto &frame : set.frames) {
            slam::DescriptorSet detected;
            orbDetector->detect(frame->bitmap->asMat(), detected, nullptr);
            frame->orbFeatures.clear();
            for (std::size_t i = 0; i < detected.size(); ++i) {
                for (const slam::DescriptorView d : detected.view(i)) {
                    tracker::OrbDescriptorFeature feature;
                    feature.x = detected.entryAt(i).x;
                    feature.y = detected.entryAt(i).y;
                    std::copy(d.data, d.data + 32, feature.descriptor.begin());
                    feature.octave = d.info->octave;
                    feature.angle = d.info->angle;
                    frame->orbFeatures.push_back(feature);
                }
            }
        }
    }

    odometry::Parameters parameters;
    test::SequenceSettings settings;
    std::shared_ptr<tracker::FrameSetConfig> depthConfig;
    std::unique_ptr<slam::Descriptors> orbDescriptors;
    std::unique_ptr<slam::Descriptors::Detector> orbDetector;
    std::unique_ptr<test::SyntheticSequence> sequence;
    std::unique_ptr<tracker::Tracker> tracker;
    std::vector<tracker::OverlapRect> overlaps;
    std::vector<std::vector<cv::Mat>> images;
    const tracker::FlowPredictor keepPositions = [](const std::vector<tracker::Feature::Point> &points,
                                                     const std::vector<int> &, const tracker::Frame &,
                                                     const tracker::Frame &, int, int,
                                                     std::vector<tracker::Feature::Point> &predicted) {
        predicted = points;
    };
};

} // namespace rendered_rig
} // namespace kelvaro

#endif
