#include "odometry/session/track_agreement.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "tracker/camera.hpp"
#include "tracker/frame.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// The reference frame is the newest trail frame at least this much older
// than the output: long enough for a motion that image noise cannot hide.
constexpr double REFERENCE_SECONDS = 0.25;
// A track disagrees when its predicted ray is further than this from the
// one seen (radians; about 3 pixels at a focal length of 400).
constexpr double MAX_RAY_ANGLE = 0.007;
// A stereo match gives a depth only with at least this triangulation angle
// (sine), and below this baseline motion a track without depth is checked
// for the rotation alone.
constexpr double MIN_TRIANGULATION_SINE = 0.01;
constexpr double MIN_EPIPOLAR_BASELINE = 0.02; // metres
// A frame that keeps fewer than this share of the tracks of the frame before
// it, of at least this many, broke the tracks (a frame of noise, a cut in the
// video): the few it kept, and those it started, lie where the image showed
// nothing, and are no judges of the motion.
constexpr double BROKEN_TRACKS_SHARE = 0.25;
constexpr std::size_t BROKEN_TRACKS_MIN = 20;
// History kept beyond the pose trail, in frames.
constexpr std::size_t MAX_RECORDED_FRAMES = 64;

// IMU pose to camera: x_camera = A W (x_world - p) + b.
struct CameraPose {
    Eigen::Matrix3d rotation;    // world to camera
    Eigen::Vector3d translation; // camera coordinates of the world origin
};

CameraPose cameraPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
    const Eigen::Matrix4d &imuToCamera) {
    // The odometry's orientation turns world into IMU coordinates.
    const Eigen::Matrix3d worldToImu =
        Eigen::Quaterniond(orientation(0), orientation(1), orientation(2), orientation(3)).normalized().toRotationMatrix();
    CameraPose c;
    c.rotation = imuToCamera.topLeftCorner<3, 3>() * worldToImu;
    c.translation = imuToCamera.topRightCorner<3, 1>() - c.rotation * position;
    return c;
}

bool pixelRay(const tracker::FrameImpl &frame, const tracker::Feature::Point &p, Eigen::Vector3d &ray) {
    if (!frame.camera || !frame.camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) return false;
    const double n = ray.norm();
    if (!(n > 0) || !ray.allFinite()) return false;
    ray /= n;
    return true;
}

// Depth along the first ray of the point two rays meet nearest, the second
// ray starting at `origin`; false when they are nearly parallel or meet
// behind the first camera.
bool triangulate(const Eigen::Vector3d &ray, const Eigen::Vector3d &origin, const Eigen::Vector3d &otherRay,
    double &depth) {
    const double b = ray.dot(otherRay);
    const double denominator = 1.0 - b * b;
    if (!(denominator > MIN_TRIANGULATION_SINE * MIN_TRIANGULATION_SINE)) return false;
    const double d = ray.dot(origin), e = otherRay.dot(origin);
    depth = (d - b * e) / denominator;
    return depth > 0 && std::isfinite(depth);
}

} // namespace

