#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "parameters/parameters.hpp"
#include "tests/parameters/key_table_test_util.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::odometry::ParametersMain;
using kelvaro::test::DeprecatedPlacement;
using kelvaro::test::KeyTableEntry;

// The main block's key table as the definitions file lays it out: every key
// and every deprecated key, in order.
const std::vector<KeyTableEntry> &kMainTable = kelvaro::test::mainTableEntries();

constexpr int kMainKeyCount = 395;

// Expected position, type, field and default of every main-block key that a
// component reads. Written out independently of the definitions file.
#define MAIN_KEYS(X) \
    X(2, bool, useVisualUpdate, true) \
    X(3, int, visualUpdateFrameInterval, 1) \
    X(4, int, maxTriangulatedTracks, 10) \
    X(5, int, maxUpdateTracks, 5) \
    X(6, bool, alwaysBatchVisualUpdate, false) \
    X(7, bool, intermediateFrameUpdates, true) \
    X(8, double, batchRowsPerStateDimension, 1.0) \
    X(9, int, minTrackLength, 4) \
    X(10, double, maxRmsReprojectionError, -1.0) \
    X(11, double, outlierThreshold, 2.5) \
    X(12, double, outlierThresholdGrowth, 1.1) \
    X(13, bool, dynamicOutlierThreshold, false) \
    X(15, double, minBaselineRatio, 0.1) \
    X(16, bool, alternativeTriangulation, false) \
    X(17, bool, useStereoTriangulation, true) \
    X(18, bool, useTrackDepth, false) \
    X(19, float, depthPointCovarianceScale, 1.0f) \
    X(20, double, triangulationConvergenceTolerance, 0.01) \
    X(21, double, triangulationCostScale, 11.0) \
    X(22, double, triangulationMinReciprocalCondition, 1e-8) \
    X(23, unsigned, triangulationMaxIterations, 10u) \
    X(24, double, minTriangulationDistance, 0.25) \
    X(25, double, maxTriangulationDistance, 1e6) \
    X(27, double, observationSubsetFraction, 0.75) \
    X(28, bool, frameTracksToPointCloud, false) \
    X(29, unsigned, imuSyncLeaderBufferSize, 1u) \
    X(30, unsigned, frameQueueSize, 10u) \
    X(31, unsigned, auxiliarySampleQueueSize, 1000u) \
    X(32, unsigned, lidarQueueSize, 100u) \
    X(33, unsigned, triggerQueueSize, 2000u) \
    X(34, unsigned, poseSampleQueueSize, 50u) \
    X(35, bool, frameRateLimiter, false) \
    X(36, float, blockingImuSpanSeconds, 0.0f) \
    X(37, int, cameraTrailLength, 20) \
    X(38, int, trailLogarithmicSlots, 4) \
    X(39, int, trailStridedSlots, 0) \
    X(40, int, trailStride, 2) \
    X(41, bool, keepSparseTrailFrames, false) \
    X(42, bool, alternativeCovarianceUpdate, false) \
    X(43, int, stateFeaturePointCount, 0) \
    X(44, double, noiseScale, 500.0) \
    X(45, bool, skipRejectedTracks, true) \
    X(46, double, visualMeasurementStd, 0.05) \
    X(47, bool, horizontalSpeedUpdate, false) \
    X(48, double, horizontalSpeedUpdateThreshold, 1.4) \
    X(49, double, horizontalSpeedUpdateValue, 0.0) \
    X(50, double, horizontalSpeedUpdateVariance, 1e-4) \
    X(52, bool, initialVelocityUpdates, true) \
    X(53, double, initialVelocityVariance, 1e-4) \
    X(54, double, initialVelocityVarianceTime, 4.0) \
    X(55, double, initialVelocityUpdateInterval, 0.1) \
    X(56, double, initialVelocityUpdateDuration, 2.0) \
    X(57, bool, visualStationarityUpdates, true) \
    X(58, float, headingOffsetDegrees, 0.0f) \
    X(59, bool, headingFromVelocity, false) \
    X(61, float, visualStationaryTime, 0.2f) \
    X(62, double, attitudeMagnetometerVariance, 0.000001) \
    X(63, double, stationaryZeroVelocityVariance, 0.000000001) \
    X(64, double, stationaryGyroBiasVariance, 0.000001) \
    X(65, double, imuStationaryVelocityVariance, 0.0000001) \
    X(66, double, imuStationaryGyroBiasVariance, 0.000001) \
    X(67, bool, imuStationaryAveraging, true) \
    X(68, bool, imuStationaryPropagation, true) \
    X(69, bool, imuStationarityTest, false) \
    X(70, double, stationarityTestThreshold, -3.8) \
    X(71, double, stationarityTestMaxStd, 0.05) \
    X(72, double, stationarityTestWindow, 50.0) \
    X(73, bool, gyroAnomalyFilter, false) \
    X(74, bool, accAnomalyFilter, false) \
    X(75, unsigned, gyroAnomalyCount, 2u) \
    X(76, unsigned, accAnomalyCount, 2u) \
    X(77, double, gyroAnomalyThreshold, 0.5) \
    X(78, double, accAnomalyThreshold, 10.0) \
    X(79, double, gravityMagnitude, 9.819) \
    X(80, std::vector<double>, initialGyroscopeBias, 0.0) \
    X(81, std::vector<double>, initialAccelerometerBias, 0.0) \
    X(82, std::vector<double>, initialAccelerometerTransform, 0.0) \
    X(83, std::vector<double>, initialMagnetometerBias, 0.0) \
    X(84, std::vector<double>, initialPosition, 0.0) \
    X(85, std::vector<double>, initialVectorB, 0.0) \
    X(86, double, magneticDeclinationDegrees, 0.0) \
    X(87, double, initialPositionStd, 0.00001) \
    X(88, double, optimizationNoiseStd, 0.0316227766) \
    X(89, double, initialOrientationStd, 0.0316227766) \
    X(90, double, initialVelocityStd, 0.1) \
    X(91, double, relativeYawVariance, 1e-6) \
    X(92, double, trailPositionStd, 100.0) \
    X(93, double, trailOrientationStd, 3.16227766) \
    X(94, double, initialGyroscopeBiasStd, 1e-4) \
    X(95, double, initialAccelerometerBiasStd, 1e-4) \
    X(96, double, initialMagnetometerBiasStd, 0.0) \
    X(97, double, initialAccelerometerTransformStd, 0.00001) \
    X(98, double, initialTimeShiftStd, 0.00001) \
    X(99, double, gyroscopeNoise, 1.7e-4) \
    X(100, double, accelerometerNoise, 3e-3) \
    X(101, double, accelerometerBiasRandomWalk, 0.000001) \
    X(102, double, gyroscopeBiasRandomWalk, 0.0000005) \
    X(103, double, magnetometerBiasRandomWalk, 0.0) \
    X(104, double, accelerometerBiasMeanReversion, 0.0) \
    X(105, double, gyroscopeBiasMeanReversion, 0.00001) \
    X(106, double, magnetometerBiasMeanReversion, 0.0) \
    X(107, double, featurePointStd, 100.0) \
    X(108, double, conditionedPoseStd, 100.0) \
    X(109, double, conditionOnLastPoseInterval, -1.0) \
    X(110, bool, estimateTimeShift, true) \
    X(111, bool, frontEndSmoothing, false) \
    X(112, float, frontEndSmoothingTime, 0.1f) \
    X(113, double, frontEndSmoothingMaxSpeed, 0.2) \
    X(114, double, coordinateTransformUpdateDistance, 0.05) \
    X(115, bool, useFrontEnd, false) \
    X(116, double, frontEndDelaySeconds, 0.0) \
    X(117, int, randomGeneratorSeed, 0) \
    X(118, bool, blockingReplay, false) \
    X(119, bool, vioThread, true) \
    X(120, bool, threadedReplay, false) \
    X(121, int, replayQueueSize, 4) \
    X(122, double, imuToCameraTimeShift, 0.0) \
    X(123, std::vector<int>, frameToCameraInd, 0) \
    X(124, bool, resetOnSlowInitialization, true) \
    X(125, bool, resetOnFailure, true) \
    X(126, double, resetDelaySeconds, 3.0) \
    X(127, double, globalPoseLostSigmas, -1.0) \
    X(128, double, globalPoseLostMinDistance, -1.0) \
    X(129, bool, trackingStatusUseFeatureCheck, true) \
    X(130, bool, trackingStatusUsePoseTrailCheck, true) \
    X(131, bool, trackingStatusUseUpdateCheck, true) \
    X(132, bool, trackingStatusUseGravityCheck, false) \
    X(133, bool, trackingStatusUseFrameGapCheck, true) \
    X(134, float, trackingStatusFeatureWindowSeconds, 0.25f) \
    X(135, float, trackingStatusFeatureWindowFrames, 5.0f) \
    X(136, float, trackingStatusLostThreshold, 0.1f) \
    X(137, float, trackingStatusDegradedThreshold, 0.8f) \
    X(138, float, trackingStatusTrackingThreshold, 0.5f) \
    X(139, float, trackingStatusResetMargin, 0.2f) \
    X(140, float, trackingStatusInitSeconds, 0.0f) \
    X(141, float, trackingStatusFeatureDeficitFraction, 0.5f) \
    X(142, double, trackingStatusFeaturePenaltyRate, 1.0) \
    X(143, double, trackingStatusFrameGapScale, 2.0) \
    X(144, double, trackingStatusFrameGapRecoverySeconds, 20.0) \
    X(145, double, trackingStatusPoseTrailMaxError, 0.12) \
    X(146, double, trackingStatusPoseTrailWindowSeconds, 4.5) \
    X(147, double, trackingStatusPoseTrailMinDistance, 15.0) \
    X(148, double, trackingStatusPoseTrailResetJump, 0.3) \
    X(149, double, trackingStatusUpdateFraction, 0.25) \
    X(150, double, trackingStatusMaxPenalty, 7.0) \
    X(151, double, trackingStatusGravityPenaltyRate, 0.15) \
    X(152, double, trackingStatusGravityMaxAngle, 30.0) \
    X(153, double, trackingStatusGravityWindowSeconds, 0.5) \
    X(154, bool, outputWhileInitializing, false) \
    X(155, bool, outputWhileLost, false) \
    X(156, bool, outputAtFrameTimes, true) \
    X(157, bool, outputAtImuTimes, false) \
    X(158, bool, outputAlways, false) \
    X(159, bool, vioInitWaitForPosition, false) \
    X(160, bool, useEkfInit, true) \
    X(161, double, ekfInitUpdateVariance, 0.000001) \
    X(162, unsigned, ekfInitMinMatches, 10u) \
    X(163, double, vioInitAccelerationWindow, 1.0) \
    X(164, double, vioInitAccelerationMinSpan, 0.05) \
    X(165, double, auxiliarySampleMaxAge, 1.2) \
    X(166, bool, useTakeOffInit, false) \
    X(167, bool, outputBeforeInit, true) \
    X(168, double, takeOffStationarityMaxAngle, 1.0) \
    X(169, double, takeOffStillTrackRatio, 0.7) \
    X(170, float, takeOffMovingFraction, 0.4f) \
    X(171, int, takeOffFrameWindow, 10) \
    X(172, int, takeOffHistoryLength, 100) \
    X(173, bool, useVelocityGenerator, true) \
    X(174, bool, velocityGeneratorResetOnInit, true) \
    X(175, double, velocityGeneratorWindow, 2.0) \
    X(176, bool, useMagnetometer, true) \
    X(177, bool, magnetometerInitHeading, false) \
    X(178, bool, useGnss, true) \
    X(180, bool, gnssHorizontalOnly, false) \
    X(181, double, maxGnssUncertainty, 6.0) \
    X(182, double, gnssPositionUncertaintyScale, 0.01) \
    X(183, double, gnssOrientationUncertaintyScale, 0.01) \
    X(184, double, maxExternalPoseUncertainty, 6.0) \
    X(185, double, externalPosePositionUncertaintyScale, 0.01) \
    X(186, double, externalPoseOrientationUncertaintyScale, 0.01) \
    X(187, double, headingAlignmentDistance, 30.0) \
    X(188, bool, headingAlignmentByMotion, false) \
    X(190, bool, useLidar, false) \
    X(191, int, slamLidarIndex, -1) \
    X(192, unsigned, lidarPointStride, 4u) \
    X(193, std::vector<double>, lidarAzimuthSector, 0.0) \
    X(194, double, recordedFrameTimeOffset, 0.0) \
    X(195, bool, lidarIntensityAsGray, false) \
    X(196, bool, useExternalPose, true) \
    X(197, bool, preferExternalPose, false) \
    X(198, bool, externalPoseUpdates, true) \
    X(199, bool, useExternalPoseOrientation, true) \
    X(200, bool, externalPoseReanchor, false) \
    X(201, bool, useVelocity, true) \
    X(202, bool, vioInitWaitForVelocity, false) \
    X(203, float, velocityUncertainty, 0.001f) \
    X(204, bool, useSpeed, true) \
    X(205, double, speedUncertainty, 0.1) \
    X(207, bool, velocityOnlyWhenVisualLost, false) \
    X(208, bool, rollingShutterCorrection, true) \
    X(209, bool, ekfInitRefinePose, true) \
    X(210, bool, ekfInitDistanceWeighting, true) \
    X(211, bool, useBarometerPressure, true) \
    X(212, double, fixedBarometerTemperature, 0.0) \
    X(213, double, takeOffCalibrationClimb, 5.0) \
    X(214, bool, useAltitude, true) \
    X(215, double, altitudeUncertainty, 0.01) \
    X(216, bool, barometerCalibrationFromVio, true) \
    X(217, bool, altitudeInGnssFrame, true) \
    X(218, bool, useHeading, true) \
    X(219, double, headingVariance, 0.00000001) \
    X(220, bool, useVps, false) \
    X(235, bool, vpsPoseAsGlobalPose, true) \
    X(236, double, vpsPixelUncertainty, 0.5) \
    X(237, double, vpsOutlierThreshold, 20.0) \
    X(238, double, vpsOutlierThresholdGrowth, 1.02) \
    X(243, int, vpsNoiseScalingPoints, 50) \
    X(244, int, vpsMaxPoints, 100) \
    X(245, int, vpsDefaultCameraIndex, 0) \
    X(270, std::string, vpsMapPath, "") \
    X(271, bool, vpsBackendEnabled, false) \
    X(272, float, minBaselineReference, 50.0f) \
    X(285, std::string, ahrsConfiguration, "") \
    X(302, bool, limitStereoDepth, false) \
    X(303, float, maxStereoDepth, 20.0f) \
    X(304, int, visualizationLayout, 0) \
    X(305, bool, frameNumberCheckFlag, false) \
    X(306, double, skipInputSeconds, 0.0) \
    X(307, std::string, pauseData, "") \
    X(308, std::string, shiftTime, "") \
    X(309, float, altitudeOffset, 0.0f) \
    X(310, unsigned, skipFirstFrames, 0u) \
    X(312, bool, outputJsonExtras, false) \
    X(313, bool, outputJsonPoseTrail, false) \
    X(314, unsigned, vioOutputQueueSize, 30u) \
    X(315, unsigned, mapperOutputQueueSize, 4u) \
    X(316, bool, discardOldOutputs, true) \
    X(317, bool, separateOutputThreads, false) \
    X(318, bool, outputThreads, true) \
    X(319, bool, pollVioOutputs, false) \
    X(320, bool, suppressVioOutputs, false) \
    X(321, std::string, workerCpuAffinity, "") \
    X(322, double, systemMetricsRecordIntervalSeconds, -1.0) \
    X(323, int, replayRepeatCount, 1) \
    X(324, bool, preloadVideo, false) \
    X(325, bool, replayAsFrameSets, false) \
    X(326, bool, replayRecordedFeatures, false) \
    X(327, bool, useEkfBackEnd, true) \
    X(328, bool, useAhrs, false) \
    X(339, bool, useAerialVioInit, false) \
    X(340, bool, allowVioReinitialization, false) \
    X(341, double, trackingStatusExtraPenalty, 5.0) \
    X(346, double, barometerAltitudeInitialStd, 10000.0) \
    X(347, double, barometerAltitudeProcessStd, 1.0) \
    X(348, double, barometerBiasInitialStd, 0.1) \
    X(349, double, barometerBiasProcessStd, 0.1) \
    X(351, double, barometerReferenceVariance, 0.001) \
    X(352, double, barometerSecondaryReferenceVariance, 0.000001) \
    X(353, double, barometerUpdateVarianceScale, -1.0) \
    X(354, bool, estimateBarometerBias, true) \
    X(355, bool, printFrameSets, false) \
    X(356, bool, visualUpdateStats, false) \
    X(357, bool, printTimingStatistics, false) \
    X(358, bool, printTimingPercentiles, false) \
    X(359, std::string, videoEncoderOptions, "libx264 -crf 15 -preset ultrafast") \
    X(360, std::string, losslessVideoEncoderOptions, \
        "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2") \
    X(361, std::string, videoPixelFormat, "") \
    X(362, std::string, videoContainer, "mkv") \
    X(363, bool, ffmpegVerbose, false) \
    X(364, int, videoPreviewInterval, 0) \
    X(365, double, videoPreviewScale, 1.0) \
    X(366, bool, ffmpegOutputToPipe, true) \
    X(367, unsigned, ffmpegWriteBuffer, 20u) \
    X(368, double, ffmpegWriteBufferMaxFill, 0.8) \
    X(369, bool, ffmpegDropOnOverflow, true) \
    X(370, float, recordingFps, 30.0f) \
    X(371, bool, recordRawFrames, false) \
    X(372, bool, recordPrimaryImagesOnly, false) \
    X(373, bool, aeEnabled, false) \
    X(374, bool, aeWaitForConvergence, true) \
    X(375, unsigned, aeTargetBrightness, 150u) \
    X(376, unsigned, aeBrightnessTolerance, 10u) \
    X(377, unsigned, aeStride, 5u) \
    X(378, unsigned, aeBorderMargin, 10u) \
    X(379, float, aeDampingFactor, 0.2f) \
    X(380, unsigned, aeInitialExposureTime, 3000u) \
    X(381, unsigned, aeInitialGain, 500u) \
    X(382, unsigned, aeMinExposureTime, 1000u) \
    X(383, unsigned, aeMaxExposureTime, 30000u) \
    X(384, unsigned, aeMinGain, 100u) \
    X(385, unsigned, aeMaxGain, 800u) \
    X(386, unsigned, aeMaxGoodGain, 500u) \
    X(387, unsigned, aeMaxGoodExposureTime, 3000u) \
    X(388, std::vector<int>, aeAllowedExposureValues, 0) \
    X(389, float, aeUpdateInterval, 0.15f) \
    X(390, float, aeExposureFloor, 0.0f) \
    X(391, unsigned, aeDarkThreshold, 10u) \
    X(392, unsigned, aeBrightThreshold, 250u) \
    X(393, float, aeDarkStepFactor, 10.0f) \
    X(394, float, aeBrightStepFactor, 5.0f)

