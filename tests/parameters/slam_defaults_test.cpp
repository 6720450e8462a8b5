// Defaults and table places of the SLAM block, written down independently of
// the definition file so that a slip in either shows up here.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tests/parameters/key_table_test_util.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::test::DefaultCase;
using kelvaro::test::DeprecatedPlacement;
using kelvaro::test::EnumCase;
using kelvaro::test::KeyTableEntry;
using S = kelvaro::odometry::ParametersSlam;

// Positions are absolute places in the shared key table, so a key inserted ahead of this block
// moves this constant and the numbers in the rows below.
constexpr int kSlamFirstPosition = 537;
// 752 to 756: the replay input keys of this system's own, after the shared table.
constexpr int kSlamLastPosition = 756;

const std::vector<KeyTableEntry> &slamEntries() { return kelvaro::test::slamTableEntries(); }

// Turns KEY(537, useSlam) into 537, "useSlam", &S::useSlam: the text and the member come from one
// word and cannot drift apart, and a renamed member stops the build until its row follows. It
// leaves out the braces so that a row can add its expected value, and it relies on the alias S.
#define KEY(position, name) position, #name, &S::name

// Reads the block out of a whole default-built Parameters, so the values are the ones a real
// record starts with. The static is built on the first call and lives until the program ends, so
// the returned reference stays valid.
const S &slamDefaults() {
    static const Parameters parameters;
    return parameters.slam;
}

// The tests are split by the member's C++ type, the second argument of DefaultCase, so a key whose
// type changes has to move to another table and the row counts must follow.
TEST(SlamDefaults, Booleans) {
    // Rows run in ascending order of position. Between 538 and 544 stand 539 to 543, which are
    // unsigned and so listed in the next test.
    const std::vector<DefaultCase<S, bool>> cases = {
        {KEY(537, useSlam), false},
        {KEY(538, slamOwnThread), true},
        {KEY(544, slamLimitQueuedInputs), true},
        {KEY(547, useFullMarginalization), false},
        {KEY(548, slamForce2d), false},
        {KEY(549, reconstructionEnabled), false},
        {KEY(550, reconstructionUseNodePlanes), true},
        {KEY(556, reconstructionRandomSampleOffsets), false},
        {KEY(564, reconstructionSkipUncolored), false},
        {KEY(565, meshTextureEnabled), false},
        {KEY(566, meshTextureBlending), true},
        {KEY(567, reconstructionCoarseCellLimit), false},
        {KEY(572, useFactorGraphBackEnd), false},
        {KEY(573, slamIgnoreImu), false},
        {KEY(575, fixedMap), false},
        {KEY(576, useSlamMapPointsInVio), false},
        {KEY(584, keyframePoseUpdateOrientation), true},
        {KEY(585, keyframePoseUpdateInverse), true},
        {KEY(586, keyframePoseUpdateAbsolute), false},
        {KEY(587, slamMultiCamera), false},
        {KEY(588, optimizeCameraPosition), false},
        {KEY(589, optimizeCameraOrientation), false},
        {KEY(590, optimizeCameras), false},
        {KEY(604, useOwnSolver), false},
        {KEY(606, singlePrecisionSolver), false},
        {KEY(611, vioFactorRecoveryOptimize), true},
        {KEY(620, localBundleAdjustmentEnabled), false},
        {KEY(627, globalBundleAdjustmentAfterLoopClosure), false},
        {KEY(629, finalBundleAdjustment), false},
        {KEY(631, alwaysGlobalBundleAdjustment), false},
        {KEY(635, useVioAbsolutePrior), true},
        {KEY(636, newestKeyframePriorOnly), false},
        {KEY(640, useAbsolutePosePrior), false},
        {KEY(641, absolutePosePriorOrientation), true},
        {KEY(644, absolutePosePriorIgnoreHeight), false},
        {KEY(646, windowedVioMapCulling), false},
        {KEY(648, cullRedundantKeyframes), false},
        {KEY(653, stereoMatchPrediction), false},
        {KEY(654, keyframeCameraScale), true},
        {KEY(659, localMapTrackingCheck), true},
        {KEY(660, loopClosureDetection), true},
        {KEY(670, vioMapPointTrackPairs), false},
        {KEY(677, loopClosureLinks), true},
        {KEY(692, triangulationMaskFilter), false},
        {KEY(693, triangulationMaskFilter2), false},
        {KEY(694, useLandmarks), false},
        {KEY(697, vioMapPoints), true},
        {KEY(698, markerDetection), false},
        {KEY(704, markerStereoConsistency), true},
        {KEY(705, icpEnabled), false},
        {KEY(709, icpPointToPlane), true},
        {KEY(710, icpVioFourDof), true},
        {KEY(718, icpCacheKeyframeClouds), true},
        {KEY(719, icpComputeNormals), false},
        {KEY(722, icpSpectralDecomposition), false},
        {KEY(723, icpRefineKeyframes), true},
        {KEY(727, icpRefineLoopClosures), true},
        {KEY(731, icpProximityDetection), false},
        {KEY(737, icpPerformanceStats), false},
        {KEY(738, multiwayRegistrationAtEnd), false},
        {KEY(739, multiwayRegistrationAfterLoopClosure), false},
        {KEY(746, mapLoadSkipVersionCheck), false},
        {KEY(748, slamResultAllMapPoints), false},
        {KEY(749, colorFrames), false},
        {KEY(752, useOrbDetector), false},
        {KEY(753, useFreakDetector), false},
        {KEY(754, useFreakParser), false},
        {KEY(756, replayAsFeatureFrameSets), false},
    };
    // The check below sees only the rows it is given, so a row lost by accident would pass
    // unnoticed without this count. A new boolean key needs both a row and a higher number here.
    EXPECT_EQ(cases.size(), 68u);
    // expectDefaults and tableKeyNames are found without a namespace through the types of their
    // arguments; a helper that takes no arguments, like slamTableEntries, must be written in full.
    // The first position relates the absolute numbers to the list of names: delayFrames at 541 is
    // 541 - 537 = 4 places after useSlam.
    expectDefaults(slamDefaults(), cases, tableKeyNames(slamEntries()), kSlamFirstPosition);
}

