// The base calibration reader: a calibration.json read into a calibration
// record, and damaged files refused with an error naming the field.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "camcalib/io/base_calibration.hpp"
#include "damaged_json.hpp"
#include "error_text.hpp"
#include "util/temp_dir.hpp"

namespace base_calibration_test {

using nlohmann::json;

// Feeds the calibration reader one known-good JSON document, first as it stands and then with
// damage applied, and checks the record it fills or the error it throws. The function below builds
// the good document afresh on each call, so a test can damage its copy without affecting the next
// case. Each test writes the document to a temporary directory, reads it back through the file
// path and looks at the result. Changing a value here means changing the expectations that quote
// it.
json validCalibration() {
    // The two cameras differ on purpose: the first has a transform and a vignette, the second has
    // neither, so the reader must accept both as optional on a later camera. There is no
    // imuToOutput either, which makes the first camera's transform the one the output pose falls
    // back on.
    return json::parse(R"({
        "cameras": [{
            "model": "pinhole-radtan8", "focalLengthX": 400, "focalLengthY": 401,
            "principalPointX": 320, "principalPointY": 240,
            "distortionCoefficients": [0.01, -0.002, 0.0001, 0.0002, 0.0, 0.0, 0.0, 0.0],
            "imuToCamera": [[0, -1, 0, 0.1], [1, 0, 0, 0.2], [0, 0, 1, 0.3], [0, 0, 0, 1]],
            "vignette": [1.0, 0.9, 0.8]
        }, {
            "model": "kannala-brandt4", "focalLengthX": 300, "focalLengthY": 300,
            "principalPointX": 320, "principalPointY": 240, "distortionCoefficients": [0.1, 0.01, 0.001, 0.0001]
        }],
        "gyroscope": {"updateRate": 400, "noiseStd": [1e-3, 2e-3, 3e-3], "biasStd": [1e-5, 1e-5, 1e-5]},
        "accelerometer": {"noiseStd": [0.02, 0.02, 0.02],
            "calibrationBias": [0.1, 0.2, 0.3, 0, 0, 0, 0, 0, 0]}
    })");
}

TEST(BaseCalibration, ReadsCamerasTransformsAndImuSettings) {
    kelvaro_test::TempDir dir;
    dir.write("calibration.json", validCalibration().dump());
    camcalib::Calibration<double> calibration;
    camcalib::readBaseCalibration(dir / "calibration.json", calibration);
    ASSERT_EQ(calibration.intrinsics.size(), 2u);
    // One transform for two cameras, because only the first has imuToCamera. ASSERT rather than
    // EXPECT, since the next lines index element 0.
    ASSERT_EQ(calibration.T_i_c.size(), 1u);
    // Camera-to-IMU is the inverse of the file's IMU-to-camera.
    const Eigen::Vector3d cameraOriginInImu = calibration.T_i_c[0].translation();
    // The inverse translation is -R^T t. With t = (0.1, 0.2, 0.3) and the file's quarter turn
    // about z, R^T t is (0.2, -0.1, 0.3), hence (-0.2, 0.1, -0.3). A reader that skipped the
    // inversion would give (0.1, 0.2, 0.3).
    EXPECT_TRUE(cameraOriginInImu.isApprox(Eigen::Vector3d(-0.2, 0.1, -0.3))) << cameraOriginInImu.transpose();
    EXPECT_TRUE(calibration.T_i_o.translation().isApprox(cameraOriginInImu)); // no imuToOutput: the first camera's
    EXPECT_EQ(calibration.vignette.size(), 1u);
    EXPECT_EQ(calibration.imu_update_rate, 400);
    // Exact comparison holds because the JSON library writes enough digits for a double to read
    // back unchanged and nothing is computed from the value.
    EXPECT_EQ(calibration.gyro_noise_std.y(), 2e-3);
    EXPECT_EQ(calibration.accel_noise_std.x(), 0.02);
    EXPECT_EQ(calibration.calib_accel_bias.param[1], 0.2);
}

