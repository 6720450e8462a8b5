// ICP registration of rendered depth clouds: known motions recovered in six
// and four degrees of freedom, degenerate geometry refused by the
// eigenvalue test, hostile clouds refused with clear errors.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "slam/registration/icp_impl.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/registration/icp_fixtures.hpp"

namespace icp_registration_test {

using namespace kelvaro;
using namespace icp_fixtures;

// Well below the starting error: the shift alone in kSixDofError and kYawError is about 4.9 cm
// long, sqrt(0.03² + 0.03² + 0.025²), and the turn is 3 degrees, so an unrefined pose can't pass.
constexpr double kPositionTolerance = 0.005; // metres
constexpr double kAngleTolerance = 0.2;      // degrees

// Looks into the room's corner (-3, -3, 0): two walls and the floor.
util::SE3 cornerCamera() { return lookingAlong(Eigen::Vector3d(0.5, 0.5, 1.6), Eigen::Vector3d(-1, -1, -0.5)); }

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores. spectral comes last with a default, so that only the
// row that needs it has to set it.
struct Case {
    std::string name;
    bool pointToPlane;
    bool normals;
    bool fourDof;
    util::SE3 error; // applied to the second keyframe's map pose
    bool spectral = false;
};

class CornerRegistration : public ::testing::TestWithParam<Case> {};

// Both clouds are rendered from the true poses, and only the second keyframe's map pose is
// spoiled. Registration therefore has to find the error from the geometry, and the truth stays
// known exactly.
TEST_P(CornerRegistration, RecoversTheKnownOffset) {
    const Case &c = GetParam();
    odometry::Parameters parameters;
    parameters.slam.icpPointToPlane = c.pointToPlane;
    if (!c.pointToPlane) {
        // Point-to-point follows the sampling: sample finely and let it converge.
        parameters.slam.icpOctreeMaxSizeByNode = 0.02f;
        parameters.slam.icpMaxIterations = 100;
        // Lowered together with the raised iteration limit: with coarser change thresholds the
        // loop could stop on small steps before the pose is within tolerance.
        parameters.slam.icpMinTranslationChange = 1e-5f;
        parameters.slam.icpMinRotationChange = 1e-5f;
    }
    // On only when the clouds come without normals and the spectral route is not the one under
    // test, so each row exercises a single source of normals.
    parameters.slam.icpComputeNormals = !c.normals && !c.spectral;
    parameters.slam.icpSpectralDecomposition = c.spectral;
    slam::ICPImpl icp(parameters, nullptr);

    const util::SE3 firstTruth = cornerCamera();
    const util::SE3 secondTruth = firstTruth * offset(Eigen::Vector3d(0.1, -0.05, 0.08), Eigen::Vector3d(1, 2, 3), 4);
    const slam::KeyFrame first = keyFrameAt(1, firstTruth, depthCloud(room(), firstTruth, 160, 125, 8.0, c.normals));
    // The error is multiplied from the left, so it acts in the map frame. The cloud still shows
    // what the true pose sees.
    const slam::KeyFrame second =
        keyFrameAt(2, c.error * secondTruth, depthCloud(room(), secondTruth, 160, 125, 8.0, c.normals));
    // 160 x 125 gives 20000 rays, so nearly all of them must have produced a point. A mostly empty
    // rendering would make the accuracy checks below meaningless.
    ASSERT_GT(first.pointCloud->points.size(), 19000u);

    const slam::ICP::Result result = icp.compute(first, second, slam::LinkStatistics{}, 0.3f, 0.05f, c.fourDof);
    ASSERT_TRUE(result.success);
    const util::SE3 truth = firstTruth.inverse() * secondTruth;
    EXPECT_LT(distance(result.relativePose, truth), kPositionTolerance);
    EXPECT_LT(angleDegrees(result.relativePose, truth), kAngleTolerance);
    // Guards against a vacuous pass: the starting pose is off by more than four times the allowed
    // final distance, so returning it unchanged would fail.
    EXPECT_GT(distance(result.initialRelativePose, truth), 0.02);
}

const util::SE3 kSixDofError = offset(Eigen::Vector3d(0.03, -0.03, 0.025), Eigen::Vector3d(0.3, -0.5, 1), 3);
// Turns about the vertical only, because the four degrees of freedom are the translation and the
// yaw. A tilt as in kSixDofError could not be undone in that mode.
const util::SE3 kYawError = offset(Eigen::Vector3d(0.03, -0.03, 0.025), Eigen::Vector3d::UnitZ(), 3);

INSTANTIATE_TEST_SUITE_P(Cases, CornerRegistration,
    ::testing::Values(Case{"PointToPlane", true, true, false, kSixDofError},
        Case{"PointToPlaneOwnNormals", true, false, false, kSixDofError},
        Case{"PointToPoint", false, true, false, kSixDofError},
        Case{"PointToPointWithoutNormals", false, false, false, kSixDofError},
        Case{"FourDofYawAndTranslation", true, true, true, kYawError},
        Case{"SpectralDecompositionNormals", true, false, false, kSixDofError, true}),
    [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

// Both clouds are the same view, so the true relative pose is the identity and whatever rotation
// is left in the result is uncorrected tilt.
TEST(FourDof, LeavesATiltUntouched) {
    odometry::Parameters parameters;
    slam::ICPImpl icp(parameters, nullptr);
    const util::SE3 truth = cornerCamera();
    const util::SE3 tilt = offset(Eigen::Vector3d(0.03, 0, 0), Eigen::Vector3d::UnitX(), 3);
    const slam::KeyFrame first = keyFrameAt(1, truth, depthCloud(room(), truth));
    const slam::KeyFrame second = keyFrameAt(2, tilt * truth, depthCloud(room(), truth));
    const slam::ICP::Result result = icp.compute(first, second, slam::LinkStatistics{}, 0.3f, 0.0f, true);
    ASSERT_TRUE(result.success);
    // The correction (map frame) rotates about the vertical only.
    const util::SE3 correction = first.pose * result.relativePose * second.pose.inverse();
    // Element (2, 2) is the cosine of the angle between the vertical and its rotated image, and is
    // 1 only for a pure yaw. Undoing the 3 degree tilt would give cos 3° = 0.9986, far outside the
    // 1e-6 allowed.
    EXPECT_NEAR(correction.rotationMatrix()(2, 2), 1.0, 1e-6);
    // ... so the tilt error stays.
    EXPECT_GT(angleDegrees(result.relativePose, util::SE3()), 2.5);
}

// The counterpart of the test above: the same call with fourDof set, but point-to-point, falls
// back to six degrees of freedom. Here the tilt must disappear instead of staying.
TEST(FourDof, PointToPointWarnsOnceAndRegistersInSixDof) {
    odometry::Parameters parameters;
    parameters.slam.icpPointToPlane = false;
    parameters.slam.icpOctreeMaxSizeByNode = 0.02f;
    parameters.slam.icpMaxIterations = 100;
    slam::ICPImpl icp(parameters, nullptr);
    const util::SE3 truth = cornerCamera();
    const util::SE3 tilt = offset(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 2);
    const slam::KeyFrame first = keyFrameAt(1, truth, depthCloud(room(), truth));
    const slam::KeyFrame second = keyFrameAt(2, tilt * truth, depthCloud(room(), truth));
    ::testing::internal::CaptureStderr();
    const slam::ICP::Result result = icp.compute(first, second, slam::LinkStatistics{}, 0.3f, 0.0f, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string warning = "Kelvaro WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n";
    ASSERT_NE(err.find(warning), std::string::npos);
    // Searches again from one character past the first match; finding nothing proves the warning
    // was not printed once per iteration.
    EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos);
    ASSERT_TRUE(result.success);
    EXPECT_LT(angleDegrees(result.relativePose, util::SE3()), 0.2); // the tilt was corrected
}

// Geometry that leaves a translation free must not overwrite a pose.
TEST(EigenvalueTest, RefusesAPlaneAndACorridor) {
    odometry::Parameters parameters;
    slam::ICPImpl icp(parameters, nullptr);
    struct Scene {
        const char *name;
        util::SE3 camera;
        const test::RoomScene *scene;
        double maxDistance;
    };
    const Scene scenes[] = {
        {"plane", lookingAlong(Eigen::Vector3d(-2, 0, 1.5), Eigen::Vector3d(-1, 0, 0)), &room(), 3.0},
        {"corridor", lookingAlong(Eigen::Vector3d(0, 0, 1.2), Eigen::Vector3d(1, 0, 0)), &corridor(), 4.0},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.name);
        const slam::KeyFrame first = keyFrameAt(1, s.camera, depthCloud(*s.scene, s.camera, 160, 125, s.maxDistance));
        // The second keyframe reuses the first one's cloud with its pose moved 2 cm along x and y.
        // For the wall, x is the direction it fixes and y one it leaves free.
        const slam::KeyFrame second = keyFrameAt(
            2, offset(Eigen::Vector3d(0.02, 0.02, 0), Eigen::Vector3d::UnitZ(), 0) * s.camera, first.pointCloud);
        // Enough points that the refusal below can't come from the minimum cloud size, which
        // MinimumCloudSize tests separately.
        ASSERT_GT(first.pointCloud->points.size(), 1000u);
        EXPECT_FALSE(icp.compute(first, second, slam::LinkStatistics{}, 0.3f, 0.1f, false).success);
        // The same registration is accepted when the eigenvalue test is off:
        // the refusal above is the test's, not the chain's.
        EXPECT_TRUE(icp.compute(first, second, slam::LinkStatistics{}, 0.3f, 0.0f, false).success);
    }
}

// Reports the covariance it is given, to drive the acceptance test.
struct FixedCovariance : pointmatch::ErrorMinimizer {
    explicit FixedCovariance(const Eigen::Vector3d &translationEigenvalues) {
        covariance.setIdentity();
        // The eigenvalues of a diagonal matrix are its diagonal entries, so a row of the table
        // sets the translation eigenvalues directly. The identity set before keeps the other
        // entries defined.
        covariance.bottomRightCorner<3, 3>() = translationEigenvalues.asDiagonal();
    }
    pointmatch::Transform compute(const pointmatch::DataPoints &, const pointmatch::DataPoints &,
        const pointmatch::Matches &, const Eigen::VectorXf &) override {
        // No motion at all: the clouds stay where they are, and the verdict depends on the
        // reported covariance.
        return pointmatch::Transform::Identity();
    }
    Eigen::Matrix<double, 6, 6> getCovariance() const override { return covariance; }
    Eigen::Matrix<double, 6, 6> covariance;
};

// Smallest over largest eigenvalue is 0.05, 0.1 and 0.2 in the first three rows, against a limit
// of 0.1. A ratio at the limit is accepted, and the third row has its smallest value first, so the
// order must not matter.
TEST(EigenvalueTest, RatioTable) {
    odometry::Parameters parameters;
    slam::ICPImpl icp(parameters, nullptr);
    const util::SE3 camera = cornerCamera();
    auto cloud = depthCloud(room(), camera, 40, 30);
    const pointmatch::DataPoints points = icp.keyFrameCloud(keyFrameAt(1, camera, cloud), camera);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        Eigen::Vector3d eigenvalues;
        bool accepted;
    };
    const Row rows[] = {
        {{1, 1, 0.05}, false},
        {{1, 1, 0.1}, true},
        {{0.2, 1, 0.5}, true},
        {{nan, 1, 1}, false}, // a NaN ratio must not pass
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.eigenvalues.transpose());
        // The same points serve as both clouds with an identity start, so the match is perfect and
        // only the minimizer swapped in here differs between rows.
        icp.chain.errorMinimizer = std::make_shared<FixedCovariance>(row.eigenvalues);
        EXPECT_EQ(icp.verifyRegistration(points, points, util::SE3(), 0.3f, 0.1f), row.accepted);
    }
}

