/*
 * Checks how a calibration JSON text ends up in a CommandLineParameters object, and which texts
 * are refused or draw a warning. Small builders glue JSON text together, a helper runs the reader
 * on it and returns the error and the stderr output as plain strings, and the tests compare those
 * strings and the filled target. Most tests are tables of cases looped over with a target made
 * anew for the case, so that nothing carries over. Where one target is read into twice, the
 * carry-over is the thing being tested. Message texts are part of what is checked, so rewording
 * one in the reader breaks tests here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

#include "parameters/calibration_reader.hpp"
#include "parameters/command_line_parameters.hpp"

namespace {

using kelvaro::CommandLineParameters;

// Rows are nested arrays, the layout the reader expects of a matrix. Being a plain char pointer,
// it must be joined to something that is already a std::string: a raw literal plus this pointer
// would not compile, hence the std::string(...) wrappers in the tests.
const char *const IDENTITY = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// Both strings can be filled by the same read: a warning printed before the reader throws is kept
// next to the error, which the lidar cases rely on.
struct ReadResult {
    std::string error; // empty when the read succeeded
    std::string warnings;
};

// Turns the reader's two outputs, exceptions and stderr text, into values a test can compare. The
// target belongs to the caller, so a test can fill it beforehand or read into it again. Failures
// come back in `error`, so a test that needs a good read has to check that field itself.
ReadResult read(const std::string &text, CommandLineParameters &target) {
    ReadResult result;
    std::istringstream stream(text);
    testing::internal::CaptureStderr();
    try {
        kelvaro::readCalibrationJson(target, stream);
    } catch (const std::exception &e) {
        // Swallowing the exception here lets the function go on to end the capture. Something not
        // derived from std::exception would pass through and leave stderr captured, and googletest
        // allows one stderr capture at a time.
        result.error = e.what();
    }
    // Has to run after success and failure alike, so it stands behind the catch block and not
    // inside the try.
    result.warnings = testing::internal::GetCapturedStderr();
    return result;
}

// A camera object with the given model and distortion list, complete otherwise.
std::string camera(const std::string &model, const std::string &coefficients = "[]") {
    // Focal lengths and image size are filled in so that the reader has no missing field to warn
    // about. `model` is put between quotes, but `coefficients` goes in as raw JSON, which lets a
    // test pass an object such as {"k1": 1} where an array belongs. Neither is escaped.
    return std::string(R"({"imuToCamera": )") + IDENTITY + R"(, "model": ")" + model +
           R"(", "distortionCoefficients": )" + coefficients +
           R"(, "focalLengthX": 400, "focalLengthY": 401, "imageWidth": 640, "imageHeight": 480})";
}

// The argument is the inside of the array, so several cameras are passed as one string with commas
// between them, and their position there is the camera number used in messages. A lone "[1, 2]"
// gives one camera that is an array instead of an object.
std::string withCameras(const std::string &cameras) { return R"({"cameras": [)" + cameras + "]}"; }

// Writes the matrix row by row in the same form as IDENTITY, whatever order Eigen stores it in.
std::string matrixJson(const Eigen::Matrix4d &m) {
    std::ostringstream out;
    // 17 significant digits are enough for a double to come back unchanged from text. With the
    // stream's default of 6, the comparisons down to 1e-15 and the exact ones on the translation
    // would fail.
    out.precision(17);
    out << "[";
    for (int r = 0; r < 4; ++r) {
        out << (r ? ",[" : "[");
        for (int c = 0; c < 4; ++c) out << (c ? "," : "") << m(r, c);
        out << "]";
    }
    out << "]";
    return out.str();
}

// Needs both conditions: a mirror image also satisfies r * r^T = I, and only its determinant of -1
// tells it from a rotation. The 1e-12 leaves room for rounding, yet is far below the error of a
// matrix scaled by 1.001, whose product is off by about 0.002 on the diagonal.
bool isRotation(const Eigen::Matrix3d &r) {
    return (r * r.transpose() - Eigen::Matrix3d::Identity()).norm() < 1e-12 &&
           std::abs(r.determinant() - 1) < 1e-12;
}

// Reading replaces some settings and leaves others. Cameras, lidars and the two matrices go back
// to empty or identity when the text lacks them, while the vectors keep what an earlier step put
// there. A bare null counts as an empty object.
TEST(CalibrationReader, EmptyObjectResetsTransformsAndKeepsVectors) {
    for (const char *text : {"{}", " null "}) {
        CommandLineParameters target;
        // The target is filled with values unlike the defaults first; on a new object a reader
        // that reset nothing could pass unnoticed.
        target.cameras.emplace_back();
        target.parameters.lidars.emplace_back();
        target.parameters.imuToOutput(0, 3) = 5;
        target.parameters.imuToMagnetometer(0, 1) = 5;
        target.parameters.imuToGnss << 1, 2, 3;
        target.parameters.gyroscopeAdditiveBias << 4, 5, 6;
        const ReadResult result = read(text, target);
        EXPECT_EQ("", result.error) << text;
        EXPECT_EQ("", result.warnings) << text;
        EXPECT_TRUE(target.cameras.empty());
        EXPECT_TRUE(target.parameters.lidars.empty());
        EXPECT_EQ(Eigen::Matrix4d::Identity(), target.parameters.imuToOutput);
        EXPECT_EQ(Eigen::Matrix3d::Identity(), target.parameters.imuToMagnetometer);
        EXPECT_EQ(Eigen::Vector3d(1, 2, 3), target.parameters.imuToGnss);
        EXPECT_EQ(Eigen::Vector3d(4, 5, 6), target.parameters.gyroscopeAdditiveBias);
    }
}

// The stored model number depends on the name and, for pinhole, on the number of coefficients too:
// eight give 2, while five or none give 0. The coefficient count is checked separately because one
// model drops them: RS2_DISTORTION_INVERSE_BROWN_CONRADY is given five and must end with 0.
TEST(CalibrationReader, CameraModelTable) {
    struct Case {
        const char *model;
        const char *coefficients;
        int expectedModel;
        std::size_t expectedCoefficients;
    };
    const Case cases[] = {
        {"pinhole", "[1,2,3,4,5,6,7,8]", 2, 8},
        {"pinhole", "[1,2,3,4,5]", 0, 5},
        {"pinhole", "[]", 0, 0},
        {"brown-conrady", "[1,2,3,4,5]", 2, 5},
        {"kannala-brandt4", "[1,2,3,4]", 1, 4},
        {"kannala-brandt18", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18]", 1, 18},
        {"omnidir", "[1,2,3,4,5,6]", 4, 6},
        {"RS2_DISTORTION_INVERSE_BROWN_CONRADY", "[1,2,3,4,5]", 0, 0},
    };
    for (const Case &c : cases) {
        CommandLineParameters target;
        const ReadResult result = read(withCameras(camera(c.model, c.coefficients)), target);
        ASSERT_EQ("", result.error) << c.model;
        // A fatal check, since the next lines index cameras[0] and would read past the end of an
        // empty vector.
        ASSERT_EQ(1u, target.cameras.size());
        EXPECT_EQ(c.expectedModel, target.cameras[0].cameraModel.model) << c.model;
        EXPECT_EQ(c.expectedCoefficients, target.cameras[0].cameraModel.distortionCoefficients.size())
            << c.model;
    }
}

// Names must match in full and in case: "Pinhole" is not "pinhole", and "kannala-brandt" without
// its trailing number is not a shorthand for "kannala-brandt4". The message quotes the name as it
// was given.
TEST(CalibrationReader, UnknownCameraModelsFail) {
    for (const char *model : {"Pinhole", "kannala-brandt", "rs2_x", ""}) {
        CommandLineParameters target;
        EXPECT_EQ(std::string("Kelvaro error: Unknown camera model `") + model +
                      "` in calibration.json. To disable distortion set the model to \"pinhole\" "
                      "and remove \"distortionCoefficients\" field.",
            read(withCameras(camera(model)), target).error);
    }
}

// The flag belongs to the tracker as a whole, not to a camera. One kannala-brandt4 or omnidir
// camera among the first two sets it, even next to a pinhole one; the same model in third place
// does not. brown-conrady has distortion but leaves the flag off.
TEST(CalibrationReader, FisheyeFlagOnlyForFirstTwoCameras) {
    struct Case {
        std::string cameras;
        bool flag;
    };
    const Case cases[] = {
        {camera("kannala-brandt4"), true},
        {camera("pinhole") + "," + camera("omnidir"), true},
        {camera("pinhole") + "," + camera("pinhole") + "," + camera("kannala-brandt4"), false},
        {camera("brown-conrady"), false},
    };
    for (const Case &c : cases) {
        CommandLineParameters target;
        ASSERT_EQ("", read(withCameras(c.cameras), target).error);
        EXPECT_EQ(c.flag, target.parameters.tracker.useFisheyeModel) << c.cameras;
    }
}

// The first camera gives a different value to nearly every field, so that two mixed-up fields
// would show. It holds both spellings of the distortion key, and the values under the singular
// `distortionCoefficient` are the ones stored, not the four nines. The unknown key must be skipped
// without a warning.
TEST(CalibrationReader, CameraFieldsLandInTheRecord) {
    const std::string text = withCameras(std::string(R"({
        "imuToCamera": [[0,-1,0,0.1],[1,0,0,-0.2],[0,0,1,0.3],[0,0,0,1]],
        "model": "kannala-brandt4",
        "focalLengthX": 400.5, "focalLengthY": 401, "principalPointX": 320.25,
        "principalPointY": 240,
        "distortionCoefficients": [9, 9, 9, 9],
        "distortionCoefficient": [0.1, 0.2, 0.3, 0.4],
        "imageWidth": 640, "imageHeight": 480,
        "shutterRollTimeSeconds": 0.01, "rollingShutterLeftToRight": true,
        "imuToCameraShiftSeconds": -0.002,
        "someOtherKey": {"ignored": true}
    }, {"imuToCamera": )") + IDENTITY + R"(, "model": "pinhole"})");
    CommandLineParameters target;
    const ReadResult result = read(text, target);
    ASSERT_EQ("", result.error);
    ASSERT_EQ(2u, target.cameras.size());

    const auto &first = target.cameras[0];
    // The rotation is not symmetric: element (0, 1) is -1 and (1, 0) is 1, so a reader that
    // swapped rows and columns would give 1 here.
    EXPECT_EQ(-1.0, first.imuToCamera(0, 1));
    EXPECT_EQ(0.1, first.imuToCamera(0, 3));
    EXPECT_EQ(-0.2, first.imuToCamera(1, 3));
    EXPECT_EQ(400.5, first.cameraModel.focalLengthX);
    EXPECT_EQ(401.0, first.cameraModel.focalLengthY);
    EXPECT_EQ(320.25, first.cameraModel.principalPointX);
    EXPECT_EQ(240.0, first.cameraModel.principalPointY);
    EXPECT_EQ((std::vector<double>{0.1, 0.2, 0.3, 0.4}), first.cameraModel.distortionCoefficients);
    // No key in the text gives this value; it is what the record holds for this camera after a
    // read without one.
    EXPECT_EQ(180.0f, first.cameraModel.fieldOfView);
    EXPECT_EQ(640, first.imageWidth);
    EXPECT_EQ(480, first.imageHeight);
    EXPECT_EQ(0.01, first.shutterRollTimeSeconds);
    EXPECT_TRUE(first.rollingShutterLeftToRight);
    EXPECT_EQ(-0.002, first.imuToCameraShiftSeconds);

    // The second camera gives only what is required: the rest keeps the
    // "not given" values, and both warnings name camera 1.
    const auto &second = target.cameras[1];
    EXPECT_EQ(-1.0, second.cameraModel.focalLengthX);
    EXPECT_EQ(-1.0, second.cameraModel.principalPointY);
    EXPECT_EQ(-1, second.imageWidth);
    EXPECT_EQ(-1, second.imageHeight);
    EXPECT_FALSE(second.rollingShutterLeftToRight);
    // The whole of stderr is compared, so this also shows that the complete camera 0 caused no
    // warning, and it fixes the order: focal lengths before image size.
    EXPECT_EQ(
        "Kelvaro WARN: calibration.json: Field `focalLengthX` or `focalLengthY` is missing for "
        "camera 1.\n  Focal lengths must be provided either in the calibration or per each frame.\n"
        "Kelvaro WARN: Camera #1 in calibration.json is missing `imageWidth` and `imageHeight` "
        "fields.\n",
        result.warnings);
}

// Width and height count as a pair. With the height absent, the given 640 is dropped as well, and
// the warning is the same as if both were missing. Tests that want a bad width noticed therefore
// have to supply a height too.
TEST(CalibrationReader, OneImageSizeAloneIsNotRead) {
    const std::string text = withCameras(std::string(R"({"imuToCamera": )") + IDENTITY +
                                         R"(, "model": "pinhole", "focalLengthX": 1,
        "focalLengthY": 1, "imageWidth": 640})");
    CommandLineParameters target;
    const ReadResult result = read(text, target);
    ASSERT_EQ("", result.error);
    EXPECT_EQ(-1, target.cameras[0].imageWidth);
    EXPECT_EQ(-1, target.cameras[0].imageHeight);
    EXPECT_EQ("Kelvaro WARN: Camera #0 in calibration.json is missing `imageWidth` and "
              "`imageHeight` fields.\n",
        result.warnings);
}

// Messages are compared in full. The parser's refusals, among them trailing text, comments and
// 1e400, which is beyond the largest double of about 1.8e308, share one message; the later cases
// are well-formed JSON with the wrong shape and name the field concerned.
TEST(CalibrationReader, InputErrors) {
    const std::string ok = camera("pinhole");
    struct Case {
        std::string json;
        std::string error;
    };
    // The two size cases fail on conversion to int, before any limit on plausible sizes:
    // 5000000000 is above 2147483647 and -1e12 is far below the lowest int. A camera given as an
    // array is reported as lacking `imuToCamera`, and a matrix can fail on its row count or on the
    // length of a row.
    const Case cases[] = {
        {"{} trailing", "Kelvaro error: Malformed calibration.json file."},
        {"{} // comment", "Kelvaro error: Malformed calibration.json file."},
        {"/* c */ {}", "Kelvaro error: Malformed calibration.json file."},
        {"", "Kelvaro error: Malformed calibration.json file."},
        {R"({"imuToGnss": [1e400, 0, 0]})", "Kelvaro error: Malformed calibration.json file."},
        {withCameras(ok + R"(, {"model": "pinhole"})"),
            "Kelvaro error: calibration.json: Field `imuToCamera` is missing for camera 1."},
        {withCameras("[1, 2]"),
            "Kelvaro error: calibration.json: Field `imuToCamera` is missing for camera 0."},
        {withCameras(std::string(R"({"imuToCamera": )") + IDENTITY + "}"),
            "Kelvaro error: calibration.json: Field `model` missing for camera 0. For no "
            "distortion use `pinhole`."},
        {withCameras(R"({"imuToCamera": [[1,0,0],[0,1,0],[0,0,1],[0,0,0]], "model": "pinhole"})"),
            "Kelvaro error: Expected 4 cols in row #0 of matrix `imuToCamera`, got 3."},
        {R"({"imuToMagnetometer": [[1,0,0],[0,1,0]]})",
            "Kelvaro error: Expected 3 rows in matrix `imuToMagnetometer`, got 2."},
        {R"({"imuToGnss": [1, 2]})", "Kelvaro error: Failed to parse calibration.json field "
                                     "`imuToGnss`, expected vector with 3 values."},
        {R"({"imuForward": {"x": 1, "y": 0, "z": 0}})",
            "Kelvaro error: Failed to parse calibration.json field `imuForward`, expected vector "
            "with 3 values."},
        {R"({"accelerometer": {"additiveBias": [1, 2, 3, 4]}})",
            "Kelvaro error: Failed to parse calibration.json field `additiveBias`, expected vector "
            "with 3 values."},
        {R"({"cameras": {"a": 1}})",
            "Kelvaro error: Failed to parse calibration.json field `cameras`, expected an array."},
        {R"({"lidars": 5})",
            "Kelvaro error: Failed to parse calibration.json field `lidars`, expected an array."},
        {withCameras(camera("pinhole", R"({"k1": 1})")),
            "Kelvaro error: Failed to parse calibration.json field `distortionCoefficients`, "
            "expected an array of numbers."},
        {withCameras(R"({"imuToCamera": )" + std::string(IDENTITY) +
                     R"(, "model": "pinhole", "imageWidth": 5000000000, "imageHeight": 1})"),
            "Kelvaro error: Failed to parse calibration.json field `imageWidth` of camera 0, value is out of "
            "range."},
        {withCameras(R"({"imuToCamera": )" + std::string(IDENTITY) +
                     R"(, "model": "pinhole", "imageWidth": 640, "imageHeight": -1e12})"),
            "Kelvaro error: Failed to parse calibration.json field `imageHeight` of camera 0, value is out of "
            "range."},
    };
    for (const Case &c : cases) {
        CommandLineParameters target;
        EXPECT_EQ(c.error, read(c.json, target).error) << c.json;
    }
}

