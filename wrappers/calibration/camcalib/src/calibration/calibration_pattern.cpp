// The five calibration pattern kinds, their corner layouts and detectors.

#include "camcalib/calibration/calibration_pattern.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <cereal/archives/json.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "camcalib/utils/assert.hpp"

namespace camcalib {
namespace {

// The enumerator order must match KIND_NAMES, because selectKind casts an index into that array
// straight to this type. A new kind also needs a case in parseDefinition, fillLayout,
// detectionBytesPerPixel and createPattern.
enum class PatternKind { aprilgrid, checkerboard, circlegrid, custom, externalCheckerboard };

// Layouts beyond this many corners are refused before anything is allocated.
constexpr int64_t MAX_CORNERS = 1000000;

// One listed observation of a corner. The strings given to make_nvp are the JSON keys, so renaming
// one changes which files can be read.
struct TargetPoint {
    // A vector takes whatever length the file has; indexImages insists on at least two finite
    // entries, so later code may index 0 and 1 unchecked.
    std::vector<double> pixel; // x, y
    // Index into the corner layout, checked by indexImages to be at least 0 and below the corner
    // count.
    int32_t id = 0;
    template <class Archive>
    void serialize(Archive &archive) {
        archive(cereal::make_nvp("pixel", pixel), cereal::make_nvp("id", id));
    }
};

struct TargetImage {
    int32_t id = 0;
    // Converted to whole nanoseconds by indexImages; lookups use that integer and not this value.
    double time = 0; // seconds
    int32_t cameraId = 0;
    std::vector<TargetPoint> points2d;
    template <class Archive>
    void serialize(Archive &archive) {
        archive(cereal::make_nvp("id", id), cereal::make_nvp("time", time), cereal::make_nvp("cameraId", cameraId),
            cereal::make_nvp("points2d", points2d));
    }
};

} // namespace

// Parsed form of a definition text. The pattern and the detectors it creates hold it through
// shared pointers to const, so it is filled once in parseDefinition and only read afterwards.
// Fields that do not belong to the chosen kind keep their zero or empty defaults.
struct CalibrationPattern::Definition {
    PatternKind kind = PatternKind::aprilgrid;
    int32_t cols = 0; // tagCols, targetCols or cols
    int32_t rows = 0; // tagRows, targetRows or rows
    // tagSpacing is the gap between tags as a fraction of tagSize, not a length: size 0.08 with
    // spacing 0.25 gives a gap of 0.02. That is why zero is accepted for it but not for tagSize.
    double tagSize = 0, tagSpacing = 0;
    // rowSpacing is the step in y from one row to the next, colSpacing the step in x within a row.
    double rowSpacing = 0, colSpacing = 0;
    double pointDistance = 0;
    std::vector<std::vector<double>> features3d;
    std::vector<TargetImage> images;
    // Maps a time and camera to a position in images, so images must not be reordered or shortened
    // once the index is built.
    std::map<FrameCameraKey, std::size_t> imageIndex;
    // Shared by the detectors of one pattern: one warning per run.
    mutable std::atomic<bool> crowdedImageWarned{false};
};

namespace {

using Definition = CalibrationPattern::Definition;

const char *const KIND_NAMES[] = {"aprilgrid", "checkerboard", "circlegrid", "custom", "ext_checker"};

// The "kind" member decides; only a definition without one is recognised
// by its words (a file name mentioning "checkerboard" must not turn a
// custom target into a checkerboard).
PatternKind selectKind(const std::string &text) {
    // The last argument turns off exceptions: malformed text gives a discarded value, which is not
    // an object, and control falls through to the word search.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_object() && parsed.contains("kind")) {
        // Once the member exists there is no fallback: a value that is not a string, or is not in
        // KIND_NAMES, throws instead of being guessed from the text.
        const nlohmann::json &kind = parsed["kind"];
        for (int k = 0; k < 5; ++k) {
            if (kind.is_string() && kind.get<std::string>() == KIND_NAMES[k]) return static_cast<PatternKind>(k);
        }
        throwCalibrationError("Unknown calibration pattern type");
    }
    const auto has = [&](const char *word) { return text.find(word) != std::string::npos; };
    // The first match wins, so the order matters for a text holding several of these words.
    // "tagCols" also identifies a tag grid that does not name its kind.
    if (has("checkerboard")) return PatternKind::checkerboard;
    if (has("custom")) return PatternKind::custom;
    if (has("ext_checker")) return PatternKind::externalCheckerboard;
    if (has("aprilgrid") || has("tagCols")) return PatternKind::aprilgrid;
    if (has("circlegrid")) return PatternKind::circlegrid;
    throwCalibrationError("Unknown calibration pattern type");
}

// Separates two failures: a value below 1 is no count at all, while a positive value under the
// minimum is merely too small for this pattern. A targetCols of 2 with minimum 3 gets the second
// message.
void requireCount(const char *key, int32_t value, int32_t minimum = 1) {
    if (value < 1) throwCalibrationError("Invalid calibration pattern: `%s` is %d, not a positive count", key, value);
    if (value < minimum) {
        throwCalibrationError("Invalid calibration pattern: `%s` is %d, but this pattern needs at least %d", key, value,
            minimum);
    }
}

// The chessboard finder needs three inner corners along each side; the tag
// detector keeps a grid only when it sees four tags of it.
constexpr int32_t MIN_CHECKERBOARD_COUNT = 3;
// A double so that it compares with a product taken in doubles and prints with %.0f.
constexpr double MIN_APRILGRID_TAGS = 4;

// Written as a negated condition so that NaN is refused too: a comparison with NaN is false, and a
// plain `value <= 0` would let it through.
void requireLength(const char *key, double value) {
    if (!(value > 0 && std::isfinite(value))) {
        throwCalibrationError("Invalid calibration pattern: `%s` is %g, not a positive length", key, value);
    }
}

// In doubles: the product of two int32 counts and 4 overflows 64 bits.
void requireLayoutSize(double corners) {
    // The limit itself is allowed: 1000 x 1000 corners pass, 1001 x 1000 are refused. Passing this
    // check is what lets later code multiply rows and columns as int.
    if (corners > static_cast<double>(MAX_CORNERS)) {
        throwCalibrationError("Invalid calibration pattern: %.0f corners (at most %lld)", corners,
            static_cast<long long>(MAX_CORNERS));
    }
}

// The listed images of a custom or external target, keyed by (time in ns,
// camera); a repeated key keeps the later image.
void indexImages(Definition &d, std::size_t cornerCount) {
    for (std::size_t i = 0; i < d.images.size(); ++i) {
        const TargetImage &image = d.images[i];
        // Truncates towards zero, so 0.5 s becomes 500000000.
        const double ns = std::trunc(image.time * 1e9);
        // The bound lies just inside the int64 range, because casting a double outside it is
        // undefined. The negation also catches a NaN time, and a negative camera is refused before
        // it is cast to an unsigned key.
        if (!(ns >= -9.2e18 && ns <= 9.2e18) || image.cameraId < 0) {
            throwCalibrationError("Invalid calibration pattern: image %zu has time %g and camera %d", i, image.time,
                image.cameraId);
        }
        for (const TargetPoint &point : image.points2d) {
            if (point.pixel.size() < 2 || !std::isfinite(point.pixel[0]) || !std::isfinite(point.pixel[1])) {
                throwCalibrationError("Invalid calibration pattern: a point of image %zu has no pixel x and y", i);
            }
            if (point.id < 0 || static_cast<std::size_t>(point.id) >= cornerCount) {
                throwCalibrationError("Invalid calibration pattern: corner id %d of image %zu is not below %zu", point.id,
                    i, cornerCount);
            }
        }
        const FrameCameraKey key{static_cast<int64_t>(ns), static_cast<uint64_t>(image.cameraId)};
        // A duplicate only causes a message; the assignment below then points the key at the later
        // image, and the earlier one stays in images but can no longer be looked up.
        if (d.imageIndex.count(key)) {
            std::fprintf(stderr, "Duplicate timestamp %lld (cam %d) in custom calibration target!\n",
                static_cast<long long>(key.timestamp_ns), image.cameraId);
        }
        d.imageIndex[key] = i;
    }
}

// Shared by the detected and the external checkerboard. They differ only in the minimum count:
// external corners are listed in the file and never pass through the chessboard finder, so a
// single row or column is acceptable there.
void readCheckerboardKeys(cereal::JSONInputArchive &archive, Definition &d, int32_t minimumCount) {
    // cereal looks a key up by name when it is not the next one, so the order in the file is free,
    // but a missing key throws.
    archive(cereal::make_nvp("targetCols", d.cols), cereal::make_nvp("targetRows", d.rows),
        cereal::make_nvp("rowSpacingMeters", d.rowSpacing), cereal::make_nvp("colSpacingMeters", d.colSpacing));
    requireCount("targetCols", d.cols, minimumCount);
    requireCount("targetRows", d.rows, minimumCount);
    requireLength("rowSpacingMeters", d.rowSpacing);
    requireLength("colSpacingMeters", d.colSpacing);
    requireLayoutSize(double(d.cols) * d.rows);
}

// Makes "kind" mandatory for the two kinds that list their images, and checks it through the same
// archive that reads the rest.
void requireKind(cereal::JSONInputArchive &archive, const char *expected) {
    std::string kind;
    archive(cereal::make_nvp("kind", kind));
    CAMCALIB_ASSERT(kind == expected);
}

// Chooses the kind from the raw text first, then reads the same text again with cereal for the
// fields of that kind. Each case validates its values before returning, so fillLayout and the
// detectors can use them without further checks.
std::shared_ptr<const Definition> parseDefinition(const std::string &text) {
    // Built in place because the atomic member makes Definition impossible to copy or move.
    auto d = std::make_shared<Definition>();
    d->kind = selectKind(text);
    std::istringstream stream(text);
    cereal::JSONInputArchive archive(stream);
    switch (d->kind) {
    case PatternKind::aprilgrid:
        archive(cereal::make_nvp("tagCols", d->cols), cereal::make_nvp("tagRows", d->rows),
            cereal::make_nvp("tagSize", d->tagSize), cereal::make_nvp("tagSpacing", d->tagSpacing));
        requireCount("tagCols", d->cols);
        requireCount("tagRows", d->rows);
        requireLength("tagSize", d->tagSize);
        if (!(d->tagSpacing >= 0 && std::isfinite(d->tagSpacing))) {
            throwCalibrationError("Invalid calibration pattern: `tagSpacing` is %g", d->tagSpacing);
        }
        // Four corners per tag: 500 x 500 tags make exactly 1000000 and pass, 501 x 500 make
        // 1002000 and are refused. The leading 4.0 keeps the whole product in doubles.
        requireLayoutSize(4.0 * d->cols * d->rows);
        // The product counts, not the sides: 4 x 1 tags are enough, 3 x 1 are not. detectTags
        // gives up below four tags, so a smaller grid could never yield a corner.
        if (double(d->cols) * d->rows < MIN_APRILGRID_TAGS) {
            throwCalibrationError("Invalid calibration pattern: a grid of %d x %d tags, but at least %.0f tags are needed",
                d->cols, d->rows, MIN_APRILGRID_TAGS);
        }
        break;
    case PatternKind::checkerboard:
        readCheckerboardKeys(archive, *d, MIN_CHECKERBOARD_COUNT);
        break;
    case PatternKind::circlegrid:
        archive(cereal::make_nvp("rows", d->rows), cereal::make_nvp("cols", d->cols),
            cereal::make_nvp("pointDistanceMeters", d->pointDistance));
        requireCount("rows", d->rows);
        requireCount("cols", d->cols);
        requireLength("pointDistanceMeters", d->pointDistance);
        requireLayoutSize(double(d->cols) * d->rows);
        break;
    case PatternKind::custom:
        requireKind(archive, "custom");
        archive(cereal::make_nvp("features3d", d->features3d), cereal::make_nvp("images", d->images));
        for (std::size_t i = 0; i < d->features3d.size(); ++i) {
            const std::vector<double> &f = d->features3d[i];
            // Entries after the third are tolerated and ignored by fillLayout.
            if (f.size() < 3 || !std::isfinite(f[0]) || !std::isfinite(f[1]) || !std::isfinite(f[2])) {
                throwCalibrationError("Invalid calibration pattern: feature %zu is not a 3D point", i);
            }
        }
        // Needs features3d already read, because a point id is an index into it.
        indexImages(*d, d->features3d.size());
        break;
    case PatternKind::externalCheckerboard:
        requireKind(archive, "ext_checker");
        readCheckerboardKeys(archive, *d, 1);
        archive(cereal::make_nvp("images", d->images));
        // readCheckerboardKeys has already bounded this product, and it must run first, since
        // otherwise both counts would still be zero and any listed point would be refused.
        indexImages(*d, static_cast<std::size_t>(d->cols) * static_cast<std::size_t>(d->rows));
        std::printf("Found %zu frames\n", d->images.size());
        break;
    }
    return d;
}

// Computes the homogeneous positions (x, y, z, 1) in pattern coordinates. The index of an entry in
// corners is the corner id reported by the detectors, so changing an order here means changing the
// matching detector and its cornerLines.
void fillLayout(const Definition &d, std::vector<Eigen::Vector4d> &corners, std::vector<Eigen::Vector4d> &samples) {
    switch (d.kind) {
    case PatternKind::aprilgrid: {
        const int C = d.cols, R = d.rows;
        // step is the distance between the origins of neighbouring tags and h half the gap between
        // them. With size 0.08 and spacing 0.25, step is 0.1 and h is 0.01.
        const double s = d.tagSize, step = s * (1 + d.tagSpacing), h = s * d.tagSpacing / 2;
        // Tag t sits in column t % C and row t / C. Corner k runs (0,0), (s,0), (s,s), (0,s). With
        // C = 3, s = 0.08 and step = 0.1, corner 2 of tag 4 lies at (0.18, 0.18).
        const auto corner = [&](int t, int k) -> Eigen::Vector4d {
            const double ox = (t % C) * step, oy = (t / C) * step;
            const double dx = (k == 1 || k == 2) ? s : 0, dy = k >= 2 ? s : 0;
            return Eigen::Vector4d(ox + dx, oy + dy, 0, 1);
        };
        corners.clear();
        for (int t = 0; t < C * R; ++t) {
            // Puts corner k of tag t at index 4 * t + k, the id that detectTags assigns.
            for (int k = 0; k < 4; ++k) corners.push_back(corner(t, k));
        }
        // Five samples for each of two edges per tag, plus the outer edge of the first row (C
        // tags) and of the first column (R tags). A 2 x 2 grid gives (8 + 2 + 2) * 5 = 60.
        samples.assign(static_cast<std::size_t>((2 * C * R + C + R) * 5), Eigen::Vector4d(0, 0, 0, 1));
        for (int k = 1; k <= 5; ++k) {
            // Divides an edge into six parts and takes the five inner points, so no sample falls
            // level with a tag corner.
            const double f = k / 6.0;
            const int kk = k - 1;
            for (int t = 0; t < C * R; ++t) {
                // Walks the edge from corner 1 to corner 2 and moves it out by h, to the middle of
                // the gap beside the tag. The next statement does the same for the edge from
                // corner 2 to corner 3, in y.
                samples[kk * 2 * C * R + 2 * t] = corner(t, 1) + f * (corner(t, 2) - corner(t, 1)) + Eigen::Vector4d(h, 0, 0, 0);
                samples[kk * 2 * C * R + 2 * t + 1] =
                    corner(t, 2) + f * (corner(t, 3) - corner(t, 2)) + Eigen::Vector4d(0, h, 0, 0);
            }
            for (int x = 0; x < C; ++x) {
                // Closes the side of the first row that no preceding tag covers. These samples
                // start at 10 * C * R, right after the per-tag ones: indices 40 to 49 in a 2 x 2
                // grid.
                samples[10 * C * R + kk * C + x] = corner(x, 0) + f * (corner(x, 1) - corner(x, 0)) - Eigen::Vector4d(0, h, 0, 0);
            }
            for (int y = 0; y < R; ++y) {
                // The same for the first column, stored after the 5 * C samples of the first row:
                // indices 50 to 59 in a 2 x 2 grid, which fills the vector exactly.
                samples[10 * C * R + 5 * C + kk * R + y] =
                    corner(y * C, 0) + f * (corner(y * C, 3) - corner(y * C, 0)) - Eigen::Vector4d(h, 0, 0, 0);
            }
        }
        break;
    }
    case PatternKind::checkerboard:
    case PatternKind::externalCheckerboard: {
        corners.clear();
        for (int i = 0; i < d.rows; ++i) {
            // Row by row, so corner (i, j) has id i * cols + j, as rowLines and the chessboard
            // detector assume.
            for (int j = 0; j < d.cols; ++j) corners.emplace_back(j * d.colSpacing, i * d.rowSpacing, 0, 1);
        }
        samples.clear();
        // Starts at -1 to include the squares outside the first corners: a board of rows x cols
        // inner corners has one more square each way.
        for (int i = -1; i < d.rows; ++i) {
            for (int j = -1; j < d.cols; ++j) {
                // Takes the centre of every second square, those of one colour. Square (-1, -1)
                // has an even sum and is skipped; (-1, 0) is taken and lies at half a column
                // spacing in x and minus half a row spacing in y.
                if (((i + j) & 1) != 0) {
                    samples.emplace_back(j * d.colSpacing + d.colSpacing / 2, i * d.rowSpacing + d.rowSpacing / 2, 0, 1);
                }
            }
        }
        break;
    }
    case PatternKind::circlegrid: {
        corners.assign(static_cast<std::size_t>(d.rows) * static_cast<std::size_t>(d.cols), Eigen::Vector4d(0, 0, 0, 1));
        const double p = d.pointDistance;
        for (int q = 0; q < d.cols; ++q) {
            for (int u = 0; u < d.rows; ++u) {
                // Columns are half a distance apart and odd ones are shifted by half a distance,
                // giving the staggered grid. With p = 0.04 and 4 rows, q = 1 and u = 2 give id 6
                // at (0.02, 0.10).
                corners[static_cast<std::size_t>(q * d.rows + u)] =
                    Eigen::Vector4d(q * p / 2, u * p + ((q & 1) ? p / 2 : 0), 0, 1);
            }
        }
        samples.clear();
        break;
    }
    case PatternKind::custom:
        corners.clear();
        for (const std::vector<double> &f : d.features3d) corners.emplace_back(f[0], f[1], f[2], 1);
        break;
    }
}

// The high byte of every 16-bit pixel.
cv::Mat grey8(const ManagedImage<uint16_t> &image) {
    cv::Mat out(static_cast<int>(image.h), static_cast<int>(image.w), CV_8UC1);
    for (std::size_t y = 0; y < image.h; ++y) {
        const uint16_t *in = image.data() + y * image.w;
        uint8_t *row = out.ptr<uint8_t>(static_cast<int>(y));
        for (std::size_t x = 0; x < image.w; ++x) row[x] = static_cast<uint8_t>(in[x] >> 8);
    }
    return out;
}

// Groups the ids of a row-major corner grid into one line per row: 2 rows of 3 give {0, 1, 2} and
// {3, 4, 5}.
std::vector<std::vector<int32_t>> rowLines(int rows, int cols) {
    std::vector<std::vector<int32_t>> lines(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) lines[static_cast<std::size_t>(i)].push_back(i * cols + j);
    }
    return lines;
}

