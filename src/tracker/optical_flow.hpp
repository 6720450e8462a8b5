#ifndef KELVARO_TRACKER_OPTICAL_FLOW_HPP
#define KELVARO_TRACKER_OPTICAL_FLOW_HPP

#include <memory>
#include <vector>

#include "tracker/flow_predictor.hpp"
#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {
struct FrameVisualization;
struct ParametersTracker;
} // namespace odometry
namespace tracker {

class Frame;
class FrameImpl;
class ImagePyramid;

// Sparse pyramidal Lucas-Kanade between two prebuilt pyramids.
class OpticalFlow {
public:
    virtual ~OpticalFlow();

    // Follows `fromPoints` into `to`. With `useInitialGuess` the search starts
    // at `toPoints` (which must then hold one point per source point).
    // `status` gets one TrackStatus value per point: TRACKED, FLOW (lost) or
    // FLOW_RANGE (ended outside the image). An iteration override of 1 or
    // more replaces the configured iteration count for this call.
    virtual void track(const ImagePyramid &from, const ImagePyramid &to,
        const std::vector<Feature::Point> &fromPoints, std::vector<Feature::Point> &toPoints,
        std::vector<int> &status, bool useInitialGuess, int iterationOverride) = 0;

    // Keeps a reference to the block (which must outlive the flow) and a copy.
    static std::unique_ptr<OpticalFlow> build(const odometry::ParametersTracker &parameters);
};

// One flow step of a tracker between two frames whose pyramids are built:
// ask the predictor for starting positions (when prediction is on), record
// them for display, run the flow.
struct OpticalFlowPass {
    const std::vector<Feature::Point> &sourcePoints;
    std::vector<Feature::Point> &targetPoints; // in: guesses or left as given; out: flowed
    const std::vector<int> &trackIds;
    std::vector<int> &status;
    const FrameImpl *sourceFrame;
    const FrameImpl *targetFrame;
    int predictorTemporal; // handed unchanged to the predictor
    int predictorSecond;
    OpticalFlow &opticalFlow;
    const FlowPredictor *predictor;
    const odometry::ParametersTracker *parameters;
    int recordingKind; // 1 temporal flow, 2 stereo flow, 0 none
    odometry::FrameVisualization *visualization;

    void run();
};

} // namespace tracker
} // namespace kelvaro

#endif
