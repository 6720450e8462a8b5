/*
 * Builds, copies and reads the records a map stores, and carries out two larger operations on
 * them. Links and priors are made by one function per kind, which sets the kind and its own fields
 * and leaves the rest at their defaults. An observation with a depth can be turned into a map
 * position, and two consecutive links can be merged into one, which also removes the keyframe
 * between them.
 */
#include "slam/map/map_records.hpp"

#include <cmath>
#include <utility>

#include "slam/map/map.hpp"
#include "util/error.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace slam {

void resetKeyFrameReferences(KeyFrame &keyFrame) {
    keyFrame.previous = nullptr;
    keyFrame.pointCloud.reset();
}

// Copies previous as well, which still points at the source's predecessor; a copy meant for
// another map must replace it, as addMissingFrom does.
void copyKeyFrameRecord(const KeyFrame &source, KeyFrame &target) { target = source; }

void copyMapPointPosition(const MapPoint &source, MapPoint &target) {
    target.id = source.id;
    target.position = source.position;
}

void copyKeyFrameObservation(const KeyFrameObservation &source, KeyFrameObservation &target) { target = source; }

void copyLandmark(const Landmark &source, Landmark &target) { target = source; }

void copyLandmarkObservation(const LandmarkObservation &source, LandmarkObservation &target) { target = source; }

// Resets the whole record, mapPointId and pixels included, not just the depth.
void initMapPointDepthRecord(KeyFrameObservation &observation) { observation = KeyFrameObservation(); }

KeyFrameLink makeKeyFrameLinkKind1(const util::SE3 &relativePose, const LinkStatistics &statistics) {
    KeyFrameLink link;
    link.kind = KeyFrameLink::Kind::RelativePose;
    link.relativePose = relativePose;
    link.statistics = statistics;
    return link;
}

KeyFrameLink makeKeyFrameLinkKind2(const ImuReading &imuReading) {
    KeyFrameLink link;
    link.kind = KeyFrameLink::Kind::ImuFactor;
    link.imuReading = imuReading;
    return link;
}

KeyFrameLink makeKeyFrameLinkKind3(const aft::NonLinearRecoveredImuFactor &factor) {
    KeyFrameLink link;
    link.kind = KeyFrameLink::Kind::RecoveredImuFactor;
    link.recoveredImuFactor = factor;
    return link;
}

KeyFrameLink makeKeyFrameLinkKind4(const VioFactorRecord &factor) {
    KeyFrameLink link;
    link.kind = KeyFrameLink::Kind::VioFactor;
    link.vioFactor = factor;
    return link;
}

void copyKeyFrameLink(const KeyFrameLink &source, KeyFrameLink &target) { target = source; }

void swapKeyFrameLink(KeyFrameLink &a, KeyFrameLink &b) { std::swap(a, b); }

// The kind is not checked; of the make functions here, only makeKeyFrameLinkKind1 fills in pose
// and statistics.
util::SE3 getLinkPose(const KeyFrameLink &link) { return link.relativePose; }

LinkStatistics getLinkStatistics(const KeyFrameLink &link) { return link.statistics; }

// Points into the link and is not null even for a link of another kind, so callers must test the
// kind themselves.
ImuReading *linkImuReading(KeyFrameLink &link) { return &link.imuReading; }

aft::NonLinearRecoveredImuFactor *linkRecoveredImuFactor(KeyFrameLink &link) { return &link.recoveredImuFactor; }

VioFactorRecord *linkVioFactor(KeyFrameLink &link) { return &link.vioFactor; }

std::uint32_t getRecordId(const KeyFrame &record) { return record.id; }

std::uint32_t getRecordId(const MapPoint &record) { return record.id; }

// Returns the kind, so two priors of the same kind give the same number.
std::uint32_t getRecordId(const KeyFramePrior &record) { return static_cast<std::uint32_t>(record.kind); }

