/*
 * Follows features through one or two images and detects new ones, with camera 0 as the first view
 * of every track. track carries the previous points into the current first image, looks for them
 * in the second image, starting either from the first image or from the second one's own past, and
 * settles both views in the statuses. detectNewFeatures does the like for freshly detected points,
 * without prediction. Both work on parallel arrays in which index i means the same track
 * throughout, and detectNewFeatures overwrites the buffers that track used.
 */
#include "tracker/tracker_legacy.hpp"

#include <stdexcept>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/epipolar.hpp"
#include "tracker/epipolar_check.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

namespace {

bool trackedStatus(int status) { return isTracked(static_cast<TrackStatus>(status)); }

// The images report statuses as int, so the enum values are kept in that form for comparing and
// storing.
constexpr int TRACKED_STATUS = static_cast<int>(TrackStatus::TRACKED);
constexpr int PROMOTED_STATUS = static_cast<int>(TrackStatus::TRACKED_PROMOTED);
constexpr int LOST_STATUS = static_cast<int>(TrackStatus::FLOW);

class TrackerLegacyImpl : public TrackerLegacy {
public:
    TrackerLegacyImpl(std::size_t cameraCount, const odometry::Parameters &parameters)
        : parameters(parameters), cameraCount(cameraCount), targetPoints(cameraCount), sourcePoints(cameraCount) {}

    void track(const Tracker::Input &input, const std::shared_ptr<const FrameSet> &previousFrameSet,
        const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
        odometry::FrameVisualization *visualization) override {
        const FrameSet &frameSet = *input.frameSet;
        Image &current1 = firstImage(frameSet);
        Image *current2 = frameSet.images[1].get();
        if (!previousFrameSet || !previousFrameSet->images[0]) util::throwError("Legacy tracker has no previous image");
        Image &previous1 = *previousFrameSet->images[0];
        const odometry::ParametersTracker &pt = parameters.tracker;

        ids.clear();
        for (auto &list : sourcePoints) list.clear();
        // ids and the point lists are filled in step, so entry i of each belongs to previous track
        // i and, at the end, to tracks[i].
        for (const Feature &f : previousTracks) {
            ids.push_back(f.id);
            // A track record has two views: a third camera is out of range.
            for (std::size_t k = 0; k < cameraCount; ++k) sourcePoints.at(k).push_back(f.point.at(k));
        }

        const FrameImpl &frame0 = frameAt(frameSet, 0);
        trackImagePoints(previous1, current1, sourcePoints.at(0), targetPoints.at(0), firstStatuses, input.predictor,
            frame0, frame0, 1, 1, visualization);

        if (current2) {
            const FrameImpl &frame1 = frameAt(frameSet, 1);
            const bool temporal = pt.trackSecondCameraTemporally;
            // By default the second image is searched from the points just found in the current
            // first image, so this depends on the call above. In temporal mode the source is the
            // second camera's own previous image and points, and frame1 stands for both ends.
            Image *source = &current1;
            const std::vector<Feature::Point> *points = &targetPoints.at(0);
            const FrameImpl *first = &frame0;
            if (temporal) {
                if (!previousFrameSet->images[1]) util::throwError("Legacy tracker has no previous second image");
                source = previousFrameSet->images[1].get();
                points = &sourcePoints.at(1);
                first = &frame1;
            }
            trackImagePoints(*source, *current2, *points, targetPoints.at(1), secondStatuses, input.predictor, *first,
                frame1, temporal ? 1 : 0, 2, visualization);

            const bool allowMono = pt.allowMonoTracksInStereo;
            if (allowMono) {
                const bool promote = pt.useSeparateStereoObservations && pt.allowStereoReacquisition;
                for (std::size_t i = 0; i < previousTracks.size(); ++i) {
                    const Feature &f = previousTracks[i];
                    // Concerns only tracks that had a first view but no second. Such a track gains
                    // a second view only if both searches succeeded and the settings allow it, and
                    // then both views are marked as promoted. Otherwise the second view is dropped
                    // even when it was found, so the track stays single-view.
                    if (!isTracked(f.status[0]) || isTracked(f.status[1])) continue;
                    if (firstStatuses.at(i) == TRACKED_STATUS && secondStatuses.at(i) == TRACKED_STATUS && promote) {
                        firstStatuses[i] = PROMOTED_STATUS;
                        secondStatuses[i] = PROMOTED_STATUS;
                    } else {
                        secondStatuses.at(i) = LOST_STATUS;
                    }
                }
            }
            // The check relates two views of the same moment. In temporal mode the source points
            // come from the previous second image, so it does not apply.
            if (pt.stereoEpipolarThreshold > 0 && source->allowsEpipolarCheck() && !temporal) {
                checkEpipolarConsistency(*points, targetPoints.at(1), frame0, frame1, firstStatuses, secondStatuses,
                    curve, parameters, allowMono, visualization);
            }
            if (visualization && pt.displayStereoEpipolarCurves == 1) {
                drawCurves(*visualization, *points, targetPoints.at(1), frame0, frame1);
            }
            if (!allowMono) {
                for (std::size_t i = 0; i < firstStatuses.size(); ++i) {
                    // Without single-view tracks, a lost second view ends the track: first TRACKED
                    // and second FLOW becomes FLOW in the first view too, which so carries the
                    // reason of the failure.
                    if (trackedStatus(firstStatuses[i]) && !trackedStatus(secondStatuses.at(i))) {
                        firstStatuses[i] = secondStatuses[i];
                    }
                }
            }
        }

        // Only points, statuses and cameras are written; id and age stay as they came in with
        // tracks, which needs an entry for each status.
        for (std::size_t i = 0; i < firstStatuses.size(); ++i) {
            Feature &f = tracks.at(i);
            f.point[0] = targetPoints[0].at(i);
            f.status = {{static_cast<TrackStatus>(firstStatuses[i]), TrackStatus::NONE}};
            f.camera = {{0, -1}};
            // A second view is recorded only beside a tracked first one; otherwise it keeps status
            // NONE and camera -1.
            if (current2 && trackedStatus(firstStatuses[i])) {
                f.point[1] = targetPoints.at(1).at(i);
                f.status[1] = static_cast<TrackStatus>(secondStatuses.at(i));
                f.camera[1] = 1;
            }
        }
    }

