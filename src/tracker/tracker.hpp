#ifndef KELVARO_TRACKER_TRACKER_HPP
#define KELVARO_TRACKER_TRACKER_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/flow_predictor.hpp"
#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {
class DebugPublisher;
struct Parameters;
} // namespace odometry
namespace tracker {

class FrameSet;

// The optical-flow feature tracker of the odometry: each call follows the
// tracks of the previous frame set into the given one and returns them. The
// first call with trackable input only sets up, the second detects the first
// features; tracks come out from the third call on. One thread only.
class Tracker {
public:
    struct Input {
        std::shared_ptr<const FrameSet> frameSet;
        // Camera-pair overlap rectangles of the session (owned by the caller,
        // valid for the tracker's life).
        const std::vector<OverlapRect> *overlapRectangles = nullptr;
        const FlowPredictor *predictor = nullptr;
        // Two levelling rotations (reference, current) for the upright
        // outlier check, or null.
        const Eigen::Matrix4d *levellingRotations = nullptr;
    };

    // Replaces `tracks` with the tracks of this frame set (calls that only
    // set up leave it as passed). Errors throw std::runtime_error.
    virtual void process(const Input &input, std::vector<Feature> &tracks) = 0;
    // The track is dropped before the next call; false when already asked.
    virtual bool removeTrack(int id) = 0;
    virtual void setDebugPublisher(odometry::DebugPublisher *publisher) = 0;
    virtual ~Tracker();
    // Forgets everything but the random generator's state; the next call
    // starts like the first.
    virtual void reset() = 0;

    // Keeps a reference to the parameters, which must outlive the tracker.
    static std::unique_ptr<Tracker> build(const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
