// The factor-graph keyframe creator: IMU propagation between keyframes,
// keyframe start with its IMU link, and completion from the frame.

#include "odometry/factor_graph/vio_keyframe_creator.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "aft/imu_preintegrator.hpp"
#include "aft/noise_parameters.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "slam/creation/map_point_creator.hpp"
#include "slam/creation/vio_map_point_creator.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {
namespace {

// The stereo partner of camera 0 for map-point creation.
constexpr int kFirstCameraPartner = 1;

ImuPose imuPoseOf(const util::SE3 &pose) {
    ImuPose out;
    for (int i = 0; i < 3; ++i) out.position[i] = pose.translation()[i];
    const Eigen::Quaterniond &q = pose.quaternion();
    out.orientation = {q.x(), q.y(), q.z(), q.w()};
    return out;
}

util::SE3 poseOf(const ImuPose &pose) {
    return util::SE3(Eigen::Vector3d(pose.position[0], pose.position[1], pose.position[2]),
        Eigen::Quaterniond(pose.orientation[3], pose.orientation[0], pose.orientation[1], pose.orientation[2]));
}

// The shortest rotation taking unit vector a onto unit vector b, in float;
// for nearly opposite vectors the axis is any direction orthogonal to a.
Eigen::Quaternionf shortestRotation(const Eigen::Vector3f &a, const Eigen::Vector3f &b) {
    const float c = a.dot(b);
    if (c < -0.99999f) {
        Eigen::Matrix<float, 2, 3> m;
        m << a.transpose(), b.transpose();
        const Eigen::JacobiSVD<Eigen::Matrix<float, 2, 3>> svd(m, Eigen::ComputeFullV);
        const Eigen::Vector3f axis = svd.matrixV().col(2);
        const float w = std::sqrt(std::max(0.0f, 0.5f * (1.0f + c)));
        const float s = std::sqrt(std::max(0.0f, 0.5f * (1.0f - c)));
        return Eigen::Quaternionf(w, s * axis.x(), s * axis.y(), s * axis.z());
    }
    return Eigen::Quaternionf::FromTwoVectors(a, b);
}

struct MapPointCreationHolder {
    int interval = 1;
    std::unique_ptr<slam::MapPointCreator> creator;
    std::int32_t lastKeyFrameId = -1;
    int calls = 0;
};

class KeyFrameCreatorImpl : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(std::uint32_t *nextMapPointId, const odometry::Parameters &parameters, bool vioSide,
        slam::DebugPublisher *debugPublisher)
        : parameters(parameters), noise(parameters), debugPublisher(debugPublisher), nextMapPointId(nextMapPointId),
          visualOnly(parameters.slam.slamIgnoreImu), vioSide(vioSide) {
        if (!visualOnly) preIntegrator = ImuPreIntegrator::create(noise);
        vioMapPointCreator = slam::VioMapPointCreator::create(nextMapPointId, parameters, vioSide ? 1 : 0);
    }

