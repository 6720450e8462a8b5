/*
 * Turns an internal keyframe and its tracker frames into the public keyframe, and later refreshes
 * the parts that follow the map. buildKeyFrame copies the images, creates the cameras and attaches
 * markers, but leaves poses and sparse features to updateKeyFramePoses, which can be repeated as
 * the map changes. That update combines the keyframe's current pose with the camera placements the
 * constructor took from the template. The camera objects, depthInPrimary and scratch persist
 * between builds and are written without a lock, so builds on one builder must not overlap.
 */
#include "api/mapping/keyframe_builder.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/LU>

#include "api/camera.hpp"
#include "api/mapping/point_cloud_wrapper.hpp"
#include "api/matrix_conversion.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace {

Vector3d toVector(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

std::shared_ptr<mapping::Frame> newFrame(
    std::shared_ptr<Bitmap> image, std::shared_ptr<const kelvaro::Camera> camera, double depthScale) {
    auto frame = std::make_shared<mapping::Frame>();
    frame->image = std::move(image);
    frame->cameraPose.camera = std::move(camera);
    frame->depthScale = depthScale;
    return frame;
}

// Image pixel of a point in the camera's model coordinates.
bool modelToPixel(const Map &map, std::int32_t cameraId, float x, float y, PixelCoordinates &pixel) {
    // An unknown camera, a missing model, a failed projection and a non-finite result all return
    // false, and pixel is written only on success. Callers drop the point in that case.
    if (!map.hasCamera(cameraId)) return false;
    const Camera::Model *model = map.camera(cameraId).model.get();
    Eigen::Vector2f out;
    if (model == nullptr) return false;
    try {
        if (!model->toPixel(Eigen::Vector2f(x, y), out)) return false;
    } catch (const std::runtime_error &) {
        // A plain normalised model (a loaded map's) has no image pixels.
        return false;
    }
    if (!std::isfinite(out.x()) || !std::isfinite(out.y())) return false;
    pixel = {out.x(), out.y()};
    return true;
}

} // namespace

MapperKeyFrameBuilder::MapperKeyFrameBuilder(const tracker::FrameSet &frameSetTemplate)
    : aligners(std::make_shared<AlignerCache>()), undistorters(std::make_shared<UndistorterCache>()) {
    frameSetTemplate.getTrackerFrames(scratch);
    // Entry 0 is the primary camera itself. It is added before the early return because
    // cameraToPrimaryAt falls back to it and needs the list to be non-empty.
    cameraToPrimary.emplace_back();
    if (scratch.empty() || scratch[0] == nullptr) return;
    const Eigen::Matrix4d imuToPrimary = scratch[0]->getImuToCamera();
    for (std::size_t i = 1; i < scratch.size(); ++i) {
        // A missing frame sits where the primary camera is.
        if (scratch[i] == nullptr) {
            // The placeholder keeps list positions equal to camera indices: with frames 0 and 2
            // present and 1 missing, camera 2 is still found at index 2.
            cameraToPrimary.emplace_back();
            continue;
        }
        // Read from right to left: camera to IMU, then IMU to primary camera.
        const Eigen::Matrix4d m = imuToPrimary * scratch[i]->getImuToCamera().inverse();
        cameraToPrimary.push_back(util::SE3::fromMatrix(m));
    }
}

const util::SE3 &MapperKeyFrameBuilder::cameraToPrimaryAt(std::size_t index) const {
    // A one-camera template with a depth or second image: the best guess is
    // the primary camera's place.
    return index < cameraToPrimary.size() ? cameraToPrimary[index] : cameraToPrimary[0];
}