TEST(CalibrationReader, WrongJsonTypesNameTheField) {
    // The library's type error, after the field and camera it is about.
    struct Case {
        std::string json;
        std::string fieldPart;
        std::string errorPart;
    };
    // Left open on purpose: a case adds its own fields and the closing brace, so the matrix is
    // valid and the field under test is the one that fails.
    const std::string head = R"({"imuToCamera": )" + std::string(IDENTITY);
    // Nothing is converted between types: "400" is no number, true is no width and 1 is no
    // boolean. Elements inside arrays are held to the same rule, and the message then names the
    // array's key.
    const Case cases[] = {
        {"[1, 2]", "calibration.json must hold a JSON object", "not array"},
        {"\"text\"", "calibration.json must hold a JSON object", "not string"},
        {withCameras(head + R"(, "model": "pinhole", "focalLengthX": "400"})"),
            "field `focalLengthX` of camera 0:", "type must be number, but is string"},
        {withCameras(camera("pinhole") + "," + head + R"(, "model": 3})"), "field `model` of camera 1:",
            "type must be string, but is number"},
        {withCameras(head + R"(, "model": "pinhole", "imageWidth": true, "imageHeight": 480})"),
            "field `imageWidth` of camera 0:", "type must be number, but is boolean"},
        {withCameras(head + R"(, "model": "pinhole", "rollingShutterLeftToRight": 1})"),
            "field `rollingShutterLeftToRight` of camera 0:", "type must be boolean, but is number"},
        {withCameras(head + R"(, "model": "pinhole", "distortionCoefficients": [0.1, "x", 0]})"),
            "field `distortionCoefficients` of camera 0:", "type must be number, but is string"},
        {R"({"imuToGnss": [0, null, 0]})", "field `imuToGnss`:", "type must be number, but is null"},
        {R"({"gyroscope": {"additiveBias": [0, 0, "1"]}})", "field `additiveBias` of `gyroscope`:",
            "type must be number, but is string"},
        {R"({"lidars": [{"imuToLidar": )" + std::string(IDENTITY) + R"(, "model": 1}]})",
            "field `model` of lidar 0:", "type must be string, but is number"},
    };
    for (const Case &c : cases) {
        CommandLineParameters target;
        const std::string error = read(c.json, target).error;
        // Two fragments are searched for instead of one full text, so the wording between and
        // around them may change. Dropping the field name or the camera number would still fail.
        EXPECT_NE(std::string::npos, error.find(c.fieldPart)) << c.json << " -> " << error;
        EXPECT_NE(std::string::npos, error.find(c.errorPart)) << c.json << " -> " << error;
    }
}

