// Saving by path, loading, the point cloud exports and the keyframe
// trajectory: exact text where the format fixes it, the dispatch by path,
// and files that cannot be written or read.

#include "slam/map_files/map_saving.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error_text.hpp"
#include "map_files_fixtures.hpp"
#include "slam/map_files/map_file.hpp"
#include "tests/util/temp_dir.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace {

using map_files_test::readFileBytes;

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One keyframe at map translation (10, 0, 0) whose cloud holds (1, 2, 3),
// optionally red; two map points.
std::unique_ptr<slam::Map> onePointMap(bool red) {
    auto map = slam::Map::create();
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    keyFrame.pose = util::SE3(Eigen::Vector3d(10, 0, 0), Eigen::Quaterniond::Identity());
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->points.emplace_back(1, 2, 3);
    if (red) {
        const std::uint8_t rgb[3] = {255, 0, 0};
        cloud->colors.addRgb(rgb);
    }
    keyFrame.pointCloud = cloud;
    map->addMapPoint(4).position = Eigen::Vector3d(0.5, -1.25, 2);
    map->addMapPoint(6).position = Eigen::Vector3d(1e-7, 123456789, 3);
    return map;
}

std::string exported(const slam::Map &map, int format, bool sparse) {
    std::ostringstream out;
    bool good = false;
    switch (format) {
    case 0: good = slam::writePcdPointCloud(map, sparse, out); break;
    case 1: good = slam::writeCsvPointCloud(map, sparse, out); break;
    default: good = slam::writePlyPointCloud(map, sparse, out); break;
    }
    EXPECT_TRUE(good);
    return out.str();
}

TEST(MapExport, KeyFrameCloudPointIsWrittenInMapCoordinates) {
    const auto map = onePointMap(false);
    EXPECT_EQ("# .PCD v.7 - Point Cloud Data file format\n"
              "VERSION .7\n"
              "FIELDS x y z\n"
              "SIZE 4 4 4\n"
              "TYPE F F F\n"
              "COUNT 1 1 1\n"
              "WIDTH 1\n"
              "HEIGHT 1\n"
              "VIEWPOINT 0 0 0 1 0 0 0\n"
              "POINTS 1\n"
              "DATA ascii\n"
              "11.0000 2.0000 3.0000\n",
        exported(*map, 0, false));
    EXPECT_EQ("ply\n"
              "format ascii 1.0\n"
              "element vertex 1\n"
              "property float x\n"
              "property float y\n"
              "property float z\n"
              "end_header\n"
              "11.0000 2.0000 3.0000 \n",
        exported(*map, 2, false));
    EXPECT_EQ("x,y,z\n11.0000,2.0000,3.0000\n", exported(*map, 1, false));
}

TEST(MapExport, ColouredPcdPacksRedIntoBits16To23) {
    const std::vector<std::string> lines = linesOf(exported(*onePointMap(true), 0, false));
    ASSERT_EQ(12u, lines.size());
    EXPECT_EQ("FIELDS x y z rgb", lines[2]);
    EXPECT_EQ("SIZE 4 4 4 4", lines[3]);
    EXPECT_EQ("TYPE F F F F", lines[4]);
    EXPECT_EQ("COUNT 1 1 1 1", lines[5]);
    const std::string row = lines[11];
    ASSERT_EQ(0u, row.find("11.0000 2.0000 3.0000 "));
    const std::string packed = row.substr(std::strlen("11.0000 2.0000 3.0000 "));
    EXPECT_THAT(packed, testing::MatchesRegex("[0-9]\\.[0-9]{18}e-[0-9]+"));
    const float value = std::strtof(packed.c_str(), nullptr);
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    EXPECT_EQ(0x00ff0000u, bits);
}

