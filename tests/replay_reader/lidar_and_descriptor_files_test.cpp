// Binary files named by or next to data.jsonl: lidar scans and FREAK
// descriptors, their layouts, sizes and confinement to the recording folder.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "parameters/parameters.hpp"
#include "replay/freak_files.hpp"
#include "replay/input_filter.hpp"
#include "replay/input_jsonl.hpp"
#include "tests/error_text.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace binary_files_test {

using odometry::InputSample;

// Little-endian record builder.
class Bytes {
public:
    // The record has a fixed size and starts as zeros, so each byte that no put touches reads as
    // 0, padding included.
    explicit Bytes(std::size_t size) : data_(size, 0) {}
    // The type of the argument decides how many bytes are written: 4 for 0.0f, 8 for 50.0, 2 for a
    // uint16_t. A missing suffix or cast therefore changes the layout. Offsets need no alignment,
    // and at() throws if a value would run past the end of the record. Returning the object lets
    // calls be chained.
    template <typename T> Bytes &put(std::size_t offset, T value) {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        for (std::size_t i = 0; i < sizeof(T); ++i) data_.at(offset + i) = raw[i]; // host is little-endian here
        return *this;
    }
    // Built from iterators, so zero bytes in the record are kept instead of ending the string.
    std::string str() const { return std::string(data_.begin(), data_.end()); }

private:
    std::vector<unsigned char> data_;
};

// One 48-byte record with its fields at 0, 4, 8, 16, 24 and 32. The floats at 4 and 8 are fixed at
// 0 and 1, which keeps the point away from the origin. The time is absolute, not relative to the
// line.
std::string hesaiRecord(float x, float intensity, double time, std::uint16_t ring) {
    return Bytes(48).put(0, x).put(4, 0.0f).put(8, 1.0f).put(16, intensity).put(24, time).put(32, ring).str();
}

struct LidarRead {
    std::vector<InputSample> records;
    std::string warnings;
};

// Places data.jsonl and the given files in one temporary folder and reads to the end. A file that
// a line names but the list leaves out is how a test makes one missing. The stderr capture is
// ended only after the loop, so the lines must not make process throw.
LidarRead readLidarLines(const std::string &lines, const std::vector<std::pair<std::string, std::string>> &files,
    double timeOffset = 0) {
    kelvaro_test::TempDir dir;
    dir.write("data.jsonl", lines);
    for (const auto &f : files) dir.write(f.first, f.second);
    odometry::Parameters parameters;
    parameters.odometry.recordedFrameTimeOffset = timeOffset;
    auto reader = replay::createInputJSONL(dir.path(), parameters, false);
    LidarRead result;
    testing::internal::CaptureStderr();
    InputSample record;
    while (reader->process(record)) result.records.push_back(record);
    result.warnings = testing::internal::GetCapturedStderr();
    return result;
}

// The names are pasted in without JSON escaping, so they may hold no quotes or backslashes. The
// time is written with six decimals.
std::string lidarLine(const std::string &model, const std::string &file, double time) {
    return R"({"lidar":{"dataFile":")" + file + R"(","model":")" + model + R"("},"time":)" + std::to_string(time) +
           "}\n";
}

