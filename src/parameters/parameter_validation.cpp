#include "parameters/parameter_validation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>
#include <string>

#include "parameters/factor_graph_slam_validation.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// Descriptor kinds 3 to 7 are the learned descriptors served by the Python
// backend; the same codes apply to the VPS and the SLAM descriptor types.
bool needsPythonDescriptor(int descriptorType) {
    return descriptorType >= 3 && descriptorType <= 7;
}

constexpr int PYTHON_VPS_DESCRIPTOR_MODE = 2;
constexpr int PYTHON_DESCRIPTOR_UTILS_MODE = 1;

// Far beyond what an image yields, far below what memory holds.
constexpr int MAX_TRACK_BUDGET = 100000;
// Far beyond what a sample consensus needs; a count near the int range runs
// for hours on every frame.
constexpr int MAX_RANSAC_ITERATIONS = 100000;
// Gyroscope samples buffered before pairing: seconds of data at any IMU rate.
constexpr int MAX_IMU_SYNC_BUFFER = 10000;
// Output rings are allocated whole.
constexpr int MAX_OUTPUT_QUEUE_SIZE = 100000;

constexpr long long NO_MAXIMUM = std::numeric_limits<long long>::max();

// One integer setting and the range it must lie in. Values are held in 64
// bits so that an unsigned setting is named as given, not as a wrapped int.
struct CountBound {
    const char *name;
    long long value;
    long long min;
    long long max; // NO_MAXIMUM: only the minimum applies
    const char *after; // words after the range (a unit, a condition)
};

void checkCountBounds(std::initializer_list<CountBound> bounds) {
    for (const CountBound &b : bounds) {
        if (b.value >= b.min && b.value <= b.max) continue;
        if (b.max == NO_MAXIMUM) {
            util::throwErrorf("%s must be at least %lld%s (current value %lld)", b.name, b.min, b.after, b.value);
        }
        util::throwErrorf(
            "%s must be between %lld and %lld%s (current value %lld)", b.name, b.min, b.max, b.after, b.value);
    }
}

} // namespace

void validateSlamOutputFiles(const ParametersSlam &slam) {
    const std::string &trajectory = slam.trajectoryOutputFile;
    if (trajectory.empty() || slam.mapSavePath.empty()) return;
    // Both are written at shut-down, the trajectory after the map: one file
    // named by both would hold the trajectory alone, the map lost unseen.
    std::vector<std::string> mapFiles = {slam.mapSavePath};
    const std::string &map = slam.mapSavePath;
    if (map.size() >= 2 && map.compare(map.size() - 2, 2, "._") == 0) {
        const std::string base = map.substr(0, map.size() - 2);
        mapFiles = {base + ".pcd", base + ".bin"};
    }
    for (const std::string &file : mapFiles) {
        if (file != trajectory) continue;
        util::throwErrorf("trajectoryOutputFile names the file the SLAM map is saved to (%s, from mapSavePath %s): "
                          "the trajectory would overwrite the map",
            util::printablePath(file).c_str(), util::printablePath(map).c_str());
    }
}

void validateSlamConfiguration(const Parameters &parameters) {
    if (!parameters.slam.useSlam) return;
    validateSlamOutputFiles(parameters.slam);
    const int trailLength = parameters.odometry.cameraTrailLength;
    const unsigned delayFrames = parameters.slam.delayFrames;
    const unsigned waitFrames = parameters.slam.waitForResultsFrames;
    // Compared in 64 bits: the sum of two large unsigned settings must not
    // wrap around to a small number, and a negative trail length is too short.
    const std::int64_t required =
        static_cast<std::int64_t>(delayFrames) + static_cast<std::int64_t>(waitFrames) + 1;
    if (static_cast<std::int64_t>(trailLength) <= required) {
        util::throwErrorf(
            "Invalid SLAM config: odometry.cameraTrailLength (%d) <= slam.delayFrames (%u) + "
            "slam.waitForResultsFrames (%u) + 1",
            trailLength, delayFrames, waitFrames);
    }
}

void validateBackEndAvailability(const Parameters &parameters) {
    if (!parameters.slam.useFactorGraphBackEnd) return;
    if (parameters.slam.useSlam) validateFactorGraphSlamSettings(parameters);
    checkCountBounds({
        // The factor-graph window creates map points every this many keyframes.
        {"keyframeCandidateInterval", parameters.slam.keyframeCandidateInterval, 1, NO_MAXIMUM,
            " with useFactorGraphBackEnd"},
        // A window of one keyframe has no map point seen twice and so never
        // adjusts: it would give no output at all.
        {"cameraTrailLength", parameters.odometry.cameraTrailLength, 2, NO_MAXIMUM, " with useFactorGraphBackEnd"},
    });
    // The window weighs its factors by the inverses of these: a zero one
    // makes weights infinite (or, through the visual scale, zero), every
    // adjustment fails and the session gives no output, without a word.
    const ParametersMain &o = parameters.odometry;
    const struct {
        const char *name;
        double value;
    } deviations[] = {
        {"slamVisualNoise", static_cast<double>(parameters.slam.slamVisualNoise)},
        {"visualMeasurementStd", o.visualMeasurementStd},
        {"optimizationNoiseStd", o.optimizationNoiseStd},
        {"initialVelocityStd", o.initialVelocityStd},
        {"initialGyroscopeBiasStd", o.initialGyroscopeBiasStd},
        {"initialAccelerometerBiasStd", o.initialAccelerometerBiasStd},
        {"headingAnchorStdFactor", static_cast<double>(parameters.slam.headingAnchorStdFactor)},
    };
    for (const auto &d : deviations) {
        if (!(d.value > 0)) {
            util::throwErrorf("%s must be positive with useFactorGraphBackEnd (current value %g)", d.name, d.value);
        }
    }
}

