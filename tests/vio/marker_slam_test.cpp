// A Vio with SLAM, AprilTag detection and landmark localisation, fed a
// rendered stereo recording of a room with tags of known pose on its walls
// (a noisy, biased IMU, a start in motion): the SLAM keyframes end up in the
// coordinates of the marker file. And the marker settings a Vio refuses when
// it is built, each with the error that names what is wrong.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "kelvaro/mapping.hpp"
#include "rendered_vio_run.hpp"
#include "support/marker_rig.hpp"
#include "tests/error_text.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace test {
namespace marker_slam {

using namespace rendered_run;

util::SE3 tagPose(const Eigen::Matrix3d &R, const Eigen::Vector3d &centre) {
    return util::SE3(centre, Eigen::Quaterniond(R));
}

// Tag axes (x right, y down the print, z into the wall) for a tag on the
// wall y = min or y = max, seen from inside the room.
Eigen::Matrix3d facing(const Eigen::Vector3d &into) {
    Eigen::Matrix3d R;
    R.col(2) = into;
    R.col(1) = -Eigen::Vector3d::UnitZ();
    R.col(0) = R.col(1).cross(R.col(2));
    return R;
}

// A 4 m room: the hand-held motion stays 1.4 to 2.6 m from the wall ahead
// (+x), whose three tags and one on each side wall keep some tag in view as
// the rig swings.
std::vector<Tag> roomTags() {
    const double size = 0.4;
    return {
        {1, size, tagPose(facingPlusX(), Eigen::Vector3d(1.999, -0.9, 1.1))},
        {2, size, tagPose(facingPlusX(), Eigen::Vector3d(1.999, 0.1, 1.3))},
        {3, size, tagPose(facingPlusX(), Eigen::Vector3d(1.999, 1.0, 0.9))},
        {4, size, tagPose(facing(Eigen::Vector3d::UnitY()), Eigen::Vector3d(0.9, 1.999, 1.2))},
        {5, size, tagPose(facing(-Eigen::Vector3d::UnitY()), Eigen::Vector3d(0.9, -1.999, 1.0))},
    };
}

SequenceSettings markerSequenceSettings() {
    SequenceSettings s;
    s.duration = 8.0;
    s.movingStart = true;
    s.seed = 5;
    s.room.minCorner = Eigen::Vector3d(-2.0, -2.0, 0.0);
    s.room.maxCorner = Eigen::Vector3d(2.0, 2.0, 2.6);
    s.room.supersampling = 1;
    for (const Tag &tag : roomTags()) {
        s.room.quads.push_back(
            aprilTagQuad(tag.family, tag.id, tag.size, tag.toWorld.rotationMatrix(), tag.toWorld.translation()));
    }
    return s;
}

std::string markerConfiguration(const std::string &markerPath) {
    // The marker preset as a user selects it, with every other setting at
    // its default: the gravity prior too, so the tags must give the map its
    // vertical, not the odometry's, tilted by the accelerometer's bias (3 to
    // 9 cm off here if it held the keyframes).
    return "parameterSets: [april-tags]\nvioThread: false\n"
           "aprilTagPath: " + markerPath + "\n"
           "openCvThreadCount: " + std::to_string(openCvThreadsFromEnvironment()) + "\n";
}

struct KeyFramePose {
    double time = 0;
    Eigen::Vector3d centre = Eigen::Vector3d::Zero(); // camera 0, map coordinates
};

TEST(MarkerSlam, KeyFramesLandInTheMarkerFileCoordinates) {
    const SequenceSettings settings = markerSequenceSettings();
    SyntheticSequence sequence(settings, odometry::Parameters());
    kelvaro_test::TempDir dir;
    dir.write("tags.json", markerFileJson(roomTags()));

    std::mutex mutex;
    std::shared_ptr<const mapping::MapperOutput> last;
    std::unique_ptr<Vio> vio = Vio::builder()
                                   .setConfigurationYAML(markerConfiguration(dir / "tags.json"))
                                   .setCalibrationJSON(sequence.calibrationJson())
                                   .setMapperCallback([&](std::shared_ptr<const mapping::MapperOutput> output) {
                                       std::lock_guard<std::mutex> lock(mutex);
                                       if (output && output->map) last = output;
                                   })
                                   .build();
    playStereo(*vio, sequence, [&](int k) { return sequence.render(k); });
    vio.reset();

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(last && last->finalMap);
    std::vector<KeyFramePose> keyFrames;
    for (const auto &entry : last->map->keyFrames) {
        const mapping::KeyFrame &keyFrame = *entry.second;
        ASSERT_TRUE(keyFrame.frameSet && keyFrame.frameSet->primaryFrame);
        const Pose &pose = keyFrame.frameSet->primaryFrame->cameraPose.pose;
        keyFrames.push_back({pose.time, Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z)});
    }
    ASSERT_GE(keyFrames.size(), 5u);
    double worst = 0;
    for (const KeyFramePose &k : keyFrames) {
        Eigen::Matrix3d R;
        Eigen::Vector3d centre;
        sequence.cameraPose(0, k.time, R, centre);
        const double error = (k.centre - centre).norm();
        worst = std::max(worst, error);
        EXPECT_LT(error, 0.03) << "keyframe at " << k.time << " s";
    }
    std::printf("marker SLAM: %zu keyframes, worst position error %.4f m\n", keyFrames.size(), worst);
}

