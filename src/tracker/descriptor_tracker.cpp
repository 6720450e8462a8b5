/*
 * Turns the binary descriptor features of a frame set into tracks with lasting ids. One track()
 * call copies the features into per-camera lists and grids, continues the tracks of the last call,
 * starts new ones, adds second views from camera pairs, rejects and culls, and writes the
 * survivors to the output. Temporal and stereo matching share match(), which leaves its result in
 * the member matches, so a caller has to use it up before the next match(). The map tracks holds
 * the state by id, and the trackId of a listed feature is the link to it. History keeps the lists
 * of this call and the last, so taking a feature out of them ends its track.
 */
#include "tracker/descriptor_tracker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include <Eigen/LU>
#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/descriptors.hpp"
#include "tracker/epipolar.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/freak_descriptor_feature.hpp"
#include "tracker/orb_descriptor_feature.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/track_shuffle.hpp"
#include "tracker/tracker_masks.hpp"
#include "util/error.hpp"
#include "util/feature_grid.hpp"
#include "util/unique_matcher.hpp"

namespace kelvaro {
namespace tracker {

DescriptorTracker::~DescriptorTracker() = default;

namespace {

// What differs between the descriptor kinds.
struct OrbKind {
    // Bytes per descriptor. It has to be a multiple of 8, because match() hands WIDTH / 8 to
    // hammingDistance() as a count of 64-bit words: 32 bytes are 4 words.
    static constexpr std::size_t WIDTH = 32;
    static const std::vector<OrbDescriptorFeature> &features(const FrameImpl &frame) { return frame.orbFeatures; }
    static const std::uint8_t *descriptor(const OrbDescriptorFeature &f) { return f.descriptor.data(); }
    // There is no size to report here. A negative value switches off the size term in match() and
    // makes recordObservation() store a size of 1.
    static float size(const OrbDescriptorFeature &) { return -1.0f; }
};

struct FreakKind {
    static constexpr std::size_t WIDTH = 64;
    static const std::vector<odometry::FreakDescriptorFeature> &features(const FrameImpl &frame) {
        return frame.freakFeatures;
    }
    static const std::uint8_t *descriptor(const odometry::FreakDescriptorFeature &f) { return f.descriptor.data(); }
    static float size(const odometry::FreakDescriptorFeature &f) { return f.attribute2; }
};

bool trackedView(TrackStatus s) { return isTracked(s); }

// Kind supplies the width, the feature list and the accessors at compile time, which lets the
// lists hold descriptors as fixed-size arrays. The tracking logic is the same for both kinds.
template <typename Kind>
class DescriptorTrackerImpl : public DescriptorTracker {
public:
    static constexpr std::size_t WIDTH = Kind::WIDTH;
    // Divisor that turns a Hamming distance into a fraction from 0 to 1. With 32 bytes it is 256,
    // so 64 differing bits become 0.25.
    static constexpr float BITS = static_cast<float>(WIDTH * 8);

    // Owns a copy of the descriptor bytes, because the list is matched again in the next call,
    // when the frame it came from need not exist any more. The trackId is -1 until a match or a
    // new track sets it.
    struct CameraFeature {
        std::array<std::uint8_t, WIDTH> descriptor;
        float x;
        float y;
        int trackId;
        float size;
    };
    using FeatureList = std::vector<CameraFeature>;

    // first indexes list a and second list b of the match() call that made it. A lower score is a
    // better match.
    struct Match {
        std::uint64_t first;
        std::uint64_t second;
        float score;
    };

    // The two uses of the tracker differ in their budget and in the culling method that
    // odometryFlag selects later. A negative budget turns culling off. pairOrder holds indices so
    // that shuffling leaves pairs itself untouched.
    DescriptorTrackerImpl(bool odometryFlag, const std::vector<OverlapRect> &cameraPairs,
        const odometry::Parameters &parameters)
        : parameters(parameters), matcher(util::UniqueMatcher::create()), pairs(cameraPairs),
          odometryFlag(odometryFlag ? 1 : 0),
          budget(odometryFlag ? parameters.tracker.descriptorTrackerMaxTracks
                              : parameters.tracker.slamDescriptorTrackerMaxTracks),
          generator(static_cast<std::uint32_t>(parameters.odometry.randomGeneratorSeed)) {
        for (std::size_t i = 0; i < pairs.size(); ++i) pairOrder.push_back(i);
    }

