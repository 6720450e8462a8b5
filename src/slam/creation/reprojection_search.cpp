// Reprojection search: bearing-space grid of candidate map points and
// descriptor comparison per key point.

#include "slam/creation/reprojection_search.hpp"

#include <cmath>

#include <opencv2/core/mat.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "tracker/descriptors.hpp"
#include "util/feature_grid.hpp"
#include "util/unique_matcher.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Finds, for each group of query records, the candidate map points that lie in nearly the same
// direction and look alike. Candidates are projected to unit bearings and put in a grid, which
// must be built before the first lookup; each group then checks its grid neighbours by exact
// angle, scale, viewing direction and descriptor distance. Accepted pairs collect in the matcher,
// which finally sorts them or reduces them to unique matches. Bearings, ids and grid items share
// one index.
constexpr double DEGREES = M_PI / 180.0;

class ReprojectionSearchImpl : public ReprojectionSearch {
public:
    explicit ReprojectionSearchImpl(const odometry::ParametersSlam &parameters)
        : maxAngleCosine(std::cos(parameters.reprojectionSearchAngle * DEGREES)),
          distanceRatio(parameters.reprojectionMaxDescriptorDistance),
          properties(createDescriptorProperties(parameters)), matcher(util::UniqueMatcher::create()) {}

    void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
        const std::vector<std::int32_t> &candidateIds, const std::vector<KeyPointWithDescriptorObservation> &records,
        const Filter &filter, bool unique, std::vector<cv::DMatch> &out) override {
        matcher->clear();
        // The inverse keyframe pose takes world to body, and the camera pose takes body to camera,
        // so the order of the product matters.
        const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
        const double c = maxAngleCosine;
        // The spacing follows from the angle limit: for 2 degrees it is 0.5 * sin(2°), about
        // 0.0175. Near the optical axis a 2 degree shift moves a grid position by tan(1°) / 2,
        // about 0.0087. It is recomputed on each search, so setMaxAngle takes effect at the next
        // one.
        grid.reset(1, 1, static_cast<float>(0.5 * std::sqrt(std::max(0.0, 1.0 - c * c))));
        candidateBearings.clear();
        candidates.clear();
        for (std::int32_t id : candidateIds) {
            const MapPoint &point = map.mapPoint(id);
            if (!map.hasDescriptors(id) || !filter(point)) continue;
            const Eigen::Vector3f p = worldToCamera.transformPoint(point.position).cast<float>();
            const float length2 = p.squaredNorm();
            // A point within 1e-6 of the camera centre has no usable direction, and dividing by
            // its length would blow up.
            if (length2 < 1e-12f) continue;
            const Eigen::Vector3f b = p / std::sqrt(length2);
            float u = 0;
            float v = 0;
            if (!bearingGridPosition(b, u, v)) continue;
            // The item is the index the next two pushes will fill, so it has to be added before
            // them and all three must stay together.
            grid.add(u, v, candidates.size());
            candidates.push_back(id);
            candidateBearings.push_back(b);
        }
        out.clear();
        if (candidates.empty()) return;
        grid.build();

        const std::uint64_t length = map.descriptorLength();
        const float maxDistance = properties->distanceThreshold(static_cast<std::size_t>(length), distanceRatio);
        const float viewCosine = static_cast<float>(std::cos(properties->maxViewAngle() * DEGREES));
        // Stored distance ratios are logarithms, so a limit on the ratio becomes a limit on their
        // difference. A ratio of 2 gives about 0.693: values 1.0 and 1.8 differ by 0.8 and are too
        // far apart.
        const float scaleTolerance = std::log(properties->maxScaleRatio());
        const std::size_t words = static_cast<std::size_t>(length / 8);

        // Groups are runs of equal keyPointIndex. Records of one key point that are not adjacent
        // would form separate groups, and each could win its own match.
        for (std::size_t i = 0; i < records.size();) {
            std::size_t j = i + 1;
            while (j < records.size() && records[j].keyPointIndex == records[i].keyPointIndex) ++j;
            matchGroup(map, camera, records, i, j, c, maxDistance, viewCosine, scaleTolerance, words);
            i = j;
        }
        out = unique ? matcher->uniqueMatches() : matcher->sortedMatches();
    }

    double setMaxAngle(float degrees) override {
        maxAngleCosine = std::cos(degrees / 180.0 * M_PI);
        return maxAngleCosine;
    }

    bool query(int, int, int) override { return false; }

    cv::Mat debugImage(const cv::Mat &image) override { return image.clone(); }