// Enumerated keys: position, field, default code and number of allowed names.
#define MAIN_ENUM_KEYS(X) \
    X(14, trackScoringMethod, 1, 4) \
    X(26, observationSelection, 0, 3) \
    X(289, vpsDescriptorType, 8, 9) \
    X(290, vpsDescriptorMode, 3, 4)

// Deprecated keys of the main block, in their order, with the number of table
// keys that precede each.
const std::vector<DeprecatedPlacement> kDeprecatedPlaces = {
    {"maxLeadingImuCount", 30},
    {"sampleSyncAbsolutePoseBufferSize", 35},
    {"robot2dEnabled", 58},
    {"robot2dZVelocityR", 58},
    {"robot2dMaxAngleToGravityDegrees", 58},
    {"robot2dDetectionSeconds", 58},
    {"processingQueueSize", 118},
    {"secondImuToCameraShiftSeconds", 123},
    {"trackingStatusRecoverWindowSeconds", 136},
    {"trackingStatusRecoverWindowBase", 136},
    {"trackingStatusInitThreshold", 139},
    {"trackingStatusMinInitWindowFraction", 141},
    {"trackingStatusMaxFailureRate", 143},
    {"useLegacyGnss", 179},
    {"gnssOrigin", 190},
    {"vpsRansacEnabled", 255},
    {"vpsRelocalizationAglToInlierThreshold", 267},
    {"vpsUsePrecomputedKeypoints", 276},
    {"vpsAltitudeMapLoadRadius", 294},
    {"vpsAltitudeMapZoomLevel", 294},
    {"convertVideoToGray", 321},
    {"aeIntegrationTime", 377},
    {"aeMinDeltaTime", 377},
};

