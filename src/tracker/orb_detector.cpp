/*
 * Finds ORB key points on each pyramid level, describes them and gathers nearby ones, across
 * levels too, under one position. Detection works in level coordinates: corners are filtered by
 * mask and edge distance, given an orientation on the sharp level and described on a blurred copy,
 * then scaled to full resolution and merged. Descriptors go to the output only after the last
 * level, since a group can still gain members until then. The constructor splits the feature
 * budget over the levels by area and builds one corner detector per usable level.
 */
#include "tracker/orb_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/orb_pattern.hpp"
#include "tracker/slam_image_pyramid.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace {

constexpr int HALF_PATCH = 15;
// Key points closer to a level edge than this have patch samples outside it.
constexpr int EDGE = 19;
constexpr std::size_t ORB_BYTES = 32;
// Corner detection looks first at this many times the FAST threshold.
constexpr int STRONG_PASS_FACTOR = 6;

// `keyPoint.pt` is in level coordinates until `detect` has described the point, and in
// full-resolution coordinates afterwards.
struct LevelKeyPoint {
    cv::KeyPoint keyPoint;
    std::uint8_t descriptor[ORB_BYTES];
};

// Key points merged under the position of their first member. Entry d of `info` belongs to bytes d
// * 32 to d * 32 + 31.
struct MergeGroup {
    float x;
    float y;
    std::vector<DescriptorInfo> info;
    std::vector<std::uint8_t> bytes;
};

class OrbDetector : public Descriptors::Detector {
public:
    OrbDetector(int width, int height, int featureCount, const odometry::Parameters &parameters)
        : slam(parameters.slam), width(width), height(height),
          pyramid(ImagePyramid::build(width, height, parameters.slam)), umax(orbPatchHalfWidths()) {
        if (featureCount < 0) util::throwErrorf("Invalid ORB feature count %d", featureCount);
        std::vector<std::pair<int, int>> sizes;
        for (std::size_t l = 0; l < pyramid->size(); ++l) {
            const cv::Mat &level = pyramid->level(l);
            sizes.emplace_back(level.cols, level.rows);
        }
        const std::vector<int> budgets = orbLevelBudgets(sizes, featureCount);
        for (std::size_t l = 0; l < sizes.size(); ++l) {
            // Each level owns a copy holding its own budget; `detect` also reads the minimum
            // distance from it. The unique_ptr keeps its address fixed while the vector grows.
            auto copy = std::make_unique<odometry::ParametersTracker>(parameters.tracker);
            copy->maxTracks = budgets[l];
            copy->minFeatureDistance = slam.slamMinFeatureDistance;
            // A level too small to hold a key point away from its edges gets
            // no detector. A level's small budget is usually filled by its
            // strongest corners: looking for those first saves most of the
            // FAST work and keeps the same corners.
            const bool usable = sizes[l].first > 2 * EDGE && sizes[l].second > 2 * EDGE;
            // A null entry keeps the list aligned with the level indices. A level 39 pixels wide
            // just passes: column 19 is the one a key point can take.
            detectors.push_back(usable ? tracker::FeatureDetector::build(sizes[l].first, sizes[l].second,
                                             *copy, nullptr, 0, STRONG_PASS_FACTOR)
                                       : nullptr);
            levelParameters.push_back(std::move(copy));
        }
    }

