// What frame inputs hand to the odometry, seen through the frame-set tap:
// skipped frames, copies out of caller memory, grey tracking images with
// colour copies, mono use of stereo input and encoded frames.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../error_text.hpp"
#include "api/internal_api.hpp"
#include "kelvaro/input_frame_set.hpp"
#include "kelvaro/vio.hpp"
#include "support/camera_rig.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace test {
namespace vio_frame_inputs {

// Feeds frames through the public `Vio` calls and checks the frame sets that a callback hands
// back. Tapped builds a session from a pinhole calibration and a YAML text, sets that callback
// before a frame goes in and keeps the shared pointers in `seen`. A test adds frames with known
// pixels, tags and times, then compares `seen` with them. It reads `seen` straight after the add
// call, with no lock or wait, so delivery must be done when the call returns. The recording-only
// and lens tests build their own sessions and set the callback themselves.
struct Tapped {
    explicit Tapped(const std::string &yaml, int cameras = 2, bool calibratedSizes = true) {
        // One intrinsics entry and one transform per camera: the two lists must have the same
        // length. All cameras get the same default values, so a test cannot tell them apart by
        // their parameters.
        std::string calibration = pinholeCalibrationJson(std::vector<PinholeIntrinsics>(cameras),
            std::vector<Eigen::Matrix4d>(static_cast<std::size_t>(cameras), imuToCameraTransform()));
        if (!calibratedSizes) {
            nlohmann::json json = nlohmann::json::parse(calibration);
            // With both size keys gone the calibration no longer says how large a frame is, and
            // the session takes the size from the first frame it gets.
            for (nlohmann::json &camera : json["cameras"]) {
                camera.erase("imageWidth");
                camera.erase("imageHeight");
            }
            calibration = json.dump();
        }
        vio = Vio::builder().setCalibrationJSON(calibration).setConfigurationYAML(yaml).build();
        // The callback keeps `this`, so a Tapped has to stay where it was built: after a move the
        // session would still push into the old object.
        dynamic_cast<api::InternalAPI &>(*vio).setFrameSetCallback(
            [this](std::shared_ptr<const tracker::FrameSet> frameSet) { seen.push_back(frameSet); });
    }
    std::unique_ptr<Vio> vio;
    std::vector<std::shared_ptr<const tracker::FrameSet>> seen;
};

TEST(VioFrameInputs, FramesBeforeTheSkipCountAreNotProcessed) {
    // The third frame is the first one processed, so a count of 3 drops two frames: of the tags 0,
    // 1, 2 and 3 only 2 and 3 reach the tap.
    Tapped t("useStereo: false\nskipFirstFrames: 3");
    std::vector<std::uint8_t> pixels(640 * 400, 100);
    for (int k = 0; k < 4; ++k) t.vio->addFrameMono(0.1 * (k + 1), 640, 400, pixels.data(), ColorFormat::GRAY, k);
    ASSERT_EQ(t.seen.size(), 2u);
    EXPECT_EQ(t.seen[0]->number, 2);
    EXPECT_EQ(t.seen[1]->number, 3);
}

TEST(VioFrameInputs, ColourMonoFramesAreTrackedInGreyWithAColourCopy) {
    Tapped t("useStereo: false");
    std::vector<std::uint8_t> pixels(640 * 400 * 3);
    // Steps over whole pixels of three bytes. The middle byte, green, stays 0 from the vector's
    // initial fill, which gives the (30, 0, 200) checked at the end.
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = 30;      // blue
        pixels[i + 2] = 200; // red
    }
    t.vio->addFrameMono(0.1, 640, 400, pixels.data(), ColorFormat::BGR, 7);
    ASSERT_EQ(t.seen.size(), 1u);
    // `at(0)` throws on an empty list, so a frame set without frames fails the test instead of
    // reading past the end.
    const tracker::FrameImpl &frame = *t.seen[0]->frames.at(0);
    ASSERT_TRUE(frame.bitmap && frame.colorBitmap);
    EXPECT_EQ(frame.bitmap->getChannelCount(), 1);
    EXPECT_EQ(frame.camera != nullptr, true);
    // The caller's tag comes back as the frame set's number, and the time is passed on unchanged.
    EXPECT_EQ(t.seen[0]->number, 7);
    EXPECT_DOUBLE_EQ(t.seen[0]->time, 0.1);
    // The copy path sees a three-channel bitmap (reported as RGB), so the
    // colour copy keeps the caller's byte order.
    EXPECT_EQ(frame.colorBitmap->asMat().at<cv::Vec3b>(5, 5), cv::Vec3b(30, 0, 200));
}

