#ifndef KELVARO_TESTS_SUPPORT_SAMPLE_RECORDING_HPP
#define KELVARO_TESTS_SUPPORT_SAMPLE_RECORDING_HPP

// Sample recordings with exact ground truth: a synthetic session through the
// textured room is rendered and recorded by a recording-only Vio (the same
// writer users record with), so replay tests, benchmarks and the README's
// main job have a real recording folder without shipping binaries. Next to
// the recorder's output goes `groundtruth.tum`, one line per frame:
// "time tx ty tz qx qy qz qw", the IMU pose in the odometry's world frame.
//
// Everything is deterministic for given options: the same seed gives a
// byte-identical data.jsonl and frames that decode identically.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "support/calibration_target.hpp"

namespace kelvaro {
namespace test {

enum class SampleCameras { mono, stereo, rgbd };
enum class SampleLens { pinhole, radialTangential, fisheye };
// `roomLoop`: laps around the room (support/room_walk.hpp), 16 s each, every
// place passed again once a lap.
enum class SampleMotion { walk, fastRotation, stillStart, fast, roomLoop };
enum class SampleFrameFormat { video, png };
// RGB-D only: how the depth reaches the recording. `aligned` and `unaligned`
// pair a colour image with depth registered to it or seen from the depth
// sensor's own camera; `features` and `featuresUnaligned` record pre-tracked
// features of camera 0 with the depth (registered or the sensor's own) and
// the grey image, depth first.
enum class SampleDepth { aligned, unaligned, features, featuresUnaligned };
// The calibration scene's target, if any.
enum class SampleTarget { none, aprilgrid, checkerboard };
// The world: `room`, the bare room with smooth textures; `furnished`, the
// room with sharp textures and furniture that hides itself and the walls
// (furnishRoom, support/room_scene.hpp), as hard to track as real scenes.
// The furniture leaves the middle 1.2 m free: not for the room-loop walk.
enum class SampleScene { room, furnished };

struct SampleRecordingOptions {
    SampleCameras cameras = SampleCameras::stereo;
    SampleLens lens = SampleLens::pinhole;
    // Focal length in pixels at 640 pixels width (scaled with the width);
    // 0: the lens's own (400, or 250 for the fisheye).
    double focalLength = 0;
    // The lens's distortion coefficients (radtan: k1, k2, p1, p2, k3, k4,
    // k5, k6; fisheye: k1 to k4); empty: the lens's own.
    std::vector<double> distortion;
    SampleMotion motion = SampleMotion::walk;
    SampleScene scene = SampleScene::room;
    // The motion's speed: the same path this many times faster (0 < pace <= 4).
    double pace = 1.0;
    SampleFrameFormat format = SampleFrameFormat::video;
    SampleDepth depth = SampleDepth::aligned;
    // Video only: encode losslessly (FFV1) instead of the recorder's default
    // H.264. Grey images then decode to exactly the rendered pixels. RGB-D
    // colour stays 4:2:0: the recorder's one pixel-format setting covers
    // every stream, and the depth stream needs its own (depth itself is
    // always lossless).
    bool lossless = false;
    // Lossy video only: frames from one keyframe to the next (a damaged
    // stretch of the file then spoils one group of frames, not the rest of
    // the video); 0: the encoder's default.
    int keyframeInterval = 0;
    double duration = 2.0;  // seconds of frames
    double frameRate = 30.0; // Hz
    double imuRate = 200.0;  // Hz
    int width = 640;
    int height = 400;
    // In full motion from the first sample on (walk, fast-rotation and fast;
    // otherwise these ease in from rest).
    bool movingStart = false;
    // The simulated IMU, as a datasheet gives it: white noise densities
    // (rad/s/√Hz, m/s²/√Hz), bias random walk densities (rad/s/√s, m/s²/√s)
    // and initial bias sizes (each axis drawn from the seed, uniform in
    // ± the size; rad/s, m/s²). The recording's configuration carries the
    // densities and, as the bias priors' standard deviations, the sizes.
    double gyroscopeNoise = 1.7e-4;
    double accelerometerNoise = 2.0e-3;
    double gyroscopeBiasRandomWalk = 2.0e-5;
    double accelerometerBiasRandomWalk = 3.0e-4;
    double gyroscopeBiasSize = 0.006;
    double accelerometerBiasSize = 0.06;
    // Multiplies the four densities (0 = noise-free; the biases stay).
    double imuNoiseScale = 1.0;
    // Grey-level standard deviation of per-pixel sensor noise.
    double imageNoise = 1.0;
    unsigned seed = 7;
    // Samples per pixel along each axis of the ray-cast renderer.
    int supersampling = 2;
    // Calibration scene: a printed target (AprilTag 36h11 grid or
    // checkerboard) hangs in the room and the rig sweeps in front of it,
    // looking at it from changing angles (the motion option does not apply).
    // Its pattern definition goes to <folder>/target.json.
    SampleTarget target = SampleTarget::none;
    int targetCols = 0;    // tag columns or inner corners per row; 0: 6 tags, 7 corners
    int targetRows = 0;    // tag rows or rows of inner corners; 0: 6 tags, 10 corners
    double targetSize = 0; // metres: tag side or square side; 0: 0.05 or 0.03
    bool targetTurned = false; // the pattern printed turned a half turn on its board
    // Radians by which the sweep's aim wanders off the board (sideways, and
    // three quarters of it up and down), taking the board into the image's
    // edges and corners; 0: the board stays near the middle.
    double targetWander = 0;
    // Seconds added to every recorded frame time: the camera clock runs this
    // far ahead of the IMU clock (an image taken at IMU time t is stamped
    // t + offset). At most 0.1 s either way.
    double cameraTimeOffset = 0;
    // Rotation vector (radians, camera frame, at most 0.5 rad) turning the
    // cameras off the exact axis permutation from the IMU; the recording's
    // calibration.json holds the turned transforms.
    Eigen::Vector3d cameraMisalignment = Eigen::Vector3d::Zero();
};

struct SampleRecordingSummary {
    std::string folder;
    std::string dataPath;        // <folder>/data.jsonl
    std::string calibrationPath; // <folder>/calibration.json
    std::string groundTruthPath; // <folder>/groundtruth.tum
    // Per camera: the video file (video format) or the PNG folder (png
    // format, files "%08d.png" numbered from 0).
    std::vector<std::string> framePaths;
    int frameCount = 0;    // frame sets recorded
    int imuSampleCount = 0; // gyroscope (= accelerometer) samples recorded
    double duration = 0;    // seconds from the first to the last recorded sample
    double firstFrameTime = 0;
    double lastFrameTime = 0;
    std::string targetPath; // <folder>/target.json of a calibration scene, else empty
    // <folder>/imu_biases.json of a calibration scene, else empty: the IMU's
    // initial biases, {"gyroscopeBias": [x, y, z], "accelerometerBias": [...]}
    // (rad/s, m/s², subtracted from a measurement to correct it).
    std::string imuBiasPath;
};

// Renders and records a session into `folder` (created when missing; an
// existing recording there is replaced). Throws std::runtime_error on a
// failure (unwritable folder, encoder failure, invalid options).
SampleRecordingSummary generateSampleRecording(const std::string &folder, const SampleRecordingOptions &options);

// Option spellings shared by the command-line tool and tests: "mono",
// "stereo", "rgbd"; "pinhole", "radtan", "fisheye"; "walk",
// "fast-rotation", "still-start", "fast", "room-loop"; "video", "png". Throw on unknown
// names.
SampleCameras parseSampleCameras(const std::string &name);
SampleLens parseSampleLens(const std::string &name);
SampleMotion parseSampleMotion(const std::string &name);
SampleFrameFormat parseSampleFrameFormat(const std::string &name);
SampleDepth parseSampleDepth(const std::string &name); // "aligned", "unaligned", "features", "features-unaligned"
SampleTarget parseSampleTarget(const std::string &name); // "none", "aprilgrid", "checkerboard"
SampleScene parseSampleScene(const std::string &name);   // "room", "furnished"
const char *sampleCamerasName(SampleCameras cameras);
const char *sampleLensName(SampleLens lens);
const char *sampleMotionName(SampleMotion motion);
const char *sampleFrameFormatName(SampleFrameFormat format);
const char *sampleDepthName(SampleDepth depth);
const char *sampleTargetName(SampleTarget target);
const char *sampleSceneName(SampleScene scene);

// The exact geometry of the calibration recording that `options` make (the
// same scene, rebuilt): where every target corner appears in every frame.
// Throws std::runtime_error when the options have no target.
class SampleCalibrationTruth {
public:
    explicit SampleCalibrationTruth(const SampleRecordingOptions &options);
    ~SampleCalibrationTruth();

    int frameCount() const;
    int cameraCount() const;
    // The time data.jsonl holds for frame k (camera clock).
    double recordedFrameTime(int k) const;
    // The pixel of every target corner (index = corner id) in frame k of
    // camera c; `valid` is false where the corner is behind the camera or
    // outside the lens's reach.
    void cornerPixels(int k, int camera, std::vector<Eigen::Vector2d> &pixels, std::vector<bool> &valid) const;
    // Radians between the board's normal (out of the print) and the line
    // from the board's centre to camera c's centre at frame k.
    double viewTilt(int k, int camera) const;
    const CalibrationTarget &target() const;
    Eigen::Matrix4d imuToCamera(int camera) const;

private:
    struct Scene;
    std::unique_ptr<Scene> scene;
};

// One line describing a generated recording (what the tool prints).
std::string describeSampleRecording(const SampleRecordingSummary &summary);

} // namespace test
} // namespace kelvaro

#endif
