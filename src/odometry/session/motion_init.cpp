#include "odometry/session/motion_init.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "aft/imu_preintegrator.hpp"
#include "aft/noise_parameters.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/session/vio_init.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/track.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

MotionInit::~MotionInit() = default;

namespace {

// Stillness: seconds of IMU judged, allowed spread in white-noise deviations,
// and floors for sensors quieter than their motion's vibration.
constexpr double STILLNESS_WINDOW_SECONDS = 0.25;
constexpr double STILL_NOISE_MULTIPLE = 3.0;
constexpr double GYROSCOPE_DEVIATION_FLOOR = 0.01; // rad/s
constexpr double GYROSCOPE_MEAN_FLOOR = 0.03;      // rad/s, above ordinary biases
constexpr double GYROSCOPE_MEAN_BIAS_MULTIPLE = 5.0;

// Seconds of frames before the start is judged.
constexpr double DECISION_SECONDS = 0.2;
// Tracks compared between the first and the newest frame below which the
// images give no evidence either way.
constexpr std::size_t MIN_STILLNESS_TRACKS = 10;
// Alignment windows: least span with stereo and with one camera, longest
// span kept (older frames slide out).
constexpr double STEREO_MIN_SECONDS = 0.3;
constexpr double MONO_MIN_SECONDS = 1.5;
constexpr double MAX_WINDOW_SECONDS = 2.5;
// A moving start that has found no alignment after this long starts from
// gravity alone.
constexpr double GIVE_UP_SECONDS = 6.0;
// Features whose views are less than about a third of a degree apart carry
// no depth.
constexpr double MIN_PARALLAX_EIGENVALUE_RATIO = 3e-5;
constexpr std::size_t MIN_FEATURES = 15;
// Robust passes of the alignment; bearing errors beyond this many robust
// deviations (and at least the floor) drop the view.
constexpr int ALIGNMENT_PASSES = 3;
constexpr double OUTLIER_DEVIATIONS = 4.0;
constexpr double OUTLIER_FLOOR = 0.003; // radians
constexpr double MIN_DISTANCE = 0.2;    // metres, in the weights
// Gauss-Newton steps keeping the gravity vector on its sphere.
constexpr int GRAVITY_STEPS = 4;
// Acceptance: the unconstrained gravity length within this fraction of the
// true one, and the predicted deviations of tilt and velocity (the residuals'
// spread inflated for the correlation of a track's errors over its frames).
// On the sample recordings the tilt error of an accepted solution stays
// within about four times the predicted deviation; the unmodelled biases
// need the one-camera window of a second and a half.
constexpr double STEREO_GRAVITY_TOLERANCE = 0.05;
constexpr double MONO_GRAVITY_TOLERANCE = 0.1;
constexpr double CORRELATION_INFLATION = 10.0; // on variances
constexpr double MAX_TILT_SIGMA = 0.004;       // radians
constexpr double MAX_VELOCITY_SIGMA = 0.05;    // m/s
// Velocity deviation handed to the filter at least.
constexpr double MIN_START_VELOCITY_SIGMA = 0.02; // m/s

Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

Eigen::Matrix3d rotationExp(const Eigen::Vector3d &w) {
    const double angle = w.norm();
    if (angle < 1e-12) return Eigen::Matrix3d::Identity() + skew(w);
    return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

// Two unit vectors perpendicular to n and to each other.
Eigen::Matrix<double, 3, 2> tangentBasis(const Eigen::Vector3d &n) {
    const Eigen::Vector3d helper = std::abs(n.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
    const Eigen::Vector3d b1 = n.cross(helper).normalized();
    Eigen::Matrix<double, 3, 2> b;
    b.col(0) = b1;
    b.col(1) = n.cross(b1);
    return b;
}

aft::ImuSample toAftSample(const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
    aft::ImuSample s;
    for (int i = 0; i < 3; ++i) {
        s.angularVelocity[i] = static_cast<float>(gyroscope(i));
        s.specificForce[i] = static_cast<float>(accelerometer(i));
    }
    return s;
}

Eigen::Matrix3d aftRotation(const std::array<double, 4> &q) {
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix();
}

} // namespace

StillnessTest::StillnessTest(const Parameters &parameters)
    : gyroscopeNoise(parameters.odometry.gyroscopeNoise),
      accelerometerNoise(parameters.odometry.accelerometerNoise),
      accelerometerDeviationFloor(parameters.odometry.stationarityTestMaxStd),
      gyroscopeMeanLimit(std::max(
          GYROSCOPE_MEAN_FLOOR, GYROSCOPE_MEAN_BIAS_MULTIPLE * parameters.odometry.initialGyroscopeBiasStd)) {}

void StillnessTest::addSample(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
    if (!std::isfinite(time) || !gyroscope.allFinite() || !accelerometer.allFinite()) return;
    if (!samples.empty() && time <= samples.back().time) return;
    samples.push_back({time, gyroscope, accelerometer});
    while (samples.size() > 2 && time - samples[1].time >= STILLNESS_WINDOW_SECONDS) samples.pop_front();
}

bool StillnessTest::hasWindow() const {
    return samples.size() >= 3 && samples.back().time - samples.front().time >= 0.999 * STILLNESS_WINDOW_SECONDS;
}

bool StillnessTest::isStill() const {
    if (!hasWindow()) return false;
    const double n = static_cast<double>(samples.size());
    const double rate = (n - 1) / (samples.back().time - samples.front().time);
    Eigen::Vector3d gyroscopeMean = Eigen::Vector3d::Zero(), accelerometerMean = Eigen::Vector3d::Zero();
    for (const Sample &s : samples) {
        gyroscopeMean += s.gyroscope / n;
        accelerometerMean += s.accelerometer / n;
    }
    Eigen::Vector3d gyroscopeSquares = Eigen::Vector3d::Zero(), accelerometerSquares = Eigen::Vector3d::Zero();
    for (const Sample &s : samples) {
        gyroscopeSquares += (s.gyroscope - gyroscopeMean).cwiseAbs2();
        accelerometerSquares += (s.accelerometer - accelerometerMean).cwiseAbs2();
    }
    const double gyroscopeLimit =
        std::max(GYROSCOPE_DEVIATION_FLOOR, STILL_NOISE_MULTIPLE * gyroscopeNoise * std::sqrt(rate));
    const double accelerometerLimit =
        std::max(accelerometerDeviationFloor, STILL_NOISE_MULTIPLE * accelerometerNoise * std::sqrt(rate));
    const Eigen::Vector3d gyroscopeDeviation = (gyroscopeSquares / (n - 1)).cwiseSqrt();
    const Eigen::Vector3d accelerometerDeviation = (accelerometerSquares / (n - 1)).cwiseSqrt();
    return gyroscopeDeviation.maxCoeff() < gyroscopeLimit && accelerometerDeviation.maxCoeff() < accelerometerLimit
        && gyroscopeMean.norm() < gyroscopeMeanLimit;
}

void StillnessTest::clear() { samples.clear(); }

namespace {

struct ImuRecord {
    double time;
    Eigen::Vector3d gyroscope;
    Eigen::Vector3d accelerometer;
};

// One view of a track: unit ray in its camera.
struct View {
    int trackId;
    int camera;
    Eigen::Vector3d ray;
};

// A camera of the rig: IMU-to-camera rotation and the optical centre in the
// IMU frame.
struct RigCamera {
    Eigen::Matrix3d imuToCamera;
    Eigen::Vector3d centre;
};

struct FrameRecord {
    double time = 0;
    std::vector<View> views;
    std::vector<RigCamera> cameras;
};

// A view in the window's first IMU frame: direction, and the part of the
// camera centre the IMU measures (pre-integrated position and lever arm).
struct AlignmentView {
    Eigen::Vector3d direction;
    Eigen::Vector3d knownCentre;
    double dt; // seconds after the window's first frame
    double weight = 1;
    bool inlier = true;
};

struct Alignment {
    Eigen::Vector3d velocity;  // at the first frame, first IMU frame
    Eigen::Vector3d gravity;   // first IMU frame
    Eigen::Matrix<double, 5, 5> covariance; // velocity and the gravity's two tangent angles (times g)
    Eigen::Matrix<double, 3, 2> tangent;
    double unconstrainedGravityNorm = 0;
    std::size_t features = 0;
};

class MotionInitImplementation;

// Optical-flow prediction from the gyroscope alone: the device turns about
// a fixed point, features at the assumed depth.
class GyroscopeFlowPredictor : public OpticalFlowPredictorCallbacks {
public:
    explicit GyroscopeFlowPredictor(const MotionInitImplementation &owner) : owner(owner) {}
    bool isActive() const override;
    Eigen::Matrix4d cameraPoseNow(const Eigen::Matrix4d &imuToCamera) const override;
    Eigen::Matrix4d cameraPoseAtTrailStart(const Eigen::Matrix4d &imuToCamera) const override;
    bool predictTrackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override { return false; }

private:
    const MotionInitImplementation &owner;
};

Eigen::Matrix4d cameraToWorldOf(const Eigen::Matrix3d &imuToWorld, const Eigen::Matrix4d &imuToCamera) {
    const Eigen::Matrix3d a = imuToCamera.topLeftCorner<3, 3>();
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = imuToWorld * a.transpose();
    pose.topRightCorner<3, 1>() = imuToWorld * (-a.transpose() * imuToCamera.topRightCorner<3, 1>());
    return pose;
}

class MotionInitImplementation : public MotionInit {
public:
    MotionInitImplementation(const Parameters &parameters, bool waitForTracks)
        : parameters(&parameters), waitForTracks(waitForTracks), stillness(parameters), flow(*this) {
        slam::NoiseParameters withGravity;
        withGravity.gravityMagnitude = static_cast<float>(parameters.odometry.gravityMagnitude);
        propagator = aft::ImuPreIntegrator::create(withGravity);
    }

    void addImuSample(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) override {
        if (!std::isfinite(time) || !gyroscope.allFinite() || !accelerometer.allFinite()) return;
        if (!imu.empty() && time <= imu.back().time) return;
        stillness.addSample(time, gyroscope, accelerometer);
        if (!imu.empty()) runningRotation = runningRotation * rotationExp(gyroscope * (time - imu.back().time));
        imu.push_back({time, gyroscope, accelerometer});
        // Keep what the window (or, before frames, the stillness test) needs.
        const double keepFrom = frames.empty() ? time - 2 * STILLNESS_WINDOW_SECONDS : frames.front().time;
        while (imu.size() > 2 && imu[1].time <= keepFrom) imu.pop_front();
    }

    void addFrame(double time, const std::vector<tracker::Feature> &tracks,
        const std::vector<tracker::FrameImpl *> &trackerFrames) override {
        if (!std::isfinite(time) || (!frames.empty() && time <= frames.back().time)) return;
        FrameRecord record;
        record.time = time;
        for (const tracker::FrameImpl *frame : trackerFrames) {
            RigCamera camera{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
            if (frame) {
                const Eigen::Matrix4d &T = frame->getImuToCamera();
                camera.imuToCamera = T.topLeftCorner<3, 3>();
                camera.centre = -camera.imuToCamera.transpose() * T.topRightCorner<3, 1>();
            }
            record.cameras.push_back(camera);
        }
        for (const tracker::Feature &track : tracks) {
            for (int v = 0; v < 2; ++v) {
                if (!tracker::isTracked(track.status[v])) continue;
                const int c = track.camera[v];
                if (c < 0 || static_cast<std::size_t>(c) >= trackerFrames.size()) continue;
                const tracker::FrameImpl *frame = trackerFrames[static_cast<std::size_t>(c)];
                if (!frame || !frame->camera) continue;
                Eigen::Vector3d ray;
                const Eigen::Vector2d pixel(track.point[v].x, track.point[v].y);
                if (!frame->camera->pixelToRay(pixel, ray) || !ray.allFinite() || !(ray.norm() > 0)) continue;
                record.views.push_back({track.id, c, ray.normalized()});
            }
        }
        // Waiting for the view to return: the alignment spans only frames
        // with tracks, or the frames before it would stretch its window
        // over time it saw nothing of.
        if (waitForTracks && record.views.size() < MIN_FEATURES) frames.clear();
        frames.push_back(std::move(record));
        previousFrameRotation = runningRotation;
        hasPreviousFrame = true;
        // Slide the window; an aligned state keeps the frame it was found at.
        while (frames.size() > 2 && time - frames[1].time >= MAX_WINDOW_SECONDS
            && !(aligned && frames.front().time >= alignedTime)) {
            frames.pop_front();
        }
        judge(time);
    }

    StartMotion startMotion() const override { return decision; }

    bool state(MotionStartState &out) const override {
        if (decision != StartMotion::MOVING || !aligned || imu.empty()) return false;
        // Dead reckoning from the aligned frame to the newest sample.
        aft::ImuPose pose;
        const Eigen::Quaterniond imuToWorld(alignedImuToWorld);
        pose.orientation = {imuToWorld.x(), imuToWorld.y(), imuToWorld.z(), imuToWorld.w()};
        aft::VelocityBias velocityBias{};
        for (int i = 0; i < 3; ++i) velocityBias[static_cast<std::size_t>(i)] = alignedVelocity(i);
        propagator->reset(pose, velocityBias);
        double previous = alignedTime;
        for (const ImuRecord &r : imu) {
            if (r.time <= alignedTime) continue;
            propagator->propagate(r.time - previous, toAftSample(r.gyroscope, r.accelerometer));
            previous = r.time;
        }
        aft::ImuPose end;
        aft::VelocityBias endVelocityBias;
        propagator->predict(end, endVelocityBias);
        const Eigen::Matrix3d worldToImu = aftRotation(end.orientation).transpose();
        out.time = previous;
        out.orientation = rotationMatrixToQuaternion(worldToImu);
        out.velocity = Eigen::Vector3d(endVelocityBias[0], endVelocityBias[1], endVelocityBias[2]);
        out.velocitySigma = alignedVelocitySigma;
        out.tiltSigma = alignedTiltSigma;
        return out.orientation.allFinite() && out.velocity.allFinite();
    }

    const OpticalFlowPredictorCallbacks &flowPredictor() const override { return flow; }

    bool flowActive() const { return hasPreviousFrame; }
    const Eigen::Matrix3d &currentRotation() const { return runningRotation; }
    const Eigen::Matrix3d &previousRotation() const { return previousFrameRotation; }

private:
    // Until an alignment succeeds the judgement follows the newest
    // DECISION_SECONDS (a start that waits for other inputs may begin still
    // and then move).
    void judge(double time) {
        if (aligned || decision == StartMotion::UNALIGNED) return;
        if (time - frames.front().time < DECISION_SECONDS || !stillness.hasWindow()) return;
        const bool still = stillness.isStill() && imagesStill(time);
        if (still) {
            decision = StartMotion::STILL;
            return;
        }
        // Frames without tracks (a blank view, an input the tracker gives
        // nothing for) cannot be aligned: no reason to wait, unless the
        // owner would rather wait for the view to return than start blind.
        if (frames.back().views.size() < MIN_FEATURES) {
            if (!waitForTracks) decision = StartMotion::UNALIGNED;
            return;
        }
        if (decision != StartMotion::MOVING) movingSince = time;
        decision = StartMotion::MOVING;
        if (align()) return;
        if (time - movingSince > GIVE_UP_SECONDS) {
            decision = StartMotion::UNALIGNED;
            util::warn("The device moved from the start and its motion could not be aligned with the IMU; "
                       "starting from the accelerometer's gravity direction.");
        }
    }

    // The newest frame and the last one at least DECISION_SECONDS older see
    // their common tracks in the same directions (or share too few tracks to
    // tell).
    bool imagesStill(double time) const {
        std::size_t i = frames.size() - 1;
        while (i > 0 && time - frames[i].time < DECISION_SECONDS) --i;
        const FrameRecord &first = frames[i];
        const FrameRecord &last = frames.back();
        std::unordered_map<long long, Eigen::Vector3d> firstRays;
        for (const View &v : first.views) firstRays[key(v)] = v.ray;
        const double minDot = std::cos(parameters->tracker.visualStationarityMaxAngle * M_PI / 180.0);
        std::size_t common = 0, still = 0;
        for (const View &v : last.views) {
            const auto found = firstRays.find(key(v));
            if (found == firstRays.end()) continue;
            ++common;
            if (found->second.dot(v.ray) >= minDot) ++still;
        }
        if (common < MIN_STILLNESS_TRACKS) return true;
        return static_cast<double>(still)
            >= parameters->tracker.visualStationarityStillTrackRatio * static_cast<double>(common);
    }

    static long long key(const View &v) { return static_cast<long long>(v.trackId) * 16 + v.camera; }

    // Views of more than one camera in the newest frame.
    bool stereoRig() const {
        const std::vector<View> &views = frames.back().views;
        for (const View &v : views) {
            if (v.camera != views.front().camera) return true;
        }
        return false;
    }

    // Pre-integration (gravity left out) from the first frame of the window
    // to every frame: rotation to the first IMU frame, position and velocity
    // changes. Trapezoidal steps (rates averaged over the step, forces turned
    // with the rotations at both ends): first-order steps are a degree off in
    // the gravity direction on fast motion at 200 Hz. False when the IMU does
    // not cover the frames.
    bool preIntegrate(std::vector<Eigen::Matrix3d> &rotations, std::vector<Eigen::Vector3d> &positions,
        std::vector<Eigen::Vector3d> &velocities) const {
        rotations.assign(frames.size(), Eigen::Matrix3d::Identity());
        positions.assign(frames.size(), Eigen::Vector3d::Zero());
        velocities.assign(frames.size(), Eigen::Vector3d::Zero());
        const double start = frames.front().time;
        std::size_t i = 0;
        while (i + 1 < imu.size() && imu[i + 1].time <= start + 1e-9) ++i;
        if (imu.empty() || imu[i].time > start + 1e-9) return false;
        Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
        Eigen::Vector3d position = Eigen::Vector3d::Zero(), velocity = Eigen::Vector3d::Zero();
        Eigen::Vector3d force = imu[i].accelerometer;
        std::size_t k = 1;
        for (++i; i < imu.size() && k < frames.size(); ++i) {
            const ImuRecord &a = imu[i - 1];
            const ImuRecord &b = imu[i];
            const double dt = b.time - a.time;
            const Eigen::Matrix3d next = rotation * rotationExp(0.5 * (a.gyroscope + b.gyroscope) * dt);
            const Eigen::Vector3d nextForce = next * b.accelerometer;
            const Eigen::Vector3d nextVelocity = velocity + 0.5 * (force + nextForce) * dt;
            position += 0.5 * (velocity + nextVelocity) * dt;
            velocity = nextVelocity;
            rotation = next;
            force = nextForce;
            while (k < frames.size() && frames[k].time <= b.time + 1e-9) {
                rotations[k] = rotation;
                positions[k] = position;
                velocities[k] = velocity;
                ++k;
            }
        }
        return k >= frames.size();
    }

    bool align() {
        const bool stereo = stereoRig();
        const double span = frames.back().time - frames.front().time;
        if (span < (stereo ? STEREO_MIN_SECONDS : MONO_MIN_SECONDS)) return false;
        std::vector<Eigen::Matrix3d> rotations;
        std::vector<Eigen::Vector3d> positions, velocities;
        if (!preIntegrate(rotations, positions, velocities)) return false;

        // Every view in the first IMU frame, grouped by track.
        std::unordered_map<int, std::vector<AlignmentView>> tracks;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const FrameRecord &f = frames[k];
            for (const View &v : f.views) {
                if (static_cast<std::size_t>(v.camera) >= f.cameras.size()) continue;
                const RigCamera &camera = f.cameras[static_cast<std::size_t>(v.camera)];
                AlignmentView a;
                a.direction = (rotations[k] * camera.imuToCamera.transpose() * v.ray).normalized();
                a.knownCentre = positions[k] + rotations[k] * camera.centre;
                a.dt = f.time - frames.front().time;
                tracks[v.trackId].push_back(a);
            }
        }

        const double g = parameters->odometry.gravityMagnitude;
        Alignment result;
        bool solved = false;
        for (int pass = 0; pass < ALIGNMENT_PASSES; ++pass) {
            if (!solve(tracks, g, result)) return false;
            solved = true;
            if (pass + 1 < ALIGNMENT_PASSES) reweight(tracks, result);
        }
        if (!solved || result.features < MIN_FEATURES) return false;
        const double tolerance = stereo ? STEREO_GRAVITY_TOLERANCE : MONO_GRAVITY_TOLERANCE;
        if (std::abs(result.unconstrainedGravityNorm / g - 1) > tolerance) return false;

        // State at the newest frame.
        const double dt = span;
        const std::size_t last = frames.size() - 1;
        const Eigen::Vector3d velocity = result.velocity + result.gravity * dt + velocities[last];
        Eigen::Matrix<double, 3, 5> velocityJacobian;
        velocityJacobian << Eigen::Matrix3d::Identity(), dt * result.tangent;
        const Eigen::Matrix3d velocityCovariance =
            velocityJacobian * result.covariance * velocityJacobian.transpose();
        const double velocitySigma = std::sqrt(std::max(0.0, velocityCovariance.eigenvalues().real().maxCoeff()));
        const Eigen::Matrix2d tiltCovariance = result.covariance.bottomRightCorner<2, 2>() / (g * g);
        const double tiltSigma = std::sqrt(std::max(0.0, tiltCovariance.eigenvalues().real().maxCoeff()));
        if (!(tiltSigma < MAX_TILT_SIGMA) || !(velocitySigma < MAX_VELOCITY_SIGMA)) return false;

        const std::optional<Eigen::Vector4d> q0 = gravityOrientation(-result.gravity);
        if (!q0) return false;
        const Eigen::Matrix3d worldToFirst = quaternionToRotationMatrix(*q0);
        alignedImuToWorld = worldToFirst.transpose() * rotations[last];
        alignedVelocity = worldToFirst.transpose() * velocity;
        alignedTime = frames.back().time;
        alignedVelocitySigma = std::max(MIN_START_VELOCITY_SIGMA, velocitySigma);
        alignedTiltSigma = tiltSigma;
        if (!alignedImuToWorld.allFinite() || !alignedVelocity.allFinite()) return false;
        aligned = true;
        return true;
    }

    // One weighted least-squares solve of the bearing constraints
    //   d × (X_j − (v0 dt + ½ g0 dt² + c)) = 0
    // for every view (direction d, IMU-measured centre part c) of every
    // track j, over the track points X_j, the first frame's velocity v0 and
    // gravity g0 in the first IMU frame. The points are eliminated per track
    // (Schur complement); the gravity is then held at its known length.
    bool solve(const std::unordered_map<int, std::vector<AlignmentView>> &tracks, double g, Alignment &out) {
        using Matrix6 = Eigen::Matrix<double, 6, 6>;
        using Vector6 = Eigen::Matrix<double, 6, 1>;
        Matrix6 S = Matrix6::Zero();
        Vector6 r = Vector6::Zero();
        double constant = 0;
        std::size_t features = 0, views = 0;
        eliminated.clear();
        for (const auto &entry : tracks) {
            Eigen::Matrix3d hxx = Eigen::Matrix3d::Zero();
            Eigen::Matrix<double, 3, 6> hxt = Eigen::Matrix<double, 3, 6>::Zero();
            Eigen::Vector3d bx = Eigen::Vector3d::Zero();
            Matrix6 htt = Matrix6::Zero();
            Vector6 bt = Vector6::Zero();
            double cc = 0;
            std::size_t count = 0;
            for (const AlignmentView &v : entry.second) {
                if (!v.inlier) continue;
                const Eigen::Matrix3d m = v.weight * v.weight * (Eigen::Matrix3d::Identity() - v.direction * v.direction.transpose());
                Eigen::Matrix<double, 3, 6> j;
                j << v.dt * Eigen::Matrix3d::Identity(), 0.5 * v.dt * v.dt * Eigen::Matrix3d::Identity();
                hxx += m;
                hxt -= m * j;
                bx += m * v.knownCentre;
                htt += j.transpose() * m * j;
                bt -= j.transpose() * m * v.knownCentre;
                cc += v.knownCentre.dot(m * v.knownCentre);
                ++count;
            }
            if (count < 2) continue;
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(hxx);
            const Eigen::Vector3d lambda = eigen.eigenvalues();
            if (!(lambda(0) > MIN_PARALLAX_EIGENVALUE_RATIO * lambda(2))) continue;
            const Eigen::Matrix3d hxxInverse = eigen.eigenvectors() * lambda.cwiseInverse().asDiagonal()
                * eigen.eigenvectors().transpose();
            S += htt - hxt.transpose() * hxxInverse * hxt;
            r += bt - hxt.transpose() * hxxInverse * bx;
            constant += cc - bx.dot(hxxInverse * bx);
            eliminated.push_back({entry.first, hxxInverse, hxt, bx});
            ++features;
            views += count;
        }
        if (features < 3) return false;
        const Eigen::LDLT<Matrix6> ldlt(S);
        if (ldlt.info() != Eigen::Success) return false;
        const Vector6 free = ldlt.solve(r);
        if (!free.allFinite()) return false;
        out.unconstrainedGravityNorm = free.tail<3>().norm();

        // Gravity of length g: theta = [v0; g n + B w], Gauss-Newton on w.
        Eigen::Vector3d n = free.tail<3>().norm() > 0.3 * g ? Eigen::Vector3d(free.tail<3>().normalized())
                                                             : meanAccelerometerDown();
        Eigen::Matrix<double, 5, 1> reduced = Eigen::Matrix<double, 5, 1>::Zero();
        Eigen::Matrix<double, 3, 2> basis = tangentBasis(n);
        Eigen::Matrix<double, 5, 5> reducedS;
        for (int step = 0; step < GRAVITY_STEPS; ++step) {
            basis = tangentBasis(n);
            Eigen::Matrix<double, 6, 5> T = Eigen::Matrix<double, 6, 5>::Zero();
            T.topLeftCorner<3, 3>().setIdentity();
            T.bottomRightCorner<3, 2>() = basis;
            Vector6 offset = Vector6::Zero();
            offset.tail<3>() = g * n;
            reducedS = T.transpose() * S * T;
            const Eigen::Matrix<double, 5, 1> reducedR = T.transpose() * (r - S * offset);
            reduced = reducedS.ldlt().solve(reducedR);
            if (!reduced.allFinite()) return false;
            n = (g * n + basis * reduced.tail<2>()).normalized();
        }
        out.velocity = reduced.head<3>();
        out.gravity = g * n;
        out.tangent = basis;
        out.features = features;

        // Residual spread for the covariance: the weighted residuals are
        // bearing errors in radians.
        Vector6 theta;
        theta << out.velocity, out.gravity;
        const double cost = std::max(0.0, theta.dot(S * theta) - 2 * theta.dot(r) + constant);
        const double dof = 2.0 * static_cast<double>(views) - 3.0 * static_cast<double>(features) - 5.0;
        if (!(dof > 0)) return false;
        const double variance = CORRELATION_INFLATION * cost / dof;
        const Eigen::Matrix<double, 5, 5> inverse = reducedS.inverse();
        if (!inverse.allFinite()) return false;
        out.covariance = variance * inverse;
        // Track points for the next pass's weights and outlier test:
        // X_j = H_XX⁻¹ (b_X − H_Xθ θ).
        currentPoints.clear();
        for (const EliminatedTrack &e : eliminated) {
            currentPoints[e.trackId] = e.pointInverse * (e.pointRight - e.pointByMotion * theta);
        }
        return true;
    }

    // Weights 1 / distance (so residuals are angles) and outlier views out.
    void reweight(std::unordered_map<int, std::vector<AlignmentView>> &tracks, const Alignment &a) {
        std::vector<double> errors;
        for (auto &entry : tracks) {
            const auto point = currentPoints.find(entry.first);
            for (AlignmentView &v : entry.second) {
                if (point == currentPoints.end()) {
                    v.inlier = false;
                    continue;
                }
                const Eigen::Vector3d centre = v.dt * a.velocity + 0.5 * v.dt * v.dt * a.gravity + v.knownCentre;
                const Eigen::Vector3d toPoint = point->second - centre;
                const double distance = toPoint.norm();
                if (!(toPoint.dot(v.direction) > 0) || !(distance > 0)) {
                    v.inlier = false;
                    continue;
                }
                v.weight = 1.0 / std::max(MIN_DISTANCE, distance);
                if (v.inlier) errors.push_back(v.direction.cross(toPoint / distance).norm());
            }
        }
        if (errors.empty()) return;
        std::vector<double> sorted = errors;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
        const double robustDeviation = 1.4826 * sorted[sorted.size() / 2];
        const double limit = std::max(OUTLIER_FLOOR, OUTLIER_DEVIATIONS * robustDeviation);
        for (auto &entry : tracks) {
            const auto point = currentPoints.find(entry.first);
            if (point == currentPoints.end()) continue;
            for (AlignmentView &v : entry.second) {
                if (!v.inlier) continue;
                const Eigen::Vector3d centre = v.dt * a.velocity + 0.5 * v.dt * v.dt * a.gravity + v.knownCentre;
                const Eigen::Vector3d toPoint = (point->second - centre).normalized();
                if (v.direction.cross(toPoint).norm() > limit) v.inlier = false;
            }
        }
    }

    // Gravity direction in the first IMU frame as the accelerometer sees it
    // near the first frame (the starting guess when the solve gives none).
    Eigen::Vector3d meanAccelerometerDown() const {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const ImuRecord &r : imu) {
            if (r.time > frames.front().time + STILLNESS_WINDOW_SECONDS) break;
            sum += r.accelerometer;
        }
        return sum.norm() > 0 ? Eigen::Vector3d(-sum.normalized()) : Eigen::Vector3d(0, 0, -1);
    }

    const Parameters *parameters;
    const bool waitForTracks;
    StillnessTest stillness;
    GyroscopeFlowPredictor flow;
    std::unique_ptr<aft::ImuPreIntegrator> propagator;
    std::deque<ImuRecord> imu;
    std::deque<FrameRecord> frames;
    // A track's part of the normal equations kept from its elimination.
    struct EliminatedTrack {
        int trackId;
        Eigen::Matrix3d pointInverse;                   // H_XX⁻¹
        Eigen::Matrix<double, 3, 6> pointByMotion;      // H_Xθ
        Eigen::Vector3d pointRight;                     // b_X
    };
    std::vector<EliminatedTrack> eliminated;
    std::unordered_map<int, Eigen::Vector3d> currentPoints;
    StartMotion decision = StartMotion::UNDECIDED;
    double movingSince = 0;
    bool aligned = false;
    double alignedTime = 0;
    Eigen::Matrix3d alignedImuToWorld = Eigen::Matrix3d::Identity();
    Eigen::Vector3d alignedVelocity = Eigen::Vector3d::Zero();
    double alignedVelocitySigma = 0;
    double alignedTiltSigma = 0;
    // Gyroscope-integrated rotation (IMU to the first sample's frame), now
    // and at the last frame, for the flow prediction.
    Eigen::Matrix3d runningRotation = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d previousFrameRotation = Eigen::Matrix3d::Identity();
    bool hasPreviousFrame = false;
};

bool GyroscopeFlowPredictor::isActive() const { return owner.flowActive(); }

Eigen::Matrix4d GyroscopeFlowPredictor::cameraPoseNow(const Eigen::Matrix4d &imuToCamera) const {
    return cameraToWorldOf(owner.currentRotation(), imuToCamera);
}

Eigen::Matrix4d GyroscopeFlowPredictor::cameraPoseAtTrailStart(const Eigen::Matrix4d &imuToCamera) const {
    return cameraToWorldOf(owner.previousRotation(), imuToCamera);
}

} // namespace

std::unique_ptr<MotionInit> createMotionInit(const Parameters &parameters, bool waitForTracks) {
    return std::make_unique<MotionInitImplementation>(parameters, waitForTracks);
}

} // namespace odometry
} // namespace kelvaro
