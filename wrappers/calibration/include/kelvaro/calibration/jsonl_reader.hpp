#ifndef KELVARO_CALIBRATION_JSONL_READER_HPP
#define KELVARO_CALIBRATION_JSONL_READER_HPP

// The calibration's reader of a recording's data.jsonl: streams the file line
// by line and hands gyroscope and accelerometer samples, the per-camera
// entries of frame lines and ground-truth or pose records to callbacks, in
// file order, on the caller's thread. Times are handed on as the file gives
// them (seconds); nothing is converted, sorted or checked for order.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvaro {
namespace calibration {

class JsonlReader {
public:
    // One camera entry of a frames line.
    struct FrameParameters {
        double time = 0;              // the line's "time"
        double focalLengthX = -1;     // from "cameraParameters"; -1 when not given
        double focalLengthY = -1;
        double principalPointX = -1;
        double principalPointY = -1;
        std::int32_t number = -1;     // the line's "number"; -1 when absent or null
        bool hasBitmap = true;        // not "missingBitmap"
        std::int32_t cameraInd = -1;  // the entry's "cameraInd"
    };

    struct Pose {
        double time = 0;
        double orientationW = 1, orientationX = 0, orientationY = 0, orientationZ = 0;
        double positionX = 0, positionY = 0, positionZ = 0;
    };

    // Unset callbacks are skipped. `onFrames` gets element k for camera k.
    std::function<void(double time, double x, double y, double z)> onGyroscope;
    std::function<void(double time, double x, double y, double z)> onAccelerometer;
    std::function<void(std::vector<FrameParameters> frames)> onFrames;
    std::function<void(Pose pose)> onPose;

    // Reads `path` to its end. With a non-empty `poseName`, "pose" members
    // count only when their "name" equals it ("groundTruth" always counts).
    // Blank lines are skipped. Fails with "data.jsonl file not found" (the
    // calibration error convention) when the file cannot be opened; JSON
    // errors of a line, "values" with fewer than three elements and the
    // camera indices of a frame line that are not exactly 0 .. n - 1
    // (std::out_of_range) end the read by exception. Callbacks already made
    // stay made.
    void read(const std::string &path, const std::string &poseName) const;
};

// `folder` without one trailing '/', then "/" and `name`. An empty folder
// fails with "Cannot join string to empty path." (calibration convention).
std::string joinPath(const std::string &folder, const std::string &name);

// True when `path` ends in "." and one of ts, mov, avi, mp4, mkv (exact case).
bool isVideoFile(const std::string &path);

} // namespace calibration
} // namespace kelvaro

#endif