// Some values here bear on the validator tests. delayFrames 8 and waitForResultsFrames 4 mean that
// the default odometry.cameraTrailLength has to be at least 14 once SLAM is on, and
// slamMaxQueuedInputs is 0 by default, so the map and trajectory cases set 4 themselves.
TEST(SlamDefaults, UnsignedCounts) {
    const std::vector<DefaultCase<S, unsigned>> cases = {
        {KEY(539, keyframeCandidateInterval), 8u},
        {KEY(540, factorGraphCullingKeyframeDelay), 4u},
        {KEY(541, delayFrames), 8u},
        {KEY(542, loopDetectionStepInterval), 1u},
        {KEY(543, waitForResultsFrames), 4u},
        {KEY(545, slamMaxQueuedInputs), 0u},
        {KEY(546, keyframeCandidateWindow), 1u},
        {KEY(554, reconstructionFreeSpaceSamples), 5u},
        {KEY(555, reconstructionInteriorSamples), 2u},
        {KEY(557, reconstructionMinNodeSamples), 10u},
        {KEY(559, reconstructionNeighborCount), 50u},
        {KEY(570, meshMaxTextureSize), 8192u},
        {KEY(574, maxKeyframes), 200u},
        {KEY(595, cameraOptimizationMinKeyframes), 10u},
        {KEY(597, calibrationCheckCapacity), 200u},
        {KEY(599, calibrationCheckMinObservations), 70u},
        {KEY(601, calibrationCheckMinSamples), 10u},
        {KEY(605, mapOptimizerIterations), 5u},
        {KEY(608, vioFactorRecoveryIterations), 1u},
        {KEY(621, localBundleAdjustmentKeyframes), 4u},
        {KEY(622, localBundleAdjustmentFixedKeyframes), 6u},
        {KEY(623, localBundleAdjustmentAnchorRepeats), 0u},
        {KEY(624, bundleAdjustmentMaxMapPoints), 600u},
        {KEY(625, bundleAdjustmentMinObservations), 2u},
        {KEY(626, bundleAdjustmentMinKeyframes), 1u},
        {KEY(628, globalBundleAdjustmentInterval), 0u},
        {KEY(655, bundleAdjustmentMinMapPoints), 10u},
        {KEY(656, keyframePoseMinInliers), 10u},
        {KEY(657, localMapTrackingMinPoints), 50u},
        {KEY(658, maxTrackingFailures), 3u},
        {KEY(661, relocalizationMinTrackedPoints), 10u},
        {KEY(662, reRecognitionMinInliers), 75u},
        {KEY(663, reRecognitionMinMatches), 75u},
        {KEY(664, proximityDetectionInterval), 5u},
        {KEY(665, loopClosureRansacMinInliers), 15u},
        {KEY(667, loopClosureMaxKeyframeGap), 6u},
        {KEY(668, loopClosureMinPathKeyframes), 3u},
        {KEY(673, slamUpdateMinKeyframes), 2u},
        {KEY(674, finalKeyframesDropped), 3u},
        {KEY(675, mapAlignmentKeyframes), 20u},
        {KEY(683, slamMaxFeatures), 500u},
        {KEY(687, orbPyramidLevels), 8u},
        {KEY(695, landmarkMinObservations), 3u},
        {KEY(696, landmarkMaxFailures), 10u},
        {KEY(706, icpMinPoints), 100u},
        {KEY(740, multiwayRegistrationSegmentKeyframes), 10u},
    };
    // Raise this with each unsigned key added. The literal is unsigned like size(), which avoids
    // comparing signed with unsigned.
    EXPECT_EQ(cases.size(), 46u);
    expectDefaults(slamDefaults(), cases, tableKeyNames(slamEntries()), kSlamFirstPosition);
}

