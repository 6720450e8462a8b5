#ifndef KELVARO_TRACKER_SUBPIXEL_ADJUSTER_HPP
#define KELVARO_TRACKER_SUBPIXEL_ADJUSTER_HPP

#include <memory>
#include <vector>

#include "tracker/track.hpp"

namespace cv {
class Mat;
}

namespace kelvaro {
namespace odometry {
struct ParametersTracker;
}
namespace tracker {

// Refines detected corners to sub-pixel accuracy; a corner the refinement
// moves out of the image keeps its detected position. One per tracker (it
// reuses a work list), not shared between threads.
class SubPixelAdjuster {
public:
    virtual ~SubPixelAdjuster();
    // image: 8-bit single channel. Points are refined in place.
    virtual void adjust(const cv::Mat &image, std::vector<Feature::Point> &points) = 0;

    // Reads subPixelIterations (iteration limit), subPixelWindow (half
    // window) and subPixelEpsilon from the block at every call; the caller
    // keeps the block alive.
    static std::unique_ptr<SubPixelAdjuster> build(const odometry::ParametersTracker &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
