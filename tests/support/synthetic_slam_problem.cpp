/*
 * Generates SLAM problems whose exact solution is stored beside disturbed start values, and loads
 * them into a problem adapter. The make functions set the true poses and points, derive exact
 * measurements from them and then perturb copies as the start. The build methods pass pointers
 * into those copies, not the truth, so the vectors must not be resized while the adapter uses
 * them. Once a solver has updated the copies in place, the error methods compare them with the
 * truth.
 */
#include "support/synthetic_slam_problem.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include <Eigen/Geometry>

namespace kelvaro {
namespace test {

namespace {
// Eigen's constructor takes w first while the arrays store x, y, z, w, so element 3 leads here.
Eigen::Quaterniond toEigen(const std::array<double, 4> &q) { return Eigen::Quaterniond(q[3], q[0], q[1], q[2]); }
std::array<double, 4> fromEigen(const Eigen::Quaterniond &q) { return {q.x(), q.y(), q.z(), q.w()}; }
Eigen::Vector3d vec(const std::array<double, 3> &v) { return Eigen::Vector3d(v[0], v[1], v[2]); }

// Each position axis moves by noise of the given deviation, each rotation axis by 0.3 times that
// in radians: 0.05 gives a deviation of 0.015 rad per axis.
SyntheticPose perturb(const SyntheticPose &pose, double noise, std::mt19937 &rng) {
    std::normal_distribution<double> n(0.0, noise);
    SyntheticPose out = pose;
    for (auto &p : out.position) p += n(rng);
    const Eigen::Vector3d angle(0.3 * n(rng), 0.3 * n(rng), 0.3 * n(rng));
    // A zero rotation vector has no direction, so the x axis stands in; with angle 0 the result is
    // the identity.
    const Eigen::Quaterniond dq(Eigen::AngleAxisd(angle.norm(), angle.norm() > 0 ? angle.normalized() : Eigen::Vector3d::UnitX()));
    // Multiplying on the right turns the pose about its own body axes. Normalising keeps rounding
    // from building up in the quaternion.
    out.orientation = fromEigen((toEigen(pose.orientation) * dq).normalized());
    return out;
}

// Start values: the truth with noise, except keyframe 0 and keyframe 1's
// position, which fix the gauge (including scale).
void perturbStart(SyntheticBundleAdjustment &ba, double poseNoise, double pointNoise, std::mt19937 &rng) {
    const size_t keyFrames = ba.truePoses.size();
    ba.poses = ba.truePoses;
    // Keyframes 0 and 1 are left out because build holds keyframe 0 and the position of keyframe 1
    // constant; a solver could never bring an error there back to the truth.
    for (size_t k = 2; k < keyFrames; ++k) ba.poses[k] = perturb(ba.truePoses[k], poseNoise, rng);
    // Only the orientation of the perturbed copy is kept, so the position stays exact.
    if (keyFrames > 1) ba.poses[1].orientation = perturb(ba.truePoses[1], poseNoise, rng).orientation;
    std::normal_distribution<double> n(0.0, pointNoise);
    ba.points = ba.truePoints;
    for (auto &point : ba.points)
        for (auto &v : point) v += n(rng);
}
} // namespace

// One generator serves the cloud and then the start noise, so another point count also changes the
// noise on the poses.
SyntheticBundleAdjustment makeBundleAdjustment(int keyFrames, int points, double poseNoise, double pointNoise, uint32_t seed) {
    std::mt19937 rng(seed);
    SyntheticBundleAdjustment ba;
    // Keyframes on an arc around the origin, camera z axis towards the cloud.
    for (int k = 0; k < keyFrames; ++k) {
        // The angle runs from -0.6 to 0.6 rad, about 0.133 rad apart for 10 keyframes. The max
        // avoids a division by zero with a single keyframe, which then sits at -0.6.
        const double a = -0.6 + 1.2 * k / std::max(1, keyFrames - 1);
        SyntheticPose pose;
        // The arc has radius 6 in the x-z plane, with a slight height change so that the centres
        // are not coplanar with it. At a = 0 the centre is (0, 0.2, -6).
        const Eigen::Vector3d c(6 * std::sin(a), 0.2 * std::cos(3 * a), -6 * std::cos(a));
        pose.position = {c.x(), c.y(), c.z()};
        // Body z looks at the origin: rotate about world y by -a.
        pose.orientation = fromEigen(Eigen::Quaterniond(Eigen::AngleAxisd(-a, Eigen::Vector3d::UnitY())));
        ba.truePoses.push_back(pose);
    }
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    for (int i = 0; i < points; ++i) ba.truePoints.push_back({u(rng), u(rng), u(rng)});
    for (int k = 0; k < keyFrames; ++k) {
        const Eigen::Quaterniond q = toEigen(ba.truePoses[k].orientation);
        const Eigen::Vector3d p = vec(ba.truePoses[k].position);
        for (int i = 0; i < points; ++i) {
            // World to body frame; the camera mounting is the identity, so this is the camera
            // frame too.
            const Eigen::Vector3d c = q.conjugate() * (vec(ba.truePoints[i]) - p);
            // Keeps the division by z away from points beside or behind the camera. With this
            // cloud and arc the depth stays above 3.8, so 10 keyframes and 500 points give 5000
            // observations.
            if (c.z() < 0.5) continue;
            ba.observations.push_back({k, i, {float(c.x() / c.z()), float(c.y() / c.z())}});
        }
    }
    perturbStart(ba, poseNoise, pointNoise, rng);
    return ba;
}

// Assigns each point to a run of neighbouring keyframes first and places it in front of them, then
// projects keyframe by keyframe.
SyntheticBundleAdjustment makeWindowedBundleAdjustment(
    int keyFrames, int pointsPerKeyFrame, int window, double poseNoise, double pointNoise, uint32_t seed) {
    // One view alone leaves the depth of a point open, hence at least two keyframes per window.
    if (window < 2 || keyFrames < window || pointsPerKeyFrame < 1)
        throw std::invalid_argument("windowed bundle adjustment needs 2 <= window <= keyframes and points");
    std::mt19937 rng(seed);
    SyntheticBundleAdjustment ba;
    // The path runs along world x; every camera z axis looks along world +z.
    for (int k = 0; k < keyFrames; ++k) {
        SyntheticPose pose;
        pose.position = {0.3 * k, 0.3 * std::sin(0.05 * k), 0.2 * std::sin(0.013 * k)};
        pose.orientation = fromEigen(Eigen::Quaterniond(Eigen::AngleAxisd(0.05 * std::sin(0.07 * k), Eigen::Vector3d::UnitY())));
        ba.truePoses.push_back(pose);
    }
    // Number of possible window starts: 20 keyframes with a window of 7 give 14.
    const int windows = keyFrames - window + 1;
    const int points = pointsPerKeyFrame * keyFrames;
    std::uniform_real_distribution<double> across(-0.6, 0.6), up(-1.5, 1.5), depth(3.0, 6.0);
    // Point indices per keyframe, so that the observations come out grouped by keyframe.
    std::vector<std::vector<int>> seenBy(static_cast<size_t>(keyFrames));
    for (int i = 0; i < points; ++i) {
        // Spreads the points evenly over the window starts. With 1000 points and 14 starts, point
        // 999 gets 13986 / 1000 = 13 and is seen by keyframes 13 to 19. The quotient stays below
        // the number of starts, so the window never runs past the last keyframe. The product is
        // 64-bit because it can outgrow an int on large maps.
        const int first = static_cast<int>(int64_t(i) * windows / points);
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        for (int k = first; k < first + window; ++k) centre += vec(ba.truePoses[k].position) / window;
        // Offsets are taken from the mean position of the window. At a window of 7 a keyframe is
        // at most 0.9 from that mean along x, so points 3 to 6 ahead stay in front of it and the
        // projection below has no depth test.
        ba.truePoints.push_back({centre.x() + across(rng), centre.y() + up(rng), centre.z() + depth(rng)});
        for (int k = first; k < first + window; ++k) seenBy[static_cast<size_t>(k)].push_back(i);
    }
    for (int k = 0; k < keyFrames; ++k) {
        const Eigen::Quaterniond q = toEigen(ba.truePoses[k].orientation);
        const Eigen::Vector3d p = vec(ba.truePoses[k].position);
        for (int i : seenBy[static_cast<size_t>(k)]) {
            const Eigen::Vector3d c = q.conjugate() * (vec(ba.truePoints[i]) - p);
            ba.observations.push_back({k, i, {float(c.x() / c.z()), float(c.y() / c.z())}});
        }
    }
    perturbStart(ba, poseNoise, pointNoise, rng);
    return ba;
}

// Changes the stored observations in place, so repeated calls add up. Call it before build, which
// copies the observation values into the residuals.
void SyntheticBundleAdjustment::addObservationNoise(double deviation, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, deviation);
    for (Observation &o : observations)
        for (float &v : o.normalized) v = float(v + n(rng));
}

void SyntheticBundleAdjustment::build(slam::ProblemAdapter &problem, float pixelWeight) {
    for (size_t k = 0; k < poses.size(); ++k) {
        slam::ProblemAdapter::PoseVariable pose;
        pose.position = poses[k].position.data();
        pose.orientation = poses[k].orientation.data();
        // These flags must agree with perturbStart, which leaves exactly these values at the
        // truth.
        pose.positionConstant = k <= 1;
        pose.orientationConstant = k == 0;
        problem.addPose(pose);
    }
    slam::ProblemAdapter::CameraVariable camera;
    camera.position = cameraPosition.data();
    camera.orientation = cameraOrientation.data();
    camera.positionConstant = camera.orientationConstant = true;
    camera.noIntrinsics = true;
    problem.addCamera(camera);
    for (auto &point : points) problem.addPoint({point.data(), false});
    for (const auto &r : reprojectionErrors(pixelWeight)) problem.addReprojectionError(r);
}

// Residuals refer to the variables by address: the same pointers that build registers as poses,
// points and camera.
std::vector<slam::ProblemAdapter::ResidualBlock::ReprojectionError> SyntheticBundleAdjustment::reprojectionErrors(
    float pixelWeight) {
    std::vector<slam::ProblemAdapter::ResidualBlock::ReprojectionError> out;
    out.reserve(observations.size());
    for (const Observation &o : observations) {
        slam::ProblemAdapter::ResidualBlock::ReprojectionError r;
        r.observation[0] = o.normalized[0];
        r.observation[1] = o.normalized[1];
        // The weight is a flat 2x2 matrix; entries 0 and 3 are its diagonal, so x and y are
        // weighted equally and independently.
        r.weight[0] = r.weight[3] = pixelWeight;
        r.weight[1] = r.weight[2] = 0;
        r.blocks[0] = poses[o.keyFrame].position.data();
        r.blocks[1] = poses[o.keyFrame].orientation.data();
        r.blocks[2] = points[o.point].data();
        r.blocks[3] = cameraPosition.data();
        r.blocks[4] = cameraOrientation.data();
        out.push_back(r);
    }
    return out;
}

// Compares without aligning the two paths first, which works because the fixed keyframes pin the
// frame and scale. Returns 0 when there are no poses.
double SyntheticBundleAdjustment::maxPositionError() const {
    double e = 0;
    for (size_t k = 0; k < poses.size(); ++k) e = std::max(e, (vec(poses[k].position) - vec(truePoses[k].position)).norm());
    return e;
}

double SyntheticBundleAdjustment::maxPointError() const {
    double e = 0;
    for (size_t i = 0; i < points.size(); ++i) e = std::max(e, (vec(points[i]) - vec(truePoints[i])).norm());
    return e;
}

SyntheticPoseGraph makePoseGraph(int count, double noise, uint32_t seed) {
    std::mt19937 rng(seed);
    SyntheticPoseGraph graph;
    for (int k = 0; k < count; ++k) {
        // Dividing by count, not count - 1, keeps the last pose from landing on the first: 10
        // poses are 36 degrees apart.
        const double a = 2 * M_PI * k / count;
        SyntheticPose pose;
        // The circle climbs 0.1 per pose, so the closing constraint of 10 poses also spans a
        // height of 0.9.
        pose.position = {3 * std::cos(a), 3 * std::sin(a), 0.1 * k};
        pose.orientation = fromEigen(Eigen::Quaterniond(Eigen::AngleAxisd(a + 0.5, Eigen::Vector3d::UnitZ())) *
                                     Eigen::Quaterniond(Eigen::AngleAxisd(0.1 * k, Eigen::Vector3d::UnitX())));
        graph.truePoses.push_back(pose);
    }
    graph.poses = graph.truePoses;
    // Pose 0 stays exact because build holds it constant.
    for (int k = 1; k < count; ++k) graph.poses[k] = perturb(graph.truePoses[k], noise, rng);
    return graph;
}

void SyntheticPoseGraph::build(slam::ProblemAdapter &problem) {
    for (size_t k = 0; k < poses.size(); ++k) {
        slam::ProblemAdapter::PoseVariable pose;
        pose.position = poses[k].position.data();
        pose.orientation = poses[k].orientation.data();
        pose.positionConstant = pose.orientationConstant = k == 0;
        problem.addPose(pose);
    }
    const size_t n = poses.size();
    for (size_t k = 0; k < n; ++k) {
        // Constraint between pose a = k and pose b = k + 1 (the last one closes the loop).
        const size_t a = k, b = (k + 1) % n;
        // Measurements come from the true poses, so the truth satisfies every constraint,
        // including the closing one, up to rounding.
        const Eigen::Quaterniond qa = toEigen(truePoses[a].orientation), qb = toEigen(truePoses[b].orientation);
        // Position of a seen from the frame of b; the relative orientation below maps a's axes
        // into b's in the same way. The blocks must therefore list a before b.
        const Eigen::Vector3d t = qb.conjugate() * (vec(truePoses[a].position) - vec(truePoses[b].position));
        const Eigen::Quaterniond qm = qb.conjugate() * qa;
        slam::ProblemAdapter::ResidualBlock::PoseGraphConstraint c;
        c.relativePosition[0] = t.x();
        c.relativePosition[1] = t.y();
        c.relativePosition[2] = t.z();
        const auto q = fromEigen(qm);
        for (int i = 0; i < 4; ++i) c.relativeOrientation[i] = q[i];
        // Index i * 6 + i walks the diagonal of a flat 6x6 matrix: 0, 7, 14 up to 35.
        for (int i = 0; i < 6; ++i) c.weight[i * 6 + i] = 10.0f;
        c.blocks[0] = poses[a].position.data();
        c.blocks[1] = poses[a].orientation.data();
        c.blocks[2] = poses[b].position.data();
        c.blocks[3] = poses[b].orientation.data();
        problem.addPoseGraphConstraint(c);
    }
}

double SyntheticPoseGraph::maxPositionError() const {
    double e = 0;
    for (size_t k = 0; k < poses.size(); ++k) e = std::max(e, (vec(poses[k].position) - vec(truePoses[k].position)).norm());
    return e;
}

// The largest angle in radians. A quaternion and its negative are the same rotation and count as
// distance 0.
double SyntheticPoseGraph::maxOrientationError() const {
    double e = 0;
    for (size_t k = 0; k < poses.size(); ++k)
        e = std::max(e, toEigen(poses[k].orientation).angularDistance(toEigen(truePoses[k].orientation)));
    return e;
}

} // namespace test
} // namespace kelvaro
