/*
 * Follows features over time within each camera and then matches them between cameras whose images
 * overlap. Tracking copies the previous records, moves their first view by optical flow and resets
 * the second view, which the stereo step then fills again; detection creates single-view records
 * and sends them through the same stereo step. The current frames and the work lists are members
 * shared by these steps, so the frames must be fetched before stereo matching runs. One random
 * generator, advanced on each tracking or detection call, sets the order in which overlap
 * rectangles are tried.
 */
#include "tracker/tracker_multi.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/epipolar_check.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/subpixel_adjuster.hpp"
#include "tracker/track_shuffle.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

TrackerMulti::~TrackerMulti() = default;

namespace {

constexpr int TRACKED = static_cast<int>(TrackStatus::TRACKED);

bool tracked(TrackStatus status) { return isTracked(status); }

// The scratch lists and the generator are changed by each public operation, so calls on one
// instance must not overlap in time.
class TrackerMultiImpl : public TrackerMulti {
public:
    TrackerMultiImpl(const FrameSet &frameSet, const std::vector<OverlapRect> *overlapRectangles,
        const odometry::Parameters &parameters)
        : parameters(parameters),
          generator(static_cast<std::uint32_t>(parameters.odometry.randomGeneratorSeed)),
          overlapRectangles(overlapRectangles),
          opticalFlow(OpticalFlow::build(parameters.tracker)),
          pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)) {
        KELVARO_ASSERT(overlapRectangles, 131);
        overlapOrder.resize(overlapRectangles->size());
        // Holds indices into the overlap rectangles. The list is sized once, so rectangles added
        // to the vector later would not be visited, and shrinking it would make the checked access
        // in stereoStep throw.
        std::iota(overlapOrder.begin(), overlapOrder.end(), 0);
        frameSet.getTrackerFrames(currentFrames);
        detectors.resize(currentFrames.size());
        if (parameters.tracker.subPixelIterations >= 1) {
            subPixelAdjuster = SubPixelAdjuster::build(parameters.tracker);
        }
    }

    void track(const Tracker::Input &input, const FrameSets &previousFrameSets,
        const TrackLists &previousTracks, std::vector<Feature> &tracks, IndexMaps &indexMaps,
        odometry::FrameVisualization *visualization) override {
        tracks.clear();
        input.frameSet->getTrackerFrames(currentFrames);
        const std::size_t n = currentFrames.size();
        if (visualization) {
            visualization->flowPredictions.resize(n);
            visualization->debugImages.resize(n);
        }
        for (std::size_t j = 0; j < n; ++j) {
            const std::shared_ptr<const FrameSet> &previousSet = previousFrameSets.at(j);
            const std::vector<Feature> &previous = previousTracks.at(j);
            // A camera skipped here adds no tracks and leaves its index map as it came; stereoStep
            // passes over maps that are empty.
            if (!previousSet) continue;
            previousSet->getTrackerFrames(previousFrames);
            // A previous frame set with fewer frames has no frame j.
            FrameImpl *previousFrame = j < previousFrames.size() ? previousFrames[j] : nullptr;
            FrameImpl *currentFrame = currentFrames[j];
            if (!previousFrame || !currentFrame) continue;
            ensurePyramids(*previousFrame, *currentFrame, j, j);

            clearWorkLists();
            // Records of earlier cameras come first. If camera 0 added 50 tracks, flow result 3 of
            // camera 1 belongs to tracks[53].
            const std::size_t base = tracks.size();
            std::vector<std::uint64_t> &indexMap = indexMaps.at(j);
            // Copies all previous records, whatever their status, so that entry k of the index map
            // stands for previous[k]. Entries are appended, so the map has to arrive empty for
            // this to hold.
            for (const Feature &record : previous) {
                indexMap.push_back(tracks.size());
                trackIds.push_back(record.id);
                sourcePoints.push_back(record.point[0]);
                tracks.push_back(record);
            }
            OpticalFlowPass pass{sourcePoints, targetPoints, trackIds, firstStatuses, previousFrame,
                currentFrame, 1, 0, *opticalFlow, input.predictor, &parameters.tracker, 1, visualization};
            pass.run();
            for (std::size_t t = 0; t < sourcePoints.size(); ++t) {
                Feature &record = tracks[base + t];
                record.status[0] = static_cast<TrackStatus>(firstStatuses[t]);
                // The second view is cleared but camera[1] keeps its old value. stereoStep relies
                // on that to match the track into the same partner camera as before.
                record.status[1] = TrackStatus::NONE;
                record.point[0] = targetPoints[t];
                record.point[1] = {-1, -1};
            }
        }
        stereoStep(tracks, &previousTracks, &indexMaps, input.predictor, visualization);
    }

    void detectNewFeatures(const Tracker::Input &input, const TrackLists &previousTracks,
        std::vector<Feature> &newFeatures, int maskRadius, odometry::FrameVisualization *visualization) override {
        newFeatures.clear();
        detectPerCamera(input, previousTracks, maskRadius, visualization, &newFeatures);
        // Uses the currentFrames that detectPerCamera has just fetched. The null previous tracks
        // tell stereoStep that these are new records, which also turns off the promotion of
        // regained views.
        stereoStep(newFeatures, nullptr, nullptr, input.predictor, nullptr);
    }

    std::size_t skipNewFeatures(const Tracker::Input &input, const TrackLists &previousTracks, int maskRadius,
        odometry::FrameVisualization *visualization) override {
        const std::size_t count = detectPerCamera(input, previousTracks, maskRadius, visualization, nullptr);
        // The stereo step would have drawn its rectangle order.
        shuffleList(overlapOrder, generator);
        return count;
    }