// Values of the right type that no real camera would have. Accepted cases sit next to refused ones
// to pin the limits: image sizes of 1 and 100000 pass, a principal point of 100000 passes and
// 100000.5 does not, and a roll time of 0 passes while -0.01 does not.
TEST(CalibrationReader, ImplausibleCameraValuesAreRefused) {
    const std::string head = R"({"imuToCamera": )" + std::string(IDENTITY) + R"(, "model": "pinhole")";
    struct Case {
        std::string fields;
        std::string errorPart; // empty: read
    };
    // 2000000000 still fits an int, so it reaches the plausibility limit and gets that message,
    // not the out-of-range one. 640.0 is accepted as a whole number and 640.5 is refused, not
    // rounded. A key given twice is an error even when both values agree, as with the two focal
    // lengths of 400.
    const Case cases[] = {
        {R"("focalLengthX": 400, "focalLengthY": 400, "imageWidth": 640, "imageHeight": 480)", ""},
        {R"("focalLengthX": 0.5, "focalLengthY": 9e6, "imageWidth": 1, "imageHeight": 100000)", ""},
        {R"("imageWidth": 0, "imageHeight": 480)", "`imageWidth` of camera 0 is 0; it must be between 1 and 100000"},
        {R"("imageWidth": -640, "imageHeight": 480)", "`imageWidth` of camera 0 is -640"},
        {R"("imageWidth": 640, "imageHeight": 0)", "`imageHeight` of camera 0 is 0"},
        {R"("imageWidth": 640, "imageHeight": 2000000000)", "`imageHeight` of camera 0 is 2000000000"},
        {R"("focalLengthX": 0, "focalLengthY": 400)", "`focalLengthX` of camera 0 is 0; it must be between"},
        {R"("focalLengthX": 400, "focalLengthY": -400)", "`focalLengthY` of camera 0 is -400"},
        {R"("focalLengthX": 1e300, "focalLengthY": 400)", "`focalLengthX` of camera 0 is 1e+300"},
        {R"("focalLengthX": 1e-300, "focalLengthY": 400)", "`focalLengthX` of camera 0 is 1e-300"},
        {R"("imuToCameraShiftSeconds": -0.9)", ""},
        {R"("imuToCameraShiftSeconds": 1e300)",
            "`imuToCameraShiftSeconds` of camera 0 is 1e+300; it must be less than 1 seconds either way"},
        {R"("imuToCameraShiftSeconds": -1.5)", "`imuToCameraShiftSeconds` of camera 0 is -1.5"},
        {R"("principalPointX": 100000, "principalPointY": 99.5)", ""},
        {R"("principalPointX": 1e9, "principalPointY": 99.5)",
            "`principalPointX` of camera 0 is 1000000000; it must be at most 100000 pixels"},
        {R"("principalPointX": 159.5, "principalPointY": 100000.5)", "`principalPointY` of camera 0 is 100000.5;"},
        {R"("imageWidth": 320, "imageHeight": 200, "imageWidth": 640)", "`imageWidth` is given twice in one object"},
        {R"("focalLengthX": 400, "focalLengthY": 400, "focalLengthX": 400)", "`focalLengthX` is given twice"},
        {R"("shutterRollTimeSeconds": 0)", ""},
        {R"("shutterRollTimeSeconds": 0.03)", ""},
        {R"("shutterRollTimeSeconds": -0.01)",
            "`shutterRollTimeSeconds` of camera 0 is -0.01; it must be at least 0 and less than 1 seconds"},
        {R"("shutterRollTimeSeconds": 30)", "`shutterRollTimeSeconds` of camera 0 is 30"},
        {R"("imageWidth": 640.0, "imageHeight": 480)", ""},
        {R"("imageWidth": 640.5, "imageHeight": 480)",
            "`imageWidth` of camera 0 is 640.5; it must be a whole number of pixels"},
        {R"("imageWidth": 640, "imageHeight": 479.9)", "`imageHeight` of camera 0 is 479.9;"},
    };
    for (const Case &c : cases) {
        CommandLineParameters target;
        // `head` has no closing brace, so the case's fields are appended to the same object. Many
        // cases leave out focal lengths or image size; the warnings this brings are not looked at.
        const ReadResult result = read(withCameras(head + ", " + c.fields + "}"), target);
        // Accepted cases need their own branch: searching for an empty string succeeds in any
        // text, so the find below would pass even if the read had failed.
        if (c.errorPart.empty()) {
            EXPECT_EQ("", result.error) << c.fields;
        } else {
            EXPECT_NE(std::string::npos, result.error.find(c.errorPart)) << c.fields << " -> " << result.error;
        }
    }
}

