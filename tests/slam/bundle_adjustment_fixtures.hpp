#ifndef KELVARO_TESTS_SLAM_BUNDLE_ADJUSTMENT_FIXTURES_HPP
#define KELVARO_TESTS_SLAM_BUNDLE_ADJUSTMENT_FIXTURES_HPP

// Rendered maps for the optimisation tests: the true map, the same map with
// keyframes and points moved off the truth, and the measures the tests
// compare (pose errors, reprojection RMS, every value of a map bit by bit).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "support/synthetic_map.hpp"

namespace kelvaro {
namespace ba_test {

constexpr double kFocalLength = 400.0; // of the rendered camera, pixels
constexpr double kPixelNoise = 0.5;    // injected observation noise, pixels
constexpr double kStereoBaseline = 0.075;

inline test::SyntheticMapSettings stereoSettings(int keyFrames, double pixelNoise = kPixelNoise) {
    test::SyntheticMapSettings settings;
    settings.keyFrames = keyFrames;
    settings.stereoBaseline = kStereoBaseline;
    settings.velocities = false;
    settings.observeLaterPoints = true;
    settings.pixelNoise = pixelNoise;
    return settings;
}

// The configuration the optimisation tests start from: the map optimiser
// weighs residuals with the noise actually injected.
inline odometry::Parameters noiseMatchedParameters() {
    odometry::Parameters parameters;
    parameters.slam.slamVisualNoise = static_cast<float>(kPixelNoise / kFocalLength);
    return parameters;
}

inline void perturb(slam::Map &map, std::int32_t keep, double metres, double degrees, double pointMetres) {
    test::perturbMap(map, keep, metres, degrees, pointMetres);
}

// The largest position (metres) and orientation (degrees) error of the
// keyframes against the truth.
struct PoseErrors {
    double position = 0;
    double orientation = 0;
};
inline PoseErrors poseErrors(const slam::Map &map, const slam::Map &truth) {
    PoseErrors errors;
    for (const auto &entry : map.keyFrames()) {
        const slam::KeyFrame &reference = truth.keyFrame(entry.first, false);
        errors.position = std::max(
            errors.position, (entry.second.pose.translation() - reference.pose.translation()).norm());
        errors.orientation = std::max(errors.orientation,
            entry.second.pose.quaternion().angularDistance(reference.pose.quaternion()) * 180.0 / M_PI);
    }
    return errors;
}

// RMS per image coordinate, in pixels, of the observations of the given
// points by every keyframe; `components` receives their count.
inline double reprojectionRms(
    const slam::Map &map, const std::vector<std::int32_t> &points, std::size_t *components = nullptr) {
    double sum = 0;
    std::size_t count = 0;
    for (std::int32_t id : points) {
        const Eigen::Vector3d point = map.mapPoint(id).position;
        for (std::int32_t k : map.observers(id)) {
            const Eigen::Vector3d inKeyFrame = map.keyFrame(k, true).pose.inverse().transformPoint(point);
            for (const slam::PixelObservation &pixel : map.observation(k, id).pixels) {
                const Eigen::Vector3d c = map.camera(pixel.cameraId).pose.transformPoint(inKeyFrame);
                const Eigen::Vector2d error(c.x() / c.z() - pixel.x, c.y() / c.z() - pixel.y);
                sum += error.squaredNorm();
                count += 2;
            }
        }
    }
    if (components != nullptr) *components = count;
    return std::sqrt(sum / static_cast<double>(count)) * kFocalLength;
}

// Every number of the map's keyframes, points, cameras, velocities,
// observations and loop-closure weights, as bits.
inline std::vector<std::uint64_t> valueBits(const slam::Map &map) {
    std::vector<std::uint64_t> bits;
    const auto add = [&](double value) {
        std::uint64_t word = 0;
        std::memcpy(&word, &value, sizeof(word));
        bits.push_back(word);
    };
    const auto addPose = [&](const util::SE3 &pose) {
        for (int i = 0; i < 3; ++i) add(pose.translation()[i]);
        for (int i = 0; i < 4; ++i) add(pose.quaternion().coeffs()[i]);
    };
    for (const auto &entry : map.keyFrames()) {
        add(entry.first);
        addPose(entry.second.pose);
        addPose(entry.second.vioPose);
        if (map.hasVelocityAndBiases(entry.first)) {
            for (double value : map.velocityAndBiases(entry.first).values) add(value);
        }
        for (const slam::KeyFrameObservation &observation : map.observationsOf(entry.first)) {
            add(observation.mapPointId);
            add(observation.depth);
            for (const slam::PixelObservation &pixel : observation.pixels) {
                add(pixel.cameraId);
                add(pixel.x);
                add(pixel.y);
            }
        }
        for (const auto &loop : map.loopClosuresFrom(entry.first)) add(loop.second.weight);
    }
    if (const slam::KeyFrame *pending = map.pendingKeyFrame()) addPose(pending->pose);
    for (const auto &entry : map.mapPoints()) {
        add(entry.first);
        for (int i = 0; i < 3; ++i) add(entry.second.position[i]);
    }
    for (const auto &entry : map.cameras()) addPose(entry.second.pose);
    return bits;
}

// The map points and free keyframes of a slice.
inline std::vector<std::int32_t> slicePoints(const slam::MapSlice &slice) {
    std::vector<std::int32_t> points;
    for (const slam::VariableId &v : slice.variables) {
        if (v.kind == slam::VariableKind::MapPoint) points.push_back(v.id);
    }
    return points;
}
inline int freeKeyFrames(const slam::MapSlice &slice) {
    int count = 0;
    for (const slam::VariableId &v : slice.variables) {
        if (v.kind == slam::VariableKind::KeyFrame && !slice.isFixed(v)) ++count;
    }
    return count;
}

} // namespace ba_test
} // namespace kelvaro

#endif