    bool addVioSample(slam::Map &map, const VioSample &sample) override {
        const bool previousStarted = keyFrameStarted;
        keyFrameStarted = false;
        const float dt = static_cast<float>(sample.time - lastSampleTime);
        lastSampleTime = sample.time;
        if (preIntegrator && lastKeyFrameId >= 0) {
            if (previousStarted) {
                const slam::KeyFrame &last = map.keyFrame(lastKeyFrameId, true);
                preIntegrator->reset(imuPoseOf(last.pose), map.velocityAndBiases(lastKeyFrameId).values);
            }
            // The readings at both ends of the interval, averaged: holding
            // either one over it is off by half the interval's change of rate
            // and specific force, more than the noise a keyframe interval
            // claims at datasheet noise levels.
            ImuSample imu;
            for (std::size_t i = 0; i < 3; ++i) {
                imu.angularVelocity[i] = 0.5f * (previousReading.angularVelocity[i] + sample.gyroscope[i]);
                imu.specificForce[i] = 0.5f * (previousReading.specificForce[i] + sample.accelerometer[i]);
            }
            rememberReading(sample);
            preIntegrator->propagate(dt, imu);
            if (!preIntegrator->hasCovariance()) return false;
        }
        rememberReading(sample);
        if (!sample.hasFrame) return false;

        const std::int32_t id = nextKeyFrameId++;
        keyFrameStarted = true;
        slam::KeyFrame &keyFrame = map.beginKeyFrame(id);
        keyFrame.time = sample.time;
        const Eigen::Quaterniond orientation(sample.orientation[3], sample.orientation[0], sample.orientation[1],
            sample.orientation[2]);
        keyFrame.pose =
            util::SE3(Eigen::Vector3d(sample.position[0], sample.position[1], sample.position[2]), orientation);
        keyFrame.vioPose = keyFrame.pose;
        keyFrame.frameNumber = -1;
        slam::KeyFrame *previous = lastKeyFrameId >= 0 ? map.findKeyFrame(lastKeyFrameId, true) : nullptr;
        if (previous != nullptr) map.setPreviousKeyFrame(id, lastKeyFrameId);

        if (!visualOnly) {
            map.addVelocityAndBiases(id).values.fill(0.0);
            if (previous != nullptr) {
                slam::KeyFrameLink link;
                link.kind = slam::KeyFrameLink::Kind::RecoveredImuFactor;
                preIntegrator->evaluateFactor(link.recoveredImuFactor);
                slam::swapKeyFrameLink(link, map.addLink(lastKeyFrameId, id));
                ImuPose predicted;
                VelocityBias predictedState{};
                preIntegrator->predict(predicted, predictedState);
                keyFrame.pose = poseOf(predicted);
                map.velocityAndBiases(id).values = predictedState;
            } else {
                if (!sample.gravityKnown) {
                    keyFrame.pose.quaternion() = initialKeyFrameOrientation(sample.accelerometer, orientation);
                }
                slam::KeyFramePrior anchor = slam::makeKeyFramePriorKind4();
                if (sample.velocityStd > 0) {
                    anchor.velocity = Eigen::Vector3d(sample.velocity[0], sample.velocity[1], sample.velocity[2]);
                    anchor.velocityStd = sample.velocityStd;
                    map.velocityAndBiases(id).velocity() = anchor.velocity;
                }
                if (sample.hasBiases) startFromBiases(sample, map.velocityAndBiases(id));
                map.addPrior(id) = anchor;
            }
        } else if (previous != nullptr) {
            keyFrame.pose = previous->pose;
        }
        keyFrame.vioPose = keyFrame.pose;
        lastKeyFrameId = id;
        return true;
    }

    void processKeyFrame(slam::Map &map, const slam::Slam::Input &input) override {
        slam::KeyFrame *keyFrame = map.pendingKeyFrame();
        KELVARO_ASSERT(keyFrame != nullptr && input.frameSet != nullptr, 161121);
        const tracker::FrameSet &frameSet = *input.frameSet;
        keyFrame->frameNumber = input.frameNumber;
        keyFrame->time = frameSet.time;
        const std::int32_t id = static_cast<std::int32_t>(keyFrame->id);
        if (parameters.odometry.visualStationarityUpdates && input.keyFrameCandidate && !visualOnly) {
            map.addPrior(id) = slam::makeKeyFramePriorKind2();
        }

        frameSet.getTrackerFrames(trackerFrames);
        addMissingCameras(map);
        slam::KeyFrameFeatures &features = map.addFeatures(id);
        features.kind = 2;
        if (parameters.slam.vioMapPoints) {
            vioMapPointCreator->createFromTracks(map, *keyFrame, trackToMapPoint, mapPointToTrack,
                features.associations, trackerFrames, input);
        }
        if (frameSet.hasDescriptors()) return;
        createMapPoints(map, *keyFrame, frameSet, &input.tracks,
            static_cast<int>(std::max(1u, parameters.slam.keyframeCandidateInterval)));
    }

    bool processSlamKeyFrame(slam::Map &map, const tracker::FrameSet &frameSet) override {
        frameSet.getTrackerFrames(trackerFrames);
        // The SLAM side takes the cameras from the frames; the VIO side keeps its own.
        if (!vioSide) {
            map.clearCameras();
            addMissingCameras(map);
        }
        if (map.keyFrameCount() == 0) return false;
        return createMapPoints(map, map.keyFramesNewestFirst().begin()->second, frameSet, nullptr, 1);
    }

    int trackOfMapPoint(int mapPointId) const override {
        const auto it = mapPointToTrack.find(mapPointId);
        return it == mapPointToTrack.end() ? -1 : it->second;
    }

private:
    // A diverged window's biases would start the next one off: none when
    // either is not finite; each only within its plausible range.
    void startFromBiases(const VioSample &sample, slam::VelocityAndBiases &state) const {
        const Eigen::Vector3d gyroscope(sample.gyroscopeBias[0], sample.gyroscopeBias[1], sample.gyroscopeBias[2]);
        const Eigen::Vector3d accelerometer(
            sample.accelerometerBias[0], sample.accelerometerBias[1], sample.accelerometerBias[2]);
        if (!gyroscope.allFinite() || !accelerometer.allFinite()) return;
        const odometry::ParametersMain &p = parameters.odometry;
        if (gyroscope.norm() <= kMaxStartBiasDeviations * p.initialGyroscopeBiasStd) state.gyroscopeBias() = gyroscope;
        if (accelerometer.norm() <= kMaxStartBiasDeviations * p.initialAccelerometerBiasStd) {
            state.accelerometerBias() = accelerometer;
        }
    }

