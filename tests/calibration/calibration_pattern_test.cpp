// Calibration patterns: corner and sample layouts of each kind, the choice of
// kind, corner lines, listed-corner targets, and definitions that make no
// pattern (refused with an error, never a crash), and the circle-grid
// detector on a grid and on an image crowded with blobs.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camcalib/calibration/calibration_pattern.hpp"
#include "error_text.hpp"

namespace calibration_pattern_test {

using camcalib::CalibrationPattern;

const std::string DEFAULT_APRILGRID =
    R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})";
const std::string CHECKERBOARD =
    R"({"targetCols": 7, "targetRows": 10, "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03, "name": "checkerboard"})";

void expectPoint(const Eigen::Vector4d &p, double x, double y, double z) {
    EXPECT_NEAR(p.x(), x, 1e-12);
    EXPECT_NEAR(p.y(), y, 1e-12);
    EXPECT_NEAR(p.z(), z, 1e-12);
    EXPECT_EQ(p.w(), 1.0);
}

TEST(CalibrationPattern, AprilGridLayout) {
    const CalibrationPattern pattern(DEFAULT_APRILGRID);
    ASSERT_EQ(pattern.corner_pos_3d.size(), 144u);
    expectPoint(pattern.corner_pos_3d[4], 0.065, 0, 0); // tag 1, corner 0
    expectPoint(pattern.corner_pos_3d[27], 0, 0.115, 0); // tag 6 (second row), corner 3
    expectPoint(pattern.corner_pos_3d[2], 0.05, 0.05, 0);
    ASSERT_EQ(pattern.sample_pos_3d.size(), 420u);
    // Sample 0: on the right edge of tag 0 at 1/6, in the gap (h = 0.0075).
    expectPoint(pattern.sample_pos_3d[0], 0.05 + 0.0075, 0.05 / 6, 0);
    // First row of gap samples below the grid: tag 0's bottom edge at 1/6.
    expectPoint(pattern.sample_pos_3d[360], 0.05 / 6, -0.0075, 0);
    const std::vector<std::vector<int32_t>> lines = pattern.createPattern()->cornerLines();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], (std::vector<int32_t>{0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21}));
    EXPECT_EQ(lines[6].front(), 2);
    // Every line's corners share one y.
    for (const std::vector<int32_t> &line : lines) {
        for (int32_t id : line) EXPECT_EQ(pattern.corner_pos_3d[id].y(), pattern.corner_pos_3d[line[0]].y());
    }
}

TEST(CalibrationPattern, CheckerboardLayout) {
    const CalibrationPattern pattern(CHECKERBOARD);
    ASSERT_EQ(pattern.corner_pos_3d.size(), 70u);
    expectPoint(pattern.corner_pos_3d[8], 0.03, 0.03, 0);
    ASSERT_EQ(pattern.sample_pos_3d.size(), 44u);
    expectPoint(pattern.sample_pos_3d[0], 0.015, -0.015, 0);
    const auto lines = pattern.createPattern()->cornerLines();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1], (std::vector<int32_t>{7, 8, 9, 10, 11, 12, 13}));
}

TEST(CalibrationPattern, CircleGridLayout) {
    const CalibrationPattern pattern(R"({"kind": "circlegrid", "rows": 4, "cols": 5, "pointDistanceMeters": 0.02})");
    ASSERT_EQ(pattern.corner_pos_3d.size(), 20u);
    expectPoint(pattern.corner_pos_3d[4 + 1], 0.01, 0.03, 0); // column 1 (odd, shifted), row 1
    EXPECT_TRUE(pattern.sample_pos_3d.empty());
    const auto lines = pattern.createPattern()->cornerLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], (std::vector<int32_t>{1, 9, 17}));
}

