/*
 * Tests the validator that collects snapshots of optimised maps and, on validate, writes a
 * calibration result or a failure record as JSON to the configured path. One test reaches it
 * through the SLAM step, where global optimisations supply the snapshots; the others build it
 * directly and call addSnapshot themselves or leave it empty. The return value and the file are
 * checked together, since a failed validation normally leaves a record too. Each output file has
 * its own name and is removed at the end of its test or case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "slam/map/map.hpp"
#include "slam/optimization/optimized_calibration_validator.hpp"
#include "slam/step/sync_slam_base.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/bundle_adjustment_fixtures.hpp"
#include "util/json_matrix.hpp"

namespace kelvaro {
namespace calibration_validator_test {

using slam::Map;

// Reads the whole file. A path that cannot be opened gives an empty string rather than an error,
// so a missing result shows up as a failed comparison in the caller.
std::string readText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The name keeps the output files of different tests and cases apart in the shared temporary
// folder.
std::string outputPath(const std::string &name) {
    return ::testing::TempDir() + "calibration_validator_" + name + ".json";
}

// The calibration the run started from: camera 1 as the map holds it, 1°
// off, and members the result must keep.
std::string inputCalibration(const Eigen::Matrix4d &secondCamera) {
    // "zeta" is inserted before "alpha" although it sorts after it; nlohmann::json keeps object
    // members ordered by key, and the test checks that order in the result.
    nlohmann::json calibration;
    calibration["zeta"] = "kept";
    calibration["alpha"] = {1, 2, 3};
    calibration["cameras"] = nlohmann::json::array();
    calibration["cameras"][0] = {{"focalLengthX", 400.0}, {"imuToCamera", util::matrix4dToJson(Eigen::Matrix4d::Identity())}};
    calibration["cameras"][1] = {{"focalLengthX", 400.0}, {"imuToCamera", util::matrix4dToJson(secondCamera)}};
    // Returned as text because Parameters carries the calibration as a JSON string.
    return calibration.dump();
}

// Gives the test access to the map and the validator held by SyncSlamBase, so it can feed
// keyframes by hand and run the step's own optimisation without a running odometry.
class Driver : public slam::SyncSlamBase {
public:
    explicit Driver(const odometry::Parameters &parameters) : SyncSlamBase("SLAM", parameters, nullptr) {}
    using SyncSlamBase::calibrationValidator;
    using SyncSlamBase::map;

    // A global optimisation is also how snapshots reach the validator here: the test using this
    // class never calls addSnapshot itself.
    slam::BundleAdjuster::Status adjust() {
        MapOptimizationArgs args;
        args.kind = MapOptimizationKind::Global;
        return optimizeMap(args);
    }

    // Keyframe `id` of `source` joins the map with its link, its new points
    // and its observations.
    void append(const Map &source, std::int32_t id) {
        // Keyframes have to be appended in the source's order, because the previous keyframe must
        // already be in this map when the link to it is made.
        const slam::KeyFrame &keyFrame = source.keyFrame(id, false);
        slam::copyKeyFrameRecord(keyFrame, map->addKeyFrame(id));
        if (keyFrame.previous != nullptr) {
            const std::int32_t previous = static_cast<std::int32_t>(keyFrame.previous->id);
            map->setPreviousKeyFrame(id, previous);
            slam::copyKeyFrameLink(source.link(previous, id), map->addLink(previous, id));
        }
        for (const slam::KeyFrameObservation &observation : source.observationsOf(id)) {
            const std::int32_t point = static_cast<std::int32_t>(observation.mapPointId);
            // The position is copied only on a point's first sighting. Later keyframes reuse the
            // point, so what earlier optimisations made of it is not overwritten by the source
            // value.
            if (!map->hasMapPoint(point)) map->addMapPoint(point).position = source.mapPoint(point).position;
            slam::copyKeyFrameObservation(observation, map->addObservation(id, point));
        }
    }
};

// Feeds a growing map to the optimiser with the second camera turned by 1 degree, and expects the
// written calibration to bring it back to within 0.2 degrees of the truth.
TEST(OptimizedCalibrationValidator, RecoversAMisalignedSecondCamera) {
    const int initialKeyFrames = 10;
    const int snapshots = 12;
    // Enough keyframes for the whole loop: 10 for the first snapshot and 2 for each of the other
    // 11, so 32.
    test::SyntheticMapSettings settings = ba_test::stereoSettings(initialKeyFrames + 2 * (snapshots - 1));
    settings.observeLaterPoints = false;
    const auto full = test::renderedMap(settings);
    const Eigen::Quaterniond truth = full->camera(1).pose.quaternion();
    const Eigen::Quaterniond misaligned =
        Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 180.0, Eigen::Vector3d(0.3, 1.0, 0.2).normalized())) * truth;

    const std::string path = outputPath("success");
    // Leaves old content at the output path, so the exact comparison below also shows that a
    // result replaces the file and does not append to it. The temporary stream closes at the end
    // of the statement.
    std::ofstream(path) << "the calibration in use";
    odometry::Parameters parameters;
    parameters.slam.optimizeCameraOrientation = true;
    parameters.slam.calibrationResultPath = path;
    // Only the rotation is changed; the translation stays as rendered. The same misaligned
    // rotation goes into the JSON and into the driver's map, so both start from one wrong
    // calibration.
    util::SE3 second = full->camera(1).pose;
    second.quaternion() = misaligned;
    parameters.calibrationJson = inputCalibration(second.matrix());

    Driver driver(parameters);
    ASSERT_NE(nullptr, driver.calibrationValidator);
    slam::Camera::copyTo(full->camera(0), driver.map->addCamera(0));
    slam::Camera::copyTo(full->camera(1), driver.map->addCamera(1));
    driver.map->camera(1).pose.quaternion() = misaligned;
    std::int32_t next = 1;
    for (int snapshot = 1; snapshot <= snapshots; ++snapshot) {
        // The first round appends keyframes 1 to 10. After that next is 11, so the second round
        // ends at 12, and the twelfth ends at 32.
        const std::int32_t last = snapshot == 1 ? initialKeyFrames : next + 1;
        while (next <= last) driver.append(*full, next++);
        ASSERT_EQ(slam::BundleAdjuster::Status::Optimized, driver.adjust()) << "snapshot " << snapshot;
        // Nine snapshots are too few under the default settings. Validating early must also leave
        // the collected ones in place, since the call after the loop has to succeed with the three
        // added later.
        if (snapshot == 9) {
            EXPECT_FALSE(driver.calibrationValidator->validate());
            EXPECT_EQ(R"({"calibrationResult":{"error":"Not enough good data for calibration","status":"FAILED"}})",
                readText(path));
        }
    }
    ASSERT_TRUE(driver.calibrationValidator->validate());

    const std::string text = readText(path);
    const nlohmann::json result = nlohmann::json::parse(text);
    EXPECT_EQ("SUCCESS", result["calibrationResult"]["status"]);
    EXPECT_GT(result["calibrationResult"]["stereoMatches"].get<int>(), 0);
    // The rotation is read back from the file and not from the map, so the conversion to JSON is
    // covered as well. Starting 1 degree off, an unchanged input would fail the limit.
    const Eigen::Matrix4d written = util::readJsonMatrix4d(result["cameras"][1], "imuToCamera");
    const Eigen::Quaterniond estimate(Eigen::Matrix3d(written.topLeftCorner<3, 3>()));
    EXPECT_LT(estimate.angularDistance(truth) * 180.0 / M_PI, 0.2);
    // Members that are not estimated have to pass through unchanged, both inside a camera entry
    // and at the top level.
    EXPECT_EQ(400.0, result["cameras"][1]["focalLengthX"].get<double>());
    EXPECT_EQ("kept", result["zeta"]);
    EXPECT_EQ(nlohmann::json({1, 2, 3}), result["alpha"]);
    // Compact, members in sorted order.
    EXPECT_EQ(result.dump(), text);
    EXPECT_LT(text.find("\"alpha\""), text.find("\"calibrationResult\""));
    EXPECT_LT(text.find("\"cameras\""), text.find("\"zeta\""));
    std::remove(path.c_str());
}

// One snapshot of the rendered stereo map, enough with a minimum of one.
struct OneSnapshot {
    // Declared before the validator and so destroyed after it, which keeps the parameters alive
    // for the validator's whole lifetime.
    odometry::Parameters parameters;
    std::unique_ptr<slam::OptimizedCalibrationValidator> validator;
};
// Callers fill in the calibration text and the output path first, because the validator is built
// from the parameters here.
void takeOneSnapshot(OneSnapshot &setup) {
    setup.parameters.slam.calibrationCheckMinSamples = 1;
    setup.validator = slam::makeOptimizedCalibrationValidator(setup.parameters);
    setup.validator->addSnapshot(*test::renderedMap(ba_test::stereoSettings(10, 0.0)));
}

// Each case has enough data through one snapshot, so the outcome depends on the calibration text
// or the output path. A "cameras" member of the wrong type is refused, whereas a missing one is
// created.
TEST(OptimizedCalibrationValidator, HostileCalibrationsAndOutputs) {
    struct Case {
        const char *name;
        std::string calibration;
        std::string path;
        std::string file;   // expected content; empty: none written
        std::string stderrLine;
        bool result;
    };
    const std::string failed = R"({"calibrationResult":{"error":"The input calibration has no camera list","status":"FAILED"}})";
    const std::vector<Case> cases = {
        {"cameras not an array", R"({"cameras":{"0":{}}})", outputPath("object"), failed, "", false},
        {"not an object", R"([1,2])", outputPath("array"),
            R"({"calibrationResult":{"error":"The input calibration is not a JSON object","status":"FAILED"}})", "",
            false},
        {"unwritable output", R"({"cameras":[]})", "/nonexistent-folder/result.json", "",
            "Kelvaro ERROR: Failed to save optimized calibration to /nonexistent-folder/result.json", false},
        {"no cameras member", R"({"other":1})", outputPath("created"), "", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OneSnapshot setup;
        setup.parameters.calibrationJson = c.calibration;
        setup.parameters.slam.calibrationResultPath = c.path;
        takeOneSnapshot(setup);
        ::testing::internal::CaptureStderr();
        // Bad input and an unwritable path are reported through the return value; an exception
        // escaping from validate would fail the test.
        EXPECT_EQ(c.result, setup.validator->validate());
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, errors.find(c.stderrLine)) << errors;
        if (!c.file.empty()) EXPECT_EQ(c.file, readText(c.path));
        if (c.result) {
            // The successful case is checked by its structure, since its camera entries hold
            // estimated numbers. Two cameras must have been added to an input that listed none,
            // with "other" preserved.
            const nlohmann::json result = nlohmann::json::parse(readText(c.path));
            EXPECT_EQ(2u, result["cameras"].size());
            EXPECT_EQ(1, result["other"]);
        }
        std::remove(c.path.c_str());
    }
}

TEST(OptimizedCalibrationValidator, NoSnapshotsAndNoCapacity) {
    odometry::Parameters parameters;
    parameters.slam.calibrationResultPath = outputPath("empty");
    auto validator = slam::makeOptimizedCalibrationValidator(parameters);
    // Even without data the call writes a failure record, so whoever reads the file can tell a
    // failed run from one that never finished.
    EXPECT_FALSE(validator->validate());
    EXPECT_EQ(R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})",
        readText(parameters.slam.calibrationResultPath));
    std::remove(parameters.slam.calibrationResultPath.c_str());

    // Settings refused when the validator is built.
    struct Case {
        unsigned capacity;
        double fraction;
        const char *error;
    };
    // The fractions probe both ends of the half-open range (0, 1]: 0 is excluded, and -0.5 and 1.5
    // lie outside. The offending value is part of the message.
    for (const Case &c : std::vector<Case>{{0, 0.75, "Kelvaro error: calibrationCheckCapacity must be at least 1"},
             {200, -0.5, "Kelvaro error: calibrationCheckFraction must be in (0, 1], not -0.5"},
             {200, 0.0, "Kelvaro error: calibrationCheckFraction must be in (0, 1], not 0"},
             {200, 1.5, "Kelvaro error: calibrationCheckFraction must be in (0, 1], not 1.5"}}) {
        // Both fields are set in each round because the parameters object is reused; otherwise the
        // capacity of 0 from the first case would still be there in the next.
        parameters.slam.calibrationCheckCapacity = c.capacity;
        parameters.slam.calibrationCheckFraction = c.fraction;
        EXPECT_EQ(c.error,
            test::errorText<std::runtime_error>([&] { slam::makeOptimizedCalibrationValidator(parameters); }));
    }
}

// A map whose second camera sees nothing in stereo gives no snapshot.
TEST(OptimizedCalibrationValidator, MapsWithoutStereoEvidenceAreNotKept) {
    // Does not use takeOneSnapshot, because the map has to be stripped of its second-camera pixels
    // before it is handed over.
    OneSnapshot setup;
    setup.parameters.slam.calibrationResultPath = outputPath("mono");
    setup.parameters.slam.calibrationCheckMinSamples = 1;
    setup.validator = slam::makeOptimizedCalibrationValidator(setup.parameters);
    auto map = test::renderedMap(ba_test::stereoSettings(10, 0.0));
    for (auto &entry : map->keyFrames()) {
        // Cutting each observation to one pixel entry leaves no point seen by both cameras from
        // the same keyframe.
        for (slam::KeyFrameObservation &observation : map->observationsOf(entry.first)) observation.pixels.resize(1);
    }
    setup.validator->addSnapshot(*map);
    // The minimum is one sample, so a stored map would have met it. The message "No data" instead
    // of "Not enough good data" shows that the snapshot was dropped when it was added.
    EXPECT_FALSE(setup.validator->validate());
    EXPECT_EQ(R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})",
        readText(setup.parameters.slam.calibrationResultPath));
    std::remove(setup.parameters.slam.calibrationResultPath.c_str());
}

} // namespace calibration_validator_test
} // namespace kelvaro
