#ifndef KELVARO_ODOMETRY_SESSION_TRACK_AGREEMENT_HPP
#define KELVARO_ODOMETRY_SESSION_TRACK_AGREEMENT_HPP

// Whether the tracks of a frame agree with an estimated motion, for a back
// end that does not measure them against its state itself (the factor-graph
// back end). Each track seen in the newest frame and in the frame of the
// output's pose trail about a quarter second earlier is checked against the
// camera motion between the two output poses: a track with a depth there
// (a stereo match, or the depth map of an RGB-D camera) must reproject onto
// its pixel now; one without must lie on its epipolar line. A wrong motion,
// scale or rotation, or a wrong depth, rejects most tracks. Used on the
// odometry processing thread only.

#include <cstdint>
#include <map>
#include <vector>

#include <Eigen/Core>

#include "odometry/session/tracker_control.hpp"
#include "odometry/sync/output.hpp"

namespace kelvaro {
namespace tracker {
class FrameImpl;
}
namespace odometry {

class TrackAgreement {
public:
    struct Counts {
        std::int32_t measured = 0; // tracks checked
        std::int32_t rejected = 0; // of them, those that disagree
        std::int32_t withDepth = 0; // of them, those checked with a depth (the only ones that see the scale)
    };

    // Records the frame's camera-0 tracks (with their stereo match or depth)
    // under the output's frame number and checks them against the motion
    // from the reference frame of the output's pose trail; nothing is
    // measured until such a frame has been recorded. `frames` are the
    // frame set's tracker frames (camera 0 first).
    Counts check(const Output &output, const TrackerControl::Output &trackerOutput,
        const std::vector<tracker::FrameImpl *> &frames);

private:
    struct View {
        Eigen::Vector3d ray0 = Eigen::Vector3d::Zero(); // unit ray, camera 0
        bool hasPoint = false;
        Eigen::Vector3d point = Eigen::Vector3d::Zero(); // camera 0 coordinates, metres
    };
    struct Recorded {
        double time = 0;
        std::map<std::int32_t, View> views; // by track id
    };

    std::map<std::int32_t, Recorded> history; // by frame number
    // The newest frame that broke the tracks: no frame up to it is a reference.
    bool hasBreak = false;
    std::int32_t newestBreak = 0;
};

} // namespace odometry
} // namespace kelvaro

#endif
