#ifndef KELVARO_SLAM_REPROJECTION_SEARCH_HPP
#define KELVARO_SLAM_REPROJECTION_SEARCH_HPP

// Matches map points to the key points of one camera of a keyframe by
// reprojection: every candidate map point is carried into the camera and
// reduced to a unit bearing, the bearings are bucketed in a grid over bearing
// space, and each key point compares descriptors only with the map points
// whose bearing lies within the maximum angle of its own.
//
// One thread per instance: the lists and the grid are members reused from
// call to call.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "slam/map/map_records.hpp"

namespace cv {
class Mat;
}

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace slam {

class Map;
struct Camera;

// One query record: a key point pixel with one of its descriptors. Records
// that follow each other with the same key point index form one key point
// with several descriptors. The deduplication of the map-point creator keeps
// a map point id in keyPointIndex instead.
struct KeyPointWithDescriptorObservation {
    KeyPointWithDescriptorObservation(float x, float y, int keyPointIndex, const DescriptorObservationView &view)
        : x(x), y(y), keyPointIndex(keyPointIndex), view(view) {}

    float x; // image pixels
    float y;
    int keyPointIndex;
    DescriptorObservationView view;
};

class ReprojectionSearch {
public:
    using Filter = std::function<bool(const MapPoint &mapPoint)>;

    // Maximum angle `reprojectionSearchAngle`, descriptor distance ratio
    // `reprojectionMaxDescriptorDistance`, descriptor kind `slamDescriptorType`.
    // The block must outlive the search.
    static std::unique_ptr<ReprojectionSearch> create(const odometry::ParametersSlam &parameters);
    virtual ~ReprojectionSearch() = default;

    // Matches of the records against the candidate map points seen from
    // `camera` of `keyFrame` (pending included): query index = record index,
    // train index = map point id, distance = descriptor distance, sorted by
    // distance. Only map points with descriptors that the filter accepts are
    // candidates (an empty filter throws std::bad_function_call). With
    // unique, each record and each map point occurs at most once, the best
    // match winning; without, every accepted pair is listed.
    virtual void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
        const std::vector<std::int32_t> &candidateIds, const std::vector<KeyPointWithDescriptorObservation> &records,
        const Filter &filter, bool unique, std::vector<cv::DMatch> &out) = 0;
    // Sets the maximum angle between a key point's and a map point's
    // bearing; returns its cosine.
    virtual double setMaxAngle(float degrees) = 0;
    // Always false: this search keeps nothing to query.
    virtual bool query(int a, int b, int c) = 0;
    // A copy of the image (nothing is drawn).
    virtual cv::Mat debugImage(const cv::Mat &image) = 0;
};

// The query records of a key point set: one per descriptor row of every key
// point, each with a blank key point record (no direction, unknown distance
// ratio) and its row copied into `store`; `rowKeyPoints` gets the key point
// index of every record. All three lists are refilled.
void buildKeyPointRecords(const DescriptorSet &keyPoints, std::vector<std::uint8_t> &store,
    std::vector<std::int32_t> &rowKeyPoints, std::vector<KeyPointWithDescriptorObservation> &records);

// Grid position (u, v) in [0, 1)² of a unit bearing (x, y, z): with w = z + 1,
// u = (x / w + 1) / 2 and v = (y / w + 1) / 2; false for w < 1e-6 or a
// position outside the square.
bool bearingGridPosition(const Eigen::Vector3f &bearing, float &u, float &v);

} // namespace slam
} // namespace kelvaro

#endif