// Table keys in order, without the deprecated ones.
std::vector<const KeyTableEntry *> keysInOrder() {
    std::vector<const KeyTableEntry *> keys;
    for (const KeyTableEntry &entry : kMainTable) {
        if (!entry.deprecated) keys.push_back(&entry);
    }
    return keys;
}

TEST(MainParameterDefaults, ListedKeysHaveTheirTypeAndDefault) {
    const ParametersMain defaults = Parameters().odometry;
#define CHECK_DEFAULT(position, type, field, ...) \
    { \
        EXPECT_TRUE((std::is_same<decltype(ParametersMain::field), type>::value)) \
            << #field << " is not " #type; \
        const type expected{__VA_ARGS__}; \
        EXPECT_EQ(expected, defaults.field) << #field; \
    }
    MAIN_KEYS(CHECK_DEFAULT)
#undef CHECK_DEFAULT
}

TEST(MainParameterDefaults, EnumeratedKeysStoreTheirDefaultCode) {
    const ParametersMain defaults = Parameters().odometry;
#define CHECK_ENUM_DEFAULT(position, field, code, nameCount) \
    EXPECT_TRUE((std::is_same<decltype(ParametersMain::field), int>::value)) << #field; \
    EXPECT_EQ(code, defaults.field) << #field;
    MAIN_ENUM_KEYS(CHECK_ENUM_DEFAULT)
#undef CHECK_ENUM_DEFAULT
}