    void detectNewFeatures(const Tracker::Input &input, const std::vector<Feature> &previousTracks,
        std::vector<Feature> &newFeatures, int maskRadius, odometry::FrameVisualization *visualization) override {
        const FrameSet &frameSet = *input.frameSet;
        const odometry::ParametersTracker &pt = parameters.tracker;
        newFeatures.clear();
        existingPoints.clear();
        for (const Feature &f : previousTracks) {
            if (isTracked(f.status[0])) existingPoints.push_back(f.point[0]);
        }
        if (visualization) visualization->debugImages.resize(cameraCount);

        Image &current1 = firstImage(frameSet);
        Image *current2 = frameSet.images[1].get();
        std::vector<Feature::Point> &points0 = targetPoints.at(0);
        current1.detectFeatures(existingPoints, maskRadius, points0, visualization);
        // Features leave here without an id; the caller numbers the ones it accepts.
        for (const Feature::Point &p : points0) {
            Feature f;
            f.point[0] = p;
            newFeatures.push_back(f);
        }
        firstStatuses.assign(points0.size(), TRACKED_STATUS);

        if (current2) {
            const FrameImpl &frame0 = frameAt(frameSet, 0);
            const FrameImpl &frame1 = frameAt(frameSet, 1);
            std::vector<Feature::Point> &points1 = targetPoints.at(1);
            // Starts from the current first image even in temporal mode, as a new point has no
            // earlier second view. Hence the epipolar check below needs no test for that mode.
            current2->trackFeatures(current1, points0, points1, secondStatuses, false, -1);
            if (pt.stereoEpipolarThreshold > 0 && current1.allowsEpipolarCheck()) {
                checkEpipolarConsistency(points0, points1, frame0, frame1, firstStatuses, secondStatuses, curve,
                    parameters, pt.allowMonoTracksInStereo, visualization);
            }
            for (std::size_t i = 0; i < newFeatures.size(); ++i) {
                newFeatures[i].point[1] = points1.at(i);
                // Unless single views are allowed, a feature not found in the second image fails
                // as a whole, and the status loop below then gives it no second view.
                if (!pt.allowMonoTracksInStereo && !trackedStatus(secondStatuses.at(i))) firstStatuses[i] = LOST_STATUS;
            }
            if (visualization && pt.displayStereoEpipolarCurves == 2) {
                drawCurves(*visualization, points0, points1, frame0, frame1);
            }
        }

        for (std::size_t i = 0; i < newFeatures.size(); ++i) {
            Feature &f = newFeatures[i];
            f.status = {{static_cast<TrackStatus>(firstStatuses[i]), TrackStatus::NONE}};
            f.camera = {{0, -1}};
            if (current2 && trackedStatus(firstStatuses[i])) {
                f.status[1] = static_cast<TrackStatus>(secondStatuses.at(i));
                f.camera[1] = 1;
            }
        }
    }

private:
    static Image &firstImage(const FrameSet &frameSet) {
        if (!frameSet.images[0]) util::throwError("Legacy tracker input has no tracker image");
        return *frameSet.images[0];
    }

