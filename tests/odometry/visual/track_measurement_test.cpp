/*
 * Tests how a track's image measurement is linearised for the filter: camera poses are taken from
 * the state, a point is triangulated from them or read from the state, and buildTrackMeasurement
 * turns both into predictions h and a Jacobian H. H is checked against numerical differences,
 * against state changes that no image can show, and for the width of its trimmed form. Further
 * tests cover points at or behind a camera and the camera poses computed from a real filter.
 * Selection, observations, velocities and poses are parallel lists, so entry j has to mean the
 * same view in each.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "camera_rig.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/ekf_state_index.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "trail_scene.hpp"

namespace {

using namespace kelvaro::odometry;

// Relative to the largest entry of the numerical Jacobian, but absolute when that entry is below
// 1.
constexpr double MEASUREMENT_JACOBIAN_TOLERANCE = 1e-5;
constexpr double STEP = 1e-6;

// Where the point comes from decides which state columns are filled: a KNOWN point is constant, a
// FEATURE point has columns of its own, and a TRIANGULATED point moves with the poses that see it.
enum class PointKind { KNOWN, FEATURE, TRIANGULATED };

// A filter state (trail of 4 poses, one feature point, time shift) and a
// feature observed from three of its poses.
struct Scene {
    // Has to stay declared before state, whose initialiser asks it for the dimension.
    EKFStateIndex layout{false, true, true, 4, 1};
    Eigen::Matrix4d imuToCamera = kelvaro::test::imuToCameraTransform();
    Eigen::VectorXd state;
    // Pairs of trail index and camera index, where trail index 0 is the current pose. Index 1 is
    // left out, so the Jacobian must also be right when the track skips a pose.
    std::vector<SelectedFrame> selection{{0, 0}, {2, 0}, {3, 0}, {4, 0}};
    Eigen::Vector3d point{4.0, 0.5, -0.3};
    std::vector<Eigen::Vector2d> observations, velocities;
    int featureIndex;
    Parameters parameters;

    Scene() : state(Eigen::VectorXd::Zero(layout.dimension())) {
        // The only feature point takes the last three elements of the state.
        featureIndex = static_cast<int>(layout.dimension()) - 3;
        const auto poses = kelvaro::test::trailPoses(5);
        for (int s = 0; s <= 4; ++s) {
            state.segment<3>(positionIndex(s)) = poses[s].position;
            state.segment<4>(orientationIndex(s)) = poses[s].orientation;
        }
        state.segment<3>(featureIndex) = point;
        state(layout.sft) = 0.0;
        // The fixed seed repeats the same noise in each run. The noise keeps the rays from meeting
        // exactly in one point, so triangulation is tested with non-zero residuals.
        std::mt19937 rng(2);
        std::normal_distribution<double> gauss(0.0, 0.002);
        // Runs only after the poses were written to the state, because the camera poses are read
        // back from it.
        for (const auto &pose : cameraPoses(state)) {
            observations.push_back(kelvaro::test::project(pose, point) + Eigen::Vector2d(gauss(rng), gauss(rng)));
            velocities.push_back(Eigen::Vector2d(gauss(rng) * 100, 0.1));
        }
    }
    // The current pose has its own place, and older poses follow in blocks of 7, three for
    // position and four for the quaternion. For s = 3 the position starts at cam + 14 and the
    // orientation at cam + 17.
    int positionIndex(int s) const { return s == 0 ? layout.pos : layout.cam + 7 * (s - 1); }
    int orientationIndex(int s) const { return s == 0 ? layout.ori : layout.cam + 7 * (s - 1) + 3; }
    // Uses only the trail index of each selected frame: the camera index is ignored, and each
    // entry gets the same imuToCamera.
    std::vector<TrailCameraPose> cameraPoses(const Eigen::VectorXd &x) const {
        std::vector<TrailCameraPose> poses;
        for (const auto &s : selection) {
            poses.push_back(cameraPoseOf(x.segment<3>(positionIndex(s.trailIndex)),
                x.segment<4>(orientationIndex(s.trailIndex)), imuToCamera));
        }
        return poses;
    }

    // The point record, predictions and Jacobian at state x.
    int measure(const Eigen::VectorXd &x, PointKind kind, bool trim, Eigen::MatrixXd &H, Eigen::VectorXd &h) const {
        const auto poses = cameraPoses(x);
        TrackTriangulationResult result;
        // Only the point is set. A fixed point has no dependence on the poses to pass on.
        if (kind == PointKind::KNOWN) result.point = point;
        if (kind == PointKind::FEATURE) result.point = x.segment<3>(featureIndex);
        if (kind == PointKind::TRIANGULATED) {
            // Observations move with the time shift as the filter's prediction assumes.
            std::vector<Eigen::Vector2d> shifted = observations;
            for (std::size_t j = 0; j < shifted.size(); ++j) shifted[j] += x(layout.sft) * velocities[j];
            VisualUpdateWorkspace workspace(parameters);
            // Much tighter than a filter needs: the caller divides differences of h by 2e-6, so
            // leftover solver error would be magnified half a million times.
            workspace.gaussNewton.convergenceTolerance = 1e-9;
            workspace.gaussNewton.maxIterations = 50;
            TrackTriangulationInput input{selection, shifted, velocities, poses, 2, false, true, true};
            EXPECT_EQ(TriangulationStatus::OK, triangulateTrackGaussNewton(workspace, input, result));
        }
        // A feature index of -1 says that the point is not part of the state.
        TrackMeasurementInput input{result, velocities, poses, selection, static_cast<int>(layout.dimension()), 2,
            trim, kind == PointKind::FEATURE ? featureIndex : -1, true};
        const int status = buildTrackMeasurement(input, H, h, layout);
        if (kind == PointKind::TRIANGULATED) {
            // The filter compares h with fixed observations, so a shift of the observations by
            // time shift times velocity has to appear in h with the opposite sign. Without this
            // the numerical time-shift column would lack the velocity term.
            for (std::size_t j = 0; j < selection.size(); ++j) h.segment<2>(2 * j) -= x(layout.sft) * velocities[j];
        }
        return status;
    }
};

TEST(TrackMeasurement, JacobianMatchesCentralDifferencesOfThePrediction) {
    const struct {
        const char *name;
        PointKind kind;
    } cases[] = {
        {"known point", PointKind::KNOWN},
        {"feature point in the state", PointKind::FEATURE},
        {"point triangulated from the trail", PointKind::TRIANGULATED},
    };
    const Scene scene;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::MatrixXd H, unused;
        Eigen::VectorXd h;
        // Without trimming H has one column per state element, which the column-by-column
        // comparison needs.
        ASSERT_EQ(MEASUREMENT_OK, scene.measure(scene.state, c.kind, false, H, h));
        ASSERT_EQ(scene.layout.dimension(), H.cols());
        Eigen::MatrixXd numeric(H.rows(), H.cols());
        for (Eigen::Index i = 0; i < H.cols(); ++i) {
            Eigen::VectorXd plus = scene.state, minus = scene.state;
            // Quaternion elements are moved one at a time and not normalised afterwards, so the
            // orientation columns of H are derivatives with respect to the four raw elements.
            plus(i) += STEP;
            minus(i) -= STEP;
            Eigen::VectorXd hPlus, hMinus;
            scene.measure(plus, c.kind, false, unused, hPlus);
            scene.measure(minus, c.kind, false, unused, hMinus);
            numeric.col(i) = (hPlus - hMinus) / (2 * STEP);
        }
        // With a largest entry of 50, for example, the difference may reach 5e-4. The lower bound
        // of 1 keeps a small Jacobian from making the check too strict.
        const double scale = std::max(1.0, numeric.cwiseAbs().maxCoeff());
        EXPECT_LT((H - numeric).cwiseAbs().maxCoeff() / scale, MEASUREMENT_JACOBIAN_TOLERANCE);
    }
}

// Turning the whole state about gravity, or moving all of it, changes no
// image: the rows of a track whose point comes from the trail or from the
// state must not see these directions, or each update would hand the filter
// heading and position information it does not have.
TEST(TrackMeasurement, RotationAboutGravityAndTranslationOfTheWholeStateAreUnseen) {
    enum class Kernel { NONE, GAUSS_NEWTON, MIDPOINT, STEREO };
    // A KNOWN point is left out on purpose: it stays fixed in the world while the state moves, so
    // its rows rightly see these directions.
    const struct {
        const char *name;
        PointKind kind;
        Kernel kernel;
    } cases[] = {
        {"feature point in the state", PointKind::FEATURE, Kernel::NONE},
        {"Gauss-Newton triangulation", PointKind::TRIANGULATED, Kernel::GAUSS_NEWTON},
        {"midpoint triangulation", PointKind::TRIANGULATED, Kernel::MIDPOINT},
        {"stereo points fused", PointKind::TRIANGULATED, Kernel::STEREO},
    };
    Scene scene;
    // The scene starts with zero velocity, which a turn would leave unchanged. A non-zero one
    // gives the yaw direction a velocity part.
    scene.state.segment<3>(scene.layout.vel) = Eigen::Vector3d(0.4, 1.1, -0.2);
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();

    // The four directions of the whole state: yaw, then x, y, z.
    Eigen::MatrixXd directions = Eigen::MatrixXd::Zero(scene.layout.dimension(), 4);
    // The derivative at a = 0 of the turn (cos a/2, 0, 0, -sin a/2) used below.
    const Eigen::Vector4d halfTurnDown(0.0, 0.0, 0.0, -0.5);
    for (int s = 0; s <= 4; ++s) {
        const int p = scene.positionIndex(s), q = scene.orientationIndex(s);
        // q rotates world into IMU: turning the world by a about z gives q (x) (cos a/2, 0, 0, -sin a/2).
        directions.block<3, 1>(p, 0) = up.cross(Eigen::Vector3d(scene.state.segment<3>(p)));
        // Quaternion multiplication is linear in each factor, so multiplying by the derivative of
        // the turn gives the derivative of the turned orientation.
        directions.block<4, 1>(q, 0) = quaternionMultiply(scene.state.segment<4>(q), halfTurnDown);
        // Moving the world changes positions only, so the orientation rows of these three columns
        // stay zero.
        directions.block<3, 3>(p, 1).setIdentity();
    }
    // Velocity turns with the world but does not change when the world is moved, so it gets a yaw
    // entry and no translation entries.
    directions.block<3, 1>(scene.layout.vel, 0) = up.cross(Eigen::Vector3d(scene.state.segment<3>(scene.layout.vel)));
    directions.block<3, 1>(scene.featureIndex, 0) = up.cross(scene.point);
    directions.block<3, 3>(scene.featureIndex, 1).setIdentity();

    // The other camera of a stereo rig, 10 cm to the side.
    Eigen::Matrix4d right = scene.imuToCamera;
    // Subtracting 0.1 from the x coordinate of each point in the camera frame is the same as
    // placing the camera 0.1 m along its own +x axis.
    right(0, 3) -= 0.1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::MatrixXd H;
        Eigen::VectorXd h;
        if (c.kernel == Kernel::NONE || c.kernel == Kernel::GAUSS_NEWTON) {
            ASSERT_EQ(MEASUREMENT_OK, scene.measure(scene.state, c.kind, false, H, h));
        } else {
            Parameters parameters;
            // Set before the workspace is built from these parameters. The stereo case leaves it
            // off and is selected by a flag in the triangulation input instead.
            parameters.odometry.alternativeTriangulation = c.kernel == Kernel::MIDPOINT;
            VisualUpdateWorkspace workspace(parameters);
            // Copies, because the stereo case appends the second camera's views to each list while
            // the scene stays unchanged for the other cases.
            std::vector<SelectedFrame> selection = scene.selection;
            std::vector<TrailCameraPose> poses = scene.cameraPoses(scene.state);
            std::vector<Eigen::Vector2d> observations = scene.observations, velocities = scene.velocities;
            if (c.kernel == Kernel::STEREO) {
                // Each frame's stored point, slightly off the true one as a measured point is.
                for (std::size_t j = 0; j < scene.selection.size(); ++j) {
                    TrailCameraPose &first = poses[j];
                    Eigen::Matrix3d F;
                    first.hasStereoPoint = true;
                    // Stored as (x/z, y/z, 1/z). The offset grows with j, from none in the first
                    // frame to (0.009, -0.006, 0.003) in the fourth, so the stored points disagree
                    // slightly and have to be fused.
                    first.stereoPoint = projectWithInverseDepth(first.worldToCamera * (scene.point - first.centre), F)
                        + Eigen::Vector3d(0.003, -0.002, 0.001) * static_cast<double>(j);
                    first.stereoJacobian << 1.0, 0.1, -0.9, 0.0, 0.1, 1.0, 0.0, -0.9, 0.0, 0.0, 0.3, 0.0;
                    // The three rows of the Jacobian are linearly independent, which makes this
                    // product positive definite and therefore invertible.
                    first.stereoCovariance = first.stereoJacobian * first.stereoJacobian.transpose();
                }
                // Bounded by the scene's own selection, since the local one grows inside the loop.
                // The second camera's views follow after all those of the first, in the same frame
                // order.
                for (std::size_t j = 0; j < scene.selection.size(); ++j) {
                    const int s = scene.selection[j].trailIndex;
                    selection.push_back({s, 1});
                    poses.push_back(cameraPoseOf(scene.state.segment<3>(scene.positionIndex(s)),
                        scene.state.segment<4>(scene.orientationIndex(s)), right));
                    observations.push_back(kelvaro::test::project(poses.back(), scene.point));
                    velocities.push_back(Eigen::Vector2d(0.1, -0.2));
                }
            }
            TrackTriangulationInput input{selection, observations, velocities, poses, 2, c.kernel == Kernel::STEREO,
                true, true};
            TrackTriangulationResult result;
            ASSERT_EQ(TriangulationStatus::OK, triangulateTrackWithDerivatives(workspace, input, result));
            // Takes the same lists that were triangulated, because the derivatives in the result
            // are stored per selected view.
            TrackMeasurementInput measurement{result, velocities, poses, selection,
                static_cast<int>(scene.layout.dimension()), 2, false, -1, true};
            ASSERT_EQ(MEASUREMENT_OK, buildTrackMeasurement(measurement, H, h, scene.layout));
        }
        const Eigen::MatrixXd seen = H * directions;
        // The product of the norms is an upper limit for the norm of H times the directions, so
        // the ratio below is at most 1 and does not depend on units or on the number of rows.
        const double scale = H.norm() * directions.norm();
        for (int d = 0; d < 4; ++d) {
            EXPECT_LT(seen.col(d).norm() / scale, 1e-9) << "direction " << d << ": " << seen.col(d).transpose();
        }
    }
}

TEST(TrackMeasurement, TrimmedColumnsCoverExactlyTheTouchedState) {
    Scene scene;
    Eigen::MatrixXd full, trimmed;
    Eigen::VectorXd h;
    // Trail indices {0, 2, 3, 4}: up to the end of index 4's quaternion.
    ASSERT_EQ(MEASUREMENT_OK, scene.measure(scene.state, PointKind::KNOWN, true, trimmed, h));
    scene.measure(scene.state, PointKind::KNOWN, false, full, h);
    // Index 4 is the fourth older pose: its block starts at cam + 21 and its quaternion ends at
    // cam + 28, which is the required width.
    EXPECT_EQ(scene.layout.cam + 7 * 3 + 7, trimmed.cols());
    EXPECT_EQ(full.leftCols(trimmed.cols()), trimmed);
    // Compared with exactly zero: a tiny value in a column that is cut off would still be lost
    // information.
    EXPECT_TRUE(full.rightCols(full.cols() - trimmed.cols()).isZero(0));

    ASSERT_EQ(MEASUREMENT_OK, scene.measure(scene.state, PointKind::FEATURE, true, trimmed, h));
    // The feature sits at the end of the state, so here the trimmed width equals the full one.
    EXPECT_EQ(scene.featureIndex + 3, trimmed.cols());

    // A triangulated track seen only at the current pose still gets its
    // time-shift column, which lies after the current pose's blocks.
    scene.selection = {{0, 0}, {0, 1}};
    TrackTriangulationResult result;
    result.point = scene.point;
    // Filled by hand instead of triangulating, with one entry for each of the two selected views.
    // The orientation part is zero, and the non-zero time-shift part is what the last check looks
    // for.
    result.positionJacobians.assign(2, Eigen::Matrix3d::Identity());
    result.orientationJacobians.assign(2, Eigen::Matrix<double, 3, 4>::Zero());
    result.timeShiftJacobian = Eigen::Vector3d(0.1, 0.2, 0.3);
    const auto poses = scene.cameraPoses(scene.state);
    const std::vector<Eigen::Vector2d> velocities(2, Eigen::Vector2d(0.5, 0.5));
    // The dimension is passed as 0 here, so the expected width can only come from the columns that
    // the track touches.
    TrackMeasurementInput input{result, velocities, poses, scene.selection, 0, 1, true, -1, true};
    ASSERT_EQ(MEASUREMENT_OK, buildTrackMeasurement(input, trimmed, h, scene.layout));
    EXPECT_EQ(scene.layout.sft + 1, trimmed.cols());
    EXPECT_NE(0.0, trimmed(0, scene.layout.sft));
}

TEST(TrackMeasurement, PointsOnOrBehindACameraPlane) {
    const Scene scene;
    // Axis-aligned cameras so that the depth is exact.
    TrailCameraPose aligned;
    // The tested camera keeps its default pose, so the z coordinate of the point is its depth: 3,
    // exactly 0 and -2.
    const struct {
        const char *name;
        Eigen::Vector3d point;
        int expected;
    } cases[] = {
        {"in front", {0.1, 0.1, 3.0}, MEASUREMENT_OK},
        {"on the image plane", {0.5, 0.1, 0.0}, MEASUREMENT_ZERO_DEPTH},
        {"behind", {0.1, 0.1, -2.0}, MEASUREMENT_BEHIND_CAMERA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TrackTriangulationResult result;
        result.point = c.point;
        // The first camera sees the point; the second is the one tested.
        std::vector<TrailCameraPose> two = {aligned, aligned};
        // Puts the first camera 1 m in front of the point along z, so this view has depth 1 in
        // each case and only the second can cause the expected status.
        two[0].centre = c.point - Eigen::Vector3d(0, 0, 1);
        const std::vector<SelectedFrame> selection{{0, 0}, {2, 0}};
        TrackMeasurementInput input{result, scene.velocities, two, selection,
            static_cast<int>(scene.layout.dimension()), 2, false, -1, true};
        Eigen::MatrixXd H;
        Eigen::VectorXd h;
        EXPECT_EQ(c.expected, buildTrackMeasurement(input, H, h, scene.layout));
    }
}

} // namespace


namespace {

TEST(TrailCameraPoses, FromTheFilterTrail) {
    Parameters parameters;
    const auto ekf = EKF::build(parameters);
    // A copy is edited and handed back through setMean, so the filter receives the finished state
    // in one step.
    Eigen::VectorXd mean = ekf->meanRef();
    const auto &layout = ekf->stateIndex();
    const auto truth = kelvaro::test::trailPoses(2);
    mean.segment<3>(layout.pos) = truth[0].position;
    mean.segment<4>(layout.ori) = truth[0].orientation;
    // The first block of the trail is trail index 1, the pose before the current one.
    mean.segment<3>(layout.cam) = truth[1].position;
    mean.segment<4>(layout.cam + 3) = truth[1].orientation;
    ekf->setMean(mean);
    kelvaro::test::CameraRig rig(2);
    auto frames = rig.trailFrames();

    std::vector<TrailCameraPose> poses;
    // Differs in both trail index and camera index, so mixing up either would give a wrong centre
    // or rotation.
    computeTrailCameraPoses(*ekf, frames, {{0, 0}, {1, 1}}, poses);
    ASSERT_EQ(2u, poses.size());
    const TrailCameraPose current = cameraPoseOf(truth[0].position, truth[0].orientation, rig.entries[0]->imuToCamera);
    const TrailCameraPose previous = cameraPoseOf(truth[1].position, truth[1].orientation, rig.entries[1]->imuToCamera);
    EXPECT_TRUE(poses[0].centre.isApprox(current.centre));
    EXPECT_TRUE(poses[0].worldToCamera.isApprox(current.worldToCamera));
    EXPECT_TRUE(poses[1].centre.isApprox(previous.centre));
    // Computing a pose from the trail does not supply a stereo point.
    EXPECT_FALSE(poses[1].hasStereoPoint);

    Eigen::Vector3d centre;
    Eigen::Matrix3d rotation;
    // The single-frame function must give the same pose as the list version.
    trailCameraPose(*ekf, frames, {1, 1}, centre, rotation);
    EXPECT_TRUE(centre.isApprox(previous.centre));
    EXPECT_TRUE(rotation.isApprox(previous.worldToCamera));

    // The rig has cameras 0 and 1, so index 2 is out of range. This error type does not derive
    // from std::runtime_error, unlike the one expected for a missing frame below.
    EXPECT_THROW(computeTrailCameraPoses(*ekf, frames, {{0, 2}}, poses), std::out_of_range);
    frames[1] = nullptr;
    for (int variant = 0; variant < 2; ++variant) {
        try {
            if (variant == 0) computeTrailCameraPoses(*ekf, frames, {{0, 1}}, poses);
            else trailCameraPose(*ekf, frames, {0, 1}, centre, rotation);
            // Reached only when the call returned without throwing. It records the failure and
            // lets the second variant run as well.
            ADD_FAILURE() << "a missing frame must be reported";
        } catch (const std::runtime_error &e) {
            // The whole text is compared, so changing this error message in the library also means
            // changing it here.
            EXPECT_STREQ("Kelvaro error: x:112", e.what());
        }
    }
}

} // namespace