// The three vectors are parallel: entry n of each describes the same corner, so they must grow
// together.
void append(DetectedCorners &corners, const cv::Point2f &pixel, int32_t id, double radius) {
    corners.corners.emplace_back(pixel.x, pixel.y);
    corners.corner_ids.push_back(id);
    corners.corner_radii.push_back(radius);
}

// Empties both records; false when there is no image to look at.
bool startDetection(const std::shared_ptr<ManagedImage<uint16_t>> &image, DetectedCorners &detected,
    DetectedCorners &rejected) {
    // Clearing comes before the null test, so a missing image leaves no corners from an earlier
    // call.
    detected.clear();
    rejected.clear();
    return image != nullptr;
}

// The AprilTag library's detector for the 36h11 family, one per pattern
// object (building its decoding table takes milliseconds; detection itself
// is single-threaded here because the detection workers run in parallel).
class TagDetectorKit {
public:
    // The family is created first because the members are declared in that order; the detector
    // then keeps a pointer to it.
    TagDetectorKit() : family(tag36h11_create()), detector(apriltag_detector_create()) {
        apriltag_detector_add_family(detector, family);
        detector->nthreads = 1;
        // Full resolution: tags of a few dozen pixels must be found too.
        detector->quad_decimate = 1.0f;
        detector->quad_sigma = 0.0f;
        detector->refine_edges = true;
    }
    ~TagDetectorKit() {
        // The detector goes first: destroying it still touches the families added to it.
        apriltag_detector_destroy(detector);
        tag36h11_destroy(family);
    }
    // The kit owns two raw handles; a copy would destroy them twice.
    TagDetectorKit(const TagDetectorKit &) = delete;
    TagDetectorKit &operator=(const TagDetectorKit &) = delete;

