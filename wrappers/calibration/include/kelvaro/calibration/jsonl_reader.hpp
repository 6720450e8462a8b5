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
    // Called every few thousand lines; what it throws ends the reading.
    std::function<void()> checkInterrupt;

    // Reads `path` to its end. With a non-empty `poseName`, "pose" members
    // count only when their "name" equals it ("groundTruth" always counts).
    // Blank lines are skipped, and so is a last line that is not JSON (a
    // recorder stopped mid-write), with a warning. Fails under the
    // calibration convention with "data.jsonl file not found" when the file
    // is missing or cannot be opened (a FIFO or folder is refused, not
    // opened), "<path> line <n> is not JSON (at character <k>)" for any other
    // line, and "<path> line <n>: field `<field>` <problem>" for a value
    // that is missing or of the wrong kind, "values" with fewer than three
    // elements, or frame camera indices that are not exactly 0 .. n - 1.
    // Callbacks already made stay made.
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