// Listed corners come back for their image only, looked up by the recorded
// time; the last of two images with one key wins.
TEST(CalibrationPattern, ListedCornersByImage) {
    const std::string custom = R"({"kind": "custom", "file": "checkerboard.png",
        "features3d": [[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0.01]],
        "images": [{"id": 0, "time": 1.5, "cameraId": 0, "points2d": [{"pixel": [10, 20], "id": 2}]},
                   {"id": 1, "time": 1.5, "cameraId": 0, "points2d": [{"pixel": [11, 21], "id": 1}]}]})";
    testing::internal::CaptureStderr();
    const CalibrationPattern pattern(custom);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Duplicate timestamp 1500000000 (cam 0)"), std::string::npos);
    // "checkerboard" in a file name does not turn a custom target into a checkerboard.
    ASSERT_EQ(pattern.corner_pos_3d.size(), 3u);
    expectPoint(pattern.corner_pos_3d[2], 0, 0.1, 0.01);
    auto detector = pattern.createPattern();
    camcalib::DetectedCorners detected, rejected;
    detector->detectCorners(nullptr, detected, rejected, 1500000000, 0);
    ASSERT_EQ(detected.corner_ids, std::vector<int32_t>{1});
    EXPECT_EQ(detected.corners[0], Eigen::Vector2d(11, 21));
    detector->detectCorners(nullptr, detected, rejected, 1500000000, 1);
    EXPECT_TRUE(detected.corners.empty());
    EXPECT_EQ(kelvaro::test::errorText([&] { detector->cornerLines(); }),
        "Kelvaro Custom calibration pattern requires base calibration");

    testing::internal::CaptureStdout();
    const CalibrationPattern external(R"({"kind": "ext_checker", "targetCols": 3, "targetRows": 2,
        "rowSpacingMeters": 0.1, "colSpacingMeters": 0.1,
        "images": [{"id": 0, "time": 0.25, "cameraId": 1, "points2d": [{"pixel": [5, 6, 1], "id": 5}]}]})");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found 1 frames\n");
    EXPECT_EQ(external.corner_pos_3d.size(), 6u);
    external.createPattern()->detectCorners(nullptr, detected, rejected, 250000000, 1);
    EXPECT_EQ(detected.corner_ids, std::vector<int32_t>{5});
    EXPECT_EQ(external.createPattern()->cornerLines().size(), 2u);
}

