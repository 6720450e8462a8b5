/*
 * Checks the triangulation routines against scenes whose true point is known, and their analytic
 * derivatives against central differences. Track and StereoTrack project one world point through a
 * trail of filter poses once, at construction; later pose changes leave those measurements as they
 * are, which is what a derivative by pose requires. Their input() hands observations and camera
 * records to a kernel, which fills a TrackTriangulationResult. The kernels called directly treat
 * centre and rotation as independent, except Gauss-Newton, while the common entry reports
 * derivatives by filter pose. Numeric and analytic matrices share one layout: 7 columns per
 * record, then one for the time shift.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "odometry/math/pose.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "odometry/visual/trail_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "trail_scene.hpp"

namespace {

using namespace kelvaro::odometry;
using kelvaro::test::FilterPose;

// Central differences with step 1e-6 of maps whose second derivatives are of
// order one (metres, normalised image units) agree with exact derivatives to
// about 1e-9; iterated solvers and conditioning leave this margin.
constexpr double KERNEL_JACOBIAN_TOLERANCE = 1e-5;
// A much smaller step would drown in rounding: a 4 m coordinate is rounded by about 4e-16, and
// division by 2e-6 already turns that into about 2e-10.
constexpr double KERNEL_STEP = 1e-6;

// Largest difference relative to the larger of the two matrices.
double relativeError(const Eigen::MatrixXd &analytic, const Eigen::MatrixXd &numeric) {
    // The scale is the largest numeric entry but at least 1, so small matrices are compared by
    // absolute error. A difference of 1e-4 against a largest entry of 50 counts as 2e-6, and one
    // bad entry is enough to fail.
    return (analytic - numeric).cwiseAbs().maxCoeff() / std::max(1.0, numeric.cwiseAbs().maxCoeff());
}

// A feature seen from a trail of filter poses, as normalised points with
// velocities (the point moves with time shift through these).
struct Track {
    std::vector<FilterPose> filterPoses;
    Eigen::Matrix4d imuToCamera = kelvaro::test::imuToCameraTransform();
    Eigen::Vector3d point = Eigen::Vector3d(4.0, 0.6, 0.3);
    std::vector<Eigen::Vector2d> points;
    std::vector<Eigen::Vector2d> velocities;
    std::vector<TrailCameraPose> poses;

    // The camera records have to exist before the point can be projected through them, so
    // refreshPoses() runs first. The noise also spreads the x velocities, a hundred times as wide:
    // 0.002 in the image gives a spread of 0.2 around 0.3, so records differ in their time shift
    // terms.
    Track(int views, double noise, unsigned seed = 1) : filterPoses(kelvaro::test::trailPoses(views)) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> gauss(0.0, noise);
        refreshPoses();
        for (const auto &pose : poses) {
            points.push_back(kelvaro::test::project(pose, point) + Eigen::Vector2d(gauss(rng), gauss(rng)));
            velocities.push_back(Eigen::Vector2d(0.3 + gauss(rng) * 100, -0.2));
        }
    }
    void refreshPoses() {
        poses.clear();
        for (const auto &p : filterPoses) poses.push_back(cameraPoseOf(p.position, p.orientation, imuToCamera));
    }
    // Layout 2 marks a list with one view per frame. The entry list may stay empty, as the kernels
    // used with this track do not pair records by trail index.
    TrackTriangulationInput input(bool withJacobian, bool withTimeShift) const {
        return TrackTriangulationInput{{}, points, velocities, poses, 2, false, withJacobian, withTimeShift};
    }
};

// Numeric derivative of a world point with respect to every record's filter
// position and quaternion (centre following the quaternion through the lever
// arm) and the time shift, laid out as 7 columns per record plus one.
Eigen::MatrixXd numericFilterDerivative(Track track, const std::function<Eigen::Vector3d(const Track &)> &solve) {
    // Each column needs two full solves, so five records with 36 columns take 72. A quaternion
    // component is stepped alone and not renormalised here, because the analytic columns treat the
    // four components as free variables. The track comes in by value, and each step works on fresh
    // copies, so steps do not add up.
    const int N = static_cast<int>(track.poses.size());
    Eigen::MatrixXd numeric(3, 7 * N + 1);
    for (int j = 0; j < N; ++j) {
        for (int c = 0; c < 7; ++c) {
            Track plus = track, minus = track;
            auto &p = plus.filterPoses[j];
            auto &m = minus.filterPoses[j];
            if (c < 3) {
                p.position(c) += KERNEL_STEP;
                m.position(c) -= KERNEL_STEP;
            } else {
                p.orientation(c - 3) += KERNEL_STEP;
                m.orientation(c - 3) -= KERNEL_STEP;
            }
            // Only the filter poses were stepped. Without the refresh both copies would still hold
            // the old camera records and the column would be zero.
            plus.refreshPoses();
            minus.refreshPoses();
            numeric.col(7 * j + c) = (solve(plus) - solve(minus)) / (2 * KERNEL_STEP);
        }
    }
    // The time shift moves all observations at once along their own velocities while the poses
    // stay, so it is one column for the whole track.
    Track plus = track, minus = track;
    for (int j = 0; j < N; ++j) {
        plus.points[j] += KERNEL_STEP * track.velocities[j];
        minus.points[j] -= KERNEL_STEP * track.velocities[j];
    }
    numeric.col(7 * N) = (solve(plus) - solve(minus)) / (2 * KERNEL_STEP);
    return numeric;
}

// Record j fills columns 7j to 7j + 2 with its position block and 7j + 3 to 7j + 6 with its
// quaternion block. The record count comes from the result, so the kernel must have been asked for
// derivatives.
Eigen::MatrixXd analyticDerivative(const TrackTriangulationResult &result) {
    const int N = static_cast<int>(result.positionJacobians.size());
    Eigen::MatrixXd analytic(3, 7 * N + 1);
    for (int j = 0; j < N; ++j) {
        analytic.middleCols<3>(7 * j) = result.positionJacobians[j];
        analytic.middleCols<4>(7 * j + 3) = result.orientationJacobians[j];
    }
    analytic.col(7 * N) = result.timeShiftJacobian;
    return analytic;
}

// The limit applies to the largest component of the offset between the centres, and 0.001 itself
// still passes. The point is returned in the anchor camera's axes; the anchor sits at the origin,
// so rotating the world point is enough to get the expected value.
TEST(TrailTriangulation, IntersectingRaysAndBaselineLimit) {
    const Eigen::Matrix4d T = kelvaro::test::imuToCameraTransform(Eigen::Vector3d::Zero());
    const Eigen::Vector4d q(1, 0, 0, 0);
    const Eigen::Vector3d point(5.0, 0.3, -0.2);
    const struct {
        const char *name;
        Eigen::Vector3d secondCentre;
        bool succeeds;
    } cases[] = {
        {"wide baseline", {0.0, 0.5, 0.1}, true},
        {"largest component exactly 0.001", {0.0, 0.001, 0.0}, true},
        {"largest component 0.0005", {0.0, 0.0005, 0.0004}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TrailCameraPose anchor = kelvaro::test::poseWithCentre(Eigen::Vector3d::Zero(), q, T);
        const TrailCameraPose second = kelvaro::test::poseWithCentre(c.secondCentre, q, T);
        TrailViewPair pair{anchor, second, kelvaro::test::project(anchor, point),
            kelvaro::test::project(second, point)};
        // The value 7 is a marker: a rejected pair must leave the output as the caller had it.
        Eigen::Vector3d out = Eigen::Vector3d::Constant(7.0);
        EXPECT_EQ(c.succeeds, triangulateTrackFromTrail(pair, out, nullptr));
        if (c.succeeds) {
            const Eigen::Vector3d expected = anchor.worldToCamera * point;
            EXPECT_LT((out - expected).norm(), 1e-6 * expected.norm());
        } else {
            EXPECT_EQ(Eigen::Vector3d::Constant(7.0), out);
        }
    }
}

// Degenerate directions are not a failure of this routine; a caller has to judge the depth itself.
// For parallel rays no particular depth is expected, only finite numbers.
TEST(TrailTriangulation, ParallelAndDivergingRaysStillGiveAPoint) {
    const Eigen::Matrix4d T = kelvaro::test::imuToCameraTransform(Eigen::Vector3d::Zero());
    const Eigen::Vector4d q(1, 0, 0, 0);
    const TrailCameraPose anchor = kelvaro::test::poseWithCentre(Eigen::Vector3d::Zero(), q, T);
    const TrailCameraPose second = kelvaro::test::poseWithCentre(Eigen::Vector3d(0, 0.5, 0), q, T);
    Eigen::Vector3d out;
    // Same image point in both cameras: parallel rays, minimum-norm depths.
    TrailViewPair parallel{anchor, second, Eigen::Vector2d(0.1, 0.0), Eigen::Vector2d(0.1, 0.0)};
    ASSERT_TRUE(triangulateTrackFromTrail(parallel, out, nullptr));
    EXPECT_TRUE(out.allFinite());
    // Views of a point behind the cameras: a negative depth, not a failure.
    const Eigen::Vector3d behind(-4.0, 0.2, 0.1);
    // Dividing by a negative depth is intended here: it gives the image position whose ray,
    // extended backwards, meets the point.
    const auto imageOf = [](const TrailCameraPose &pose, const Eigen::Vector3d &p) {
        const Eigen::Vector3d c = pose.worldToCamera * (p - pose.centre);
        return Eigen::Vector2d(c.head<2>() / c.z());
    };
    TrailViewPair diverging{anchor, second, imageOf(anchor, behind), imageOf(second, behind)};
    ASSERT_TRUE(triangulateTrackFromTrail(diverging, out, nullptr));
    EXPECT_LT(out.z(), 0);
}

TEST(TrailTriangulation, JacobianMatchesCentralDifferences) {
    Track track(2, 0.002);
    // The trail routine holds centres fixed when a rotation changes.
    struct Views {
        std::array<Eigen::Vector3d, 2> centres;
        std::array<Eigen::Vector4d, 2> orientations;
    } views{{track.poses[0].centre, track.poses[1].centre},
        {track.filterPoses[0].orientation, track.filterPoses[1].orientation}};
    // Builds both camera records from independent centres and quaternions, so a stepped quaternion
    // does not drag the centre along as Track::refreshPoses() would. The argument dt shifts both
    // image points along their velocities and so serves the last column.
    const auto solve = [&](const Views &v, double dt, TrailJacobian *J, bool timeShift) {
        const TrailCameraPose a = kelvaro::test::poseWithCentre(v.centres[0], v.orientations[0], track.imuToCamera);
        const TrailCameraPose b = kelvaro::test::poseWithCentre(v.centres[1], v.orientations[1], track.imuToCamera);
        TrailViewPair pair{a, b, track.points[0] + dt * track.velocities[0],
            track.points[1] + dt * track.velocities[1], track.velocities[0], track.velocities[1], J != nullptr,
            timeShift};
        Eigen::Vector3d out;
        EXPECT_TRUE(triangulateTrackFromTrail(pair, out, J));
        return out;
    };
    TrailJacobian analytic;
    solve(views, 0.0, &analytic, true);
    TrailJacobian numeric;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 7; ++c) {
            Views plus = views, minus = views;
            if (c < 3) {
                plus.centres[r](c) += KERNEL_STEP;
                minus.centres[r](c) -= KERNEL_STEP;
            } else {
                plus.orientations[r](c - 3) += KERNEL_STEP;
                minus.orientations[r](c - 3) -= KERNEL_STEP;
            }
            numeric.col(7 * r + c) = (solve(plus, 0, nullptr, false) - solve(minus, 0, nullptr, false)) / (2 * KERNEL_STEP);
        }
    }
    numeric.col(14) = (solve(views, KERNEL_STEP, nullptr, false) - solve(views, -KERNEL_STEP, nullptr, false)) / (2 * KERNEL_STEP);
    EXPECT_LT(relativeError(analytic, numeric), KERNEL_JACOBIAN_TOLERANCE) << analytic << "\n\n" << numeric;

    // Switching the time shift off must zero column 14 and leave the 14 pose columns identical to
    // the last bit, since both runs solve the same pair.
    TrailJacobian withoutTimeShift;
    solve(views, 0.0, &withoutTimeShift, false);
    EXPECT_EQ(Eigen::Vector3d::Zero(), withoutTimeShift.col(14));
    EXPECT_EQ(analytic.leftCols<14>(), withoutTimeShift.leftCols<14>());
}

// Noise matters here: with exact observations the residuals vanish, and derivative terms that are
// multiplied by a residual would go unchecked. The wide 0.5 bound on the point only confirms that
// the solver landed near the right place.
TEST(GaussNewtonTriangulation, JacobianMatchesCentralDifferences) {
    const Parameters parameters;
    const struct {
        const char *name;
        int views;
        double noise;
    } cases[] = {
        {"two views", 2, 0.001},
        {"five noisy views", 5, 0.003},
        {"ten views", 10, 0.001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VisualUpdateWorkspace workspace(parameters);
        // Iterate to convergence so that nearby inputs take the same steps.
        workspace.gaussNewton.convergenceTolerance = 1e-9;
        workspace.gaussNewton.maxIterations = 50;
        Track track(c.views, c.noise);
        TrackTriangulationResult result;
        ASSERT_EQ(TriangulationStatus::OK, triangulateTrackGaussNewton(workspace, track.input(true, true), result));
        EXPECT_LT((result.point - track.point).norm(), 0.5);
        ASSERT_EQ(static_cast<std::size_t>(c.views), result.positionJacobians.size());

        // The stepped solves ask for the point alone. They share the workspace with the analytic
        // run and hence its tight convergence settings.
        const auto solve = [&](const Track &t) {
            TrackTriangulationResult r;
            EXPECT_EQ(TriangulationStatus::OK, triangulateTrackGaussNewton(workspace, t.input(false, false), r));
            return r.point;
        };
        const Eigen::MatrixXd numeric = numericFilterDerivative(track, solve);
        const Eigen::MatrixXd analytic = analyticDerivative(result);
        EXPECT_LT(relativeError(analytic, numeric), KERNEL_JACOBIAN_TOLERANCE) << analytic << "\n\n" << numeric;
    }
}

// Each case changes one thing about a noise-free four-view track that otherwise converges, so the
// status can be traced to that change. The order of the checks shows too: with no iterations
// allowed, even perfect data counts as not converged.
TEST(GaussNewtonTriangulation, Outcomes) {
    const Parameters parameters;
    enum class Change { NONE, ONE_VIEW, NO_ITERATIONS, STRICT_CONDITION, POINT_BEHIND, STEREO_ONE_FRAME };
    const struct {
        const char *name;
        Change change;
        TriangulationStatus expected;
    } cases[] = {
        // Exact observations: the cost is zero from the first step on.
        {"zero residuals converge", Change::NONE, TriangulationStatus::OK},
        {"single view", Change::ONE_VIEW, TriangulationStatus::INITIALIZATION_FAILED},
        {"no iterations allowed", Change::NO_ITERATIONS, TriangulationStatus::NOT_CONVERGED},
        {"condition limit above 1", Change::STRICT_CONDITION, TriangulationStatus::ILL_CONDITIONED},
        {"point behind a camera", Change::POINT_BEHIND, TriangulationStatus::BEHIND_CAMERA},
        {"stereo layout with one frame", Change::STEREO_ONE_FRAME, TriangulationStatus::INITIALIZATION_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VisualUpdateWorkspace workspace(parameters);
        Track track(4, 0.0);
        std::uint32_t layout = 2;
        switch (c.change) {
        case Change::NONE: break;
        case Change::ONE_VIEW:
            track.poses.resize(1);
            track.points.resize(1);
            break;
        case Change::NO_ITERATIONS: workspace.gaussNewton.maxIterations = 0; break;
        // A reciprocal condition number is at most 1, so a minimum of 2 rejects any geometry.
        case Change::STRICT_CONDITION: workspace.gaussNewton.minReciprocalCondition = 2.0; break;
        case Change::POINT_BEHIND: {
            // The last camera turned around: it sees the point behind itself,
            // at the mirrored image position.
            TrailCameraPose &last = track.poses.back();
            // Half a turn about the camera's y axis maps (x, y, z) to (-x, y, -z). The centre
            // stays and the observation is projected again, so the data still agree with the point
            // and only the sign of the depth is wrong.
            last.worldToCamera = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix() * last.worldToCamera;
            track.points.back() = kelvaro::test::project(last, track.point);
            break;
        }
        case Change::STEREO_ONE_FRAME:
            // Two records in layout 1 are the two cameras of a single frame. The same number of
            // records in layout 2 would be two frames, which is enough to start from.
            track.poses.resize(2);
            track.points.resize(2);
            layout = 1;
            break;
        }
        TrackTriangulationInput input{{}, track.points, track.velocities, track.poses, layout, false, true, true};
        TrackTriangulationResult result;
        EXPECT_EQ(c.expected, triangulateTrackGaussNewton(workspace, input, result));
        if (c.expected == TriangulationStatus::OK) EXPECT_LT((result.point - track.point).norm(), 1e-6);
    }
}

// The result is filled beforehand with two blocks for a three-view track, so a resize would show
// as well as a write. The time shift flag is on, yet has no effect while derivatives are off.
TEST(GaussNewtonTriangulation, PointOnlyCallLeavesDerivativesAlone) {
    const Parameters parameters;
    VisualUpdateWorkspace workspace(parameters);
    Track track(3, 0.001);
    TrackTriangulationResult result;
    result.positionJacobians.assign(2, Eigen::Matrix3d::Constant(7));
    result.timeShiftJacobian = Eigen::Vector3d::Constant(7);
    ASSERT_EQ(TriangulationStatus::OK, triangulateTrackGaussNewton(workspace, track.input(false, true), result));
    EXPECT_EQ(2u, result.positionJacobians.size());
    EXPECT_EQ(Eigen::Vector3d::Constant(7), result.timeShiftJacobian);
}

// With one view the depth along its ray is free, so the system is singular and must be reported,
// not solved.
TEST(MidpointTriangulation, ExactRaysAndSingularCases) {
    Track exact(3, 0.0);
    TrackTriangulationResult result;
    ASSERT_EQ(TriangulationStatus::OK, triangulateTrackMidpoint(exact.input(true, true), result));
    EXPECT_LT((result.point - exact.point).norm(), 1e-9);

    Track single(1, 0.0);
    EXPECT_EQ(TriangulationStatus::ILL_CONDITIONED, triangulateTrackMidpoint(single.input(true, true), result));
}

TEST(MidpointTriangulation, JacobianMatchesCentralDifferences) {
    // This kernel holds each centre fixed when its rotation changes.
    Track track(5, 0.003);
    TrackTriangulationResult result;
    ASSERT_EQ(TriangulationStatus::OK, triangulateTrackMidpoint(track.input(true, true), result));
    const int N = 5;
    Eigen::MatrixXd numeric(3, 7 * N + 1);
    // Poses and points are separate arguments, so the same solve serves the pose columns and the
    // time shift column.
    const auto solve = [&](const std::vector<TrailCameraPose> &poses, const std::vector<Eigen::Vector2d> &points) {
        TrackTriangulationResult r;
        TrackTriangulationInput input{{}, points, track.velocities, poses, 2, false, false, false};
        EXPECT_EQ(TriangulationStatus::OK, triangulateTrackMidpoint(input, r));
        return r.point;
    };
    for (int j = 0; j < N; ++j) {
        for (int c = 0; c < 7; ++c) {
            std::vector<TrailCameraPose> plus = track.poses, minus = track.poses;
            if (c < 3) {
                plus[j].centre(c) += KERNEL_STEP;
                minus[j].centre(c) -= KERNEL_STEP;
            } else {
                // Steps the rotation matrix along its derivative by one quaternion component and
                // leaves the centre alone. Stepping the filter quaternion would move the centre
                // through the lever arm and give a different derivative from the one this kernel
                // reports.
                plus[j].worldToCamera += KERNEL_STEP * track.poses[j].worldToCameraDerivatives[c - 3];
                minus[j].worldToCamera -= KERNEL_STEP * track.poses[j].worldToCameraDerivatives[c - 3];
            }
            numeric.col(7 * j + c) = (solve(plus, track.points) - solve(minus, track.points)) / (2 * KERNEL_STEP);
        }
    }
    std::vector<Eigen::Vector2d> plus = track.points, minus = track.points;
    for (int j = 0; j < N; ++j) {
        plus[j] += KERNEL_STEP * track.velocities[j];
        minus[j] -= KERNEL_STEP * track.velocities[j];
    }
    numeric.col(7 * N) = (solve(track.poses, plus) - solve(track.poses, minus)) / (2 * KERNEL_STEP);
    EXPECT_LT(relativeError(analyticDerivative(result), numeric), KERNEL_JACOBIAN_TOLERANCE);
}

// Stereo frames: records 0..n-1 the first camera, n..2n-1 the second camera
// of the same trail frames; first-camera records hold the frame's stored point.
struct StereoTrack {
    // The member order matters: right is copied from left, so left has to be declared first. The
    // constructor then shifts right by 0.1 along the camera's x axis, which gives the stereo
    // baseline.
    std::vector<FilterPose> filterPoses;
    Eigen::Matrix4d left = kelvaro::test::imuToCameraTransform();
    Eigen::Matrix4d right = left;
    std::vector<SelectedFrame> entries;
    std::vector<TrailCameraPose> poses;
    std::vector<Eigen::Vector2d> points, velocities;
    Eigen::Vector3d point = Eigen::Vector3d(3.0, 0.4, 0.2);

    explicit StereoTrack(int frames, double pointNoise = 0.0) : filterPoses(kelvaro::test::trailPoses(frames)) {
        right(0, 3) -= 0.1;
        std::mt19937 rng(5);
        std::normal_distribution<double> gauss(0.0, pointNoise);
        // The camera is the outer loop, which produces the record order the kernels are given.
        // With three frames, record 4 is frame 1 seen by the second camera, and its partner is
        // record 1. Velocities differ by frame and by camera, so a wrong pairing would change the
        // time shift column.
        for (int side = 0; side < 2; ++side) {
            for (int i = 0; i < frames; ++i) {
                const auto &p = filterPoses[i];
                poses.push_back(cameraPoseOf(p.position, p.orientation, side == 0 ? left : right));
                entries.push_back({i, static_cast<std::uint64_t>(side)});
                points.push_back(kelvaro::test::project(poses.back(), point));
                velocities.push_back(Eigen::Vector2d(0.2 * (i + 1), -0.1 * side - 0.05));
            }
        }
        // Stored points are image position and inverse depth in the first camera, and the noise
        // makes the frames disagree slightly. Inverse depth gets a tenth of the noise.
        for (int i = 0; i < frames; ++i) {
            TrailCameraPose &first = poses[i];
            Eigen::Matrix3d F;
            const Eigen::Vector3d inCamera = first.worldToCamera * (point - first.centre);
            first.hasStereoPoint = true;
            first.stereoPoint = projectWithInverseDepth(inCamera, F)
                + Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng) * 0.1);
            for (int r = 0; r < 3; ++r) {
                // These Jacobian entries are made up, not derived from the cameras. A term in the
                // row plus a term in the column gives rank 2 at most, which would make the 3 x 3
                // covariance below singular; the added 0.5 on the diagonal prevents that.
                for (int col = 0; col < 4; ++col) first.stereoJacobian(r, col) = 0.1 * (r + 1) - 0.05 * col + 0.02 * i;
                first.stereoJacobian(r, r) += 0.5;
            }
            first.stereoCovariance = first.stereoJacobian * first.stereoJacobian.transpose();
        }
    }
    TrackTriangulationInput input() const {
        return TrackTriangulationInput{entries, points, velocities, poses, 1, true, true, true};
    }
    // Camera records of the filter poses as they are now; the stored stereo
    // points are measurements and stay as they were.
    void refreshPoses() {
        const std::size_t frames = filterPoses.size();
        for (std::size_t e = 0; e < poses.size(); ++e) {
            const auto &p = filterPoses[e % frames];
            // Entries e and e + frames belong to the same filter pose, so both cameras follow when
            // it changes. The fields are copied one by one because assigning the whole fresh
            // record would wipe the stored stereo data.
            const TrailCameraPose fresh = cameraPoseOf(p.position, p.orientation, e < frames ? left : right);
            TrailCameraPose &pose = poses[e];
            pose.centre = fresh.centre;
            pose.worldToCamera = fresh.worldToCamera;
            pose.worldToCameraDerivatives = fresh.worldToCameraDerivatives;
            pose.imuToCameraTranslation = fresh.imuToCameraTranslation;
        }
    }
};

// With a single frame the result is centre + Rᵀ x for the stored point x. The derivative by the
// first centre is therefore the identity, and the second camera's blocks are exactly zero, because
// its pose does not enter.
TEST(StereoFusion, OneFrameGivesTheStoredPoint) {
    const Parameters parameters;
    VisualUpdateWorkspace workspace(parameters);
    const StereoTrack track(1);
    TrackTriangulationResult result;
    ASSERT_EQ(TriangulationStatus::OK, triangulateTrackStereoFusion(workspace, track.input(), result));
    EXPECT_LT((result.point - track.point).norm(), 1e-9);
    ASSERT_EQ(2u, result.positionJacobians.size());
    EXPECT_TRUE(result.positionJacobians[0].isApprox(Eigen::Matrix3d::Identity(), 1e-9));
    EXPECT_TRUE(result.positionJacobians[1].isZero(0));
    EXPECT_TRUE(result.orientationJacobians[1].isZero(0));
    // Column j: B_jᵀ x + 4 q_j Rᵀ x for a unit quaternion.
    const TrailCameraPose &pose = track.poses[0];
    const Eigen::Vector3d x = pose.worldToCamera * (track.point - pose.centre);
    const Eigen::Vector4d q = kelvaro::test::trailPoses(1)[0].orientation;
    for (int j = 0; j < 4; ++j) {
        const Eigen::Vector3d expected = pose.worldToCameraDerivatives[j].transpose() * x
            + 4 * q(j) * pose.worldToCamera.transpose() * x;
        EXPECT_LT((result.orientationJacobians[0].col(j) - expected).norm(), 1e-9);
    }
}

// Each pair joins two records with the same trail index, first camera first. Exact stored points
// agree with each other, so whatever weights the fusion gives them, the true point must come out.
TEST(StereoFusion, ConsistentPointsFuseToThePointAndPairsByTrailIndex) {
    const Parameters parameters;
    VisualUpdateWorkspace workspace(parameters);
    const StereoTrack track(3);
    TrackTriangulationResult result;
    ASSERT_EQ(TriangulationStatus::OK, triangulateTrackStereoFusion(workspace, track.input(), result));
    EXPECT_LT((result.point - track.point).norm(), 1e-9);
    ASSERT_EQ((std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {1, 4}, {2, 5}}), workspace.pairs);
    for (std::size_t e = 3; e < 6; ++e) EXPECT_TRUE(result.positionJacobians[e].isZero(0));
}

// Two ways to end up with nothing to fuse. First the pairs exist but hold no stored point; then
// the points are there, but trail indices 0, 1, 5, 6 give no pair. The marker 7 and the empty
// block list show that the failed call wrote nothing.
TEST(StereoFusion, NothingUsableLeavesTheResultAlone) {
    const Parameters parameters;
    VisualUpdateWorkspace workspace(parameters);
    StereoTrack track(2);
    for (auto &pose : track.poses) pose.hasStereoPoint = false;
    TrackTriangulationResult result;
    result.point = Eigen::Vector3d::Constant(7);
    EXPECT_EQ(TriangulationStatus::ILL_CONDITIONED, triangulateTrackStereoFusion(workspace, track.input(), result));
    EXPECT_EQ(Eigen::Vector3d::Constant(7), result.point);
    EXPECT_TRUE(result.positionJacobians.empty());

    // No trail index listed twice: no reference camera.
    StereoTrack unpaired(2);
    unpaired.entries[2].trailIndex = 5;
    unpaired.entries[3].trailIndex = 6;
    EXPECT_EQ(TriangulationStatus::ILL_CONDITIONED, triangulateTrackStereoFusion(workspace, unpaired.input(), result));
}

// The frames disagree by the noise, so the fused point depends on how they are weighted and the
// derivative has to include that. The second half of the numeric matrix stays zero, which makes
// the comparison check the second camera's blocks too.
TEST(StereoFusion, JacobianMatchesCentralDifferences) {
    Parameters parameters;
    VisualUpdateWorkspace workspace(parameters);
    const StereoTrack track(3, 0.01);
    TrackTriangulationResult result;
    ASSERT_EQ(TriangulationStatus::OK, triangulateTrackStereoFusion(workspace, track.input(), result));
    const auto solve = [&](const StereoTrack &t) {
        TrackTriangulationResult r;
        EXPECT_EQ(TriangulationStatus::OK, triangulateTrackStereoFusion(workspace, t.input(), r));
        return r.point;
    };
    const int N = static_cast<int>(track.poses.size());
    Eigen::MatrixXd numeric = Eigen::MatrixXd::Zero(3, 7 * N + 1);
    for (int j = 0; j < N / 2; ++j) { // only the first camera of each pair has columns
        for (int c = 0; c < 7; ++c) {
            StereoTrack plus = track, minus = track;
            if (c < 3) {
                plus.poses[j].centre(c) += KERNEL_STEP;
                minus.poses[j].centre(c) -= KERNEL_STEP;
            } else {
                plus.poses[j].worldToCamera += KERNEL_STEP * track.poses[j].worldToCameraDerivatives[c - 3];
                minus.poses[j].worldToCamera -= KERNEL_STEP * track.poses[j].worldToCameraDerivatives[c - 3];
            }
            numeric.col(7 * j + c) = (solve(plus) - solve(minus)) / (2 * KERNEL_STEP);
        }
    }
    // Time shift: each stored point moves along J (v_first, v_second).
    StereoTrack plus = track, minus = track;
    // The kernel takes positions from the stored points, so shifting the image points would not
    // move the solution. The 3 x 4 Jacobian turns the four image velocities of a pair into the
    // rate of its stored point.
    for (int j = 0; j < N / 2; ++j) {
        Eigen::Vector4d rate;
        rate << track.velocities[j], track.velocities[j + N / 2];
        plus.poses[j].stereoPoint += KERNEL_STEP * track.poses[j].stereoJacobian * rate;
        minus.poses[j].stereoPoint -= KERNEL_STEP * track.poses[j].stereoJacobian * rate;
    }
    numeric.col(7 * N) = (solve(plus) - solve(minus)) / (2 * KERNEL_STEP);
    EXPECT_LT(relativeError(analyticDerivative(result), numeric), KERNEL_JACOBIAN_TOLERANCE)
        << analyticDerivative(result) << "\n\n" << numeric;

    // The parameter overrules the input, which still asks for the time shift. It also takes effect
    // although the workspace was built before the change.
    parameters.odometry.estimateTimeShift = false;
    ASSERT_EQ(TriangulationStatus::OK, triangulateTrackStereoFusion(workspace, track.input(), result));
    EXPECT_EQ(Eigen::Vector3d::Zero(), result.timeShiftJacobian);
}

TEST(TrackTriangulation, KernelChoiceAndNonFiniteRejection) {
    Parameters parameters;
    VisualUpdateWorkspace workspace(parameters);
    StereoTrack stereo(2);
    TrackTriangulationResult result;
    ASSERT_EQ(TriangulationStatus::OK, triangulateTrackWithDerivatives(workspace, stereo.input(), result));
    // The fusion kernel fills the pair list, so a list that is not empty shows that stereo input
    // was routed to it.
    EXPECT_EQ(1u, workspace.pairs.size() > 0 ? 1u : 0u);

    // A non-finite observation must not come back as a usable point.
    Track track(4, 0.0);
    // One bad coordinate in four views is enough to spoil the sums of either kernel. Which failure
    // is reported is left open; what counts is that the status is not OK.
    track.points[2] = Eigen::Vector2d(std::nan(""), 0.1);
    for (bool midpoint : {false, true}) {
        parameters.odometry.alternativeTriangulation = midpoint;
        const TriangulationStatus status = triangulateTrackWithDerivatives(workspace, track.input(true, true), result);
        EXPECT_NE(TriangulationStatus::OK, status) << midpoint;
    }
}

// The entry's derivatives are with respect to the filter's trail poses,
// whose quaternions also move the camera centres through the lever arm, for
// every kernel: the measurement adds them to the pose columns as they are.
// A kernel that holds the centre fixed would give rows that see rotations
// the images cannot (the stereo and midpoint kernels do, internally).
TEST(TrackTriangulation, DerivativesAreWithRespectToTrailPoses) {
    for (const char *kernel : {"stereo fusion", "midpoint", "Gauss-Newton"}) {
        SCOPED_TRACE(kernel);
        Parameters parameters;
        parameters.odometry.alternativeTriangulation = std::string(kernel) == "midpoint";
        VisualUpdateWorkspace workspace(parameters);
        // The stepped solves must converge far below the step of 1e-6. With a loose tolerance, the
        // leftover solver error divided by 2e-6 would swamp the numeric derivative.
        workspace.gaussNewton.convergenceTolerance = 1e-9;
        workspace.gaussNewton.maxIterations = 50;
        const bool stereo = std::string(kernel) == "stereo fusion";

        StereoTrack stereoTrack(3, 0.01);
        Track monoTrack(5, 0.002);
        // Each trail pose (frame) and the entries that hold it.
        const int frames = stereo ? 3 : 5;
        // Each solve rebuilds the camera records from the filter poses first, so a stepped pose
        // reaches both the centre and the rotation. Stereo input asks for derivatives in any case;
        // the flag only affects the mono track.
        const auto solve = [&](bool withJacobian, TrackTriangulationResult &r) {
            if (stereo) {
                stereoTrack.refreshPoses();
                return triangulateTrackWithDerivatives(workspace, stereoTrack.input(), r);
            }
            monoTrack.refreshPoses();
            return triangulateTrackWithDerivatives(workspace, monoTrack.input(withJacobian, false), r);
        };
        // The explicit reference type is needed: a deduced return type would hand back a copy, and
        // steps written to it would be lost.
        const auto pose = [&](int frame) -> FilterPose & {
            return stereo ? stereoTrack.filterPoses[frame] : monoTrack.filterPoses[frame];
        };
        TrackTriangulationResult result;
        ASSERT_EQ(TriangulationStatus::OK, solve(true, result));
        const std::size_t entries = result.positionJacobians.size();
        for (int frame = 0; frame < frames; ++frame) {
            // The analytic derivative for this trail pose: the blocks of every
            // entry that the pose holds (a stereo frame has two).
            Eigen::Matrix<double, 3, 7> analytic = Eigen::Matrix<double, 3, 7>::Zero();
            for (std::size_t e = 0; e < entries; ++e) {
                // For three stereo frames, entries 1 and 4 both belong to frame 1 and their blocks
                // are added, since a step of that pose moves both cameras. For the mono track each
                // entry is its own frame.
                if (static_cast<int>(e % frames) != frame) continue;
                analytic.leftCols<3>() += result.positionJacobians[e];
                analytic.rightCols<4>() += result.orientationJacobians[e];
            }
            Eigen::Matrix<double, 3, 7> numeric;
            for (int c = 0; c < 7; ++c) {
                // The pose is restored from a copy and not by stepping back, because adding and
                // subtracting the step can leave a rounding difference that later columns would
                // inherit.
                const FilterPose saved = pose(frame);
                TrackTriangulationResult plus, minus;
                (c < 3 ? pose(frame).position(c) : pose(frame).orientation(c - 3)) += KERNEL_STEP;
                EXPECT_EQ(TriangulationStatus::OK, solve(false, plus));
                pose(frame) = saved;
                (c < 3 ? pose(frame).position(c) : pose(frame).orientation(c - 3)) -= KERNEL_STEP;
                EXPECT_EQ(TriangulationStatus::OK, solve(false, minus));
                pose(frame) = saved;
                numeric.col(c) = (plus.point - minus.point) / (2 * KERNEL_STEP);
            }
            EXPECT_LT(relativeError(analytic, numeric), KERNEL_JACOBIAN_TOLERANCE)
                << "frame " << frame << "\n" << analytic << "\n\n" << numeric;
        }
    }
}

} // namespace
