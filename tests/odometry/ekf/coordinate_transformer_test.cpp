// Re-expressing the session filter's pose in a SLAM map frame.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <Eigen/Geometry>

#include "error_text.hpp"
#include "odometry/ekf/coordinate_transformer.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/math/quaternion.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace transformer_test {

constexpr double POSE_TOLERANCE = 1e-9;

Eigen::Vector4d wxyz(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

// Same rotation, either sign.
double quaternionDistance(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return std::min((a - b).norm(), (a + b).norm());
}

struct TransformerFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> session;
    Eigen::Vector3d position{1.0, -2.0, 0.5};
    Eigen::Vector4d orientation =
        wxyz(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, -0.3, 1.0).normalized())));

    void SetUp() override {
        session = odometry::EKF::build(parameters);
        session->initializePose(position, orientation, true);
        for (int k = 1; k <= 5; ++k) {
            session->predict(0.01 * k, Eigen::Vector3d(0.01, 0.02, -0.01), Eigen::Vector3d(0.1, 0.2, 9.8));
        }
    }
};

TEST_F(TransformerFixture, StartsWithIdentityAndKeepsThePose) {
    odometry::CoordinateTransformer transformer(parameters);
    EXPECT_TRUE(transformer.mapToOdometry.isIdentity());
    EXPECT_TRUE(transformer.odometryToMap.isIdentity());
    EXPECT_TRUE(transformer.imuToCamera.isIdentity());
    EXPECT_FALSE(transformer.ready);
    EXPECT_EQ(transformer.ekf->poseTrailSize(), 1);

    transformer.sync(*session, 0.0);
    EXPECT_LT((transformer.ekf->position() - session->position()).norm(), POSE_TOLERANCE);
    EXPECT_LT(quaternionDistance(transformer.ekf->orientation(), session->orientation()), POSE_TOLERANCE);
    EXPECT_LT((transformer.ekf->velocity() - session->velocity()).norm(), POSE_TOLERANCE);
    EXPECT_LT((transformer.ekf->gyroscopeBias() - session->gyroscopeBias()).norm(), POSE_TOLERANCE);
}

TEST_F(TransformerFixture, CameraTransformNeedsAFrame) {
    odometry::CoordinateTransformer transformer(parameters);
    EXPECT_EQ(test::errorText([&] { transformer.cameraTransform(); }), "Kelvaro error: x:43");
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    imuToCamera(0, 3) = 0.1;
    transformer.setImuToCamera(imuToCamera);
    EXPECT_TRUE(transformer.ready);
    EXPECT_TRUE(transformer.cameraTransform().isApprox(imuToCamera));
}