TEST(ReplayReaderLidar, RecordLayoutsOfEveryModel) {
    // Time is an integer in nanoseconds after the line's time, so 1000000000 on a line at 10 gives
    // 11. The first record is dropped, leaving one point.
    const std::string ouster =
        Bytes(48).put(0, 0.0f).put(4, 0.0f).put(8, 0.0f).str() + // the origin marks no return
        Bytes(48).put(0, 4.0f).put(16, 9.5f).put(20, std::uint32_t(1000000000)).put(24, std::uint16_t(300)).str();
    const std::string hesai = hesaiRecord(1, 10, 100.5, 0) + hesaiRecord(2, 11, 100.6, 1) + hesaiRecord(3, 12, 100.8, 3);
    // The times 50.0 to 50.5 come from another clock than the line's 20. The middle record has
    // intensity 0 and must vanish.
    const std::string robosense = Bytes(32).put(0, 1.0f).put(16, 5.0f).put(24, 50.0).str() +
                                  Bytes(32).put(0, 2.0f).put(16, 0.0f).put(24, 50.1).str() +
                                  Bytes(32).put(0, 3.0f).put(16, 6.0f).put(24, 50.5).str();
    // A packed record of 23 bytes, with a one-byte intensity at 12 and a double at the odd offset
    // 15. The record to be dropped has the earliest time, 7.0, to show that it does not set the
    // scan's start.
    const std::string xyzirt = Bytes(23).put(0, 1.0f).put(12, std::uint8_t(9)).put(15, 7.25).str() +
                               Bytes(23).put(0, 2.0f).put(12, std::uint8_t(0)).put(15, 7.0).str() +
                               Bytes(23).put(0, 3.0f).put(12, std::uint8_t(4)).put(15, 7.125).str();
    // One line per model, each with its own file and all read with a time offset of 0.5. No a.bin
    // is written, so the first line has nothing to open but must still give a record.
    const LidarRead r = readLidarLines(lidarLine("Livox MID-70", "scans/a.bin", 10) +
                                          lidarLine("Ouster OS0-64", "b.bin", 10) +
                                          lidarLine("Hesai PandarXT-32", "c.bin", 100) +
                                          lidarLine("RoboSense M1", "d.bin", 20) +
                                          lidarLine("RoboSense M1 XYZIRT", "e.bin", 7),
        {{"b.bin", ouster}, {"c.bin", hesai}, {"d.bin", robosense}, {"e.bin", xyzirt}}, 0.5);
    ASSERT_EQ(r.records.size(), 5u);
    // No "scans" folder: the first file is missing.
    EXPECT_FALSE(r.records[0].lidar.present);

    const odometry::LidarScan &o = r.records[1].lidar.value;
    EXPECT_EQ(o.model, 1);
    ASSERT_EQ(o.points.size(), 1u);
    EXPECT_EQ(o.points[0].x, 4.0f);
    EXPECT_EQ(o.points[0].intensity, 9.5f);
    EXPECT_EQ(o.points[0].reflectivity, 300.0f);
    EXPECT_DOUBLE_EQ(o.points[0].time, 11.0);
    // The start is the line's own time. The offset of 0.5 is not applied to this model, nor to the
    // next two.
    EXPECT_EQ(o.startTime, 10.0);
    EXPECT_DOUBLE_EQ(o.endTime, 11.0);

    // Rings 0, 1, 3: a placeholder for ring 2 with the time of ring 1's point.
    const odometry::LidarScan &h = r.records[2].lidar.value;
    EXPECT_EQ(h.model, 2);
    // Three records become four points, because the list is filled so that position and ring
    // number agree. Code that uses it has to check valid before taking a coordinate, since the
    // placeholder sits at 0.
    ASSERT_EQ(h.points.size(), 4u);
    EXPECT_TRUE(h.points[1].valid);
    EXPECT_FALSE(h.points[2].valid);
    EXPECT_EQ(h.points[2].time, 100.6);
    EXPECT_EQ(h.points[2].x, 0.0f);
    EXPECT_EQ(h.points[3].x, 3.0f);
    EXPECT_EQ(h.points[3].intensity, 12.0f);
    EXPECT_EQ(h.endTime, 100.8);

    // Zero intensity drops a point; times move so that the first point is at the line time.
    const odometry::LidarScan &m = r.records[3].lidar.value;
    ASSERT_EQ(m.points.size(), 2u);
    // The shift is 20 - 50.0 = -30, which takes the last point from 50.5 to 20.5.
    EXPECT_DOUBLE_EQ(m.points[0].time, 20.0);
    EXPECT_DOUBLE_EQ(m.points[1].time, 20.5);
    EXPECT_EQ(m.startTime, 20.0);
    EXPECT_DOUBLE_EQ(m.endTime, 20.5);

    // Start at the earliest point, everything shifted by the configured offset.
    const odometry::LidarScan &x = r.records[4].lidar.value;
    ASSERT_EQ(x.points.size(), 2u);
    EXPECT_EQ(x.points[0].intensity, 9.0f);
    // 7.25 + 0.5. Points stay in file order, so the first one is later than the second, and the
    // start of 7.625 comes from the second: 7.125 + 0.5.
    EXPECT_DOUBLE_EQ(x.points[0].time, 7.75);
    EXPECT_DOUBLE_EQ(x.startTime, 7.625);
    EXPECT_DOUBLE_EQ(x.endTime, 7.75);

    EXPECT_NE(r.warnings.find("Kelvaro WARN: Lidar data file(s) not found: "), std::string::npos);
    // Searching from position 1 skips a warning at the very start. Finding none after it means
    // that the missing file gave the only one.
    EXPECT_EQ(r.warnings.find("Kelvaro WARN:", 1), std::string::npos) << r.warnings;
}

