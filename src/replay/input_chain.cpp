/*
 * Builds the nested filters a replayed record passes through, and adds two more on request while
 * the replay runs. A call to the head's process goes inward to the reader first, so the filter
 * wrapped earliest changes the record first and later ones see its result. The order of the
 * statements in buildInputChain is therefore the order of processing, and moving one changes what
 * the replay delivers.
 */
#include "replay/input_chain.hpp"

#include <cmath>
#include <utility>

#include "parameters/command_line_parameters.hpp"
#include "replay/input_filters.hpp"
#include "replay/replay_video_setup.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace replay {

namespace {

// The old head goes in as the new filter's inner stage before the result replaces it. The name is
// added in the same step to keep filterNames in wrapping order.
template <typename Filter, typename... Args>
void wrapChain(InputChain &chain, const char *name, Args &&...args) {
    chain.head = std::make_shared<Filter>(chain.head, std::forward<Args>(args)...);
    chain.filterNames.emplace_back(name);
}

} // namespace

InputChain buildInputChain(std::shared_ptr<odometry::InputI> reader, const CommandLineParameters &parameters,
    std::vector<int> &videoCameraIndices, std::unique_ptr<ReplayVideoSetup> videoSetup,
    const std::string &recordingFolder, std::shared_ptr<ReplayTally> tally) {
    const odometry::Parameters &p = parameters.parameters;
    const CommandLineOptions &o = parameters.options;
    const int repeatCount = p.odometry.replayRepeatCount;
    // Read now because `videoSetup` is moved into FilterReadImages below and is null afterwards.
    // Without a setup, -1 leaves FilterFrameSub out.
    const int frameStride = videoSetup ? videoSetup->frameStride : -1;

    InputChain chain;
    chain.head = std::move(reader);
    // Sits directly around the reader, so the other filters see the passes as one input. Counts of
    // 0 or below repeat without end and need the filter too.
    if (repeatCount != 1) wrapChain<FilterRepeatInput>(chain, "FilterRepeatInput", repeatCount);
    wrapChain<FilterReadImages>(
        chain, "FilterReadImages", videoCameraIndices, std::move(videoSetup), p, std::move(tally));
    if (repeatCount == 1 && !p.odometry.replayRecordedFeatures) {
        wrapChain<FilterConsecutiveCheck>(chain, "FilterConsecutiveCheck");
    }
    // Must stay outside the consecutive check: a stride of 3 keeps frames 0, 3, 6, which the check
    // would report as gaps.
    if (frameStride > 1) wrapChain<FilterFrameSub>(chain, "FilterFrameSub", frameStride);
    if (p.tracker.imuSubsampling > 1) wrapChain<FilterImuSub>(chain, "FilterImuSub", p.tracker.imuSubsampling);
    if (!p.odometry.pauseData.empty()) {
        wrapChain<FilterPauseData>(chain, "FilterPauseData", p.odometry.pauseData, p.tracker.occlusionBrightness);
    }
    // Wrapped around the pause filter, so pause intervals are matched against times not yet
    // shifted.
    if (!p.odometry.shiftTime.empty()) wrapChain<FilterShiftTime>(chain, "FilterShiftTime", p.odometry.shiftTime);
    if (!o.poseOffset.empty()) wrapChain<FilterPoseOffset>(chain, "FilterPoseOffset", o.poseOffset);
    // NaN counts as "not 0" too.
    if (!(o.headingOffset == 0.0f)) wrapChain<FilterHeadingOffset>(chain, "FilterHeadingOffset", o.headingOffset);
    if (!o.velocityOffset.empty()) wrapChain<FilterVelocityOffset>(chain, "FilterVelocityOffset", o.velocityOffset);
    if (o.runUntilSeconds > 0) wrapChain<FilterRunUntil>(chain, "FilterRunUntil", o.runUntilSeconds);
    // Both limits count from the first frames record, so running until 60 and skipping 10 leaves
    // about 50 seconds.
    if (p.odometry.skipInputSeconds > 0) {
        wrapChain<FilterSkipUntil>(chain, "FilterSkipUntil", p.odometry.skipInputSeconds);
    }
    if (o.maxFrames >= 0) wrapChain<FilterMaxFrames>(chain, "FilterMaxFrames", o.maxFrames);
    if (p.tracker.matchIntensityBlend > 0) {
        wrapChain<FilterMatchIntensities>(chain, "FilterMatchIntensities", FilterMatchIntensities::Mode::REFERENCE,
            p.tracker.matchIntensityBlend);
    }
    // The camera list is examined once, here; cameras added to it later do not bring in this
    // filter.
    if (p.tracker.useStereo && videoCameraIndices.size() >= 2 && p.tracker.matchStereoIntensities) {
        wrapChain<FilterMatchIntensities>(chain, "FilterMatchIntensities", FilterMatchIntensities::Mode::STEREO, 1.0);
    }
    // Feature detection comes after brightness matching, so ORB works on the evened-out images.
    if (p.slam.useOrbDetector) wrapChain<FilterOrbDetector>(chain, "FilterOrbDetector", p);
    if (p.slam.useFreakParser) wrapChain<FilterFreakParser>(chain, "FilterFreakParser", recordingFolder);
    if (p.slam.useFreakDetector) {
        wrapChain<FilterFreakDetector>(chain, "FilterFreakDetector", recordingFolder, p.tracker);
    }
    if (o.openvx) util::throwError("Compiled without OpenVX support.");
    if (o.openCvFrontend) util::throwError("Compiled without OpenCV frontend support.");
    // Placed after the feature filters, which still get the images this one removes.
    if (o.keyframeBitmapFilter > 1) {
        wrapChain<FilterKeyframeBitmaps>(chain, "FilterKeyframeBitmaps", o.keyframeBitmapFilter);
    }
    if (o.recordingInitSeconds >= 0) {
        wrapChain<FilterRecordingInitTiming>(chain, "FilterRecordingInitTiming", o.recordingInitSeconds,
            o.recordingInitUseVelocity, o.recordingInitUseOrientation);
    }
    return chain;
}

bool triggerInputFilter(int kind, float occlusionScale, std::shared_ptr<odometry::InputFilter> &head,
    std::shared_ptr<odometry::InputFilter> &gnssPauseFilter, std::shared_ptr<odometry::InputFilter> &occlusionFilter) {
    if (kind == 0) {
        if (!gnssPauseFilter) {
            // The new filter becomes the outermost stage, so the caller must go on with the
            // updated `head`. It stays in the chain when toggled off, and the next request reuses
            // it.
            gnssPauseFilter = std::make_shared<InputFilterGnssPauseImpl>(head);
            head = gnssPauseFilter;
        }
        return static_cast<odometry::InputFilterGnssPause &>(*gnssPauseFilter).toggle();
    }
    if (kind == 1) {
        if (!occlusionFilter) {
            // The scale is taken on the first request; later calls only toggle and ignore
            // `occlusionScale`.
            occlusionFilter = std::make_shared<InputFilterSimulatedOcclusionImpl>(head, occlusionScale);
            head = occlusionFilter;
        }
        return static_cast<odometry::InputFilterSimulatedOcclusion &>(*occlusionFilter).toggle();
    }
    return false;
}

} // namespace replay
} // namespace kelvaro