TEST(MapExport, SparseOrCloudlessExportsWriteTheMapPoints) {
    const auto withCloud = onePointMap(true);
    auto cloudless = onePointMap(false);
    cloudless->keyFrame(1, false).pointCloud.reset();
    for (const slam::Map *map : {withCloud.get(), cloudless.get()}) {
        const bool sparse = map == withCloud.get();
        EXPECT_EQ("x,y,z\n0.5000,-1.2500,2.0000\n0.0000,123456789.0000,3.0000\n", exported(*map, 1, sparse));
        const std::vector<std::string> pcd = linesOf(exported(*map, 0, sparse));
        ASSERT_EQ(13u, pcd.size());
        EXPECT_EQ("FIELDS x y z", pcd[2]);
        EXPECT_EQ("WIDTH 2", pcd[6]);
        EXPECT_EQ("0.5000 -1.2500 2.0000", pcd[11]);
        const std::vector<std::string> ply = linesOf(exported(*map, 2, sparse));
        EXPECT_EQ((std::vector<std::string>{"ply", "format ascii 1.0", "element vertex 2", "property float x",
                      "property float y", "property float z", "end_header", "0.5000 -1.2500 2.0000",
                      "0.0000 123456789.0000 3.0000"}),
            ply);
    }
}

// A map a few hundred metres across keeps its millimetres in every text
// export: each row read back lies within a tenth of a millimetre of the
// point it stands for, map points and cloud points alike.
TEST(MapExport, FarCoordinatesKeepTheirMillimetres) {
    auto map = slam::Map::create();
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    keyFrame.pose = util::SE3(Eigen::Vector3d(412.3456, -298.7654, 31.0008), Eigen::Quaterniond::Identity());
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->points.emplace_back(0.0012f, -0.0034f, 1.0056f);
    keyFrame.pointCloud = cloud;
    map->addMapPoint(3).position = Eigen::Vector3d(387.6543, 512.0017, -12.3459);
    const Eigen::Vector3d cloudPoint = keyFrame.pose.transformPoint(cloud->points[0].cast<double>());
    struct Case {
        const char *name;
        int format;
        bool sparse;
        std::size_t row; // the first data row
        char separator;
        Eigen::Vector3d expected;
    };
    const Case cases[] = {
        {"pcd", 0, false, 11, ' ', cloudPoint},
        {"sparse pcd", 0, true, 11, ' ', map->mapPoint(3).position},
        {"csv", 1, false, 1, ',', cloudPoint},
        {"sparse csv", 1, true, 1, ',', map->mapPoint(3).position},
        {"ply", 2, false, 7, ' ', cloudPoint},
        {"sparse ply", 2, true, 7, ' ', map->mapPoint(3).position},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> lines = linesOf(exported(*map, c.format, c.sparse));
        ASSERT_GT(lines.size(), c.row);
        std::string row = lines[c.row];
        std::replace(row.begin(), row.end(), c.separator, ' ');
        std::istringstream in(row);
        Eigen::Vector3d read;
        ASSERT_TRUE(in >> read.x() >> read.y() >> read.z()) << lines[c.row];
        EXPECT_LT((read - c.expected).cwiseAbs().maxCoeff(), 0.6e-4) << lines[c.row];
    }
}