// A damaged exponent moves a camera out of the rig: every pose computed with
// it would be wrong.
TEST(CalibrationReader, CameraFarFromTheImuIsRefused) {
    struct Case {
        Eigen::Vector3d translation;
        std::string errorPart; // empty: read
    };
    // 999 m passes and 1001 m fails, on either side of the 1000 m named in the message. The square
    // of 1e300 does not fit a double, so a length taken as a plain root of summed squares would
    // come out as infinity, and the expected `1e+300 m` would not appear.
    const Case cases[] = {
        {{0.05, 0.01, -0.04}, ""},
        {{0, 0, 999}, ""},
        {{0, 1001, 0}, "`imuToCamera` of camera 1 puts the camera 1001 m from the IMU; it must be at most 1000 m"},
        {{1e300, 0, 0}, "`imuToCamera` of camera 1 puts the camera 1e+300 m"},
    };
    for (const Case &c : cases) {
        Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
        // The top three entries of the last column are the translation; the rotation part stays
        // identity, so distance is the one thing that can be refused.
        transform.block<3, 1>(0, 3) = c.translation;
        const std::string second = R"({"imuToCamera": )" + matrixJson(transform) + R"(, "model": "pinhole"})";
        CommandLineParameters target;
        // The distant camera comes second, behind an ordinary one, so the message has to carry the
        // right number, 1 and not 0.
        const ReadResult result = read(withCameras(camera("pinhole") + "," + second), target);
        if (c.errorPart.empty()) {
            EXPECT_EQ("", result.error) << c.translation.transpose();
        } else {
            EXPECT_NE(std::string::npos, result.error.find(c.errorPart)) << result.error;
        }
    }
}

