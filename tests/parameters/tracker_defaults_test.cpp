// Defaults and table places of the tracker block, written down independently
// of the definition file so that a slip in either shows up here.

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
using T = kelvaro::odometry::ParametersTracker;

// Both ends count: 395 is visualStationarityMaxAngle and 536 is occlusionBrightness, which makes
// 142 positions. The default lists below name 119 of them; the others, such as 452 to 464, are
// reached through the table-wide checks further down.
constexpr int kTrackerFirstPosition = 395;
constexpr int kTrackerLastPosition = 536;

const std::vector<KeyTableEntry> &trackerEntries() { return kelvaro::test::trackerTableEntries(); }

// One spelling supplies the position, the key text and the pointer to member, so the text and the
// field can't drift apart. KEY(417, maxTracks) becomes 417, "maxTracks", &T::maxTracks, and
// renaming the field alone stops the build. The macro relies on the alias T above.
#define KEY(position, name) position, #name, &T::name

// The default-constructed Parameters is built at the first call and kept until the program ends,
// so the returned reference into it stays valid. It is const, so tests sharing it can't disturb
// each other.
const T &trackerDefaults() {
    static const Parameters parameters;
    return parameters.tracker;
}

TEST(TrackerDefaults, Booleans) {
    // Cases are grouped by value type because the pointer that KEY yields carries the type of its
    // field. A field whose type changes has to move to the list of the new type.
    const std::vector<DefaultCase<T, bool>> cases = {
        {KEY(398, useDirectFrameInput), false},
        {KEY(399, useOpticalFlowPrediction), true},
        {KEY(400, recordAdapterStateHistory), false},
        {KEY(401, trackSecondCameraTemporally), false},
        {KEY(404, allowMonoTracksInStereo), true},
        {KEY(405, useSeparateStereoObservations), false},
        {KEY(406, allowStereoReacquisition), false},
        {KEY(415, useFisheyeModel), false},
        {KEY(418, useEssentialMatrixRansac), true},
        {KEY(428, useOwnRelativePoseRansac), true},
        {KEY(433, relativePoseRansacUseMle), true},
        {KEY(434, useAbsolutePoseRansac), true},
        {KEY(439, absolutePoseRansacUseMle), true},
        {KEY(440, useStereoUpright2pRansac), false},
        {KEY(445, stereoUpright2pRansacUseMle), true},
        {KEY(448, adaptiveMinFeatureDistance), true},
        {KEY(470, adaptiveFastThreshold), false},
        {KEY(480, adaptiveOpticalFlowMinEigenvalue), false},
        {KEY(482, useStereo), true},
        {KEY(483, useMultiCamera), false},
        {KEY(485, useDistanceTrackScoring), false},
        {KEY(487, undistortImages), false},
        {KEY(492, cylindricalUndistortion), false},
        {KEY(493, pointCloudFromFrames), false},
        {KEY(494, slamImageInput), false},
        {KEY(495, pointCloudFromDepth), false},
        {KEY(496, slamFrameInput), false},
        {KEY(497, computePointCloudNormals), false},
        {KEY(500, rectifyStereoImages), false},
        {KEY(504, useDuplicateFrameCheck), true},
        {KEY(505, duplicateCheckTexture), false},
        {KEY(518, useOrbDescriptorTracker), false},
        {KEY(519, useFreakDescriptorTracker), false},
        {KEY(520, useFreakDescriptorTrackerAlt), false},
        {KEY(523, displayFeatureDetectionMask), false},
        {KEY(524, computeTrackStatistics), false},
        {KEY(525, replayReadImages), true},
        {KEY(528, decodeVideoAhead), true},
        {KEY(532, trackerDetectionTally), false},
        {KEY(535, publishTracks), false},
    };
    // Guards the list itself: a case lost or added by mistake shows up here even when the
    // remaining ones pass. Change the number together with the list.
    EXPECT_EQ(cases.size(), 40u);
    // The names form a vector that starts at index 0 while the cases use table positions, so the
    // first position goes along to relate the two: 398 lies 3 places after 395. The helpers need
    // no namespace here because argument-dependent lookup finds them through the types of their
    // arguments; trackerTableEntries takes no argument and has to be qualified.
    expectDefaults(trackerDefaults(), cases, tableKeyNames(trackerEntries()), kTrackerFirstPosition);
}

