// Keyframes of the SLAM map from the odometry's inputs.

#include "slam/creation/keyframe_creator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "slam/creation/map_point_creator.hpp"
#include "slam/creation/vio_map_point_creator.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/error.hpp"
#include "util/geometry.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Builds one keyframe per SLAM input and keeps the state that ties consecutive keyframes together.
// A keyframe starts at the odometry pose carried through vioToMap, and moves to the pose given by
// the link when the pose trail reaches back to the previous keyframe. Cameras are registered next,
// since the motion record and the map points look them up. Observations then come from the tracks,
// and ties of tracks that gave none are dropped at the end. updateVioToMapTransform feeds a
// refined pose back into vioToMap using the odometry pose stored by createKeyFrame, so it belongs
// after that call.
bool observed(tracker::TrackStatus status) { return tracker::isTracked(status); }

// Spherical interpolation from a towards b by fraction f, along the shorter arc.
Eigen::Quaterniond blendRotation(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b, double f) {
    // q and -q are the same rotation, so the angle comes from the absolute dot product and the
    // weight of b is negated when the dot is negative. The angle is the one between the
    // quaternions, half the rotation angle. At 60 degrees and f = 0.25 the weights are sin 45 /
    // sin 60 = 0.816 and sin 15 / sin 60 = 0.299.
    const double dot = a.coeffs().dot(b.coeffs());
    const double cosine = std::abs(dot);
    double wa = 1.0 - f;
    double wb = f;
    // For nearly equal rotations the sine goes to zero and the division would blow up, so the
    // linear weights stay. A cosine rounded above 1 takes the same path and never reaches acos.
    if (cosine < 1.0 - std::numeric_limits<double>::epsilon()) {
        const double theta = std::acos(cosine);
        const double sine = std::sin(theta);
        wa = std::sin((1.0 - f) * theta) / sine;
        wb = std::sin(f * theta) / sine;
    }
    if (dot < 0) wb = -wb;
    Eigen::Quaterniond out;
    out.coeffs() = wa * a.coeffs() + wb * b.coeffs();
    return out;
}

