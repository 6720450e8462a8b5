/*
 * Turns the tracker's features for a new frame into observations in the newest entry of the track
 * store. Pixels are normalised, stereo views are triangulated, rolling shutter is compensated in
 * the store, and the depth is then refined or reweighted before the observation is written back.
 * Tracks that pass are listed in candidates by their index; the others are skipped without being
 * stored. The caller's tracks change too: a second view may be dropped and the depth filled in.
 * Pruning and the collection of visualisation data come after the loop.
 */
#include "odometry/visual/frame_track_preparation.hpp"

#include <cmath>
#include <stdexcept>

#include "odometry/math/pose.hpp"
#include "odometry/visual/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/track.hpp"
#include "tracker/triangulation.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// Tells two kinds of absence apart: an index outside frames throws, while a null frame or one
// without a camera gives nullptr, which the caller has to handle.
const tracker::FrameImpl *frameAt(const TrailFrames &frames, int camera) {
    if (camera < 0 || static_cast<std::size_t>(camera) >= frames.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    const tracker::FrameImpl *frame = frames[camera];
    return frame && frame->camera ? frame : nullptr;
}

// Stereo point (a, b, ρ) with its Jacobian and covariance from the two
// normalised points; nothing is written when the triangulation fails.
bool triangulateStereo(const Eigen::Vector2d &first, const Eigen::Vector2d &second,
    const Eigen::Matrix4d &secondToFirst, TrackObservation &observation)
{
    Eigen::Vector3d point;
    Eigen::Matrix3d covariance;
    Eigen::Matrix<double, 3, 4> jacobian;
    if (!triangulateTwoViews(first.data(), second.data(), secondToFirst.data(), point.data(), covariance.data(),
            jacobian.data())) {
        return false;
    }
    observation.point = point;
    observation.pointCovariance = covariance;
    observation.pointJacobian = jacobian;
    return true;
}

// A depth camera that is the image camera (depth registered to the image,
// the camera listed twice) gives second views without a baseline, from
// which nothing can be triangulated; the distance it measured places the
// point instead. Its uncertainty is that of a stereo pair of this baseline
// seeing the point, as a depth sensor's own cameras would.
constexpr double MEASURED_DEPTH_BASELINE = 0.05; // metres

// The distance a depth frame measured at a first-view pixel; -1 without.
float measuredDistance(const tracker::FrameImpl *depthFrame, const tracker::Feature::Point &pixel) {
    if (!depthFrame || !depthFrame->isDepthMap || !depthFrame->depthFrame) return -1.0f;
    return depthFrame->depthFrame->getDistance(pixel.x, pixel.y);
}

// Builds an artificial second view beside the first and triangulates it, so that point, Jacobian
// and covariance come from the same code as real stereo. The depth is taken along the ray, not
// along z. For first = (0, 0) and depth 2 the point is (0, 0, 2), which is (-0.05, 0, 2) from the
// second view and is seen there at (-0.025, 0).
bool placeAtMeasuredDepth(const Eigen::Vector2d &first, float depth, TrackObservation &observation) {
    // Refuses the -1 of a missing measurement, zero, NaN and infinity.
    if (!(depth > 0.0f) || !std::isfinite(depth)) return false;
    const Eigen::Vector3d point = static_cast<double>(depth) * Eigen::Vector3d(first.x(), first.y(), 1.0).normalized();
    Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
    secondToFirst(0, 3) = MEASURED_DEPTH_BASELINE;
    const Eigen::Vector3d inSecond = point - secondToFirst.block<3, 1>(0, 3);
    if (!(inSecond.z() > 0)) return false;
    return triangulateStereo(first, inSecond.head<2>() / inSecond.z(), secondToFirst, observation);
}

// Changes only the caller's track, so the observation's secondCamera has to be reset next to each
// call.
void makeMono(tracker::Feature &track) {
    track.camera[1] = -1;
    track.status[1] = tracker::TrackStatus::NONE;
}

} // namespace