    void setDebugPublisher(odometry::DebugPublisher *publisher) override { debugPublisher = publisher; }

    // The number is stamped into frameIndex of each track seen in this call. Later steps take
    // frameIndex < number to mean "not seen now", so a number that did not grow would let stale
    // tracks pass as current.
    void track(const std::vector<FrameImpl *> &frames, const FlowPredictor &predictor, int number, Output &output,
        odometry::FrameVisualization *visualization) override {
        const odometry::ParametersTracker &pt = parameters.tracker;
        // Everything the call will dereference is checked before any state
        // changes, so a bad frame set leaves the tracker as it was.
        for (std::size_t j = 0; j < frames.size(); ++j) {
            if (!frames[j]) util::throwErrorf("Descriptor tracker is missing the frame of camera #%zu", j);
            if (!frames[j]->camera) util::throwErrorf("Descriptor tracker frame #%zu has no camera", j);
            if (frames[j]->getImageWidth() < 1 || frames[j]->getImageHeight() < 1) {
                util::throwErrorf("Descriptor tracker frame #%zu has no size", j);
            }
        }
        // A positive count limits which cameras continue and start tracks. The others still get
        // lists and grids and can serve as second views: with 4 frames and a count of 2, cameras 0
        // and 1 own tracks while 2 and 3 can only add to them.
        const std::size_t n = pt.descriptorCameraCount > 0 ? static_cast<std::size_t>(pt.descriptorCameraCount)
                                                           : frames.size();
        if (n > frames.size()) throw std::out_of_range("invalid vector subscript");

        if (visualization) {
            visualization->flowPredictions.resize(frames.size());
            for (auto &map : visualization->flowPredictions) map.clear();
        }
        observationIndex.clear();
        store.clear();
        // Snapshot taken before any track is updated. rejectAndCull() needs the old positions as
        // the reference side for outlier rejection.
        previousTracks = tracks;

        // Camera features.
        history.emplace_back(frames.size());
        if (history.size() > 2) history.erase(history.begin());
        grids.resize(std::max(grids.size(), frames.size()));
        // Taken only after the push and the erase above, since both can move the lists and would
        // leave an earlier reference dangling.
        std::vector<FeatureList> &current = history.back();
        for (std::size_t j = 0; j < frames.size(); ++j) {
            const FrameImpl &frame = *frames[j];
            util::FeatureGrid &grid = grids[j];
            grid.reset(frame.getImageWidth(), frame.getImageHeight(), pt.descriptorMatchGridRatio);
            for (const auto &f : Kind::features(frame)) {
                // Non-finite positions cannot be placed or matched.
                if (!std::isfinite(f.x) || !std::isfinite(f.y)) continue;
                Eigen::Vector3d ray;
                if (!frame.camera->pixelToRay(Eigen::Vector2d(f.x, f.y), ray)) continue;
                // The stored item is the index the feature gets from the push_back below, which is
                // what lets match() use grid results as list indices. Skipped features must leave
                // both the grid and the list untouched, or the two drift apart.
                grid.add(f.x, f.y, current[j].size());
                CameraFeature c;
                std::memcpy(c.descriptor.data(), Kind::descriptor(f), WIDTH);
                c.x = f.x;
                c.y = f.y;
                c.trackId = -1;
                c.size = Kind::size(f);
                current[j].push_back(c);
            }
            grid.build();
        }

        // Frame to frame.
        if (history.size() == 2) {
            std::vector<FeatureList> &previous = history.front();
            for (std::size_t i = 0; i < n; ++i) {
                if (i >= previous.size()) continue; // camera without features last time
                match(previous[i], current[i], *frames[i], *frames[i], i, i, 1, grids[i], 1, visualization,
                    predictor);
                for (const Match &m : matches) {
                    Feature &t = trackOf(previous[i][m.first].trackId);
                    CameraFeature &b = current[i][m.second];
                    // Handing the id on to the current feature keeps the track alive for the next
                    // call and keeps the loop for new tracks from giving it a second id.
                    b.trackId = t.id;
                    t.age += 1;
                    // The second view has to be found again by the stereo step in each call.
                    // camera[1] is left as it was, so match() will pair this track only with the
                    // camera it was paired with before.
                    t.status = {{TrackStatus::TRACKED, TrackStatus::NONE}};
                    t.point = {{{b.x, b.y}, {-1, -1}}};
                    t.frameIndex = number;
                    t.extra[0] = static_cast<std::int32_t>(m.second);
                    recordObservation(b, t);
                }
            }
        }

        // New tracks.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < current[i].size(); ++k) {
                CameraFeature &c = current[i][k];
                if (c.trackId != -1) continue;
                // Ids start at 1 and are not handed out twice by one tracker, so an id still held
                // in a list cannot come to mean another track.
                const int id = nextId++;
                c.trackId = id;
                Feature f;
                f.id = id;
                f.sourceId = -1;
                f.camera = {{static_cast<std::int32_t>(i), -1}};
                f.status = {{TrackStatus::TRACKED, TrackStatus::NONE}};
                f.point = {{{c.x, c.y}, {-1, -1}}};
                f.depth = -1;
                f.age = 1;
                f.frameIndex = number;
                f.extra = {{static_cast<std::int32_t>(k), -1}};
                Feature &inserted = tracks[id] = f;
                recordObservation(c, inserted);
            }
        }