    void rememberReading(const VioSample &sample) {
        previousReading.angularVelocity = sample.gyroscope;
        previousReading.specificForce = sample.accelerometer;
    }

    // Each camera of the current tracker frames that the map lacks: the
    // frame's camera model and IMU-to-camera pose, so that keyframe poses
    // are IMU poses.
    void addMissingCameras(slam::Map &map) {
        for (std::size_t i = 0; i < trackerFrames.size(); ++i) {
            const std::int32_t cameraId = static_cast<std::int32_t>(i);
            if (map.hasCamera(cameraId) || trackerFrames[i] == nullptr) continue;
            slam::Camera &camera = map.addCamera(cameraId);
            camera.id = static_cast<std::uint32_t>(cameraId);
            camera.model = slam::Camera::Model::wrap(parameters.slam.slamCameraModel, trackerFrames[i]->camera);
            camera.pose = util::SE3::fromMatrix(trackerFrames[i]->getImuToCamera());
        }
    }

    bool createMapPoints(slam::Map &map, const slam::KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
        const std::vector<tracker::Feature> *tracks, int interval) {
        if (!holder) {
            holder = std::make_unique<MapPointCreationHolder>();
            holder->interval = interval;
            holder->creator = slam::MapPointCreator::create(nextMapPointId, frameSet, parameters, debugPublisher);
        }
        const int count = holder->calls++;
        if (count % holder->interval != 0) return false;
        const slam::KeyFrame *reference = map.findKeyFrame(holder->lastKeyFrameId, true);
        if (reference == nullptr) reference = keyFrame.previous;
        const util::SE3 relative =
            reference != nullptr ? keyFrame.pose.inverse() * reference->pose : util::SE3();
        if (trackerFrames.empty() || trackerFrames[0] == nullptr) throw std::out_of_range("vector");
        const float focalLength = static_cast<float>(trackerFrames[0]->camera->getFocalLength());
        const std::int64_t created = holder->creator->createMapPoints(map, keyFrame, reference, frameSet, tracks,
            map.camera(0), focalLength, kFirstCameraPartner, trackToMapPoint, mapPointToTrack, relative, true, true);
        holder->lastKeyFrameId = static_cast<std::int32_t>(keyFrame.id);
        return created != 0;
    }

    const odometry::Parameters &parameters;
    slam::NoiseParameters noise;
    std::unique_ptr<ImuPreIntegrator> preIntegrator;
    std::unique_ptr<slam::VioMapPointCreator> vioMapPointCreator;
    std::unique_ptr<MapPointCreationHolder> holder;
    slam::DebugPublisher *debugPublisher;
    std::uint32_t *nextMapPointId;
    const bool visualOnly;
    const bool vioSide;
    std::int32_t nextKeyFrameId = 1;
    std::int32_t lastKeyFrameId = -1;
    double lastSampleTime = 0;
    ImuSample previousReading;
    bool keyFrameStarted = false;
    slam::TrackMapPointTable trackToMapPoint;
    slam::TrackMapPointTable mapPointToTrack;
    std::vector<tracker::FrameImpl *> trackerFrames;
};

} // namespace

Eigen::Quaterniond initialKeyFrameOrientation(
    const std::array<float, 3> &accelerometer, const Eigen::Quaterniond &sampleOrientation) {
    const Eigen::Vector3f up(0.0f, 0.0f, 1.0f);
    const Eigen::Vector3f measured = Eigen::Vector3f(accelerometer[0], accelerometer[1], accelerometer[2]).normalized();
    // World up onto the measured up: a world-to-IMU rotation.
    const Eigen::Quaternionf q1 = shortestRotation(up, measured);
    // M = R(first)^T R(second) with first the sample's world-to-IMU rotation.
    const Eigen::Matrix3d first = sampleOrientation.conjugate().toRotationMatrix();
    const Eigen::Matrix3d second = q1.cast<double>().toRotationMatrix();
    const Eigen::Matrix3d M = first.transpose() * second;
    const double yaw = std::atan2(M(1, 0) - M(0, 1), M(0, 0) + M(1, 1));
    const Eigen::Quaterniond r = q1.cast<double>() * Eigen::Quaterniond(Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()));
    return r.conjugate();
}

std::unique_ptr<KeyFrameCreator> makeKeyFrameCreator(std::uint32_t *nextMapPointId,
    const odometry::Parameters &parameters, bool vioSide, slam::DebugPublisher *debugPublisher) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, parameters, vioSide, debugPublisher);
}

} // namespace aft
} // namespace kelvaro