void validateControlSettings(const ParametersMain &p) {
    checkCountBounds({
        {"visualUpdateFrameInterval", p.visualUpdateFrameInterval, 1, NO_MAXIMUM, ""},
        // IMU samples wait in this buffer until it is full: a huge one holds
        // the whole IMU stream in memory and the session gives no output.
        {"imuSyncLeaderBufferSize", p.imuSyncLeaderBufferSize, 0, MAX_IMU_SYNC_BUFFER, ""},
    });
    // Data gaps are divided by it: at 0 or below every gap, however short,
    // is a full outage, and the session never tracks, without a word.
    const double gapScale = p.trackingStatusFrameGapScale;
    if (!(gapScale > 0) || !std::isfinite(gapScale)) {
        util::throwErrorf("trackingStatusFrameGapScale must be a positive number of seconds: data gaps are measured "
                          "against it (current value %g)",
            gapScale);
    }
    // The heading is the angle between two displacements from the first fix:
    // at 0 m or less it is taken at the second fix, from a step that fix
    // noise alone can make, or from no step at all (an angle of 0), and the
    // global frame is turned by it for the rest of the session.
    const double alignmentDistance = p.headingAlignmentDistance;
    if (p.headingAlignmentByMotion && (!(alignmentDistance > 0) || !std::isfinite(alignmentDistance))) {
        util::throwErrorf("headingAlignmentDistance must be a positive number of metres with headingAlignmentByMotion: "
                          "the heading is taken from that much travel (current value %g)",
            alignmentDistance);
    }
}

void validateTrackerCounts(const ParametersTracker &tracker) {
    checkCountBounds({
        // A negative track budget took the tracker's image-mask controller
        // outside its range and crashed it; 0 is a (useless) budget of its
        // own. The tracker reserves room for the whole budget up front.
        {"maxTracks", tracker.maxTracks, 0, MAX_TRACK_BUDGET, ""},
        // The optical flow needs a window of at least 3 pixels; a huge one
        // sizes buffers of gigabytes. Otherwise both failed on the first
        // frames with the image library's own assertion text.
        {"opticalFlowWindow", tracker.opticalFlowWindow, 3, 1000, " pixels"},
        {"opticalFlowPyramidLevels", tracker.opticalFlowPyramidLevels, 0, 30, ""},
        // The same for the corner refinement's half window.
        {"subPixelWindow", tracker.subPixelWindow, 1, 1000, " pixels"},
        // A minimum count is run in full on every frame, and a maximum one
        // when the tracks agree poorly; the rotation-only count always is.
        {"rotationRansacIterations", tracker.rotationRansacIterations, 1, MAX_RANSAC_ITERATIONS, ""},
        {"essentialMatrixMaxIterations", tracker.essentialMatrixMaxIterations, 1, MAX_RANSAC_ITERATIONS, ""},
        {"relativePoseRansacMinIterations", tracker.relativePoseRansacMinIterations, 0, MAX_RANSAC_ITERATIONS, ""},
        {"relativePoseRansacMaxIterations", tracker.relativePoseRansacMaxIterations, 1, MAX_RANSAC_ITERATIONS, ""},
        {"absolutePoseRansacMinIterations", tracker.absolutePoseRansacMinIterations, 0, MAX_RANSAC_ITERATIONS, ""},
        {"absolutePoseRansacMaxIterations", tracker.absolutePoseRansacMaxIterations, 1, MAX_RANSAC_ITERATIONS, ""},
        {"stereoUpright2pRansacMinIterations", tracker.stereoUpright2pRansacMinIterations, 0, MAX_RANSAC_ITERATIONS,
            ""},
        {"stereoUpright2pRansacMaxIterations", tracker.stereoUpright2pRansacMaxIterations, 1, MAX_RANSAC_ITERATIONS,
            ""},
    });
}

void validateSubPixelWindow(const ParametersTracker &tracker, int camera, int width, int height) {
    if (tracker.subPixelIterations < 1 || width <= 0 || height <= 0) return;
    // The refinement's search window spans 2 w + 5 pixels: the image library
    // refuses a wider one with an assertion at the first frame.
    const long long largest = (static_cast<long long>(std::min(width, height)) - 5) / 2;
    if (tracker.subPixelWindow <= largest) return;
    util::throwErrorf("subPixelWindow %d is too large for camera #%d (%dx%d pixels): the corner refinement's window "
                      "of 2 x %d + 5 pixels must fit in its images, so at most %lld",
        tracker.subPixelWindow, camera, width, height, tracker.subPixelWindow, largest);
}