        // Stereo.
        shuffleList(pairOrder, generator);
        for (std::size_t p : pairOrder) {
            const std::size_t a = static_cast<std::size_t>(pairs[p].firstFrameIndex);
            const std::size_t b = static_cast<std::size_t>(pairs[p].secondFrameIndex);
            // The first view must be the lower camera index and one that owns tracks. A pair with
            // first 1 and second 0 gives a = 1 and b = 0 and is used, while first 0 and second 1
            // is skipped. A negative index turns into a huge unsigned value and fails the bounds
            // here.
            if (!(b < a && b < n) || a >= frames.size()) continue;
            // Note the roles: the features of camera b are looked up in the grid of camera a, so
            // m.first belongs to b and m.second to a.
            match(current[b], current[a], *frames[b], *frames[a], b, a, 0, grids[a], 2, visualization, predictor);
            const bool draw = visualization && pt.displayStereoEpipolarCurves == 1 && b == 0 && a == 1;
            if (draw) {
                firstPixels.clear();
                secondPixels.clear();
            }
            for (const Match &m : matches) {
                const CameraFeature &fa = current[b][m.first];
                const CameraFeature &fb = current[a][m.second];
                // Only the track of the first view gains the second point. The feature in camera a
                // keeps its own trackId, and with it any track it has there.
                Feature &t = trackOf(fa.trackId);
                t.camera[1] = static_cast<std::int32_t>(a);
                t.status[1] = TrackStatus::TRACKED;
                t.point[1] = {fb.x, fb.y};
                t.extra[1] = static_cast<std::int32_t>(m.second);
                // Records the track again, now with two views. The newer observation replaces the
                // one made earlier in this call as the one the output uses.
                recordObservation(fb, t);
                if (draw) {
                    firstPixels.push_back({fa.x, fa.y});
                    secondPixels.push_back({fb.x, fb.y});
                }
            }
            if (draw) {
                epipolarCurves(firstPixels, secondPixels, *frames[b], *frames[a], {}, *visualization,
                    static_cast<float>(parameters.odometry.minTriangulationDistance));
            }
        }

        // Has to come before the output loop, which leaves out tracks by the status that rejection
        // and culling write.
        rejectAndCull(frames, number, visualization);

