// The corner and initial-pose cache files: their byte layout, write-then-read,
// and damaged or foreign caches (refused with an error naming the file,
// never a crash or a huge allocation).

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camcalib/calibration/calibration_cache.hpp"
#include "error_text.hpp"
#include "util/temp_dir.hpp"

namespace calibration_cache_test {

using namespace camcalib;

// Pins down the binary cache format byte by byte and checks that loading gives back what was saved
// or refuses the file whole. Small maps of made-up corners or poses are saved, sometimes altered
// as raw bytes, and loaded again against a pattern and a camera count. Those two set the limits
// for the ids in the file, so the same bytes can be valid for one pattern and foreign to another.
// The larger pattern has 6 x 6 tags of four corners, ids 0 to 143; the smaller has 3 x 2 points,
// ids 0 to 5.
const std::string APRILGRID = R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})";
const std::string SMALL_GRID =
    R"({"kind": "circlegrid", "rows": 3, "cols": 2, "pointDistanceMeters": 0.03})";

// A file that cannot be opened comes back as an empty vector, so callers compare sizes or contents
// to notice it.
std::vector<char> fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on file
// before the caller opens it again.
void writeBytes(const std::string &path, const std::vector<char> &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Builds three lists of equal length. cornersWithIds(3, 140) gives ids 140, 141, 142 at (10.5,
// 20.25), (11.5, 19.25), (12.5, 18.25). The id range is not checked, which lets tests ask for -1
// or for ids beyond the pattern.
DetectedCorners cornersWithIds(int count, int firstId) {
    DetectedCorners c;
    for (int i = 0; i < count; ++i) {
        c.corners.emplace_back(10.5 + i, 20.25 - i);
        c.corner_ids.push_back(firstId + i);
        c.corner_radii.push_back(2.0 + 0.1 * i);
    }
    return c;
}

TEST(CalibrationCache, CornerFileLayout) {
    kelvaro_test::TempDir dir;
    const CalibrationPattern pattern(APRILGRID);
    const std::string path = dir / "detected_corners.cereal";
    saveCornerCache(path, {}, {});
    // Two empty maps are two 8-byte counts of zero and nothing else.
    EXPECT_EQ(fileBytes(path), std::vector<char>(16, 0));

    CornerMap detected = {{{123456789, 0}, cornersWithIds(24, 0)}};
    saveCornerCache(path, detected, {});
    const std::vector<char> bytes = fileBytes(path);
    // The middle term is one entry with 24 corners: key 16, points 8 + 24 * 16 = 392, ids 8 + 24 *
    // 4 = 104, radii 8 + 24 * 8 = 200, together 712. The outer eights are the entry counts of the
    // detected and rejected maps. ASSERT guards the indexing below.
    ASSERT_EQ(bytes.size(), 8u + 712u + 8u);
    EXPECT_EQ(bytes[0], 1); // entry count, little-endian
    EXPECT_EQ(bytes[8], char(0x15)); // 123456789 = 0x075bcd15

    // An image without corners must keep its entry through the round trip.
    detected[{200, 1}] = {};
    CornerMap rejected = {{{300, 0}, cornersWithIds(3, 140)}};
    saveCornerCache(path, detected, rejected);
    // The stale entry under key {9, 9} shows that loading replaces the map's contents instead of
    // adding to them.
    CornerMap readDetected = {{{9, 9}, {}}}, readRejected;
    ASSERT_TRUE(loadCornerCache(path, pattern, 2, readDetected, readRejected));
    EXPECT_EQ(readDetected, detected);
    EXPECT_EQ(readRejected, rejected);
    // An absent file is an ordinary false, not an error; exceptions are for files that exist but
    // cannot be used.
    EXPECT_FALSE(loadCornerCache(dir / "absent.cereal", pattern, 2, readDetected, readRejected));
}

TEST(CalibrationCache, PoseFileRoundTrip) {
    kelvaro_test::TempDir dir;
    const CalibrationPattern pattern(SMALL_GRID);
    InitialPoseMap poses;
    poses[{100, 0}] = InitialCameraPose(); // too few corners: identity, nothing else
    InitialCameraPose used;
    used.pattern_from_camera = SE3d(Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5), Eigen::Vector3d(1, 2, 3));
    used.inlier_count = 6;
    for (int i = 0; i < 6; ++i) used.reprojected_points.emplace_back(i, 2 * i);
    // Same timestamp as the entry above but another camera, so both parts of the key must survive.
    poses[{100, 1}] = used;
    const std::string path = dir / "init_poses.cereal";
    saveInitialPoseCache(path, poses);
    // Count, then per entry key 16, pose 56, inliers 8, points count 8 + 16 each.
    EXPECT_EQ(fileBytes(path).size(), 8u + 2 * (16 + 56 + 8 + 8) + 6 * 16);
    InitialPoseMap read;
    ASSERT_TRUE(loadInitialPoseCache(path, pattern, 2, read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at({100, 0}).inlier_count, 0u);
    EXPECT_TRUE(read.at({100, 0}).reprojected_points.empty());
    EXPECT_TRUE(read.at({100, 0}).pattern_from_camera.unit_quaternion().isApprox(Eigen::Quaterniond::Identity()));
    EXPECT_EQ(read.at({100, 1}).reprojected_points, used.reprojected_points);
    EXPECT_TRUE(read.at({100, 1}).pattern_from_camera.translation().isApprox(Eigen::Vector3d(1, 2, 3)));
}

// Two entries with one key: the first stays.
TEST(CalibrationCache, RepeatedKeyKeepsTheFirst) {
    kelvaro_test::TempDir dir;
    const std::string path = dir / "c.cereal";
    {
        // The inner scope closes the stream, which flushes the entry before the file is read back.
        std::ofstream file(path, std::ios::binary);
        cereal::BinaryOutputArchive archive(file);
        writeCornerMapCache(archive, {{{5, 0}, cornersWithIds(1, 7)}});
    }
    std::vector<char> bytes = fileBytes(path);
    // Everything after the 8-byte entry count is the single entry, ready to be copied.
    const std::vector<char> entry(bytes.begin() + 8, bytes.end());
    // Lowest byte of the little-endian entry count, now claiming two entries.
    bytes[0] = 2;
    // The second copy names corner 8.
    std::vector<char> second = entry;
    // Skips the key (16), the point count (8), the one point (16) and the id count (8) to reach
    // the low byte of the id, changing 7 to 8.
    second[16 + 8 + 16 + 8] = 8;
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.insert(bytes.end(), 8, 0); // empty rejected map
    writeBytes(path, bytes);
    CornerMap detected, rejected;
    ASSERT_TRUE(loadCornerCache(path, CalibrationPattern(APRILGRID), 1, detected, rejected));
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected.at({5, 0}).corner_ids, std::vector<int32_t>{7});
}

// Every truncation and every single flipped byte of a valid cache either
// loads or fails with an error naming the file; nothing crashes and no
// count read from the file is allocated before it is checked.
TEST(CalibrationCache, DamagedFilesLoadOrFailCleanly) {
    kelvaro_test::TempDir dir;
    const CalibrationPattern pattern(APRILGRID);
    const std::string good = dir / "good.cereal";
    saveCornerCache(good, {{{1, 0}, cornersWithIds(5, 0)}, {{2, 1}, cornersWithIds(2, 100)}},
        {{{2, 1}, cornersWithIds(1, 143)}});
    const std::vector<char> original = fileBytes(good);
    const std::string damaged = dir / "damaged.cereal";
    int refused = 0;
    // Either outcome of a load is accepted, but a refusal must name the file, advise deleting it
    // and leave both output maps empty, so no half-read cache reaches a caller.
    const auto tryLoad = [&](const std::vector<char> &bytes) {
        writeBytes(damaged, bytes);
        CornerMap detected, rejected;
        testing::internal::CaptureStderr();
        const std::string error = kelvaro::test::errorText([&] { loadCornerCache(damaged, pattern, 2, detected, rejected); });
        testing::internal::GetCapturedStderr();
        // Damage can still leave a valid cache, for instance a flipped low bit in a coordinate.
        if (error == "<no exception>") return;
        ++refused;
        EXPECT_NE(error.find(damaged), std::string::npos) << error;
        EXPECT_NE(error.find("delete it"), std::string::npos) << error;
        EXPECT_TRUE(detected.empty() && rejected.empty());
    };
    for (std::size_t size = 0; size < original.size(); ++size) {
        tryLoad(std::vector<char>(original.begin(), original.begin() + std::ptrdiff_t(size)));
    }
    // Must stay ahead of the byte flips, which go on adding to refused. The good file has 360
    // bytes, so sizes 0 to 359 all have to fail, the empty file included.
    EXPECT_EQ(refused, int(original.size())); // every truncation is noticed
    for (std::size_t i = 0; i < original.size(); ++i) {
        // Inverts all bits, the top bit or the lowest bit of each byte in turn, giving large and
        // small changes to counts, ids and values. No total is asserted, as some of these load.
        for (char flip : {char(0xff), char(0x80), char(0x01)}) {
            std::vector<char> bytes = original;
            bytes[i] = char(bytes[i] ^ flip);
            tryLoad(bytes);
        }
    }
    // A count of 2^63 elements.
    std::vector<char> huge = original;
    // Byte 7 is the highest of the little-endian entry count, so 0x80 there adds 2^63. Multiplying
    // such a count by an even entry size wraps in 64 bits, so a size check has to survive that
    // too.
    huge[7] = char(0x80);
    writeBytes(damaged, huge);
    CornerMap detected, rejected;
    EXPECT_NE(kelvaro::test::errorText([&] { loadCornerCache(damaged, pattern, 2, detected, rejected); }).find("does not fit"),
        std::string::npos);
}

// A cache from another pattern or dataset is refused before any step uses
// its ids.
TEST(CalibrationCache, ForeignCachesAreRefused) {
    kelvaro_test::TempDir dir;
    const CalibrationPattern small(SMALL_GRID); // 6 corners
    const std::string path = dir / "detected_corners.cereal";
    struct Case {
        const char *name;
        CornerMap detected, rejected;
        std::size_t cameras;
        const char *error;
    };
    // Saving does not reject these malformed entries; the loader has to. Ids 0 and 1 are valid for
    // the small pattern, so only the missing radius, or the NaN below, can cause the refusal.
    DetectedCorners uneven = cornersWithIds(2, 0);
    uneven.corner_radii.pop_back();
    DetectedCorners notFinite = cornersWithIds(2, 0);
    notFinite.corners[1].x() = std::nan("");
    // The limits are tried at their edges: 6 is the first id past a pattern of 6 corners, and
    // camera 2 is the first past a dataset of two. The rejected map is checked as strictly as the
    // detected one.
    const std::vector<Case> cases = {
        {"id beyond the pattern", {{{1, 0}, cornersWithIds(24, 0)}}, {}, 1, "corner id 6 is not in the pattern (6 corners)"},
        {"rejected id beyond the pattern", {}, {{{1, 0}, cornersWithIds(1, 6)}}, 1, "corner id 6"},
        {"negative id", {{{1, 0}, cornersWithIds(1, -1)}}, {}, 1, "corner id -1"},
        {"camera not in the dataset", {{{1, 2}, cornersWithIds(1, 0)}}, {}, 2, "camera 2 is not in the dataset"},
        {"lists of different lengths", {{{1, 0}, uneven}}, {}, 1, "different lengths"},
        {"a corner that is not finite", {{{1, 0}, notFinite}}, {}, 1, "not finite"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        saveCornerCache(path, c.detected, c.rejected);
        CornerMap detected, rejected;
        testing::internal::CaptureStderr();
        const std::string error = kelvaro::test::errorText([&] { loadCornerCache(path, small, c.cameras, detected, rejected); });
        testing::internal::GetCapturedStderr();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_TRUE(detected.empty());
    }
    InitialPoseMap poses;
    // Indexing creates a default pose under a valid key, so the 24 points against 6 corners are
    // the only thing wrong.
    poses[{1, 0}].reprojected_points.assign(24, Eigen::Vector2d::Zero());
    saveInitialPoseCache(dir / "init_poses.cereal", poses);
    InitialPoseMap read;
    testing::internal::CaptureStderr();
    EXPECT_NE(kelvaro::test::errorText([&] { loadInitialPoseCache(dir / "init_poses.cereal", small, 1, read); })
                  .find("24 reprojected points for a pattern of 6 corners"),
        std::string::npos);
    testing::internal::GetCapturedStderr();
}

TEST(CalibrationCache, UnwritablePathFails) {
    // The parent folder does not exist, so the file cannot be opened, and the save must throw
    // instead of losing the cache silently.
    EXPECT_NE(kelvaro::test::errorText([] { saveCornerCache("/nonexistent/folder/detected_corners.cereal", {}, {}); })
                  .find("Could not write /nonexistent/folder/detected_corners.cereal"),
        std::string::npos);
}

} // namespace calibration_cache_test