// A slightly wrong rotation is repaired with a warning, and a still smaller error is left as it
// is. The limit lies between the two scales tried: squared, 1.001 gives about 1.002 on the
// diagonal of r * r^T, and 1.0002 gives about 1.0004.
TEST(CalibrationReader, RotationNormalisation) {
    // The axis must have unit length for AngleAxisd to give a rotation, hence normalized(). A
    // tilted axis leaves no element at zero, so the comparison covers the full matrix.
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    struct Case {
        double scale;
        bool replaced;
        const char *warning;
    };
    const Case cases[] = {
        {1.001, true,
            "Kelvaro WARN: Calibration: camera0 imuToCamera has invalid rotation matrix "
            "(automatically normalized)\n"},
        {1.0002, false, ""},
        {1.0, false, ""},
    };
    for (const Case &c : cases) {
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
        imuToCamera.topLeftCorner<3, 3>() = c.scale * rotation;
        imuToCamera.block<3, 1>(0, 3) << 0.1, 0.2, 0.3;
        // Focal lengths and image size are present, so that the rotation warning is the one thing
        // that can appear on stderr.
        const std::string text = withCameras(R"({"imuToCamera": )" + matrixJson(imuToCamera) +
                                             R"(, "model": "pinhole", "focalLengthX": 1,
            "focalLengthY": 1, "imageWidth": 2, "imageHeight": 2})");
        CommandLineParameters target;
        const ReadResult result = read(text, target);
        ASSERT_EQ("", result.error);
        EXPECT_EQ(c.warning, result.warnings) << c.scale;
        // From here to the end of the loop body this name hides the helper function read(), so a
        // further read in this block would need another name.
        const Eigen::Matrix4d &read = target.cameras[0].imuToCamera;
        if (c.replaced) {
            // The quaternion of a scaled matrix is not exactly that of the
            // rotation, but it is near it and exactly orthonormal.
            EXPECT_TRUE(isRotation(read.topLeftCorner<3, 3>()));
            // Left unrepaired, the matrix would be off by 0.001 times the rotation's norm of
            // sqrt(3), about 0.0017, so this bound also tells a repaired matrix from an untouched
            // one.
            EXPECT_LT((read.topLeftCorner<3, 3>() - rotation).norm(), 1e-3);
        } else {
            // Below the limit the matrix is stored with its scale still in it; the reader must not
            // quietly improve it.
            EXPECT_LT((read.topLeftCorner<3, 3>() - c.scale * rotation).norm(), 1e-15);
        }
        // The translation and last row are never touched.
        EXPECT_EQ(imuToCamera.col(3), read.col(3));
    }
}