// Definitions that make no pattern fail with an error saying what is wrong.
TEST(CalibrationPattern, HostileDefinitionsAreRefused) {
    struct Case {
        const char *name;
        std::string text;
        const char *error; // part of the error text
    };
    const std::vector<Case> cases = {
        {"no kind", R"({"rows": 3})", "Unknown calibration pattern type"},
        {"unknown kind member", R"({"kind": "hexgrid", "tagCols": 3})", "Unknown calibration pattern type"},
        {"not JSON", "{\"kind\": \"aprilgrid\", ", ""},
        {"missing key", R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05})", "tagSpacing"},
        {"count of the wrong type", R"({"kind": "aprilgrid", "tagCols": 6.5, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})",
            "rapidjson"},
        {"zero columns", R"({"kind": "aprilgrid", "tagCols": 0, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})",
            "`tagCols` is 0"},
        {"negative rows", R"({"kind": "checkerboard", "targetCols": 7, "targetRows": -3, "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03})",
            "`targetRows` is -3"},
        {"zero size", R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0, "tagSpacing": 0.3})", "tagSize"},
        // The chessboard finder fails on it with an exception of its own.
        {"a one-row checkerboard", R"({"kind": "checkerboard", "targetCols": 10, "targetRows": 1, "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03})",
            "`targetRows` is 1, but this pattern needs at least 3"},
        {"a grid of three tags", R"({"kind": "aprilgrid", "tagCols": 3, "tagRows": 1, "tagSize": 0.05, "tagSpacing": 0.3})",
            "a grid of 3 x 1 tags, but at least 4 tags are needed"},
        {"negative spacing", R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": -1})",
            "tagSpacing"},
        {"a layout too large to hold",
            R"({"kind": "aprilgrid", "tagCols": 2000000000, "tagRows": 2000000000, "tagSize": 0.05, "tagSpacing": 0.3})",
            "corners (at most"},
        {"circle distance not a number",
            R"({"kind": "circlegrid", "rows": 4, "cols": 5, "pointDistanceMeters": "far"})", "rapidjson"},
        {"custom feature with two coordinates", R"({"kind": "custom", "features3d": [[0, 0]], "images": []})",
            "feature 0 is not a 3D point"},
        {"custom point id beyond the features",
            R"({"kind": "custom", "features3d": [[0, 0, 0]], "images": [{"id": 0, "time": 1, "cameraId": 0, "points2d": [{"pixel": [1, 2], "id": 1}]}]})",
            "corner id 1"},
        {"custom point without a pixel",
            R"({"kind": "custom", "features3d": [[0, 0, 0]], "images": [{"id": 0, "time": 1, "cameraId": 0, "points2d": [{"pixel": [1], "id": 0}]}]})",
            "no pixel"},
        {"custom negative camera",
            R"({"kind": "custom", "features3d": [[0, 0, 0]], "images": [{"id": 0, "time": 1, "cameraId": -1, "points2d": []}]})",
            "camera -1"},
        {"custom time beyond the clock",
            R"({"kind": "custom", "features3d": [[0, 0, 0]], "images": [{"id": 0, "time": 1e300, "cameraId": 0, "points2d": []}]})",
            "time 1e+300"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const std::string error = kelvaro::test::errorText([&] { CalibrationPattern pattern(c.text); });
        testing::internal::GetCapturedStderr();
        EXPECT_NE(error, "<no exception>");
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// A white 16-bit image with a black disc of radius `radius` at each point.
std::shared_ptr<camcalib::ManagedImage<uint16_t>> discs(
    std::size_t width, std::size_t height, const std::vector<Eigen::Vector2d> &centres, double radius) {
    auto image = std::make_shared<camcalib::ManagedImage<uint16_t>>(width, height);
    std::fill(image->data(), image->data() + width * height, uint16_t(0xff00));
    for (const Eigen::Vector2d &c : centres) {
        for (int y = int(c.y() - radius); y <= int(c.y() + radius) + 1; ++y) {
            for (int x = int(c.x() - radius); x <= int(c.x() + radius) + 1; ++x) {
                const bool inside = x >= 0 && y >= 0 && std::size_t(x) < width && std::size_t(y) < height;
                if (inside && (Eigen::Vector2d(x, y) - c).norm() <= radius) (*image)(std::size_t(x), std::size_t(y)) = 0;
            }
        }
    }
    return image;
}

// The circle-grid finder takes minutes on an image with a thousand blobs (an
// AprilTag grid given the wrong pattern type, a busy scene): such an image is
// passed over with a warning; a grid among few blobs is still found.
TEST(CalibrationPattern, CircleGridOnGridAndOnCrowdedImage) {
    const CalibrationPattern pattern(R"({"kind": "circlegrid", "rows": 11, "cols": 4, "pointDistanceMeters": 0.02})");
    std::vector<Eigen::Vector2d> grid;
    for (const Eigen::Vector4d &p : pattern.corner_pos_3d) grid.emplace_back(40 + 1500 * p.x(), 40 + 1500 * p.y());
    std::vector<Eigen::Vector2d> crowd;
    for (int i = 0; i < 35; ++i) {
        for (int j = 0; j < 30; ++j) crowd.emplace_back(8 + 14 * i + 4 * (j % 2), 8 + 14 * j);
    }
    struct Case {
        const char *name;
        std::shared_ptr<camcalib::ManagedImage<uint16_t>> image;
        std::size_t corners;
        const char *warning; // part of the warning; "" for none
    };
    const std::vector<Case> cases = {
        {"a grid", discs(200, 420, grid, 6), 44, ""},
        {"a thousand blobs", discs(500, 430, crowd, 3), 0, "Circle grid: an image shows 1050 blobs, more than the 400"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        camcalib::DetectedCorners detected, rejected;
        testing::internal::CaptureStderr();
        pattern.createPattern()->detectCorners(c.image, detected, rejected, 0, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(detected.corners.size(), c.corners);
        if (*c.warning) {
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

} // namespace calibration_pattern_test