TEST(VioFrameInputs, FrameSetsAreCopiedOutOfCallerMemory) {
    Tapped t("useStereo: false");
    std::vector<std::uint8_t> first(640 * 400, 11), second(640 * 400, 22);
    InputFrame frames[2];
    frames[0].data = first.data();
    frames[1].data = second.data();
    for (InputFrame &f : frames) {
        f.width = 640;
        f.height = 400;
        f.colorFormat = ColorFormat::GRAY;
    }
    InputFrameSet input;
    // The frame set only points at the local array, so later edits to `frames` are seen by the
    // next call without setting this again.
    input.frames = frames;
    input.frameCount = 2;
    input.time = 0.5;
    input.tag = 4;
    t.vio->addFrameSet(&input);
    ASSERT_EQ(t.seen.size(), 1u);
    // Without stereo only the first frame is used.
    ASSERT_EQ(t.seen[0]->frames.size(), 1u);
    const util::Bitmap &bitmap = *t.seen[0]->frames[0]->bitmap;
    EXPECT_NE(bitmap.getConstData(), first.data());
    // The size stays the same, so the vector overwrites its storage in place. A bitmap that still
    // shared this memory would now read 99 instead of 11.
    first.assign(first.size(), 99); // the caller reuses its buffer
    EXPECT_EQ(bitmap.asMat().at<std::uint8_t>(3, 3), 11);

    // Encoded video is not processed.
    frames[0].colorFormat = ColorFormat::H264;
    // Only frame 0 becomes H264 while frame 1 stays GRAY, yet the set as a whole must not reach
    // the tap. The call itself is not an error.
    frames[0].dataSize = 100;
    input.tag = 5;
    t.vio->addFrameSet(&input);
    EXPECT_EQ(t.seen.size(), 1u);
}

TEST(VioFrameInputs, StereoFramesShareTheLeftTimeAndBothCameras) {
    Tapped t("useStereo: true");
    std::vector<std::uint8_t> left(640 * 400, 10), right(640 * 400, 20);
    t.vio->addFrameStereo(1.25, 640, 400, left.data(), right.data(), ColorFormat::GRAY, 3);
    ASSERT_EQ(t.seen.size(), 1u);
    ASSERT_EQ(t.seen[0]->frames.size(), 2u);
    // Different fill values for the two images show that the left one lands at index 0 and the
    // right one at index 1; a swap would read 20 here.
    EXPECT_EQ(t.seen[0]->frames[0]->bitmap->asMat().at<std::uint8_t>(0, 0), 10);
    EXPECT_EQ(t.seen[0]->frames[1]->bitmap->asMat().at<std::uint8_t>(0, 0), 20);
    // Compares pointers, not parameters: both cameras come from the same default intrinsics, and
    // still each frame must have a camera object of its own.
    EXPECT_NE(t.seen[0]->frames[0]->camera, t.seen[0]->frames[1]->camera);
}

TEST(VioFrameInputs, RgbdWithoutStereoTracksTheColourImage) {
    Tapped t("useStereo: false");
    std::vector<std::uint8_t> color(640 * 400, 50);
    std::vector<std::uint16_t> depth(640 * 400, 1000);
    // The call takes depth as bytes, hence the cast of the 16-bit values. With the scale 0.001 the
    // raw value 1000 stands for 1 metre.
    t.vio->addFrameRGBD(0.2, 640, 400, color.data(), reinterpret_cast<std::uint8_t *>(depth.data()),
        ColorFormat::GRAY, ColorFormat::GRAY16, 0.001, 1);
    ASSERT_EQ(t.seen.size(), 1u);
    // The depth image is left out of the frame set: without stereo only one frame goes on, and its
    // value 50 shows that it is the colour image.
    ASSERT_EQ(t.seen[0]->frames.size(), 1u);
    EXPECT_EQ(t.seen[0]->frames[0]->bitmap->asMat().at<std::uint8_t>(0, 0), 50);
}