// Kept apart from the unsigned counts because the C++ type differs, not because of the values: of
// these only defaultMarkerId is negative by default.
TEST(SlamDefaults, SignedIntegers) {
    const std::vector<DefaultCase<S, int>> cases = {
        {KEY(577, maxMapPointUpdates), 10},
        {KEY(578, mapCullingKeyframeDelay), 3},
        {KEY(579, mapCullingMinObservations), 2},
        {KEY(630, finalBundleAdjustmentRounds), 1},
        {KEY(701, defaultMarkerId), -1},
        {KEY(715, icpMaxIterations), 20},
        {KEY(720, icpNormalsNeighbours), 7},
        {KEY(726, icpVioNeighbourKeyframes), 10},
        {KEY(730, icpLoopClosureNeighbourKeyframes), 10},
        {KEY(735, icpProximityNeighbourKeyframes), 10},
        {KEY(736, icpProximityExcludedKeyframes), 30},
    };
    EXPECT_EQ(cases.size(), 11u);
    expectDefaults(slamDefaults(), cases, tableKeyNames(slamEntries()), kSlamFirstPosition);
}

TEST(SlamDefaults, SinglePrecision) {
    const std::vector<DefaultCase<S, float>> cases = {
        {KEY(551, reconstructionVoxelSize), 0.05f},
        {KEY(552, reconstructionMinDepth), 0.5f},
        {KEY(553, reconstructionMaxDepth), 4.0f},
        {KEY(560, reconstructionInteriorSpread), 1.3f},
        {KEY(561, reconstructionFreeSpaceMargin), 0.5f},
        {KEY(563, meshMinTriangleConfidence), -1.0f},
        {KEY(568, reconstructionCoarseCellFactor), 8.0f},
        {KEY(569, meshUvChartFraction), 0.5f},
        {KEY(581, mapPointGateNoise), 8.0f},
        {KEY(582, mapPointUpdateNoise), 1.0f},
        {KEY(583, keyframePoseUpdateVariance), 1e-5f},
        {KEY(592, cameraIntrinsicsPriorStd), 0.001f},
        {KEY(593, headingAnchorStdFactor), 0.001f},
        {KEY(607, mapOptimizerInitialDamping), 0.01f},
        {KEY(612, marginalizationRegularization), 1e-8f},
        {KEY(613, vioFactorRecoveryRegularization), 1e-8f},
        {KEY(614, gaugeDistanceScale), 1.0f},
        {KEY(615, robustLinkLossScale), 0.001f},
        {KEY(616, huberLossThreshold), 1.5f},
        {KEY(617, slamVisualNoise), 0.012f},
        {KEY(618, slamOutlierThreshold), 2.0f},
        {KEY(632, gravityPriorStd), 0.01f},
        {KEY(633, keyframeLinkIsotropicScale), 0.1f},
        {KEY(634, keyframeLinkNoiseScale), 0.25f},
        {KEY(637, vioAbsolutePriorPositionStd), 0.02f},
        {KEY(638, vioAbsolutePriorOrientationStd), 0.002f},
        {KEY(639, vioCorrectionBlendFraction), 0.01f},
        {KEY(642, absolutePosePriorPositionScale), 1.0f},
        {KEY(643, absolutePosePriorOrientationScale), 1.0f},
        {KEY(647, keyframeMinDistance), 0.15f},
        {KEY(649, vioMapRedundantKeyframeDistance), 0.01f},
        {KEY(650, keyframeViewAngle), 30.0f},
        {KEY(651, slamMapCullingMaxPathLength), 0.6f},
        {KEY(669, reprojectionMaxDescriptorDistance), 0.2f},
        {KEY(672, reprojectionSearchAngle), 2.0f},
        {KEY(676, mapAlignmentMinAngle), 0.0f},
        {KEY(678, registrationLinkWeight), 3.0f},
        {KEY(679, mapOptimizerOutlierThreshold), 15.0f},
        {KEY(680, loopClosureMaxTiltChange), 3.0f},
        {KEY(681, odometryLinkWeight), 1.0f},
        {KEY(682, loopClosureLinkWeight), 1.0f},
        {KEY(688, orbScaleFactor), 1.2f},
        {KEY(689, slamMinFeatureDistance), 0.023f},
        {KEY(690, vioMapPointMatchRadius), -1.0f},
        {KEY(691, orbKeypointMergeRadius), -1.0f},
        {KEY(702, aprilTagSize), -1.0f},
        {KEY(707, icpMaxTranslationNorm), 0.35f},
        {KEY(708, icpMaxRotationNorm), 0.78f},
        {KEY(711, icpOctreeMaxSizeByNode), 0.1f},
        {KEY(712, icpMaxMatchDistance), 0.15f},
        {KEY(713, icpMaxCorrespondenceAngle), 0.78f},
        {KEY(714, icpTrimRatio), 0.85f},
        {KEY(716, icpMinTranslationChange), 0.001f},
        {KEY(717, icpMinRotationChange), 0.001f},
        {KEY(721, icpNormalsMaxDistance), 0.1f},
        {KEY(724, icpVioMinOverlap), 0.3f},
        {KEY(725, icpVioMinEigenRatio), 0.1f},
        {KEY(728, icpLoopClosureMinOverlap), 0.3f},
        {KEY(729, icpLoopClosureMinEigenRatio), 0.1f},
        {KEY(732, icpProximityMinOverlap), 0.4f},
        {KEY(733, icpProximityMinEigenRatio), 0.25f},
        {KEY(734, icpProximityRadius), 3.0f},
        {KEY(741, multiwayRegistrationMinOverlap), 0.15f},
        {KEY(742, multiwayRegistrationMinEigenRatio), 0.25f},
        {KEY(743, multiwayRegistrationMaxDistance), 3.0f},
    };
    EXPECT_EQ(cases.size(), 65u);
    expectDefaults(slamDefaults(), cases, tableKeyNames(slamEntries()), kSlamFirstPosition);
}

