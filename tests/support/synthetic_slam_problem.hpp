#ifndef KELVARO_TESTS_SUPPORT_SYNTHETIC_SLAM_PROBLEM_HPP
#define KELVARO_TESTS_SUPPORT_SYNTHETIC_SLAM_PROBLEM_HPP

// Small synthetic SLAM problems with a known answer, built through the
// problem-adapter interface so that every back end can be checked against
// the same truth: a bundle adjustment (keyframes on an arc looking at a cloud
// of points, or along a path with every point seen by a window of neighbouring
// keyframes, as in a real map; exact normalised observations unless noise is
// added) and a pose graph (a loop of poses with exact relative measurements
// and one loop closure). The start values are the truth with seeded noise.

#include <array>
#include <cstdint>
#include <vector>

#include "aft/problem_adapter.hpp"

namespace kelvaro {
namespace test {

struct SyntheticPose {
    std::array<double, 3> position{};
    std::array<double, 4> orientation{0, 0, 0, 1}; // x, y, z, w; body to world
};

struct SyntheticBundleAdjustment {
    std::vector<SyntheticPose> truePoses, poses;
    std::vector<std::array<double, 3>> truePoints, points;
    // Body-to-camera mounting (identity), held constant.
    std::array<double, 3> cameraPosition{};
    std::array<double, 4> cameraOrientation{0, 0, 0, 1};
    struct Observation {
        int keyFrame;
        int point;
        float normalized[2];
    };
    std::vector<Observation> observations;

    // Adds the blocks (keyframe 0 fixed, keyframe 1 position fixed, which
    // removes the gauge freedom including scale) and one kind-0 residual per
    // observation.
    void build(slam::ProblemAdapter &problem, float pixelWeight = 1.0f);
    // The kind-0 residual of every observation, as build adds them.
    std::vector<slam::ProblemAdapter::ResidualBlock::ReprojectionError> reprojectionErrors(float pixelWeight = 1.0f);
    // Adds zero-mean Gaussian noise of this standard deviation (normalised
    // image units) to every observation.
    void addObservationNoise(double deviation, uint32_t seed = 3);
    double maxPositionError() const;
    double maxPointError() const;
};

SyntheticBundleAdjustment makeBundleAdjustment(
    int keyFrames = 10, int points = 500, double poseNoise = 0.05, double pointNoise = 0.1, uint32_t seed = 1);

// Keyframes 0.3 m apart along a gently curving path, all looking sideways at
// a wall of points; every point is seen by exactly `window` consecutive
// keyframes, pointsPerKeyFrame new points per keyframe.
SyntheticBundleAdjustment makeWindowedBundleAdjustment(int keyFrames, int pointsPerKeyFrame = 50, int window = 7,
    double poseNoise = 0.05, double pointNoise = 0.1, uint32_t seed = 1);

struct SyntheticPoseGraph {
    std::vector<SyntheticPose> truePoses, poses;
    // Pose 0 is fixed; consecutive constraints plus a closing one.
    void build(slam::ProblemAdapter &problem);
    double maxPositionError() const;
    double maxOrientationError() const;
};

SyntheticPoseGraph makePoseGraph(int poses = 10, double noise = 0.1, uint32_t seed = 2);

} // namespace test
} // namespace kelvaro

#endif