// Clouds with and without colours and normals in one export: what a cloud
// lacks is written as zeros, never a half row.
TEST(MapExport, MixedCloudsWriteZerosForWhatACloudLacks) {
    auto map = slam::Map::create();
    map->addKeyFrame(1).pointCloud = map_files_test::cloudOf(2, false, false, 0);
    slam::KeyFrame &rotated = map->addKeyFrame(2);
    rotated.pose = util::SE3(Eigen::Vector3d::Zero(), Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    auto full = map_files_test::cloudOf(1, true, true, 0);
    full->normals[0] = Eigen::Vector3f(1, 0, 0);
    rotated.pointCloud = full;

    const std::vector<std::string> ply = linesOf(exported(*map, 2, false));
    ASSERT_EQ(16u, ply.size());
    EXPECT_EQ("property uint8 red", ply[6]);
    EXPECT_EQ("property float nz", ply[11]);
    EXPECT_THAT(ply[13], testing::EndsWith(" 0 0 0 0.0000 0.0000 0.0000 "));
    EXPECT_THAT(ply[15], testing::EndsWith(" 0 255 0 0.0000 1.0000 0.0000 ")); // normal (1, 0, 0) turned by 90°

    const std::vector<std::string> pcd = linesOf(exported(*map, 0, false));
    EXPECT_EQ("FIELDS x y z rgb", pcd[2]);
    EXPECT_THAT(pcd[11], testing::EndsWith(" 0.000000000000000000e+00"));

    // CSV: the first cloud decides the columns.
    const std::vector<std::string> csv = linesOf(exported(*map, 1, false));
    ASSERT_EQ(4u, csv.size());
    EXPECT_EQ((std::vector<std::string>{"x,y,z", "0.0000,-0.5000,1.5000", "0.0100,-0.4800,1.5010"}),
        std::vector<std::string>(csv.begin(), csv.begin() + 3));
    EXPECT_THAT(csv[3], testing::MatchesRegex("0\\.5000,-?0\\.0000,1\\.5000"));
}

TEST(MapSave, PathChoosesTheFormat) {
    kelvaro_test::TempDir dir;
    const auto map = map_files_test::richMap();
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::string firstLine; // of the first file; empty for a binary map
        bool mapPoints;        // a text export of the map points
    };
    const std::vector<Case> cases = {
        {"m.csv", {"m.csv"}, "x,y,z", false}, // the first cloud has neither colours nor normals
        {"m.ply", {"m.ply"}, "ply", false},
        {"m.pcd", {"m.pcd"}, "# .PCD v.7 - Point Cloud Data file format", false},
        {"m.sparse.csv", {"m.sparse.csv"}, "x,y,z", true},
        {"m.sparse.ply", {"m.sparse.ply"}, "ply", true},
        {"m.sparse.pcd", {"m.sparse.pcd"}, "# .PCD v.7 - Point Cloud Data file format", true},
        {"m.bin", {"m.bin"}, "", false},
        {"m", {"m"}, "", false},
        {"n._", {"n.pcd", "n.bin"}, "# .PCD v.7 - Point Cloud Data file format", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        slam::saveMap(*map, dir / c.name);
        for (const std::string &file : c.files) EXPECT_TRUE(util::fileReadable(dir / file)) << file;
        EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
        const std::string text = readFileBytes(dir / c.files[0]);
        if (!c.firstLine.empty()) {
            EXPECT_EQ(c.firstLine, linesOf(text).at(0));
            const std::string count = std::to_string(c.mapPoints ? map->mapPointCount() : 20 * 9u);
            if (c.name.find("csv") == std::string::npos) EXPECT_NE(std::string::npos, text.find(count + "\n"));
        }
    }
    // The binary maps: m keeps the clouds, n.bin does not.
    auto loaded = slam::Map::create();
    slam::loadMap(*loaded, dir / "m", false);
    map_files_test::expectLoadedEqual(*map, *loaded);
    EXPECT_EQ(readFileBytes(dir / "m"), readFileBytes(dir / "m.bin"));
    EXPECT_EQ(map_files_test::binaryOf(*map, false), readFileBytes(dir / "n.bin"));
}

// A map holding a value that is not a number is plainly wrong: the loader
// would refuse it and the exports would write "nan". No format saves it;
// the error names the path and the record, and nothing is left behind.
TEST(MapSave, ValuesThatAreNotNumbersAreRefusedNamingTheRecord) {
    kelvaro_test::TempDir dir;
    struct Case {
        const char *name;
        std::function<void(slam::Map &)> damage;
        const char *record;
    };
    const std::vector<Case> cases = {
        {"keyframe pose", [](slam::Map &m) { m.keyFrame(1, false).pose.translation().x() = std::nan(""); },
            "keyframe 1 has a pose or time that is not a number"},
        {"keyframe time", [](slam::Map &m) { m.keyFrame(1, false).time = HUGE_VAL; },
            "keyframe 1 has a pose or time that is not a number"},
        {"map point", [](slam::Map &m) { m.mapPoint(6).position.y() = std::nan(""); },
            "map point 6 has a position that is not a number"},
        {"cloud point",
            [](slam::Map &m) {
                auto cloud = std::make_shared<util::PointCloud>(*m.keyFrame(1, false).pointCloud);
                cloud->points[0].z() = std::nanf("");
                m.keyFrame(1, false).pointCloud = cloud;
            },
            "keyframe 1 has a cloud point that is not a number"},
    };
    for (const Case &c : cases) {
        for (const char *name : {"m.bin", "m.csv", "m.sparse.ply", "m.pcd"}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << name);
            auto map = onePointMap(false);
            c.damage(*map);
            const std::string path = dir / name;
            EXPECT_EQ(test::errorText<std::runtime_error>([&] { slam::saveMap(*map, path); }),
                "Kelvaro error: failed to write map to " + path + ": " + c.record);
            EXPECT_FALSE(util::fileReadable(path));
            EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
        }
    }
    // The keyframe trajectory of such a map is not written either.
    auto map = onePointMap(false);
    map->keyFrame(1, false).pose.translation().x() = std::nan("");
    const std::string path = dir / "trajectory.jsonl";
    testing::internal::CaptureStderr();
    slam::saveKeyFramePosesJsonl(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), path);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
        testing::HasSubstr("could not write the keyframe trajectory to " + path + ": keyframe 1"));
    EXPECT_FALSE(util::fileReadable(path));
}