// The chain reports each iteration here, so a count of 0 shows that it never started, which a
// failed result alone would not tell.
struct CountingInspector : pointmatch::Inspector {
    void addIteration() override { ++iterations; }
    int iterations = 0;
};

TEST(MinimumCloudSize, SmallCloudIsRefusedBeforeTheChainRuns) {
    odometry::Parameters parameters;
    parameters.slam.icpOctreeMaxSizeByNode = 0.0005f; // keep every point
    slam::ICPImpl icp(parameters, nullptr);
    auto inspector = std::make_shared<CountingInspector>();
    icp.chain.inspector = inspector;
    const util::SE3 camera = cornerCamera();
    auto large = depthCloud(room(), camera, 40, 25);
    ASSERT_EQ(large->points.size(), 1000u);
    // A deep copy, since the large cloud is used again below. Points and normals are cut to the
    // same length because they belong together by index.
    auto small = std::make_shared<util::PointCloud>(*large);
    small->points.resize(99);
    small->normals.resize(99);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(icp.compute(keyFrameAt(1, camera, large), keyFrameAt(2, camera, small), {}, 0.3f, 0.1f, false).success);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inspector->iterations, 0);
    // Id 3 instead of 2: keyframe clouds can be cached by id, and a reused id could bring back the
    // small cloud.
    EXPECT_TRUE(icp.compute(keyFrameAt(1, camera, large), keyFrameAt(3, camera, large), {}, 0.3f, 0.1f, false).success);
    EXPECT_GT(inspector->iterations, 0);
}