TEST(VioFrameInputs, RecordingOnlyProcessesNothing) {
    const std::string calibration = pinholeCalibrationJson(
        std::vector<PinholeIntrinsics>(2), std::vector<Eigen::Matrix4d>(2, imuToCameraTransform()));
    std::unique_ptr<Vio> vio = Vio::builder().setCalibrationJSON(calibration).setRecordingOnly(true).build();
    int seen = 0;
    // Counts instead of storing, since the test only needs to know that the callback was not
    // called for either of the two stereo frames.
    dynamic_cast<api::InternalAPI &>(*vio).setFrameSetCallback(
        [&](std::shared_ptr<const tracker::FrameSet>) { ++seen; });
    std::vector<std::uint8_t> pixels(640 * 400, 1);
    vio->addAcc(0.1, {0, 0, 9.8});
    vio->addGyro(0.1, {0, 0, 0});
    vio->addTrigger(0.1, 1);
    vio->addFrameStereo(0.1, 640, 400, pixels.data(), pixels.data(), ColorFormat::GRAY, 0);
    // Nothing is tracked, so pixels of any layout and size may be recorded.
    std::vector<std::uint16_t> deep(320 * 200, 1);
    // These frames break two rules a tracking session holds to: 320x200 is not the calibrated
    // 640x400, and GRAY16 is refused for camera images.
    auto *deepPixels = reinterpret_cast<std::uint8_t *>(deep.data());
    EXPECT_NO_THROW(vio->addFrameStereo(0.2, 320, 200, deepPixels, deepPixels, ColorFormat::GRAY16, 1));
    EXPECT_EQ(seen, 0);
    EXPECT_FALSE(dynamic_cast<api::PollingAPI &>(*vio).hasOutput());
}

// Stereo frames on the public path: declared rectified, they are used as
// given (marked undistorted, the first with its disparity-to-depth matrix);
// with `undistortImages` rectified copies are appended after them.
TEST(VioFrameInputs, StereoFramesAreRectifiedOrUsedAsGivenAsTheSettingsSay) {
    std::vector<std::uint8_t> pixels(640 * 400, 50);
    {
        Tapped t("useStereo: true\nalreadyRectified: true");
        // Two frames are fed and the last set is checked, because the frame-set configuration of
        // the second set is the one that later sets keep.
        for (int k = 0; k < 2; ++k) {
            t.vio->addFrameStereo(0.1 * (k + 1), 640, 400, pixels.data(), pixels.data(), ColorFormat::GRAY, k);
        }
        ASSERT_EQ(t.seen.size(), 2u);
        const tracker::FrameSet &set = *t.seen.back();
        ASSERT_EQ(set.frames.size(), 2u);
        EXPECT_TRUE(set.frames[0]->undistorted && set.frames[1]->undistorted);
        EXPECT_EQ(set.frames[0]->bitmap->asMat().at<std::uint8_t>(10, 10), 50);
        // With a precision of 0 `isZero` is true only if all entries are exactly 0, so one
        // non-zero entry is enough to show that the matrix was filled in.
        EXPECT_FALSE(set.frames[0]->disparityToDepth.isZero(0));
    }
    {
        Tapped t("useStereo: true\nundistortImages: true");
        for (int k = 0; k < 2; ++k) {
            t.vio->addFrameStereo(0.1 * (k + 1), 640, 400, pixels.data(), pixels.data(), ColorFormat::GRAY, k);
        }
        ASSERT_EQ(t.seen.size(), 2u);
        const tracker::FrameSet &set = *t.seen.back();
        // Frames 0 and 1 are the images as given, 2 and 3 their rectified copies. The order
        // matters to code that uses indices: `sourceIndex` leads from copy 2 back to 0 and from
        // copy 3 back to 1.
        ASSERT_EQ(set.frames.size(), 4u);
        EXPECT_FALSE(set.frames[0]->undistorted);
        EXPECT_TRUE(set.frames[2]->undistorted && set.frames[3]->undistorted);
        EXPECT_EQ(set.frames[2]->sourceIndex, 0);
        EXPECT_EQ(set.frames[3]->sourceIndex, 1);
        // Here the matrix sits on the first rectified copy, at index 2; in the block above, where
        // the input itself is rectified, it sits at index 0.
        EXPECT_FALSE(set.frames[2]->disparityToDepth.isZero(0));
    }
}