TEST(BaseCalibration, DamagedFilesAreRefused) {
    struct Case {
        const char *name;
        std::function<void(json &)> damage;
        const char *error; // part of the error text
    };
    // Each entry spoils one thing, so the error can only come from that damage. Indexed paths such
    // as cameras[1] show that the error counts cameras from 0. The zero rotation keeps a valid
    // last row, which leaves the determinant check as the one to refuse it.
    const std::vector<Case> cases = {
        {"a bias that is not an array",
            [](json &c) { c["accelerometer"]["calibrationBias"] = 0.1; },
            "field `accelerometer.calibrationBias` is a number, not an array"},
        {"a noise that is an object", [](json &c) { c["gyroscope"]["noiseStd"] = json::object(); },
            "field `gyroscope.noiseStd` is an object, not an array"},
        {"a bias std that is text", [](json &c) { c["gyroscope"]["biasStd"] = "small"; }, "`gyroscope.biasStd`"},
        {"a noise array too short", [](json &c) { c["gyroscope"]["noiseStd"] = {1e-3}; },
            "field `gyroscope.noiseStd` has 1 elements, expected at least 3"},
        {"no model", [](json &c) { c["cameras"][1].erase("model"); }, "Calibration is missing field `cameras[1].model`"},
        {"unknown model", [](json &c) { c["cameras"][1]["model"] = "magic"; },
            "Unknown camera model: magic (field `cameras[1].model`)"},
        {"too few coefficients", [](json &c) { c["cameras"][1]["distortionCoefficients"] = {0.1}; },
            "Array `cameras[1].distortionCoefficients` length is 1, expected 4."},
        {"coefficients not an array", [](json &c) { c["cameras"][1]["distortionCoefficients"] = 0.1; },
            "field `cameras[1].distortionCoefficients` is a number, not an array"},
        {"a focal length that is text", [](json &c) { c["cameras"][0]["focalLengthX"] = "400"; },
            "field `cameras[0].focalLengthX` is a string, not a number"},
        {"a focal length that is negative", [](json &c) { c["cameras"][0]["focalLengthX"] = -400; },
            "field `cameras[0].focalLengthX` is not a positive focal length"},
        {"no focal length", [](json &c) { c["cameras"][0].erase("focalLengthY"); },
            "missing field `cameras[0].focalLengthY`"},
        {"a transform with three rows", [](json &c) { c["cameras"][0]["imuToCamera"].erase(3); },
            "field `cameras[0].imuToCamera` has 3 elements, expected 4"},
        {"a transform without rotation", [](json &c) { c["cameras"][0]["imuToCamera"] = json::parse("[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,1]]"); },
            "field `cameras[0].imuToCamera` is not a rigid transform (rotation determinant 0)"},
        {"no transform at all", [](json &c) { c["cameras"][0].erase("imuToCamera"); }, "imuToOutput"},
        {"vignette not an array", [](json &c) { c["cameras"][0]["vignette"] = 1; },
            "field `cameras[0].vignette` is a number, not an array"},
        {"not an object", [](json &c) { c = json::array(); }, "field `(top level)` is an array, not an object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kelvaro_test::TempDir dir;
        // A fresh copy per case keeps one case's damage out of the next.
        json content = validCalibration();
        c.damage(content);
        dir.write("calibration.json", content.dump());
        camcalib::Calibration<double> calibration;
        // GoogleTest allows one stderr capture at a time, so each one must be ended before the
        // next begins. errorText turns an exception into a string, so control still reaches the
        // line that ends the capture.
        testing::internal::CaptureStderr();
        const std::string error =
            kelvaro::test::errorText([&] { camcalib::readBaseCalibration(dir / "calibration.json", calibration); });
        testing::internal::GetCapturedStderr();
        // If the reader accepts the file, error is "<no exception>", which contains none of the
        // expected texts, so the case fails here.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Texts that are no JSON document this reader can hold: the error names the file.
    const std::pair<const char *, const char *> texts[] = {
        {"{\"cameras\": [", ": not valid JSON (at character "},
        {"{\"cameras\": [{\"focalLengthX\": 1e400}]}", ": not valid JSON (a number out of range)"},
    };
    // These texts are written raw, since a json object could not hold them: the first stops inside
    // an array, the second has a number too large for a double. Only the first error gives a
    // character position.
    for (const auto &text : texts) {
        SCOPED_TRACE(text.first);
        kelvaro_test::TempDir dir;
        dir.write("calibration.json", text.first);
        camcalib::Calibration<double> calibration;
        testing::internal::CaptureStderr();
        // Comparing the position with 0 demands that the error starts with the prefix and file
        // path, not merely that it contains them.
        EXPECT_EQ(kelvaro::test::errorText([&] { camcalib::readBaseCalibration(dir / "calibration.json", calibration); })
                      .find("Kelvaro " + (dir / "calibration.json") + text.second),
            0u);
        testing::internal::GetCapturedStderr();
    }
}

// Every value of a valid file replaced by each wrong kind, or removed: the
// file loads, or the error names the file and the damaged field (or one that
// holds it).
TEST(BaseCalibration, DamagedFilesNameFileAndField) {
    kelvaro_test::TempDir dir;
    const std::string path = dir / "calibration.json";
    std::size_t cases = 0, refused = 0;
    // The same path is overwritten for each damaged copy, while the record is new each time so no
    // value survives from an earlier read.
    calibration_test_json::forEachDamage(validCalibration(), [&](const std::string &field, const json &damaged) {
        dir.write("calibration.json", damaged.dump());
        camcalib::Calibration<double> calibration;
        testing::internal::CaptureStderr();
        const std::string error = kelvaro::test::errorText([&] { camcalib::readBaseCalibration(path, calibration); });
        testing::internal::GetCapturedStderr();
        ++cases;
        // Some damage is harmless, such as removing an optional field. This return ends only the
        // current copy; it stays counted in cases but not in refused.
        if (error == "<no exception>") return;
        ++refused;
        SCOPED_TRACE(damaged.dump());
        EXPECT_NE(error.find(path), std::string::npos) << error;
        const std::string named = calibration_test_json::namedField(error);
        // An empty name would be a prefix of every field and pass the next check unnoticed.
        EXPECT_FALSE(named.empty()) << error;
        // The named field must be the damaged one or a leading part of it. For damage at
        // cameras[0].focalLengthX, an error naming cameras[0] passes and one naming cameras[1]
        // fails.
        EXPECT_EQ(field.compare(0, named.size(), named), 0) << error << " for " << field;
    });
    // Without these floors the test would pass if no damage were generated, or if the reader
    // accepted everything, because the checks above run only inside the callback.
    EXPECT_GT(cases, 300u);
    EXPECT_GT(refused, 200u);
}

} // namespace base_calibration_test