void validateNoiseDeviations(const Parameters &parameters) {
    const ParametersMain &p = parameters.odometry;
    // Deviations and densities enter squared, so a negative value would act
    // as its positive twin instead of being the mistake it is. Keys whose
    // negative value means "off" or "none" are not listed.
    const struct {
        const char *name;
        double value;
    } deviations[] = {
        {"noiseScale", p.noiseScale},
        {"visualMeasurementStd", p.visualMeasurementStd},
        {"gyroscopeNoise", p.gyroscopeNoise},
        {"accelerometerNoise", p.accelerometerNoise},
        {"initialPositionStd", p.initialPositionStd},
        {"initialVelocityStd", p.initialVelocityStd},
        {"initialGyroscopeBiasStd", p.initialGyroscopeBiasStd},
        {"initialAccelerometerBiasStd", p.initialAccelerometerBiasStd},
        {"initialTimeShiftStd", p.initialTimeShiftStd},
        {"slamVisualNoise", static_cast<double>(parameters.slam.slamVisualNoise)},
    };
    for (const auto &d : deviations) {
        if (d.value < 0) {
            util::throwErrorf("%s must not be negative: it is a standard deviation (current value %g)", d.name, d.value);
        }
    }
}

void validateFrameQueueSize(const ParametersMain &p) {
    checkCountBounds({{"frameQueueSize", p.frameQueueSize, 1, NO_MAXIMUM, ""}});
}

void validateOutputQueueSizes(const ParametersMain &p) {
    checkCountBounds({
        {"vioOutputQueueSize", p.vioOutputQueueSize, 1, MAX_OUTPUT_QUEUE_SIZE, ""},
        {"mapperOutputQueueSize", p.mapperOutputQueueSize, 1, MAX_OUTPUT_QUEUE_SIZE, ""},
    });
}

void validateStationarityTestWindow(const ParametersMain &p) {
    const double window = p.stationarityTestWindow;
    if (!(window >= 3.0) || window > 1e6) {
        util::throwErrorf("stationarityTestWindow must be between 3 and 1e6 (current value %g)", window);
    }
}

void validateMapLoadConfiguration(const ParametersSlam &slam) {
    if (!slam.mapLoadPath.empty() && !slam.fixedMap) {
        util::throwError("mapLoadPath requires: -fixedMap");
    }
}

void validateMapLoadSettings(const Parameters &parameters) {
    const ParametersSlam &slam = parameters.slam;
    if (slam.mapLoadPath.empty()) return;
    // Without SLAM nothing would load the map; the SLAM itself checks the
    // rest only when it starts, after the first frames.
    if (!slam.useSlam) util::throwError("mapLoadPath requires: -useSlam");
    validateMapLoadConfiguration(slam);
}

void validateVpsSupport(const ParametersMain &odometry) {
    if (odometry.useAhrs || !odometry.ahrsConfiguration.empty()) {
        util::throwError("`useAhrs` requires build with VPS support.");
    }
    if (odometry.useAerialVioInit) {
        util::throwError("`useAerialVioInit` requires build with VPS support.");
    }
    if (!odometry.vpsMapPath.empty()) {
        util::throwError("`vpsMapPath` requires build with VPS support.");
    }
}

void validatePythonBackendSupport(const Parameters &parameters) {
    const ParametersMain &odometry = parameters.odometry;
    const ParametersSlam &slam = parameters.slam;
    const bool vpsNeedsBackend = odometry.vpsBackendEnabled &&
        (needsPythonDescriptor(odometry.vpsDescriptorType) ||
            odometry.vpsDescriptorMode == PYTHON_VPS_DESCRIPTOR_MODE);
    const bool slamNeedsBackend = needsPythonDescriptor(slam.slamDescriptorType) ||
        slam.descriptorUtilsMode == PYTHON_DESCRIPTOR_UTILS_MODE;
    if (vpsNeedsBackend || slamNeedsBackend) {
        util::throwError("Compiled without Python backend support.");
    }
}

void validateHeadingFromVelocity(const Parameters &parameters) {
    // A forward direction within rounding of zero is what a calibration
    // without `imuForward` leaves in the record.
    if (parameters.odometry.headingFromVelocity && parameters.imuForward.cwiseAbs().maxCoeff() <= 1e-12) {
        util::throwError("`headingFromVelocity: true` requires `imuForward` in `calibration.json`.\n"
                         "See the user manual on how to set it.");
    }
}

void validateFrameToCameraInd(const ParametersMain &odometry, std::size_t cameraCount) {
    const std::vector<int> &mapping = odometry.frameToCameraInd;
    if (mapping.size() == 1 && mapping[0] == 0) return;
    for (const int index : mapping) {
        if (index < 0 || static_cast<std::size_t>(index) >= cameraCount) {
            util::throwErrorf(
                "Invalid index %d in `frameToCameraInd`. Calibration has %zu cameras.", index, cameraCount);
        }
    }
}

} // namespace odometry
} // namespace kelvaro