// The map frame is the odometry frame turned and shifted; the result must
// not depend on the camera transform it is computed through.
TEST_F(TransformerFixture, CorrectionMovesThePoseIntoTheMapFrame) {
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d shift(0.5, -1.0, 2.0);
    Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
    odometryToMap.topLeftCorner<3, 3>() = turn;
    odometryToMap.block<3, 1>(0, 3) = shift;

    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    imuToCamera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(1.2, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
    imuToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(0.05, -0.02, 0.1);

    for (const bool withCamera : {false, true}) {
        odometry::CoordinateTransformer transformer(parameters);
        transformer.setCorrection(odometryToMap.inverse());
        EXPECT_TRUE(transformer.odometryToMap.isApprox(odometryToMap));
        if (withCamera) transformer.setImuToCamera(imuToCamera);
        const Eigen::Vector3d sessionPosition = session->position();
        const Eigen::Vector4d sessionOrientation = session->orientation();

        transformer.sync(*session, 0.0);
        EXPECT_LT((transformer.ekf->position() - (turn * sessionPosition + shift)).norm(), 1e-8);
        // R(q) maps world into IMU: the map-frame one is R(q) turnᵀ.
        const Eigen::Matrix3d expected = odometry::quaternionToRotationMatrix(sessionOrientation) * turn.transpose();
        const Eigen::Vector4d q = transformer.ekf->orientation();
        EXPECT_LT((odometry::quaternionToRotationMatrix(q / q.norm()) - expected).norm(), 1e-8);
        // The session filter is read, never written.
        EXPECT_EQ(session->position(), sessionPosition);
        EXPECT_EQ(session->orientation(), sessionOrientation);
    }
}

// A new alignment (as the SLAM handler writes it after a loop closure) moves
// the outputs at a bounded pace, never past it, and is reached within a few
// seconds; a correction set outright (a map entered) applies at once.
TEST_F(TransformerFixture, OutputsFollowANewAlignmentWithoutJumping) {
    struct Case {
        const char *name;
        Eigen::Vector3d shift;
        double yaw; // radians
    };
    const Case cases[] = {
        {"10 cm", Eigen::Vector3d(0.06, -0.08, 0.0), 0.0},
        {"2 m", Eigen::Vector3d(0.0, 2.0, 0.0), 0.0},
        {"15 degrees about the vertical", Eigen::Vector3d::Zero(), 15 * M_PI / 180},
    };
    constexpr double FRAME = 1.0 / 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::CoordinateTransformer transformer(parameters);
        transformer.sync(*session, 0.0);
        Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
        odometryToMap.topLeftCorner<3, 3>() = Eigen::AngleAxisd(c.yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        odometryToMap.block<3, 1>(0, 3) = c.shift;
        transformer.odometryToMap = odometryToMap;
        transformer.mapToOdometry = odometryToMap.inverse();
        const Eigen::Vector3d target = odometryToMap.topLeftCorner<3, 3>() * session->position() + c.shift;

        Eigen::Vector3d previous = transformer.ekf->position();
        double previousDistance = (previous - target).norm();
        int frames = 0;
        for (; frames < 300 && (transformer.ekf->position() - target).norm() > 1e-9; ++frames) {
            transformer.sync(*session, FRAME * (frames + 1));
            const Eigen::Vector3d now = transformer.ekf->position();
            const double distance = (now - target).norm();
            // At most 1.5 cm a frame here (a floor speed plus a share of
            // what is left), and always closer.
            EXPECT_LT((now - previous).norm(), 0.015 + 0.05 * previousDistance);
            EXPECT_LE(distance, previousDistance + 1e-12);
            previous = now;
            previousDistance = distance;
        }
        EXPECT_GT(frames, 3);
        EXPECT_LT(frames, 150); // within 5 s
        EXPECT_TRUE(transformer.applyFrameTransform(Eigen::Matrix4d::Identity()).isApprox(transformer.mapToOdometry));

        transformer.setCorrection(Eigen::Matrix4d::Identity());
        transformer.sync(*session, 20.0);
        EXPECT_LT((transformer.ekf->position() - session->position()).norm(), POSE_TOLERANCE);
    }
}

TEST_F(TransformerFixture, FrameTransformAppliesTheCorrection) {
    odometry::CoordinateTransformer transformer(parameters);
    Eigen::Matrix4d mapToOdometry = Eigen::Matrix4d::Identity();
    mapToOdometry.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
    transformer.setCorrection(mapToOdometry);
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
    worldToCamera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
    EXPECT_TRUE(transformer.applyFrameTransform(worldToCamera).isApprox(worldToCamera * mapToOdometry));
}

// Rigid transform: turn about z, then translate.
Eigen::Matrix4d rigid(double yaw, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

// The IMU-to-world pose of a filter.
Eigen::Matrix4d imuToWorld(const odometry::EKF &ekf) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = odometry::quaternionToRotationMatrix(ekf.orientation()).transpose();
    m.topRightCorner<3, 1>() = ekf.position();
    return m;
}

struct WorldMoveCase {
    const char *name;
    bool alignedBeforeMove;
    // What the first alignment after the move shows, from the move D: the
    // map began before it (D), after it (near identity), or is a map of its
    // own far from both.
    enum { NONE, MOVED, UNMOVED, OWN_MAP } alignmentAfterMove;
};

// A global pose moves the filter world rigidly by D (a GNSS fix placing the
// odometry in its frame): outputs follow the filter into that frame,
// whichever SLAM alignment came before or after; only a map of its own
// keeps its frame.
TEST_F(TransformerFixture, OutputsMoveWithTheOdometryWorld) {
    const Eigen::Matrix4d move = rigid(0.4, Eigen::Vector3d(13.0, -4.0, 0.5));
    const Eigen::Matrix4d drift = rigid(0.01, Eigen::Vector3d(0.2, 0.1, 0.0)); // map-to-odometry
    const Eigen::Matrix4d ownMap = rigid(-1.0, Eigen::Vector3d(500.0, 200.0, 3.0));
    const WorldMoveCase cases[] = {
        {"aligned before the move", true, WorldMoveCase::NONE},
        {"aligned before and again after", true, WorldMoveCase::MOVED},
        {"map began before the move", false, WorldMoveCase::MOVED},
        {"map began after the move", false, WorldMoveCase::UNMOVED},
        {"map of its own", false, WorldMoveCase::OWN_MAP},
    };
    for (const WorldMoveCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        odometry::CoordinateTransformer transformer(parameters);
        if (c.alignedBeforeMove) transformer.setCorrection(drift);
        transformer.sync(*session, 1.0);
        const Eigen::Matrix4d before = imuToWorld(*session);

        const Eigen::Matrix4d after = move * before;
        session->setPose(after.topRightCorner<3, 1>(),
            odometry::rotationMatrixToQuaternion(after.topLeftCorner<3, 3>().transpose()), -1);
        transformer.moveOdometryWorld(move);

        // Output from the moved filter pose, in the frame expected.
        Eigen::Matrix4d expected = after;
        Eigen::Matrix4d alignment = Eigen::Matrix4d::Identity();
        switch (c.alignmentAfterMove) {
        case WorldMoveCase::NONE: break;
        case WorldMoveCase::MOVED: alignment = move * drift; break;
        case WorldMoveCase::UNMOVED: alignment = drift; break;
        case WorldMoveCase::OWN_MAP: alignment = ownMap; break;
        }
        if (c.alignedBeforeMove) {
            expected = move * drift.inverse() * before;
        } else if (c.alignmentAfterMove == WorldMoveCase::MOVED) {
            expected = move * drift.inverse() * move.inverse() * after;
        } else if (c.alignmentAfterMove != WorldMoveCase::NONE) {
            expected = alignment.inverse() * after;
        }
        if (c.alignmentAfterMove != WorldMoveCase::NONE) {
            // As the SLAM handler writes a first alignment, entering the map.
            transformer.mapToOdometry = alignment;
            transformer.odometryToMap = alignment.inverse();
            transformer.snapOutput();
        }
        transformer.sync(*session, 1.05);
        const Eigen::Matrix4d output = imuToWorld(*transformer.ekf);
        EXPECT_LT((output.topRightCorner<3, 1>() - expected.topRightCorner<3, 1>()).norm(), 1e-6);
        EXPECT_LT((output.topLeftCorner<3, 3>() - expected.topLeftCorner<3, 3>()).norm(), 1e-6);
    }
}

} // namespace transformer_test
} // namespace kelvaro
