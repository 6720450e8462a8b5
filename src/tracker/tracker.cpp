/*
 * Runs one tracking step per frame set and owns the state that links the steps. process fetches
 * the frames, picks a variant for the kind of input on the first usable call, and then has
 * trackFrameSet follow the previous tracks, check them, shuffle and cull them, output the
 * survivors and top up the list with new features. Checks mark a failed track through its status,
 * and cull takes it out. handOver comes last and makes the result the starting point of the next
 * call.
 */
#include "tracker/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image.hpp"
#include "tracker/pre_tracked.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/track_shuffle.hpp"
#include "tracker/track_statistics.hpp"
#include "tracker/tracker_legacy.hpp"
#include "tracker/tracker_masks.hpp"
#include "tracker/tracker_multi.hpp"
#include "tracker/tracker_rgbd.hpp"
#include "tracker/tracker_variant.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

Tracker::~Tracker() = default;

namespace {

bool tracked(TrackStatus status) { return isTracked(status); }

int trackedViewCount(const Feature &f) { return (tracked(f.status[0]) ? 1 : 0) + (tracked(f.status[1]) ? 1 : 0); }

// Squared pixel distance of two tracks and their positions in tracks, first < second. The
// positions hold until cull compacts the list.
struct DuplicatePair {
    double squaredDistance;
    std::size_t first;
    std::size_t second;
};

struct SingleView {
    std::int64_t age;
    std::size_t position;
};

class TrackerImpl : public Tracker {
public:
    explicit TrackerImpl(const odometry::Parameters &parameters)
        : parameters(parameters), generator(static_cast<std::uint32_t>(parameters.odometry.randomGeneratorSeed)) {
        tracks.reserve(static_cast<std::size_t>(std::max(parameters.tracker.maxTracks, 0)));
    }

    void process(const Input &input, std::vector<Feature> &output) override {
        if (!input.frameSet) util::throwError("Tracker input has no frame set");
        const FrameSet &frameSet = *input.frameSet;

        // Frames and resets.
        frameSet.getTrackerFrames(currentFrames);
        const std::size_t n = currentFrames.size();
        // The per-camera lists are sized when the first frame set is remembered, so more cameras
        // than in the call before would index past them: with 2 lists and 3 frames, everything
        // starts over. Fewer cameras do not reset, but a later return to the old number does.
        // reset leaves currentFrames alone, so n stays right.
        if (multi && cameraCount >= 0 && static_cast<std::size_t>(cameraCount) < n) reset();
        cameraCount = static_cast<int>(n);

        if (!multi && !single) {
            if (!chooseVariant(input)) return;
        } else if (multi) {
            // Checked on every call: a later frame set may bring other formats.
            checkImageFormats();
        }

        if (previousFrameSets.empty()) {
            // First frame set: remember it, nothing to track or detect yet.
            previousFrameSets.assign(n, input.frameSet);
            // A camera without a frame gets null, and the outlier loop skips it until handOver
            // fills the entry.
            for (std::size_t i = 0; i < n; ++i) {
                if (!currentFrames[i]) previousFrameSets[i] = nullptr;
            }
            previousTracks.assign(n, {});
            indexMaps.assign(n, {});
            return;
        }

        // Waits for a frame of camera 0, whose size sets the grids.
        if (parameters.tracker.computeTrackStatistics && !statistics && currentFrames.at(0)) {
            statistics = TrackStatistics::build(currentFrames[0]->getImageWidth(), currentFrames[0]->getImageHeight());
        }
        if (!ransac) ransac = RansacPipeline::build(parameters);
        trackFrameSet(input, output);
        // Reached only when trackFrameSet did not throw, so after an error the next call still
        // tracks from the last frame sets handed over.
        handOver(input);
    }

    // The id is only noted here; trackFrameSet takes it out of previousTracks before tracking, so
    // output already returned is not touched.
    bool removeTrack(int id) override { return removals.insert(id).second; }