        // Output.
        output.tracks.clear();
        output.store.clear();
        publishList.clear();
        const bool publish = debugPublisher && pt.publishTracks;
        for (const auto &entry : tracks) {
            const Feature &t = entry.second;
            if (t.frameIndex < number) continue;
            // Added before the status test below, so the debug publisher also receives tracks that
            // were rejected or culled in this call.
            if (publish) publishList.push_back(t);
            if (!trackedView(t.status[0])) continue;
            const auto found = observationIndex.find(t.id);
            if (found == observationIndex.end()) continue;
            output.tracks.push_back(t);
            // The working store also holds observations of dropped tracks and the superseded ones
            // of stereo tracks. Copying just the current one, right after its track is pushed,
            // keeps entry and track numbers equal, so the push and addObservation() must stay
            // paired.
            const auto views = store.observation(found->second);
            slam::DescriptorObservationStore::Entry copied;
            for (std::size_t v = 0; v < 2; ++v) {
                if (views[v]) copied[v] = output.store.addKeyPoint(*views[v]->record, views[v]->descriptor, WIDTH);
            }
            output.store.addObservation(copied);
        }
        if (publish) debugPublisher->publishTracks(publishList);
        const long long trail = parameters.odometry.cameraTrailLength;
        for (auto it = tracks.begin(); it != tracks.end();) {
            // Rejected and culled tracks stay in the map until this limit too. With a trail of 20
            // and number 50, a track last seen at 29 is erased (21 > 20) and one seen at 30 stays.
            if (static_cast<long long>(number) - it->second.frameIndex > trail) {
                it = tracks.erase(it);
            } else {
                ++it;
            }
        }
        // Must be set last: during the next call it tells rejectAndCull() which number the
        // preceding frame set had.
        lastNumber = number;
    }

private:
    // Throws for an unknown id, where operator[] would quietly insert an empty track.
    Feature &trackOf(int id) {
        const auto found = tracks.find(id);
        if (found == tracks.end()) throw std::out_of_range("invalid map<K, T> key");
        return found->second;
    }

