// Calibration recordings whose video a burst of random bytes damaged, as
// disks and killed recorders damage them, in a lossless and in a lossy
// video: every image the calibration reads is its own frame's, the frames
// the damage lost or spoiled are left out and named in one warning, and the
// camera-IMU calibration stays as it is without the damage.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "camcalib/io/dataset_io.hpp"
#include "kelvaro/calibration/calibration.hpp"
#include "support/sample_recording.hpp"
#include "util/temp_dir.hpp"

namespace damaged_video_test {

using nlohmann::json;

// How far the calibration of a damaged recording may move from that of the
// undamaged one (both recover the truth to about these sizes).
constexpr double ROTATION_TOLERANCE_DEGREES = 0.2;
constexpr double TRANSLATION_TOLERANCE_METRES = 0.01;
constexpr double TIME_SHIFT_TOLERANCE_SECONDS = 0.002;
constexpr double FOCAL_LENGTH_TOLERANCE = 0.005; // relative

// The camera calibration of one run: imuToCamera, time shift, focal length.
struct CameraResult {
    json imuToCamera;
    double timeShift = 0;
    double focalLength = 0;
};

// Camera and camera-IMU calibration of a recording folder, with the camera
// time shift estimated.
CameraResult calibrate(const std::string &folder) {
    kelvaro::calibration::Args args;
    args.dataset_path = folder;
    args.cam_model = "pinhole";
    args.pattern_type = "aprilgrid-6x6";
    args.tag_size = 0.05f;
    args.opt_cam_time_offset = true;
    testing::internal::CaptureStdout();
    const std::string text = kelvaro::calibration::run(args);
    testing::internal::GetCapturedStdout();
    const json camera = json::parse(text).at("calibration").at("cameras").at(0);
    return {camera.at("imuToCamera"), camera.at("imuToCameraShiftSeconds").get<double>(),
        camera.at("focalLengthX").get<double>()};
}

std::shared_ptr<camcalib::VioDataset> load(const std::string &folder) {
    camcalib::LoadDatasetArgs args;
    args.datasetPath = folder;
    return camcalib::loadDataset(args);
}

// An AprilTag sweep of 6 s at 10 Hz with a 200 Hz IMU, the camera clock
// 20 ms ahead and the camera turned off the axes; its frame times, images
// and calibration.
struct Recording {
    kelvaro_test::TempDir dir;
    std::string folder;
    std::vector<int64_t> times;
    std::vector<std::shared_ptr<camcalib::ImageU16>> images;
    CameraResult result;
};

const Recording &recording(bool lossless) {
    static std::unique_ptr<Recording> made[2];
    std::unique_ptr<Recording> &slot = made[lossless ? 1 : 0];
    if (slot) return *slot;
    slot.reset(new Recording());
    kelvaro::test::SampleRecordingOptions o;
    o.cameras = kelvaro::test::SampleCameras::mono;
    o.target = kelvaro::test::SampleTarget::aprilgrid;
    o.frameRate = 10;
    o.duration = 6;
    o.lossless = lossless;
    // A lossy video's damage spoils one group of frames, as in long recordings.
    o.keyframeInterval = lossless ? 0 : 10;
    o.targetWander = 0.35;
    o.gyroscopeBiasRandomWalk = 0;
    o.accelerometerBiasRandomWalk = 0;
    o.cameraTimeOffset = 0.02;
    o.cameraMisalignment = Eigen::Vector3d(0.02, -0.01, 0.015);
    slot->folder = slot->dir / "recording";
    kelvaro::test::generateSampleRecording(slot->folder, o);
    const auto dataset = load(slot->folder);
    slot->times = dataset->frameTimestamps();
    for (int64_t t : slot->times) slot->images.push_back(dataset->imagesAt(t).at(0).img);
    slot->result = calibrate(slot->folder);
    return *slot;
}

// 64 KiB of random bytes over the video at `fraction` of its length.
void burst(const std::string &video, double fraction) {
    std::fstream file(video, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(file.tellg());
    const std::size_t start = static_cast<std::size_t>(double(size) * fraction);
    const std::size_t length = std::min<std::size_t>(65536, size - start);
    std::mt19937 random(1);
    std::vector<char> bytes(length);
    for (char &byte : bytes) byte = static_cast<char>(random() & 0xff);
    file.seekp(static_cast<std::streamoff>(start));
    file.write(bytes.data(), static_cast<std::streamsize>(length));
}

bool samePixels(const camcalib::ImageU16 &a, const camcalib::ImageU16 &b) {
    return a.w == b.w && a.h == b.h && std::memcmp(a.data(), b.data(), a.w * a.h * sizeof(uint16_t)) == 0;
}

double rotationDegrees(const json &a, const json &b) {
    double trace = 0; // of Aᵀ B over the rotation blocks
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) trace += a[i][k].get<double>() * b[i][k].get<double>();
    }
    return std::acos(std::max(-1.0, std::min(1.0, (trace - 1) / 2))) * 180 / M_PI;
}

