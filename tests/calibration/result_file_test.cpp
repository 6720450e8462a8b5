// calibration.json of a calibration run: model names and coefficients, key
// order and layout, the IMU-to-camera matrices and time shift, and where the
// file goes (an unwritable place fails without claiming success).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "camcalib/camera/camera_types.hpp"
#include "error_text.hpp"
#include "kelvaro/calibration/result_file.hpp"
#include "util/temp_dir.hpp"

namespace result_file_test {

// Parameters 0.1, 0.2, ... (inside every model's clamps).
camcalib::GenericCamera cameraOf(const std::string &type) {
    camcalib::GenericCamera camera = camcalib::parseCameraType(type);
    const int n = camcalib::GenericCamera::paramCount(camera);
    Eigen::VectorXd p(n);
    for (int i = 0; i < n; ++i) p[i] = 0.1 * (i + 1);
    // The first four values are the focal lengths and the principal point, 0.1 to 0.4, so the
    // first distortion coefficient of a model that has one is 0.5. Distinct values make a swapped
    // pair visible.
    camcalib::GenericCamera::addIncrement(camera, p);
    return camera;
}

camcalib::Calibration<double> recordOf(const std::vector<std::string> &types) {
    // Intrinsics, transform and resolution are parallel lists with one entry per camera. The
    // transforms start at the identity, and a test changes those it needs.
    camcalib::Calibration<double> record;
    for (const std::string &type : types) {
        record.intrinsics.push_back(cameraOf(type));
        record.T_i_c.emplace_back();
        record.resolution.emplace_back(640, 480);
    }
    return record;
}

std::string readAll(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    // A file that cannot be opened gives an empty string, so the comparison with the expected text
    // fails without an exception here.
    text << file.rdbuf();
    return text.str();
}

TEST(ResultFile, ModelsAndCoefficients) {
    struct Case {
        const char *type;
        const char *model; // "" : no "model" key
        int coefficients;  // -1: no "distortionCoefficients" key
    };
    const Case cases[] = {
        {"pinhole-radtan8", "brown-conrady", 8},
        {"kb4", "kannala-brandt4", 4},
        {"kb18", "kannala-brandt18", 18},
        {"ds", "doublesphere", 2},
        {"pinhole", "pinhole", -1},
        {"eucm", "", -1},
        {"ucm", "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        testing::internal::CaptureStderr();
        const nlohmann::json json = camcalib::calibrationToJson(recordOf({c.type}), nullptr, nullptr, 0.0);
        // The capture is ended before the first ASSERT, which could leave the test early with
        // stderr still redirected.
        const std::string err = testing::internal::GetCapturedStderr();
        const nlohmann::json &camera = json["cameras"].at(0);
        // Tests the first character, which is the terminator for an empty name. A model without a
        // name is still written, but without this key and with a message on stderr.
        if (*c.model) {
            EXPECT_EQ(camera["model"], c.model);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_FALSE(camera.contains("model"));
            EXPECT_EQ(err, std::string("Camera model conversion not supported: ") + c.type + "\n");
        }
        // Presence is asserted before the key is read, because indexing a const json object with a
        // missing key is undefined behaviour. Plain pinhole has a model name but no coefficients,
        // so the two keys are checked separately.
        ASSERT_EQ(camera.contains("distortionCoefficients"), c.coefficients >= 0);
        if (c.coefficients >= 0) {
            ASSERT_EQ(int(camera["distortionCoefficients"].size()), c.coefficients);
            // Copied in the model's order, from the fifth parameter on.
            EXPECT_DOUBLE_EQ(camera["distortionCoefficients"][0].get<double>(), 0.5);
        }
        EXPECT_DOUBLE_EQ(camera["focalLengthX"].get<double>(), 0.1);
        EXPECT_DOUBLE_EQ(camera["principalPointY"].get<double>(), 0.4);
        // Null pointers were passed for the bias records, and the sections are left out rather
        // than filled with zeros.
        EXPECT_FALSE(json.contains("accelerometer"));
    }
}

TEST(ResultFile, LayoutMatricesAndShift) {
    camcalib::Calibration<double> record = recordOf({"eucm", "pinhole-radtan8"});
    record.T_i_c[1] = camcalib::SE3d(camcalib::SO3d(), Eigen::Vector3d(0.1, 0, 0));
    // 5,000,000 ns are 0.005 s. The file gives the shift with the opposite sign, -0.005.
    record.cam_time_offset_ns = 5000000;
    record.calib_accel_bias.param.head<3>() << 1, 2, 3;
    record.calib_gyro_bias.param.head<3>() << 4, 5, 6;

    testing::internal::CaptureStderr();
    // One record serves as camera, accelerometer and gyroscope source. The different biases, 1, 2,
    // 3 and 4, 5, 6, show that each section reads its own field.
    const nlohmann::json json = camcalib::calibrationToJson(record, &record, &record, -0.005);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Camera model conversion not supported: eucm\n");
    EXPECT_EQ(json["accelerometer"]["additiveBias"], nlohmann::json::array({1.0, 2.0, 3.0}));
    EXPECT_EQ(json["gyroscope"]["additiveBias"], nlohmann::json::array({4.0, 5.0, 6.0}));
    // The unsupported camera keeps every other key; the next one is complete.
    EXPECT_EQ(json["cameras"][0].size(), 8u);
    const nlohmann::json &second = json["cameras"][1];
    std::vector<std::string> keys;
    for (auto it = second.begin(); it != second.end(); ++it) keys.push_back(it.key());
    // Alphabetical, because nlohmann::json keeps object keys sorted; the order of insertion has no
    // influence.
    EXPECT_EQ(keys, (std::vector<std::string>{"distortionCoefficients", "focalLengthX", "focalLengthY", "imageHeight",
                        "imageWidth", "imuToCamera", "imuToCameraShiftSeconds", "model", "principalPointX",
                        "principalPointY"}));
    EXPECT_EQ(json["cameras"][0]["imuToCamera"],
        nlohmann::json::parse("[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]]"));
    const nlohmann::json &matrix = second["imuToCamera"];
    // The record stores camera-to-IMU and the file wants the inverse, so a translation of 0.1 with
    // no rotation becomes -0.1. The indices are row, then column, with the translation in the last
    // column.
    EXPECT_EQ(matrix[0][3].get<double>(), -0.1);
    EXPECT_EQ(matrix[1][3].get<double>(), 0.0);
    EXPECT_EQ(matrix[2][3].get<double>(), 0.0);
    EXPECT_EQ(matrix[3][3].get<double>(), 1.0);
    EXPECT_TRUE(second["imageWidth"].is_number_integer());
    EXPECT_EQ(second["imuToCameraShiftSeconds"].get<double>(), -0.005);

    // The writer derives the shift from the record's offset and the frame shift.
    kelvaro::calibration::Args args;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With neither an output path nor a cache folder set, the result goes to stdout. The returned
    // json is what was printed, which lets the next lines compare the text exactly.
    const nlohmann::json printed = camcalib::writeCalibrationResult(args, record, &record, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed["cameras"][1]["imuToCameraShiftSeconds"].get<double>(), -0.005);
    EXPECT_EQ(out, "\nCalibration result:\n" + printed.dump(4) + "\n");
    EXPECT_NE(out.find("\n    \"cameras\": [\n        {\n"), std::string::npos) << out;

    // Without an offset the key is missing altogether, so a reader of the file has to treat its
    // absence as no shift. Stderr is captured because the eucm camera still prints its message.
    record.cam_time_offset_ns = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(camcalib::calibrationToJson(record, nullptr, nullptr, 0.0)["cameras"][1].contains(
        "imuToCameraShiftSeconds"));
    testing::internal::GetCapturedStderr();
}

TEST(ResultFile, Destinations) {
    kelvaro_test::TempDir dir;
    const camcalib::Calibration<double> record = recordOf({"pinhole"});
    // Built with the same biases as the writes below, and with the newline that the writer puts
    // after the json text.
    const std::string expected = camcalib::calibrationToJson(record, &record, nullptr, 0.0).dump(4) + "\n";

    // `output` wins over the cache folder; an existing file is replaced.
    kelvaro::calibration::Args args;
    args.output = dir.path() + "/calibration.json";
    args.cache_path = dir.path() + "/cache/";
    // The temporary stream is closed at the end of this statement, so the old text is on disk
    // before the writer runs. Being longer than some short results, it would leave a tail behind
    // if the file were not truncated.
    std::ofstream(args.output) << "old content that is longer than the new one ............................";
    testing::internal::CaptureStdout();
    camcalib::writeCalibrationResult(args, record, &record, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCalibration written to: " + args.output + "\n");
    EXPECT_EQ(readAll(args.output), expected);
    // The cache folder must not even be created when the output path is used.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cache"));

    // Without `output`: <cache>/output/calibration.json, the folder made once.
    args.output.clear();
    args.cache_path = dir.path();
    // The second run finds the output folder and the file already there; neither may be an error,
    // and the content must come out the same.
    for (int run = 0; run < 2; ++run) {
        testing::internal::CaptureStdout();
        camcalib::writeCalibrationResult(args, record, &record, nullptr);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(readAll(dir.path() + "/output/calibration.json"), expected);
    }

    // A folder that does not exist: an error, and no claim of success.
    args.output = dir.path() + "/missing/calibration.json";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The failure is both logged to stderr and thrown, and stdout stays empty: the line naming the
    // written file may only appear after a successful write.
    EXPECT_EQ(kelvaro::test::errorText<std::runtime_error>(
                  [&] { camcalib::writeCalibrationResult(args, record, &record, nullptr); }),
        "Kelvaro Could not write calibration result: " + args.output);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Kelvaro ERROR: Could not write"), std::string::npos);

    // A cache folder that is missing cannot take an "output" folder.
    args.output.clear();
    args.cache_path = dir.path() + "/missing";
    testing::internal::CaptureStdout();
    // Only the last folder level is created, so a missing parent fails. It surfaces as the
    // library's filesystem_error, a different path from the failed write above.
    EXPECT_THROW(camcalib::writeCalibrationResult(args, record, &record, nullptr), std::filesystem::filesystem_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace result_file_test