TEST(MainKeyTable, HoldsTheWholeMainBlockWithDistinctNames) {
    kelvaro::test::expectKeysFillPositionsWithDistinctNames(kMainTable, 0, kMainKeyCount - 1);
}

TEST(MainKeyTable, ListedKeysSitAtTheirPositions) {
    const std::vector<const KeyTableEntry *> keys = keysInOrder();
    ASSERT_EQ(kMainKeyCount, static_cast<int>(keys.size()));
#define CHECK_POSITION(position, type, field, ...) \
    EXPECT_EQ(#field, keys[position]->name) << "position " << position; \
    EXPECT_TRUE(keys[position]->enumNames.empty()) << #field;
    MAIN_KEYS(CHECK_POSITION)
#undef CHECK_POSITION
#define CHECK_ENUM_POSITION(position, field, code, nameCount) \
    EXPECT_EQ(#field, keys[position]->name) << "position " << position; \
    EXPECT_EQ(std::size_t(nameCount), keys[position]->enumNames.size()) << #field;
    MAIN_ENUM_KEYS(CHECK_ENUM_POSITION)
#undef CHECK_ENUM_POSITION
}

TEST(MainKeyTable, EnumeratedNamesAreUpperCaseAndDistinct) {
    kelvaro::test::expectUsableEnumNames(kMainTable);
}

TEST(MainKeyTable, DeprecatedKeysStandAtTheirPlaces) {
    EXPECT_EQ(kDeprecatedPlaces, kelvaro::test::deprecatedPlacements(kMainTable, 0));
}

TEST(MainKeyTable, AcceptsTheDepthErrorKeyOfTheDevicePlugin) {
    // The device plug-in writes this key into its configuration text; the text
    // would be rejected if the table did not know it.
    const std::vector<const KeyTableEntry *> keys = keysInOrder();
    ASSERT_EQ(kMainKeyCount, static_cast<int>(keys.size()));
    bool found = false;
    for (const auto *key : keys) {
        if (key->name == "depthErrorScale") found = true;
    }
    EXPECT_TRUE(found);
}

} // namespace
