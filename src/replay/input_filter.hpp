#ifndef KELVARO_REPLAY_INPUT_FILTER_HPP
#define KELVARO_REPLAY_INPUT_FILTER_HPP

// The stages a replayed record passes: the reader of recorded data innermost,
// filters wrapped around it. Each filter lets its inner stage work first.

#include <memory>
#include <string>

#include "replay/input_sample.hpp"

namespace kelvaro {
namespace odometry {

class InputFilter {
public:
    // Fills or changes the record; false when the data has ended.
    virtual bool process(InputSample &record) = 0;
    // Restarts the input from its beginning (only the reader does anything).
    virtual void reset() {}
    virtual ~InputFilter() = default;
};

// The innermost stage: reads a recording's data lines.
class InputI : public InputFilter {
public:
    // Video file or image folder of camera `cameraIndex`; `imageFolder` is set
    // when the path is a folder of PNG frames. Empty when there is none.
    virtual std::string videoPath(int cameraIndex, bool &imageFolder) const = 0;
    // Full path of data.jsonl.
    virtual std::string dataPath() const = 0;
    // Cameras with a video file or an image folder.
    virtual int cameraCount() const = 0;
    // Frame rate measured from the recorded frames lines; false when unknown.
    virtual bool estimateFrameRate(double &fps) = 0;
};

// Filters switched on and off while a replay runs; both start inactive.
class InputFilterGnssPause : public InputFilter {
public:
    // Flips the active flag and returns the new value.
    virtual bool toggle() = 0;
};

class InputFilterSimulatedOcclusion : public InputFilter {
public:
    virtual bool toggle() = 0;
};

} // namespace odometry
} // namespace kelvaro

#endif