private:
    // Runs each camera's detector; appends a record per corner to `records`
    // unless it is null. Returns the number of corners.
    std::size_t detectPerCamera(const Tracker::Input &input, const TrackLists &previousTracks, int maskRadius,
        odometry::FrameVisualization *visualization, std::vector<Feature> *records) {
        input.frameSet->getTrackerFrames(currentFrames);
        std::size_t count = 0;
        for (std::size_t i = 0; i < currentFrames.size(); ++i) {
            FrameImpl *frame = currentFrames[i];
            if (!frame) continue;
            existingPoints.clear();
            for (const Feature &record : previousTracks.at(i)) {
                // Lost tracks are left out, so their last positions do not keep new corners away.
                if (record.camera[0] == static_cast<int>(i) && tracked(record.status[0])) {
                    existingPoints.push_back(record.point[0]);
                }
            }
            if (i >= detectors.size()) detectors.resize(i + 1);
            // Built at the first detection with a frame for this camera and then kept, so the
            // image size and the overlap rectangles of that moment stay fixed in its mask.
            if (!detectors[i]) detectors[i] = buildDetector(*frame, i);
            KELVARO_ASSERT(frame->bitmap, 132);
            detectors[i]->detect(*frame->bitmap, targetPoints, existingPoints, maskRadius, visualization);
            // targetPoints serves as the corner list here and is not cleared between cameras, so
            // the count depends on detect replacing its contents.
            count += targetPoints.size();
            // Skipped calls need just the count, and sub-pixel adjustment is left to the path that
            // builds records.
            if (!records) continue;
            if (subPixelAdjuster) subPixelAdjuster->adjust(frame->bitmap->asMat(), targetPoints);
            for (const Feature::Point &p : targetPoints) {
                Feature record;
                // A partner of -1 lets stereoStep try any overlapping camera. If none is tried, it
                // also keeps the record as a single-view track.
                record.camera = {static_cast<std::int32_t>(i), -1};
                record.status = {TrackStatus::TRACKED, TrackStatus::NONE};
                record.point[0] = p;
                records->push_back(record);
            }
        }
        return count;
    }

    void clearWorkLists() {
        trackIds.clear();
        positions.clear();
        sourcePoints.clear();
        targetPoints.clear();
        firstStatuses.clear();
        secondStatuses.clear();
    }

    // Optical flow needs both images at the same size: a camera that changes
    // its resolution mid-session, or a camera pair of different resolutions,
    // is an input error (reported here rather than as a flow assertion).
    void ensurePyramids(FrameImpl &source, FrameImpl &target, std::size_t sourceCamera, std::size_t targetCamera) {
        if (!source.bitmap) util::throwErrorf("Frame of camera %zu has no image", sourceCamera);
        if (!target.bitmap) util::throwErrorf("Frame of camera %zu has no image", targetCamera);
        const cv::Mat &a = source.bitmap->asMat();
        const cv::Mat &b = target.bitmap->asMat();
        if (a.size() != b.size()) {
            if (sourceCamera == targetCamera) {
                util::throwErrorf("Image size of camera %zu changed from %d x %d to %d x %d", sourceCamera,
                    a.cols, a.rows, b.cols, b.rows);
            }
            util::throwErrorf("Cameras %zu (%d x %d) and %zu (%d x %d) overlap but differ in image size",
                sourceCamera, a.cols, a.rows, targetCamera, b.cols, b.rows);
        }
        // Reached after the image and size checks, so a rejected pair throws before any pyramid
        // work is done.
        source.ensurePyramid(*pyramidFactory);
        target.ensurePyramid(*pyramidFactory);
    }

    // The detection mask of camera i leaves out what a lower-numbered camera
    // already covers; rectangles are clipped to the image.
    std::unique_ptr<FeatureDetector> buildDetector(const FrameImpl &frame, std::size_t i) {
        const int width = frame.getImageWidth();
        const int height = frame.getImageHeight();
        cv::Mat mask(height, width, CV_8UC1, cv::Scalar(1));
        for (const OverlapRect &rect : *overlapRectangles) {
            // Masking uses rectangles whose second index is not below the first, whereas
            // stereoStep matches those whose first index is not below the second. Thus (0, 1)
            // blanks part of camera 1, and (1, 0) matches corners found in camera 0 into camera 1.
            if (rect.secondFrameIndex != i || rect.secondFrameIndex < rect.firstFrameIndex) continue;
            if (!(std::isfinite(rect.x0) && std::isfinite(rect.y0) && std::isfinite(rect.x1) &&
                    std::isfinite(rect.y1))) {
                continue;
            }
            // Clamping keeps the float conversion within int range, and position plus size stays
            // at most 2e9, which still fits an int when the rectangles are intersected.
            const auto toInt = [](float v) { return static_cast<int>(std::max(-1e9f, std::min(1e9f, v))); };
            // Position and size are truncated separately: x0 = 10.6 and x1 = 20.4 give x = 10 and
            // width 9, so columns 10 to 18 are blanked.
            const cv::Rect area(toInt(rect.x0), toInt(rect.y0), toInt(rect.x1 - rect.x0), toInt(rect.y1 - rect.y0));
            if (area.width <= 0 || area.height <= 0) continue;
            const cv::Rect clipped = area & cv::Rect(0, 0, width, height);
            // The sub-matrix shares its pixels with mask, so this writes into the full mask; 0
            // excludes a pixel from detection.
            if (!clipped.empty()) mask(clipped).setTo(0);
        }
        return FeatureDetector::build(width, height, parameters.tracker, &mask, i);
    }

    // Matches single-view tracks of camera B into camera A for the overlap
    // rectangles (A, B) with A >= B, bounded by the rectangle (in B's pixels).
    void stereoStep(std::vector<Feature> &tracks, const TrackLists *previousTracks, IndexMaps *indexMaps,
        const FlowPredictor *predictor, odometry::FrameVisualization *visualization) {
        // The order matters when a track has several possible partners. The first rectangle
        // processed for it sets camera[1], and from then on rectangles with another camera A pass
        // it over, even if the match failed.
        shuffleList(overlapOrder, generator);
        const bool matchingNewFeatures = !previousTracks || previousTracks->empty();
        for (std::size_t position : overlapOrder) {
            const OverlapRect &rect = overlapRectangles->at(position);
            const std::size_t a = rect.firstFrameIndex;
            const std::size_t b = rect.secondFrameIndex;
            if (a < b) continue;
            clearWorkLists();
            for (std::size_t k = 0; k < tracks.size(); ++k) {
                const Feature &record = tracks[k];
                // Takes tracks of camera B that have a live first view and no live second view, so
                // a match made by an earlier rectangle in this loop is not overwritten.
                if (record.camera[0] != static_cast<int>(b) || !tracked(record.status[0]) ||
                    tracked(record.status[1])) {
                    continue;
                }
                if (record.camera[1] != -1 && record.camera[1] != static_cast<int>(a)) continue;
                trackIds.push_back(record.id);
                // Remembers where each selected track sits: if tracks 4 and 9 are selected, result
                // 1 is written back to tracks[9].
                positions.push_back(k);
                sourcePoints.push_back(record.point[0]);
            }
            FrameImpl *frameB = currentFrames.at(b);
            FrameImpl *frameA = currentFrames.at(a);
            // Without both images the tracks stay untouched, including camera[1], so another
            // rectangle can still claim them.
            if (!frameB || !frameA) continue;
            ensurePyramids(*frameB, *frameA, b, a);
            OpticalFlowPass pass{sourcePoints, targetPoints, trackIds, secondStatuses, frameB, frameA, 0, 0,
                *opticalFlow, predictor, &parameters.tracker, matchingNewFeatures ? 0 : 2, visualization};
            pass.run();
            for (std::size_t k = 0; k < sourcePoints.size(); ++k) {
                const Feature::Point &p = sourcePoints[k];
                // Applied after the flow so that it overrides the flow's verdict. The upper bounds
                // are exclusive, and the negated form also sends NaN coordinates to RANGE.
                if (!(p.x >= rect.x0 && p.x < rect.x1 && p.y >= rect.y0 && p.y < rect.y1)) {
                    secondStatuses[k] = static_cast<int>(TrackStatus::RANGE);
                }
            }
            // The selection above admitted tracks with a live first view only, so all start as
            // TRACKED. The epipolar check receives this list too, and its content is copied back
            // to status[0] below.
            firstStatuses.assign(sourcePoints.size(), TRACKED);
            if (parameters.tracker.stereoEpipolarThreshold > 0) {
                checkEpipolarConsistency(sourcePoints, targetPoints, *frameB, *frameA, firstStatuses,
                    secondStatuses, curve, parameters, true, visualization);
            }
            for (std::size_t k = 0; k < positions.size(); ++k) {
                Feature &record = tracks[positions[k]];
                record.status[0] = static_cast<TrackStatus>(firstStatuses[k]);
                record.status[1] = static_cast<TrackStatus>(secondStatuses[k]);
                record.point[1] = targetPoints[k];
                // Stored for failed matches as well. The last loop of this method reads it to tell
                // a lost stereo match from a track that never had a partner.
                record.camera[1] = static_cast<std::int32_t>(a);
            }
        }

        // Compares with the previous frame: where the first view was live but the second was not,
        // a second view that is now TRACKED gets the promotion status. This has to run before the
        // single-view filter below, which reads the same status.
        if (!matchingNewFeatures && indexMaps) {
            // A second view regained by a track that had lost it counts only
            // when re-acquisition is allowed.
            const bool promote = parameters.tracker.useSeparateStereoObservations &&
                parameters.tracker.allowStereoReacquisition;
            const TrackStatus promotion = promote ? TrackStatus::TRACKED_PROMOTED : TrackStatus::FLOW;
            for (std::size_t i = 0; i < indexMaps->size(); ++i) {
                const std::vector<std::uint64_t> &indexMap = (*indexMaps)[i];
                if (indexMap.empty()) continue;
                const std::vector<Feature> &previous = previousTracks->at(i);
                for (std::size_t k = 0; k < previous.size(); ++k) {
                    if (!tracked(previous[k].status[0]) || tracked(previous[k].status[1])) continue;
                    // Entry k exists because track() adds one map entry per previous record; both
                    // lookups are checked and throw if the lists do not belong together.
                    Feature &record = tracks.at(indexMap.at(k));
                    if (record.status[1] == TrackStatus::TRACKED) record.status[1] = promotion;
                }
            }
        }

        if (!parameters.tracker.allowMonoTracksInStereo) {
            // Only tracks that have a partner camera can lose their stereo
            // match; a camera without any partner keeps its single-view tracks.
            for (Feature &record : tracks) {
                // The first view takes over the reason of the second: a partner view that ended as
                // RANGE makes status[0] RANGE too, which ends the whole track.
                if (record.camera[1] >= 0 && !tracked(record.status[1])) record.status[0] = record.status[1];
            }
        }
    }

    // Held by reference and read on later calls, so the caller's object must outlive the tracker.
    const odometry::Parameters &parameters;
    // Seeded once at construction; equal seeds and equal call sequences give the same rectangle
    // orders.
    std::mt19937 generator;
    const std::vector<OverlapRect> *overlapRectangles;
    std::vector<std::size_t> overlapOrder;
    std::vector<std::unique_ptr<FeatureDetector>> detectors;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;

    std::vector<FrameImpl *> previousFrames;
    std::vector<FrameImpl *> currentFrames;
    // Parallel lists, one entry per track in the current flow pass; positions is filled in the
    // stereo step alone. They are members so that their memory is reused, and their contents mean
    // nothing once the step is over.
    std::vector<int> trackIds;
    std::vector<std::size_t> positions;
    std::vector<Feature::Point> sourcePoints;
    std::vector<Feature::Point> targetPoints;
    std::vector<Feature::Point> existingPoints;
    std::vector<int> firstStatuses;
    std::vector<int> secondStatuses;
    std::vector<Feature::Point> curve;
};

} // namespace

std::unique_ptr<TrackerMulti> TrackerMulti::build(const FrameSet &frameSet,
    const std::vector<OverlapRect> *overlapRectangles, const odometry::Parameters &parameters) {
    return std::make_unique<TrackerMultiImpl>(frameSet, overlapRectangles, parameters);
}

} // namespace tracker
} // namespace kelvaro