// Builds the keyframe's fixed content. A source that is absent leaves its frame null, which the
// later steps check for, while a depth frame without a bitmap is an error.
std::shared_ptr<mapping::KeyFrame> MapperKeyFrameBuilder::buildKeyFrame(const KeyFrame &keyFrame,
    const tracker::FrameSet &frameSet, const KeyFrameMotionRecord &motion, const Map &map) {
    auto result = std::make_shared<mapping::KeyFrame>();
    result->id = static_cast<std::int64_t>(keyFrame.id);

    std::shared_ptr<const tracker::Camera> camera0 = frameCamera(frameSet, 0, scratch);
    std::shared_ptr<tracker::DepthFrame> depth = frameDepth(frameSet, scratch);
    std::shared_ptr<util::Bitmap> depthBitmap = depth ? depth->getDepthBitmap() : nullptr;
    if (depth && !depthBitmap) util::throwError("no depth frame available");
    // Made once and reused for later keyframes. The table caches are keyed by the camera pointer,
    // so a new object per keyframe would make them build new tables each time.
    if (!primaryCamera) primaryCamera = std::make_shared<api::CameraImpl>(camera0);

    if (depth && !depthCamera) {
        // Decided with the first keyframe that has depth and then kept, together with depthCamera.
        // It has to be settled before the FrameSetWrapper below receives it.
        depthInPrimary = frameSet.hasSecondDepthPair();
        if (depthInPrimary) {
            int width = 0, height = 0;
            camera0->getImageSize(width, height);
            if (depthBitmap->getWidth() == width && depthBitmap->getHeight() == height) {
                // Sharing the same object matters: getAlignedDepthFrame compares camera pointers
                // and returns the depth frame as it is when camera and size match.
                depthCamera = primaryCamera;
            } else {
                std::shared_ptr<const tracker::Camera> model = depth->getCamera() ? depth->getCamera() : camera0;
                depthCamera =
                    std::make_shared<api::ScaledCamera>(model, depthBitmap->getWidth(), depthBitmap->getHeight());
            }
        } else {
            // Order of preference: the depth sensor's own camera, then the camera of the depth
            // frame, then the primary camera.
            std::shared_ptr<const tracker::Camera> model =
                depth->getDepthCamera() ? depth->getDepthCamera() : depth->getCamera();
            depthCamera = std::make_shared<api::CameraImpl>(model ? model : camera0);
        }
    }

    const std::shared_ptr<util::Bitmap> grey0 = frameImage(frameSet, 0);
    const std::shared_ptr<util::Bitmap> grey1 = frameImage(frameSet, 1);
    // Index 1 may yield the very bitmap of index 0; that does not count as a second camera.
    const bool hasSecondary = grey1 && grey1 != grey0;
    if (!secondaryCamera && hasSecondary) {
        secondaryCamera = std::make_shared<api::CameraImpl>(frameCamera(frameSet, 1, scratch));
    }

    auto frames = std::make_shared<FrameSetWrapper>(depthInPrimary, aligners, undistorters, motion);
    std::shared_ptr<Bitmap> primaryImage = grey0 ? std::shared_ptr<Bitmap>(grey0->clone()) : nullptr;
    // A depth scale of -1.0 goes to frames that carry no depth; the depth alignment accepts only
    // positive scales.
    if (primaryImage) frames->primaryFrame = newFrame(primaryImage, primaryCamera, -1.0);
    const std::shared_ptr<util::Bitmap> color0 = frameColorImage(frameSet, 0, scratch);
    if (color0) {
        // Without a colour image the RGB frame shows the grey one, shared.
        std::shared_ptr<Bitmap> colorImage =
            color0 == grey0 ? primaryImage : std::shared_ptr<Bitmap>(color0->clone());
        frames->rgbFrame = newFrame(colorImage, primaryCamera, -1.0);
    }
    if (depth) {
        frames->depthFrame =
            newFrame(std::shared_ptr<Bitmap>(depthBitmap->clone()), depthCamera, depth->getDepthScale());
    }
    if (hasSecondary) frames->secondaryFrame = newFrame(std::shared_ptr<Bitmap>(grey1->clone()), secondaryCamera, -1.0);
    result->frameSet = frames;

    if (keyFrame.pointCloud) result->pointCloud = std::make_shared<PointCloudWrapper>(keyFrame.pointCloud);
    // Must follow the frame setup above, since markers are added only to frames that already
    // exist.
    addMarkers(map, keyFrame, *frames);
    return result;
}

void MapperKeyFrameBuilder::addMarkers(const Map &map, const KeyFrame &keyFrame, FrameSetWrapper &frameSet) const {
    for (const LandmarkObservation &observation : map.landmarkObservationsOf(static_cast<std::int32_t>(keyFrame.id))) {
        // marker.corners is filled by index 0 to 3 below, so other corner counts are skipped.
        if (observation.corners.size() != 4) continue;
        mapping::VisualMarker marker;
        bool ok = modelToPixel(map, observation.cameraIndex, observation.center.x(), observation.center.y(),
            marker.center);
        // Stops at the first corner that cannot be projected; the whole marker is then dropped
        // rather than kept with partial corners.
        for (std::size_t i = 0; ok && i < 4; ++i) {
            ok = modelToPixel(map, observation.cameraIndex, observation.corners[i].x(), observation.corners[i].y(),
                marker.corners[i]);
        }
        if (!ok) continue;
        marker.id = observation.landmarkId;
        marker.size = observation.markerSize;
        marker.hasPose = observation.hasPose;
        marker.pose = Pose::fromMatrix(keyFrame.time, api::fromEigen(observation.pose.matrix()));
        // The RGB frame uses the primary camera, so both get the same markers. Observations from
        // cameras other than 0 and 1 are ignored.
        if (observation.cameraIndex == 0) {
            if (frameSet.primaryFrame) frameSet.primaryFrame->visualMarkers.push_back(marker);
            if (frameSet.rgbFrame) frameSet.rgbFrame->visualMarkers.push_back(marker);
        } else if (observation.cameraIndex == 1) {
            if (frameSet.secondaryFrame) frameSet.secondaryFrame->visualMarkers.push_back(marker);
        }
    }
}