    // Candidate matches of list a (in frame fa) to list b (in frame fb) near
    // the predicted pixels, each feature used at most once, best score first.
    void match(const FeatureList &a, const FeatureList &b, const FrameImpl &fa, const FrameImpl &fb,
        std::size_t cameraA, std::size_t cameraB, int temporal, const util::FeatureGrid &grid, int mode,
        odometry::FrameVisualization *visualization, const FlowPredictor &predictor) {
        const odometry::ParametersTracker &pt = parameters.tracker;
        matches.clear();
        matcher->clear();
        const int width = fa.getImageWidth();
        const int height = fa.getImageHeight();
        // Pixel limits are given for a shorter image side of 720 and scaled from there. For a 1920
        // by 1440 image s is 2, and a threshold of 3 becomes 6 pixels.
        const float side = static_cast<float>(std::min(width, height));
        const float s = side / 720.0f;
        const float epipolarThreshold = side * pt.stereoEpipolarThreshold / 720.0f;
        const bool crossCamera = cameraA != cameraB && temporal == 0;
        const bool epipolar = crossCamera && pt.stereoEpipolarThreshold > 0;
        // Limit on the descriptor distance as a fraction of all bits, the same unit as d below.
        const float relative = parameters.slam.reprojectionMaxDescriptorDistance;

        predictionPoints.clear();
        predictionIds.clear();
        for (const CameraFeature &f : a) {
            predictionPoints.push_back({f.x, f.y});
            predictionIds.push_back(f.trackId);
        }
        predicted.clear();
        predictor(predictionPoints, predictionIds, fa, fb, temporal, 0, predicted);
        // The loops below index predicted in step with a, so a shorter result would be read out of
        // bounds.
        if (predicted.size() != a.size()) util::throwError("Flow prediction returned a wrong number of points");
        // The mode is 1 for frame-to-frame matching and 2 for stereo, and display is on for one of
        // them at a time. Predictions are filed by track id under the camera they fall in. track()
        // sized the list beforehand, so at() finds its entry.
        if (visualization && pt.displayOpticalFlow == mode) {
            auto &map = visualization->flowPredictions.at(mode == 1 ? cameraA : cameraB);
            for (std::size_t j = 0; j < a.size(); ++j) map[a[j].trackId] = predicted[j];
        }

        Eigen::Matrix4d aToB = Eigen::Matrix4d::Identity();
        // Read from right to left: the inverse takes a point from camera a to the IMU, and the
        // other transform takes it on into camera b.
        if (epipolar) aToB = fb.getImuToCamera() * fa.getImuToCamera().inverse();
        for (std::size_t j = 0; j < a.size(); ++j) {
            const auto found = tracks.find(a[j].trackId);
            // A feature can outlive its track, which the trail limit may have erased. Skipping it
            // here is also what makes sure that trackOf() finds the track of each match in the
            // callers.
            if (found == tracks.end()) continue;
            const Feature &t = found->second;
            // A track has room for one second view. Once camera[1] is set, pairs with other
            // cameras pass the track by.
            if (crossCamera && t.camera[1] != -1 && t.camera[1] != static_cast<std::int32_t>(cameraB)) continue;
            const Feature::Point p = predicted[j];
            // Comparisons with NaN are false, so writing the test as a negated range drops NaN
            // predictions as well as those outside.
            if (!(p.x >= 0 && p.x < static_cast<float>(width) && p.y >= 0 && p.y < static_cast<float>(height))) {
                continue;
            }
            if (epipolar) {
                // Computed once per feature and then tested against all its candidates. An empty
                // curve leaves nothing to be near to, so the feature gets no match.
                epipolarCurve({a[j].x, a[j].y}, *fa.camera, *fb.camera, aToB, curve,
                    static_cast<float>(parameters.odometry.minTriangulationDistance));
                if (curve.empty()) continue;
            }
            grid.findNeighbors(p.x, p.y, candidates);
            for (const util::FeatureGrid::Item c : candidates) {
                const CameraFeature &fc = b.at(c);
                const float d = static_cast<float>(slam::hammingDistance(
                                    a[j].descriptor.data(), fc.descriptor.data(), WIDTH / 8)) / BITS;
                // The limit applies to the descriptor distance alone. The pixel and size terms
                // added below change the ranking but cannot rule a candidate out.
                if (d > relative) continue;
                if (epipolar && !isNearPolyline({fc.x, fc.y}, curve, epipolarThreshold)) {
                    if (visualization && pt.displayStereoEpipolarCurves == 3) {
                        visualization->epipolarFailureFirstPoints.push_back({a[j].x, a[j].y});
                        visualization->epipolarFailureSecondPoints.push_back({fc.x, fc.y});
                        visualization->epipolarFailureCurves.push_back(curve);
                    }
                    continue;
                }
                double score = d;
                // Distance from the prediction, in pixels at the 720 scale. With d = 0.1, a weight
                // of 0.01, 10 pixels of offset and s = 2, the score becomes 0.1 + 0.01 * 5 = 0.15.
                if (pt.descriptorMatchPixelWeight > 0) {
                    const double dx = double(p.x) - fc.x;
                    const double dy = double(p.y) - fc.y;
                    score += pt.descriptorMatchPixelWeight * (std::sqrt(dx * dx + dy * dy) / s);
                }
                // Sizes of 30 and 20 give a ratio of 1.5 and add half the weight, while equal
                // sizes add nothing. Both sizes must be positive, which also keeps the division
                // from meeting zero.
                if (pt.descriptorMatchSizeWeight > 0 && a[j].size > 0 && fc.size > 0) {
                    const double larger = std::max(a[j].size, fc.size);
                    const double smaller = std::min(a[j].size, fc.size);
                    score += pt.descriptorMatchSizeWeight * (larger / smaller - 1.0);
                }
                matcher->add(cv::DMatch(static_cast<int>(j), static_cast<int>(c), -1, static_cast<float>(score)));
            }
        }
        for (const cv::DMatch &m : matcher->uniqueMatches()) {
            matches.push_back({static_cast<std::uint64_t>(m.queryIdx), static_cast<std::uint64_t>(m.trainIdx),
                m.distance});
        }
    }

    // Appends an observation with a key point for each tracked view and points observationIndex at
    // it. A repeated call for one track appends another and moves the index on, so the last call
    // wins. A track without tracked views leaves the store and the index unchanged.
    void recordObservation(const CameraFeature &f, const Feature &t) {
        slam::DescriptorObservationStore::Entry entry;
        bool any = false;
        for (std::size_t v = 0; v < 2; ++v) {
            if (!trackedView(t.status[v])) continue;
            slam::DescriptorKeyPointRecord record;
            // Index and position stay zero in these records. The pixel positions travel in the
            // point array of the track.
            record.index = 0;
            record.x = 0;
            record.y = 0;
            record.size = f.size > 0 ? f.size : 1.0f;
            record.angle = -1.0f;
            entry[v] = store.addKeyPoint(record, f.descriptor.data(), WIDTH);
            any = true;
        }
        if (!any) return;
        store.addObservation(entry);
        observationIndex[t.id] = store.observationCount() - 1;
    }