    apriltag_family_t *family;
    apriltag_detector_t *detector;
};

// Finds the tags of one AprilTag grid image and refines their corners.
class AprilGridDetector {
public:
    // Holds the kit by reference only, so the kit must outlive this object.
    AprilGridDetector(int tagCount, TagDetectorKit &kit) : tagCount(tagCount), kit(kit) {}

    // Works in three stages: find tags on a brightened copy, filter them as a set, then refine the
    // survivors' corners on the given image. An early return leaves both records empty.
    void detectTags(const cv::Mat &image, DetectedCorners &detected, DetectedCorners &rejected) {
        // Corners closer than this to the border cannot be refined reliably.
        constexpr double BORDER = 4.0;
        // The library's own measure of how clearly the code was read; clutter
        // that decodes by chance stays far below the printed tags.
        constexpr float MIN_DECISION_MARGIN = 20.0f;
        detected.clear();
        rejected.clear();
        // Printed grids have a black square at every tag corner, touching
        // the tags diagonally; where blur greys the touching points the tag
        // finder sees the tags' borders joined and finds no outline.
        // Brightening the mid-greys (square root of the level) parts them;
        // the corners are refined on the image itself below.
        static const cv::Mat brighten = [] {
            // Maps 64 to 128 while 0 and 255 stay put, so dark greys gain most. The static table
            // is built once, on first use, and shared by later calls.
            cv::Mat lut(1, 256, CV_8U);
            for (int v = 0; v < 256; ++v) lut.at<uint8_t>(v) = cv::saturate_cast<uint8_t>(255.0 * std::pow(v / 255.0, 0.5));
            return lut;
        }();
        cv::Mat parted;
        cv::LUT(image, brighten, parted);
        // A view without a copy: it borrows the pixels of parted, which must stay alive during the
        // detection. The stride is taken from the matrix, since its rows may be padded.
        image_u8_t view{parted.cols, parted.rows, static_cast<int32_t>(parted.step[0]), parted.data};
        zarray_t *found = apriltag_detector_detect(kit.detector, &view);
        struct Tag {
            int id;
            double p[4][2];
        };
        std::vector<Tag> tags;
        for (int i = 0; i < zarray_size(found); ++i) {
            apriltag_detection_t *d;
            zarray_get(found, i, &d);
            // An id beyond the grid would index corners the layout does not have.
            bool keep = d->id >= 0 && d->id < tagCount && d->decision_margin >= MIN_DECISION_MARGIN;
            Tag tag{d->id, {}};
            for (int k = 0; k < 4; ++k) {
                tag.p[k][0] = d->p[k][0];
                tag.p[k][1] = d->p[k][1];
                const double x = d->p[k][0], y = d->p[k][1];
                // One corner too near the border drops the whole tag. In a 640 pixel wide image x
                // must lie within 4 to 635. The negated form refuses NaN as well.
                if (!(x >= BORDER && y >= BORDER && x <= image.cols - 1 - BORDER && y <= image.rows - 1 - BORDER)) {
                    keep = false;
                }
            }
            if (keep) tags.push_back(tag);
        }
        // Frees the detections along with the array, which is why ids and corners were copied into
        // Tag first.
        apriltag_detections_destroy(found);
        if (tags.size() < 4) return;
        // Sorting brings equal ids next to each other for the check below and makes the output
        // ascend by corner id.
        std::sort(tags.begin(), tags.end(), [](const Tag &a, const Tag &b) { return a.id < b.id; });
        for (std::size_t i = 1; i < tags.size(); ++i) {
            // Each id is printed once in the grid, so a repeat means another tag is in view.
            // Nothing tells which one belongs, so the whole image is given up.
            if (tags[i].id == tags[i - 1].id) {
                std::fprintf(stderr, "Wild Apriltag detected. Hide them!\n");
                return;
            }
        }
        // Stops after 100 iterations or once a step moves less than 0.01 pixel.
        const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 0.01);
        for (const Tag &tag : tags) {
            double perimeter = 0;
            for (int k = 0; k < 4; ++k) {
                perimeter += std::hypot(tag.p[(k + 1) % 4][0] - tag.p[k][0], tag.p[(k + 1) % 4][1] - tag.p[k][1]);
            }
            // 7.5 percent of the mean side length less one pixel, but at least 2. Sides of 80
            // pixels give 6 - 1 = 5; at 40 pixels or less the floor of 2 applies.
            const double radius = std::max(2.0, perimeter * 0.25 * 0.075 - 1.0);
            // cornerSubPix takes half the window size: radius 5 gives 6, a window of 13 x 13
            // pixels.
            const int window = static_cast<int>(std::ceil(radius + 1));
            std::vector<cv::Point2f> points;
            for (int k = 0; k < 4; ++k) points.emplace_back(static_cast<float>(tag.p[k][0]), static_cast<float>(tag.p[k][1]));
            // Kept because cornerSubPix overwrites points, and the shift is measured against the
            // starting position.
            const std::vector<cv::Point2f> start = points;
            cv::cornerSubPix(image, points, cv::Size(window, window), cv::Size(-1, -1), criteria);
            for (int k = 0; k < 4; ++k) {
                const double moved = std::hypot(points[k].x - start[k].x, points[k].y - start[k].y);
                // A corner that wandered further than its radius probably locked onto something
                // else. It is reported as rejected, at its refined position, while the other
                // corners of the tag can still be accepted.
                append(moved <= radius ? detected : rejected, points[k], 4 * tag.id + k, radius);
            }
        }
    }

