#include "tracker/pre_tracked.hpp"

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>

#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/track_shuffle.hpp"

namespace kelvaro {
namespace tracker {

namespace {

class PreTrackedImpl : public PreTracked {
public:
    void track(const Tracker::Input &input, const std::shared_ptr<const FrameSet> &,
        const std::vector<Feature> &, std::vector<Feature> &tracks, odometry::FrameVisualization *) override {
        const FrameSet &frameSet = *input.frameSet;
        const FrameImpl &source = sourceFrame(frameSet);
        const bool primary = frameSet.hasPrimaryFrame();

        featurePositions.clear();
        for (std::size_t i = 0; i < source.monoFeatures.size(); ++i) featurePositions[source.monoFeatures[i].id] = i;

        knownSources.clear();
        for (std::size_t j = 0; j < tracks.size(); ++j) {
            Feature &f = tracks[j];
            knownSources[f.sourceId] = j;
            if (!isTracked(f.status[0])) continue;
            const auto found = featurePositions.find(f.sourceId);
            // An id missing from this frame (including a frame that brings no
            // features at all) is lost: repeating its old pixel would pass a
            // stale observation off as a new one.
            if (found == featurePositions.end()) {
                f.status[0] = TrackStatus::FLOW;
                continue;
            }
            const MonocularFeature &m = source.monoFeatures[found->second];
            f.status[0] = TrackStatus::TRACKED;
            f.point[0] = {m.x, m.y};
            if (primary) f.depth = distanceAt(source, f.point[0]);
        }
    }

    void detectNewFeatures(const Tracker::Input &input, const std::vector<Feature> &, std::vector<Feature> &newFeatures,
        int, odometry::FrameVisualization *) override {
        newFeatures.clear();
        const FrameSet &frameSet = *input.frameSet;
        const FrameImpl &source = sourceFrame(frameSet);
        const bool primary = frameSet.hasPrimaryFrame();
        for (const MonocularFeature &m : source.monoFeatures) {
            if (knownSources.count(m.id)) continue;
            Feature f;
            f.sourceId = m.id;
            f.camera = {{0, -1}};
            f.status = {{TrackStatus::TRACKED, TrackStatus::NONE}};
            f.point[0] = {m.x, m.y};
            if (primary) f.depth = distanceAt(source, f.point[0]);
            newFeatures.push_back(f);
        }
        shuffleList(newFeatures, generator);
    }

private:
    static const FrameImpl &sourceFrame(const FrameSet &frameSet) {
        const FrameImpl *frame = frameSet.hasPrimaryFrame() ? frameSet.getPrimaryFrame() : frameSet.getPreTrackedFrame();
        if (!frame) throw std::out_of_range("invalid vector subscript");
        return *frame;
    }

    // Distance at the pixel from the frame's depth frame, -1 without one.
    static float distanceAt(const FrameImpl &frame, const Feature::Point &pixel);

    std::mt19937 generator; // default seed on purpose: independent of the driver's
    std::map<int, std::uint64_t> knownSources;
    std::map<int, std::uint64_t> featurePositions;
};

float PreTrackedImpl::distanceAt(const FrameImpl &frame, const Feature::Point &pixel) {
    // Without a depth frame the depth is unknown rather than stale.
    if (!frame.depthFrame) return -1.0f;
    return frame.depthFrame->getDistance(pixel.x, pixel.y);
}

} // namespace

std::unique_ptr<PreTracked> PreTracked::build(const FrameSet &) { return std::make_unique<PreTrackedImpl>(); }

} // namespace tracker
} // namespace kelvaro