TEST(DamagedCalibrationVideo, EveryImageIsItsOwnFramesAndTheCalibrationHolds) {
    struct Case {
        const char *name;
        bool lossless;
        double fraction;
    };
    // Lossless: at 30 % a frame is lost and the next ones until a key frame
    // decode into garbage; at 60 % a whole stretch is lost. Lossy: the
    // damaged frame is concealed with parts of others, the rest of its
    // group is lost.
    const Case cases[] = {
        {"lossless video, burst at 30 %", true, 0.3},
        {"lossless video, burst at 60 %", true, 0.6},
        {"lossy video, burst at 30 %", false, 0.3},
        {"lossy video, burst at 60 %", false, 0.6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Recording &undamaged = recording(c.lossless);
        kelvaro_test::TempDir dir;
        const std::string folder = dir / "recording";
        std::filesystem::copy(undamaged.folder, folder, std::filesystem::copy_options::recursive);
        const std::string video = folder + "/data.mkv";
        burst(video, c.fraction);

        // Image by image against the undamaged video: the same pixels, or
        // no image at all.
        testing::internal::CaptureStderr();
        const auto damaged = load(folder);
        ASSERT_EQ(damaged->frameTimestamps(), undamaged.times);
        std::size_t missing = 0;
        for (std::size_t i = 0; i < undamaged.times.size(); ++i) {
            const std::vector<camcalib::DatasetImage> images = damaged->imagesAt(undamaged.times[i]);
            ASSERT_EQ(images.size(), 1u) << "frame " << i;
            ASSERT_TRUE(undamaged.images[i]);
            if (!images[0].img) {
                ++missing;
                continue;
            }
            EXPECT_TRUE(samePixels(*images[0].img, *undamaged.images[i])) << "frame " << i << " has another image";
        }
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_GE(missing, 1u);
        EXPECT_LE(missing, 15u) << "more than the damaged stretch is left out";
        const std::string warning = "Kelvaro WARN: Video frames lost or damaged (their image sets are used without "
                                    "them): "
            + std::to_string(missing) + " of camera #0 in `" + video + "` (the first is its frame ";
        EXPECT_NE(warnings.find(warning), std::string::npos) << warnings;
        EXPECT_EQ(warnings.find("ended after"), std::string::npos) << warnings;

        testing::internal::CaptureStderr();
        const CameraResult result = calibrate(folder);
        testing::internal::GetCapturedStderr();
        EXPECT_LT(rotationDegrees(result.imuToCamera, undamaged.result.imuToCamera), ROTATION_TOLERANCE_DEGREES);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(result.imuToCamera[i][3].get<double>(), undamaged.result.imuToCamera[i][3].get<double>(),
                TRANSLATION_TOLERANCE_METRES);
        }
        EXPECT_NEAR(result.timeShift, undamaged.result.timeShift, TIME_SHIFT_TOLERANCE_SECONDS);
        EXPECT_NEAR(result.focalLength, undamaged.result.focalLength,
            FOCAL_LENGTH_TOLERANCE * undamaged.result.focalLength);
    }
}

} // namespace damaged_video_test