private:
    const int tagCount;
    TagDetectorKit &kit;
};

class AprilGrid : public AbstractCalibrationPattern {
public:
    explicit AprilGrid(std::shared_ptr<const Definition> d) : d(std::move(d)) {}

    void detectCorners(const std::shared_ptr<ManagedImage<uint16_t>> &image, DetectedCorners &detected,
        DetectedCorners &rejected, int64_t, int) override {
        if (!startDetection(image, detected, rejected)) return;
        // Created at the first real image and then kept, so patterns that never detect do not pay
        // for the table. There is no lock here: one object must serve one thread at a time.
        if (!kit) kit.reset(new TagDetectorKit());
        AprilGridDetector(d->cols * d->rows, *kit).detectTags(grey8(*image), detected, rejected);
    }

    std::vector<std::vector<int32_t>> cornerLines() const override {
        std::vector<std::vector<int32_t>> lines;
        // Offset 0 collects corners 0 and 1 of a row's tags, offset 2 corners 2 and 3; each set is
        // collinear. For two columns the first row gives {0, 1, 4, 5} and later {2, 3, 6, 7}. Ids
        // within a line are not sorted by x.
        for (int offset : {0, 2}) {
            for (int y = 0; y < d->rows; ++y) {
                std::vector<int32_t> line;
                for (int x = 0; x < d->cols; ++x) {
                    const int t = y * d->cols + x;
                    line.push_back(4 * t + offset);
                    line.push_back(4 * t + offset + 1);
                }
                lines.push_back(line);
            }
        }
        return lines;
    }

private:
    std::shared_ptr<const Definition> d;
    std::unique_ptr<TagDetectorKit> kit;
};