TEST(HostileClouds, AreRefusedWithClearErrors) {
    odometry::Parameters parameters;
    const util::SE3 camera = cornerCamera();
    auto good = depthCloud(room(), camera, 40, 30);
    struct Row {
        const char *name;
        std::function<void(util::PointCloud &)> spoil;
        const char *error; // empty: success false without an error
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Row rows[] = {
        {"NaN position", [&](util::PointCloud &c) { c.points[7].y() = nan; },
            "Kelvaro error: ICP point cloud position 7 is not finite"},
        {"infinite position", [&](util::PointCloud &c) { c.points[3].x() = INFINITY; },
            "Kelvaro error: ICP point cloud position 3 is not finite"},
        {"huge position", [&](util::PointCloud &c) { c.points[5].z() = 1e9f; },
            "Kelvaro error: ICP point cloud position 5 lies beyond 100000 m"},
        {"NaN normal", [&](util::PointCloud &c) { c.normals[2].x() = nan; },
            "Kelvaro error: ICP point cloud normal 2 is not finite"},
        {"empty", [&](util::PointCloud &c) { c = util::PointCloud(); }, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new instance for each row, because ids 1 and 2 come back with a differently spoiled
        // cloud and a cached one would hide it.
        slam::ICPImpl icp(parameters, nullptr);
        auto bad = std::make_shared<util::PointCloud>(*good);
        row.spoil(*bad);
        if (std::string(row.error).empty()) {
            EXPECT_FALSE(icp.compute(keyFrameAt(1, camera, good), keyFrameAt(2, camera, bad), {}, 0.3f, 0.1f, false).success);
        } else {
            // The whole message is compared, so the reported index must be that of the spoiled
            // element: changing points[7] must name position 7.
            EXPECT_EQ(test::errorText<std::runtime_error>([&] {
                icp.compute(keyFrameAt(1, camera, good), keyFrameAt(2, camera, bad), {}, 0.3f, 0.1f, false);
            }),
                row.error);
        }
        // The instance goes on: a good pair still registers.
        EXPECT_TRUE(icp.compute(keyFrameAt(3, camera, good), keyFrameAt(4, camera, good), {}, 0.3f, 0.1f, false).success);
    }
}

// Unlike a bad cloud, which throws, a bad pose gives a plain failure and a warning.
TEST(HostilePoses, NonFinitePoseEndsTheRegistrationWithAWarning) {
    odometry::Parameters parameters;
    slam::ICPImpl icp(parameters, nullptr);
    const util::SE3 camera = cornerCamera();
    auto cloud = depthCloud(room(), camera, 40, 30);
    util::SE3 broken;
    broken.translation().x() = std::numeric_limits<double>::quiet_NaN();
    // The unplaced cloud stays in its own frame, where it meets the first
    // one (placed by the identity): the chain succeeds, the result is NaN.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(
        icp.compute(keyFrameAt(1, util::SE3(), cloud), keyFrameAt(2, broken, cloud), {}, 0.3f, 0.1f, false).success);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Kelvaro WARN: ICP::applyTransformation() failed!"),
        std::string::npos);
}

} // namespace icp_registration_test

namespace icp_registration_test {

// A correction beyond the translation bound is not trusted, silently.
TEST(Bounds, CorrectionBeyondTheBoundFailsWithoutAMessage) {
    // The needed correction is 5 cm, beyond the 2 cm allowed here. The corner fixes all three
    // directions, so the eigenvalue test is not what refuses it.
    odometry::Parameters parameters;
    parameters.slam.icpMaxTranslationNorm = 0.02f;
    slam::ICPImpl icp(parameters, nullptr);
    const util::SE3 truth = cornerCamera();
    const slam::KeyFrame first = keyFrameAt(1, truth, depthCloud(room(), truth));
    const slam::KeyFrame second =
        keyFrameAt(2, offset(Eigen::Vector3d(0.05, 0, 0), Eigen::Vector3d::UnitZ(), 0) * truth, first.pointCloud);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(icp.compute(first, second, {}, 0.3f, 0.1f, false).success);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace icp_registration_test