    void setDebugPublisher(odometry::DebugPublisher *publisher) override { debugPublisher = publisher; }

    void reset() override {
        multi.reset();
        single.reset();
        tracks.clear();
        statistics.reset();
        ransac.reset();
        previousFrameSets.clear();
        previousTracks.clear();
        indexMaps.clear();
        removals.clear();
        maskRadiusController.reset();
        maskCache.parsed = false;
        maskCache.rectangles.clear();
        cameraCount = -1;
        missingFramesAllowed = false;
        // Ids start over, so an id from before the reset can come back for another track.
        nextId = 1;
    }

private:
    // Picks the variant for the input kind of the frame set; false when the
    // frame set has nothing to track. Configuration errors are raised before
    // anything is kept, so they are raised again on every later call.
    bool chooseVariant(const Input &input) {
        const FrameSet &frameSet = *input.frameSet;
        const bool allowMissing = parameters.tracker.useMultiCamera;
        // The order decides for input that fits several kinds: pre-tracked data wins over depth,
        // depth over multi-camera, and that over legacy tracking.
        if (frameSet.hasPreTrackedFrame()) {
            single = PreTracked::build(frameSet);
            return true;
        }
        if (frameSet.hasSecondDepthPair() || frameSet.hasFirstDepthPair()) {
            if (allowMissing) KELVARO_FAIL(294);
            single = TrackerRgbd::build(parameters, frameSet.hasSecondDepthPair());
            return true;
        }
        if (frameSet.hasMultiCameraFrame()) {
            KELVARO_ASSERT(input.overlapRectangles, 133);
            checkImageFormats();
            multi = TrackerMulti::build(frameSet, input.overlapRectangles, parameters);
            missingFramesAllowed = allowMissing;
            return true;
        }
        if (frameSet.isLegacyTracking()) {
            if (allowMissing) KELVARO_FAIL(307);
            single = TrackerLegacy::build(currentFrames.size(), parameters);
            return true;
        }
        return false;
    }

    void checkImageFormats() const {
        for (const FrameImpl *frame : currentFrames) {
            if (!frame || !frame->bitmap) continue;
            if (frame->bitmap->getColorFormat() == ColorFormat::GRAY16) {
                util::throwError("Tracker does not support 16 bit images.");
            }
            const cv::Mat &mat = frame->bitmap->asMat();
            const int channels = mat.channels();
            if (mat.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4)) {
                util::throwError("Tracker supports 8-bit images with 1, 3 or 4 channels only");
            }
        }
    }