class Checkerboard : public AbstractCalibrationPattern {
public:
    explicit Checkerboard(std::shared_ptr<const Definition> d) : d(std::move(d)) {}

    void detectCorners(const std::shared_ptr<ManagedImage<uint16_t>> &image, DetectedCorners &detected,
        DetectedCorners &rejected, int64_t, int) override {
        if (!startDetection(image, detected, rejected)) return;
        const cv::Mat grey = grey8(*image);
        const int C = d->cols, R = d->rows;
        std::vector<cv::Point2f> corners;
        // All or nothing: the finder succeeds only with the full C x R board, so a partly hidden
        // board yields no corners and rejected stays empty.
        if (!cv::findChessboardCorners(grey, cv::Size(C, R), corners,
                cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
            return;
        }
        CAMCALIB_ASSERT(corners.size() == static_cast<std::size_t>(C * R));
        // Refinement window: half the shortest distance between neighbours
        // of a row, at most 15 pixels.
        double m = 225;
        for (int i = 0; i < R; ++i) {
            for (int j = 1; j < C; ++j) {
                const cv::Point2f delta = corners[i * C + j] - corners[i * C + j - 1];
                // Compares squared distances, which is why the start value is 225, the square of
                // 15.
                m = std::min(m, static_cast<double>(delta.dot(delta)));
            }
        }
        // Half the spacing, rounded, keeps a neighbouring corner out of the window. A shortest
        // distance of 10 gives 5; the cap on m holds the result to 8 at most. Below 3 pixels w is
        // 1 or less and refinement is skipped.
        const int w = std::min(15, static_cast<int>(std::sqrt(m) * 0.5 + 0.5));
        if (w > 1) {
            cv::cornerSubPix(grey, corners, cv::Size(w, w), cv::Size(-1, -1),
                cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.1));
            CAMCALIB_ASSERT(corners.size() == static_cast<std::size_t>(C * R));
        }
        for (int n = 0; n < C * R; ++n) append(detected, corners[n], n, 2.0);
    }

