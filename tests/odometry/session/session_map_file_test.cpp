// Map files of a session with SLAM: the map and the keyframe trajectory are
// written when the session ends, a later session loads the map as a fixed
// map, and paths that cannot be written are reported without harming the
// session.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "odometry/session/session.hpp"
#include "slam/map/map.hpp"
#include "slam/map_files/map_saving.hpp"
#include "session_run.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace session_map_file_test {

odometry::Parameters stereoSlamParameters() {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = true;
    parameters.slam.useSlam = true;
    parameters.slam.loopClosureDetection = false;
    return parameters;
}

// Runs a rendered stereo walk down a corridor (datasheet IMU noise and
// biases; walking 1 m/s so that keyframes are not redundant) through a whole
// session; the session is gone, its files written, on return.
test::SessionRunRecords runFlight(const odometry::Parameters &parameters, double duration) {
    test::SequenceSettings settings;
    settings.cameraCount = 2;
    settings.duration = duration;
    settings.motion = test::SequenceMotion::corridor;
    settings.corridorLength = duration;
    test::SyntheticSequence sequence(settings, parameters);
    std::unique_ptr<odometry::BackEnd> session = odometry::createSession(parameters, nullptr, nullptr);
    return test::runSession(*session, sequence, parameters, sequence.frameCount());
}

std::vector<nlohmann::json> readJsonLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::unique_ptr<slam::Map> loadedMap(const std::string &path) {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::loadMap(*map, path, false);
    return map;
}

// The output pose nearest in time to `time`.
const test::SessionRunRecord &nearestRecord(const test::SessionRunRecords &records, double time) {
    const test::SessionRunRecord *best = &records.front();
    for (const test::SessionRunRecord &record : records) {
        if (std::abs(record.time - time) < std::abs(best->time - time)) best = &record;
    }
    return *best;
}

TEST(SessionMapFiles, SavedMapAndTrajectoryLoadIntoTheNextSession) {
    kelvaro_test::TempDir folder;
    odometry::Parameters first = stereoSlamParameters();
    first.slam.slamOwnThread = false;
    first.slam.slamLimitQueuedInputs = false;
    first.slam.mapSavePath = folder / "room.bin";
    first.slam.trajectoryOutputFile = folder / "room.jsonl";
    const test::SessionRunRecords records = runFlight(first, 3.0);
    ASSERT_FALSE(records.empty());

    const std::unique_ptr<slam::Map> saved = loadedMap(first.slam.mapSavePath);
    ASSERT_GE(saved->keyFrameCount(), 3u);
    EXPECT_FALSE(saved->mapPoints().empty());

    // One line per saved keyframe, in id order, at the IMU pose the session
    // reported for that time (the map frame starts as the odometry's).
    const std::vector<nlohmann::json> lines = readJsonLines(first.slam.trajectoryOutputFile);
    ASSERT_EQ(saved->keyFrameCount(), lines.size());
    std::size_t i = 0;
    double worst = 0;
    for (const auto &entry : saved->keyFrames()) {
        const nlohmann::json &line = lines[i++];
        EXPECT_EQ(entry.first, line.at("id").get<int>());
        EXPECT_DOUBLE_EQ(entry.second.time, line.at("time").get<double>());
        const Eigen::Vector3d position(line["position"]["x"].get<double>(), line["position"]["y"].get<double>(),
            line["position"]["z"].get<double>());
        worst = std::max(worst, (position - nearestRecord(records, entry.second.time).position).norm());
    }
    std::printf("saved %zu keyframes; trajectory vs. output: worst %.4f m\n", saved->keyFrameCount(), worst);
    EXPECT_LT(worst, 0.03); // the camera sits 6.5 cm from the IMU

    // The next session uses the map as fixed: it runs, and the map it holds
    // at its end is the loaded one, keyframe for keyframe, also with the
    // final drop of the newest keyframes (by default 3), which once took the
    // loaded map's newest keyframes when the session had kept none, and with
    // the final bundle adjustment, which once moved them by millimetres.
    struct Case {
        unsigned dropped;
        bool finalBundleAdjustment;
    };
    for (const Case &c : {Case{0u, false}, Case{3u, false}, Case{3u, true}}) {
        SCOPED_TRACE(testing::Message() << "dropped " << c.dropped << ", final BA " << c.finalBundleAdjustment);
        odometry::Parameters second = stereoSlamParameters();
        second.slam.mapLoadPath = first.slam.mapSavePath;
        second.slam.fixedMap = true;
        second.slam.finalKeyframesDropped = c.dropped;
        second.slam.finalBundleAdjustment = c.finalBundleAdjustment;
        second.slam.finalBundleAdjustmentRounds = 2;
        second.slam.mapSavePath = folder / "again.bin";
        const test::SessionRunRecords again = runFlight(second, 2.0);
        ASSERT_FALSE(again.empty());
        // The odometry keeps tracking in its own frame.
        for (const test::SessionRunRecord &record : again) {
            EXPECT_TRUE(record.position.allFinite());
            if (record.time >= 1.0) EXPECT_EQ(2, record.status) << record.time;
        }
        const std::unique_ptr<slam::Map> kept = loadedMap(second.slam.mapSavePath);
        ASSERT_EQ(saved->keyFrameCount(), kept->keyFrameCount());
        auto keptEntry = kept->keyFrames().begin();
        for (const auto &entry : saved->keyFrames()) {
            EXPECT_EQ(entry.first, keptEntry->first);
            EXPECT_LT((entry.second.pose.translation() - keptEntry->second.pose.translation()).norm(), 1e-9);
            EXPECT_LT(entry.second.pose.quaternion().angularDistance(keptEntry->second.pose.quaternion()), 1e-9);
            ++keptEntry;
        }
    }
}

