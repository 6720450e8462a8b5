/*
 * Pins the overall make-up of the parameter key table through the summary returned by
 * parameterKeyTableSummary. One test fixes the totals per value type and the number of distinct
 * names, the other the exact sequence of deprecated keys with their positions. A deliberate change
 * to the table therefore has to be matched by new numbers here.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "parameters/parameter_setter.hpp"

namespace {

// The shape of the whole key table: how many keys of each value type, and the
// deprecated keys at their places. Recorded configurations rely on every key
// being present, so a lost or retyped line must show up here.
TEST(KeyTableShape, CountsPerValueType) {
    const auto summary = kelvaro::odometry::parameterKeyTableSummary();
    // The ten type counts below add up to this total, so adding a key means raising both its
    // type's count and this one.
    EXPECT_EQ(757u, summary.keys);
    EXPECT_EQ(229u, summary.boolKeys);
    EXPECT_EQ(184u, summary.doubleKeys);
    EXPECT_EQ(128u, summary.floatKeys);
    EXPECT_EQ(88u, summary.unsignedKeys);
    EXPECT_EQ(70u, summary.intKeys);
    EXPECT_EQ(24u, summary.stringKeys);
    EXPECT_EQ(18u, summary.enumeratedKeys);
    EXPECT_EQ(9u, summary.doubleListKeys);
    EXPECT_EQ(5u, summary.intListKeys);
    EXPECT_EQ(2u, summary.stringListKeys);

    // The total of 74 catches an allowed name that was added or lost while its key still stays
    // within 2 to 9 names.
    std::size_t names = 0;
    for (std::size_t n : summary.enumeratedNameCounts) {
        EXPECT_GE(n, 2u);
        EXPECT_LE(n, 9u);
        names += n;
    }
    EXPECT_EQ(74u, names);
    // Holds only if no name repeats, whether among live keys, among deprecated ones or between the
    // two: 757 plus the 34 listed below gives 791.
    EXPECT_EQ(summary.keys + summary.deprecatedKeys.size(), summary.distinctNames);
}

TEST(KeyTableShape, DeprecatedKeysAtTheirPlaces) {
    // Consecutive deprecated keys share a number, such as the four at 58, because they do not
    // advance the position themselves. The vectors are compared element by element, so order
    // matters too.
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"maxLeadingImuCount", 30}, {"sampleSyncAbsolutePoseBufferSize", 35},
        {"robot2dEnabled", 58}, {"robot2dZVelocityR", 58},
        {"robot2dMaxAngleToGravityDegrees", 58}, {"robot2dDetectionSeconds", 58},
        {"processingQueueSize", 118}, {"secondImuToCameraShiftSeconds", 123},
        {"trackingStatusRecoverWindowSeconds", 136}, {"trackingStatusRecoverWindowBase", 136},
        {"trackingStatusInitThreshold", 139}, {"trackingStatusMinInitWindowFraction", 141},
        {"trackingStatusMaxFailureRate", 143}, {"useLegacyGnss", 179}, {"gnssOrigin", 190},
        {"vpsRansacEnabled", 255}, {"vpsRelocalizationAglToInlierThreshold", 267},
        {"vpsUsePrecomputedKeypoints", 276}, {"vpsAltitudeMapLoadRadius", 294},
        {"vpsAltitudeMapZoomLevel", 294}, {"convertVideoToGray", 321}, {"aeIntegrationTime", 377},
        {"aeMinDeltaTime", 377}, {"visualStationarityMovementThreshold", 396},
        {"visualStationarityFrameCountThreshold", 398}, {"gfttMinResponse", 470},
        {"useNextGenVio", 573}, {"useNextGen", 605}, {"useAbsolutePositionPrior", 647},
        {"absolutePositionPriorUncertaintyFactor", 647}, {"absolutePositionPriorForce2d", 647},
        {"absolutePosePriorUncertaintyFactor", 647},
        {"loopClosureTargetMaxDistanceMultiplier", 671}, {"loopClosureTargetAssumedDistance", 671},
    };
    EXPECT_EQ(expected, kelvaro::odometry::parameterKeyTableSummary().deprecatedKeys);
}

} // namespace