// These members are double, so the literals carry no suffix; 0.005f widened to double would not
// equal 0.005.
TEST(SlamDefaults, DoublePrecision) {
    const std::vector<DefaultCase<S, double>> cases = {
        {KEY(598, calibrationCheckMinInterval), 0.5},
        {KEY(600, calibrationCheckMinSpeed), 0.025},
        {KEY(602, calibrationCheckFraction), 0.75},
        {KEY(645, absolutePoseAlignmentDistance), 30.0},
        {KEY(652, stereoTriangulationMaxRayError), 0.005},
        {KEY(700, markerMaxCornerError), 0.01},
        {KEY(755, targetFps), -1.0},
    };
    expectDefaults(slamDefaults(), cases, tableKeyNames(slamEntries()), kSlamFirstPosition);
}

// DefaultCase has one value type, so the strings and the integer list need a table each. The names
// are fetched once and serve both checks.
TEST(SlamDefaults, TextsAndLists) {
    const std::vector<std::string> names = tableKeyNames(slamEntries());
    const std::vector<DefaultCase<S, std::string>> texts = {
        {KEY(571, meshSavePath), ""},
        {KEY(596, calibrationResultPath), ""},
        {KEY(699, aprilTagPath), ""},
        {KEY(703, markerTagFamily), "tagStandard41h12"},
        {KEY(744, mapSavePath), ""},
        {KEY(745, mapLoadPath), ""},
        {KEY(747, trajectoryOutputFile), ""},
    };
    expectDefaults(slamDefaults(), texts, names, kSlamFirstPosition);

    // The inner braces build a list with one element of value 0. A braced initialiser takes the
    // number as an element, not as a length, so this is not an empty list.
    const std::vector<DefaultCase<S, std::vector<int>>> intLists = {
        {KEY(591, fixedCameras), {0}},
    };
    expectDefaults(slamDefaults(), intLists, names, kSlamFirstPosition);
}

