/*
 * Checks where each block of the EKF state vector starts and how long the whole vector is.
 * Position, velocity, orientation and two bias blocks have fixed places up to entry 15. Optional
 * blocks follow in a fixed order and close up when one is absent, which moves the camera trail and
 * everything behind it. Parameters alone decide the layout, so each test builds an index from them
 * and reads it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "ekf_test_util.hpp"
#include "odometry/ekf/ekf_state_index.hpp"

namespace {

using namespace ekf_test;
using kelvaro::odometry::EKFStateIndex;
using kelvaro::odometry::EkfVariable;

// Expected start of each optional block, or -1 when it is absent. BMA and BAT take three entries
// and SFT one, so with all three the trail starts at 16 + 3 + 3 + 1 = 23.
struct LayoutCase {
    Blocks blocks;
    int bma, bat, sft, cam;
};

TEST(EkfStateIndex, EveryCombinationOfOptionalBlocks) {
    const LayoutCase cases[] = {
        {{false, false, false}, -1, -1, -1, 16},
        {{false, false, true}, -1, -1, 16, 17},
        {{true, false, false}, 16, -1, -1, 19},
        {{false, true, false}, -1, 16, -1, 19},
        {{true, false, true}, 16, -1, 19, 20},
        {{false, true, true}, -1, 16, 19, 20},
        {{true, true, false}, 16, 19, -1, 22},
        {{true, true, true}, 16, 19, 22, 23},
    };
    for (const LayoutCase &c : cases) {
        const EKFStateIndex index(parametersWith(c.blocks, 5, 2));
        SCOPED_TRACE("cam " + std::to_string(c.cam));
        EXPECT_EQ(0, index.index(EkfVariable::POS));
        EXPECT_EQ(3, index.index(EkfVariable::VEL));
        EXPECT_EQ(6, index.index(EkfVariable::ORI));
        EXPECT_EQ(10, index.index(EkfVariable::BGA));
        EXPECT_EQ(13, index.index(EkfVariable::BAA));
        EXPECT_EQ(c.bma, index.index(EkfVariable::BMA));
        EXPECT_EQ(c.bat, index.index(EkfVariable::BAT));
        EXPECT_EQ(c.sft, index.index(EkfVariable::SFT));
        EXPECT_EQ(c.cam, index.index(EkfVariable::CAM));
        // Seven entries for each of 5 trail poses and three for each of 2 feature points: with
        // every block present, 23 + 35 + 6 = 64.
        EXPECT_EQ(c.cam + 7 * 5 + 3 * 2, index.dimension());
        EXPECT_EQ(index.bma, c.bma);
        EXPECT_EQ(index.cam, c.cam);
    }
}

TEST(EkfStateIndex, DefaultsAndCounts) {
    const EKFStateIndex defaults{Parameters()};
    EXPECT_EQ(20, defaults.cam);
    EXPECT_EQ(16, defaults.bat);
    EXPECT_EQ(19, defaults.sft);
    EXPECT_EQ(-1, defaults.bma);
    EXPECT_EQ(20, defaults.camPoseCount);
    // 20 entries before the trail plus 20 poses of 7. Two feature points below add 6, and an empty
    // trail without points leaves just the first 20.
    EXPECT_EQ(160, defaults.dimension());

    Parameters p;
    p.odometry.stateFeaturePointCount = 2;
    EXPECT_EQ(166, EKFStateIndex(p).dimension());
    p.odometry.cameraTrailLength = 0;
    p.odometry.stateFeaturePointCount = 0;
    EXPECT_EQ(20, EKFStateIndex(p).dimension());

    // A NaN deviation disables its block like 0 does.
    p.odometry.initialAccelerometerTransformStd = std::nan("");
    EXPECT_EQ(-1, EKFStateIndex(p).bat);
}

TEST(EkfStateIndex, InvalidVariableLogsAndGivesMinusOne) {
    const EKFStateIndex index{Parameters()};
    for (int value : {9, -1}) {
        // Captured anew for each value, so the comparison with the full text also proves that one
        // call logs exactly one message.
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, index.index(static_cast<EkfVariable>(value)));
        EXPECT_EQ("Kelvaro ERROR: Invalid EkfVariable for index()\n", testing::internal::GetCapturedStderr());
    }
}

} // namespace