class KeyFrameCreatorImpl : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(std::uint32_t *nextMapPointId, const tracker::FrameSet &frameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher)
        : parameters(parameters), slam(parameters.slam), nextMapPointId(nextMapPointId) {
        KELVARO_ASSERT(nextMapPointId != nullptr, 151071);
        // mapPointCreator stays null when the tracker supplies descriptors, so its users test it
        // first.
        if (!frameSet.hasDescriptors()) {
            mapPointCreator = MapPointCreator::create(nextMapPointId, frameSet, parameters, publisher);
        }
    }

    void createKeyFrame(Map &map, const Slam::Input &input, bool lost) override {
        KELVARO_ASSERT(input.frameSet != nullptr && !input.poseTrail.empty(), 151072);
        const tracker::FrameSet &frameSet = *input.frameSet;
        const Slam::PoseTrailEntry &newest = input.poseTrail.front();
        // The trail stores world to camera, while keyframe poses are camera to world, hence the
        // inverse.
        const util::SE3 vioPose = util::SE3::fromMatrix(newest.worldToCamera).inverse();

        KeyFrame &keyFrame = map.beginKeyFrame(nextKeyFrameId++);
        const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
        keyFrame.frameNumber = input.frameNumber;
        keyFrame.time = frameSet.time;
        keyFrame.previous = nullptr;
        if (slam.useAbsolutePosePrior && input.hasPrior) map.addPrior(k) = makeKeyFramePriorKind1(input.prior);

        // The raw odometry pose is kept, without vioToMap, because updateVioToMapTransform
        // computes that transform anew from it.
        lastVioPose = vioPose;
        keyFrame.vioPose = vioToMap * vioPose;
        // This is the fallback pose: it stands when the odometry was lost, there is no earlier
        // keyframe or the trail misses the previous frame.
        util::SE3 mapPose = keyFrame.vioPose;
        if (!slam.fixedMap) map.addPrior(k) = makeKeyFramePriorKind3();

        util::SE3 relativeMotion;
        const KeyFrame *previous = nullptr;
        // When lost, previous stays null and relativeMotion keeps its default value; both are
        // handed on like that to the map-point creator.
        if (map.keyFrameCount() > 0 && !lost) {
            previous = &map.keyFramesNewestFirst().begin()->second;
            map.setPreviousKeyFrame(k, static_cast<std::int32_t>(previous->id));
            linkToPrevious(map, input, *previous, k, mapPose, relativeMotion);
        }

        // Must follow linkToPrevious, which searches the trail for the old value; set earlier, it
        // would match the newest entry at once. It is also set when lost, so that the next
        // keyframe can link to this one.
        lastTrailFrameNumber = newest.frameNumber;
        // Flattening comes after linking, so it applies to the linked pose as well as to the
        // fallback.
        if (slam.slamForce2d) mapPose.translation().z() = 0;
        keyFrame.pose = mapPose;

        // The three helpers that follow all read trackerFrames, and addMotion also needs camera 0,
        // which registerCameras puts into the map.
        frameSet.getTrackerFrames(trackerFrames);
        registerCameras(map);
        addMotion(map, input, k);

        if (!slam.vioMapPoints) return;
        addTrackMapPoints(map, input, keyFrame);
        if (mapPointCreator) {
            KELVARO_ASSERT(!trackerFrames.empty() && trackerFrames[0] != nullptr, 151073);
            const float focalLength = static_cast<float>(trackerFrames[0]->camera->getFocalLength());
            mapPointCreator->createMapPoints(map, keyFrame, previous, frameSet, &input.tracks, map.camera(0),
                focalLength, 1, trackToMapPoint, mapPointToTrack, relativeMotion, false, false);
        }
        // Ties survive only if their map point was seen in this keyframe, so a track that skips a
        // keyframe starts over with a new map point. With ties 5 to 40 and 6 to 41 and only point
        // 40 seen, track 6 and point 41 leave both tables.
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            if (mapPointsOfKeyFrame.count(it->second) != 0) {
                ++it;
                continue;
            }
            mapPointToTrack.erase(it->second);
            it = trackToMapPoint.erase(it);
        }
    }

    // Without this call, linkPose and the statistics keep adding up, and the next link would span
    // more than the step from the previous keyframe.
    void resetOdometryLink() override {
        linkPose = util::SE3();
        linkStatistics.fill(0.0f);
    }

    void setNextKeyFrameId(int id) override {
        KELVARO_ASSERT(id > 0, 110);
        // The id may only move forward, so ids already handed out are not used again.
        KELVARO_ASSERT(id >= nextKeyFrameId, 111);
        nextKeyFrameId = id;
    }

    void updateVioToMapTransform(const util::SE3 &mapPose, bool jump) override {
        // Only the heading of the correction is kept: the odometry's
        // gravity direction is trusted.
        const util::SE3 correction = mapPose * lastVioPose.inverse();
        const Eigen::Matrix3d yaw = util::extractYawRotation(correction.rotationMatrix());
        // The translation is solved again for the yaw-only rotation, so that the newest odometry
        // position still lands exactly on the map position. If yaw turns the position (1, 0, 0)
        // into (0, 1, 0) and the map position is (3, 2, 0), the translation is (3, 1, 0).
        const Eigen::Vector3d translation = mapPose.translation() - yaw * lastVioPose.translation();
        const Eigen::Quaterniond target(yaw);
        if (jump) {
            vioToMap = util::SE3(translation, target).normalized();
            return;
        }
        // Each call covers the fraction f of the remaining gap: with f = 0.1, a translation of 2
        // and a target of 3 give 2.1. Repeated calls therefore approach a fixed target gradually,
        // without a sudden shift.
        const double f = slam.vioCorrectionBlendFraction;
        const Eigen::Quaterniond rotation = blendRotation(vioToMap.quaternion(), target, f);
        vioToMap = util::SE3((1.0 - f) * vioToMap.translation() + f * translation, rotation).normalized();
    }

    bool queryMapPointCreator(int a, int b, int c) override {
        return mapPointCreator ? mapPointCreator->query(a, b, c) : false;
    }

    int trackOfMapPoint(int mapPointId) const override {
        const auto found = mapPointToTrack.find(mapPointId);
        return found != mapPointToTrack.end() ? found->second : -1;
    }

