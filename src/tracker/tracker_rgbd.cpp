/*
 * Follows features between frames by optical flow in the image of an (image, depth) pair, then
 * computes each one's position in the depth frame's camera. `track` loads the previous tracks into
 * member vectors that are parallel by index, runs the flow, projects the results, reconciles the
 * statuses of the two views and writes them into the caller's list. `detectNewFeatures` sends
 * fresh corners through the same projection and the same record step. Both methods overwrite the
 * same member vectors, so calls on one instance must not overlap.
 */
#include "tracker/tracker_rgbd.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/subpixel_adjuster.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

// Each source point yields exactly one entry in both outputs, even on failure, so index j keeps
// meaning the same track for the callers. `target` must not be the same vector as `source`,
// because it is cleared before the source is read.
void TrackerRgbd::projectThroughDepth(const std::vector<Feature::Point> &source, std::vector<Feature::Point> &target,
    std::vector<int> &statuses, DepthFrame &depthFrame, const Camera &camera, const Eigen::Matrix4d &T) {
    target.clear();
    statuses.clear();
    for (const Feature::Point &p : source) {
        Feature::Point out = p;
        int status = static_cast<int>(TrackStatus::FLOW);
        Eigen::Vector3d point;
        if (depthFrame.getPoint(p.x, p.y, point) > 0) {
            const Eigen::Vector4d h = T * point.homogeneous();
            Eigen::Vector2d pixel;
            if (camera.rayToPixel(h.head<3>() / h(3), pixel)) {
                out = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
                status = static_cast<int>(TrackStatus::TRACKED);
            }
        }
        target.push_back(out);
        statuses.push_back(status);
    }
}

namespace {

constexpr int TRACKED_STATUS = static_cast<int>(TrackStatus::TRACKED);

bool trackedStatus(int s) { return isTracked(static_cast<TrackStatus>(s)); }

class TrackerRgbdImpl : public TrackerRgbd {
public:
    // `parameters` is kept by reference and must outlive the tracker. With `subPixelIterations`
    // below 1 there is no adjuster, and detected corners keep the positions the detector gave
    // them.
    TrackerRgbdImpl(const odometry::Parameters &parameters, bool useSecondPair)
        : parameters(parameters), opticalFlow(OpticalFlow::build(parameters.tracker)),
          pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)),
          subPixelAdjuster(parameters.tracker.subPixelIterations >= 1 ? SubPixelAdjuster::build(parameters.tracker)
                                                                      : nullptr),
          useSecondPair(useSecondPair) {}

    void track(const Tracker::Input &input, const std::shared_ptr<const FrameSet> &previousFrameSet,
        const std::vector<Feature> &previousTracks, std::vector<Feature> &tracks,
        odometry::FrameVisualization *visualization) override {
        if (!previousFrameSet) util::throwError("RGB-D tracking needs the previous frame set");
        ids.clear();
        sources[0].clear();
        sources[1].clear();
        for (const Feature &f : previousTracks) {
            ids.push_back(f.id);
            sources[0].push_back(f.point[0]);
            sources[1].push_back(f.point[1]);
        }
        // `pairOf` throws on an incomplete pair, so both frame sets are checked before any flow is
        // computed.
        const Pair previous = pairOf(*previousFrameSet);
        const Pair current = pairOf(*input.frameSet);
        previous.image->ensurePyramid(*pyramidFactory);
        current.image->ensurePyramid(*pyramidFactory);
        targets[0].clear();
        OpticalFlowPass pass{sources[0], targets[0], ids, firstStatuses, previous.image, current.image, 1, 0,
            *opticalFlow, input.predictor, &parameters.tracker, 1, visualization};
        pass.run();

        ids.clear();
        for (const Feature &f : tracks) ids.push_back(f.id);

        // The projection starts from the flowed positions in the current image, so it has to
        // follow the pass. It covers lost points too, which keeps `secondStatuses` aligned with
        // `targets[0]`.
        current.project(targets[0], targets[1], secondStatuses);

        const odometry::ParametersTracker &tp = parameters.tracker;
        if (tp.allowMonoTracksInStereo) {
            const bool accept = tp.useSeparateStereoObservations && tp.allowStereoReacquisition;
            for (std::size_t j = 0; j < previousTracks.size() && j < firstStatuses.size(); ++j) {
                const Feature &f = previousTracks[j];
                // Only tracks that had a first view but no second one are of interest here. If
                // both views now come out as TRACKED, the track has regained its second view: with
                // `accept` both statuses become TRACKED_PROMOTED, otherwise (TRACKED, TRACKED) is
                // turned back into (TRACKED, FLOW) and the track goes on with one view.
                if (!isTracked(f.status[0]) || isTracked(f.status[1])) continue;
                if (firstStatuses[j] != TRACKED_STATUS || secondStatuses[j] != TRACKED_STATUS) continue;
                if (accept) {
                    firstStatuses[j] = static_cast<int>(TrackStatus::TRACKED_PROMOTED);
                    secondStatuses[j] = static_cast<int>(TrackStatus::TRACKED_PROMOTED);
                } else {
                    secondStatuses[j] = static_cast<int>(TrackStatus::FLOW);
                }
            }
        } else {
            for (std::size_t j = 0; j < firstStatuses.size(); ++j) {
                if (trackedStatus(firstStatuses[j]) && !trackedStatus(secondStatuses[j])) {
                    // Without mono tracks a feature needs both views. Copying the failed second
                    // status over the first makes `writeRecord` see an untracked first view, so it
                    // records no second view either.
                    firstStatuses[j] = secondStatuses[j];
                }
            }
        }

        // The flow writes one status per source point; the lists are the
        // driver's copy of the previous tracks, in the same order.
        if (firstStatuses.size() != tracks.size() || targets[0].size() != tracks.size()) {
            util::throwError("RGB-D tracking: flow results do not match the tracks");
        }
        // Only points, statuses and camera indices are overwritten; the ids and other members keep
        // what the driver's copy held.
        for (std::size_t j = 0; j < firstStatuses.size(); ++j) {
            writeRecord(tracks[j], targets[0][j], firstStatuses[j], targets[1][j], secondStatuses[j]);
        }
    }

    // Replaces the content of `newFeatures` and leaves the ids at their defaults. Only the tracks
    // whose first view is still tracked are handed to the detector, together with `maskRadius`.
    void detectNewFeatures(const Tracker::Input &input, const std::vector<Feature> &previousTracks,
        std::vector<Feature> &newFeatures, int maskRadius, odometry::FrameVisualization *visualization) override {
        const Pair current = pairOf(*input.frameSet);
        newFeatures.clear();
        sources[0].clear();
        for (const Feature &f : previousTracks) {
            if (isTracked(f.status[0])) sources[0].push_back(f.point[0]);
        }
        if (visualization) visualization->debugImages.resize(2);
        if (!current.image->bitmap) util::throwError("RGB-D image frame has no bitmap");
        // The image size is known only once a frame arrives, so the detector is built on first
        // use. It is never rebuilt, so later frames are processed with a detector made for the
        // first size.
        if (!detector) {
            detector = FeatureDetector::build(current.image->getImageWidth(), current.image->getImageHeight(),
                parameters.tracker, nullptr, 0);
        }
        detector->detect(*current.image->bitmap, targets[0], sources[0], maskRadius, visualization);
        // Refinement comes before the projection, so that the depth lookup and the stored first
        // point use the same adjusted position.
        if (subPixelAdjuster) subPixelAdjuster->adjust(current.image->bitmap->asMat(), targets[0]);

        firstStatuses.assign(targets[0].size(), TRACKED_STATUS);
        current.project(targets[0], targets[1], secondStatuses);
        for (std::size_t i = 0; i < targets[0].size(); ++i) {
            // A corner without a second view is marked FLOW but still appended, so the caller has
            // to look at the status and not just at the length of the list.
            if (!parameters.tracker.allowMonoTracksInStereo && !trackedStatus(secondStatuses[i])) {
                firstStatuses[i] = static_cast<int>(TrackStatus::FLOW);
            }
            Feature f;
            writeRecord(f, targets[0][i], firstStatuses[i], targets[1][i], secondStatuses[i]);
            newFeatures.push_back(f);
        }
    }