private:
    // Records [first, last) are one key point.
    void matchGroup(const Map &map, const Camera &camera, const std::vector<KeyPointWithDescriptorObservation> &records,
        std::size_t first, std::size_t last, double c, float maxDistance, float viewCosine, float scaleTolerance,
        std::size_t words) {
        const KeyPointWithDescriptorObservation &record = records[first];
        Eigen::Vector3d bearingDouble;
        if (!imagePixelToBearing(*camera.model, Eigen::Vector2f(record.x, record.y), bearingDouble)) return;
        const Eigen::Vector3f bearing = bearingDouble.cast<float>();
        float u = 0;
        float v = 0;
        if (!bearingGridPosition(bearing, u, v)) return;
        grid.findNeighbors(u, v, neighbours);
        for (const util::FeatureGrid::Item e : neighbours) {
            // Equality passes: a bearing exactly at the maximum angle is compared.
            if (c > static_cast<double>(bearing.dot(candidateBearings[e]))) continue;
            const std::int32_t id = candidates[e];
            float best = -1.0f;
            for (const DescriptorObservationView d : map.descriptors(id)) {
                for (std::size_t k = first; k < last; ++k) {
                    const KeyPointRecord &a = d.keyPoint;
                    const KeyPointRecord &b = records[k].view.keyPoint;
                    // The value -1 marks an unknown ratio, so the scale test applies when both
                    // sides have one. Records built from plain key points are blank and skip it.
                    if (a.logDistanceRatio != -1.0f && b.logDistanceRatio != -1.0f &&
                        std::abs(a.logDistanceRatio - b.logDistanceRatio) > scaleTolerance) {
                        continue;
                    }
                    const float s = a.direction[0] * b.direction[0] + a.direction[1] * b.direction[1] +
                        a.direction[2] * b.direction[2];
                    // A blank record has no direction, which makes the product 0 and lets it
                    // through whatever the viewing angle.
                    if (s > 0 && viewCosine > s) continue;
                    const float distance = properties->distance(d.data(), records[k].view.data(), words);
                    if (best < 0 || distance < best) best = distance;
                }
            }
            if (best >= 0 && best <= maxDistance) {
                // The group is reported by its first record, so unique matching on the record
                // index is also unique per key point.
                matcher->add(cv::DMatch(static_cast<int>(first), id, -1, best));
            }
        }
    }

    double maxAngleCosine;
    float distanceRatio;
    std::unique_ptr<DescriptorProperties> properties;
    std::unique_ptr<util::UniqueMatcher> matcher;
    std::vector<Eigen::Vector3f> candidateBearings;
    std::vector<std::int32_t> candidates;
    std::vector<util::FeatureGrid::Item> neighbours;
    util::FeatureGrid grid;
};

} // namespace

void buildKeyPointRecords(const DescriptorSet &keyPoints, std::vector<std::uint8_t> &store,
    std::vector<std::int32_t> &rowKeyPoints, std::vector<KeyPointWithDescriptorObservation> &records) {
    const std::size_t width = static_cast<std::size_t>(keyPoints.descriptorWidth);
    store.clear();
    rowKeyPoints.clear();
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        for (const DescriptorView row : keyPoints.view(i)) {
            store.insert(store.end(), row.data, row.data + width);
            rowKeyPoints.push_back(static_cast<std::int32_t>(i));
        }
    }
    // The views point into the store only once it has stopped growing.
    records.clear();
    const KeyPointRecord blank;
    for (std::size_t r = 0; r < rowKeyPoints.size(); ++r) {
        const DescriptorKeyPoint &p = keyPoints.entryAt(static_cast<std::size_t>(rowKeyPoints[r]));
        // With 32-byte rows and key points of two and one rows, the records carry key points 0, 0
        // and 1 and view the store at offsets 0, 32 and 64.
        records.emplace_back(p.x, p.y, rowKeyPoints[r], DescriptorObservationView(blank, store.data() + r * width));
    }
}

bool bearingGridPosition(const Eigen::Vector3f &bearing, float &u, float &v) {
    const float w = bearing.z() + 1.0f;
    // Written as a negated comparison so that NaN is rejected too. A bearing straight backwards
    // has w = 0 and would divide by zero.
    if (!(w >= 1e-6f)) return false;
    u = (bearing.x() / w + 1.0f) / 2.0f;
    v = (bearing.y() / w + 1.0f) / 2.0f;
    // Straight ahead (0, 0, 1) maps to (0.5, 0.5), and (0.6, 0, 0.8) to about (0.667, 0.5). The
    // upper edge is excluded: (1, 0, 0) gives u = 1 and fails, while (-1, 0, 0) gives u = 0 and
    // passes.
    return std::max(u, v) < 1.0f && std::min(u, v) >= 0.0f;
}

std::unique_ptr<ReprojectionSearch> ReprojectionSearch::create(const odometry::ParametersSlam &parameters) {
    return std::make_unique<ReprojectionSearchImpl>(parameters);
}

} // namespace slam
} // namespace kelvaro