private:
    // The relative-pose link from the previous keyframe, from the pose trail
    // entries since its frame; mapPose follows the link from the previous
    // keyframe's map pose.
    void linkToPrevious(Map &map, const Slam::Input &input, const KeyFrame &previous, std::int32_t k,
        util::SE3 &mapPose, util::SE3 &relativeMotion) {
        const std::vector<Slam::PoseTrailEntry> &trail = input.poseTrail;
        std::size_t matched = trail.size();
        // The index found equals the number of entries newer than the previous keyframe's frame.
        // For a trail of frames 12, 11, 10 and a last frame 10 it is 2, and the statistics of 12
        // and 11 are summed.
        for (std::size_t i = 0; i < trail.size(); ++i) {
            if (trail[i].frameNumber == lastTrailFrameNumber) {
                matched = i;
                break;
            }
        }
        if (matched == trail.size()) {
            util::warn("missing key frame in pose trail, skipping VIO constraint");
            return;
        }
        // Older camera frame into the newer one.
        relativeMotion = util::SE3::fromMatrix(trail.front().worldToCamera * trail[matched].worldToCamera.inverse());
        // The new motion is multiplied on the left because it acts after the motion gathered so
        // far. Right after a reset, linkPose equals relativeMotion.
        linkPose = relativeMotion * linkPose;
        // If the newest entry is itself the previous keyframe's frame, the index is 0; its
        // statistics are counted all the same, so the link gets at least one entry's worth.
        const std::size_t summed = std::max<std::size_t>(matched, 1);
        for (std::size_t i = 0; i < summed; ++i) {
            for (std::size_t s = 0; s < linkStatistics.size(); ++s) {
                linkStatistics[s] += static_cast<float>(trail[i].statistics[s]);
            }
        }
        // The inverse takes the new camera into the previous one, and the previous pose takes that
        // into the map.
        mapPose = previous.pose * linkPose.inverse();
        KeyFrameLink link = makeKeyFrameLinkKind1(linkPose, linkStatistics);
        swapKeyFrameLink(link, map.addLink(static_cast<std::int32_t>(previous.id), k));
    }

    // Cameras seen for the first time, placed relative to camera 0.
    void registerCameras(Map &map) {
        KELVARO_ASSERT(!trackerFrames.empty() && trackerFrames[0] != nullptr, 151074);
        // The camera pose is the map from camera 0 to camera i, so camera 0 itself gets the
        // identity.
        const Eigen::Matrix4d imuToFirst = trackerFrames[0]->getImuToCamera();
        for (std::size_t i = 0; i < trackerFrames.size(); ++i) {
            const std::int32_t id = static_cast<std::int32_t>(i);
            // Ids are positions in trackerFrames. A camera already in the map keeps its model and
            // pose.
            if (map.hasCamera(id)) continue;
            const tracker::FrameImpl *frame = trackerFrames[i];
            KELVARO_ASSERT(frame != nullptr && frame->camera != nullptr, 151075);
            Camera &camera = map.addCamera(id);
            camera.id = static_cast<std::uint32_t>(id);
            camera.model = Camera::Model::wrap(slam.slamCameraModel, frame->camera);
            camera.pose = util::SE3::fromMatrix(frame->getImuToCamera() * imuToFirst.inverse());
        }
    }

    void addMotion(Map &map, const Slam::Input &input, std::int32_t k) {
        const tracker::FrameImpl &frame = *trackerFrames[0];
        const double readout = frame.getRollingShutter().first;
        RollingShutterParameters shutter;
        // Without correction or readout time, the shutter values remain at their defaults.
        if (parameters.odometry.rollingShutterCorrection && readout > 0) {
            shutter = rollingShutterParameters(*map.camera(0).model, frame.getImageWidth(), frame.getImageHeight());
        }
        KeyFrameMotion &motion = map.addMotion(k);
        // input.motion holds the velocity in elements 0 to 2 and the angular velocity in 3 to 5.
        for (int i = 0; i < 3; ++i) {
            motion.velocity[i] = input.motion[static_cast<std::size_t>(i)];
            motion.angularVelocity[i] = input.motion[static_cast<std::size_t>(i + 3)];
        }
        motion.rollingShutterRow = shutter.row;
        // Readout time per model row: a readout of 0.02 with scale 1 and 400 rows gives 0.00005.
        motion.rowTime = static_cast<float>(readout * shutter.rowScale / frame.getImageHeight());
    }

    // Map points of tracks with depth, and observations of the map points of
    // tracks seen before.
    void addTrackMapPoints(Map &map, const Slam::Input &input, const KeyFrame &keyFrame) {
        const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
        cameraWorldPoses.clear();
        for (std::size_t i = 0; i < trackerFrames.size(); ++i) {
            // Camera poses lead from camera 0 to camera i, so the inverse comes first, and the
            // keyframe pose then leads from camera 0 to the map.
            cameraWorldPoses.push_back(keyFrame.pose * map.camera(static_cast<std::int32_t>(i)).pose.inverse());
        }
        mapPointsOfKeyFrame.clear();
        // Descriptors are looked up by track index, which is meaningful only when both lists have
        // the same length; otherwise they are left out for the whole keyframe.
        const bool withDescriptors = input.descriptors.observationCount() == input.tracks.size();

        for (std::size_t index = 0; index < input.tracks.size(); ++index) {
            const tracker::Feature &track = input.tracks[index];
            if (!observed(track.status[0])) continue;
            KeyFrameObservation record;
            // An infinite depth measured nothing; it would place the point at
            // infinity.
            record.depth = std::isfinite(track.depth) ? track.depth : -1.0f;
            record.depthMeasured = false;
            bool hasPosition = false;
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            for (int j = 0; j < 2; ++j) {
                // The second view contributes a pixel only in multi-camera mode. A view whose
                // pixel the model rejects is skipped without dropping the other.
                if (j == 1 && !(slam.slamMultiCamera && observed(track.status[1]))) continue;
                const std::int32_t c = track.camera[j];
                const Camera &camera = map.camera(c);
                Eigen::Vector2f point;
                const Eigen::Vector2f pixel(track.point[j].x, track.point[j].y);
                if (!camera.model->fromPixel(pixel, point)) continue;
                record.pixels.push_back({c, point.x(), point.y()});
                if (j != 0 || !(record.depth > 0.0f)) continue;
                Eigen::Vector3d ray;
                const tracker::FrameImpl *frame = trackerFrames.at(static_cast<std::size_t>(c));
                if (!frame->camera->pixelToRay(pixel.cast<double>(), ray)) continue;
                // The depth belongs to the first view, so the position is computed from that
                // view's ray and camera pose alone.
                position = cameraWorldPoses.at(static_cast<std::size_t>(c)).transformPoint(ray * record.depth);
                hasPosition = true;
            }
            if (record.pixels.empty()) continue;
            if (observed(track.status[0]) && observed(track.status[1]) && record.depth > 0.0f) {
                // Set only when both views were observed but the second one is not recorded as a
                // pixel; in multi-camera mode the record carries the second view itself.
                record.depthMeasured = !slam.slamMultiCamera;
            }

            std::int32_t id = 0;
            const auto tied = trackToMapPoint.find(track.id);
            if (tied != trackToMapPoint.end() && map.hasMapPoint(tied->second)) {
                id = tied->second;
            } else {
                // The tied map point is gone, so its reverse entry goes now. The forward entry is
                // overwritten when a new point is made, or removed by the final pass of
                // createKeyFrame.
                if (tied != trackToMapPoint.end()) mapPointToTrack.erase(tied->second);
                id = static_cast<std::int32_t>((*nextMapPointId)++);
            }
            // One observation per map point and keyframe.
            if (!mapPointsOfKeyFrame.insert(id).second) continue;
            if (!map.hasMapPoint(id)) {
                // A new point needs a position. Without one the drawn id is simply spent, so map
                // point ids can have gaps.
                if (!hasPosition) continue;
                map.addMapPoint(id).position = position;
                trackToMapPoint[track.id] = id;
                mapPointToTrack[id] = track.id;
            }
            record.mapPointId = static_cast<std::uint32_t>(id);
            copyKeyFrameObservation(record, map.addObservation(k, id));

            if (withDescriptors) addTrackDescriptors(map, input, index, track, id);
        }
    }

    // The map point must already exist, as its position gives the viewing direction and distance
    // stored with each descriptor.
    void addTrackDescriptors(
        Map &map, const Slam::Input &input, std::size_t index, const tracker::Feature &track, std::int32_t id) {
        const auto views = trackDescriptorObservations(input.descriptors, index);
        const Eigen::Vector3d position = map.mapPoint(id).position;
        for (std::size_t j = 0; j < 2; ++j) {
            if (!observed(track.status[j]) || !views[j]) continue;
            const std::size_t c = static_cast<std::size_t>(track.camera[j]);
            const Eigen::Vector3d d = position - cameraWorldPoses.at(c).translation();
            const double distance = d.norm();
            const double focalLength = trackerFrames.at(c)->camera->getFocalLength();
            KeyPointRecord record = views[j]->keyPoint;
            // A point exactly at the camera centre has no direction; the zero vector is kept
            // instead of dividing by zero.
            const Eigen::Vector3d direction = distance > 0 ? Eigen::Vector3d(d / distance) : d;
            for (int i = 0; i < 3; ++i) record.direction[i] = static_cast<float>(direction[i]);
            // A key point without a size has no distance ratio.
            const double ratio = distance / (focalLength * record.size);
            record.logDistanceRatio = ratio > 0 && std::isfinite(ratio) ? static_cast<float>(std::log(ratio)) : -1.0f;
            map.addDescriptor(id, record, views[j]->data(), input.descriptors.descriptorWidth);
        }
    }

    const odometry::Parameters &parameters;
    const odometry::ParametersSlam &slam;
    std::uint32_t *nextMapPointId;
    int nextKeyFrameId = 1;
    std::unique_ptr<MapPointCreator> mapPointCreator;
    // Frame number of the newest trail entry at the last keyframe, -1 before the first.
    int lastTrailFrameNumber = -1;
    util::SE3 linkPose;            // odometry motion since the last reset
    LinkStatistics linkStatistics{};
    util::SE3 vioToMap;
    util::SE3 lastVioPose;         // camera to VIO world of the newest keyframe
    // Track id to map point id, and its inverse below; every insertion here writes both.
    TrackMapPointTable trackToMapPoint;
    TrackMapPointTable mapPointToTrack;
    // Map points the current keyframe's tracks led to; it blocks second observations and decides
    // which ties survive.
    std::unordered_set<std::int32_t> mapPointsOfKeyFrame;
    std::vector<tracker::FrameImpl *> trackerFrames;
    std::vector<util::SE3> cameraWorldPoses; // per camera index: camera to map
};

} // namespace

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::create(std::uint32_t *nextMapPointId,
    const tracker::FrameSet &frameSet, const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, frameSet, parameters, publisher);
}

} // namespace slam
} // namespace kelvaro
