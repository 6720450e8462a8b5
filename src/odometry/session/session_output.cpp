// Turning the session's filter state into odometry outputs.

#include <cmath>

#include "odometry/math/pose.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/session/session_core.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/session/tracking_quality.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

namespace {

Eigen::Vector3f toFloat(const Eigen::Vector3d &v) { return v.cast<float>(); }

} // namespace

void fillOutputFromEkf(Output &output, const EKF &ekf, const TrackStore &trailFrames,
    std::shared_ptr<std::vector<Output::PoseTrailPose>> poseTrail) {
    output.velocity = ekf.velocity();
    output.positionCovariance = ekf.positionCovariance();
    output.velocityCovariance = ekf.velocityCovariance();
    output.gyroscopeAdditiveBias = ekf.gyroscopeBias();
    output.accelerometerAdditiveBias = ekf.accelerometerBias();
    output.magnetometerBias = ekf.magnetometerBias();
    output.accelerometerTransformBias = ekf.accelerometerTransform();
    output.gyroscopeAdditiveBiasVariance = ekf.gyroscopeBiasVariance();
    output.accelerometerAdditiveBiasVariance = ekf.accelerometerBiasVariance();
    output.magnetometerBiasVariance = ekf.magnetometerBiasVariance();
    output.accelerometerTransformBiasVariance = ekf.accelerometerTransformVariance();
    output.pose.position = ekf.position();
    output.pose.orientation = ekf.orientation();
    if (poseTrail) poseTrail->clear();
    output.poseTrail = std::move(poseTrail);
    if (trailFrames.trailSize() < 2) {
        output.angularVelocity.setZero();
    } else {
        const double dt = trailFrames.frameTime(0) - trailFrames.frameTime(1);
        output.angularVelocity =
            angularVelocityBetween(ekf.trailOrientation(0), ekf.orientation(), dt).cast<float>();
    }
}