TEST(TrackerDefaults, Integers) {
    const std::vector<DefaultCase<T, int>> cases = {
        {KEY(413, videoFrameStride), -1},
        {KEY(417, maxTracks), 200},
        {KEY(419, essentialMatrixMaxIterations), 75},
        {KEY(421, rotationRansacIterations), 100},
        {KEY(431, relativePoseRansacMaxIterations), 75},
        {KEY(432, relativePoseRansacMinIterations), 50},
        {KEY(437, absolutePoseRansacMaxIterations), 500},
        {KEY(438, absolutePoseRansacMinIterations), 50},
        {KEY(443, stereoUpright2pRansacMaxIterations), 500},
        {KEY(444, stereoUpright2pRansacMinIterations), 50},
        {KEY(446, ransacSeed), 4649},
        {KEY(465, fastThreshold), 10},
        {KEY(468, gfttBlockSize), 3},
        {KEY(472, subPixelIterations), 0},
        {KEY(473, subPixelWindow), 7},
        {KEY(475, opticalFlowPyramidLevels), 3},
        {KEY(476, opticalFlowWindow), 11},
        {KEY(477, opticalFlowMaxIterations), 20},
        {KEY(489, undistortedWidth), 0},
        {KEY(498, pointCloudNormalRadius), 1},
        {KEY(511, descriptorTrackerMaxTracks), 400},
        {KEY(512, slamDescriptorTrackerMaxTracks), 400},
        {KEY(516, descriptorCameraCount), 0},
    };
    EXPECT_EQ(cases.size(), 23u);
    expectDefaults(trackerDefaults(), cases, tableKeyNames(trackerEntries()), kTrackerFirstPosition);

    // An unsigned field has a different member pointer type from an int field, so the stride can't
    // join the list above.
    const std::vector<DefaultCase<T, unsigned>> unsignedCases = {
        {KEY(501, depthPointCloudStride), 5u},
    };
    expectDefaults(trackerDefaults(), unsignedCases, tableKeyNames(trackerEntries()), kTrackerFirstPosition);
}

TEST(TrackerDefaults, SinglePrecision) {
    // The f suffix keeps each expected value in the precision of its field. 0.1f and 0.1 are
    // different numbers, so a case moved between this list and the double one needs its literal
    // changed too.
    const std::vector<DefaultCase<T, float>> cases = {
        {KEY(396, visualStationarityMinTrackRatio), 0.15f},
        {KEY(397, visualStationarityStillTrackRatio), 0.9f},
        {KEY(407, descriptorMonoTrackShare), 0.25f},
        {KEY(408, cameraOverlapDepth), 50.0f},
        {KEY(410, cameraOverlapFraction), -1.0f},
        {KEY(411, stereoEpipolarThreshold), 5.0f},
        {KEY(420, rotationRansacAngle), 0.1f},
        {KEY(471, fastTargetTrackRatio), 1.0f},
        {KEY(481, opticalFlowTargetSuccessRatio), 0.95f},
        {KEY(484, monoTrackScoreFactor), 0.05f},
        {KEY(488, undistortedFocalScale), 1.0f},
        {KEY(490, rectifiedPrincipalPointShiftX), 0.0f},
        {KEY(491, rectifiedPrincipalPointShiftY), 0.0f},
        {KEY(499, pointCloudNormalMaxDistance), 0.1f},
        {KEY(502, pointCloudMinDistance), 0.2f},
        {KEY(503, pointCloudMaxDistance), 20.0f},
        {KEY(515, descriptorMatchGridRatio), 0.1f},
        {KEY(517, descriptorTrackGridRatio), 0.2f},
        {KEY(536, occlusionBrightness), 0.05f},
    };
    EXPECT_EQ(cases.size(), 19u);
    expectDefaults(trackerDefaults(), cases, tableKeyNames(trackerEntries()), kTrackerFirstPosition);
}

TEST(TrackerDefaults, DoublePrecision) {
    const std::vector<DefaultCase<T, double>> cases = {
        {KEY(395, visualStationarityMaxAngle), 0.2},
        {KEY(402, assumedFeatureDepth), 3.0},
        {KEY(412, cameraFps), -1.0},
        {KEY(422, rotationOnlyInlierRatio), 0.9},
        {KEY(423, rotationPreferenceRatio), 0.9},
        {KEY(425, essentialMatrixThreshold), 0.005},
        {KEY(426, essentialMatrixConfidence), 0.999},
        {KEY(427, ransacMinInlierRatio), 0.1},
        {KEY(429, relativePoseRansacThreshold), 0.00005},
        {KEY(430, relativePoseRansacFailureProbability), 0.0001},
        {KEY(435, absolutePoseRansacThreshold), 0.0001},
        {KEY(436, absolutePoseRansacFailureProbability), 0.0001},
        {KEY(441, stereoUpright2pRansacAngle), 0.2},
        {KEY(442, stereoUpright2pRansacFailureProbability), 0.0001},
        {KEY(447, minFeatureDistance), 0.0667},
        {KEY(466, gfttQualityLevel), 0.01},
        {KEY(467, gfttMinDistance), 50.0},
        {KEY(469, gfttHarrisK), 0.04},
        {KEY(474, subPixelEpsilon), 0.03},
        {KEY(478, opticalFlowEpsilon), 0.03},
        {KEY(479, opticalFlowMinEigenvalue), 0.001},
        {KEY(486, trackingAreaRatio), 1.0},
        {KEY(506, duplicateImageTolerance), 0.1},
        {KEY(507, duplicateFrameMaxGap), 0.3},
        {KEY(508, cameraFreezeTimeout), 0.0},
        {KEY(509, maxFrameGap), 1.0},
        {KEY(510, textureThreshold), 0.1},
    };
    EXPECT_EQ(cases.size(), 27u);
    expectDefaults(trackerDefaults(), cases, tableKeyNames(trackerEntries()), kTrackerFirstPosition);
}

