// The camera calibration: one pose-optimisation step for 100 and 400 images
// of 70 corners, and the whole visual calibration of a rendered
// checkerboard recording (corner detection included).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "calibration/synthetic_rig.hpp"
#include "kelvaro/calibration/calibration.hpp"
#include "support/sample_recording.hpp"
#include "util/temp_dir.hpp"

namespace {

void posesOptimizationStep(benchmark::State &state) {
    const calibration_test::SyntheticRig rig(1, int(state.range(0)));
    camcalib::PosesOptimization opt = calibration_test::loadedOptimizer(rig);
    // Detection noise, so that the steps keep solving a real system.
    for (std::size_t k = 0; k < opt.measurements.size(); ++k) {
        for (std::size_t i = 0; i < opt.measurements[k].corners.size(); ++i) {
            opt.measurements[k].corners[i] += 0.2 * Eigen::Vector2d(std::sin(double(7 * k + i)), std::cos(double(3 * k + 5 * i)));
        }
    }
    double error = 0, reprojection = 0;
    int points = 0;
    for (auto _ : state) {
        opt.levenbergMarquardtStep(true, true, 4.0, 0.0, error, points, reprojection, false);
        benchmark::DoNotOptimize(error);
    }
    state.SetItemsProcessed(state.iterations() * points);
    state.SetLabel(std::to_string(opt.parameter_count) + " parameters");
}

// Standard output goes to /dev/null while it lives (the calibration prints
// its progress there).
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }

private:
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
    o.frameRate = 4;
    o.duration = 30;
    kelvaro::test::generateSampleRecording(dir.path(), o);
    for (auto _ : state) {
        kelvaro::calibration::Args args;
        args.dataset_path = dir.path();
        args.pattern_type = "checkerboard-7x10";
        args.tag_size = 0.03f;
        args.visual_only = true;
        std::string result;
        {
            QuietStdout quiet;
            result = kelvaro::calibration::run(args);
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel("120 frames, 640x480, pinhole-radtan8");
}

} // namespace

BENCHMARK(posesOptimizationStep)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(visualCalibration)->Unit(benchmark::kSecond)->Iterations(1);