TEST(CalibrationReader, MatricesFarFromARotationAreRefused) {
    // Normalising these would put a made-up rotation in their place.
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    Eigen::Matrix3d mirrored = rotation;
    // Flipping one column keeps the columns at unit length and at right angles but turns the
    // determinant from 1 to -1. A check on lengths and angles alone would let it through.
    mirrored.col(0) *= -1;
    Eigen::Matrix3d swapped = Eigen::Matrix3d::Zero();
    // Exchanging two axes is likewise orthonormal with determinant -1, as is -rotation in the list
    // below, because negating three columns flips the sign three times.
    swapped << 0, 1, 0, 1, 0, 0, 0, 0, 1;
    const Eigen::Matrix3d matrices[] = {
        Eigen::Matrix3d::Zero(), 2 * rotation, 0.5 * rotation, mirrored, swapped, -rotation};
    for (const Eigen::Matrix3d &matrix : matrices) {
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
        imuToCamera.topLeftCorner<3, 3>() = matrix;
        CommandLineParameters target;
        const ReadResult result = read(withCameras(R"({"imuToCamera": )" + matrixJson(imuToCamera) +
                                                   R"(, "model": "pinhole"})"),
            target);
        EXPECT_NE(std::string::npos,
            result.error.find("calibration.json: camera0 imuToCamera has no rotation matrix in its first three rows"))
            << matrix << " -> " << result.error;
    }
    CommandLineParameters target;
    // The same refusal holds for the 3x3 matrix at the top level, not just for the 4x4 camera
    // transforms.
    const ReadResult result = read(R"({"imuToMagnetometer": [[0,0,0],[0,0,0],[0,0,0]]})", target);
    EXPECT_NE(std::string::npos, result.error.find("imuToMagnetometer has no rotation matrix")) << result.error;
}

