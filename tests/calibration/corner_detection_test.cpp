// Corner detection over whole datasets: how many of the visible corners of
// rendered calibration recordings are found with their right ids and how
// close to the true projection, the progress and failure lines, and a
// dataset failing midway (rethrown on the caller, workers stopped).

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camcalib/calibration/corner_detection.hpp"
#include "blank_dataset.hpp"
#include "support/sample_recording.hpp"
#include "util/temp_dir.hpp"

namespace corner_detection_test {

using namespace kelvaro::test;

struct AccuracyCase {
    SampleTarget target;
    SampleLens lens;
    double foundFraction;  // of the visible corners, found with their ids
    double p95Pixels;      // 95 % of the found corners lie this close to the truth
    double beyondOnePixel; // largest fraction of found corners beyond 1 px
};

struct Measured {
    int visible = 0;    // corners to find: fully visible tags or boards, tilt below 45°
    int foundVisible = 0;
    int found = 0;
    int beyondOnePixel = 0;
    std::vector<double> errors;
};

// Grey 640x480 frames in a lossless stream, so that the figures measure the
// detector and not the video codec.
Measured measure(SampleTarget target, SampleLens lens) {
    kelvaro_test::TempDir dir;
    SampleRecordingOptions o;
    o.cameras = SampleCameras::mono;
    o.lens = lens;
    o.target = target;
    o.width = 640;
    o.height = 480;
    o.lossless = true;
    o.frameRate = 2;
    o.duration = 10;
    o.supersampling = 4;
    o.imageNoise = 1.0;
    generateSampleRecording(dir.path(), o);
    const SampleCalibrationTruth truth(o);
    camcalib::LoadDatasetArgs args;
    args.datasetPath = dir.path();
    const auto dataset = camcalib::loadDataset(args);
    const camcalib::CalibrationPattern pattern(truth.target().definitionJson());
    camcalib::CornerMap corners, rejected;
    testing::internal::CaptureStdout();
    camcalib::detectDatasetCorners(*dataset, pattern, corners, rejected);
    testing::internal::GetCapturedStdout();

    // Corners closer than this to the border are not expected to be found.
    constexpr double BORDER = 8;
    const int group = target == SampleTarget::aprilgrid ? 4 : int(pattern.corner_pos_3d.size());
    Measured m;
    const std::vector<int64_t> &times = dataset->frameTimestamps();
    EXPECT_EQ(int(times.size()), truth.frameCount());
    for (std::size_t k = 0; k < times.size(); ++k) {
        std::vector<Eigen::Vector2d> pixels;
        std::vector<bool> valid;
        truth.cornerPixels(int(k), 0, pixels, valid);
        const camcalib::DetectedCorners &d = corners.at({times[k], 0});
        std::vector<bool> foundIds(pixels.size(), false);
        for (std::size_t i = 0; i < d.corners.size(); ++i) {
            const double error = (d.corners[i] - pixels[std::size_t(d.corner_ids[i])]).norm();
            ++m.found;
            m.errors.push_back(error);
            if (error > 1.0) ++m.beyondOnePixel;
            else foundIds[std::size_t(d.corner_ids[i])] = true;
        }
        if (truth.viewTilt(int(k), 0) * 180 / M_PI >= 45) continue;
        // A tag (or the board) counts only when all its corners are inside.
        for (std::size_t first = 0; first < pixels.size(); first += std::size_t(group)) {
            bool inside = true;
            for (std::size_t i = first; i < first + std::size_t(group); ++i) {
                inside = inside && valid[i] && pixels[i].x() >= BORDER && pixels[i].y() >= BORDER
                    && pixels[i].x() <= 639 - BORDER && pixels[i].y() <= 479 - BORDER;
            }
            if (!inside) continue;
            for (std::size_t i = first; i < first + std::size_t(group); ++i) {
                ++m.visible;
                if (foundIds[i]) ++m.foundVisible;
            }
        }
    }
    std::sort(m.errors.begin(), m.errors.end());
    return m;
}

// The grids are printed as people print them: AprilTag grids with a black
// square at every tag corner. Checkerboard corners land within 0.15 px and
// tag corners within 0.3 px; a few tags seen through the fisheye lens near
// the image border are missed (98.7 % found) and a few of their corners
// land up to a few pixels off.
TEST(CornerDetection, RenderedRecordings) {
    const std::vector<AccuracyCase> cases = {
        {SampleTarget::checkerboard, SampleLens::radialTangential, 0.99, 0.15, 0.0},
        {SampleTarget::checkerboard, SampleLens::fisheye, 0.99, 0.15, 0.0},
        {SampleTarget::aprilgrid, SampleLens::radialTangential, 0.99, 0.3, 0.001},
        {SampleTarget::aprilgrid, SampleLens::fisheye, 0.98, 0.3, 0.004},
    };
    for (const AccuracyCase &c : cases) {
        SCOPED_TRACE(std::string(sampleTargetName(c.target)) + " " + sampleLensName(c.lens));
        const Measured m = measure(c.target, c.lens);
        ASSERT_GT(m.visible, 500);
        EXPECT_GE(m.foundVisible, c.foundFraction * m.visible) << m.foundVisible << " of " << m.visible;
        ASSERT_FALSE(m.errors.empty());
        EXPECT_LE(m.errors[m.errors.size() * 95 / 100], c.p95Pixels);
        EXPECT_LE(m.beyondOnePixel, c.beyondOnePixel * m.found) << m.beyondOnePixel << " of " << m.found;
    }
}

const std::string CHECKERBOARD =
    R"({"kind": "checkerboard", "targetCols": 7, "targetRows": 10, "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03})";

TEST(CornerDetection, ProgressAndFailureLines) {
    calibration_test::BlankDataset dataset(250, 1, -1);
    const camcalib::CalibrationPattern pattern(CHECKERBOARD);
    camcalib::CornerMap corners = {{{1, 1}, {}}}, rejected;
    testing::internal::CaptureStdout();
    camcalib::detectDatasetCorners(dataset, pattern, corners, rejected);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\rCorner detection progress 0%"), std::string::npos) << out;  // frame 1
    EXPECT_NE(out.find("\rCorner detection progress 40%"), std::string::npos) << out; // frame 101
    EXPECT_NE(out.find("\rCorner detection progress 80%"), std::string::npos) << out; // frame 201
    EXPECT_NE(out.find("Failed detections 250/250.\n"), std::string::npos) << out;
    EXPECT_EQ(corners.size(), 250u); // the earlier content is gone
    EXPECT_EQ(rejected.size(), 250u);
}

TEST(CornerDetection, DatasetFailureReachesTheCaller) {
    calibration_test::BlankDataset dataset(100, 2, 37);
    const camcalib::CalibrationPattern pattern(CHECKERBOARD);
    camcalib::CornerMap corners, rejected;
    testing::internal::CaptureStdout();
    EXPECT_THROW(camcalib::detectDatasetCorners(dataset, pattern, corners, rejected), std::runtime_error);
    testing::internal::GetCapturedStdout();
    // The run can be repeated: no worker of the failed one is left behind.
    calibration_test::BlankDataset whole(10, 2, -1);
    testing::internal::CaptureStdout();
    camcalib::detectDatasetCorners(whole, pattern, corners, rejected);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed detections 20/20."), std::string::npos);
}

} // namespace corner_detection_test
