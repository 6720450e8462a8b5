#ifndef KELVARO_OAK_PLUGIN_CONFIGURATION_HPP
#define KELVARO_OAK_PLUGIN_CONFIGURATION_HPP

// The OAK plug-in's one settings record: which cameras and on-device nodes
// the DepthAI graph gets, how the session reads the device, and which
// estimator parameters are set; and the parameter text made from it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvaro/types.hpp"

namespace kelvaro {
namespace daiPlugin {

// A plain value record, copied into a pipeline when one is built and again
// into each session. Fields marked deprecated are copied but never read.
struct Configuration {
    bool useStereo = true;           // false: monocular mode
    bool useSlam = true;             // SLAM module; with the tracker also the keyframe scripts
    bool useFeatureTracker = true;   // features tracked on the device instead of images sent
    bool fastVio = false;            // preset "fast-vio"
    bool lowLatency = false;         // output on every IMU sample; IMU batching off
    bool forceRectified = false;     // rectified images even in monocular mode
    bool forceUnrectified = false;   // never rectified images
    bool useColor = false;           // track with the colour camera (CAM_A)
    bool useColorStereoCameras = false; // the stereo pair are colour cameras
    bool useEncodedVideo = false;    // H.264 stereo video, for recording only
    bool useGrayDepth = false;       // one gray image plus depth
    std::string mapSavePath;         // with useSlam: where the map is written
    std::string mapLoadPath;         // with useSlam: a map to relocalise in
    bool useVioAutoExposure = false; // exposure driven by the estimator
    std::string aprilTagPath;        // AprilTag description; non-empty forces useSlam
    bool meshRectification = false;  // deprecated
    bool depthScaleCorrection = false; // deprecated
    bool extendedDisparity = false;  // StereoDepth extended disparity
    bool fastImu = false;            // IMU batching off
    bool useReaderThread = true;     // deprecated
    std::uint32_t imuFrequencyHz = 0; // deprecated: non-zero only warns
    std::uint32_t accFrequencyHz = 500;
    std::uint32_t gyroFrequencyHz = 400;
    bool ensureSufficientUsbSpeed = true;
    bool silenceUsbWarnings = false;
    std::uint32_t monoQueueSize = 8;   // image stream queues
    std::uint32_t depthQueueSize = 20; // depth and tracked-feature queues
    std::uint32_t imuQueueSize = 50;
    // With useSlam and the tracker: every N-th image goes to SLAM; without
    // the tracker it is the keyframe candidate interval. At least 1 with useSlam.
    std::int32_t keyframeCandidateEveryNthFrame = 6;
    std::string inputResolution = "400p";
    std::string recordingFolder;
    bool recordingOnly = false;
    bool disableCameras = false;     // IMU only, for recording
    // IMU to GNSS antenna (metres), shared by copies until one is given a new one.
    std::shared_ptr<Vector3d> imuToGnss;
    std::vector<std::string> parameterSets = {"wrapper-base", "oak-d", "live"};
    // Further parameter keys and values; "isRae" and "useRaeBackCameras" are
    // read by the plug-in itself and not written.
    std::map<std::string, std::string> internalParameters;

    // internalParameters holds the key with the value "true" or "True".
    bool isRae() const;
    bool useRaeBackCameras() const;
};

// The graph sends rectified stereo images (never with encoded video, which
// is raw); the device calibration follows the same rule.
bool rectifiedImages(const Configuration &configuration);

// The parameter text of a configuration, one "key: value" line each, the
// preset line last. The IMU stationarity test's window is set to a quarter
// of a second at gyroFrequencyHz unless internalParameters sets it.
// Refuses (wrapper error report) a keyframe interval below 1 with useSlam; a
// path holding NUL; internal parameters whose key is not an identifier or is
// one a configuration field decides (useSlam, useStereo, ...), or whose value
// holds a line break or another control character. An internal parameter
// that repeats one of the plug-in's own tuning keys (depthErrorScale, the
// stereo point-cloud keys) replaces it, with a warning naming the key. Paths
// are quoted when written plain they would not read back as the same text.
std::string configurationToYaml(const Configuration &configuration);

} // namespace daiPlugin
} // namespace kelvaro

#endif