// The orientation is copied even when hasOrientation is false, so test the flag before using it.
KeyFramePrior makeKeyFramePriorKind1(const AbsolutePoseSample &sample) {
    KeyFramePrior prior;
    prior.kind = KeyFramePrior::Kind::AbsolutePose;
    prior.time = sample.time;
    prior.position = sample.position;
    prior.positionCovariance = sample.positionCovariance;
    prior.hasOrientation = sample.hasOrientation;
    prior.orientation = sample.orientation;
    prior.orientationCovariance = sample.orientationCovariance;
    return prior;
}

namespace {
KeyFramePrior priorOfKind(KeyFramePrior::Kind kind) {
    KeyFramePrior prior;
    prior.kind = kind;
    clearPriorFlag(prior);
    return prior;
}
} // namespace

KeyFramePrior makeKeyFramePriorKind2() { return priorOfKind(KeyFramePrior::Kind::VelocityAndBiases); }

KeyFramePrior makeKeyFramePriorKind3() { return priorOfKind(KeyFramePrior::Kind::VioPose); }

KeyFramePrior makeKeyFramePriorKind4() { return priorOfKind(KeyFramePrior::Kind::Anchor); }

void clearPriorFlag(KeyFramePrior &prior) { prior.hasOrientation = false; }

// Scales the bearing of the first pixel by the depth, then moves it through both frames. With
// depth 2, bearing (0, 0, 1), an identity camera pose and a keyframe pose that shifts by (1, 0,
// 0), the result is (1, 0, 2). The negated comparison also rejects NaN. On false, out is left
// untouched; an unknown camera id throws.
bool computeMapPointFromDepth(
    const KeyFrameObservation &observation, const Map &map, const util::SE3 &keyFramePose, Eigen::Vector3d &out) {
    // A depth of zero would put the point in the camera's centre.
    if (!(observation.depth > 0.0f) || !std::isfinite(observation.depth)) return false;
    // Checked after the depth, so an observation without depth may have no pixels.
    KELVARO_ASSERT(!observation.pixels.empty(), 16);
    const PixelObservation &pixel = observation.pixels.front();
    const Camera &camera = map.camera(pixel.cameraId);
    Eigen::Vector3d bearing;
    if (camera.model == nullptr) return false;
    if (!Camera::Model::pixelToBearing(*camera.model, Eigen::Vector2f(pixel.x, pixel.y), bearing)) return false;
    // Camera frame -> keyframe reference frame -> map.
    const Eigen::Vector3d inCamera = static_cast<double>(observation.depth) * bearing;
    const util::SE3 cameraToKeyFrame = camera.pose.inverse();
    out = keyFramePose.transformPoint(cameraToKeyFrame.transformPoint(inCamera));
    return true;
}

// The links are copied by value because their records are erased next. Both must go before
// removeKeyFrame, which throws for a keyframe that still has the two; it then joins c to a. A
// missing link throws before anything changes. The result is a relative pose link whatever the
// kinds of the two: shifts of (1, 0, 0) and (0, 2, 0) give (1, 2, 0).
KeyFrameLink &mergeConsecutiveKeyFrameLinks(std::int32_t a, std::int32_t b, std::int32_t c, Map &map) {
    const KeyFrameLink first = map.link(a, b);
    const KeyFrameLink second = map.link(b, c);
    map.removeLink(a, b);
    map.removeLink(b, c);
    map.removeKeyFrame(b, false);
    LinkStatistics statistics;
    for (std::size_t i = 0; i < statistics.size(); ++i) statistics[i] = first.statistics[i] + second.statistics[i];
    // The a-b motion first, then the b-c motion.
    KeyFrameLink merged = makeKeyFrameLinkKind1(second.relativePose * first.relativePose, statistics);
    KeyFrameLink &stored = map.addLink(a, c);
    // Puts the merged link into the map's own record, so the returned reference is to the stored
    // link, not to a local.
    swapKeyFrameLink(merged, stored);
    return stored;
}

} // namespace slam
} // namespace kelvaro