TEST(MapSave, FailuresNameThePathAndKeepTheFormerFile) {
    kelvaro_test::TempDir dir;
    const auto map = onePointMap(true);
    const std::string missingFolder = dir / "no/such/folder/m.bin";
    // The system's reason comes with the path.
    EXPECT_EQ("Kelvaro error: failed to open " + missingFolder + " for writing: No such file or directory",
        test::errorText<std::runtime_error>([&] { slam::saveMap(*map, missingFolder); }));
    EXPECT_EQ("Kelvaro error: failed to open " + dir.path() + " for writing: Is a directory",
        test::errorText<std::runtime_error>([&] { slam::saveMap(*map, dir.path()); }));
    EXPECT_EQ("Kelvaro error: failed to open " + missingFolder + ".ply for writing: No such file or directory",
        test::errorText<std::runtime_error>([&] { slam::saveMap(*map, missingFolder + ".ply"); }));
    struct Reason {
        std::string path;
        const char *reason;
    };
    std::vector<Reason> reasons = {{missingFolder, "No such file or directory"}, {dir.path(), "Is a directory"}};
    // A device that is always full: the write fails, not the open.
    if (::access("/dev/full", W_OK) == 0) reasons.push_back({"/dev/full", "No space left on device"});
    for (const Reason &r : reasons) {
        SCOPED_TRACE(r.path);
        testing::internal::CaptureStderr();
        slam::saveKeyFramePosesJsonl(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), r.path);
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
            testing::HasSubstr("could not write the keyframe trajectory to " + r.path + ": " + r.reason));
    }
    if (::access("/dev/full", W_OK) == 0) {
        EXPECT_EQ("Kelvaro error: failed to write map: No space left on device",
            test::errorText<std::runtime_error>([&] { slam::saveMap(*map, "/dev/full"); }));
    }
    // A path with a NUL byte would be taken only up to it, another file: it
    // is refused and nothing is written at the shorter name.
    const std::string nul = dir / std::string("m\0.bin", 6);
    const std::string shown = dir / "m\\x00.bin";
    EXPECT_EQ("Kelvaro error: failed to open " + shown + " for writing: the path holds a NUL byte",
        test::errorText<std::runtime_error>([&] { slam::saveMap(*map, nul); }));
    EXPECT_EQ("Kelvaro error: failed to open " + shown + ".ply for writing: the path holds a NUL byte",
        test::errorText<std::runtime_error>([&] { slam::saveMap(*map, nul + ".ply"); }));
    testing::internal::CaptureStderr();
    slam::saveKeyFramePosesJsonl(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), nul);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
        testing::HasSubstr("could not write the keyframe trajectory to " + shown + ": the path holds a NUL byte"));
    EXPECT_FALSE(util::fileReadable(dir / "m"));
    auto loaded = slam::Map::create();
    EXPECT_EQ("Kelvaro error: failed to open " + shown + " for reading: the path holds a NUL byte",
        test::errorText<std::runtime_error>([&] { slam::loadMap(*loaded, nul, false); }));

    // "._" writes two files: the error names the one that failed.
    kelvaro_test::TempDir pair;
    ASSERT_TRUE(util::createDirectories(pair / "m.bin"));
    EXPECT_EQ("Kelvaro error: failed to open " + (pair / "m.bin") + " for writing: Is a directory",
        test::errorText<std::runtime_error>([&] { slam::saveMap(*map, pair / "m._"); }));
    EXPECT_TRUE(util::fileReadable(pair / "m.pcd"));
    EXPECT_THAT(test::errorText<std::runtime_error>([&] { slam::saveMap(*map, ""); }),
        testing::StartsWith("Kelvaro error: x:"));
    EXPECT_EQ("Kelvaro error: Unkown text format!",
        test::errorText<std::runtime_error>([&] { slam::exportPointCloud(*map, dir / "m.txt", 3, false); }));
    EXPECT_FALSE(util::fileReadable(dir / "m.txt"));
    EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());

    // A save that fails halfway (a camera without a model) leaves the map
    // saved before untouched and no temporary file behind.
    const std::string path = dir / "kept.bin";
    slam::saveMap(*map, path);
    const std::string before = readFileBytes(path);
    auto broken = onePointMap(false);
    broken->addCamera(2);
    EXPECT_THAT(test::errorText<std::runtime_error>([&] { slam::saveMap(*broken, path); }),
        testing::StartsWith("Kelvaro error: x:"));
    EXPECT_EQ(before, readFileBytes(path));
    EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
}