// Frames declared rectified are marked so before anything else and are not
// held to the calibrated size (their camera is the rectified one); frames
// that are not declared so still are.
TEST(VioFrameInputs, FramesDeclaredRectifiedAreMarkedAndNotHeldToTheCalibratedSize) {
    std::vector<std::uint8_t> pixels(320 * 200, 50);
    {
        Tapped t("useStereo: true\nalreadyRectified: true");
        t.vio->addFrameStereo(0.1, 320, 200, pixels.data(), pixels.data(), ColorFormat::GRAY, 0);
        ASSERT_EQ(t.seen.size(), 1u);
        for (const auto &frame : t.seen[0]->frames) EXPECT_TRUE(frame->undistorted);
        // The frame keeps its own width: it is neither scaled up to the calibrated 640 nor
        // refused.
        EXPECT_EQ(t.seen[0]->frames[0]->getWidth(), 320);
    }
    // The same 320x200 pair without `alreadyRectified`. The error names camera 0 and the width,
    // the first mismatch found, and the frame set must not reach the tap.
    Tapped t("useStereo: true");
    EXPECT_EQ(test::errorText([&] {
        t.vio->addFrameStereo(0.1, 320, 200, pixels.data(), pixels.data(), ColorFormat::GRAY, 0);
    }),
        "Kelvaro error: Camera #0 frame resolution 320x200 does not match scaled calibration.json inputWidth: 640.");
    EXPECT_TRUE(t.seen.empty());
}

// `useFisheyeModel` reaches the frames' cameras: Kannala-Brandt, from a
// pinhole calibration.
TEST(VioFrameInputs, FisheyeSwitchGivesTheFramesKannalaBrandtCameras) {
    std::vector<std::uint8_t> pixels(640 * 400, 50);
    for (const bool fisheye : {false, true}) {
        // Only the switch differs between the two rounds. The calibration is the same pinhole one,
        // so a change of the camera model can come from nothing else.
        Tapped t(std::string("useStereo: false\nuseFisheyeModel: ") + (fisheye ? "true" : "false"));
        t.vio->addFrameMono(0.1, 640, 400, pixels.data(), ColorFormat::GRAY, 0);
        ASSERT_EQ(t.seen.size(), 1u);
        EXPECT_EQ(t.seen[0]->frames[0]->camera->getParameters().model, fisheye ? 1 : 0);
    }
}

