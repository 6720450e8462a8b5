#ifndef KELVARO_TRACKER_FRAME_VISUALIZATION_HPP
#define KELVARO_TRACKER_FRAME_VISUALIZATION_HPP

#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "tracker/track.hpp"
#include "tracker/track_statistics.hpp"
#include "tracker/tracker_masks.hpp"
#include "tracker/visual_update_debug.hpp"

namespace kelvaro {
namespace util {
class Bitmap;
}
namespace odometry {

// Optional per-frame debug record attached to a frame set when a
// visualisation is wanted. Every writer checks that it is present; per-camera
// lists are written with bounds-checked access.
struct FrameVisualization {
    // The composed picture of the input (8-bit, 3 or 4 channels) and the
    // rectangle in it where each source image was placed.
    cv::Mat picture;
    std::vector<cv::Rect> viewports;
    // Per tracker frame: the pixel of every map point, (-1, -1) where the
    // frame's camera does not see it.
    std::vector<std::vector<Eigen::Vector2f>> mapPointPixels;
    // Per track of the frame (SLAM on): the map point it is linked to, -1
    // when none.
    std::vector<int> mapPointIds;
    // Per tracker frame its image (null for a missing frame), kept while a
    // debug publisher is connected.
    std::vector<std::shared_ptr<const util::Bitmap>> frameBitmaps;
    // Per camera: track id -> flow prediction in that camera.
    std::vector<std::map<int, tracker::Feature::Point>> flowPredictions;
    // Per camera debug pictures.
    std::vector<cv::Mat> debugImages;
    // Per camera working mask of the feature detector.
    std::vector<cv::Mat> detectionMasks;
    // The track lists that the outlier check compared.
    std::vector<tracker::Feature> previousTracks;
    std::vector<tracker::Feature> currentTracks;
    // Stereo pairs with their sampled epipolar curves.
    std::vector<tracker::Feature::Point> epipolarFirstPoints;
    std::vector<tracker::Feature::Point> epipolarSecondPoints;
    std::vector<std::vector<tracker::Feature::Point>> epipolarCurves;
    // Stereo pairs that failed the epipolar check, with their curves.
    std::vector<tracker::Feature::Point> epipolarFailureFirstPoints;
    std::vector<tracker::Feature::Point> epipolarFailureSecondPoints;
    std::vector<std::vector<tracker::Feature::Point>> epipolarFailureCurves;
    // Track statistics, replaced every frame set while statistics are on.
    std::unique_ptr<tracker::TrackStatistics::Snapshot> trackStatistics;
    // The tracker's mask rectangles, filled once.
    std::vector<tracker::MaskRect> maskRectangles;
    // Visual update: the trail's tracks by id, the rolling-shutter
    // compensations of the newest frame and one entry per measured track.
    std::map<int, TrailTrack> trailTracks;
    std::vector<RollingShutterEntry> rollingShutterEntries;
    std::vector<VisualUpdateEntry> visualUpdateEntries;
};

} // namespace odometry
} // namespace kelvaro

#endif