// Another writer (a session of another process) holds the folder's lock
// while it puts its files in place: a save to the same path writes its files
// meanwhile but puts none in place until the lock is free, so two saves never
// leave one's cloud beside the other's map, nor overtake each other.
TEST(MapSave, FilesGoInPlaceOnlyUnderTheFolderLock) {
    const auto map = onePointMap(true);
    struct Case {
        const char *path;
        std::vector<std::string> files;
    };
    for (const Case &c : {Case{"m._", {"m.pcd", "m.bin"}}, Case{"m.bin", {"m.bin"}}, Case{"m.ply", {"m.ply"}}}) {
        SCOPED_TRACE(c.path);
        kelvaro_test::TempDir dir;
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        ASSERT_EQ(0, ::flock(folder, LOCK_EX));
        std::atomic<bool> returned{false};
        std::thread saver([&] {
            slam::saveMap(*map, dir / c.path);
            returned = true;
        });
        // Until every file is staged (the save then waits for the lock) or
        // the save returned without waiting.
        while (!returned && dir.stagingFiles().size() < c.files.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(returned);
        for (const std::string &name : c.files) EXPECT_FALSE(util::fileReadable(dir / name)) << name;
        ::close(folder);
        saver.join();
        for (const std::string &name : c.files) EXPECT_TRUE(util::fileReadable(dir / name)) << name;
        EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
    }
}

// Saves through two links (in other folders) to one file took the locks of
// the links' folders: they did not wait for each other, nor for a save of the
// file itself. The lock is that of the file's folder.
TEST(MapSave, SavesThroughALinkTakeTheLockOfTheFileItNames) {
    const auto map = onePointMap(true);
    for (const char *path : {"m.bin", "m.ply"}) {
        SCOPED_TRACE(path);
        kelvaro_test::TempDir dir;
        ASSERT_TRUE(util::createDirectories(dir / "links"));
        const std::string link = dir / (std::string("links/latest") + std::strrchr(path, '.'));
        std::ofstream(dir / path) << "old";
        ASSERT_EQ(0, ::symlink((std::string("../") + path).c_str(), link.c_str()));
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        ASSERT_EQ(0, ::flock(folder, LOCK_EX));
        std::atomic<bool> returned{false};
        std::thread saver([&] {
            slam::saveMap(*map, link);
            returned = true;
        });
        while (!returned && dir.stagingFiles().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(returned);
        EXPECT_EQ("old", util::readFile(dir / path));
        ::close(folder);
        saver.join();
        EXPECT_NE("old", util::readFile(dir / path));
        struct stat info;
        ASSERT_EQ(0, ::lstat(link.c_str(), &info));
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        EXPECT_EQ(std::vector<std::string>(), dir.stagingFiles());
    }
}

// A program that keeps the folder locked (a script run as `flock FOLDER
// command`, the session being its command) made the save wait for ever: it
// waits a few seconds, then saves without the lock, saying so.
TEST(MapSave, FolderLockedByAnotherProgramIsNotWaitedForEver) {
    kelvaro_test::TempDir dir;
    const auto map = onePointMap(true);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(0, ::flock(folder, LOCK_EX));
    testing::internal::CaptureStderr();
    std::future<void> save = std::async(std::launch::async, [&] { slam::saveMap(*map, dir / "m._"); });
    // Far beyond the wait of a save; never reached unless the save hangs.
    const auto beyond = std::chrono::seconds(60 + util::kFileLockWaitSeconds);
    const bool returned = save.wait_for(beyond) == std::future_status::ready;
    ::close(folder);
    save.get();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(returned);
    EXPECT_THAT(errors, testing::HasSubstr("Kelvaro WARN: " + dir.path() + "/ stays locked by another program"));
    EXPECT_TRUE(util::fileReadable(dir / "m.pcd"));
    EXPECT_TRUE(util::fileReadable(dir / "m.bin"));
}

// A FIFO as the save path: opening it to write waits for a reader, so a
// session saving to one that nobody reads never ended. Without reader the
// save fails at once naming the path; with one, the reader gets the file.
TEST(MapSave, FifoPaths) {
    kelvaro_test::TempDir dir;
    const auto map = onePointMap(true);
    const std::string fifo = dir / "map.fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string noReader = " for writing: it is a FIFO that no process reads";
    EXPECT_EQ("Kelvaro error: failed to open " + fifo + noReader,
        test::errorText<std::runtime_error>([&] { slam::saveMap(*map, fifo); }));
    EXPECT_EQ("Kelvaro error: failed to open " + fifo + noReader,
        test::errorText<std::runtime_error>([&] { slam::exportPointCloud(*map, fifo, 2, false); }));
    ASSERT_EQ(0, ::mkfifo((dir / "pair.bin").c_str(), 0600));
    EXPECT_EQ("Kelvaro error: failed to open " + (dir / "pair.bin") + noReader,
        test::errorText<std::runtime_error>([&] { slam::saveMap(*map, dir / "pair._"); }));
    testing::internal::CaptureStderr();
    slam::saveKeyFramePosesJsonl(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), fifo);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
        testing::HasSubstr("Kelvaro ERROR: could not write the keyframe trajectory to " + fifo + ": it is a FIFO that no process reads"));

    // A reader that opened the FIFO before the save: the small map fits the
    // pipe's buffer, so it is read once the save returned.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    slam::saveMap(*map, fifo);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof(buffer))) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);
    EXPECT_EQ(map_files_test::binaryOf(*map), bytes);
}