// Marker settings a Vio cannot run with: refused when it is built, with the
// error naming the file or the setting, never later on the SLAM thread.
TEST(MarkerSlam, RefusesBadMarkerSettingsAtBuild) {
    kelvaro_test::TempDir dir;
    const std::vector<Tag> tags = roomTags();
    Tag otherFamily = tags[1];
    otherFamily.family = "tag36h11";
    Tag unknownFamily = tags[0];
    unknownFamily.family = "tagFoo";
    dir.write("good.json", markerFileJson({tags[0]}));
    dir.write("empty.json", "[]");
    dir.write("mixed.json", markerFileJson({tags[0], otherFamily}));
    dir.write("unknown.json", markerFileJson({unknownFamily}));
    dir.write("object.json", "{\"id\": 1}");
    dir.write("truncated.json", markerFileJson({tags[0]}).substr(0, 40));
    std::string infinite = markerFileJson({tags[0]});
    infinite.replace(infinite.find("[[") + 2, 1, "1e999");
    dir.write("infinite.json", infinite);
    std::string scaled = markerFileJson({tags[0]});
    scaled.replace(scaled.find("[0,0,0,1]"), 9, "[0,0,0,2]");
    dir.write("scaled.json", scaled);
    std::string text = markerFileJson({tags[0]});
    text.replace(text.find("[[") + 2, 1, "\"0\"");
    dir.write("text.json", text);
    std::string twice = markerFileJson({tags[0], tags[0]});
    dir.write("twice.json", twice);

    struct Case {
        const char *name;
        std::string settings; // marker settings after `markerDetection: true`
        std::string error;
    };
    const std::vector<Case> cases{
        {"missing file", "aprilTagPath: " + (dir / "none.json") + "\n",
            "Kelvaro error: Cannot open file: " + (dir / "none.json")},
        {"a folder", "aprilTagPath: " + dir.path() + "\n", "Kelvaro error: Cannot open file: " + dir.path()},
        {"empty list", "aprilTagPath: " + (dir / "empty.json") + "\n",
            "Kelvaro error: AprilTag: 0 markers defined in " + (dir / "empty.json") + "!"},
        {"mixed families", "aprilTagPath: " + (dir / "mixed.json") + "\n",
            "Kelvaro error: All AprilTags must have the same family!"},
        {"unknown family in the file", "aprilTagPath: " + (dir / "unknown.json") + "\n",
            "Kelvaro error: Unrecognized tag family name: tagFoo."},
        {"not a list", "aprilTagPath: " + (dir / "object.json") + "\n",
            "Kelvaro error: AprilTag file " + (dir / "object.json") + " does not hold an array of tags"},
        {"cut short", "aprilTagPath: " + (dir / "truncated.json") + "\n",
            "Kelvaro error: Could not parse json file: " + (dir / "truncated.json")},
        {"a number beyond double range", "aprilTagPath: " + (dir / "infinite.json") + "\n",
            "Kelvaro error: Could not parse json file: " + (dir / "infinite.json")},
        {"a pose that is not rigid", "aprilTagPath: " + (dir / "scaled.json") + "\n",
            "Kelvaro error: AprilTag with id=1 has invalid invalid tagToWorld transformation matrix!"},
        {"a pose of text", "aprilTagPath: " + (dir / "text.json") + "\n",
            "Kelvaro error: AprilTag with id=1 in " + (dir / "text.json") +
                " has a 'tagToWorld' that is not 4 rows of 4 numbers"},
        {"a tag twice", "aprilTagPath: " + (dir / "twice.json") + "\n",
            "Kelvaro error: AprilTag with id=1 is defined multiple times in " + (dir / "twice.json")},
        {"unknown family setting", "markerTagFamily: tagFoo\naprilTagSize: 0.2\n",
            "Kelvaro error: Unrecognized tag family name: tagFoo."},
        {"no file and no tag size", "", "Kelvaro error: Invalid aprilTagSize: -1.000000"},
        {"no file and a zero tag size", "aprilTagSize: 0\n", "Kelvaro error: Invalid aprilTagSize: 0.000000"},
        {"no file and a NaN tag size", "aprilTagSize: .nan\n", "invalid float value for aprilTagSize: .nan"},
    };
    const SyntheticSequence sequence(markerSequenceSettings(), odometry::Parameters());
    const auto build = [&](const std::string &settings) {
        Vio::builder()
            .setConfigurationYAML("vioThread: false\nuseSlam: true\nmarkerDetection: true\nuseLandmarks: true\n"
                                  "useVioAbsolutePrior: false\n" + settings)
            .setCalibrationJSON(sequence.calibrationJson())
            .build();
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, errorText([&] { build(c.settings); }));
    }
    // A good file builds.
    EXPECT_EQ("<no exception>", errorText([&] { build("aprilTagPath: " + (dir / "good.json") + "\n"); }));
}

} // namespace marker_slam
} // namespace test
} // namespace kelvaro
