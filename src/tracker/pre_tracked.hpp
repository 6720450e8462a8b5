#ifndef KELVARO_TRACKER_PRE_TRACKED_HPP
#define KELVARO_TRACKER_PRE_TRACKED_HPP

#include <memory>

#include "tracker/tracker_variant.hpp"

namespace kelvaro {
namespace tracker {

class FrameSet;

// Tracking of features that arrive already tracked upstream (each with its
// own id and pixel, in the frame's mono feature list): tracks follow the ids,
// unknown ids become new tracks of camera 0. Depth comes from the primary
// frame's depth frame when the frame set has one.
class PreTracked : public TrackerVariant {
public:
    static std::unique_ptr<PreTracked> build(const FrameSet &frameSet);
};

} // namespace tracker
} // namespace kelvaro

#endif