TEST(MapLoad, FilesThatCannotBeReadAreRefusedWithThePath) {
    kelvaro_test::TempDir dir;
    auto map = slam::Map::create();
    EXPECT_EQ("Kelvaro error: failed to open " + (dir / "none.bin") + " for reading",
        test::errorText<std::runtime_error>([&] { slam::loadMap(*map, dir / "none.bin", false); }));
    EXPECT_EQ("Kelvaro error: failed to open " + dir.path() + " for reading",
        test::errorText<std::runtime_error>([&] { slam::loadMap(*map, dir.path(), false); }));

    const std::string bytes = map_files_test::binaryOf(*map_files_test::richMap());
    map_files_test::writeFileBytes(dir / "cut.bin", bytes.substr(0, bytes.size() - 3));
    EXPECT_EQ("Kelvaro error: failed to read map from " + (dir / "cut.bin") + ": the file is truncated or damaged",
        test::errorText<std::runtime_error>([&] { slam::loadMap(*map, dir / "cut.bin", false); }));

    // Another version: the reader's own message after the path, or a load
    // with the check skipped.
    std::string other = map_files_test::binaryOf(*slam::Map::create());
    other[4 * 6] = '0';
    map_files_test::writeFileBytes(dir / "old.bin", other);
    EXPECT_EQ("Kelvaro error: failed to read map from " + (dir / "old.bin") +
            ": Binary map version (1.53.0) must be the same as the SDK version (1.53.1)",
        test::errorText<std::runtime_error>([&] { slam::loadMap(*map, dir / "old.bin", false); }));
    slam::loadMap(*map, dir / "old.bin", true);
    EXPECT_EQ(0u, map->keyFrameCount());
}

// The same file with its descriptor table rewritten to `length` bytes a
// descriptor (the rows cut or padded with zeros).
std::string withDescriptorLength(const std::string &bytes, std::uint32_t length) {
    const auto i32At = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data() + at, 4);
        return value;
    };
    const auto appendI32 = [](std::string &out, std::uint32_t value) { out.append(reinterpret_cast<const char *>(&value), 4); };
    const std::size_t tableStart = 4 + 4 * i32At(0);
    const std::uint32_t oldLength = i32At(tableStart);
    const std::uint32_t count = i32At(tableStart + 4);
    std::string out = bytes.substr(0, tableStart);
    appendI32(out, length);
    appendI32(out, count);
    std::size_t at = tableStart + 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        out.append(bytes, at, 4);
        std::string row = bytes.substr(at + 4, oldLength);
        row.resize(length, '\0');
        out += row;
        at += 4 + oldLength;
    }
    return out + bytes.substr(at);
}