    // Works on copies of the tracks seen in both this and the previous call, held in two lists
    // where entry k is the same track. Verdicts are carried back to the map by id, then the budget
    // is applied, and last the removed ids are struck from the current lists. Tracks started in
    // this call have no reference and skip the masks and RANSAC.
    void rejectAndCull(const std::vector<FrameImpl *> &frames, int number,
        odometry::FrameVisualization *visualization) {
        currentCopies.clear();
        referenceCopies.clear();
        for (const auto &entry : tracks) {
            if (entry.second.frameIndex != number) continue;
            const auto before = previousTracks.find(entry.first);
            if (before == previousTracks.end() || before->second.frameIndex != lastNumber) continue;
            currentCopies.push_back(entry.second);
            referenceCopies.push_back(before->second);
        }
        constFrames.assign(frames.begin(), frames.end());
        applyTrackerMasks(constFrames, currentCopies, maskCache, parameters);
        // Identity map, since the two copies are already aligned entry by entry.
        indexMap.clear();
        for (std::size_t k = 0; k < currentCopies.size(); ++k) indexMap.push_back(k);
        // Built on first use and kept for later calls.
        if (!ransac) ransac = RansacPipeline::build(parameters);
        ransac->rejectOutliers(referenceCopies, currentCopies, indexMap, frames, frames, pairs, nullptr);

        removals.clear();
        for (const Feature &c : currentCopies) {
            for (std::size_t v = 0; v < 2; ++v) {
                if (c.status[v] != TrackStatus::RANSAC && c.status[v] != TrackStatus::MASKED) continue;
                trackOf(c.id).status[v] = c.status[v];
                // A verdict in either view is enough to end the track: with its feature gone from
                // the list, the next call has nothing to continue it from.
                removals.insert(c.id);
            }
        }
        if (visualization && parameters.tracker.displayOpticalFlow != 0) {
            visualization->previousTracks = referenceCopies;
            visualization->currentTracks = currentCopies;
        }
        // Runs after the verdicts are written back, so the counts are based on the updated
        // statuses.
        if (budget >= 0) {
            if (odometryFlag == 1) {
                cullOdometry(frames, number);
            } else {
                cullSlam(number);
            }
        }
        if (!removals.empty()) {
            for (FeatureList &list : history.back()) {
                list.erase(std::remove_if(list.begin(), list.end(),
                               [this](const CameraFeature &f) { return removals.count(f.trackId) > 0; }),
                    list.end());
            }
        }
    }

    // Share of the budget that tracks with a single view may fill. Overlap mode 1 gives them all
    // of it.
    float monoFraction() const {
        return parameters.tracker.cameraOverlapMode == 1 ? 1.0f : parameters.tracker.descriptorMonoTrackShare;
    }

    // Marks the track but leaves it in the map, where the trail limit erases it later. The entry
    // in removals is what stops it from being continued.
    void cull(int id) {
        Feature &t = trackOf(id);
        t.status = {{TrackStatus::CULLED, TrackStatus::CULLED}};
        removals.insert(id);
    }