    void trackFrameSet(const Input &input, std::vector<Feature> &output) {
        const FrameSet &frameSet = *input.frameSet;
        const std::size_t n = currentFrames.size();
        odometry::FrameVisualization *visualization = frameSet.visualization.get();

        if (!missingFramesAllowed) {
            for (std::size_t i = 0; i < n; ++i) {
                if (!currentFrames[i]) util::throwErrorf("Missing VIO frame for camera #%zu (out of %zu).", i, n);
            }
        }

        // Has to run before tracks is cleared: the adaptive controller is fed the number of tracks
        // left by the previous call.
        const int maskRadius = computeMaskRadius();

        if (!removals.empty()) {
            for (std::vector<Feature> &list : previousTracks) {
                list.erase(std::remove_if(list.begin(), list.end(),
                               [this](const Feature &f) { return removals.count(f.id) > 0; }),
                    list.end());
            }
            removals.clear();
        }

        if (visualization) {
            visualization->flowPredictions.resize(n);
            for (auto &predictions : visualization->flowPredictions) predictions.clear();
        }

        tracks.clear();
        for (auto &indexMap : indexMaps) indexMap.clear();
        if (multi) {
            multi->track(input, previousFrameSets, previousTracks, tracks, indexMaps, visualization);
        } else {
            // A camera-0 variant gets a copy of the previous list to update, so track k continues
            // previous track k and the index map is the identity.
            tracks = previousTracks.at(0);
            std::vector<std::uint64_t> &indexMap = indexMaps.at(0);
            for (std::size_t k = 0; k < tracks.size(); ++k) indexMap.push_back(k);
            single->track(input, previousFrameSets.at(0), previousTracks.at(0), tracks, visualization);
        }
        for (Feature &f : tracks) f.frameIndex = frameSet.inputIndex;

        checkArea(tracks);
        applyTrackerMasks(constFrames(), tracks, maskCache, parameters);

        // Outlier rejection against each camera's previous frame set.
        static const std::vector<OverlapRect> noPairs;
        const std::vector<OverlapRect> &pairs = input.overlapRectangles ? *input.overlapRectangles : noPairs;
        // Each camera is compared with the frame set it was last seen in, which is older than that
        // of the previous call if its frame was missing then. Cameras with an empty index map are
        // skipped.
        for (std::size_t i = 0; i < indexMaps.size(); ++i) {
            if (indexMaps[i].empty() || !previousFrameSets.at(i)) continue;
            previousFrameSets[i]->getTrackerFrames(previousFrames);
            ransac->rejectOutliers(previousTracks.at(i), tracks, indexMaps[i], previousFrames, currentFrames, pairs,
                input.levellingRotations);
        }

        if (visualization) {
            // Taken before the shuffle and cull, so failed tracks are included.
            if (parameters.tracker.displayOpticalFlow != 0 && !missingFramesAllowed) {
                visualization->previousTracks = previousTracks.at(0);
                visualization->currentTracks = tracks;
            }
            if (visualization->maskRectangles.empty() && maskCache.parsed) {
                visualization->maskRectangles = maskCache.rectangles;
            }
        }
        if (debugPublisher && parameters.tracker.publishTracks) debugPublisher->publishTracks(tracks);

        // Has to follow the outlier check, whose index maps refer to positions in tracks. The new
        // order also settles equal cases in cull, so ties fall at random.
        shuffleList(tracks, generator);
        const bool preTracked = frameSet.images[0] && frameSet.images[0]->isPreTracked();
        cull(frameSet.time, preTracked, maskRadius, n);

        output.clear();
        const std::uint64_t trailLength = static_cast<std::uint64_t>(parameters.odometry.cameraTrailLength);
        for (Feature &f : tracks) {
            // Age is capped at the trail length and written back into tracks, so it carries over
            // to the next call: with a length of 20, an age of 7 becomes 8 and one of 20 stays 20.
            f.age = std::min(trailLength, f.age + 1);
            output.push_back(f);
        }

        // Runs after the output is filled, so a new feature is returned by the next call at the
        // earliest, once it has been tracked.
        detectAndAccept(input, maskRadius);

        if (visualization && statistics) visualization->trackStatistics = statistics->snapshot(frameSet.time);
    }

    // Radius around existing tracks in which no new feature is detected.
    int computeMaskRadius() {
        const FrameImpl *first = currentFrames.empty() ? nullptr : currentFrames[0];
        if (parameters.tracker.adaptiveMinFeatureDistance) {
            // The controller is built once, from the first camera-0 frame, and keeps its state
            // between calls until reset. Before it exists the radius is 0, afterwards at least 2.
            if (!maskRadiusController && first) {
                maskRadiusController = DynamicThreshold::buildForMaskRadius(
                    first->getImageWidth(), first->getImageHeight(), parameters);
            }
            if (!maskRadiusController) return 0;
            const float value = maskRadiusController->update(static_cast<float>(tracks.size()));
            return std::max(2, toRadius(std::round(static_cast<double>(value))));
        }
        if (!first) return 0;
        // The fraction refers to the shorter side: 640 x 480 with 0.05 gives a radius of 24
        // pixels.
        const double side = std::min(first->getImageWidth(), first->getImageHeight());
        return toRadius(std::round(side * parameters.tracker.minFeatureDistance));
    }

