#include "parameters/parameter_presets.hpp"

#include <iterator>

#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// Presets that are also listed under a second name share one function, so
// the two names cannot drift apart.

// Factor-graph odometry with SLAM.
void applyFactorGraph(Parameters &p) {
    p.slam.loopClosureDetection = false;
    p.odometry.trailLogarithmicSlots = 1;
    p.odometry.cameraTrailLength = 8;
    p.slam.delayFrames = 4u;
    p.odometry.useFrontEnd = true;
    p.odometry.frontEndSmoothingTime = 0.3f;
    p.odometry.frontEndSmoothing = true;
    p.odometry.frontEndSmoothingMaxSpeed = 0.02;
    p.slam.keyframeCandidateInterval = 4u;
    p.slam.keyframeMinDistance = 0.05f;
    p.slam.localBundleAdjustmentEnabled = true;
    p.slam.localBundleAdjustmentFixedKeyframes = 20u;
    p.slam.localBundleAdjustmentKeyframes = 8u;
    p.slam.maxKeyframes = 100u;
    p.slam.slamMaxQueuedInputs = 15u;
    p.odometry.maxUpdateTracks = 40;
    p.odometry.maxTriangulatedTracks = 500;
    p.slam.reRecognitionMinInliers = 40u;
    p.odometry.initialAccelerometerBiasStd = 1e-07;
    p.odometry.optimizationNoiseStd = 0.1;
    // The walks were tuned per sample at 200 Hz: 1e-6 and 1e-7 then.
    p.odometry.accelerometerBiasRandomWalk = 1.41e-05;
    p.odometry.gyroscopeBiasRandomWalk = 1.41e-06;
    p.slam.mapOptimizerInitialDamping = 0.0001f;
    p.slam.mapOptimizerIterations = 5u;
    p.slam.slamVisualNoise = 0.0025f;
    p.slam.slamUpdateMinKeyframes = 1u;
    p.slam.slamMultiCamera = true;
    p.odometry.minTriangulationDistance = 1.0;
    p.slam.useFactorGraphBackEnd = true;
    p.slam.useSlam = true;
    // As the key's default: 0.002 px is far below what the engine's tracker
    // errs by per frame (0.02-0.05 px), so the tracks outweighed the IMU and
    // the one-camera scale stayed where the moving start left it.
    p.odometry.visualMeasurementStd = 0.05;
}

// Small SLAM optimisation.
void applySmallSlamOptimization(Parameters &p) {
    p.slam.delayFrames = 0u;
    p.slam.bundleAdjustmentMaxMapPoints = 600u;
    p.slam.localBundleAdjustmentKeyframes = 4u;
    p.slam.maxKeyframes = 50u;
    p.odometry.maxTriangulatedTracks = 250;
    p.slam.orbKeypointMergeRadius = 1.0f;
    p.slam.vioFactorRecoveryOptimize = false;
    p.slam.mapOptimizerIterations = 3u;
    p.slam.loopDetectionStepInterval = 2u;
    p.slam.useOwnSolver = true;
    p.slam.mapOptimizerMaxSolverTime = 0.1;
}

// Medium SLAM optimisation.
void applyMediumSlamOptimization(Parameters &p) {
    p.slam.bundleAdjustmentMaxMapPoints = 800u;
    p.slam.localBundleAdjustmentKeyframes = 7u;
    p.odometry.maxTriangulatedTracks = 300;
    p.slam.orbKeypointMergeRadius = 1.0f;
    p.slam.vioFactorRecoveryOptimize = false;
    p.slam.mapOptimizerIterations = 3u;
    p.slam.loopDetectionStepInterval = 2u;
    p.slam.useOwnSolver = true;
}

// Loop closure with a large map.
void applyLoopClosureLargeMap(Parameters &p) {
    p.slam.loopClosureDetection = true;
    p.slam.bundleAdjustmentMaxMapPoints = 0u;
    p.slam.localBundleAdjustmentKeyframes = 10u;
    p.slam.maxKeyframes = 300u;
    p.odometry.maxTriangulatedTracks = 0;
    p.slam.vioFactorRecoveryIterations = 3u;
}

// SLAM off.
void applySlamOff(Parameters &p) {
    p.slam.useSlam = false;
    p.slam.mapOptimizerThreads = 0u;
}