    void detect(const cv::Mat &image, DescriptorSet &out, const cv::Mat *mask) override {
        if (image.type() != CV_8UC1 || image.cols != width || image.rows != height) {
            util::throwErrorf("ORB detector needs an 8-bit grey %dx%d image", width, height);
        }
        if (mask && !mask->empty() && (mask->type() != CV_8UC1 || mask->cols != width || mask->rows != height)) {
            util::throwErrorf("ORB detector mask must be 8-bit grey %dx%d", width, height);
        }
        pyramid->compute(image);
        out.clear();
        groups.clear();
        // Clamped first, because squaring would turn a negative radius into a positive threshold.
        const float mergeRadius = std::max(slam.orbKeypointMergeRadius, 0.0f);
        const float mergeThreshold = mergeRadius * mergeRadius;

        for (std::size_t l = 0; l < pyramid->size(); ++l) {
            if (!detectors[l]) continue;
            const cv::Mat &level = pyramid->level(l);
            // A fraction of the level height, rounded and at least 2 pixels: 480 rows at 0.02 give
            // 9.6, hence 10.
            const int minDistance = std::max(2,
                static_cast<int>(static_cast<double>(level.rows) * levelParameters[l]->minFeatureDistance + 0.5));
            cv::Mat levelView = level;
            std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createReference(levelView);
            corners.clear();
            detectors[l]->detect(*bitmap, corners, noExisting, minDistance, nullptr);

            levelKeyPoints.clear();
            for (const tracker::Feature::Point &c : corners) {
                if (!std::isfinite(c.x) || !std::isfinite(c.y)) continue;
                if (mask && !mask->empty()) {
                    // Level coordinates index the full-size mask on every level.
                    const int mx = static_cast<int>(c.x);
                    const int my = static_cast<int>(c.y);
                    if (mx < 0 || my < 0 || mx >= mask->cols || my >= mask->rows) continue;
                    if (mask->at<std::uint8_t>(my, mx) == 0) continue;
                }
                // Rounded exactly as in `describe`, so the pixel tested against the edge is the
                // pixel the patch is centred on.
                const int cx = static_cast<int>(c.x + 0.5f);
                const int cy = static_cast<int>(c.y + 0.5f);
                if (cx < EDGE || cy < EDGE || cx >= level.cols - EDGE || cy >= level.rows - EDGE) continue;
                LevelKeyPoint k;
                k.keyPoint = cv::KeyPoint(c.x, c.y, 0.0f, angle(level, cx, cy), 0.0f, static_cast<int>(l), -1);
                levelKeyPoints.push_back(k);
            }

            // Descriptor bits compare single pixels, so noise is smoothed first. The separate
            // buffer leaves the level itself sharp.
            cv::GaussianBlur(level, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
            const float scale = static_cast<float>(std::pow(static_cast<double>(slam.orbScaleFactor), double(l)));
            for (LevelKeyPoint &k : levelKeyPoints) {
                // Must come before the scaling, as sampling needs level coordinates. With a scale
                // factor of 1.2, a point (100, 50) on level 2 then becomes (144, 72).
                describe(blurred, k.keyPoint, k.descriptor);
                k.keyPoint.pt *= scale;
            }
            merge(mergeThreshold);
        }

        for (const MergeGroup &g : groups) {
            DescriptorKeyPoint keyPoint;
            keyPoint.x = g.x;
            keyPoint.y = g.y;
            out.addKeyPoint(keyPoint);
            for (std::size_t d = 0; d < g.info.size(); ++d) {
                out.addDescriptor(g.bytes.data() + d * ORB_BYTES, ORB_BYTES, g.info[d].octave, g.info[d].angle);
            }
        }
    }

    cv::Mat pyramidImage() override { return pyramid->pyramidImage(); }

private:
    // Intensity-centroid orientation in degrees on the unblurred level.
    float angle(const cv::Mat &level, int cx, int cy) const {
        int m01 = 0;
        int m10 = 0;
        const std::uint8_t *center = level.ptr<std::uint8_t>(cy) + cx;
        const int step = static_cast<int>(level.step1());
        for (int u = -HALF_PATCH; u <= HALF_PATCH; ++u) m10 += u * center[u];
        // Rows v below and v above the centre are handled together: they share the weight u but
        // have opposite v. `umax` trims each row to the circular patch.
        for (int v = 1; v <= HALF_PATCH; ++v) {
            const int d = umax[static_cast<std::size_t>(v)];
            for (int u = -d; u <= d; ++u) {
                const int p = center[u + v * step];
                const int m = center[u - v * step];
                m10 += u * (p + m);
                m01 += v * (p - m);
            }
        }
        // Brighter to the right gives 0 degrees, brighter below gives 90.
        return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
    }

    static void describe(const cv::Mat &image, const cv::KeyPoint &k, std::uint8_t *out) {
        const float theta = k.angle * 0.017453292f;
        const float a = std::cos(theta);
        const float b = std::sin(theta);
        const int cx = static_cast<int>(k.pt.x + 0.5f);
        const int cy = static_cast<int>(k.pt.y + 0.5f);
        const auto sample = [&](int index) {
            const float px = ORB_PATTERN[static_cast<std::size_t>(2 * index)];
            const float py = ORB_PATTERN[static_cast<std::size_t>(2 * index + 1)];
            // Rotates the pattern point by the key point's angle, so the bits follow the patch as
            // it turns: at 90 degrees (10, 0) lands at dx = 0, dy = 10.
            const int dy = static_cast<int>(px * b + py * a + 0.5f);
            const int dx = static_cast<int>(px * a - py * b + 0.5f);
            return image.at<std::uint8_t>(cy + dy, cx + dx);
        };
        for (int i = 0; i < static_cast<int>(ORB_BYTES); ++i) {
            int value = 0;
            for (int j = 0; j < 8; ++j) {
                const int p = 16 * i + 2 * j;
                // Equal samples leave the bit clear. Byte 1, bit 2 compares samples 20 and 21.
                if (sample(p) < sample(p + 1)) value |= 1 << j;
            }
            out[i] = static_cast<std::uint8_t>(value);
        }
    }

    void merge(float threshold) {
        for (const LevelKeyPoint &k : levelKeyPoints) {
            MergeGroup *target = nullptr;
            if (threshold > 0) {
                float best = 1e10f;
                for (MergeGroup &g : groups) {
                    const float dx = k.keyPoint.pt.x - g.x;
                    const float dy = k.keyPoint.pt.y - g.y;
                    const float d = dx * dx + dy * dy;
                    if (d < best) {
                        best = d;
                        target = &g;
                    }
                }
                // The nearest group must lie strictly inside the radius. With radius 3 the
                // threshold is 9: an offset of (2, 2) gives 8 and joins, (3, 0) gives 9 and opens
                // a new group.
                if (!(threshold > best)) target = nullptr;
            }
            if (!target) {
                groups.push_back({k.keyPoint.pt.x, k.keyPoint.pt.y, {}, {}});
                target = &groups.back();
            }
            target->info.push_back({k.keyPoint.octave, k.keyPoint.angle});
            target->bytes.insert(target->bytes.end(), k.descriptor, k.descriptor + ORB_BYTES);
        }
    }

    const odometry::ParametersSlam slam;
    const int width;
    const int height;
    std::unique_ptr<ImagePyramid> pyramid;
    std::vector<std::unique_ptr<tracker::FeatureDetector>> detectors;
    std::vector<std::unique_ptr<odometry::ParametersTracker>> levelParameters;
    const std::vector<int> umax;
    // Scratch buffer kept between calls, as are the corner, key point and group lists, so one
    // detector can run only one `detect` at a time.
    cv::Mat blurred;
    std::vector<tracker::Feature::Point> corners;
    const std::vector<tracker::Feature::Point> noExisting;
    std::vector<LevelKeyPoint> levelKeyPoints;
    std::vector<MergeGroup> groups;
};

} // namespace

