// The SLAM step's debug images (see sync_slam_images.hpp).

#include "slam/step/sync_slam_images.hpp"

#include <cmath>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "aft/rolling_shutter_motion.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/pose_optimizer.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Draws the SLAM step's two debug pictures on a colour copy of the camera image and hands them to
// the publisher on request. Both drawings take the keyframe's observations from the map, convert
// camera 0's pixels with the camera model, and compare them with points projected through the
// keyframe's pose. Anything that cannot be converted or projected is left out, so a missing camera
// model gives a picture with fewer marks, not an error. publishStepImage decides whether the
// drawing function is run at all.
const cv::Scalar kTracked(0, 200, 0);
// Scalars are in blue, green, red order, matching the BGR canvas, so this one is a blue.
const cv::Scalar kOwn(255, 128, 0);
const cv::Scalar kOutlier(0, 0, 255);
const cv::Scalar kMotion(0, 220, 255);
const cv::Scalar kShutterRow(255, 0, 255);

// 8-bit BGR copy of a grey, BGR or BGRA image of 8 or 16 bits.
cv::Mat colourCopy(const cv::Mat &image) {
    cv::Mat eightBit;
    if (image.depth() == CV_8U) {
        // Shares its pixels with the input. That is harmless because each branch below puts the
        // result in new memory before anything is drawn.
        eightBit = image;
    } else {
        double low = 0, high = 0;
        // minMaxLoc takes a single channel, so the channels are laid out as one and share one
        // range, which keeps their proportions.
        cv::minMaxLoc(image.reshape(1), &low, &high);
        // Stretches the range found to 0..255: with low 1000 and high 3000, 1000 becomes 0 and
        // 3000 becomes 255. A flat image has no range to divide by, so its values are kept and
        // saturate at 255.
        image.convertTo(eightBit, CV_8U, high > low ? 255.0 / (high - low) : 1.0,
            high > low ? -low * 255.0 / (high - low) : 0.0);
    }
    cv::Mat colour;
    if (eightBit.channels() == 1) {
        cv::cvtColor(eightBit, colour, cv::COLOR_GRAY2BGR);
    } else if (eightBit.channels() == 4) {
        cv::cvtColor(eightBit, colour, cv::COLOR_BGRA2BGR);
    } else {
        colour = eightBit.clone();
    }
    return colour;
}

cv::Point2f toPoint(const Eigen::Vector2f &pixel) { return cv::Point2f(pixel.x(), pixel.y()); }

// Returns false and leaves pixel untouched when there is no model, the conversion fails or the
// result is not finite.
bool observationPixel(const Camera &camera, const PixelObservation &observation, cv::Point2f &pixel) {
    Eigen::Vector2f p;
    if (!camera.model || !camera.model->toPixel(Eigen::Vector2f(observation.x, observation.y), p)) return false;
    if (!p.allFinite()) return false;
    pixel = toPoint(p);
    return true;
}

// Where the keyframe's pose puts a camera-frame point in camera's image.
bool projectedPixel(const Camera &camera, const Eigen::Vector3d &inCamera, cv::Point2f &pixel) {
    Eigen::Vector2f p;
    if (!camera.model || !bearingToImagePixel(*camera.model, inCamera, p) || !p.allFinite()) return false;
    pixel = toPoint(p);
    return true;
}

// The pointer refers into the observation and is valid only as long as that is; null means camera
// 0 did not see the point.
const PixelObservation *cameraZeroPixel(const KeyFrameObservation &observation) {
    for (const PixelObservation &pixel : observation.pixels) {
        if (pixel.cameraId == 0) return &pixel;
    }
    return nullptr;
}

} // namespace

