#ifndef KELVARO_TESTS_SUPPORT_TRACK_ERRORS_HPP
#define KELVARO_TESTS_SUPPORT_TRACK_ERRORS_HPP

// How far the tracker's tracks are from the rendered scene's truth. Temporal
// error: where the scene point behind a track's pixel in the previous frame
// truly lands in the newer frame, against where the track put it. Stereo
// error: where the scene point behind the first camera's pixel truly lands
// in the second camera, against the track's second view. Drift: where the
// scene point behind the track's first pixel truly lands, against where the
// track is now, up to `driftFrames` frames on (the span of the filter's pose
// trail): the filter's reprojection of a track's point meets this error, not
// the one step's. A track that
// follows a point into hiding, or slides along an edge, shows here as the
// tail the filter must survive.

#include <cstddef>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "support/synthetic_sequence.hpp"
#include "tracker/track.hpp"

namespace kelvaro {
namespace test {

struct PixelErrors {
    std::size_t count = 0;
    double median = 0; // pixels
    double p90 = 0;
    double p99 = 0;
    double beyondOnePixel = 0; // share of the errors above 1 pixel
};

// Figures of a list of errors (pixels); all zero for an empty list.
PixelErrors pixelErrors(std::vector<double> errors);

struct TrackErrors {
    PixelErrors temporal;
    PixelErrors stereo;
    PixelErrors drift;
    double medianMotion = 0; // pixels per frame of the track steps measured
};

class TrackErrorMeter {
public:
    // The sequence must use its pinhole cameras (as its frame sets do).
    explicit TrackErrorMeter(const SyntheticSequence &sequence, int driftFrames = 20);

    // The tracks the tracker gave for frame set k; frame sets in order.
    void add(int k, const std::vector<tracker::Feature> &tracks);
    TrackErrors errors() const;

    // Where the scene point seen at `pixel` of camera `from` in frame
    // `fromFrame` appears in camera `to` in frame `toFrame`; false when the
    // ray meets nothing or the point is behind that camera.
    bool truePixel(int fromFrame, int from, const Eigen::Vector2d &pixel, int toFrame, int to,
        Eigen::Vector2d &out) const;

private:
    const SyntheticSequence &sequence;
    const int driftFrames;
    int lastFrame = -1;
    std::unordered_map<int, Eigen::Vector2d> previous; // track id -> camera 0 pixel at lastFrame
    struct Start {
        int frame;
        Eigen::Vector2d pixel;
    };
    std::unordered_map<int, Start> starts; // track id -> where its camera 0 view began
    std::vector<double> temporal, stereo, drift, motion;
};

} // namespace test
} // namespace kelvaro

#endif