// An RGB-D pair through a lens with `undistortImages`: the colour image is
// undistorted and the registered depth map with it, so the pair the depth
// frame is made from is (undistorted image, resampled depth) and depth is
// read at the right pixel. The depth map is of a tilted plane, where reading
// it at the distorted pixel gives the wrong distance.
TEST(VioFrameInputs, RgbdDepthThroughALensIsReadAtTheUndistortedPixels) {
    // One lens written in two forms: `model` is the name that goes into the calibration JSON,
    // `number` the value for the camera the test builds itself. Both must mean the same model, or
    // the depth map is drawn through another lens than the session uses.
    struct LensCase {
        const char *model;
        double focalLength;
        std::vector<double> coefficients;
        int number;
    };
    const std::vector<LensCase> lenses = {
        {"brown-conrady", 400.0, {-0.28, 0.07, 4e-4, -3e-4, 0.0, 0.0, 0.0, 0.0},
            static_cast<int>(tracker::CameraModel::BROWN_CONRADY)},
        {"kannala-brandt4", 250.0, {0.05, -0.01, 0.002, 0.0}, static_cast<int>(tracker::CameraModel::KANNALA_BRANDT)},
    };
    constexpr int W = 640, H = 400;
    constexpr double DEPTH_SCALE = 0.001; // metres per raw unit
    // Points X of the plane satisfy normal.dot(X) = 1.5 with the camera centre as origin. The x
    // and y parts tilt it, so that depth changes from pixel to pixel and a lookup at a shifted
    // pixel shows up as an error.
    const Eigen::Vector3d normal = Eigen::Vector3d(0.4, 0.1, 1.0).normalized();
    constexpr double PLANE_DISTANCE = 1.5; // metres from the camera centre
    for (const LensCase &lens : lenses) {
        SCOPED_TRACE(lens.model);
        tracker::CameraModelParameters p;
        p.model = lens.number;
        p.focalLengthX = p.focalLengthY = lens.focalLength;
        // The principal point is not written into the JSON below, unlike the focal lengths and
        // coefficients. These two values therefore have to agree with the defaults of
        // `PinholeIntrinsics` for both cameras to match.
        p.principalPointX = 319.5;
        p.principalPointY = 199.5;
        p.distortionCoefficients = lens.coefficients;
        const auto camera = tracker::Camera::build(p, W, H);
        nlohmann::json calibration = nlohmann::json::parse(pinholeCalibrationJson(std::vector<PinholeIntrinsics>(2),
            std::vector<Eigen::Matrix4d>(2, imuToCameraTransform())));
        // The lens goes into both calibrated cameras, since the session runs with `useStereo` on
        // and the calibration has two.
        for (nlohmann::json &c : calibration["cameras"]) {
            c["model"] = lens.model;
            c["focalLengthX"] = c["focalLengthY"] = lens.focalLength;
            c["distortionCoefficients"] = lens.coefficients;
        }
        std::unique_ptr<Vio> vio = Vio::builder()
                                       .setCalibrationJSON(calibration.dump())
                                       .setConfigurationYAML("useStereo: true\nundistortImages: true")
                                       .build();
        std::vector<std::shared_ptr<const tracker::FrameSet>> seen;
        dynamic_cast<api::InternalAPI &>(*vio).setFrameSetCallback(
            [&](std::shared_ptr<const tracker::FrameSet> frameSet) { seen.push_back(frameSet); });

        // Starts at 0, which stands for no depth: pixels that the loop skips keep it and are
        // passed over again when the distances are read.
        cv::Mat depth(H, W, CV_16UC1, cv::Scalar(0));
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                Eigen::Vector3d ray;
                // Skips pixels without a ray and rays that run along the plane or away from it,
                // which also keeps the division below from a zero divisor.
                if (!camera->pixelToRay(Eigen::Vector2d(x, y), ray) || normal.dot(ray) <= 0) continue;
                // Scaling by distance over dot product puts the point on the plane whatever the
                // length of `ray` is.
                const Eigen::Vector3d point = ray * (PLANE_DISTANCE / normal.dot(ray));
                // The map holds depth along the optical axis, not distance along the ray. Near the
                // image centre the ray is about (0, 0, 1) and the z part of the normal is 1 /
                // sqrt(1.17), so z is about 1.5 * 1.0817 = 1.622 m, stored as 1622.
                depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(std::lround(point.z() / DEPTH_SCALE));
            }
        }
        cv::Mat colour(H, W, CV_8UC1);
        cv::randu(colour, 0, 255);
        for (int k = 0; k < 2; ++k) {
            // A Mat that allocates its own memory has no gaps between rows, so `data` can be
            // passed as one packed block of W x H pixels.
            vio->addFrameRGBD(0.1 * (k + 1), W, H, colour.data, depth.data, ColorFormat::GRAY, ColorFormat::GRAY16,
                DEPTH_SCALE, k);
        }
        ASSERT_EQ(seen.size(), 2u);
        const tracker::FrameSet &set = *seen.back();
        // Index 0 is the colour image as given, 1 the depth map and 2 the undistorted colour image
        // that is appended after them.
        ASSERT_EQ(set.frames.size(), 3u);
        // The pair names image 2 and depth map 1, not the distorted image 0. The outer parentheses
        // keep the macro from splitting its arguments at the comma inside the braces.
        EXPECT_EQ(set.config->getSecondDepthPair(), (tracker::FrameSetConfig::DepthPair{2, 1}));
        const tracker::FrameImpl &image = *set.frames[2];
        const tracker::FrameImpl &map = *set.frames[1];
        ASSERT_TRUE(image.undistorted);
        // The map must share the camera object of the undistorted image; this is what makes one
        // pixel position valid in both.
        EXPECT_EQ(map.camera, image.camera);
        ASSERT_NE(map.depthFrame, nullptr);
        std::vector<double> errors;
        // Samples a grid that keeps 40 pixels off the border: 16 rows by 28 columns, 448 positions
        // at most. More than 200 must give a distance, so the error limits cannot pass on a
        // handful of samples.
        for (int y = 40; y < H - 40; y += 20) {
            for (int x = 40; x < W - 40; x += 20) {
                Eigen::Vector3d ray;
                if (!image.camera->pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
                const float distance = map.depthFrame->getDistance(static_cast<float>(x), static_cast<float>(y));
                if (distance <= 0) continue;
                // `getDistance` is compared as a length along the ray, so the ray has to be of
                // unit length here, unlike where the plane was drawn.
                const double truth = PLANE_DISTANCE / normal.dot(ray.normalized());
                errors.push_back(std::abs(distance - truth) / truth);
            }
        }
        ASSERT_GT(errors.size(), 200u);
        std::sort(errors.begin(), errors.end());
        // Limits the median and the 90th percentile, not the maximum, so a few bad samples do not
        // fail the test. With 448 errors these are the sorted entries 224 and 403.
        EXPECT_LT(errors[errors.size() / 2], 0.02);
        EXPECT_LT(errors[errors.size() * 9 / 10], 0.05);
    }
}