cv::Mat drawLocalMapTracking(const Map &map, const KeyFrame &keyFrame, const PoseOptimizer &poseOptimizer,
    const cv::Mat &image, std::uint32_t neededPoints) {
    cv::Mat canvas = colourCopy(image);
    if (!map.hasCamera(0)) return canvas;
    const Camera &camera = map.camera(0);
    // The keyframe's pose maps its own coordinates to the world, so it is inverted before the
    // camera's pose is applied.
    const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
    const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
    std::uint32_t tracked = 0;
    for (const KeyFrameObservation &observation : map.observationsOf(id)) {
        const std::int32_t pointId = static_cast<std::int32_t>(observation.mapPointId);
        const PixelObservation *seen = cameraZeroPixel(observation);
        const bool counts = map.observerCount(pointId) > 1 && map.hasDescriptors(pointId);
        // Counted before the pixel check below, so the number in the text can exceed the number of
        // circles drawn.
        tracked += counts;
        cv::Point2f pixel;
        if (seen == nullptr || !observationPixel(camera, *seen, pixel)) continue;
        if (!counts) {
            cv::circle(canvas, pixel, 2, kOwn, cv::FILLED);
            continue;
        }
        cv::circle(canvas, pixel, 4, kTracked, 1);
        cv::Point2f projected;
        // The line joins the measured pixel to the projection, so its length shows the
        // reprojection error.
        if (projectedPixel(camera, worldToCamera.transformPoint(map.mapPoint(pointId).position), projected)) {
            cv::line(canvas, pixel, projected, kTracked, 1);
        }
    }
    // Goes through the whole map, because an observation the optimiser removed is no longer in the
    // keyframe's list above.
    for (const auto &entry : map.mapPoints()) {
        if (!poseOptimizer.isOutlierMapPoint(entry.first)) continue;
        cv::Point2f projected;
        if (!projectedPixel(camera, worldToCamera.transformPoint(entry.second.position), projected)) continue;
        cv::drawMarker(canvas, projected, kOutlier, cv::MARKER_CROSS, 8, 1);
    }
    char text[64];
    // Two ten-digit counts make 31 characters, which fits the buffer.
    std::snprintf(text, sizeof(text), "tracked %u / %u", tracked, neededPoints);
    cv::putText(canvas, text, cv::Point(8, 20), cv::FONT_HERSHEY_SIMPLEX, 0.5,
        tracked >= neededPoints ? kTracked : kOutlier, 1);
    return canvas;
}

cv::Mat drawKeyFrameMotion(const Map &map, const KeyFrame &keyFrame, const cv::Mat &image) {
    cv::Mat canvas = colourCopy(image);
    const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
    if (!map.hasCamera(0) || !map.hasMotion(id)) return canvas;
    const Camera &camera = map.camera(0);
    const KeyFrameMotion &motion = map.motion(id);
    const Eigen::Vector3d velocity(motion.velocity[0], motion.velocity[1], motion.velocity[2]);
    const Eigen::Vector3d angularVelocity(
        motion.angularVelocity[0], motion.angularVelocity[1], motion.angularVelocity[2]);
    // A non-finite rate would spoil each arrow, so the plain copy is returned.
    if (!velocity.allFinite() || !angularVelocity.allFinite()) return canvas;
    const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
    for (const KeyFrameObservation &observation : map.observationsOf(id)) {
        const PixelObservation *seen = cameraZeroPixel(observation);
        cv::Point2f pixel;
        if (seen == nullptr || !observationPixel(camera, *seen, pixel)) continue;
        // In camera coordinates, the frame in which the velocities are applied below.
        const Eigen::Vector3d point =
            worldToCamera.transformPoint(map.mapPoint(static_cast<std::int32_t>(observation.mapPointId)).position);
        // A static point seen from a moving camera moves the other way.
        const Eigen::Vector3d later = point - kMotionArrowSeconds * (velocity + angularVelocity.cross(point));
        // With velocity (1, 0, 0), no rotation and a point at (0, 0, 2), later is (-0.1, 0, 2)
        // after 0.1 s, so the arrow points left.
        cv::Point2f now, moved;
        if (!projectedPixel(camera, point, now) || !projectedPixel(camera, later, moved)) continue;
        // Starts at the measured pixel but uses the difference of two projections, so reprojection
        // error does not distort the arrow.
        cv::arrowedLine(canvas, pixel, pixel + (moved - now), kMotion, 1, cv::LINE_8, 0, 0.2);
    }
    if (motion.rowTime > 0) {
        Eigen::Vector2f rowPixel;
        // The row goes through the same conversion as the observations, and only the resulting y
        // is used.
        if (camera.model && camera.model->toPixel(Eigen::Vector2f(0.0f, motion.rollingShutterRow), rowPixel) &&
            rowPixel.allFinite()) {
            const int row = static_cast<int>(std::lround(rowPixel.y()));
            cv::line(canvas, cv::Point(0, row), cv::Point(canvas.cols - 1, row), kShutterRow, 1);
        }
    }
    return canvas;
}

void publishStepImage(DebugPublisher *publisher, DebugImageChannel channel, const cv::Mat &image,
    const std::function<cv::Mat()> &draw) {
    if (publisher == nullptr || image.empty()) return;
    if (!publisher->isChannelEnabled(static_cast<int>(channel))) return;
    // draw runs at most once and before this function returns, so it may capture the caller's
    // locals by reference.
    publisher->publishChannelImage(static_cast<int>(channel), draw());
}

} // namespace slam
} // namespace kelvaro