std::vector<int> orbLevelBudgets(const std::vector<std::pair<int, int>> &levelSizes, int featureCount) {
    std::vector<int> budgets(levelSizes.size(), 0);
    if (levelSizes.empty()) return budgets;
    double area = 0;
    for (const auto &s : levelSizes) area += static_cast<double>(s.first) * s.second;
    const float factor = area > 0 ? static_cast<float>(featureCount / area) : 0.0f;
    int others = 0;
    for (std::size_t l = levelSizes.size() - 1; l >= 1; --l) {
        budgets[l] = static_cast<int>(static_cast<float>(levelSizes[l].first) * factor *
            static_cast<float>(levelSizes[l].second));
        others += budgets[l];
    }
    // Level 0 absorbs what truncation drops, so the budgets add up to `featureCount`. Levels of
    // 64x64 and 32x32 with 640 features give a factor of 0.125, 128 for level 1 and 512 for level
    // 0.
    budgets[0] = featureCount - others;
    return budgets;
}

std::vector<int> orbPatchHalfWidths() {
    std::vector<int> umax(HALF_PATCH + 2, 0);
    for (int v = 0; v <= 11; ++v) {
        umax[static_cast<std::size_t>(v)] =
            static_cast<int>(std::lround(std::sqrt(static_cast<double>(HALF_PATCH * HALF_PATCH - v * v))));
    }
    // Fills the outer rows by mirroring the inner ones across the diagonal, which makes the patch
    // symmetric in x and y. Rows 0 to 3 have half width 15, so row 15 gets 3; rows 4 to 6 have 14,
    // so row 14 gets 6.
    int v0 = 0;
    for (int v = HALF_PATCH; v >= 11; --v) {
        while (umax[static_cast<std::size_t>(v0)] == umax[static_cast<std::size_t>(v0 + 1)]) ++v0;
        umax[static_cast<std::size_t>(v)] = v0;
        ++v0;
    }
    umax.resize(HALF_PATCH + 1);
    return umax;
}

std::unique_ptr<Descriptors::Detector> createOrbDetector(
    int width, int height, int featureCount, const odometry::Parameters &parameters) {
    return std::make_unique<OrbDetector>(width, height, featureCount, parameters);
}

} // namespace slam
} // namespace kelvaro