// A frame the tracker cannot take is refused at the call, before anything
// changes: the next valid frame is processed as if the bad one never came,
// with the same frame-set configuration and the same cameras.
TEST(VioFrameInputs, UnusableFramesAreRefusedBeforeAnythingChanges) {
    struct BadFrame {
        const char *name;
        int width;
        int height;
        ColorFormat format;
        std::string error; // after "Kelvaro error: <input>: "
        // Lies between the tags 0 and 1 fed before and 3 fed after. Only the negative-tag case
        // replaces it, so in the other cases the tag is not what is wrong.
        int tag = 2;
    };
    const std::string eightBit = "use 8-bit pixels: GRAY, RGB, RGBA, BGR, BGRA or YUYV";
    const std::vector<BadFrame> badFrames = {
        {"smaller", 320, 200, ColorFormat::GRAY,
            "frame 0 is 320x200, but its camera's frames are 640x400 (the size cannot change during a session)"},
        {"16-bit", 640, 400, ColorFormat::GRAY16,
            "color format GRAY16 is not supported for camera images (frame 0); " + eightBit},
        {"float", 640, 400, ColorFormat::GRAY32F,
            "color format GRAY32F is not supported for camera images (frame 0); " + eightBit},
        {"encoded", 640, 400, ColorFormat::H264,
            "color format H264 is not supported for camera images (frame 0); " + eightBit},
        {"no width", 0, 400, ColorFormat::GRAY, "invalid image size 0x400"},
        {"negative tag", 640, 400, ColorFormat::GRAY, "negative tag -3 (tags are 0 or more)", -3},
    };
    using Feed = std::function<void(Vio &, double time, int width, int height, ColorFormat format, int tag)>;
    // Gives the five calls one common signature, so that the loop can send good and bad frames
    // through each of them. `name` is also the call's name in the expected error text.
    struct Input {
        const char *name;
        const char *yaml;
        Feed feed;
    };
    std::vector<float> pixels(640 * 400 * 4, 1.0f); // enough for every format above
    std::uint8_t *data = reinterpret_cast<std::uint8_t *>(pixels.data());
    std::vector<InputFrame> frames(2);
    const std::vector<Input> inputs = {
        {"addFrameMono", "useStereo: false",
            [&](Vio &vio, double t, int w, int h, ColorFormat f, int tag) { vio.addFrameMono(t, w, h, data, f, tag); }},
        {"addFrameStereo", "useStereo: true",
            [&](Vio &vio, double t, int w, int h, ColorFormat f, int tag) {
                vio.addFrameStereo(t, w, h, data, data, f, tag);
            }},
        {"addFrameSet", "useStereo: true",
            [&](Vio &vio, double t, int w, int h, ColorFormat f, int tag) {
                // Filled again on each call, because good and bad frames go through the same two
                // entries. Both are bad in the same way, and the error is expected to name frame
                // 0.
                for (InputFrame &frame : frames) {
                    frame.data = data;
                    frame.width = w;
                    frame.height = h;
                    frame.colorFormat = f;
                }
                InputFrameSet set;
                set.frames = frames.data();
                set.frameCount = 2;
                set.time = t;
                set.tag = tag;
                vio.addFrameSet(&set);
            }},
        // The colour slot of an RGB-D pair and the image of pre-tracked
        // features are camera images too.
        {"addFrameRGBD", "useStereo: true",
            [&](Vio &vio, double t, int w, int h, ColorFormat f, int tag) {
                // Only the colour format varies; the depth slot stays GRAY16 with a valid scale,
                // so a refusal can only be about the colour image, the size or the tag.
                vio.addFrameRGBD(t, w, h, data, data, f, ColorFormat::GRAY16, 0.001, tag);
            }},
        {"addFrameMonoFeaturesWithImage", "useStereo: false",
            [&](Vio &vio, double t, int w, int h, ColorFormat f, int tag) {
                // A null feature list is accepted together with a count of 0, so the image is the
                // only thing that can be refused here.
                vio.addFrameMonoFeaturesWithImage(t, w, h, nullptr, 0, data, f, tag);
            }},
    };
    // In the second round the calibration has no size and the first good frame sets it to 640x400.
    // The 320x200 frame is then refused with the text from the table instead of the calibration's.
    for (bool calibratedSizes : {true, false}) {
        for (const Input &input : inputs) {
            for (const BadFrame &bad : badFrames) {
                // Encoded video in a frame set is recorded only, never refused.
                if (bad.format == ColorFormat::H264 && std::string(input.name) == "addFrameSet") continue;
                SCOPED_TRACE(std::string(input.name) + ", " + bad.name
                    + (calibratedSizes ? ", calibrated size" : ", size of the first frame"));
                // A new session for each combination, so a bad frame cannot affect the next case.
                // Five inputs with six bad frames and two size modes, less the two skipped, make
                // 58 sessions.
                Tapped t(input.yaml, 2, calibratedSizes);
                // The second frame set has the configuration of every later one.
                input.feed(*t.vio, 0.1, 640, 400, ColorFormat::GRAY, 0);
                input.feed(*t.vio, 0.15, 640, 400, ColorFormat::GRAY, 1);
                // A calibration that gives the size names it first.
                const std::string expected = calibratedSizes && bad.width == 320
                    ? "Kelvaro error: Camera #0 frame resolution 320x200 does not match scaled calibration.json "
                      "inputWidth: 640."
                    : std::string("Kelvaro error: ") + input.name + ": " + bad.error;
                EXPECT_EQ(test::errorText<std::runtime_error>(
                              [&] { input.feed(*t.vio, 0.2, bad.width, bad.height, bad.format, bad.tag); }),
                    expected);
                input.feed(*t.vio, 0.3, 640, 400, ColorFormat::GRAY, 3);
                // The tags 0, 1 and 3 have arrived. A bad frame that slipped through would make
                // four sets, or put its own tag in the third place.
                ASSERT_EQ(t.seen.size(), 3u);
                EXPECT_EQ(t.seen[2]->number, 3);
                // Pointer comparison: the configuration and the camera must be the very same
                // objects as before, not equal ones built anew after the refusal.
                EXPECT_EQ(t.seen[2]->config, t.seen[1]->config);
                EXPECT_EQ(t.seen[2]->frames[0]->camera, t.seen[1]->frames[0]->camera);
            }
        }
    }
}

