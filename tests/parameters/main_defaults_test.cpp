/*
 * Compares the built-in defaults of the main parameter block with values written out by hand, and
 * checks the order and names in that block's key table. The default tests hold one list of rows
 * per kind of field; a row joins a position, a key name and a member pointer, the last two made by
 * KEY from one identifier, with the expected default. The rows are held against one shared,
 * default-constructed Parameters object and against the table. The MainKeyTable tests look at the
 * table alone, where deprecated keys stand between the others without taking a position.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "parameters/parameters.hpp"
#include "tests/parameters/key_table_test_util.hpp"

namespace {

using kelvaro::odometry::Parameters;
using M = kelvaro::odometry::ParametersMain;
using kelvaro::test::DefaultCase;
using kelvaro::test::DeprecatedPlacement;
using kelvaro::test::EnumCase;
using kelvaro::test::KeyTableEntry;

// The main block's key table as the definitions file lays it out: every key
// and every deprecated key, in order.
const std::vector<KeyTableEntry> &kMainTable = kelvaro::test::mainTableEntries();

// Counts the table's keys without the deprecated ones. Positions start at 0, so 395 keys fill 0 to
// 394, and aeBrightStepFactor in the Floats list holds the last one. Inserting or removing a key
// changes this number, and it also shifts the position of each key behind it, both in the lists
// below and in the counts of kDeprecatedPlaces.
constexpr int kMainKeyCount = 395;

// Expected position, type, field and default of every main-block key that a
// component reads, written out independently of the definitions file. Each
// table's element type checks the field's type at compile time.
#define KEY(position, name) position, #name, &M::name

// The Parameters object is a function-local static, so it is built once, on the first call, and
// lives until the program ends; the returned reference into it stays valid for all tests. It is
// const and no configuration is loaded into it, so the tests see just what default construction
// leaves, in whatever order they run.
const M &mainDefaults() {
    static const Parameters parameters;
    return parameters.odometry;
}

// The lists are split by field type while positions run through the whole block, so gaps within
// one list are normal: here 2 is followed by 6 because 3, 4 and 5 are in the Integers list. A key
// whose field changes type has to move to the list of the new type, since a pointer to an int
// member does not convert to a pointer to a bool member.
TEST(MainParameterDefaults, Booleans) {
    const std::vector<DefaultCase<M, bool>> cases = {
        {KEY(2, useVisualUpdate), {true}},
        {KEY(6, alwaysBatchVisualUpdate), {false}},
        {KEY(7, intermediateFrameUpdates), {true}},
        {KEY(13, dynamicOutlierThreshold), {false}},
        {KEY(16, alternativeTriangulation), {false}},
        {KEY(17, useStereoTriangulation), {true}},
        {KEY(18, useTrackDepth), {false}},
        {KEY(28, frameTracksToPointCloud), {false}},
        {KEY(35, frameRateLimiter), {false}},
        {KEY(41, keepSparseTrailFrames), {false}},
        {KEY(42, alternativeCovarianceUpdate), {false}},
        {KEY(45, skipRejectedTracks), {true}},
        {KEY(47, horizontalSpeedUpdate), {false}},
        {KEY(52, initialVelocityUpdates), {true}},
        {KEY(57, visualStationarityUpdates), {true}},
        {KEY(59, headingFromVelocity), {false}},
        {KEY(67, imuStationaryAveraging), {true}},
        {KEY(68, imuStationaryPropagation), {true}},
        {KEY(69, imuStationarityTest), {false}},
        {KEY(73, gyroAnomalyFilter), {false}},
        {KEY(74, accAnomalyFilter), {false}},
        {KEY(110, estimateTimeShift), {true}},
        {KEY(111, frontEndSmoothing), {false}},
        {KEY(115, useFrontEnd), {false}},
        {KEY(118, blockingReplay), {false}},
        {KEY(119, vioThread), {true}},
        {KEY(120, threadedReplay), {false}},
        {KEY(124, resetOnSlowInitialization), {true}},
        {KEY(125, resetOnFailure), {true}},
        {KEY(129, trackingStatusUseFeatureCheck), {true}},
        {KEY(130, trackingStatusUsePoseTrailCheck), {true}},
        {KEY(131, trackingStatusUseUpdateCheck), {true}},
        {KEY(132, trackingStatusUseGravityCheck), {false}},
        {KEY(133, trackingStatusUseFrameGapCheck), {true}},
        {KEY(154, outputWhileInitializing), {false}},
        {KEY(155, outputWhileLost), {false}},
        {KEY(156, outputAtFrameTimes), {true}},
        {KEY(157, outputAtImuTimes), {false}},
        {KEY(158, outputAlways), {false}},
        {KEY(159, vioInitWaitForPosition), {false}},
        {KEY(160, useEkfInit), {true}},
        {KEY(166, useTakeOffInit), {false}},
        {KEY(167, outputBeforeInit), {true}},
        {KEY(173, useVelocityGenerator), {true}},
        {KEY(174, velocityGeneratorResetOnInit), {true}},
        {KEY(176, useMagnetometer), {true}},
        {KEY(177, magnetometerInitHeading), {false}},
        {KEY(178, useGnss), {true}},
        {KEY(180, gnssHorizontalOnly), {false}},
        {KEY(188, headingAlignmentByMotion), {false}},
        {KEY(190, useLidar), {false}},
        {KEY(195, lidarIntensityAsGray), {false}},
        {KEY(196, useExternalPose), {true}},
        {KEY(197, preferExternalPose), {false}},
        {KEY(198, externalPoseUpdates), {true}},
        {KEY(199, useExternalPoseOrientation), {true}},
        {KEY(200, externalPoseReanchor), {false}},
        {KEY(201, useVelocity), {true}},
        {KEY(202, vioInitWaitForVelocity), {false}},
        {KEY(204, useSpeed), {true}},
        {KEY(207, velocityOnlyWhenVisualLost), {false}},
        {KEY(208, rollingShutterCorrection), {true}},
        {KEY(209, ekfInitRefinePose), {true}},
        {KEY(210, ekfInitDistanceWeighting), {true}},
        {KEY(211, useBarometerPressure), {true}},
        {KEY(214, useAltitude), {true}},
        {KEY(216, barometerCalibrationFromVio), {true}},
        {KEY(217, altitudeInGnssFrame), {true}},
        {KEY(218, useHeading), {true}},
        {KEY(220, useVps), {false}},
        {KEY(235, vpsPoseAsGlobalPose), {true}},
        {KEY(271, vpsBackendEnabled), {false}},
        {KEY(302, limitStereoDepth), {false}},
        {KEY(305, frameNumberCheckFlag), {false}},
        {KEY(312, outputJsonExtras), {false}},
        {KEY(313, outputJsonPoseTrail), {false}},
        {KEY(316, discardOldOutputs), {true}},
        {KEY(317, separateOutputThreads), {false}},
        {KEY(318, outputThreads), {true}},
        {KEY(319, pollVioOutputs), {false}},
        {KEY(320, suppressVioOutputs), {false}},
        {KEY(324, preloadVideo), {false}},
        {KEY(325, replayAsFrameSets), {false}},
        {KEY(326, replayRecordedFeatures), {false}},
        {KEY(327, useEkfBackEnd), {true}},
        {KEY(328, useAhrs), {false}},
        {KEY(339, useAerialVioInit), {false}},
        {KEY(340, allowVioReinitialization), {false}},
        {KEY(354, estimateBarometerBias), {true}},
        {KEY(355, printFrameSets), {false}},
        {KEY(356, visualUpdateStats), {false}},
        {KEY(357, printTimingStatistics), {false}},
        {KEY(358, printTimingPercentiles), {false}},
        {KEY(363, ffmpegVerbose), {false}},
        {KEY(366, ffmpegOutputToPipe), {true}},
        {KEY(369, ffmpegDropOnOverflow), {true}},
        {KEY(371, recordRawFrames), {false}},
        {KEY(372, recordPrimaryImagesOnly), {false}},
        {KEY(373, aeEnabled), {false}},
        {KEY(374, aeWaitForConvergence), {true}},
    };
    // Guards the list itself: a row dropped by accident would leave its key unchecked without any
    // mismatch to show for it. The number has to be updated together with the rows. Because this
    // is an EXPECT and not an ASSERT, a wrong count is reported and the comparison of the rows
    // still runs.
    EXPECT_EQ(cases.size(), 100u);
    // A row can be held against both arguments: its member pointer reaches the field in the
    // defaults object, while its position and name point at an entry of the table. The call needs
    // no qualifier because the row type comes from kelvaro::test, so argument-dependent lookup
    // searches that namespace.
    expectDefaults(mainDefaults(), cases, kMainTable, 0);
}

// Signed and unsigned fields have separate lists because pointers to members of these two types do
// not convert into each other. The sign matters for slamLidarIndex, whose default is -1; in a
// 32-bit unsigned field the same bits would read as 4294967295.
TEST(MainParameterDefaults, Integers) {
    const std::vector<DefaultCase<M, int>> cases = {
        {KEY(3, visualUpdateFrameInterval), {1}},
        {KEY(4, maxTriangulatedTracks), {10}},
        {KEY(5, maxUpdateTracks), {5}},
        {KEY(9, minTrackLength), {4}},
        {KEY(37, cameraTrailLength), {20}},
        {KEY(38, trailLogarithmicSlots), {4}},
        {KEY(39, trailStridedSlots), {0}},
        {KEY(40, trailStride), {2}},
        {KEY(43, stateFeaturePointCount), {0}},
        {KEY(117, randomGeneratorSeed), {0}},
        {KEY(121, replayQueueSize), {4}},
        {KEY(171, takeOffFrameWindow), {10}},
        {KEY(172, takeOffHistoryLength), {100}},
        {KEY(191, slamLidarIndex), {-1}},
        {KEY(243, vpsNoiseScalingPoints), {50}},
        {KEY(244, vpsMaxPoints), {100}},
        {KEY(245, vpsDefaultCameraIndex), {0}},
        {KEY(304, visualizationLayout), {0}},
        {KEY(323, replayRepeatCount), {1}},
        {KEY(364, videoPreviewInterval), {0}},
    };
    // As in the other lists, the count covers this type only. Together the eight counted lists
    // hold 300 rows, and the enumerated keys add 4, so 304 of the 395 positions have a
    // hand-written default. A key without a row here, such as depthErrorScale, is still covered by
    // the table tests further down.
    EXPECT_EQ(cases.size(), 20u);
    expectDefaults(mainDefaults(), cases, kMainTable, 0);
}

// The ae limits fit around their starting values: 1000 <= 3000 <= 30000 for the exposure time and
// 100 <= 500 <= 800 for the gain. The rows state each number alone and not this relation, so
// whoever changes one limit has to compare it with its neighbours by hand.
TEST(MainParameterDefaults, UnsignedIntegers) {
    const std::vector<DefaultCase<M, unsigned>> cases = {
        {KEY(23, triangulationMaxIterations), {10u}},
        {KEY(29, imuSyncLeaderBufferSize), {1u}},
        {KEY(30, frameQueueSize), {10u}},
        {KEY(31, auxiliarySampleQueueSize), {1000u}},
        {KEY(32, lidarQueueSize), {100u}},
        {KEY(33, triggerQueueSize), {2000u}},
        {KEY(34, poseSampleQueueSize), {50u}},
        {KEY(75, gyroAnomalyCount), {2u}},
        {KEY(76, accAnomalyCount), {2u}},
        {KEY(162, ekfInitMinMatches), {10u}},
        {KEY(192, lidarPointStride), {4u}},
        {KEY(310, skipFirstFrames), {0u}},
        {KEY(314, vioOutputQueueSize), {30u}},
        {KEY(315, mapperOutputQueueSize), {4u}},
        {KEY(367, ffmpegWriteBuffer), {20u}},
        {KEY(375, aeTargetBrightness), {150u}},
        {KEY(376, aeBrightnessTolerance), {10u}},
        {KEY(377, aeStride), {5u}},
        {KEY(378, aeBorderMargin), {10u}},
        {KEY(380, aeInitialExposureTime), {3000u}},
        {KEY(381, aeInitialGain), {500u}},
        {KEY(382, aeMinExposureTime), {1000u}},
        {KEY(383, aeMaxExposureTime), {30000u}},
        {KEY(384, aeMinGain), {100u}},
        {KEY(385, aeMaxGain), {800u}},
        {KEY(386, aeMaxGoodGain), {500u}},
        {KEY(387, aeMaxGoodExposureTime), {3000u}},
        {KEY(391, aeDarkThreshold), {10u}},
        {KEY(392, aeBrightThreshold), {250u}},
    };
    EXPECT_EQ(cases.size(), 29u);
    expectDefaults(mainDefaults(), cases, kMainTable, 0);
}

TEST(MainParameterDefaults, Floats) {
    const std::vector<DefaultCase<M, float>> cases = {
        {KEY(19, depthPointCovarianceScale), {1.0f}},
        {KEY(36, blockingImuSpanSeconds), {0.0f}},
        {KEY(58, headingOffsetDegrees), {0.0f}},
        {KEY(61, visualStationaryTime), {0.2f}},
        {KEY(112, frontEndSmoothingTime), {0.1f}},
        {KEY(134, trackingStatusFeatureWindowSeconds), {0.25f}},
        {KEY(135, trackingStatusFeatureWindowFrames), {5.0f}},
        {KEY(136, trackingStatusLostThreshold), {0.1f}},
        {KEY(137, trackingStatusDegradedThreshold), {0.8f}},
        {KEY(138, trackingStatusTrackingThreshold), {0.5f}},
        {KEY(139, trackingStatusResetMargin), {0.2f}},
        {KEY(140, trackingStatusInitSeconds), {0.0f}},
        {KEY(141, trackingStatusFeatureDeficitFraction), {0.5f}},
        {KEY(170, takeOffMovingFraction), {0.4f}},
        {KEY(203, velocityUncertainty), {0.001f}},
        {KEY(272, minBaselineReference), {50.0f}},
        {KEY(303, maxStereoDepth), {20.0f}},
        {KEY(309, altitudeOffset), {0.0f}},
        {KEY(370, recordingFps), {30.0f}},
        {KEY(379, aeDampingFactor), {0.2f}},
        {KEY(389, aeUpdateInterval), {0.15f}},
        {KEY(390, aeExposureFloor), {0.0f}},
        {KEY(393, aeDarkStepFactor), {10.0f}},
        {KEY(394, aeBrightStepFactor), {5.0f}},
    };
    EXPECT_EQ(cases.size(), 24u);
    expectDefaults(mainDefaults(), cases, kMainTable, 0);
}

// Small values appear in two notations that mean the same number: 0.000001 for
// attitudeMagnetometerVariance and 1e-6 for relativeYawVariance. Rounded decimals have to keep
// their digits: 0.0316227766 squares to about 0.001 and 3.16227766 to about 10, but a computed
// square root would give a slightly different double. Negative defaults such as -1.0 for
// maxRmsReprojectionError are expected as they stand, so a default raised to 0 would not match its
// row.
TEST(MainParameterDefaults, Doubles) {
    const std::vector<DefaultCase<M, double>> cases = {
        {KEY(8, batchRowsPerStateDimension), {1.0}},
        {KEY(10, maxRmsReprojectionError), {-1.0}},
        {KEY(11, outlierThreshold), {0.35}},
        {KEY(12, outlierThresholdGrowth), {1.1}},
        {KEY(15, minBaselineRatio), {0.1}},
        {KEY(20, triangulationConvergenceTolerance), {0.01}},
        {KEY(21, triangulationCostScale), {11.0}},
        {KEY(22, triangulationMinReciprocalCondition), {1e-8}},
        {KEY(24, minTriangulationDistance), {0.25}},
        {KEY(25, maxTriangulationDistance), {1e6}},
        {KEY(27, observationSubsetFraction), {0.75}},
        {KEY(44, noiseScale), {500.0}},
        {KEY(46, visualMeasurementStd), {0.05}},
        {KEY(48, horizontalSpeedUpdateThreshold), {1.4}},
        {KEY(49, horizontalSpeedUpdateValue), {0.0}},
        {KEY(50, horizontalSpeedUpdateVariance), {1e-4}},
        {KEY(53, initialVelocityVariance), {1e-4}},
        {KEY(54, initialVelocityVarianceTime), {4.0}},
        {KEY(55, initialVelocityUpdateInterval), {0.1}},
        {KEY(56, initialVelocityUpdateDuration), {2.0}},
        {KEY(62, attitudeMagnetometerVariance), {0.000001}},
        {KEY(63, stationaryZeroVelocityVariance), {0.000000001}},
        {KEY(64, stationaryGyroBiasVariance), {0.000001}},
        {KEY(65, imuStationaryVelocityVariance), {0.0000001}},
        {KEY(66, imuStationaryGyroBiasVariance), {0.000001}},
        {KEY(70, stationarityTestThreshold), {-3.8}},
        {KEY(71, stationarityTestMaxStd), {0.05}},
        {KEY(72, stationarityTestWindow), {50.0}},
        {KEY(77, gyroAnomalyThreshold), {0.5}},
        {KEY(78, accAnomalyThreshold), {10.0}},
        {KEY(79, gravityMagnitude), {9.819}},
        {KEY(86, magneticDeclinationDegrees), {0.0}},
        {KEY(87, initialPositionStd), {0.00001}},
        {KEY(88, optimizationNoiseStd), {0.0316227766}},
        {KEY(89, initialOrientationStd), {0.0316227766}},
        {KEY(90, initialVelocityStd), {0.1}},
        {KEY(91, relativeYawVariance), {1e-6}},
        {KEY(92, trailPositionStd), {100.0}},
        {KEY(93, trailOrientationStd), {3.16227766}},
        {KEY(94, initialGyroscopeBiasStd), {0.005}},
        {KEY(95, initialAccelerometerBiasStd), {0.05}},
        {KEY(96, initialMagnetometerBiasStd), {0.0}},
        {KEY(97, initialAccelerometerTransformStd), {0.00001}},
        {KEY(98, initialTimeShiftStd), {0.00001}},
        {KEY(99, gyroscopeNoise), {1.2e-5}},
        {KEY(100, accelerometerNoise), {2.12e-4}},
        {KEY(101, accelerometerBiasRandomWalk), {1.41e-5}},
        {KEY(102, gyroscopeBiasRandomWalk), {7.1e-6}},
        {KEY(103, magnetometerBiasRandomWalk), {0.0}},
        {KEY(104, accelerometerBiasMeanReversion), {0.0}},
        {KEY(105, gyroscopeBiasMeanReversion), {0.00001}},
        {KEY(106, magnetometerBiasMeanReversion), {0.0}},
        {KEY(107, featurePointStd), {100.0}},
        {KEY(108, conditionedPoseStd), {100.0}},
        {KEY(109, conditionOnLastPoseInterval), {-1.0}},
        {KEY(113, frontEndSmoothingMaxSpeed), {0.2}},
        {KEY(114, coordinateTransformUpdateDistance), {0.0}},
        {KEY(116, frontEndDelaySeconds), {0.0}},
        {KEY(122, imuToCameraTimeShift), {0.0}},
        {KEY(126, resetDelaySeconds), {3.0}},
        {KEY(127, globalPoseLostSigmas), {-1.0}},
        {KEY(128, globalPoseLostMinDistance), {-1.0}},
        {KEY(142, trackingStatusFeaturePenaltyRate), {1.0}},
        {KEY(143, trackingStatusFrameGapScale), {2.0}},
        {KEY(144, trackingStatusFrameGapRecoverySeconds), {20.0}},
        {KEY(145, trackingStatusPoseTrailMaxError), {0.12}},
        {KEY(146, trackingStatusPoseTrailWindowSeconds), {4.5}},
        {KEY(147, trackingStatusPoseTrailMinDistance), {15.0}},
        {KEY(148, trackingStatusPoseTrailResetJump), {0.3}},
        {KEY(149, trackingStatusUpdateFraction), {0.25}},
        {KEY(150, trackingStatusMaxPenalty), {7.0}},
        {KEY(151, trackingStatusGravityPenaltyRate), {0.15}},
        {KEY(152, trackingStatusGravityMaxAngle), {30.0}},
        {KEY(153, trackingStatusGravityWindowSeconds), {0.5}},
        {KEY(161, ekfInitUpdateVariance), {0.000001}},
        {KEY(163, vioInitAccelerationWindow), {1.0}},
        {KEY(164, vioInitAccelerationMinSpan), {0.05}},
        {KEY(165, auxiliarySampleMaxAge), {1.2}},
        {KEY(168, takeOffStationarityMaxAngle), {1.0}},
        {KEY(169, takeOffStillTrackRatio), {0.7}},
        {KEY(175, velocityGeneratorWindow), {2.0}},
        {KEY(181, maxGnssUncertainty), {6.0}},
        {KEY(182, gnssPositionUncertaintyScale), {0.01}},
        {KEY(183, gnssOrientationUncertaintyScale), {0.01}},
        {KEY(184, maxExternalPoseUncertainty), {6.0}},
        {KEY(185, externalPosePositionUncertaintyScale), {0.01}},
        {KEY(186, externalPoseOrientationUncertaintyScale), {0.01}},
        {KEY(187, headingAlignmentDistance), {30.0}},
        {KEY(194, recordedFrameTimeOffset), {0.0}},
        {KEY(205, speedUncertainty), {0.1}},
        {KEY(212, fixedBarometerTemperature), {0.0}},
        {KEY(213, takeOffCalibrationClimb), {5.0}},
        {KEY(215, altitudeUncertainty), {0.01}},
        {KEY(219, headingVariance), {0.00000001}},
        {KEY(236, vpsPixelUncertainty), {0.5}},
        {KEY(237, vpsOutlierThreshold), {20.0}},
        {KEY(238, vpsOutlierThresholdGrowth), {1.02}},
        {KEY(306, skipInputSeconds), {0.0}},
        {KEY(322, systemMetricsRecordIntervalSeconds), {-1.0}},
        {KEY(341, trackingStatusExtraPenalty), {5.0}},
        {KEY(346, barometerAltitudeInitialStd), {10000.0}},
        {KEY(347, barometerAltitudeProcessStd), {1.0}},
        {KEY(348, barometerBiasInitialStd), {0.1}},
        {KEY(349, barometerBiasProcessStd), {0.1}},
        {KEY(351, barometerReferenceVariance), {0.001}},
        {KEY(352, barometerSecondaryReferenceVariance), {0.000001}},
        {KEY(353, barometerUpdateVarianceScale), {-1.0}},
        {KEY(365, videoPreviewScale), {1.0}},
        {KEY(368, ffmpegWriteBufferMaxFill), {0.8}},
    };
    EXPECT_EQ(cases.size(), 109u);
    expectDefaults(mainDefaults(), cases, kMainTable, 0);
}

// The encoder options are expected as whole texts, so the order of the options and the single
// spaces between them count. A reordered option list that means the same to the encoder is still a
// different default here, and both the definition and this row have to change together.
TEST(MainParameterDefaults, Strings) {
    const std::vector<DefaultCase<M, std::string>> cases = {
        {KEY(270, vpsMapPath), {""}},
        {KEY(285, ahrsConfiguration), {""}},
        {KEY(307, pauseData), {""}},
        {KEY(308, shiftTime), {""}},
        {KEY(321, workerCpuAffinity), {""}},
        {KEY(359, videoEncoderOptions), {"libx264 -crf 15 -preset ultrafast"}},
        {KEY(360, losslessVideoEncoderOptions),
         {"ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2"}},
        {KEY(361, videoPixelFormat), {""}},
        {KEY(362, videoContainer), {"mkv"}},
    };
    EXPECT_EQ(cases.size(), 9u);
    expectDefaults(mainDefaults(), cases, kMainTable, 0);
}

// Initialising a std::vector<double> from {0.0} picks the initializer-list constructor, so the
// expected default is a list with one element, zero, and not an empty list. That also holds for
// values one would expect to have several components, such as initialPosition: the default is a
// single 0.0.
TEST(MainParameterDefaults, DoubleLists) {
    const std::vector<DefaultCase<M, std::vector<double>>> cases = {
        {KEY(80, initialGyroscopeBias), {0.0}},
        {KEY(81, initialAccelerometerBias), {0.0}},
        {KEY(82, initialAccelerometerTransform), {0.0}},
        {KEY(83, initialMagnetometerBias), {0.0}},
        {KEY(84, initialPosition), {0.0}},
        {KEY(85, initialVectorB), {0.0}},
        {KEY(193, lidarAzimuthSector), {0.0}},
    };
    EXPECT_EQ(cases.size(), 7u);
    expectDefaults(mainDefaults(), cases, kMainTable, 0);
}

// {0} is a list with the single element 0. It does not mean a vector of size zero, because brace
// initialisation prefers the initializer-list constructor over the one that takes a size.
TEST(MainParameterDefaults, IntegerLists) {
    const std::vector<DefaultCase<M, std::vector<int>>> cases = {
        {KEY(123, frameToCameraInd), {0}},
        {KEY(388, aeAllowedExposureValues), {0}},
    };
    EXPECT_EQ(cases.size(), 2u);
    expectDefaults(mainDefaults(), cases, kMainTable, 0);
}

// These keys have their own row type because one expected value is not enough for them: after the
// field come two numbers and a braced list, which is empty in all four rows. The test carries no
// separate row count, so a new enumerated key needs only its row.
TEST(MainParameterDefaults, EnumeratedKeysStoreTheirDefaultCode) {
    const std::vector<EnumCase<M>> cases = {
        {KEY(14, trackScoringMethod), 1, 4, {}},
        {KEY(26, observationSelection), 0, 3, {}},
        {KEY(289, vpsDescriptorType), 8, 9, {}},
        {KEY(290, vpsDescriptorMode), 3, 4, {}},
    };
    expectEnumDefaults(mainDefaults(), cases, kMainTable, 0);
}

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
    // The entry is taken by reference because its address is stored. A loop variable held by value
    // would be a copy that ends with each pass, and the collected pointers would dangle. The
    // pointers lead into kMainTable itself, so they are good for as long as that table is left
    // unchanged.
    for (const KeyTableEntry &entry : kMainTable) {
        // Skipping the deprecated entries makes the index in the result equal to the key's
        // position. For example maxLeadingImuCount stands between positions 29 and 30 in the
        // table; with it left out, imuSyncLeaderBufferSize is at index 29 and frameQueueSize
        // directly behind it at index 30.
        if (!entry.deprecated) keys.push_back(&entry);
    }
    return keys;
}

TEST(MainKeyTable, HoldsTheWholeMainBlockWithDistinctNames) {
    // The bounds are the first and the last position, both included, hence the minus one: 395 keys
    // end at 394.
    kelvaro::test::expectKeysFillPositionsWithDistinctNames(kMainTable, 0, kMainKeyCount - 1);
}

TEST(MainKeyTable, EnumeratedNamesAreUpperCaseAndDistinct) {
    kelvaro::test::expectUsableEnumNames(kMainTable);
}

// A placement counts only the ordinary keys in front of a deprecated one, so neighbours share a
// number. All four robot2d keys have 58: positions 0 to 57 come before them,
// visualStationarityUpdates being the last, and headingOffsetDegrees at 58 follows. Deprecated
// keys in front of an entry never raise its count.
TEST(MainKeyTable, DeprecatedKeysStandAtTheirPlaces) {
    // Vectors are compared element by element, so the order within a group with equal numbers
    // counts too: aeIntegrationTime has to come before aeMinDeltaTime although both have 377. A
    // newly deprecated key needs a row at its place in the table.
    EXPECT_EQ(kDeprecatedPlaces, kelvaro::test::deprecatedPlacements(kMainTable, 0));
}

TEST(MainKeyTable, AcceptsTheDepthErrorKeyOfTheDevicePlugin) {
    // The device plug-in writes this key into its configuration text; the text
    // would be rejected if the table did not know it.
    const std::vector<const KeyTableEntry *> keys = keysInOrder();
    // Ties kMainKeyCount to the filtered list: with the 23 deprecated keys, the table itself has
    // 418 entries. The cast avoids comparing a signed with an unsigned number. ASSERT ends the
    // test here, so the search below does not run on a table of the wrong size.
    ASSERT_EQ(kMainKeyCount, static_cast<int>(keys.size()));
    bool found = false;
    // The search runs over the filtered keys, so the test also fails if depthErrorScale stays in
    // the table but is marked deprecated. No default list mentions this key, which makes this the
    // one place here that asks for it by name.
    for (const auto *key : keys) {
        if (key->name == "depthErrorScale") found = true;
    }
    EXPECT_TRUE(found);
}

#undef KEY

} // namespace
