#ifndef KELVARO_SLAM_APRIL_TAG_HPP
#define KELVARO_SLAM_APRIL_TAG_HPP

// AprilTag markers seen by the cameras of a keyframe: detection with the
// AprilTag library (one family, one thread, at most 2 corrected bits), the
// camera's pose in the frame of each known marker (the library's estimate
// refined over the four corners, in both cameras of a stereo pair or with
// measured corner depth when the frame set has them), a reprojection check,
// and under `useLandmarks` the markers and their sightings written into the
// map as landmarks and landmark observations of the pending keyframe.
//
// Known markers come from the marker file (`aprilTagPath`); without one, the
// first tag detected defines the only marker (id `defaultMarkerId`, or its
// own id when that is -1; size `aprilTagSize`; at the world origin).
//
// Settings: `markerDetection` (off: the module does nothing), `aprilTagPath`,
// `markerTagFamily`, `aprilTagSize`, `defaultMarkerId`,
// `markerMaxCornerError` (normalised image units), `markerStereoConsistency`,
// `useLandmarks`, and the tracker's `useStereo` (off: camera 0 only).
//
// Threads: one at a time (the SLAM step's); the detector runs on the calling
// thread.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "util/se3.hpp"

struct apriltag_family;

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}
namespace slam {

class DebugPublisher;
class Map;

// How the frames of one call were used.
enum class MarkerDetectionMode {
    SingleCamera, // camera 0 alone
    TwoCameras,   // cameras 0 and 1, refined together where both see a marker
    Depth,        // camera 0 with the frame set's depth at the corners
};

struct MarkerDetection {
    std::int32_t id = -1;
    std::int32_t cameraIndex = 0;
    // The camera in the marker frame; identity without hasPose.
    util::SE3 pose;
    // In the map camera's model coordinates, corner order (see markerCorner).
    std::array<Eigen::Vector2f, 4> corners{};
    Eigen::Vector2f center = Eigen::Vector2f::Zero();
    bool hasDepth = false; // all four corner depths measured (depth mode)
    std::array<float, 4> cornerDepths{};
    bool valid = false;   // the pose passed the reprojection check
    bool hasPose = false; // a known marker whose pose was estimated
};

// Detections of one image by tag id.
using MarkerDetections = std::map<std::int32_t, MarkerDetection>;

// The AprilTag library's code book of the named family (freed with the
// pointer); null for a name the detector does not know.
std::shared_ptr<apriltag_family> createAprilTagFamily(const std::string &name);

class AprilTag {
public:
    // Reads the marker file and builds the detector when `markerDetection`
    // is on. Throws "Kelvaro error: " with "AprilTag: 0 markers defined in
    // <path>!", "All AprilTags must have the same family!", "Unrecognized tag
    // family name: <name>.", "Invalid aprilTagSize: <size>" (no file and a
    // size not above 0), the marker file's own errors, or the library's
    // allocation failure. The publisher may be null.
    static std::unique_ptr<AprilTag> create(const odometry::Parameters &parameters, DebugPublisher *publisher);
    virtual ~AprilTag() = default;

    // Detects the markers of the frame set, whose cameras the map holds by
    // their frame-set index; with `useLandmarks` records them for the map's
    // pending keyframe (which must exist). A tag seen twice in one image is
    // skipped with a warning.
    virtual void detect(const tracker::FrameSet &frames, Map &map) = 0;

    // What the last call detected: camera 0 (and camera 1 in two-camera
    // mode), and how.
    virtual MarkerDetectionMode lastMode() const = 0;
    virtual const MarkerDetections &detections(int cameraIndex) const = 0;
};

// The checks of AprilTag::create (marker file, family, default marker
// size) with their errors, without building the detector: a family's
// decoder takes up to gigabytes and seconds. Nothing without
// `markerDetection`.
void checkAprilTagSettings(const odometry::Parameters &parameters);

// How many detectors this process has built (each with its family's
// decoder), for the checks that build none.
std::uint64_t builtAprilTagDetectors();

// Corner 0 to 3 of a marker of side `size` in its own frame (x right, y down
// the print, z into it): bottom-left, bottom-right, top-right, top-left of
// the printed tag, the order the detector reports. Another index throws
// "Kelvaro error: AprilTag: invalid corner id: <i>".
Eigen::Vector3d markerCorner(float size, int corner);

} // namespace slam
} // namespace kelvaro

#endif