    std::vector<std::vector<int32_t>> cornerLines() const override { return rowLines(d->rows, d->cols); }

private:
    std::shared_ptr<const Definition> d;
};

// Blob candidates the circle-grid finder is given at most (more for grids
// with more than a third as many circles).
constexpr std::size_t MIN_CIRCLE_CANDIDATE_LIMIT = 400;

class CircleGrid : public AbstractCalibrationPattern {
public:
    explicit CircleGrid(std::shared_ptr<const Definition> d) : d(std::move(d)) {
        // Parameters not set here keep OpenCV's defaults.
        cv::SimpleBlobDetector::Params params;
        params.thresholdStep = 5;
        params.minArea = 10;
        params.minConvexity = 0.9f;
        params.maxConvexity = 1.0f;
        blobDetector = cv::SimpleBlobDetector::create(params);
    }

    void detectCorners(const std::shared_ptr<ManagedImage<uint16_t>> &image, DetectedCorners &detected,
        DetectedCorners &rejected, int64_t, int) override {
        if (!startDetection(image, detected, rejected)) return;
        const cv::Mat grey = grey8(*image);
        // The width is the number of rows: the finder returns points in runs of that length, so
        // point n matches the layout index q * rows + u.
        const cv::Size size(d->rows, d->cols);
        const int width = size.width, height = size.height;
        // The grid finder's time grows steeply with its candidates: a few
        // hundred take it a second, the blobs of an AprilTag grid or of a
        // busy scene minutes per image. Such an image is passed over.
        std::vector<cv::KeyPoint> blobs;
        blobDetector->detect(grey, blobs);
        // A grid of 44 circles gets the floor of 400, one of 200 circles gets 600.
        const std::size_t limit = std::max<std::size_t>(MIN_CIRCLE_CANDIDATE_LIMIT, 3 * std::size_t(width * height));
        if (blobs.size() > limit) {
            // exchange returns the old value, so only one detector prints even when several reach
            // this point together.
            if (!d->crowdedImageWarned.exchange(true)) {
                std::fprintf(stderr,
                    "Kelvaro WARN: Circle grid: an image shows %zu blobs, more than the %zu the grid finder takes; "
                    "images with that many are passed over. Is the pattern a %dx%d circle grid?\n",
                    blobs.size(), limit, d->cols, d->rows);
            }
            return;
        }
        std::vector<cv::Point2f> candidates;
        candidates.reserve(blobs.size());
        for (const cv::KeyPoint &blob : blobs) candidates.push_back(blob.pt);
        std::vector<cv::Point2f> centres;
        // Gets the blob centres instead of an image, so no blob detector is passed and the blobs
        // counted above are the ones used.
        if (!cv::findCirclesGrid(candidates, size, centres, cv::CALIB_CB_ASYMMETRIC_GRID, cv::Ptr<cv::FeatureDetector>(),
                finderParameters)) {
            return;
        }
        CAMCALIB_ASSERT(centres.size() == static_cast<std::size_t>(width * height));
        // The finder may return the grid mirrored; turn it so that the first
        // row and the first column keep one handedness.
        const cv::Point2f a = centres[width - 1] - centres[0];
        const cv::Point2f b = centres[(height - 1) * width] - centres[0];
        // The sign of the cross product tells the handedness: a = (10, 0) with b = (0, 10) gives
        // 100 and is kept, b = (0, -10) gives -100 and is turned.
        if (a.x * b.y - a.y * b.x < 0) {
            std::vector<cv::Point2f> turned(centres.size());
            // Reverses the order of the runs but keeps the order inside each. With width 4 and
            // height 5, point 0 is taken from index 16 and point 5 from index 13.
            for (int n = 0; n < width * height; ++n) turned[n] = centres[(height - 1 - n / width) * width + n % width];
            centres.swap(turned);
        }
        for (int n = 0; n < width * height; ++n) append(detected, centres[n], n, 2.0);
    }

