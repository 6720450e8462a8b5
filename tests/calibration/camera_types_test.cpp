/*
 * Checks how camera type names become camera models and how bad names and lists are reported. A
 * table drives the name parser and compares the model, the free parameter count and the zeroed
 * intrinsics. The remaining tests cover the creation step, which changes a record in place, and
 * the splitting of a comma-separated list into one name per camera. Error cases go through one
 * helper that compares the stderr line and the exception text exactly.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "camcalib/camera/camera_types.hpp"

namespace calib_camera_types_test {

using namespace camcalib;

// Runs `f`, expecting the calibration error convention: the stderr line
// "Kelvaro ERROR: <message>" and a runtime error "Kelvaro <message>".
template <typename F>
void expectCalibrationError(F f, const std::string &message) {
    // Capture has to begin before the call and be ended by GetCapturedStderr below, because gtest
    // allows only one stderr capture at a time.
    testing::internal::CaptureStderr();
    try {
        f();
        // A non-fatal failure, so control still reaches the end of the capture.
        ADD_FAILURE() << "no error for: " << message;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Kelvaro " + message);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kelvaro ERROR: " + message + "\n");
}

TEST(CalibrationCameraTypes, NamesSelectModelAndFreeParameterCount) {
    struct Case {
        const char *name;
        const char *model;
        // Four pinhole parameters plus the distortion terms kept: kb2 gives 4 + 2 = 6,
        // pinhole-radtan6 gives 4 + 6 = 10. Names that ask for no reduced count give -1.
        int optParamCount;
    };
    const Case cases[] = {
        {"kb2", "kb4", 6},
        {"kannala-brandt2", "kb4", 6},
        {"kb3", "kb4", 7},
        {"kannala-brandt3", "kb4", 7},
        {"kannala-brandt4", "kb4", -1},
        {"opencv-fisheye", "kb4", -1},
        {"fisheye", "kb4", -1},
        {"kannala-brandt18", "kb18", -1},
        {"brown-conrady", "pinhole-radtan8", -1},
        {"opencv", "pinhole-radtan8", -1},
        {"pinhole-radtan6", "pinhole-radtan8", 10},
        {"pinhole-radtan4", "pinhole-radtan8", 8},
        {"pinhole-radtan8", "pinhole-radtan8", -1},
        {"pinhole", "pinhole", -1},
        {"ucm", "ucm", -1},
        {"kb18", "kb18", -1},
        {"kb4", "kb4", -1},
        {"ds", "ds", -1},
        {"eucm", "eucm", -1},
    };
    for (const Case &c : cases) {
        const GenericCamera camera = parseCameraType(c.name);
        EXPECT_EQ(GenericCamera::getName(camera), c.model) << c.name;
        EXPECT_EQ(camera.opt_param_count, c.optParamCount) << c.name;
        EXPECT_TRUE(GenericCamera::intrinsicsVector(camera).isZero(0.0)) << c.name;
    }
    EXPECT_EQ(parseCameraType("pinhole").model.index(), 5u);
    EXPECT_EQ(std::get<6>(parseCameraType("opencv").model).getRpmax(), 0.0);
}

TEST(CalibrationCameraTypes, UnknownNamesAreCalibrationErrors) {
    // Matching is case sensitive and does not trim: a capital letter or a trailing space is enough
    // to fail.
    for (const char *name : {"Pinhole", "pinhole ", "", "kb5", "radtan8"}) {
        expectCalibrationError([&] { parseCameraType(name); },
                               std::string("invalid camera type ") + name);
    }
    // The creation step alone reports no error and leaves the record as it was.
    GenericCamera camera = parseCameraType("ds");
    // A value the parser would not give for ds, so that a later reset by the creation step would
    // show.
    camera.opt_param_count = 3;
    EXPECT_FALSE(GenericCamera::createFromName("pinhole-radtan8", camera));
    EXPECT_EQ(camera.model.index(), 1u);
    EXPECT_TRUE(GenericCamera::createFromName("eucm", camera));
    EXPECT_EQ(camera.model.index(), 0u);
    EXPECT_EQ(camera.opt_param_count, 3);
    // Messages are cut to 255 characters.
    const std::string longName(400, 'x');
    // The cut comes before the Kelvaro prefixes are added: the 20 characters of text leave room
    // for 235 of the 400 x's.
    expectCalibrationError([&] { parseCameraType(longName); },
                           ("invalid camera type " + longName).substr(0, 255));
}

TEST(CalibrationCameraTypes, TypeListsPerCamera) {
    // A single name is repeated for each camera.
    EXPECT_EQ(parseCameraTypes("kb2", 2), std::vector<std::string>({"kb2", "kb2"}));
    const auto both = parseCameraTypes("kb4,pinhole", 2);
    ASSERT_EQ(both, std::vector<std::string>({"kb4", "pinhole"}));
    EXPECT_EQ(parseCameraType(both[0]).model.index(), 2u);
    EXPECT_EQ(parseCameraType(both[1]).model.index(), 5u);
    // Without a camera count the list is kept as written.
    EXPECT_EQ(parseCameraTypes("ds,ucm,kb18", 0),
              std::vector<std::string>({"ds", "ucm", "kb18"}));
    // A trailing comma is an empty name.
    expectCalibrationError([] { parseCameraTypes("kb4,", 2); }, "invalid camera type ");
    expectCalibrationError([] { parseCameraTypes("", 1); }, "invalid camera type ");
    expectCalibrationError([] { parseCameraTypes("kb4,Pinhole", 2); },
                           "invalid camera type Pinhole");
    // All three names are valid, so only the count can be refused.
    expectCalibrationError([] { parseCameraTypes("kb4,kb4,ds", 2); },
                           "Number of cameras 2 does not match number of camera types 3.");
}

} // namespace calib_camera_types_test