    // A configured fraction can make the radius absurd (or NaN); keep the
    // integer conversion defined.
    static int toRadius(double value) {
        if (!(value > 0)) return 0;
        return static_cast<int>(std::min(value, 1.0e6));
    }

    const std::vector<const Frame *> &constFrames() {
        // A vector of FrameImpl pointers does not convert to one of Frame pointers, so the list is
        // copied. The returned reference is to the member, which the next call overwrites.
        frameViews.assign(currentFrames.begin(), currentFrames.end());
        return frameViews;
    }

    // Views outside the tracking area or without a ray in the camera model
    // fail the whole track (status RANGE on both views).
    void checkArea(std::vector<Feature> &list) const {
        const bool checkModel = parameters.tracker.useFisheyeModel;
        const double fraction = parameters.tracker.trackingAreaRatio;
        if (!checkModel && fraction >= 1) return;
        for (Feature &f : list) {
            for (int view = 0; view < 2; ++view) {
                if (f.camera[view] == -1 || !tracked(f.status[view])) continue;
                const FrameImpl *frame = currentFrames.at(static_cast<std::size_t>(f.camera[view]));
                if (!frame) continue;
                const double x = f.point[view].x;
                const double y = f.point[view].y;
                bool keep = true;
                if (checkModel) {
                    Eigen::Vector3d ray;
                    // With the model check on, a frame without a camera fails the track, just like
                    // a pixel the model cannot map.
                    keep = frame->camera && frame->camera->pixelToRay(Eigen::Vector2d(x, y), ray);
                }
                if (keep && fraction < 1) {
                    const double w = frame->getImageWidth();
                    const double h = frame->getImageHeight();
                    // The area is centred and half-open. For a ratio of 0.5 and a width of 640, m
                    // * w * 0.5 = 160, so x must lie in [160, 480).
                    const double m = 1 - fraction;
                    keep = m * w * 0.5 <= x && x < w - m * w * 0.5 && m * h * 0.5 <= y && y < h - m * h * 0.5;
                }
                if (!keep) {
                    f.status[0] = TrackStatus::RANGE;
                    f.status[1] = TrackStatus::RANGE;
                    break;
                }
            }
        }
    }