// Frame sets with nothing to track (no image and no features) still go on,
// and the odometry gives no output for them; a run of them is said once, at
// the 1st, 10th, 100th ... run, naming the first frame set of the run.
TEST(VioFrameInputs, RunsOfFrameSetsWithNothingToTrackAreWarnedOnce) {
    using Feed = std::function<void(Vio &, double time, int tag)>;
    // Has a size but its `data` is left unset, which makes it a frame set with a frame and no
    // pixels.
    std::vector<InputFrame> blank(1);
    blank[0].width = 640;
    blank[0].height = 400;
    const std::vector<std::pair<const char *, Feed>> empties = {
        {"mono features, none",
            [](Vio &vio, double t, int tag) { vio.addFrameMonoFeatures(t, 640, 400, nullptr, 0, tag); }},
        {"frame set without pixels",
            [&](Vio &vio, double t, int tag) {
                InputFrameSet set;
                set.frames = blank.data();
                set.frameCount = 1;
                set.time = t;
                set.tag = tag;
                vio.addFrameSet(&set);
            }},
    };
    std::vector<std::uint8_t> pixels(640 * 400, 100);
    const std::string warning = "Kelvaro WARN: Frame set at ";
    for (const auto &empty : empties) {
        SCOPED_TRACE(empty.first);
        // The warnings are read as soon as the capture ends, with no wait, so the frame sets have
        // to be worked off by then.
        Tapped t("useStereo: false\nvioThread: false");
        int tag = 0;
        testing::internal::CaptureStderr();
        // A run is two empty frame sets, closed by one frame with an image. Without that frame all
        // empty sets would form a single run, and the count could not reach 10.
        for (int run = 0; run < 12; ++run) {
            // Time is worked out from the tag, so it keeps rising across the runs: tag 0 is at 0.1
            // s and tag 27 at 2.8 s.
            for (int k = 0; k < 2; ++k, ++tag) empty.second(*t.vio, 0.1 * (tag + 1), tag);
            t.vio->addFrameMono(0.1 * (tag + 1), 640, 400, pixels.data(), ColorFormat::GRAY, tag);
            ++tag;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        std::vector<std::string> warnings;
        // Cuts each warning out from its start to the end of its line. Searching on from `at + 1`
        // keeps the loop from finding the same one again.
        for (std::size_t at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) {
            warnings.push_back(err.substr(at, err.find('\n', at) - at));
        }
        // Twelve runs pass the 1st and the 10th but not the 100th, hence two warnings and not 12
        // or 24.
        ASSERT_EQ(warnings.size(), 2u) << err;
        EXPECT_EQ(warnings[0], "Kelvaro WARN: Frame set at 0.100000 s (tag 0) has no image and no features to track: "
                               "the odometry gives no output for it and the like frame sets after it (runs of such "
                               "frame sets: 1)");
        // Each run takes three tags, so the tenth starts at 9 * 3 = 27. The warning names that
        // first set of the run, not the second one with tag 28.
        EXPECT_NE(warnings[1].find("at 2.800000 s (tag 27)"), std::string::npos) << warnings[1];
        EXPECT_NE(warnings[1].find("(runs of such frame sets: 10)"), std::string::npos) << warnings[1];
        // 12 runs of 3 sets: the empty ones reach the tap as well and are not dropped on the way.
        EXPECT_EQ(t.seen.size(), 36u);
    }
}

} // namespace vio_frame_inputs
} // namespace test
} // namespace kelvaro