    // Thins tracks evenly over the image, single-view tracks in pass 1 and stereo tracks in pass
    // 2. The fullest grid cells give up tracks first, and within a cell the youngest go first.
    void cullOdometry(const std::vector<FrameImpl *> &frames, int number) {
        if (frames.empty()) return;
        cullingGrid.reset(frames[0]->getImageWidth(), frames[0]->getImageHeight(),
            parameters.tracker.descriptorTrackGridRatio);
        const std::size_t cells = cullingGrid.cellCount();
        // One bucket per camera and cell, at index camera * cells + cell. The grid is laid out for
        // the size of frame 0 and used for all cameras.
        buckets.resize(cells * frames.size());
        long long kept = 0;
        for (int pass = 1; pass <= 2; ++pass) {
            for (auto &bucket : buckets) bucket.clear();
            cullingGrid.reset(frames[0]->getImageWidth(), frames[0]->getImageHeight(),
                parameters.tracker.descriptorTrackGridRatio);
            long long count = 0;
            for (const auto &entry : tracks) {
                const Feature &t = entry.second;
                if (t.id < 0 || t.frameIndex < number || t.camera[0] < 0 || !trackedView(t.status[0])) continue;
                if (trackedView(t.status[1]) != (pass == 2)) continue;
                if (static_cast<std::size_t>(t.camera[0]) >= frames.size()) continue;
                const std::size_t cell = cullingGrid.add(t.point[0].x, t.point[0].y, 0);
                buckets[static_cast<std::size_t>(t.camera[0]) * cells + cell].push_back(
                    {static_cast<std::int64_t>(t.age), t.id});
                ++count;
            }
            long long remove;
            if (pass == 1) {
                // With a budget of 100 and a share of 0.25 the quota is 25. Of 40 single-view
                // tracks 15 go and kept is 25, so 90 stereo tracks lose 90 - 100 + 25 = 15. With
                // only 10 single-view tracks kept is 10, and the 90 stereo tracks all fit: the
                // unused share passes to stereo.
                const long long quota = static_cast<long long>(static_cast<float>(budget) * monoFraction());
                remove = count - quota;
                kept = remove < 0 ? count : quota;
            } else {
                remove = count - budget + kept;
            }
            if (remove <= 0) continue;
            // All tracks of this pass have to go, so no choice between cells is needed. From here
            // on remove < count, which means the buckets hold enough tracks for the loop below.
            if (remove >= count) {
                for (const auto &bucket : buckets) {
                    for (const auto &e : bucket) cull(e.second);
                }
                continue;
            }
            bucketOrder.clear();
            for (std::size_t k = 0; k < buckets.size(); ++k) bucketOrder.push_back({buckets[k].size(), k});
            // Shuffled before a stable sort so that buckets of equal size keep a random order.
            // Otherwise ties would fall on the low cell indices each time.
            shuffleList(bucketOrder, generator);
            std::stable_sort(bucketOrder.begin(), bucketOrder.end(),
                [](const std::pair<std::size_t, std::size_t> &x, const std::pair<std::size_t, std::size_t> &y) {
                    return x.first > y.first;
                });
            for (auto &bucket : buckets) {
                // Oldest first, so that pop_back() takes the youngest. Tracks of one age are in id
                // order from the map, which puts the newest id at the back.
                std::stable_sort(bucket.begin(), bucket.end(),
                    [](const std::pair<std::int64_t, int> &x, const std::pair<std::int64_t, int> &y) {
                        return x.first > y.first;
                    });
            }
            long long culled = 0;
            while (culled < remove) {
                // Buckets of the current largest size m form the front of bucketOrder, and each
                // round takes one track from each of them. Sizes 5, 3, 3 with 4 to remove go 4, 3,
                // 3, then 3, 3, 3, then 2, 2, 3. Sizes are read from the buckets because those
                // stored in bucketOrder are not updated.
                const std::size_t m = buckets[bucketOrder.front().second].size();
                if (m == 0) {
                    util::warn("Track culling removed too much.");
                    break;
                }
                for (const auto &o : bucketOrder) {
                    auto &bucket = buckets[o.second];
                    if (bucket.size() != m || culled >= remove) break;
                    cull(bucket.back().second);
                    bucket.pop_back();
                    ++culled;
                }
            }
            if (culled != remove) util::warn("Track culling did not remove correct number of tracks.");
        }
    }