    void cull(double time, bool preTracked, int maskRadius, std::size_t cameraCount) {
        const TrackStatus culled = TrackStatus::CULLED;
        // Pre-tracked input skips the duplicate search but not the single-view limit below.
        if (!preTracked) {
            // Only pairs within the threshold can cull; sorting just those
            // keeps their order (the sort is stable).
            const double threshold = std::max(2.0, static_cast<double>(maskRadius) * maskRadius * 0.0625);
            duplicatePairs.clear();
            for (std::size_t i = 0; i < tracks.size(); ++i) {
                const Feature &a = tracks[i];
                if (!tracked(a.status[0])) continue;
                for (std::size_t j = i + 1; j < tracks.size(); ++j) {
                    const Feature &b = tracks[j];
                    if (!tracked(b.status[0]) || a.camera[0] != b.camera[0]) continue;
                    // Tracks with different second cameras are not duplicates, but a missing
                    // second view matches any.
                    if (a.camera[1] != b.camera[1] && a.camera[1] >= 0 && b.camera[1] >= 0) continue;
                    const double dx = a.point[0].x - b.point[0].x;
                    const double dy = a.point[0].y - b.point[0].y;
                    const double squaredDistance = dx * dx + dy * dy;
                    if (squaredDistance <= threshold) duplicatePairs.push_back({squaredDistance, i, j});
                }
            }
            std::stable_sort(duplicatePairs.begin(), duplicatePairs.end(),
                [](const DuplicatePair &a, const DuplicatePair &b) { return a.squaredDistance < b.squaredDistance; });
            // The closest pair is settled first, and a track already culled cannot cull another.
            // If A-B is at 1 and B-C at 4 and B loses to A, the pair B-C is skipped and C stays.
            for (const DuplicatePair &pair : duplicatePairs) {
                Feature &a = tracks[pair.first];
                Feature &b = tracks[pair.second];
                if (a.status[0] == culled || b.status[0] == culled) continue;
                // The track with fewer tracked views goes, then the younger one; on a full tie it
                // is b, the later in the shuffled order.
                Feature *victim = &b;
                const int viewsA = trackedViewCount(a);
                const int viewsB = trackedViewCount(b);
                if (viewsA != viewsB) {
                    victim = viewsA < viewsB ? &a : &b;
                } else if (a.age != b.age) {
                    victim = a.age < b.age ? &a : &b;
                }
                victim->status[0] = culled;
                if (victim->status[1] != TrackStatus::NONE) victim->status[1] = culled;
            }
        }

        if (parameters.tracker.allowMonoTracksInStereo && cameraCount > 1) {
            singleViews.clear();
            for (std::size_t k = 0; k < tracks.size(); ++k) {
                const Feature &f = tracks[k];
                if (tracked(f.status[0]) && !tracked(f.status[1])) {
                    singleViews.push_back({static_cast<std::int64_t>(f.age), k});
                }
            }
            std::stable_sort(singleViews.begin(), singleViews.end(),
                [](const SingleView &a, const SingleView &b) { return a.age < b.age; });
            // Single-view tracks may fill only a share of maxTracks. With a maximum of 200, a
            // share of 0.25 and 60 such tracks, allowed is 50 and the 10 youngest are culled. At
            // or below the limit, excess is not positive and the loop does nothing.
            const int allowed = static_cast<int>(
                static_cast<float>(parameters.tracker.maxTracks) * parameters.tracker.descriptorMonoTrackShare);
            const std::int64_t excess = static_cast<std::int64_t>(singleViews.size()) - allowed;
            for (std::int64_t e = 0; e < excess; ++e) {
                Feature &f = tracks[singleViews[static_cast<std::size_t>(e)].position];
                f.status[0] = culled;
                f.status[1] = culled;
            }
        }

        // Compacts in place and in order; kept never passes k, so no unread track is overwritten.
        // The first view alone decides: a track that lost only its second view stays.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            const Feature &f = tracks[k];
            if (!tracked(f.status[0])) {
                // Culled tracks are surplus rather than lost, so they leave no end in the
                // statistics.
                if (statistics && f.status[0] != culled) statistics->trackEnded(time, f);
                continue;
            }
            if (kept != k) tracks[kept] = f;
            ++kept;
        }
        tracks.resize(kept);
    }

    void detectAndAccept(const Input &input, int maskRadius) {
        const FrameSet &frameSet = *input.frameSet;
        odometry::FrameVisualization *visualization = frameSet.visualization.get();
        // Signed, so that more tracks than maxTracks give a budget of 0 and not a huge wrapped
        // one.
        const std::int64_t wanted = static_cast<std::int64_t>(parameters.tracker.maxTracks) -
            static_cast<std::int64_t>(tracks.size());
        const std::size_t budget = wanted > 0 ? static_cast<std::size_t>(wanted) : 0;

        newFeatures.clear();
        const bool publishing = debugPublisher && parameters.tracker.publishTracks;
        // With the budget spent nothing can be accepted: only what the new
        // features leave behind is kept (detector state, the generator's
        // draws of their shuffle). The stereo matching of the new features
        // is skipped unless it adapts the flow threshold.
        if (multi && budget == 0 && !publishing && !parameters.tracker.adaptiveOpticalFlowMinEigenvalue) {
            const std::size_t count = multi->skipNewFeatures(input, previousTracks, maskRadius, visualization);
            // shuffleList draws one number fewer than the list is long, so 5 skipped features cost
            // 4 draws. For 0 or 1 it draws none, and count - 1 would wrap for 0. Later shuffles
            // thus come out as if this one had run.
            if (count >= 2) generator.discard(count - 1);
            return;
        }
        if (multi) {
            multi->detectNewFeatures(input, previousTracks, newFeatures, maskRadius, visualization);
        } else {
            single->detectNewFeatures(input, previousTracks.at(0), newFeatures, maskRadius, visualization);
        }
        shuffleList(newFeatures, generator);
        checkArea(newFeatures);
        applyTrackerMasks(constFrames(), newFeatures, maskCache, parameters);

        // Stereo candidates first, then single-view ones when allowed.
        const bool allowMono = parameters.tracker.allowMonoTracksInStereo;
        const int passes = allowMono ? 2 : 1;
        std::size_t accepted = 0;
        for (int pass = 0; pass < passes; ++pass) {
            // Both passes share one budget, so single-view features only get the places that
            // stereo ones left.
            for (std::size_t k = 0; k < newFeatures.size() && accepted < budget; ++k) {
                Feature &f = newFeatures[k];
                if (!tracked(f.status[0])) continue;
                // With allowMono, pass 0 takes features tracked in both views and pass 1 the rest.
                // Without it, the only pass looks at the first view alone.
                if (allowMono && tracked(f.status[1]) != (pass == 0)) continue;
                // Ids go only to accepted features, so they run without gaps in the order of
                // acceptance.
                f.id = nextId;
                f.frameIndex = frameSet.inputIndex;
                if (statistics) statistics->trackStarted(frameSet.time, f);
                tracks.push_back(f);
                ++nextId;
                ++accepted;
            }
        }

        if (publishing) {
            for (Feature &f : newFeatures) f.frameIndex = frameSet.inputIndex;
            debugPublisher->publishTracks(newFeatures);
        }
    }

    // The tracks of this call become the previous tracks of the next one.
    void handOver(const Input &input) {
        if (multi) {
            // A camera without a frame keeps its old frame set and list, so tracking can resume
            // from there once it returns.
            for (std::size_t i = 0; i < currentFrames.size(); ++i) {
                if (!currentFrames[i]) continue;
                previousTracks.at(i).clear();
                previousFrameSets.at(i) = input.frameSet;
            }
            // A track is filed once, under the camera of its first view.
            for (const Feature &f : tracks) {
                previousTracks.at(static_cast<std::size_t>(f.camera[0])).push_back(f);
            }
        } else {
            previousFrameSets.at(0) = input.frameSet;
            previousTracks.at(0) = tracks;
        }
    }

    const odometry::Parameters &parameters;
    odometry::DebugPublisher *debugPublisher = nullptr;
    // At most one of single and multi is set; both null means that no variant is chosen yet.
    std::unique_ptr<TrackerVariant> single; // camera-0 variants
    std::unique_ptr<TrackerMulti> multi;
    std::vector<Feature> tracks;
    int cameraCount = -1;
    bool missingFramesAllowed = false;
    int nextId = 1;
    std::unique_ptr<TrackStatistics> statistics;
    std::unique_ptr<RansacPipeline> ransac;
    // These three have one entry per camera and are sized together on the first frame set;
    // previousFrameSets being empty marks that it has yet to come. Camera-0 variants use entry 0
    // only.
    TrackerMulti::FrameSets previousFrameSets;
    TrackerMulti::TrackLists previousTracks;
    TrackerMulti::IndexMaps indexMaps;
    std::set<int> removals;
    std::unique_ptr<DynamicThreshold> maskRadiusController;
    MaskCache maskCache;
    std::mt19937 generator;
    // The buffers from here on hold nothing the next call needs; as members they keep their memory
    // between calls.
    std::vector<Feature> newFeatures;
    std::vector<DuplicatePair> duplicatePairs;
    std::vector<SingleView> singleViews;
    std::vector<FrameImpl *> currentFrames;
    std::vector<FrameImpl *> previousFrames;
    std::vector<const Frame *> frameViews;
};

} // namespace

std::unique_ptr<Tracker> Tracker::build(const odometry::Parameters &parameters) {
    return std::make_unique<TrackerImpl>(parameters);
}

} // namespace tracker
} // namespace kelvaro