// A file the session cannot write costs one error line naming it, at the
// end; the session ran as it would have, and a former file stays whole.
TEST(SessionMapFiles, UnwritablePathsGiveOneErrorLine) {
    struct Case {
        const char *name;
        bool map;             // mapSavePath, else trajectoryOutputFile
        std::string relative; // "" = the folder itself
        bool formerFile;      // a previous file at the path, named so long that no staging file fits beside it
    };
    const Case cases[] = {
        {"map in a missing folder", true, "missing/m.bin", false},
        {"map path is a folder", true, "", false},
        {"map over a former file", true, std::string(250, 'm'), true},
        {"trajectory in a missing folder", false, "missing/t.jsonl", false},
        {"trajectory path is a folder", false, "", false},
    };
    odometry::Parameters plain = stereoSlamParameters();
    const test::SessionRunRecords baseline = runFlight(plain, 1.0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kelvaro_test::TempDir folder;
        const std::string path = c.relative.empty() ? folder.path() : folder / c.relative;
        if (c.formerFile) folder.write(c.relative, "former map");
        odometry::Parameters parameters = plain;
        (c.map ? parameters.slam.mapSavePath : parameters.slam.trajectoryOutputFile) = path;
        testing::internal::CaptureStderr();
        const test::SessionRunRecords records = runFlight(parameters, 1.0);
        const std::string errors = testing::internal::GetCapturedStderr();
        std::vector<std::string> errorLines;
        std::istringstream lines(errors);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Kelvaro ERROR: ") != std::string::npos) errorLines.push_back(line);
        }
        ASSERT_EQ(1u, errorLines.size()) << errors;
        EXPECT_EQ(0u, errorLines[0].find("Kelvaro ERROR: ")) << errorLines[0];
        EXPECT_NE(std::string::npos, errorLines[0].find(path)) << errorLines[0];
        ASSERT_EQ(baseline.size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(baseline[i].status, records[i].status);
        if (c.formerFile) {
            std::ifstream in(path);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ("former map", content);
        }
    }
}

// A map that cannot be loaded fails the SLAM when it starts, with its first
// input: the error reaches the caller of the session, which is never left
// hanging.
TEST(SessionMapFiles, MissingMapReachesTheCaller) {
    kelvaro_test::TempDir folder;
    for (bool ownThread : {false, true}) {
        SCOPED_TRACE(ownThread);
        odometry::Parameters parameters = stereoSlamParameters();
        parameters.slam.slamOwnThread = ownThread;
        parameters.slam.slamLimitQueuedInputs = false;
        parameters.slam.mapLoadPath = folder / "none.bin";
        parameters.slam.fixedMap = true;
        std::string error;
        try {
            runFlight(parameters, 1.0);
        } catch (const std::exception &e) {
            error = e.what();
        }
        EXPECT_EQ("Kelvaro error: failed to open " + folder / "none.bin" + " for reading", error);
    }
}

} // namespace session_map_file_test
} // namespace kelvaro