    // Applies the same split of the budget as cullOdometry() but ignores where the tracks lie in
    // the image.
    void cullSlam(int number) {
        std::vector<std::pair<std::int64_t, int>> single;
        std::vector<std::pair<std::int64_t, int>> stereo;
        for (const auto &entry : tracks) {
            const Feature &t = entry.second;
            if (t.frameIndex < number || !trackedView(t.status[0])) continue;
            (trackedView(t.status[1]) ? stereo : single).push_back({static_cast<std::int64_t>(t.age), t.id});
        }
        const long long quota = static_cast<long long>(static_cast<float>(budget) * monoFraction());
        const long long size1 = static_cast<long long>(single.size());
        const long long size2 = static_cast<long long>(stereo.size());
        // Clamped at zero so that a shortfall of single-view tracks does not count as a removal.
        // With a budget of 50, a quota of 25, 10 single and 60 stereo tracks, no single one goes
        // and 10 + 60 - 50 = 20 stereo ones do, leaving 50.
        const long long removedMono = std::max(size1 - quota, 0LL);
        const long long counts[2] = {size1 - quota, size1 - removedMono + size2 - budget};
        std::vector<std::pair<std::int64_t, int>> *lists[2] = {&single, &stereo};
        for (int pass = 0; pass < 2; ++pass) {
            const long long h = counts[pass];
            if (h <= 0) continue;
            auto &list = *lists[pass];
            // The shuffle followed by a stable sort by age makes the choice among tracks of equal
            // age random. The youngest come first and are the ones culled.
            shuffleList(list, generator);
            std::stable_sort(list.begin(), list.end(),
                [](const std::pair<std::int64_t, int> &x, const std::pair<std::int64_t, int> &y) {
                    return x.first < y.first;
                });
            for (long long k = 0; k < h && k < static_cast<long long>(list.size()); ++k) {
                cull(list[static_cast<std::size_t>(k)].second);
            }
        }
    }

    const odometry::Parameters &parameters;
    std::unique_ptr<RansacPipeline> ransac;
    std::unique_ptr<util::UniqueMatcher> matcher;
    std::vector<OverlapRect> pairs;
    std::vector<std::size_t> pairOrder;
    int odometryFlag;
    int budget;
    std::mt19937 generator;
    // At most two entries: the last one belongs to the current call, and the one before it to the
    // previous call. Each is indexed by camera.
    std::vector<std::vector<FeatureList>> history;
    std::vector<util::FeatureGrid> grids;
    int nextId = 1;
    std::map<int, Feature> tracks;
    std::map<int, Feature> previousTracks;
    std::map<int, std::size_t> observationIndex;
    slam::DescriptorObservationStore store;
    // From here to curve are work buffers that match() refills. They are members so that their
    // memory is reused between calls, and their contents mean nothing outside one.
    std::vector<Feature::Point> predictionPoints;
    std::vector<int> predictionIds;
    std::vector<Feature::Point> predicted;
    std::vector<util::FeatureGrid::Item> candidates;
    std::vector<Feature::Point> curve;
    std::vector<Match> matches;
    std::vector<std::vector<std::pair<std::int64_t, int>>> buckets;
    std::vector<std::pair<std::size_t, std::size_t>> bucketOrder;
    util::FeatureGrid cullingGrid;
    std::vector<Feature> currentCopies;
    std::vector<Feature> referenceCopies;
    std::vector<std::uint64_t> indexMap;
    std::vector<Feature> publishList;
    std::vector<const Frame *> constFrames;
    std::vector<Feature::Point> firstPixels;
    std::vector<Feature::Point> secondPixels;
    // Ids rejected or culled in the current call, cleared at each rejectAndCull().
    std::unordered_set<int> removals;
    int lastNumber = -1;
    MaskCache maskCache;
    odometry::DebugPublisher *debugPublisher = nullptr;
};

} // namespace

// The kind is fixed for the life of the tracker, and a value other than these two throws.
std::unique_ptr<DescriptorTracker> DescriptorTracker::build(int kind, bool odometry,
    const std::vector<OverlapRect> &cameraPairs, const odometry::Parameters &parameters) {
    if (kind == FRAME_DESCRIPTORS_ORB) {
        return std::make_unique<DescriptorTrackerImpl<OrbKind>>(odometry, cameraPairs, parameters);
    }
    if (kind == FRAME_DESCRIPTORS_FREAK) {
        return std::make_unique<DescriptorTrackerImpl<FreakKind>>(odometry, cameraPairs, parameters);
    }
    util::throwError("Unknown FrameDescriptorKind.");
}

} // namespace tracker
} // namespace kelvaro
