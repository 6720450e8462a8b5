// From the newest keyframe of the VIO window to an odometry output.

#include "odometry/factor_graph/output_converter.hpp"

#include <vector>

#include "odometry/sync/output.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "odometry/factor_graph/vio_keyframe_creator.hpp"
#include "util/allocator.hpp"

namespace kelvaro {
namespace aft {
namespace {

Eigen::Vector4d outputOrientation(const slam::KeyFrame &kf) {
    const Eigen::Quaterniond &q = kf.pose.quaternion();
    return Eigen::Vector4d(q.w(), -q.x(), -q.y(), -q.z());
}

class OutputConverterImpl : public OutputConverter {
public:
    explicit OutputConverterImpl(const KeyFrameCreator &creator)
        : creator(creator), poseTrailPool("AFT SLAM pose trail store"), pointPool("AFT SLAM point cloud store") {}

    void reset(odometry::Output &output) override { output.reset(); }

    // Time, frame number, position and orientation are written in all cases, even after a failure.
    // The two early returns leave velocity, biases, trail and points as the output already held
    // them, so a caller that reuses an output has to call reset itself.
    void convert(const slam::Map &map, const slam::KeyFrame &kf, const VioSample &sample, bool optimised, bool failed,
        odometry::Output &output) override {
        output.time = kf.time;
        output.pose.time = kf.time;
        output.pose.frameNumber = kf.frameNumber;
        output.pose.position = kf.pose.translation();
        output.pose.orientation = outputOrientation(kf);
        // Failure is tested before `optimised`, so a keyframe with both flags set is reported as
        // Lost. This is also the one path that writes the tracking quality.
        if (failed) {
            output.status = static_cast<int>(Status::Lost);
            output.trackingQuality = 0;
            return;
        }
        if (!optimised) {
            output.status = static_cast<int>(Status::Uninitialized);
            return;
        }
        output.status = static_cast<int>(Status::Tracking);
        const std::int32_t id = static_cast<std::int32_t>(kf.id);
        // A keyframe without such a state still counts as Tracking; its velocity, biases and rates
        // are then left untouched.
        if (map.hasVelocityAndBiases(id)) {
            const slam::VelocityAndBiases &state = map.velocityAndBiases(id);
            const Eigen::Vector3d velocity(state.values[0], state.values[1], state.values[2]);
            const Eigen::Vector3d gyroscopeBias(state.values[3], state.values[4], state.values[5]);
            const Eigen::Vector3d accelerometerBias(state.values[6], state.values[7], state.values[8]);
            output.velocity = velocity;
            output.velocityCovariance.setZero();
            output.setAccelerometerAdditiveBias(accelerometerBias, Eigen::Vector3d::Zero());
            output.setGyroscopeAdditiveBias(gyroscopeBias, Eigen::Vector3d::Zero());
            // The state read here has additive biases alone, so the transform part is filled with
            // ones and zero covariance.
            output.setAccelerometerTransformBias(Eigen::Vector3d::Ones(), Eigen::Vector3d::Zero());
            const Eigen::Vector3d accelerometer(sample.accelerometer[0], sample.accelerometer[1], sample.accelerometer[2]);
            // Nothing but the bias is taken off, and the result stays in the sensor's axes, unlike
            // the angular velocity below: a reading of 9.9 with a bias of 0.1 gives 9.8.
            output.acceleration = (accelerometer - accelerometerBias).cast<float>();
            const Eigen::Vector3d gyroscope(sample.gyroscope[0], sample.gyroscope[1], sample.gyroscope[2]);
            // The body rate turned into the world: the keyframe's IMU-to-map rotation.
            output.angularVelocity = (kf.pose.quaternion() * (gyroscope - gyroscopeBias)).cast<float>();
        }

        // A pooled vector can still hold entries of an earlier output, hence the clear before
        // filling.
        std::shared_ptr<std::vector<odometry::Output::PoseTrailPose>> trail = poseTrailPool.next();
        trail->clear();
        for (const auto &entry : map.keyFramesNewestFirst()) {
            const slam::KeyFrame &other = entry.second;
            // Comparing ids as well as addresses also skips the newest keyframe when the caller
            // passes a copy of it.
            if (&other == &kf || other.id == kf.id) continue;
            odometry::Output::PoseTrailPose pose;
            pose.time = other.time;
            pose.frameNumber = other.frameNumber;
            pose.position = other.pose.translation();
            pose.orientation = outputOrientation(other);
            trail->push_back(pose);
        }
        output.poseTrail = trail;

        std::shared_ptr<std::vector<odometry::PointFeature>> points = pointPool.next();
        output.pointFeatures = points;
        points->clear();
        for (const slam::KeyFrameObservation &observation : map.observationsOf(id)) {
            const slam::MapPoint &point = map.mapPoint(static_cast<std::int32_t>(observation.mapPointId));
            const int track = creator.trackOfMapPoint(static_cast<int>(point.id));
            odometry::PointFeature feature;
            // Points without a positive track take their negated map point id, so the two kinds of
            // id cannot collide. Map point 57 on track 12 becomes feature 12 with status 1;
            // without a track it becomes -57 with status 3.
            feature.id = track > 0 ? track : -static_cast<int>(point.id);
            feature.status = feature.id > 0 ? 1 : 3;
            Eigen::Vector2f pixel(-1.0f, -1.0f);
            if (observation.pixels.empty()) continue;
            // The first observation alone gives the pixel, even when the keyframe saw the point
            // several times. Its x and y are not yet pixels: the camera model converts them, and a
            // point it cannot convert is left out of the output.
            const slam::PixelObservation &first = observation.pixels.front();
            if (!map.hasCamera(first.cameraId)) continue;
            const slam::Camera &camera = map.camera(first.cameraId);
            if (camera.model == nullptr || !camera.model->toPixel(Eigen::Vector2f(first.x, first.y), pixel)) continue;
            feature.pixelCoordinates = pixel;
            feature.position = point.position;
            points->push_back(feature);
        }
    }

    void keyFramePose(const slam::KeyFrame &kf, Eigen::Vector3d &position, Eigen::Vector4d &orientation) override {
        position = kf.pose.translation();
        orientation = outputOrientation(kf);
    }

private:
    // Held by reference, so the creator must outlive this converter.
    const KeyFrameCreator &creator;
    util::Allocator<std::vector<odometry::Output::PoseTrailPose>> poseTrailPool;
    util::Allocator<std::vector<odometry::PointFeature>> pointPool;
};

} // namespace

std::unique_ptr<OutputConverter> makeOutputConverter(
    const odometry::Parameters &, const KeyFrameCreator &keyFrameCreator) {
    return std::make_unique<OutputConverterImpl>(keyFrameCreator);
}

} // namespace aft
} // namespace kelvaro
