// Building a Vio: configuration and calibration texts, scaling, settings this
// version refuses; and what its input operations reject before anything is
// processed.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../error_text.hpp"
#include "api/internal_api.hpp"
#include "api/vio_builder.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_inputs.hpp"
#include "kelvaro/pose.hpp"
#include "support/camera_rig.hpp"

#include <opencv2/core.hpp>

namespace kelvaro {
namespace test {
namespace vio_builder {

// Builds real Vio objects from generated calibration and configuration texts, then checks what
// build() and the input calls refuse or warn about. Builder tests run build() inside errorText,
// while input tests start from a fixture holding a finished Vio and call its add functions.
// Warnings go to stderr, so tests that expect them capture it around the calls. Every camera here
// gets the same default intrinsics and the same IMU transform, and the expected messages show an
// image size of 640x400. The OpenCV thread count is process-wide state, which the test that
// changes it puts back.
std::string calibration(int cameras = 2) {
    return pinholeCalibrationJson(std::vector<PinholeIntrinsics>(static_cast<std::size_t>(cameras)),
        std::vector<Eigen::Matrix4d>(static_cast<std::size_t>(cameras), imuToCameraTransform()));
}

class CountingFrontend : public Frontend {
public:
    explicit CountingFrontend(int &configured) : configured(configured) {}
    void configure(const std::string &) override { ++configured; }
    void detect(int, int, std::uint8_t *, std::vector<Point> &) override {}
    void track(int, int, const std::uint8_t *, const std::uint8_t *, const std::vector<Point> &previous,
        std::vector<Point> &points, std::vector<bool> &tracked, bool) override {
        // Both outputs get one entry per previous point, so their lengths agree even though every
        // flag reports a lost track.
        points = previous;
        tracked.assign(previous.size(), false);
    }
    int &configured;
};

TEST(VioBuilder, ConfigurationAndCalibrationErrors) {
    struct Case {
        const char *name;
        // Stored as a callable so that the exception is thrown inside errorText and not while the
        // table is being filled.
        std::function<void()> build;
        std::string expected;
    };
    // The first row has no calibration either, so its text also shows that the configuration
    // conflict is reported before the missing calibration. Rows further down supply a calibration
    // so that the setting under test is what gets refused.
    const Case cases[] = {
        {"yaml and json",
            [] { Vio::builder().setConfigurationYAML("useStereo: true").setConfigurationJSON("{}").build(); },
            "Kelvaro error: set either a configuration YAML or a configuration JSON, not both"},
        {"no calibration", [] { Vio::builder().build(); }, "Kelvaro error: no calibration JSON data"},
        {"no cameras", [] { Vio::builder().setCalibrationJSON("{\"cameras\": []}").build(); },
            "Kelvaro error: No cameras defined in calibration file."},
        {"frontend with json",
            [] {
                // Declared before the builder expression because the frontend keeps a reference to
                // it until the temporaries are destroyed.
                int configured = 0;
                Vio::builder()
                    .setConfigurationJSON("{}")
                    .setFrontend(std::unique_ptr<Frontend>(new CountingFrontend(configured)))
                    .setCalibrationJSON(calibration())
                    .build();
            },
            "Kelvaro error: must use YAML config with frontend"},
        {"scaled without sizes",
            [] {
                // The camera has intrinsics, model and transform but no imageWidth or imageHeight.
                // Without the original size there is nothing to derive the scale to 640x480 from.
                Vio::builder()
                    .setCalibrationJSONScaled("{\"cameras\": [{\"focalLengthX\": 400, \"focalLengthY\": 400, "
                                              "\"principalPointX\": 320, \"principalPointY\": 200, "
                                              "\"model\": \"pinhole\", \"imuToCamera\": [[1,0,0,0],[0,1,0,0],"
                                              "[0,0,1,0],[0,0,0,1]]}]}",
                        640, 480)
                    .build();
            },
            "Kelvaro error: setCalibrationJSONScaled() requires image dimensions to be specified in the calibration "
            "JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920"},
        {"python slam descriptors",
            [] {
                // This row and the two after it use the ordinary calibration, so the Python option
                // is the only unusual input.
                Vio::builder().setCalibrationJSON(calibration()).setConfigurationYAML("slamDescriptorType: PY_FLOAT256").build();
            },
            "Kelvaro error: Compiled without Python backend support."},
        {"python descriptor utilities",
            [] {
                Vio::builder().setCalibrationJSON(calibration()).setConfigurationYAML("descriptorUtilsMode: PYTHON").build();
            },
            "Kelvaro error: Compiled without Python backend support."},
        {"python vps descriptors",
            [] {
                Vio::builder()
                    .setCalibrationJSON(calibration())
                    .setConfigurationYAML("vpsBackendEnabled: true\nvpsDescriptorMode: PYTHON")
                    .build();
            },
            "Kelvaro error: Compiled without Python backend support."},
    };
    for (const Case &c : cases) EXPECT_EQ(errorText(c.build), c.expected) << c.name;
}

TEST(VioBuilder, FrontendIsConfiguredWithYamlAndMovesToTheFirstVio) {
    int configured = 0;
    // The builder is kept in a variable because the test builds from it twice and inspects its
    // data in between.
    Vio::Builder builder = Vio::builder().setCalibrationJSON(calibration()).setConfigurationYAML("useStereo: true");
    builder.setFrontend(std::unique_ptr<Frontend>(new CountingFrontend(configured)));
    std::unique_ptr<Vio> first = builder.build();
    EXPECT_EQ(configured, 1);
    // The reference cast throws if the data is of another type. A null pointer here proves that
    // build() moved the frontend out and did not leave the builder sharing it.
    EXPECT_EQ(dynamic_cast<api::BuilderData &>(*builder.data).frontend, nullptr);
    // A second build must work without the frontend. The count staying at 1 shows that the first
    // object's frontend was not configured again.
    std::unique_ptr<Vio> second = builder.build();
    EXPECT_EQ(configured, 1);
}

TEST(VioBuilder, OpenCvThreadCountIsApplied) {
    // The count is global to the process, so without saving and restoring it later tests in the
    // same binary would run with one thread.
    const int before = cv::getNumThreads();
    // The Vio is a temporary that is gone by the end of this statement, so the next line also
    // shows that the setting outlasts it.
    Vio::builder().setCalibrationJSON(calibration()).setConfigurationYAML("openCvThreadCount: 1").build();
    EXPECT_EQ(cv::getNumThreads(), 1);
    cv::setNumThreads(before);
}

TEST(VioBuilder, AutoExposureCallbackWithoutAutoExposureWarns) {
    testing::internal::CaptureStderr();
    // Held in a variable until the captured text is read, so nothing logged during destruction can
    // enter the exact comparison below, which allows this one warning and no other output.
    std::unique_ptr<Vio> vio = Vio::builder()
                                   .setCalibrationJSON(calibration())
                                   .setAutoExposureCallback([](const AutoExposureOutput &) {})
                                   .build();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kelvaro WARN: Need to set `aeEnabled: true` to enable auto exposure.\n");
}

// Frames of the calibrated width pass; a scaled calibration expects scaled frames.
TEST(VioBuilder, ScaledCalibrationExpectsScaledFrames) {
    // Grey images take one byte per pixel: 256000 bytes for the full size and 64000 for the half
    // size.
    std::vector<std::uint8_t> full(640 * 400, 128), half(320 * 200, 128);
    std::unique_ptr<Vio> vio =
        Vio::builder().setCalibrationJSONScaled(calibration(1), 320, 200).setConfigurationYAML("useStereo: false").build();
    EXPECT_NO_THROW(vio->addFrameMono(0.1, 320, 200, half.data(), ColorFormat::GRAY, 0));
    // This is the size the calibration was written for, but after scaling to 320 the frame width
    // has to follow the scaled value. Time and frame number still advance, so the size is what is
    // wrong with the call.
    EXPECT_EQ(errorText([&] { vio->addFrameMono(0.2, 640, 400, full.data(), ColorFormat::GRAY, 1); }),
        "Kelvaro error: Camera #0 frame resolution 640x400 does not match scaled calibration.json inputWidth: 320.");
}

// The corner refinement's window must fit in the calibrated (scaled) images:
// a wider one is refused when the session is built, naming the camera, not
// by the image library at the first frame.
TEST(VioBuilder, CornerRefinementWindowMustFitTheCalibratedImages) {
    struct Case {
        const char *name;
        std::string yaml;
        int scaledWidth; // 0: unscaled (640x400)
        std::string error;
    };
    const std::string built = "<no exception>";
    // The height is the tighter side. At 640x400, 197 gives 2 x 197 + 5 = 399 and fits, while 198
    // gives 401. At 320x200, 97 gives 199 and fits, while 98 gives 201. With zero iterations the
    // window is not used, so even 900 is accepted.
    const Case cases[] = {
        {"largest that fits", "subPixelIterations: 5\nsubPixelWindow: 197", 0, built},
        {"one more", "subPixelIterations: 5\nsubPixelWindow: 198", 0,
            "Kelvaro error: subPixelWindow 198 is too large for camera #0 (640x400 pixels): the corner refinement's "
            "window of 2 x 198 + 5 pixels must fit in its images, so at most 197"},
        {"half scale", "subPixelIterations: 5\nsubPixelWindow: 98", 320,
            "Kelvaro error: subPixelWindow 98 is too large for camera #0 (320x200 pixels): the corner refinement's "
            "window of 2 x 98 + 5 pixels must fit in its images, so at most 97"},
        {"half scale, fits", "subPixelIterations: 5\nsubPixelWindow: 97", 320, built},
        {"refinement off", "subPixelIterations: 0\nsubPixelWindow: 900", 0, built},
    };
    for (const Case &c : cases) {
        Vio::Builder builder = Vio::builder().setConfigurationYAML(c.yaml);
        if (c.scaledWidth > 0) {
            // Multiplying before dividing matters in integer arithmetic: 320 * 400 / 640 is 200,
            // whereas 400 / 640 alone would be 0.
            builder.setCalibrationJSONScaled(calibration(), c.scaledWidth, c.scaledWidth * 400 / 640);
        } else {
            builder.setCalibrationJSON(calibration());
        }
        // Both cameras have the same size, so a window that is too large is too large for each,
        // and the expected text names the first.
        EXPECT_EQ(errorText([&] { builder.build(); }), c.error) << c.name;
    }
}

// Gives each test its own Vio. The calibration has two cameras whatever the YAML says, so when a
// fixture with useStereo false refuses stereo input, the cause is the parameter and not a missing
// camera.
struct InputFixture {
    InputFixture(const std::string &yaml = "useStereo: true")
        : vio(Vio::builder().setCalibrationJSON(calibration()).setConfigurationYAML(yaml).build()) {}
    std::unique_ptr<Vio> vio;
};

TEST(VioInputs, NonFiniteInputsFailWithTheOperationName) {
    InputFixture f;
    Vio &vio = *f.vio;
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const Covariance3 identity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    std::vector<std::uint8_t> pixels(640 * 400, 0);
    // Each row spoils one value, so the text can only come from that value. All rows use the same
    // Vio, so a refused call must leave it able to check the next one. The gnss row expects the
    // name addGlobalPose, not the name of the function called.
    const struct {
        const char *name;
        std::function<void()> call;
        std::string expected;
    } cases[] = {
        {"acc", [&] { vio.addAcc(0.1, {0, nan, 0}); },
            "Kelvaro error: Got non-finite floating point input `nan` (addAcc)."},
        {"gyro time", [&] { vio.addGyro(inf, {0, 0, 0}); },
            "Kelvaro error: Got non-finite floating point input `inf` (addGyro)."},
        {"barometer", [&] { vio.addBarometer(0.1, nan, 0); },
            "Kelvaro error: Got non-finite floating point input `nan` (addBarometer)."},
        {"magnetometer", [&] { vio.addMagnetometer(0.1, {-inf, 0, 0}); },
            "Kelvaro error: Got non-finite floating point input `-inf` (addMagnetometer)."},
        {"world field", [&] { vio.addWorldMagneticField(0.1, {0, 0, nan}); },
            "Kelvaro error: Got non-finite floating point input `nan` (addWorldMagneticField)."},
        {"heading", [&] { vio.addHeading(0.1, std::numeric_limits<float>::quiet_NaN()); },
            "Kelvaro error: Got non-finite floating point input `nan` (addHeading)."},
        {"trigger", [&] { vio.addTrigger(nan, 3); },
            "Kelvaro error: Got non-finite floating point input `nan` (addTrigger)."},
        {"velocity covariance", [&] { vio.addVelocity(0.1, {0, 0, 0}, {{{1, 0, 0}, {0, nan, 0}, {0, 0, 1}}}); },
            "Kelvaro error: Got non-finite floating point input `nan` (addVelocity)."},
        {"gnss", [&] { vio.addGnss(0.1, {60, inf, 0}, identity); },
            "Kelvaro error: Got non-finite floating point input `inf` (addGlobalPose)."},
        {"frame time", [&] { vio.addFrameStereo(nan, 640, 400, pixels.data(), pixels.data(), ColorFormat::GRAY, 0); },
            "Kelvaro error: Got non-finite floating point input `nan` (addFrameStereo)."},
        {"absolute pose", [&] {
             Pose pose;
             // The covariance and the time are finite, so the infinity in the message has to come
             // from the position.
             pose.position.y = inf;
             vio.addAbsolutePose(pose, identity, 0.1);
         },
            "Kelvaro error: Got non-finite floating point input `inf` (addAbsolutePose)."},
    };
    for (const auto &c : cases) EXPECT_EQ(errorText(c.call), c.expected) << c.name;
}

TEST(VioInputs, UnsafeFrameAndFeatureInputsAreRejected) {
    InputFixture stereo;
    std::vector<std::uint8_t> pixels(640 * 400, 0);
    // A positive count with no features is refused before anything happens.
    EXPECT_THROW(stereo.vio->addFrameMonoFeatures(0.1, 640, 400, nullptr, 3, 0), std::runtime_error);
    EXPECT_THROW(stereo.vio->addFrameStereoFeatures(0.1, 640, 400, nullptr, 2, 0), std::runtime_error);
    // Only the second image is missing, which shows that both pointers are checked and not just
    // the first.
    EXPECT_EQ(errorText([&] { stereo.vio->addFrameStereo(0.1, 640, 400, pixels.data(), nullptr, ColorFormat::GRAY, 0); }),
        "Kelvaro error: addFrameStereo: null pixel pointer");
    EXPECT_EQ(errorText([&] { stereo.vio->addFrameMono(0.1, 0, 400, pixels.data(), ColorFormat::GRAY, 0); }),
        "Kelvaro error: addFrameMono: invalid image size 0x400");
    // Buffer, size and format match the other calls, and only the last argument is negative. Just
    // the exception type is compared, not its text.
    EXPECT_THROW(stereo.vio->addFrameMono(0.1, 640, 400, pixels.data(), ColorFormat::GRAY, -1), std::runtime_error);

    InputFixture mono("useStereo: false");
    EXPECT_EQ(errorText([&] {
        mono.vio->addFrameStereo(0.1, 640, 400, pixels.data(), pixels.data(), ColorFormat::GRAY, 0);
    }),
        "Kelvaro error: Must set parameter `useStereo: True` if using stereo input.");
    // A real feature with a matching count of 1 gets past the check for missing features, so the
    // refusal comes from the stereo setting.
    StereoFeature feature{1, 10, 10, 12, 10};
    EXPECT_EQ(errorText([&] { mono.vio->addFrameStereoFeatures(0.1, 640, 400, &feature, 1, 0); }),
        "Kelvaro error: Must set parameter `useStereo: True` if using stereo input.");
    EXPECT_EQ(errorText([&] {
        // RGB is passed as the depth format, and the message prints its enum number, so
        // renumbering ColorFormat changes this text. The buffer has one byte per pixel, too few
        // for an RGB image, so the refusal must come before that image is read.
        mono.vio->addFrameRGBD(0.1, 640, 400, pixels.data(), pixels.data(), ColorFormat::GRAY, ColorFormat::RGB, 1.0, 0);
    }),
        "Kelvaro error: Unsupported depth format 2");
}

TEST(VioInputs, InvalidQuaternionsDropThePoseWithoutThrowing) {
    InputFixture f;
    InputGlobalPose pose;
    pose.time = 0.1;
    pose.coordinates = {60, 24, 10};
    pose.covariance = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    // The norm is 0.998, off by 2e-3 and beyond the tolerance of the unit-quaternion check.
    // Coordinates and covariance are valid, so only the orientation can cause the pose to be
    // dropped.
    pose.orientation = {0, 0, 0, 1 - 2e-3};
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(f.vio->addGlobalPose(pose));
    Pose absolute;
    // A zero quaternion cannot be normalised into a rotation, so it has to be dropped and not
    // rescaled.
    absolute.orientation = {0, 0, 0, 0};
    EXPECT_NO_THROW(f.vio->addAbsolutePose(absolute, pose.covariance, 0.1));
    const std::string err = testing::internal::GetCapturedStderr();
    // Both warnings land in one captured text, so each is searched for instead of comparing the
    // whole. The norm is printed with three decimals.
    EXPECT_NE(err.find("Kelvaro WARN: Discarding global pose with invalid quaternion [0.000, 0.000 0.000 0.998], "
                       "norm 0.998 (should be 1)"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("Kelvaro WARN: Discarding absolute pose with invalid quaternion [0.000, 0.000 0.000 0.000], "
                       "norm 0.000 (should be 1)"),
        std::string::npos)
        << err;
}

TEST(VioInputs, HeadingWithoutForwardVectorWarnsOnce) {
    InputFixture f;
    testing::internal::CaptureStderr();
    f.vio->addHeading(0.1, 1.0f);
    // A later timestamp makes this a new input, so one warning in total means the message is
    // limited per session and not per sample.
    f.vio->addHeading(0.2, 1.0f);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning =
        "Kelvaro WARN: addHeading() requires 'imuForward' in calibration. Heading inputs are ignored!";
    const auto first = err.find(warning);
    // Must stop the test on failure: npos + 1 wraps to 0, and the search below would then start
    // from the beginning and pass without having shown anything.
    ASSERT_NE(first, std::string::npos) << err;
    // Searching from one character past the first match finds a second copy if there is one.
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos);
}

} // namespace vio_builder
} // namespace test
} // namespace kelvaro