TEST(ReplayReaderLidar, LivoxRecordAndMissingFilesWarnOnce) {
    // A 19-byte record with two stray bytes behind it, 21 in all, so only one whole record fits.
    // Its time is in nanoseconds: 5000000 is 0.005 s, which gives 10.005.
    const std::string livox = Bytes(19).put(0, 1.0f).put(4, 2.0f).put(8, 3.0f).put(12, std::uint32_t(5000000)).put(
                                  16, std::uint8_t(77)).str() +
                              "\x01\x02";
    const LidarRead r = readLidarLines(lidarLine("Livox MID-70", "a.bin", 10) + lidarLine("Livox MID-70", "x.bin", 11) +
                                           lidarLine("Livox MID-70", "y.bin", 12),
        {{"a.bin", livox}});
    ASSERT_EQ(r.records.size(), 3u);
    const odometry::LidarScan &l = r.records[0].lidar.value;
    ASSERT_EQ(l.points.size(), 1u); // the two trailing bytes are no record
    EXPECT_EQ(l.points[0].z, 3.0f);
    EXPECT_EQ(l.points[0].reflectivity, 77.0f);
    // This layout has a reflectivity but no intensity, so that field stays 0.
    EXPECT_EQ(l.points[0].intensity, 0.0f);
    EXPECT_DOUBLE_EQ(l.points[0].time, 10.005);
    EXPECT_FALSE(r.records[1].lidar.present);
    EXPECT_EQ(r.records[1].time, 11.0);
    EXPECT_FALSE(r.records[2].lidar.present);
    // Two files are missing, x.bin and y.bin. The first and last positions being equal means that
    // the message is not repeated for the second.
    EXPECT_EQ(r.warnings.find("not found"), r.warnings.rfind("not found")) << r.warnings;
}

TEST(ReplayReaderLidar, RingNumbersBeyondTheScannerDoNotHang) {
    // Filling the gap from ring 0 to ring 40000 would take 39999 placeholders. The point with that
    // ring is dropped with a warning instead, and the one before it is kept.
    const std::string hesai = hesaiRecord(1, 10, 100.5, 0) + hesaiRecord(2, 11, 100.6, 40000);
    const LidarRead r = readLidarLines(lidarLine("Hesai PandarXT-32", "c.bin", 100), {{"c.bin", hesai}});
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].lidar.value.points.size(), 1u);
    EXPECT_NE(r.warnings.find("ring number"), std::string::npos);
}

TEST(ReplayReaderLidar, UnknownModelIsAnError) {
    kelvaro_test::TempDir dir;
    dir.write("data.jsonl", lidarLine("Velodyne", "a.bin", 1));
    // The file exists, though empty, so the model name is the only thing wrong with this line.
    dir.write("a.bin", "");
    const odometry::Parameters parameters;
    auto reader = replay::createInputJSONL(dir.path(), parameters, false);
    InputSample record;
    // Unlike a missing file, which costs a warning, an unknown model throws out of process,
    // because its records can't be laid out.
    EXPECT_EQ(test::errorText<std::runtime_error>([&] { reader->process(record); }),
        "Kelvaro error: Unknown lidar model `Velodyne`.");
}