void Session::writeOutput(double t, Output &out, bool interpolate) {
    outputValid = true;
    out.time = t;
    const EKF *source = ekf.get();
    std::shared_ptr<std::vector<Output::PoseTrailPose>> trail;
    if (coordinateTransformer) {
        coordinateTransformer->sync(*ekf, t);
        trail = coordinateTransformer->poseTrailPool.tryNext();
        source = coordinateTransformer->ekf.get();
    } else {
        trail = poseTrailPool.tryNext();
    }
    // The outputs of one step are held until the step ends: a thousand
    // triggers due at one sample hold more trails than the pool has. Those
    // get trails of their own rather than stopping the session.
    if (!trail) trail = std::make_shared<std::vector<Output::PoseTrailPose>>();
    fillOutputFromEkf(out, *source, trackStore, trail);

    const std::size_t n = trackStore.trailSize() - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const int slot = static_cast<int>(i);
        Eigen::Vector3d p;
        Eigen::Vector4d q;
        if (coordinateTransformer) {
            const Eigen::Matrix4d &imuToCamera = coordinateTransformer->cameraTransform();
            const Eigen::Matrix4d W = poseToWorldToCamera(ekf->trailPosition(slot), ekf->trailOrientation(slot), imuToCamera);
            worldToCameraToPose(coordinateTransformer->applyFrameTransform(W), imuToCamera, p, q);
        } else {
            p = ekf->trailPosition(slot);
            q = ekf->trailOrientation(slot);
        }
        const double squaredNorm = q.squaredNorm();
        if (squaredNorm > 0) q /= std::sqrt(squaredNorm);
        out.setPoseTrailPose(i, trackStore.frameSecondTime(i + 1), trackStore.frameNumber(i + 1), p, q);
    }

    const std::size_t trailSize = out.poseTrailSize();
    double tc = 0.0;
    const bool hasTime = ekf->currentTime(tc);
    if (trailSize > 0) {
        KELVARO_ASSERT(hasTime, 1263);
        if (interpolate && t < tc) {
            Eigen::Vector3d previousPosition = out.getPosition();
            Eigen::Vector4d previousOrientation = out.getOrientation();
            double previousTime = tc;
            std::size_t i = 0;
            while (i < trailSize && out.poseTrailTime(i) >= t) {
                previousPosition = out.poseTrailPosition(i);
                previousOrientation = out.poseTrailOrientation(i);
                previousTime = out.poseTrailTime(i);
                ++i;
            }
            if (i < trailSize) {
                const Eigen::Vector3d p = out.poseTrailPosition(i);
                const Eigen::Vector4d q = out.poseTrailOrientation(i);
                const double ti = out.poseTrailTime(i);
                double x = t - ti;
                if (previousTime > ti) x /= previousTime - ti;
                out.setPosition(p + x * (previousPosition - p));
                out.setOrientation(quaternionSlerp(q, previousOrientation, x));
                out.angularVelocity = toFloat(angularVelocityBetween(q, previousOrientation, previousTime - ti));
            } else {
                // Older than the whole trail: the current pose would claim a
                // time it does not belong to, so the output is withheld.
                outputValid = false;
            }
        } else if (trailSize > 1) {
            out.angularVelocity =
                toFloat(angularVelocityBetween(out.poseTrailOrientation(1), out.getOrientation(), tc - out.poseTrailTime(1)));
        }
    } else if (interpolate && hasTime && t < tc) {
        // No trail to place an earlier time on.
        outputValid = false;
    }
    if (!outputValid) {
        ++droppedOutputs;
        util::warnf("Dropping output at %.3f s: older than the pose trail (%llu dropped so far).", t,
            static_cast<unsigned long long>(droppedOutputs));
    }

    TrackingQualityEstimator &quality = *core->trackingQuality;
    out.status = quality.reportedStatus();
    // Tracking, but at a velocity and scale nothing has confirmed yet.
    if (out.status == 2 && scaleUnconfirmed()) out.status = 0;
    // Tracking, but at a velocity a knock of the IMU may have changed:
    // held until the accelerometer has judged the motion since.
    if (out.status == 2 && knockUnconfirmed()) out.status = 1;
    out.trackingQuality = quality.trackingQuality();
    // Until the world frame is aligned, a pose whose heading is still to be
    // found from the travelled path (or that SLAM has yet to place) is not
    // the one the session is configured to deliver.
    if (out.status == 2 && !globalFrameAligned
        && ((slamHandler && slamHandler->holdsTrackingForSlam()) || parameters->odometry.headingAlignmentByMotion)) {
        out.status = 1;
    }
    out.stationaryVisual = false;
    out.stationaryImu = ekf->isStationary();
    out.globalOutputEnabled = globalFrameAligned && !globalOutputWithheld;
}

void Session::fillPointCloud(std::vector<PointFeature> &cloud) {
    cloud.clear();
    if (!slamHandler || !coordinateTransformer) {
        cloud = framePointFeatures;
        return;
    }
    const std::unordered_map<int, int> &trackMap = slamHandler->mapPointIndex();
    for (const SlamMapPoint &point : slamHandler->mapPoints()) {
        float pixel[2] = {-1.0f, -1.0f};
        std::size_t index = 0;
        int camera = 0;
        const bool found = point.trackId >= 0 && trackStore.findObservation(point.trackId, pixel, index, camera);
        if (found && index == 0) continue; // the frame's own point covers it
        PointFeature feature;
        feature.id = point.trackId >= 0 ? point.trackId : -point.id;
        feature.status = 3;
        feature.pixelCoordinates = Eigen::Vector2f(pixel[0], pixel[1]);
        if (!found) feature.pixelCoordinates = Eigen::Vector2f(-1.0f, -1.0f);
        feature.position = point.position;
        cloud.push_back(feature);
    }
    for (const PointFeature &feature : framePointFeatures) {
        if (trackMap.count(feature.id) == 0) cloud.push_back(feature);
    }
    // In the frame of the output's pose.
    const Eigen::Matrix4d &toMap = coordinateTransformer->outputOdometryToMap;
    for (PointFeature &feature : cloud) {
        feature.position = toMap.topLeftCorner<3, 3>() * feature.position + toMap.block<3, 1>(0, 3);
    }
}

} // namespace odometry
} // namespace kelvaro
