// Camera images a few pixels high or wide, as a wrong region of interest or
// a wrong calibration delivers them: the shared walk cut to a strip of rows
// (its calibration moved to match, or left as it was) or shrunk whole. The
// tracker cannot follow features in an image less than two optical-flow
// windows wide or high; such frames are refused with an error naming the camera and the
// size, and no output claims TRACKING from them.

#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "rendered_vio_run.hpp"

namespace kelvaro {
namespace test {
namespace small_image {

using namespace rendered_run;

struct SmallImage {
    const char *name;
    cv::Size size;
    bool calibrated; // the calibration describes the small image
    bool strip;      // rows around the middle of the rendered image, else the image shrunk whole
    bool refused;
};

TEST(SmallImage, ImagesSmallerThanTheFlowWindowAreRefused) {
    const std::vector<SmallImage> table = {
        {"640x7 strip, calibration of 640x400", {640, 7}, false, true, true},
        {"640x9 strip, calibration of 640x400", {640, 9}, false, true, true},
        {"640x9 strip, calibrated", {640, 9}, true, true, true},
        {"7x5 image, calibrated", {7, 5}, true, false, true},
        // Above the window but below two: tracks slid along the strip and
        // the outputs claimed TRACKING up to metres off before LOST.
        {"640x13 strip, calibrated", {640, 13}, true, true, true},
        {"640x16 strip, calibrated", {640, 16}, true, true, true},
        {"640x18 strip, calibrated", {640, 18}, true, true, true},
        {"21x13 image, calibrated", {21, 13}, true, false, true},
        {"640x32 strip, calibrated", {640, 32}, true, true, false},
    };
    RenderedSequence &rendered = renderedSequence();
    const SyntheticSequence &sequence = rendered.sequence;
    for (const SmallImage &row : table) {
        SCOPED_TRACE(row.name);
        const int top = 200 - row.size.height / 2;
        nlohmann::json calibration = nlohmann::json::parse(sequence.calibrationJson());
        if (row.calibrated) {
            const double scale = row.strip ? 1.0 : row.size.width / 640.0;
            for (nlohmann::json &camera : calibration["cameras"]) {
                camera["imageWidth"] = row.size.width;
                camera["imageHeight"] = row.size.height;
                camera["focalLengthX"] = camera["focalLengthX"].get<double>() * scale;
                camera["focalLengthY"] = camera["focalLengthY"].get<double>() * scale;
                camera["principalPointX"] = row.strip ? camera["principalPointX"].get<double>() : (row.size.width - 1) / 2.0;
                camera["principalPointY"] = row.strip ? camera["principalPointY"].get<double>() - top
                                                      : (row.size.height - 1) / 2.0;
            }
        }
        std::unique_ptr<Vio> vio = Vio::builder()
                                       .setConfigurationYAML("vioThread: false\npollVioOutputs: true\noutputAlways: true\n")
                                       .setCalibrationJSON(calibration.dump())
                                       .build();
        std::vector<std::string> errors;
        int outputs = 0, trackingOutputs = 0;
        std::vector<cv::Mat> images(2);
        auto input = [&](const std::function<void()> &call) {
            try {
                call();
            } catch (const std::exception &e) {
                errors.push_back(e.what());
            }
            while (std::shared_ptr<const VioOutput> out = vio->getOutput()) {
                ++outputs;
                trackingOutputs += out->status == TrackingStatus::TRACKING;
            }
        };
        sequence.play(
            -1,
            [&](const ImuSample &s) {
                input([&] {
                    vio->addGyro(s.time, toApi(s.gyroscope));
                    vio->addAcc(s.time, toApi(s.accelerometer));
                });
            },
            [&](int k) {
                for (int i = 0; i < 2; ++i) {
                    const cv::Mat &full = rendered.images[k][i];
                    if (row.strip) {
                        images[i] = full.rowRange(top, top + row.size.height).clone();
                    } else {
                        cv::resize(full, images[i], row.size, 0, 0, cv::INTER_AREA);
                    }
                }
                input([&] {
                    vio->addFrameStereo(sequence.frameTime(k), row.size.width, row.size.height, images[0].data,
                        images[1].data, ColorFormat::GRAY, k);
                });
            });
        vio.reset();
        if (row.refused) {
            EXPECT_EQ(errors.size(), static_cast<std::size_t>(sequence.frameCount()));
            EXPECT_EQ(trackingOutputs, 0);
            const std::string size = std::to_string(row.size.width) + "x" + std::to_string(row.size.height);
            for (const std::string &error : errors) {
                EXPECT_NE(error.find("camera #0 image of " + size + " pixels is too small to track"), std::string::npos)
                    << error;
            }
        } else {
            EXPECT_TRUE(errors.empty()) << errors.front();
            EXPECT_GT(trackingOutputs, outputs / 2);
        }
    }
}

} // namespace small_image
} // namespace test
} // namespace kelvaro