struct PresetDefinition {
    const char *name;
    void (*apply)(Parameters &parameters);
};

// The preset table in its fixed order.
const PresetDefinition presetDefinitions[] = {
    // Multi-camera descriptor tracking, longer pose trail.
    {"multi-camera-long-trail", [](Parameters &p) {
        p.tracker.useMultiCamera = true;
        p.odometry.trailLogarithmicSlots = 7;
        p.odometry.trailStride = 9;
        p.tracker.descriptorMonoTrackShare = 1.0f;
        p.tracker.cameraOverlapMode = 1;
        p.odometry.useEkfInit = false;
        p.odometry.replayRecordedFeatures = true;
    }},
    // Distant features with wide global-pose gates.
    {"distant-features-wide-pose-gates", [](Parameters &p) {
        p.odometry.trailLogarithmicSlots = 10;
        p.odometry.trailStridedSlots = 7;
        p.odometry.trailStride = 8;
        p.odometry.limitStereoDepth = true;
        p.odometry.frontEndSmoothingMaxSpeed = 3.0;
        p.odometry.maxExternalPoseUncertainty = 100.0;
        p.odometry.maxGnssUncertainty = 100.0;
        p.tracker.descriptorMonoTrackShare = 1.0f;
        p.odometry.optimizationNoiseStd = 0.0001;
        p.tracker.assumedFeatureDepth = 500.0;
        p.odometry.trackingStatusFeatureDeficitFraction = 0.6f;
        p.odometry.useEkfInit = false;
        p.odometry.vioInitAccelerationMinSpan = 0.2;
        p.odometry.visualMeasurementStd = 0.025;
        p.tracker.visualStationarityMaxAngle = 0.05;
    }},
    {"factor-graph", applyFactorGraph},
    {"slam-small", applySmallSlamOptimization},
    {"slam-medium", applyMediumSlamOptimization},
    {"loop-closure-large-map", applyLoopClosureLargeMap},
    {"slam-off", applySlamOff},
    // AHRS mode.
    {"ahrs", [](Parameters &p) {
        p.odometry.useAhrs = true;
    }},
    // No GNSS, no system metrics, outputs by callback.
    {"no-gnss-callback-outputs", [](Parameters &p) {
        p.odometry.systemMetricsRecordIntervalSeconds = -1.0;
        p.odometry.useGnss = false;
        p.odometry.pollVioOutputs = false;
    }},
    // Depth SLAM with scaled-down depth covariance and gauge, no GNSS.
    {"depth-slam-no-gnss", [](Parameters &p) {
        p.odometry.depthPointCovarianceScale = 0.1f;
        p.slam.gaugeDistanceScale = 0.1f;
        p.slam.finalKeyframesDropped = 1u;
        p.slam.slamMultiCamera = false;
        p.odometry.systemMetricsRecordIntervalSeconds = -1.0;
        p.odometry.useGnss = false;
    }},
    // Landmark localisation with AprilTag markers.
    {"april-tags", [](Parameters &p) {
        p.slam.vioMapPoints = false;
        p.slam.markerDetection = true;
        p.slam.useLandmarks = true;
        p.slam.useSlam = true;
        p.slam.useVioAbsolutePrior = false;
    }},
    // Multi-camera descriptor tracking.
    {"multi-camera", [](Parameters &p) {
        p.tracker.useMultiCamera = true;
        p.odometry.trailStridedSlots = 0;
        p.tracker.descriptorMonoTrackShare = 1.0f;
        p.tracker.cameraOverlapMode = 1;
        p.odometry.useEkfInit = false;
        p.odometry.replayRecordedFeatures = true;
    }},
    // SLAM camera calibration without IMU, monocular.
    {"slam-camera-calibration-mono", [](Parameters &p) {
        p.slam.optimizeCameras = true;
        p.slam.slamCameraModel = 2;
        p.tracker.useStereo = false;
        p.slam.slamIgnoreImu = true;
    }},
    // FREAK descriptor tracker.
    {"freak-tracker", [](Parameters &p) {
        p.tracker.useFreakDescriptorTrackerAlt = true;
    }},
    // Descriptor trackers with fewer tracks.
    {"fewer-tracks", [](Parameters &p) {
        p.slam.bundleAdjustmentMaxMapPoints = 600u;
        p.tracker.descriptorTrackerMaxTracks = 250;
        p.tracker.slamDescriptorTrackerMaxTracks = 200;
        p.odometry.maxTriangulatedTracks = 250;
    }},
    // Descriptor trackers with many tracks.
    {"many-tracks", [](Parameters &p) {
        p.tracker.descriptorTrackerMaxTracks = 800;
        p.tracker.slamDescriptorTrackerMaxTracks = 800;
    }},
    // Distant features with VPS and external pose.
    {"distant-features-vps", [](Parameters &p) {
        p.odometry.barometerCalibrationFromVio = false;
        p.odometry.trailLogarithmicSlots = 10;
        p.odometry.trailStridedSlots = 8;
        p.odometry.trailStride = 8;
        p.odometry.limitStereoDepth = true;
        p.odometry.frontEndSmoothingTime = 0.03f;
        p.odometry.frontEndSmoothingMaxSpeed = -1.0;
        p.odometry.optimizationNoiseStd = 0.0001;
        p.tracker.assumedFeatureDepth = 500.0;
        p.odometry.trackingStatusFeatureDeficitFraction = 0.6f;
        p.odometry.trackingStatusUsePoseTrailCheck = false;
        p.odometry.estimateBarometerBias = false;
        p.odometry.useEkfInit = false;
        p.odometry.useSpeed = false;
        p.odometry.preferExternalPose = true;
        p.odometry.useVps = true;
        p.odometry.auxiliarySampleMaxAge = 2.0;
        p.odometry.visualMeasurementStd = 0.025;
        p.tracker.visualStationarityMaxAngle = 0.05;
        p.odometry.vpsOutlierThresholdGrowth = 1.03;
        p.odometry.vpsPixelUncertainty = 0.05;
        p.odometry.vpsMaxAltitude = 1000.0;
    }},
    // Distant features with VPS and external pose, duplicate-image and detector settings.
    {"distant-features-vps-detector", [](Parameters &p) {
        p.odometry.barometerCalibrationFromVio = false;
        p.odometry.trailLogarithmicSlots = 10;
        p.odometry.trailStridedSlots = 8;
        p.odometry.trailStride = 8;
        p.tracker.duplicateImageTolerance = 1.0;
        p.tracker.duplicateFrameMaxGap = -1.0;
        p.tracker.fastThreshold = 14;
        p.odometry.limitStereoDepth = true;
        p.odometry.frontEndSmoothingTime = 0.03f;
        p.odometry.frontEndSmoothingMaxSpeed = -1.0;
        p.tracker.descriptorMonoTrackShare = 1.0f;
        p.odometry.optimizationNoiseStd = 0.0001;
        p.odometry.accelerometerBiasRandomWalk = 1.41e-04; // 1e-5 per sample at 200 Hz
        p.tracker.cameraOverlapMode = 1;
        p.tracker.assumedFeatureDepth = 500.0;
        p.tracker.opticalFlowMinEigenvalue = 0.005;
        p.odometry.trackingStatusFeatureDeficitFraction = 0.6f;
        p.odometry.trackingStatusUsePoseTrailCheck = false;
        p.odometry.estimateBarometerBias = false;
        p.odometry.useEkfInit = false;
        p.odometry.useSpeed = false;
        p.odometry.preferExternalPose = true;
        p.odometry.useVps = true;
        p.odometry.auxiliarySampleMaxAge = 2.0;
        p.odometry.visualMeasurementStd = 0.025;
        p.tracker.visualStationarityMaxAngle = 0.05;
        p.odometry.vpsOutlierThresholdGrowth = 1.03;
        p.odometry.vpsPixelUncertainty = 0.05;
    }},
    // Small initial gyroscope bias uncertainty.
    {"small-gyro-bias-prior", [](Parameters &p) {
        p.odometry.initialGyroscopeBiasStd = 0.001;
        p.odometry.visualizationLayout = 0;
        p.odometry.horizontalSpeedUpdateInterval = 0.1;
    }},
    // Velocity input, initialisation waits for velocity.
    {"velocity-input", [](Parameters &p) {
        p.odometry.initialVelocityStd = 0.001;
        p.odometry.initialVelocityUpdates = false;
        p.odometry.useVelocity = true;
        p.odometry.vioInitWaitForVelocity = true;
    }},
    // Minimal tracking budget.
    {"fast-vio", [](Parameters &p) {
        p.odometry.trailLogarithmicSlots = 4;
        p.odometry.cameraTrailLength = 8;
        p.odometry.maxUpdateTracks = 5;
        p.tracker.maxTracks = 90;
        p.odometry.maxTriangulatedTracks = 5;
        p.tracker.opticalFlowMaxIterations = 8;
        p.tracker.subPixelIterations = 0;
        p.tracker.openCvThreadCount = 1;
    }},
    // Stereo tracking.
    {"stereo", [](Parameters &p) {
        p.tracker.descriptorMonoTrackShare = 1.0f;
        p.odometry.useEkfInit = false;
        p.tracker.useStereo = true;
    }},
    // ICP on point clouds with SLAM.
    {"icp-slam", [](Parameters &p) {
        p.slam.icpEnabled = true;
        p.tracker.computePointCloudNormals = true;
        p.slam.useSlam = true;
    }},
    // Depth-camera SLAM without magnetometer.
    {"depth-camera-slam", [](Parameters &p) {
        p.odometry.depthPointCovarianceScale = 1.0f;
        p.slam.mapCullingKeyframeDelay = 5;
        p.slam.gaugeDistanceScale = 2.0f;
        p.slam.slamVisualNoise = 0.001f;
        p.odometry.skipFirstFrames = 3u;
        p.slam.finalKeyframesDropped = 1u;
        p.slam.slamMultiCamera = false;
        p.tracker.pointCloudMinDistance = 0.1f;
        p.odometry.maxTriangulationDistance = 6.0;
        p.odometry.minTriangulationDistance = 0.1;
        p.odometry.useMagnetometer = false;
    }},
    // Depth SLAM with scaled-down depth covariance and gauge, single-camera SLAM.
    {"depth-slam-single-camera", [](Parameters &p) {
        p.odometry.depthPointCovarianceScale = 0.1f;
        p.slam.gaugeDistanceScale = 0.1f;
        p.slam.slamUpdateMinKeyframes = 10u;
        p.slam.slamMultiCamera = false;
    }},
    // Bounded SLAM input queue.
    {"live", [](Parameters &p) {
        p.slam.slamLimitQueuedInputs = true;
    }},
    // Medium pose trail.
    {"medium-trail", [](Parameters &p) {
        p.odometry.trailLogarithmicSlots = 8;
        p.odometry.trailStridedSlots = 4;
        p.odometry.trailStride = 4;
        p.odometry.useEkfInit = false;
        p.odometry.visualMeasurementStd = 0.025;
    }},
    // Tracking status with a short reset delay.
    {"short-reset-delay", [](Parameters &p) {
        p.odometry.maxUpdateTracks = 10;
        p.odometry.maxTriangulatedTracks = 20;
        p.odometry.resetDelaySeconds = 10.0;
        p.odometry.outlierThresholdGrowth = 1.04;
        p.odometry.trackingStatusFrameGapScale = 3.0;
        p.odometry.trackingStatusFeatureDeficitFraction = 0.4f;
        p.odometry.trackingStatusMaxPenalty = 10.0;
        p.odometry.trackingStatusPoseTrailWindowSeconds = 7.0;
        p.odometry.visualMeasurementStd = 0.025;
        p.odometry.reinitializationMinInterval = 10.0;
    }},
    // Short pose trail, loop detection on every step.
    {"short-trail-loop-detection", [](Parameters &p) {
        p.odometry.cameraTrailLength = 6;
        p.odometry.trailLogarithmicSlots = 0;
        p.odometry.trailStridedSlots = 3;
        p.slam.delayFrames = 0u;
        p.odometry.frontEndSmoothingTime = 0.15f;
        p.odometry.frontEndSmoothingMaxSpeed = 0.01;
        p.slam.cullRedundantKeyframes = true;
        p.slam.vioMapRedundantKeyframeDistance = 0.0f;
        p.slam.localBundleAdjustmentAnchorRepeats = 3u;
        p.slam.localBundleAdjustmentKeyframes = 6u;
        p.slam.loopDetectionStepInterval = 1u;
        p.odometry.visualMeasurementStd = 0.003;
    }},
    // IMU-rate outputs through the front end.
    {"low-latency", [](Parameters &p) {
        p.odometry.useFrontEnd = true;
        p.odometry.outputAtFrameTimes = false;
        p.odometry.outputAtImuTimes = true;
        p.odometry.vioOutputQueueSize = 1u;
    }},
    // Dense reconstruction.
    {"dense-reconstruction", [](Parameters &p) {
        p.tracker.slamImageInput = true;
        p.tracker.computePointCloudNormals = true;
        p.slam.reconstructionEnabled = true;
    }},
    // Same values as "factor-graph", under a second name.
    {"factor-graph-slam", applyFactorGraph},
    // Same values as "slam-small", under a second name.
    {"small-map-optimization", applySmallSlamOptimization},
    // Same values as "slam-medium", under a second name.
    {"medium-map-optimization", applyMediumSlamOptimization},
    // Same values as "loop-closure-large-map", under a second name.
    {"large-map", applyLoopClosureLargeMap},
    // Same values as "slam-off", under a second name.
    {"vio-only", applySlamOff},
    // Stereo with many tracks.
    {"stereo-many-tracks", [](Parameters &p) {
        p.tracker.maxTracks = 400;
        p.tracker.descriptorMonoTrackShare = 1.0f;
        p.tracker.cameraOverlapMode = 1;
        p.odometry.replayRecordedFeatures = true;
        p.tracker.useStereo = true;
    }},
    // Outputs in every state, no resets.
    {"output-always-no-reset", [](Parameters &p) {
        p.odometry.outputWhileInitializing = true;
        p.odometry.outputWhileLost = true;
        p.odometry.resetOnSlowInitialization = false;
        p.odometry.resetOnFailure = false;
        p.odometry.trackingStatusLostThreshold = -1.0f;
    }},
    // Single-threaded processing.
    {"single-thread", [](Parameters &p) {
        p.odometry.ffmpegOutputToPipe = false;
        p.odometry.replayQueueSize = 0;
        p.slam.slamOwnThread = false;
        p.odometry.outputThreads = false;
        p.tracker.decodeVideoAhead = false;
        p.odometry.vioThread = false;
        p.tracker.openCvThreadCount = 1;
        p.slam.mapOptimizerThreads = 1u;
        p.odometry.vpsThreadCount = 1u;
        p.odometry.vpsMaxQueuedFrames = 0u;
        p.tracker.videoPreload = false;
    }},
    // Device auto exposure and IMU filtering.
    {"oak-d", [](Parameters &p) {
        p.odometry.aeMaxExposureTime = 30000u;
        p.odometry.aeMaxGain = 1600u;
        p.odometry.aeMinExposureTime = 100u;
        p.odometry.aeMinGain = 100u;
        p.odometry.gyroAnomalyFilter = true;
        p.odometry.imuStationarityTest = true;
        p.odometry.initialTimeShiftStd = 1e-06;
        p.odometry.skipFirstFrames = 10u;
        p.tracker.useDirectFrameInput = true;
        // As the key's default: the engine's tracker errs by 0.02-0.05 px per
        // frame (median) on rendered images, more on a camera's and more
        // still over a track's life, so a tighter figure hands its tracks
        // more weight than they hold against the IMU.
        p.odometry.visualMeasurementStd = 0.05;
    }},
    // Full mapping with depth point clouds.
    {"full-mapping", [](Parameters &p) {
        p.odometry.trailLogarithmicSlots = 4;
        p.odometry.cameraTrailLength = 20;
        p.tracker.pointCloudFromDepth = true;
        p.slam.delayFrames = 8u;
        p.odometry.discardOldOutputs = false;
        p.slam.globalBundleAdjustmentAfterLoopClosure = true;
        p.slam.finalBundleAdjustment = true;
        p.slam.globalBundleAdjustmentInterval = 10u;
        p.odometry.stateFeaturePointCount = 0;
        p.odometry.useFrontEnd = false;
        p.slam.keyframeCandidateWindow = 3u;
        p.slam.keyframeCandidateInterval = 4u;
        p.slam.localBundleAdjustmentEnabled = true;
        p.slam.localBundleAdjustmentFixedKeyframes = 20u;
        p.slam.bundleAdjustmentMaxMapPoints = 0u;
        p.slam.localBundleAdjustmentKeyframes = 8u;
        p.slam.slamMaxFeatures = 2000u;
        p.slam.orbKeypointMergeRadius = 1.0f;
        p.slam.reRecognitionMinInliers = 30u;
        p.slam.reRecognitionMinMatches = 30u;
        p.slam.slamLimitQueuedInputs = false;
        p.slam.mapOptimizerOutlierThreshold = 40.0f;
        p.slam.mapOptimizerIterations = 50u;
        p.slam.slamMinFeatureDistance = 0.0001f;
        p.slam.colorFrames = true;
        p.slam.slamVisualNoise = 0.005f;
        p.slam.reconstructionVoxelSize = 0.01f;
        p.slam.reconstructionUseNodePlanes = false;
        p.slam.reprojectionSearchAngle = 0.5f;
        p.slam.mapAlignmentKeyframes = 50u;
        p.slam.mapAlignmentMinAngle = 0.3f;
        p.odometry.coordinateTransformUpdateDistance = 0.0;
        p.slam.useSlam = true;
    }},
    // Point-cloud registration with ICP and multiway registration.
    {"point-cloud-registration", [](Parameters &p) {
        p.tracker.pointCloudFromDepth = true;
        p.slam.icpProximityDetection = true;
        p.slam.icpVioNeighbourKeyframes = 20;
        p.slam.multiwayRegistrationAtEnd = true;
        p.slam.multiwayRegistrationAfterLoopClosure = true;
        p.slam.finalKeyframesDropped = 1u;
        p.slam.keyframeLinkIsotropicScale = 1.0f;
        p.slam.keyframeLinkNoiseScale = 5.0f;
    }},
    // Camera orientation optimised in SLAM.
    {"optimize-camera-orientation", [](Parameters &p) {
        p.slam.optimizeCameraOrientation = true;
    }},
    // Depth SLAM with ICP neighbours and triangulation mask filter.
    {"depth-slam-icp-mask-filter", [](Parameters &p) {
        p.odometry.depthPointCovarianceScale = 0.1f;
        p.slam.icpVioNeighbourKeyframes = 20;
        p.slam.icpOctreeMaxSizeByNode = 0.05f;
        p.slam.triangulationMaskFilter = true;
        p.slam.triangulationMaskFilter2 = true;
        p.slam.gaugeDistanceScale = 0.1f;
        p.slam.slamUpdateMinKeyframes = 10u;
        p.slam.slamMultiCamera = false;
        p.odometry.replayRecordedFeatures = true;
    }},
    // Depth SLAM with scaled-down depth covariance and gauge, recorded features.
    {"depth-slam-recorded-features", [](Parameters &p) {
        p.odometry.depthPointCovarianceScale = 0.1f;
        p.slam.gaugeDistanceScale = 0.1f;
        p.slam.slamUpdateMinKeyframes = 10u;
        p.odometry.replayRecordedFeatures = true;
    }},
    // As row 45, single-camera SLAM.
    {"depth-slam-recorded-features-single-camera", [](Parameters &p) {
        p.odometry.depthPointCovarianceScale = 0.1f;
        p.slam.gaugeDistanceScale = 0.1f;
        p.slam.slamUpdateMinKeyframes = 10u;
        p.slam.slamMultiCamera = false;
        p.odometry.replayRecordedFeatures = true;
    }},
    // Colour point clouds from depth.
    {"color-point-clouds", [](Parameters &p) {
        p.tracker.slamImageInput = true;
        p.tracker.pointCloudFromDepth = true;
        p.slam.colorFrames = true;
        p.tracker.computePointCloudNormals = true;
    }},
    // Depth SLAM with keyframe candidates every sixth frame.
    {"depth-slam-sparse-keyframes", [](Parameters &p) {
        p.odometry.depthPointCovarianceScale = 0.1f;
        p.slam.keyframeCandidateInterval = 6u;
        p.slam.gaugeDistanceScale = 0.1f;
        p.slam.slamUpdateMinKeyframes = 10u;
        p.slam.finalKeyframesDropped = 1u;
        p.slam.slamMultiCamera = false;
        p.odometry.trackingStatusInitSeconds = 2.0f;
        // As the key's default and "oak-d": 0.01 px is below what the
        // engine's tracker errs by per frame, so its tracks outweighed the
        // IMU (one-camera starts tilted by up to 16 degrees).
        p.odometry.visualMeasurementStd = 0.05;
    }},
    // ICP neighbours and a 4 m point-cloud range.
    {"icp-neighbours-short-range", [](Parameters &p) {
        p.slam.icpVioNeighbourKeyframes = 20;
        p.slam.icpOctreeMaxSizeByNode = 0.05f;
        p.slam.slamUpdateMinKeyframes = 10u;
        p.tracker.pointCloudMaxDistance = 4.0f;
    }},
    // Low-texture feature detection.
    {"low-texture", [](Parameters &p) {
        p.tracker.fastThreshold = 1;
        p.tracker.maxTracks = 100;
        p.tracker.opticalFlowMinEigenvalue = 0.0001;
    }},
    // Localisation in a fixed map.
    {"relocalization", [](Parameters &p) {
        p.slam.fixedMap = true;
        p.slam.proximityDetectionInterval = 0u;
        p.slam.useSlam = true;
    }},
    // Smoothed IMU-rate front end.
    {"smoothed-front-end", [](Parameters &p) {
        p.odometry.useFrontEnd = true;
        p.odometry.frontEndSmoothing = true;
    }},
    // No forced acceptance of duplicate frames, looser reprojection matching.
    {"loose-reprojection-matching", [](Parameters &p) {
        p.tracker.duplicateFrameMaxGap = -1.0;
        p.slam.reprojectionMaxDescriptorDistance = 0.3f;
        p.tracker.descriptorMatchPixelWeight = 0.01f;
    }},
    // Tolerant tracking status across frame gaps.
    {"frame-gap-tolerant", [](Parameters &p) {
        p.odometry.trailLogarithmicSlots = 4;
        p.odometry.trailStridedSlots = 0;
        p.tracker.maxFrameGap = 2.0;
        p.odometry.maxUpdateTracks = 50;
        p.odometry.maxTriangulatedTracks = 60;
        p.tracker.opticalFlowPyramidLevels = 4;
        p.odometry.resetDelaySeconds = 100.0;
        p.tracker.relativePoseRansacThreshold = 0.0001;
        p.odometry.minTrackLength = 2;
        p.odometry.outlierThresholdGrowth = 1.01;
        p.odometry.trackingStatusFrameGapRecoverySeconds = 30.0;
        p.odometry.trackingStatusFrameGapScale = 10.0;
        p.odometry.trackingStatusFeatureDeficitFraction = 0.25f;
        p.odometry.trackingStatusMaxPenalty = 15.0;
        p.odometry.trackingStatusPoseTrailWindowSeconds = 10.0;
        p.odometry.trackingStatusUsePoseTrailCheck = false;
        p.odometry.visualMeasurementStd = 0.05;
        p.odometry.reinitializationDelaySeconds = 30.0;
    }},
    // VPS.
    {"vps", [](Parameters &p) {
        p.odometry.useVps = true;
        p.odometry.vpsBackendEnabled = true;
    }},
    // Short pose trail, polled outputs, system metrics recording.
    {"wrapper-base", [](Parameters &p) {
        p.odometry.trailLogarithmicSlots = 8;
        p.odometry.cameraTrailLength = 12;
        p.slam.delayFrames = 2u;
        p.odometry.stateFeaturePointCount = 2;
        p.slam.slamMaxQueuedInputs = 2u;
        p.odometry.imuSyncLeaderBufferSize = 1u;
        p.odometry.systemMetricsRecordIntervalSeconds = 1.0;
        p.odometry.outlierThreshold = 3.0;
        p.odometry.outlierThresholdGrowth = 1.3;
        p.odometry.trackingStatusInitSeconds = 0.5f;
        p.odometry.pollVioOutputs = true;
        p.odometry.visualizationTrailLength = 12;
    }},
};

} // namespace

const std::vector<ParameterPreset> &parameterPresets() {
    // The digests are computed once, on first use, after every static the
    // digest function relies on has been initialised.
    static const std::vector<ParameterPreset> table = [] {
        std::vector<ParameterPreset> presets;
        presets.reserve(std::size(presetDefinitions));
        for (const PresetDefinition &definition : presetDefinitions) {
            presets.push_back({parameterNameDigest(definition.name), definition.apply});
        }
        return presets;
    }();
    return table;
}

} // namespace odometry
} // namespace kelvaro