TEST(TrackerDefaults, TextsAndLists) {
    // Built once, since the three lists below are all checked against the same names.
    const std::vector<std::string> names = tableKeyNames(trackerEntries());
    const std::vector<DefaultCase<T, std::string>> texts = {
        {KEY(449, trackerMasks), ""},
        {KEY(451, featureDetector), "FAST"},
        {KEY(527, videoFilter), ""},
    };
    expectDefaults(trackerDefaults(), texts, names, kTrackerFirstPosition);

    // The inner braces make a vector with one element of value 0.0, not an empty one. The same
    // goes for {-1} in the integer lists below.
    const std::vector<DefaultCase<T, std::vector<double>>> doubleLists = {
        {KEY(450, trackerMaskRectangles), {0.0}},
    };
    expectDefaults(trackerDefaults(), doubleLists, names, kTrackerFirstPosition);

    const std::vector<DefaultCase<T, std::vector<int>>> intLists = {
        {KEY(533, targetFrameWidth), {-1}},
        {KEY(534, cameraRotation), {-1}},
    };
    expectDefaults(trackerDefaults(), intLists, names, kTrackerFirstPosition);
}

TEST(TrackerDefaults, EnumeratedKeys) {
    // The trailing list pairs a value with its expected text, so 0 must read NONE for the two
    // display keys. It is empty for cameraOverlapMode, whose case therefore pins no text.
    const std::vector<EnumCase<T>> cases = {
        {KEY(409, cameraOverlapMode), 0, 5, {}},
        {KEY(521, displayOpticalFlow), 0, 4, {{0, "NONE"}}},
        {KEY(522, displayStereoEpipolarCurves), 0, 4, {{0, "NONE"}}},
    };
    expectEnumDefaults(trackerDefaults(), cases, trackerEntries(), kTrackerFirstPosition);
    // Runs over the whole tracker table rather than the three cases above, so a new enumerated key
    // is included without being listed here.
    kelvaro::test::expectUsableEnumNames(trackerEntries());
}

TEST(TrackerKeyTable, CoversItsPositionsWithDistinctNames) {
    // This ties the two constants to the table. A key appended at the end means raising the last
    // position from 536 to 537; one inserted earlier also shifts the number in each KEY case
    // behind it.
    kelvaro::test::expectKeysFillPositionsWithDistinctNames(trackerEntries(), kTrackerFirstPosition,
                                                            kTrackerLastPosition);
}

TEST(TrackerKeyTable, SharesNoNameWithTheMainBlock) {
    // The check above looks inside one table; a name used once in each of the two blocks would
    // pass it and is caught here.
    kelvaro::test::expectNoSharedNames(trackerEntries(), kelvaro::test::mainTableEntries());
}

TEST(TrackerKeyTable, DeprecatedKeysStandAtTheirPlaces) {
    // A deprecated key takes no position of its own but shares that of a live key: 396 is also
    // visualStationarityMinTrackRatio, 398 useDirectFrameInput and 470 adaptiveFastThreshold. When
    // live keys shift, these numbers shift with them.
    const std::vector<DeprecatedPlacement> expected = {
        {"visualStationarityMovementThreshold", 396},
        {"visualStationarityFrameCountThreshold", 398},
        {"gfttMinResponse", 470},
    };
    // Whole vectors are compared, so the order counts and a further deprecated key in the table
    // fails the test until it is listed.
    EXPECT_EQ(kelvaro::test::deprecatedPlacements(trackerEntries(), kTrackerFirstPosition), expected);
}

// The device plug-in writes these keys into the configuration text it
// generates ("computeStereoPointCloud: True", "stereoPointCloudMaxDepth: 3.0",
// "stereoPointCloudStride: 10", "alreadyRectified: True"); the text is rejected
// unless each is a key whose type takes that value.
TEST(TrackerKeyTable, AcceptsTheKeysTheDevicePluginWrites) {
    // The types are alternatives: one match is enough, so a field may change from float to double
    // without failing this test.
    struct PluginKey {
        const char *name;
        std::vector<std::string> acceptedTypes;
    };
    const std::vector<PluginKey> keys = {
        {"alreadyRectified", {"bool"}},
        {"computeStereoPointCloud", {"bool"}},
        {"stereoPointCloudMaxDepth", {"float", "double"}},
        {"stereoPointCloudStride", {"int", "unsigned"}},
    };
    for (const PluginKey &key : keys) {
        SCOPED_TRACE(key.name);
        const KeyTableEntry *entry = kelvaro::test::findEntry(trackerEntries(), key.name);
        // Must stop here rather than carry on, because the entry is dereferenced next. It leaves
        // the whole test, so keys after an unknown one are not looked at in that run.
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(entry->deprecated);
        bool accepted = false;
        for (const std::string &type : key.acceptedTypes) accepted = accepted || entry->type == type;
        EXPECT_TRUE(accepted) << entry->type;
    }
}

#undef KEY

} // namespace