    static const FrameImpl &frameAt(const FrameSet &frameSet, std::size_t k) {
        const FrameImpl *frame = frameSet.frames.at(k).get();
        if (!frame) throw std::out_of_range("invalid vector subscript");
        return *frame;
    }

    // Prediction (when configured and the target follows image content)
    // followed by the target image's own tracking.
    void trackImagePoints(Image &source, Image &target, const std::vector<Feature::Point> &points,
        std::vector<Feature::Point> &out, std::vector<int> &statuses, const FlowPredictor *predictor,
        const FrameImpl &first, const FrameImpl &second, int temporal, int recordingKind,
        odometry::FrameVisualization *visualization) {
        bool guess = false;
        if (parameters.tracker.useOpticalFlowPrediction && predictor && *predictor && !target.isPreTracked()) {
            out.clear();
            (*predictor)(points, ids, first, second, temporal, 0, out);
            // out now holds the predictions and goes into trackFeatures with the flag set, so it
            // must not be cleared in between.
            guess = true;
            const int mode = parameters.tracker.displayOpticalFlow;
            // recordingKind is 1 for the first image and 2 for the second, so the display mode
            // picks one of the two calls: mode 2 stores only the second image's predictions, keyed
            // by track id under that frame's camera index.
            if (visualization && (mode == 1 || mode == 2) && mode == recordingKind) {
                const FrameImpl &frame = mode == 1 ? first : second;
                auto &map = visualization->flowPredictions.at(static_cast<std::size_t>(frame.getCameraIndex()));
                for (std::size_t i = 0; i < out.size() && i < ids.size(); ++i) map[ids[i]] = out[i];
            }
        }
        target.trackFeatures(source, points, out, statuses, guess, -1);
    }

    void drawCurves(odometry::FrameVisualization &visualization, const std::vector<Feature::Point> &first,
        const std::vector<Feature::Point> &second, const FrameImpl &frame0, const FrameImpl &frame1) const {
        // Reads firstStatuses as it is at the call, so the place of the call matters: track draws
        // before lost second views are passed on to the first ones, detectNewFeatures after.
        if (!frame0.camera || !frame1.camera) return;
        epipolarCurves(first, second, frame0, frame1, firstStatuses, visualization,
            static_cast<float>(parameters.odometry.minTriangulationDistance));
    }

    const odometry::Parameters &parameters;
    const std::size_t cameraCount;
    std::vector<int> ids;
    std::vector<int> firstStatuses;
    std::vector<int> secondStatuses;
    std::vector<Feature::Point> curve;
    // One list per camera, sized once in the constructor: targetPoints for the current images,
    // sourcePoints for the previous ones. A second image therefore needs a cameraCount of at least
    // 2, as at(1) throws otherwise.
    std::vector<std::vector<Feature::Point>> targetPoints;
    std::vector<std::vector<Feature::Point>> sourcePoints;
    std::vector<Feature::Point> existingPoints;
};

} // namespace

std::unique_ptr<TrackerLegacy> TrackerLegacy::build(std::size_t cameraCount, const odometry::Parameters &parameters) {
    return std::make_unique<TrackerLegacyImpl>(cameraCount, parameters);
}

} // namespace tracker
} // namespace kelvaro