// Maps that read well but that the session cannot use are refused before
// anything uses them, naming the file and the reason, and leave the map
// empty. A map of another descriptor length was once matched with the
// session's descriptors row by row past its end (length 0: a crash at the
// first relocalisation).
TEST(MapLoad, MapsTheSessionCannotUseAreRefusedNamingTheFile) {
    kelvaro_test::TempDir dir;
    slam::MapLoadRequirements orbSession;
    orbSession.descriptorLength = 32;
    slam::MapLoadRequirements siftSession;
    siftSession.descriptorLength = 512;
    const std::string orbMap = map_files_test::binaryOf(*map_files_test::richMap());

    std::unique_ptr<slam::Map> lostCamera = map_files_test::richMap();
    lostCamera->observationsOf(4).begin()->pixels.front().cameraId = 7;
    std::unique_ptr<slam::Map> lostLoop = map_files_test::richMap();
    lostLoop->addLoopClosure(9, 99);
    std::unique_ptr<slam::Map> pointsOnly = slam::Map::create();
    pointsOnly->addMapPoint(1).position = Eigen::Vector3d(1, 2, 3);
    // Ids the session numbers on from: at the top of the range they once
    // failed the session with "x:110" alone.
    std::unique_ptr<slam::Map> topKeyFrame = map_files_test::richMap();
    topKeyFrame->addKeyFrame(2147483647);
    std::unique_ptr<slam::Map> topMapPoint = map_files_test::richMap();
    topMapPoint->addMapPoint(2147483647).position = Eigen::Vector3d(1, 2, 3);
    std::unique_ptr<slam::Map> highIds = map_files_test::richMap();
    highIds->addKeyFrame(1073741823);
    highIds->addMapPoint(1073741823).position = Eigen::Vector3d(1, 2, 3);

    struct Case {
        const char *name;
        std::string bytes;
        slam::MapLoadRequirements session;
        std::string reason; // empty: loads
    };
    const Case cases[] = {
        {"an ORB map in an ORB session", orbMap, orbSession, ""},
        {"an ORB map in a SIFT session", orbMap, siftSession,
            "its descriptors are 32 bytes long, the 512-byte descriptors of this session's slamDescriptorType cannot "
            "be matched with them"},
        {"descriptors of no bytes", withDescriptorLength(orbMap, 0), orbSession,
            "a map point descriptor needs at least one byte"},
        {"an observation in a camera the map lacks", map_files_test::binaryOf(*lostCamera), orbSession,
            "keyframe 4 sees map point " + std::to_string(lostCamera->observationsOf(4).begin()->mapPointId) +
                " in camera 1000007, which the map does not hold"},
        {"a loop closure to a keyframe the map lacks", map_files_test::binaryOf(*lostLoop), orbSession,
            "keyframe 9 has a loop closure to keyframe 99, which the map does not hold"},
        {"map points without keyframes", map_files_test::binaryOf(*pointsOnly), orbSession,
            "it holds map points but no keyframes"},
        {"a keyframe id at the top", map_files_test::binaryOf(*topKeyFrame), orbSession,
            "keyframe id 2147483647 is too large (new keyframes are numbered on from it; at most 1073741823)"},
        {"a map point id at the top", map_files_test::binaryOf(*topMapPoint), orbSession,
            "map point id 2147483647 is too large (new map points are numbered on from it; at most 1073741823)"},
        {"the largest ids that leave room", map_files_test::binaryOf(*highIds), orbSession, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "map.bin";
        map_files_test::writeFileBytes(path, c.bytes);
        auto map = slam::Map::create();
        if (c.reason.empty()) {
            EXPECT_NO_THROW(slam::loadMap(*map, path, false, c.session));
            EXPECT_GT(map->keyFrameCount(), 0u);
            continue;
        }
        EXPECT_EQ("Kelvaro error: failed to read map from " + path + ": " + c.reason,
            test::errorText<std::runtime_error>([&] { slam::loadMap(*map, path, false, c.session); }));
        EXPECT_EQ(map->keyFrameCount(), 0u);
        EXPECT_EQ(map->mapPointCount(), 0u);
    }
}

TEST(KeyFrameTrajectory, LinesCarryPoseTimeAndLoopColours) {
    kelvaro_test::TempDir dir;
    auto map = slam::Map::create();
    for (std::int32_t k = 1; k <= 4; ++k) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(k);
        keyFrame.time = 0.5 * k;
        keyFrame.pose = util::SE3(Eigen::Vector3d(k, 0, 1), Eigen::Quaterniond(Eigen::AngleAxisd(0.1 * k, Eigen::Vector3d::UnitZ())));
    }
    map->addLoopClosure(4, 1).weight = 1.0;
    map->addLoopClosure(4, 2).weight = 0.5;
    map->addLoopClosure(4, 3).weight = 0.0;
    const util::SE3 a(Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX())));
    const util::SE3 b(Eigen::Vector3d(-0.05, 0, 0.02), Eigen::Quaterniond(Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitY())));
    const std::string path = dir / "trajectory.jsonl";
    slam::saveKeyFramePosesJsonl(*map, a.matrix(), b.matrix(), path);

    const std::vector<std::string> lines = linesOf(readFileBytes(path));
    ASSERT_EQ(4u, lines.size());
    EXPECT_THAT(lines[0], testing::StartsWith("{\"id\":1,\"orientation\":{\"w\":"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const nlohmann::json line = nlohmann::json::parse(lines[i]);
        const std::int32_t k = static_cast<std::int32_t>(i + 1);
        EXPECT_EQ(k, line.at("id").get<int>());
        EXPECT_EQ(0.5 * k, line.at("time").get<double>());
        const util::SE3 expected = map->keyFrame(k, false).pose * b * a.inverse();
        const Eigen::Vector3d position(line["position"]["x"], line["position"]["y"], line["position"]["z"]);
        const Eigen::Quaterniond orientation(
            line["orientation"]["w"], line["orientation"]["x"], line["orientation"]["y"], line["orientation"]["z"]);
        EXPECT_LT((position - expected.translation()).norm(), 1e-12);
        EXPECT_LT(orientation.angularDistance(expected.quaternion()), 1e-9);
        EXPECT_EQ(k == 4 ? 6u : 4u, line.size());
    }
    const nlohmann::json last = nlohmann::json::parse(lines[3]);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), last.at("loopClosureIds").get<std::vector<int>>());
    EXPECT_EQ((std::vector<std::string>{"#00ff00", "#7f7f00", "#ff0000"}),
        last.at("loopClosureLinkColors").get<std::vector<std::string>>());
}