    std::vector<std::vector<int32_t>> cornerLines() const override {
        std::vector<std::vector<int32_t>> lines(static_cast<std::size_t>(d->rows));
        for (int u = 0; u < d->rows; ++u) {
            for (int j = 0; j <= (d->cols + 1) / 2 - 1; ++j) lines[static_cast<std::size_t>(u)].push_back(u + 2 * j * d->rows);
        }
        return lines;
    }

private:
    std::shared_ptr<const Definition> d;
    cv::Ptr<cv::FeatureDetector> blobDetector;
    cv::CirclesGridFinderParameters finderParameters;
};

// Custom and external targets: the corners of each image come with the
// definition; the image itself is not looked at.
class ListedCorners : public AbstractCalibrationPattern {
public:
    explicit ListedCorners(std::shared_ptr<const Definition> d) : d(std::move(d)) {}

    void detectCorners(const std::shared_ptr<ManagedImage<uint16_t>> &, DetectedCorners &detected,
        DetectedCorners &rejected, int64_t timestamp_ns, int camera_index) override {
        detected.clear();
        rejected.clear();
        // Tested before the cast, which would turn a negative index into a huge unsigned one.
        if (camera_index < 0) return;
        // The match is exact to the nanosecond; an image not listed is no error and simply yields
        // no corners.
        const auto found = d->imageIndex.find({timestamp_ns, static_cast<uint64_t>(camera_index)});
        if (found == d->imageIndex.end()) return;
        for (const TargetPoint &point : d->images[found->second].points2d) {
            detected.corners.emplace_back(point.pixel[0], point.pixel[1]);
            detected.corner_ids.push_back(point.id);
            detected.corner_radii.push_back(2.0);
        }
    }