// The last row and the rotation part are judged separately. A last row off by 0.002 draws a
// warning and one off by 0.0005 does not; neither stops the read. The scaled magnetometer matrix
// is repaired as a camera's would be.
TEST(CalibrationReader, TransformChecksOnHeadMatrices) {
    struct Case {
        std::string json;
        std::string warnings;
    };
    const Case cases[] = {
        {R"({"imuToOutput": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0.002,1]]})",
            "Kelvaro WARN: Calibration: imuToOutput is not valid rigid transformation!\n"},
        {R"({"imuToOutput": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0.0005,1.0005]]})", ""},
        {R"({"imuToMagnetometer": [[1.001,0,0],[0,1.001,0],[0,0,1.001]]})",
            "Kelvaro WARN: Calibration: imuToMagnetometer has invalid rotation matrix "
            "(automatically normalized)\n"},
    };
    for (const Case &c : cases) {
        CommandLineParameters target;
        const ReadResult result = read(c.json, target);
        ASSERT_EQ("", result.error) << c.json;
        EXPECT_EQ(c.warnings, result.warnings) << c.json;
    }
    CommandLineParameters target;
    read(cases[0].json, target);
    // The warning about the last row changes nothing in the matrix: the odd value is stored as
    // given. This differs from the rotation part, which is replaced when its warning appears.
    EXPECT_EQ(0.002, target.parameters.imuToOutput(3, 2));
    read(cases[2].json, target);
    // 1.001 times identity holds no turn at all, so its repaired form is the identity itself and
    // can be compared exactly.
    EXPECT_EQ(Eigen::Matrix3d::Identity(), target.parameters.imuToMagnetometer);
}

// The first row of imuToOutput is compared with imuForward as a vector, not as a direction: [2, 0,
// 0] points the same way as the row [1, 0, 0] and still draws the warning. The read succeeds
// either way.
TEST(CalibrationReader, ForwardDirectionCheck) {
    const std::string frdWarning =
        "Kelvaro WARN: It is recommended to use IMU to FRD (Front-Right-Down) convention for "
        "imuToOutput. In such case the first row of imuToOutput should be equal to imuForward "
        "vector.\n";
    // A quarter turn about z with first row [0, 1, 0], equal to the imuForward used with it. It is
    // a proper rotation, so no other warning mixes in.
    const std::string rotated = "[[0,1,0,0],[-1,0,0,0],[0,0,1,0],[0,0,0,1]]";
    struct Case {
        std::string json;
        bool warns;
    };
    const Case cases[] = {
        {std::string(R"({"imuToOutput": )") + IDENTITY + R"(, "imuForward": [0, 1, 0]})", true},
        {std::string(R"({"imuToOutput": )") + IDENTITY + R"(, "imuForward": [2, 0, 0]})", true},
        {std::string(R"({"imuToOutput": )") + IDENTITY + R"(, "imuForward": [1, 0, 0]})", false},
        {R"({"imuToOutput": )" + rotated + R"(, "imuForward": [0, 1, 0]})", false},
        // Without both keys there is nothing to compare.
        {R"({"imuForward": [0, 1, 0]})", false},
        {std::string(R"({"imuToOutput": )") + IDENTITY + "}", false},
    };
    for (const Case &c : cases) {
        CommandLineParameters target;
        const ReadResult result = read(c.json, target);
        ASSERT_EQ("", result.error) << c.json;
        EXPECT_EQ(c.warns ? frdWarning : "", result.warnings) << c.json;
    }
}