TEST(ReplayReaderPaths, RecordedPathsStayInsideTheRecording) {
    const struct {
        const char *path;
        bool safe;
    } cases[] = {
        {"a.bin", true}, {"scans/a.bin", true}, {"..a/b..", true}, {"a/./b", true},
        {"", false}, {"/etc/passwd", false}, {"../outside", false}, {"a/../../b", false}, {"a/..", false},
        {"..", false}, {"a\\..\\b", false}, {"\\\\server\\share", false}, {"C:/x", false},
    };
    // Only a whole component ".." is refused, so "..a/b.." passes. "a/.." is refused even though
    // it would stay inside, because the check looks at the components and does not resolve them.
    // Backslashes and a drive letter are refused too, whatever the platform.
    for (const auto &c : cases) EXPECT_EQ(replay::isSafeRecordingRelativePath(c.path), c.safe) << c.path;

    // A lidar file outside the folder is not opened even when it exists.
    kelvaro_test::TempDir outer;
    outer.write("secret.bin", hesaiRecord(1, 10, 100.5, 0));
    const std::string folder = outer / "recording";
    // The recording is a subfolder of the temporary one, so "../secret.bin" leads to a file that
    // really exists. Its absence can't be the reason for the refusal.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // One relative and one absolute path to the same file, as the two are refused on different
    // grounds.
    const std::string lines = lidarLine("Hesai PandarXT-32", "../secret.bin", 1) +
                              lidarLine("Hesai PandarXT-32", outer / "secret.bin", 2);
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the reader opens the file.
    std::ofstream(folder + "/data.jsonl") << lines;
    const odometry::Parameters parameters;
    auto reader = replay::createInputJSONL(folder, parameters, false);
    testing::internal::CaptureStderr();
    InputSample record;
    ASSERT_TRUE(reader->process(record));
    EXPECT_FALSE(record.lidar.present);
    ASSERT_TRUE(reader->process(record));
    EXPECT_FALSE(record.lidar.present);
    EXPECT_EQ(record.time, 2.0);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("is not inside the recording folder"), std::string::npos) << warnings;

    EXPECT_EQ(replay::freakDescriptorPath("/rec", "freak1/00000001.bin"), "/rec/freak1/00000001.bin");
    // An empty path and a refused one both return an empty string. The caller has to test for that
    // before opening anything.
    EXPECT_EQ(replay::freakDescriptorPath("/rec", ""), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(replay::freakDescriptorPath("/rec", "../freak1/00000001.bin"), "");
    EXPECT_EQ(replay::freakDescriptorPath("/rec", "/tmp/00000001.bin"), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Kelvaro WARN: Descriptor path"), std::string::npos);
}

// Builds one descriptor record whose values can be told apart by position: 64 bytes counting up
// from fill, then x, x + 1 and 0.5. After offset 76 each layout has its own tail, and bytes not
// written stay 0.
std::string layoutRecord(replay::FreakLayout layout, unsigned char fill, float x) {
    const std::size_t size = replay::freakRecordSize(layout);
    Bytes b(size);
    // The cast matters, because fill + i has the type size_t and put would write 8 bytes instead
    // of one. With fill 7 the last byte is 70, so nothing wraps around.
    for (std::size_t i = 0; i < 64; ++i) b.put(i, static_cast<unsigned char>(fill + i));
    b.put(64, x).put(68, x + 1).put(72, 0.5f);
    if (layout == replay::FreakLayout::FULL) b.put(76, 2.5f).put(80, 9.0f).put(84, std::int32_t(3));
    if (layout == replay::FreakLayout::COMPACT) b.put(76, std::uint8_t(11)).put(77, std::uint8_t(200));
    if (layout == replay::FreakLayout::PRECOMPUTED) b.put(76, 123.0f).put(80, 4.5f);
    return b.str();
}

TEST(ReplayReaderFreakFiles, RecordLayouts) {
    EXPECT_EQ(replay::freakRecordSize(replay::FreakLayout::FULL), 96u);
    EXPECT_EQ(replay::freakRecordSize(replay::FreakLayout::COMPACT), 78u);
    EXPECT_EQ(replay::freakRecordSize(replay::FreakLayout::PRECOMPUTED), 84u);
    // These strings are the layout names found in info.json. For the compact one, 64 bytes, three
    // floats and two bytes add up to its 78.
    EXPECT_EQ(replay::freakLayoutCodes().at("64Bfffffii"), 0);
    EXPECT_EQ(replay::freakLayoutCodes().at("64BfffBB"), 1);

    const struct {
        replay::FreakLayout layout;
        // The full layout takes this from the float at 76, the compact one from the byte at 77.
        // The precomputed layout has none, and its float at 80 goes to attribute3 instead.
        // Whatever a layout lacks is -1.
        float attribute2;
        float attribute3;
    } cases[] = {
        {replay::FreakLayout::FULL, 2.5f, -1.0f},
        {replay::FreakLayout::COMPACT, 200.0f, -1.0f},
        {replay::FreakLayout::PRECOMPUTED, -1.0f, 4.5f},
    };
    kelvaro_test::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        // Two records and four trailing bytes that make no record.
        dir.write("f.bin", layoutRecord(c.layout, 1, 10) + layoutRecord(c.layout, 7, 20) + "abcd");
        std::vector<odometry::FreakDescriptorFeature> features;
        ASSERT_TRUE(replay::readFreakFile(dir / "f.bin", c.layout, features));
        ASSERT_EQ(features.size(), 2u);
        // The second record is checked because it is right only if the reader steps by exactly one
        // record size.
        EXPECT_EQ(features[1].descriptor[0], 7);
        EXPECT_EQ(features[1].descriptor[63], 7 + 63);
        EXPECT_EQ(features[1].x, 20.0f);
        EXPECT_EQ(features[1].y, 21.0f);
        EXPECT_EQ(features[1].attribute1, 0.5f);
        EXPECT_EQ(features[1].attribute2, c.attribute2);
        EXPECT_EQ(features[1].attribute3, c.attribute3);
    }
    // 160 bytes of the compact layout are two records.
    dir.write("g.bin", std::string(160, '\0'));
    std::vector<odometry::FreakDescriptorFeature> features;
    ASSERT_TRUE(replay::readFreakFile(dir / "g.bin", replay::FreakLayout::COMPACT, features));
    EXPECT_EQ(features.size(), 2u);
    EXPECT_FALSE(replay::readFreakFile(dir / "missing.bin", replay::FreakLayout::COMPACT, features));
    // The vector still held two features from the call before, so a failed read clears it and no
    // old features are taken for new ones.
    EXPECT_TRUE(features.empty());
    // A file beyond the size limit is refused before anything is allocated.
    testing::internal::CaptureStderr();
    // The last argument is the limit in bytes. The same 160-byte file was accepted above without
    // it.
    EXPECT_FALSE(replay::readFreakFile(dir / "g.bin", replay::FreakLayout::COMPACT, features, 100));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too large"), std::string::npos);

    // Indexes start at 0 but folder names at 1, so index 1 is "freak-bin2". The frame number is
    // padded to eight digits.
    EXPECT_EQ(replay::freakFileName(replay::freakFolder("/rec", 0), 12), "/rec/freak1/00000012.bin");
    EXPECT_EQ(replay::freakFileName(replay::freakBinFolder("/rec", 1), 3), "/rec/freak-bin2/00000003.bin");
}