// Rewrites poses, velocities and sparse features from the current map state; images and markers
// stay untouched. The target's frame set must be a FrameSetWrapper, as buildKeyFrame makes it,
// because the motion is stored there.
void MapperKeyFrameBuilder::updateKeyFramePoses(const Map &map, const KeyFrame &keyFrame, mapping::KeyFrame &target,
    std::set<std::int64_t> *updatedMapPoints, MapPointPositions &positions) const {
    auto *frames = dynamic_cast<FrameSetWrapper *>(target.frameSet.get());
    KELVARO_ASSERT(frames != nullptr, 171051);
    const KeyFrameMotionRecord &motion = frames->motion();
    const auto id = static_cast<std::int32_t>(keyFrame.id);
    // The stored motion is in the keyframe's own frame, so a changed pose also changes the
    // world-frame result.
    target.angularVelocity = toVector(keyFrame.pose.rotationMatrix() * motion.angularVelocity);

    if (frames->primaryFrame) {
        computeCameraPose(*frames->primaryFrame, keyFrame.time, keyFrame.pose, cameraToPrimaryAt(0), motion);
        computeSparseFeatures(*frames->primaryFrame, updatedMapPoints, positions, map, id, 0);
        // The RGB frame has the primary's viewpoint, so the results are copied instead of computed
        // again.
        if (frames->rgbFrame) {
            frames->rgbFrame->cameraPose.pose = frames->primaryFrame->cameraPose.pose;
            frames->rgbFrame->cameraPose.velocity = frames->primaryFrame->cameraPose.velocity;
            frames->rgbFrame->sparseFeatures = frames->primaryFrame->sparseFeatures;
        }
    }
    if (frames->depthFrame) {
        computeCameraPose(*frames->depthFrame, keyFrame.time, keyFrame.pose,
            cameraToPrimaryAt(frames->depthIsInPrimary() ? 0 : 1), motion);
    }
    if (frames->secondaryFrame) {
        computeCameraPose(*frames->secondaryFrame, keyFrame.time, keyFrame.pose, cameraToPrimaryAt(1), motion);
        // No id set here: the ids do not depend on the camera, so the primary pass has already
        // collected them when there is a primary frame.
        computeSparseFeatures(*frames->secondaryFrame, nullptr, positions, map, id, 1);
    }
}

void computeCameraPose(mapping::Frame &frame, double time, const util::SE3 &keyFramePose,
    const util::SE3 &cameraToPrimary, const KeyFrameMotionRecord &motion) {
    const util::SE3 cameraToWorld = keyFramePose * cameraToPrimary;
    frame.cameraPose.pose = Pose::fromMatrix(time, api::fromEigen(cameraToWorld.matrix()));
    // Velocity of a point of a rigid body: v + ω × (p - origin), world frame.
    const Eigen::Matrix3d r = keyFramePose.rotationMatrix();
    const Eigen::Vector3d angular = r * motion.angularVelocity;
    // The offset from the keyframe origin adds speed when rotating: without rotation in r, with
    // velocity 0, angular (0, 0, 1) and an offset of (0.1, 0, 0), the camera moves at (0, 0.1, 0).
    const Eigen::Vector3d velocity =
        r * motion.velocity + angular.cross(cameraToWorld.translation() - keyFramePose.translation());
    frame.cameraPose.velocity = toVector(velocity);
}

void computeSparseFeatures(mapping::Frame &frame, std::set<std::int64_t> *updatedMapPoints,
    MapPointPositions &positions, const Map &map, std::int32_t keyFrameId, std::int32_t cameraIndex) {
    // Cleared first so that a repeated update replaces the features instead of appending to them;
    // an unknown camera ends with an empty list.
    frame.sparseFeatures.clear();
    if (!map.hasCamera(cameraIndex)) return;
    for (const KeyFrameObservation &observation : map.observationsOf(keyFrameId)) {
        const auto mapPointId = static_cast<std::int64_t>(observation.mapPointId);
        // Inserted before the existence check, so ids of points that the map no longer holds are
        // reported too.
        if (updatedMapPoints != nullptr) updatedMapPoints->insert(mapPointId);
        if (!map.hasMapPoint(static_cast<std::int32_t>(observation.mapPointId))) continue;
        for (const PixelObservation &pixel : observation.pixels) {
            FeaturePoint feature;
            if (pixel.cameraId != cameraIndex ||
                !modelToPixel(map, cameraIndex, pixel.x, pixel.y, feature.pixelCoordinates)) {
                continue;
            }
            const Eigen::Vector3d &position = map.mapPoint(static_cast<std::int32_t>(observation.mapPointId)).position;
            // Filled only for points that gave a feature here. Several pixels of one point write
            // the same position again, but each adds its own feature with the shared id.
            positions[mapPointId] = toVector(position);
            feature.id = mapPointId;
            feature.position = toVector(position);
            frame.sparseFeatures.push_back(feature);
        }
    }
}

} // namespace slam
} // namespace kelvaro