TrackAgreement::Counts TrackAgreement::check(const Output &output, const TrackerControl::Output &trackerOutput,
    const std::vector<tracker::FrameImpl *> &frames) {
    Counts counts;
    if (frames.empty() || !frames[0] || !frames[0]->camera) return counts;
    const tracker::FrameImpl &first = *frames[0];
    const Eigen::Matrix4d imuToFirst = first.getImuToCamera();

    Recorded now;
    now.time = output.time;
    for (const tracker::Feature &track : trackerOutput.tracks) {
        if (track.camera[0] != 0 || !tracker::isTracked(track.status[0])) continue;
        View view;
        if (!pixelRay(first, track.point[0], view.ray0)) continue;
        if (track.depth > 0) {
            view.hasPoint = true;
            view.point = track.depth * view.ray0;
        } else if (track.camera[1] > 0 && tracker::isTracked(track.status[1])
            && static_cast<std::size_t>(track.camera[1]) < frames.size() && frames[track.camera[1]]) {
            const tracker::FrameImpl &second = *frames[track.camera[1]];
            Eigen::Vector3d ray1;
            if (pixelRay(second, track.point[1], ray1)) {
                // The second camera in the first's coordinates.
                const Eigen::Matrix4d secondToFirst = imuToFirst * second.getImuToCamera().inverse();
                double depth = 0;
                if (triangulate(view.ray0, secondToFirst.topRightCorner<3, 1>(),
                        secondToFirst.topLeftCorner<3, 3>() * ray1, depth)) {
                    view.hasPoint = true;
                    view.point = depth * view.ray0;
                }
            }
        }
        now.views.emplace(track.id, view);
    }

    if (!history.empty()) {
        const Recorded &previous = history.rbegin()->second;
        std::size_t kept = 0;
        for (const auto &entry : now.views) kept += previous.views.count(entry.first);
        if (previous.views.size() >= BROKEN_TRACKS_MIN
            && static_cast<double>(kept) < BROKEN_TRACKS_SHARE * static_cast<double>(previous.views.size())) {
            newestBreak = output.pose.frameNumber;
            hasBreak = true;
        }
    }

    // The reference: the newest recorded trail frame old enough, after the
    // newest frame that broke the tracks.
    const Output::PoseTrailPose *reference = nullptr;
    const Recorded *recorded = nullptr;
    if (output.poseTrail) {
        for (const Output::PoseTrailPose &pose : *output.poseTrail) {
            if (pose.time > output.time - REFERENCE_SECONDS) continue;
            if (hasBreak && pose.frameNumber <= newestBreak) break;
            const auto found = history.find(pose.frameNumber);
            if (found == history.end()) continue;
            reference = &pose;
            recorded = &found->second;
            break;
        }
    }
    if (reference && recorded) {
        const CameraPose a = cameraPose(reference->position, reference->orientation, imuToFirst);
        const CameraPose b = cameraPose(output.pose.position, output.pose.orientation, imuToFirst);
        // Reference camera to the newest one.
        const Eigen::Matrix3d rotation = b.rotation * a.rotation.transpose();
        const Eigen::Vector3d translation = b.translation - rotation * a.translation;
        const double maxSine = std::sin(MAX_RAY_ANGLE);
        for (const auto &entry : now.views) {
            const auto old = recorded->views.find(entry.first);
            if (old == recorded->views.end()) continue;
            const View &was = old->second;
            const Eigen::Vector3d &seen = entry.second.ray0;
            bool agrees = false;
            if (was.hasPoint) {
                ++counts.withDepth;
                const Eigen::Vector3d predicted = rotation * was.point + translation;
                agrees = predicted.z() > 0 && predicted.normalized().cross(seen).norm() < maxSine
                    && predicted.normalized().dot(seen) > 0;
            } else if (translation.norm() < MIN_EPIPOLAR_BASELINE) {
                const Eigen::Vector3d turned = rotation * was.ray0;
                agrees = turned.cross(seen).norm() < maxSine && turned.dot(seen) > 0;
            } else {
                // The ray seen lies in the plane of the old ray and the baseline.
                const Eigen::Vector3d normal = translation.cross(rotation * was.ray0);
                const double n = normal.norm();
                agrees = n > 0 && std::abs(seen.dot(normal)) / n < maxSine;
            }
            ++counts.measured;
            if (!agrees) ++counts.rejected;
        }
    }

    // Only frames the trail can still name are kept.
    history[output.pose.frameNumber] = std::move(now);
    if (output.poseTrail && !output.poseTrail->empty()) {
        const std::int32_t oldest = output.poseTrail->back().frameNumber;
        history.erase(history.begin(), history.lower_bound(oldest));
    }
    while (history.size() > MAX_RECORDED_FRAMES) history.erase(history.begin());
    return counts;
}

} // namespace odometry
} // namespace kelvaro