void prepareFrameTracks(
    TrackStore &store,
    std::vector<tracker::Feature> &tracks,
    float &outputFocalLength,
    std::vector<std::size_t> &candidates,
    const TrailFrames &frames,
    const Parameters &parameters,
    FrameVisualization *visualization)
{
    const auto &o = parameters.odometry;
    // frameAt would throw on an empty list. Without a first frame outputFocalLength keeps its old
    // value.
    const tracker::FrameImpl *firstFrame = frames.empty() ? nullptr : frameAt(frames, 0);
    if (firstFrame) outputFocalLength = static_cast<float>(firstFrame->camera->getFocalLength());
    candidates.clear();
    auto *rollingShutterEntries = visualization ? &visualization->rollingShutterEntries : nullptr;
    if (rollingShutterEntries) rollingShutterEntries->clear();

    for (std::size_t i = 0; i < tracks.size(); ++i) {
        tracker::Feature &track = tracks[i];
        TrackObservation observation;
        observation.firstCamera = track.camera[0];
        // A second view that is not tracked counts as absent, whatever camera the track names.
        observation.secondCamera = tracker::isTracked(track.status[1]) ? track.camera[1] : -1;

        std::array<const tracker::FrameImpl *, 2> viewFrames{{nullptr, nullptr}};
        bool normalized = true;
        for (int r = 0; r < 2 && normalized; ++r) {
            const int camera = r == 0 ? observation.firstCamera : observation.secondCamera;
            if (camera < 0) continue;
            const tracker::FrameImpl *frame = frameAt(frames, camera);
            if (!frame) {
                // Without its frame the second view is dropped and the track
                // goes on as a single-camera track.
                if (r == 1) {
                    observation.secondCamera = -1;
                    makeMono(track);
                    continue;
                }
                // A missing first frame, or a pixel in either view that cannot be normalised,
                // leaves the track out for this frame.
                normalized = false;
                break;
            }
            viewFrames[r] = frame;
            CameraObservation &view = observation.cameras[r];
            view.pixel = Eigen::Vector2d(track.point[r].x, track.point[r].y);
            Eigen::Vector2d point;
            if (!tracker::Camera::normalizePixel(*frame->camera, view.pixel, point)) {
                normalized = false;
                break;
            }
            view.normalized = point;
            view.measuredNormalized = point;
            const auto shutter = frame->getRollingShutter();
            // The flag picks the image axis that the fraction runs along. When it is not set, y =
            // 360 in an image 720 high gives 0.5.
            view.shutterFraction = shutter.second ? view.pixel.x() / frame->getImageWidth()
                                                  : view.pixel.y() / frame->getImageHeight();
        }
        if (!normalized || (observation.firstCamera < 0 && observation.secondCamera < 0)) continue;

        // Camera 2 to camera 1: (IMU to first) (IMU to second)⁻¹.
        Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Zero();
        if (observation.secondCamera >= 0) {
            secondToFirst = viewFrames[0] && viewFrames[1]
                ? Eigen::Matrix4d(viewFrames[0]->getImuToCamera() * invertPoseMatrix(viewFrames[1]->getImuToCamera()))
                : Eigen::Matrix4d::Zero();
            if (o.useStereoTriangulation && observation.firstCamera >= 0) {
                // The measured distance is tried only after the stereo triangulation failed. If
                // both fail, the track is left out before it reaches the store or candidates.
                if (!triangulateStereo(observation.cameras[0].normalized, observation.cameras[1].normalized,
                        secondToFirst, observation)
                    && !placeAtMeasuredDepth(observation.cameras[0].normalized,
                        measuredDistance(viewFrames[1], track.point[0]), observation)) {
                    continue;
                }
                const Eigen::Vector3d &p = observation.point;
                // The point holds (x/z, y/z, 1/z), so this restores Cartesian coordinates: (0.75,
                // 0, 0.25) gives (3, 0, 4), a distance of 5.
                const Eigen::Vector3d X(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
                // A depth the track already carries wins; a negative value marks it as unset.
                if (track.depth < 0) track.depth = static_cast<float>(X.norm());
                observation.valid = true;
                // A track beyond the limit is demoted, not rejected: it goes on with a single
                // camera, is still stored and still becomes a candidate.
                if (o.limitStereoDepth && track.depth > o.maxStereoDepth) {
                    observation.valid = false;
                    observation.secondCamera = -1;
                    makeMono(track);
                    track.depth = -1.0f;
                }
            }
        }

        auto &newest = store.frame(0).tracks;
        // The entry must exist before the compensation, which is given only the track's id. The
        // result is read back, edited below and written again at the end of the loop body. An id
        // already present keeps its entry, and that entry then replaces the observation built
        // above.
        if (!newest.count(track.id)) newest.emplace(track.id, observation);
        const double readoutTime = viewFrames[0] ? viewFrames[0]->getRollingShutter().first : 0.0;
        store.compensateRollingShutter(track.id, readoutTime, rollingShutterEntries);
        observation = newest.at(track.id);

        if (o.useStereoTriangulation && observation.firstCamera >= 0 && observation.secondCamera >= 0) {
            // Unit ray through the point; track.depth * u is the Cartesian point at that distance.
            const Eigen::Vector3d u = Eigen::Vector3d(observation.point.x(), observation.point.y(), 1.0).normalized();
            Eigen::Matrix3d unused;
            if (o.useTrackDepth) {
                // The track's own distance replaces the triangulated one: depth 5 on the ray (0.6,
                // 0, 0.8) is (3, 0, 4), stored as (0.75, 0, 0.25). Covariance and Jacobian stay
                // those of the triangulation, and the caller's track keeps its second camera.
                observation.secondCamera = -1;
                observation.point = projectWithInverseDepth(track.depth * u, unused);
            } else if (o.rollingShutterCorrection && readoutTime > 0) {
                // The first triangulation ran before the compensation, so it is repeated with the
                // points read back from the store. A second camera without a readout time gets its
                // point by projection instead of the one it measured.
                const tracker::FrameImpl *second = frameAt(frames, observation.secondCamera);
                if (second && second->getRollingShutter().first <= 0) {
                    // Project the point into the second camera: x2 = Rᵀ (x1 - t).
                    const Eigen::Vector3d inSecond = secondToFirst.topLeftCorner<3, 3>().transpose()
                        * (track.depth * u - secondToFirst.block<3, 1>(0, 3));
                    observation.cameras[1].normalized = inSecond.head<2>() / inSecond.z();
                }
                // A failed repeat keeps the first triangulation.
                triangulateStereo(observation.cameras[0].normalized, observation.cameras[1].normalized,
                    secondToFirst, observation);
            }
            if (o.depthPointCovarianceScale != 1.0f) {
                // Scale the Cartesian uncertainty along the viewing ray:
                // C = J C0 Jᵀ, C' = C + (scale² - 1) (uᵀ C u) u uᵀ, back with J'.
                Eigen::Matrix3d toCartesian, toInverseDepth;
                const Eigen::Vector3d X = projectWithInverseDepth(observation.point, toCartesian);
                projectWithInverseDepth(X, toInverseDepth);
                Eigen::Matrix3d C = toCartesian * observation.pointCovariance * toCartesian.transpose();
                // As u is a unit vector, the variance along it becomes scale² times as large: with
                // scale 2 and a variance of 0.01 the term adds 0.03, giving 0.04. The variance
                // across the ray is unchanged.
                const float along = static_cast<float>(u.dot(C * u));
                const double scale = o.depthPointCovarianceScale;
                C += (scale * scale - 1.0) * along * u * u.transpose();
                observation.pointCovariance = toInverseDepth * C * toInverseDepth.transpose();
            }
        }
        candidates.push_back(i);
        newest[track.id] = observation;
    }

    store.pruneTracks(true);

    if (visualization) {
        store.collectTracks(visualization->trailTracks);
        if (firstFrame) {
            // Normalised points to camera-0 pixels; entries that cannot be
            // projected are dropped.
            const tracker::Camera &camera = *firstFrame->camera;
            const double focal = camera.getFocalLength();
            // Compacts in place: kept never runs ahead of the entry being read, so nothing unread
            // is overwritten. If the second of three entries is dropped, the third moves to slot 1
            // and the size becomes 2. Without a first frame the entries stay normalised.
            std::size_t kept = 0;
            for (auto &entry : *rollingShutterEntries) {
                Eigen::Vector2d measured, compensated;
                const bool first = camera.rayToPixel(Eigen::Vector3d(entry[0], entry[1], 1.0), measured);
                if (!first || !camera.rayToPixel(Eigen::Vector3d(entry[2], entry[3], 1.0), compensated)) continue;
                (*rollingShutterEntries)[kept++] = {{measured.x(), measured.y(), compensated.x(), compensated.y(),
                    entry[4] * focal, entry[5] * focal}};
            }
            rollingShutterEntries->resize(kept);
        }
    }
}

} // namespace odometry
} // namespace kelvaro