// The bias numbers run from 1 to 9 without repeats, so a bias stored under the wrong sensor or in
// the wrong order shows up.
TEST(CalibrationReader, HeadVectorsAndBiases) {
    CommandLineParameters target;
    const ReadResult result = read(R"({
        "imuToGnss": [0.1, 0.2, 0.3], "imuForward": [1, 0, 0],
        "accelerometer": {"additiveBias": [1, 2, 3]},
        "gyroscope": {"additiveBias": [4, 5, 6], "other": 1},
        "magnetometer": {"additiveBias": [7, 8, 9]}
    })",
        target);
    ASSERT_EQ("", result.error);
    // A reference, not a copy: the checks after the second read below see the target as that read
    // left it.
    const auto &p = target.parameters;
    EXPECT_EQ(Eigen::Vector3d(0.1, 0.2, 0.3), p.imuToGnss);
    EXPECT_EQ(Eigen::Vector3d(1, 0, 0), p.imuForward);
    EXPECT_EQ(Eigen::Vector3d(1, 2, 3), p.accelerometerAdditiveBias);
    EXPECT_EQ(Eigen::Vector3d(4, 5, 6), p.gyroscopeAdditiveBias);
    EXPECT_EQ(Eigen::Vector3d(7, 8, 9), p.magnetometerAdditiveBias);

    // A sensor without a bias, or not an object, leaves its bias alone.
    ASSERT_EQ("", read(R"({"accelerometer": {}, "gyroscope": 5})", target).error);
    EXPECT_EQ(Eigen::Vector3d(1, 2, 3), p.accelerometerAdditiveBias);
    EXPECT_EQ(Eigen::Vector3d(4, 5, 6), p.gyroscopeAdditiveBias);
}

// Lidar names map to numbers as camera models do, by exact spelling and case, but a model may
// appear once in a file. The target filled here is kept until the end of the test, to show that a
// later read empties the list.
TEST(CalibrationReader, Lidars) {
    const std::string shifted = "[[1,0,0,0.5],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
    CommandLineParameters target;
    ReadResult result = read(std::string(R"({"lidars": [
        {"model": "RoboSense M1 XYZIRT", "imuToLidar": )") + shifted + R"(},
        {"model": "Livox MID-70", "imuToLidar": )" + IDENTITY + "}]}",
        target);
    ASSERT_EQ("", result.error);
    ASSERT_EQ(2u, target.parameters.lidars.size());
    EXPECT_EQ(4, target.parameters.lidars[0].model);
    EXPECT_EQ(0.5, target.parameters.lidars[0].imuToLidar(0, 3));
    // 0 is the number of a recognised model, so it cannot serve as a mark for a lidar without one.
    EXPECT_EQ(0, target.parameters.lidars[1].model);

    struct Case {
        std::string json;
        std::string error;
        std::string warnings;
    };
    const Case cases[] = {
        // The second lidar's transform is checked before its model is found to repeat.
        {std::string(R"({"lidars": [{"model": "Ouster OS0-64", "imuToLidar": )") + IDENTITY +
                R"(}, {"model": "Ouster OS0-64",
            "imuToLidar": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0.002,1]]}]})",
            "Kelvaro error: Multiple lidars with the same model are not supported.",
            "Kelvaro WARN: Calibration: lidar1 imuToLidar is not valid rigid transformation!\n"},
        {std::string(R"({"lidars": [{"model": "ouster os0-64", "imuToLidar": )") + IDENTITY +
                "}]}",
            "Kelvaro error: Unknown lidar model `ouster os0-64`.", ""},
        {std::string(R"({"lidars": [{"imuToLidar": )") + IDENTITY + "}]}",
            "Kelvaro error: calibration.json: Field `model` is missing for lidar 0.", ""},
        {R"({"lidars": [{"model": "Livox MID-70"}]})", "Kelvaro error: Json has no key: imuToLidar",
            ""},
    };
    for (const Case &c : cases) {
        // The failing cases get their own object, so `target` still holds its two lidars when the
        // last check reads into it.
        CommandLineParameters fresh;
        result = read(c.json, fresh);
        EXPECT_EQ(c.error, result.error) << c.json;
        EXPECT_EQ(c.warnings, result.warnings) << c.json;
    }

    // A later file without lidars clears them.
    ASSERT_EQ("", read("{}", target).error);
    EXPECT_TRUE(target.parameters.lidars.empty());
}

} // namespace
