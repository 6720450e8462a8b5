/*
 * Tells new camera images from repeated ones and acts on cameras that stay frozen. The check
 * compares input images with those of the previous frame set, or tracker frames through their
 * image pyramids, and gathers one flag per camera. When no flag is set the frame set is rejected,
 * unless too much time has passed since the last one that ran through to the end. The flags of an
 * accepted set then drive per-camera timers that decide when a frozen camera loses its
 * observations.
 */
#include "odometry/session/duplicate_frame_check.hpp"

#include <vector>

#include "odometry/session/tracker_control.hpp"
#include "odometry/visual/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image.hpp"
#include "tracker/image_comparison.hpp"
#include "tracker/image_pyramid.hpp"

namespace kelvaro {
namespace odometry {
namespace {

class DuplicateFrameCheckImplementation : public DuplicateFrameCheck {
public:
    explicit DuplicateFrameCheckImplementation(const Parameters &parameters)
        : parameters(parameters), pyramidFactory(tracker::ImagePyramid::Factory::build(parameters.tracker)) {}

    bool check(std::shared_ptr<tracker::FrameSet> frameSet, TrackStore &trackStore,
        TrackerControl &trackerControl) override {
        newImage.clear();
        trackerFrames.clear();
        const auto &tp = parameters.tracker;
        if (previous && frameSet->images[0]) {
            // Input images: compare slot by slot with the previous frame set.
            const std::size_t count = previous->images[1] ? 2 : 1;
            // Cameras start out as new, so a slot missing on either side counts as a change and
            // does not hold the frame set back.
            newImage.assign(count, true);
            for (std::size_t i = 0; i < count; ++i) {
                if (!previous->images[i] || !frameSet->images[i]) continue;
                newImage[i] = frameSet->images[i]->differsFrom(*previous->images[i]);
            }
        } else {
            if (frameSet->hasPreTrackedFrame() || frameSet->hasDescriptors()) return true;
            if (previous && frameSet->hasMultiCameraFrame()) {
                frameSet->collectUsableFrames(trackerFrames);
                if (references.size() != trackerFrames.size()) {
                    // The camera count changed: nothing to compare with.
                    references.resize(trackerFrames.size());
                    return true;
                }
                newImage.assign(trackerFrames.size(), true);
                for (std::size_t i = 0; i < trackerFrames.size(); ++i) {
                    tracker::FrameImpl *frame = trackerFrames[i];
                    if (!frame || !frame->hasData || !frame->bitmap) continue;
                    frame->ensurePyramid(*pyramidFactory);
                    if (references[i]) {
                        newImage[i] = tracker::imagePyramidsDiffer(references[i]->levels(), frame->pyramid->levels(),
                            tp.duplicateImageTolerance, tp.textureThreshold, tp.duplicateCheckTexture);
                    }
                    // The reference moves only when the image differs. Small changes below the
                    // tolerance therefore add up against the same old image until they are
                    // noticed, instead of being lost from frame to frame.
                    if (newImage[i]) references[i] = frame->pyramid;
                }
            }
        }

        previous = frameSet;
        // No comparison took place, as on the first call, so there is no ground for rejecting the
        // frame set.
        if (newImage.empty()) return true;
        const double t = frameSet->time;
        if (lastNewImageTime.empty()) lastNewImageTime.assign(newImage.size(), t);
        bool any = false;
        for (bool b : newImage) any = any || b;
        if (!any) {
            const double maxGap = tp.duplicateFrameMaxGap;
            // Limits how long repeats can hold up processing. With a gap of 0.5 and the last
            // processed set at 10.0, a repeat at 10.3 is rejected and one at 10.6 passes. Marking
            // every camera as new also restarts the freeze timers below.
            if (maxGap > 0 && t - lastProcessedTime > maxGap) {
                newImage.assign(newImage.size(), true);
            } else {
                return false;
            }
        }
        if (tp.cameraFreezeTimeout >= 0) {
            for (std::size_t i = 0; i < newImage.size(); ++i) {
                // A camera that appears later starts its timer now, so it is not taken as frozen
                // at once.
                if (i >= lastNewImageTime.size()) lastNewImageTime.resize(i + 1, t);
                if (newImage[i]) {
                    lastNewImageTime[i] = t;
                } else if (t - lastNewImageTime[i] > tp.cameraFreezeTimeout) {
                    // The timer is left as it is, so this happens again on each accepted frame set
                    // until the camera delivers a new image. With a timeout of 1.0 and the last
                    // new image at 5.0, a repeat at 6.0 is tolerated and one at 6.1 is not.
                    trackStore.removeCameraObservations(static_cast<int>(i));
                    trackerControl.resetMotionReference();
                }
            }
        }
        lastProcessedTime = t;
        return true;
    }

private:
    const Parameters &parameters;
    std::shared_ptr<tracker::FrameSet> previous;
    std::vector<std::shared_ptr<tracker::ImagePyramid>> references;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    double lastProcessedTime = 0;
    std::vector<bool> newImage;
    std::vector<double> lastNewImageTime;
    std::vector<tracker::FrameImpl *> trackerFrames;
};

} // namespace

std::unique_ptr<DuplicateFrameCheck> createDuplicateFrameCheck(const Parameters &parameters) {
    return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

} // namespace odometry
} // namespace kelvaro