TEST(KeyFrameTrajectory, UnwritablePathIsReportedNotThrown) {
    kelvaro_test::TempDir dir;
    const auto map = onePointMap(false);
    const std::string path = dir / "missing/trajectory.jsonl";
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(slam::saveKeyFramePosesJsonl(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), path));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, testing::HasSubstr("Kelvaro ERROR: "));
    EXPECT_THAT(errors, testing::HasSubstr(path));
}

// Writes a coloured PLY and PCD export of the rich map and their point
// counts into KELVARO_MAP_EXPORT_DIR, for tests/python/test_map_exports.py
// to open with an outside reader; without the variable it only writes them.
TEST(MapExport, FilesForAnOutsideReader) {
    kelvaro_test::TempDir scratch;
    const char *folder = std::getenv("KELVARO_MAP_EXPORT_DIR");
    const std::string out = folder != nullptr && *folder != '\0' ? std::string(folder) : scratch.path();
    const auto map = map_files_test::richMap();
    slam::saveMap(*map, out + "/map.ply");
    slam::saveMap(*map, out + "/map.pcd");
    slam::saveMap(*map, out + "/map.sparse.ply");
    std::uint64_t points = 0;
    for (const auto &entry : map->keyFrames()) {
        if (entry.second.pointCloud) points += entry.second.pointCloud->points.size();
    }
    std::ofstream counts(out + "/counts.txt");
    counts << "points " << points << "\nmap_points " << map->mapPointCount() << "\n";
    EXPECT_TRUE(counts.good());
}

} // namespace
} // namespace kelvaro