    std::vector<std::vector<int32_t>> cornerLines() const override {
        // A custom target is a free set of 3D points without rows or columns, so there are no
        // lines to derive.
        if (d->kind == PatternKind::custom) throwCalibrationError("Custom calibration pattern requires base calibration");
        return rowLines(d->rows, d->cols);
    }

private:
    std::shared_ptr<const Definition> d;
};

} // namespace

CalibrationPattern::CalibrationPattern(const std::string &definitionText)
    : definition(parseDefinition(definitionText)) {
    // Runs after the definition has been parsed and checked; a bad text throws in the initialiser
    // list, before any layout is allocated.
    fillLayout(*definition, corner_pos_3d, sample_pos_3d);
}

CalibrationPattern::~CalibrationPattern() = default;

// The figures sit above the measured ones to leave headroom: 48 megapixels at 40 bytes count as
// 1.92 GB for a tag grid, at 8 bytes as 384 MB for a board.
std::size_t CalibrationPattern::detectionBytesPerPixel() const {
    // Measured on 48-megapixel images: about 30 for the tag grid, 5 for the
    // board finders; listed corners read no pixel beyond the image's own 2.
    switch (definition->kind) {
    case PatternKind::aprilgrid:
        return 40;
    case PatternKind::checkerboard:
    case PatternKind::circlegrid:
        return 8;
    case PatternKind::custom:
    case PatternKind::externalCheckerboard:
        break;
    }
    return 2;
}

// Each call returns a new detector with its own working state, such as the tag kit or blob
// detector, so parallel workers should each take one. The shared definition keeps a detector
// usable after this pattern is gone.
std::unique_ptr<AbstractCalibrationPattern> CalibrationPattern::createPattern() const {
    switch (definition->kind) {
    case PatternKind::aprilgrid:
        return std::unique_ptr<AbstractCalibrationPattern>(new AprilGrid(definition));
    case PatternKind::checkerboard:
        return std::unique_ptr<AbstractCalibrationPattern>(new Checkerboard(definition));
    case PatternKind::circlegrid:
        return std::unique_ptr<AbstractCalibrationPattern>(new CircleGrid(definition));
    case PatternKind::custom:
    case PatternKind::externalCheckerboard:
        break;
    }
    return std::unique_ptr<AbstractCalibrationPattern>(new ListedCorners(definition));
}

} // namespace camcalib
