// The camera calibration: one pose-optimisation step for 100 and 400 images
// of 70 corners, the whole visual calibration of a rendered checkerboard
// recording (corner detection included), and the whole camera-IMU
// calibration of a minute of a rendered stereo AprilTag sweep with its
// accuracy.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "calibration/synthetic_rig.hpp"
#include "kelvaro/calibration/calibration.hpp"
#include "support/sample_recording.hpp"
#include "util/temp_dir.hpp"

namespace {

// Times repeated steps on one optimizer that is loaded and disturbed before the loop and never
// reset, so each iteration starts from whatever the step before left. The benchmark argument is
// the image count handed to the rig.
void posesOptimizationStep(benchmark::State &state) {
    const calibration_test::SyntheticRig rig(1, int(state.range(0)));
    camcalib::PosesOptimization opt = calibration_test::loadedOptimizer(rig);
    // Detection noise, so that the steps keep solving a real system.
    for (std::size_t k = 0; k < opt.measurements.size(); ++k) {
        for (std::size_t i = 0; i < opt.measurements[k].corners.size(); ++i) {
            // The offsets follow from the indices, so every run solves the same problem. Neither
            // axis moves more than 0.2; for k = 0 and i = 0 the shift is (0, 0.2).
            opt.measurements[k].corners[i] += 0.2 * Eigen::Vector2d(std::sin(double(7 * k + i)), std::cos(double(3 * k + 5 * i)));
        }
    }
    double error = 0, reprojection = 0;
    int points = 0;
    for (auto _ : state) {
        opt.levenbergMarquardtStep(true, true, 4.0, 0.0, error, points, reprojection, false);
        benchmark::DoNotOptimize(error);
    }
    // The corner count left by the last step stands for all of them, which presumes that each step
    // uses the same corners.
    state.SetItemsProcessed(state.iterations() * points);
    state.SetLabel(std::to_string(opt.parameter_count) + " parameters");
}

// Standard output goes to /dev/null while it lives (the calibration prints
// its progress there).
class QuietStdout {
public:
    QuietStdout() {
        // Text buffered earlier must go out first, or it would follow the redirection into
        // /dev/null.
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        // This descriptor can be closed right after dup2, because standard output then keeps the
        // opened file alive by itself.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        // Flushing before the restore sends what is still buffered to /dev/null; in the other
        // order the calibration's last lines would appear on the real output.
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }

private:
    // Duplicate of the original standard output, owned by this object: the destructor restores
    // from it and then closes it.
    int saved = -1;
};

void visualCalibration(benchmark::State &state) {
    kelvaro_test::TempDir dir;
    kelvaro::test::SampleRecordingOptions o;
    o.cameras = kelvaro::test::SampleCameras::mono;
    o.lens = kelvaro::test::SampleLens::radialTangential;
    o.target = kelvaro::test::SampleTarget::checkerboard;
    o.width = 640;
    o.height = 480;
    o.focalLength = 500;
    o.distortion = {-0.04, 0.01, 2e-4, -1e-4, 0, 0, 0, 0};
    o.targetWander = 0.42;
    o.lossless = true;
    // 4 frames per second over 30 s give the 120 frames named in the label, so the label has to
    // follow a change of either value.
    o.frameRate = 4;
    o.duration = 30;
    kelvaro::test::generateSampleRecording(dir.path(), o);
    for (auto _ : state) {
        kelvaro::calibration::Args args;
        args.dataset_path = dir.path();
        // The options above set no board size, so this pattern and the tag size below have to
        // agree with the board the renderer draws by default.
        args.pattern_type = "checkerboard-7x10";
        args.tag_size = 0.03f;
        args.visual_only = true;
        std::string result;
        {
            // The inner block ends the redirection right after the run, also when it throws, so
            // the benchmark's own report stays visible.
            QuietStdout quiet;
            result = kelvaro::calibration::run(args);
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel("120 frames, 640x480, pinhole-radtan8");
}

// 60 s of stereo 640x480 at 30 fps, a 200 Hz IMU with datasheet noise and
// constant drawn biases, cameras a few degrees off the axis permutation and
// the camera clock 5 ms ahead; counters give the errors against the truth.
void cameraImuCalibration(benchmark::State &state) {
    kelvaro_test::TempDir dir;
    kelvaro::test::SampleRecordingOptions o;
    o.cameras = kelvaro::test::SampleCameras::stereo;
    o.target = kelvaro::test::SampleTarget::aprilgrid;
    o.width = 640;
    o.height = 480;
    o.targetWander = 0.35;
    o.lossless = true;
    o.duration = 60;
    o.cameraTimeOffset = 0.005;
    // Read as a rotation vector in radians, this has length sqrt(0.005), about 0.071, which is
    // roughly 4 degrees.
    o.cameraMisalignment = Eigen::Vector3d(0.03, -0.05, 0.04);
    // Without random walk the biases stay constant, so the one value per axis in the bias file can
    // be compared with the one estimated value.
    o.gyroscopeBiasRandomWalk = 0;
    o.accelerometerBiasRandomWalk = 0;
    const kelvaro::test::SampleRecordingSummary summary = kelvaro::test::generateSampleRecording(dir.path(), o);
    const kelvaro::test::SampleCalibrationTruth truth(o);
    const nlohmann::json biases = nlohmann::json::parse(std::ifstream(summary.imuBiasPath));
    nlohmann::json result;
    for (auto _ : state) {
        kelvaro::calibration::Args args;
        args.dataset_path = dir.path();
        args.tag_size = 0.05f;
        args.cam_model = "pinhole";
        args.opt_cam_time_offset = true;
        {
            QuietStdout quiet;
            // Declared outside the loop because the errors are worked out from it after timing
            // ends.
            result = nlohmann::json::parse(kelvaro::calibration::run(args))["calibration"];
        }
    }
    double rotation = 0, translation = 0, shift = 0, accel = 0, gyro = 0;
    for (int c = 0; c < 2; ++c) {
        const nlohmann::json &camera = result["cameras"][c];
        Eigen::Matrix4d estimate;
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) estimate(r, k) = camera["imuToCamera"][r][k].get<double>();
        // Equals the identity when estimate and truth agree, so the angle of its rotation part is
        // the rotation error.
        const Eigen::Matrix4d difference = truth.imuToCamera(c).inverse() * estimate;
        rotation = std::max(rotation, Eigen::AngleAxisd(Eigen::Matrix3d(difference.topLeftCorner<3, 3>())).angle());
        // The plain difference of the translation columns has the same length as the translation
        // part of `difference`, since a rotation keeps lengths.
        translation = std::max(translation, (estimate - truth.imuToCamera(c)).topRightCorner<3, 1>().norm());
        // A camera without this entry counts as shift 0 and so shows the full 5 ms as its error.
        shift = std::max(shift, std::fabs(camera.value("imuToCameraShiftSeconds", 0.0) - o.cameraTimeOffset));
    }
    for (int i = 0; i < 3; ++i) {
        // Both biases keep the worst of the three axes, not the length of the error vector.
        accel = std::max(accel, std::fabs(result["accelerometer"]["additiveBias"][i].get<double>() -
                                          biases["accelerometerBias"][i].get<double>()));
        gyro = std::max(gyro, std::fabs(result["gyroscope"]["additiveBias"][i].get<double>() -
                                        biases["gyroscopeBias"][i].get<double>()));
    }
    state.counters["rotation_deg"] = rotation * 180 / M_PI;
    state.counters["translation_mm"] = translation * 1000;
    state.counters["shift_ms"] = shift * 1000;
    state.counters["accel_bias"] = accel;
    state.counters["gyro_bias"] = gyro;
    state.SetLabel("60 s stereo 640x480 30 fps, 200 Hz IMU, pinhole; largest errors");
}

} // namespace

BENCHMARK(posesOptimizationStep)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
// A fixed count of one keeps the library from calling the function again to find an iteration
// count, which would render the recording anew each time.
BENCHMARK(visualCalibration)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(cameraImuCalibration)->Unit(benchmark::kSecond)->Iterations(1);