// EnumCase takes only the block type, and its rows carry more than a default. The 0 defaults of
// slamDescriptorType and descriptorUtilsMode matter to the Python backend test, whose untouched
// record must be accepted: types 3 and 7 and mode 1 are refused there.
TEST(SlamDefaults, EnumeratedKeys) {
    const std::vector<EnumCase<S>> cases = {
        {KEY(580, vioMapPointMode), 2, 7, {}},
        {KEY(594, slamCameraModel), 0, 3, {}},
        {KEY(603, calibrationCheckMapMode), 1, 4, {}},
        {KEY(684, slamDescriptorType), 0, 9, {}},
        {KEY(686, descriptorUtilsMode), 0, 2, {}},
    };
    // Gets the table entries themselves, where expectDefaults is passed only the names.
    expectEnumDefaults(slamDefaults(), cases, slamEntries(), kSlamFirstPosition);
    // Handed the whole SLAM table, not the five rows above, so it does not depend on a key being
    // listed here.
    kelvaro::test::expectUsableEnumNames(slamEntries());
}

// Both ends count: 537 to 756 is 756 - 537 + 1 = 220 positions. A key added at the end needs
// kSlamLastPosition raised, and one added in the middle also shifts the rows after it.
TEST(SlamKeyTable, CoversItsPositionsWithDistinctNames) {
    kelvaro::test::expectKeysFillPositionsWithDistinctNames(slamEntries(), kSlamFirstPosition, kSlamLastPosition);
}

// Compares this block with each of the other two. Main and tracker names are not compared with
// each other, so a clash between those does not show in this test.
TEST(SlamKeyTable, SharesNoNameWithTheOtherBlocks) {
    kelvaro::test::expectNoSharedNames(slamEntries(), kelvaro::test::mainTableEntries());
    kelvaro::test::expectNoSharedNames(slamEntries(), kelvaro::test::trackerTableEntries());
}

// A deprecated key takes no position of its own; it is listed under a number that current keys use
// as well. 573 is also slamIgnoreImu, 605 mapOptimizerIterations and 647 keyframeMinDistance, and
// four old names share 647. So adding or dropping one does not renumber the tables above.
TEST(SlamKeyTable, DeprecatedKeysStandAtTheirPlaces) {
    const std::vector<DeprecatedPlacement> expected = {
        {"useNextGenVio", 573},
        {"useNextGen", 605},
        {"useAbsolutePositionPrior", 647},
        {"absolutePositionPriorUncertaintyFactor", 647},
        {"absolutePositionPriorForce2d", 647},
        {"absolutePosePriorUncertaintyFactor", 647},
        {"loopClosureTargetMaxDistanceMultiplier", 671},
        {"loopClosureTargetAssumedDistance", 671},
    };
    // Compares length, order and content, so an extra deprecated key fails as much as a missing
    // one, and names that share a number must be listed in the order the helper returns them.
    EXPECT_EQ(kelvaro::test::deprecatedPlacements(slamEntries(), kSlamFirstPosition), expected);
}

#undef KEY

} // namespace