private:
    // The frames are not owned. A pair is made afresh in each call and should not be kept after
    // it.
    struct Pair {
        FrameImpl *image = nullptr;
        FrameImpl *depth = nullptr;

        // Second views of the points; none without depth or camera.
        void project(const std::vector<Feature::Point> &source, std::vector<Feature::Point> &target,
            std::vector<int> &statuses) const {
            if (depth->depthFrame && depth->camera) {
                projectThroughDepth(source, target, statuses, *depth->depthFrame, *depth->camera, transform());
            } else {
                target = source;
                statuses.assign(source.size(), static_cast<int>(TrackStatus::FLOW));
            }
        }
        // Read from right to left: image camera to IMU, then IMU to the depth frame's camera. With
        // an identity image pose and a depth pose that shifts by (0.1, 0, 0), the point (0, 0, 2)
        // becomes (0.1, 0, 2).
        Eigen::Matrix4d transform() const { return depth->getImuToCamera() * image->getImuToCamera().inverse(); }
    };

    // The checks here let the callers use both frames and the image bitmap without null tests. The
    // depth data and its camera may still be absent, which `project` handles.
    Pair pairOf(const FrameSet &frameSet) const {
        const auto frames = useSecondPair && frameSet.hasSecondDepthPair() ? frameSet.getSecondDepthPair()
                                                                             : frameSet.getFirstDepthPair();
        Pair pair{frames.first, frames.second};
        if (!pair.image || !pair.depth) util::throwError("RGB-D tracking needs an (image, depth) frame pair");
        if (!pair.image->bitmap) util::throwError("RGB-D image frame has no bitmap");
        return pair;
    }

    // The second view is recorded only if the first is tracked. With (TRACKED, FLOW) camera 1 is
    // entered with status FLOW; with an untracked first view the status is NONE, the camera is -1
    // and `point[1]` keeps its old value.
    static void writeRecord(Feature &f, const Feature::Point &first, int firstStatus, const Feature::Point &second,
        int secondStatus) {
        f.point[0] = first;
        f.status[0] = static_cast<TrackStatus>(firstStatus);
        f.status[1] = TrackStatus::NONE;
        f.camera[0] = 0;
        f.camera[1] = -1;
        if (trackedStatus(firstStatus)) {
            f.point[1] = second;
            f.status[1] = static_cast<TrackStatus>(secondStatus);
            f.camera[1] = 1;
        }
    }

    const odometry::Parameters &parameters;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<FeatureDetector> detector;
    bool useSecondPair;
    std::vector<int> ids;
    std::vector<int> firstStatuses;
    std::vector<int> secondStatuses;
    // Index 0 is the image view, index 1 the view in the depth frame's camera.
    std::vector<Feature::Point> sources[2];
    std::vector<Feature::Point> targets[2];
};

} // namespace

std::unique_ptr<TrackerRgbd> TrackerRgbd::build(const odometry::Parameters &parameters, bool useSecondPair) {
    return std::make_unique<TrackerRgbdImpl>(parameters, useSecondPair);
}

} // namespace tracker
} // namespace kelvaro
