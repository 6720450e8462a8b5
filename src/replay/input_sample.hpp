#ifndef KELVARO_REPLAY_INPUT_SAMPLE_HPP
#define KELVARO_REPLAY_INPUT_SAMPLE_HPP

// One line of recorded data in memory: the reader fills it, the input filters
// change it, and the replay turns it into input calls of the `Vio`.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvaro/pose.hpp"
#include "kelvaro/types.hpp"
#include "kelvaro/vio_inputs.hpp"
#include "tracker/freak_descriptor_feature.hpp"
#include "tracker/orb_descriptor_feature.hpp"
#include "util/optional.hpp"

namespace kelvaro {
namespace util {
class Bitmap;
}
namespace odometry {

using Matrix3Rows = std::array<std::array<double, 3>, 3>; // row-major

inline Matrix3Rows identityMatrix3Rows() {
    return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
}

struct BarometerReading {
    double pressureHectopascals = 0;
    Optional<double> temperatureKelvins;
};

struct SpeedReading {
    float speed = 0;
    float variance = -1; // -1 when the line has none
};

struct ExternalVelocity {
    Vector3d velocity;
    Matrix3Rows covariance{};
};

struct ExternalPoseReading {
    Pose pose; // time is the line's time; all values 0 until read
    Matrix3Rows positionCovariance{};
    double orientationVariance = 0;

    ExternalPoseReading() { pose.orientation = {0, 0, 0, 0}; }
};

struct RecordedGlobalPose {
    double time = 0;
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    Optional<Vector3d> velocity;
    Matrix3Rows enuPositionCovariance = identityMatrix3Rows();
    Matrix3Rows secondCovariance = identityMatrix3Rows(); // never set by the reader
    Optional<Quaternion> orientation;
};

struct LidarPoint {
    float x = 0;
    float y = 0;
    float z = 0;
    double time = 0; // seconds on the data clock
    float reflectivity = 0;
    float intensity = 0;
    bool valid = true; // false for placeholder points of ring-ordered data
};

struct LidarScan {
    std::int32_t model = 0;
    double startTime = 0;
    double endTime = 0;
    std::vector<LidarPoint> points;
};

struct InputFeature {
    std::int32_t id = 0;
    float x = 0;
    float y = 0;
};

// One camera's frame of a frames line.
struct InputFrame {
    double focalLengthX = -1; // pixels
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
    double time = 0; // the line's time unless the element gives its own
    bool hasDepth = false;
    bool imageless = false; // set by the image-reading filter
    bool depthUnaligned = false;
    std::vector<InputFeature> features;
    double depthScale = -1;
    std::int32_t colorFormat = 5; // kelvaro::ColorFormat::BGR
    bool missingBitmap = false;
    // The line names no element for this camera (a place kept for a higher
    // camera index): the recorder wrote no image of it for this line.
    bool absent = false;
    std::int32_t width = -1;
    std::int32_t height = -1;
    std::int32_t depthWidth = -1;
    std::int32_t depthHeight = -1;
    std::vector<tracker::OrbDescriptorFeature> orbFeatures;
    std::vector<FreakDescriptorFeature> freakFeatures;
    std::string descriptorPath;
    Optional<float> exposureTimeSeconds;
    Optional<float> gain;
};

// Filled by no stage of the replay; kept so a cleared record is complete.
struct FeatureDataEntry {
    std::int32_t cameraIndex = 0;
    std::vector<InputFeature> features;
};

InputGlobalPose defaultRecordedInputGlobalPose();

struct InputSample {
    double time = 0; // seconds
    std::int32_t frameNumber = -1;
    Optional<Vector3d> accelerometer;
    Optional<Vector3d> gyroscope;
    Optional<BarometerReading> barometer;
    Optional<Vector3d> magnetometer;
    Optional<Vector3d> worldMagneticField;
    Optional<float> altitude;
    Optional<float> heading;
    Optional<SpeedReading> speed;
    Optional<std::vector<CameraRayTo3DMatch>> vpsPoints;
    Optional<std::vector<CameraRayToWgsMatch>> vpsWgs;
    std::int32_t vpsCameraIndex = -1;
    Optional<std::vector<InputFrame>> frames; // index = camera index
    Optional<std::map<int, std::shared_ptr<util::Bitmap>>> bitmaps; // camera index to image
    Optional<InputGlobalPose> globalPoseInput{false, defaultRecordedInputGlobalPose()};
    Optional<LidarScan> lidar;
    Optional<ExternalVelocity> externalVelocity;
    Optional<ExternalPoseReading> externalPose;
    Optional<std::string> jsonLine;
    Optional<std::vector<FeatureDataEntry>> featureData;
    Optional<RecordedGlobalPose> recordedGlobalPose;
    std::int32_t triggerTag = -1;
    bool shouldSkip = false;
    // The recorder could not store an image of the frames line of this time
    // (its line comes before that frames line).
    bool droppedFrame = false;
};

// Drops everything a record carries, leaving a record that feeds nothing.
void clearRecord(InputSample &record);

} // namespace odometry
} // namespace kelvaro

#endif
