#ifndef KELVARO_ODOMETRY_SESSION_DUPLICATE_FRAME_CHECK_HPP
#define KELVARO_ODOMETRY_SESSION_DUPLICATE_FRAME_CHECK_HPP

#include <memory>

namespace kelvaro {
namespace tracker {
class FrameSet;
}
namespace odometry {

struct Parameters;
class TrackStore;
class TrackerControl;

// Decides per frame set whether any camera delivered a new image. A frame
// set whose images all repeat the previous ones is not processed; a camera
// that stays frozen while others move has its observations dropped.
class DuplicateFrameCheck {
public:
    virtual ~DuplicateFrameCheck() = default;
    // True: process the frame set.
    virtual bool check(
        std::shared_ptr<tracker::FrameSet> frameSet, TrackStore &trackStore, TrackerControl &trackerControl) = 0;
};

// `parameters` must outlive the check.
std::unique_ptr<DuplicateFrameCheck> createDuplicateFrameCheck(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