TEST(ReplayReaderFreakFiles, LayoutFromInfoJson) {
    const struct {
        const char *info; // null: no file
        // The result for cases that don't throw. A missing or unreadable info.json, "data" that is
        // not an array, or no entry for the folder all count as not found.
        bool found;
        replay::FreakLayout layout;
        // Set if the call must throw, which happens once the freak1 entry exists but its layout is
        // missing, of the wrong type or unknown. An odd layout on another entry, such as "x" for
        // freak2, does no harm.
        const char *error;
    } cases[] = {
        {nullptr, false, replay::FreakLayout::COMPACT, nullptr},
        {R"({"data":[{"name":"freak1/","binary layout":"64BfffBB"}]})", true, replay::FreakLayout::COMPACT, nullptr},
        {R"({"other":1,"data":[{"name":"freak2/","binary layout":"x"},{"name":"freak1/","binary layout":"64Bfffffii"}]})",
            true, replay::FreakLayout::FULL, nullptr},
        {R"({"data":[{"name":"depth/"}]})", false, replay::FreakLayout::COMPACT, nullptr},
        {R"({"data":{}})", false, replay::FreakLayout::COMPACT, nullptr},
        {R"({"data":[)", false, replay::FreakLayout::COMPACT, nullptr},
        {R"({"data":[{"name":"freak1/"}]})", false, replay::FreakLayout::COMPACT, "binary layout"},
        {R"({"data":[{"name":"freak1/","binary layout":7}]})", false, replay::FreakLayout::COMPACT, "binary layout"},
        {R"({"data":[{"name":"freak1/","binary layout":"32B"}]})", false, replay::FreakLayout::COMPACT,
            "unknown binary layout `32B`"},
    };
    for (const auto &c : cases) {
        kelvaro_test::TempDir dir;
        if (c.info) dir.write("info.json", c.info);
        // Start value that the call may overwrite. The cases with nothing found expect it to come
        // back unchanged.
        replay::FreakLayout layout = replay::FreakLayout::COMPACT;
        testing::internal::CaptureStderr();
        if (c.error) {
            const std::string text =
                test::errorText<std::runtime_error>([&] { replay::freakLayoutOfFolder(dir.path(), layout); });
            // rfind from position 0 can match only at the start, so this tests for the prefix.
            EXPECT_EQ(text.rfind("Kelvaro error: ", 0), 0u) << text;
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
        } else {
            EXPECT_EQ(replay::freakLayoutOfFolder(dir.path(), layout), c.found) << (c.info ? c.info : "none");
            EXPECT_EQ(layout, c.layout);
        }
        // Ends the capture on both branches, so the next case can start its own. The text itself
        // is not checked.
        testing::internal::GetCapturedStderr();
    }
}

} // namespace binary_files_test
} // namespace kelvaro
